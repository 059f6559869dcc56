#include "service/lifecycle.h"

#include <utility>

namespace service {

StatusReport statusReport(std::uint32_t state, std::uint32_t exitCode) {
  StatusReport r;
  r.currentState = state;
  r.controlsAccepted = state == svc::running ? svc::acceptStopAndShutdown : 0;
  if (exitCode != 0) {
    r.win32ExitCode = svc::serviceSpecificError;
    r.serviceSpecificExitCode = exitCode;
  }
  return r;
}

void ControlChannel::hand(std::uint32_t control) {
  UniqueLock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !pending_; });
  if (closed_) return;
  pending_ = control;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || !pending_; });
}

std::optional<std::uint32_t> ControlChannel::take() {
  UniqueLock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || pending_; });
  if (closed_) return std::nullopt;
  std::optional<std::uint32_t> control = std::exchange(pending_, std::nullopt);
  changed_.notify_all();
  return control;
}

void ControlChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.reset();
  changed_.notify_all();
}

void GuardedError::set(Error e) {
  std::lock_guard lock(mutex_);
  error_ = std::move(e);
}

Error GuardedError::get() const {
  std::lock_guard lock(mutex_);
  return error_;
}

namespace {

// Where the lifecycle ended: at its final state with that state's exit code, or at a report
// that failed, with the failure's code.
struct Ending {
  enum class Kind { Finished, ReportFailed };
  Kind kind;
  std::uint32_t code;
};

Ending finished(std::uint32_t exitCode) { return {Ending::Kind::Finished, exitCode}; }

// Sends a report; the ending it caused if it failed.
std::optional<Ending> reportFails(const LifecycleSteps& steps, const StatusReport& report) {
  if (std::uint32_t code = steps.report(report)) return Ending{Ending::Kind::ReportFailed, code};
  return std::nullopt;
}

Ending runToEnd(const LifecycleSteps& steps, ControlChannel& controls, GuardedError& startStopError) {
  if (auto failed = reportFails(steps, statusReport(svc::startPending))) return *failed;
  if (Error e = steps.start()) {
    startStopError.set(std::move(e));
    return finished(svc::startFailed);
  }
  const StatusReport running = statusReport(svc::running);
  if (auto failed = reportFails(steps, running)) return *failed;
  for (;;) {
    std::optional<std::uint32_t> control = controls.take();
    if (!control) return finished(0);  // not reached while this lifecycle owns the channel
    if (*control == svc::controlInterrogate) {
      if (auto failed = reportFails(steps, running)) return *failed;
    } else if (*control == svc::controlStop || *control == svc::controlShutdown) {
      break;
    }
  }
  if (auto failed = reportFails(steps, statusReport(svc::stopPending))) return *failed;
  if (Error e = steps.stop()) {
    startStopError.set(std::move(e));
    return finished(svc::stopFailed);
  }
  return finished(0);
}

}  // namespace

void runLifecycle(const LifecycleSteps& steps, ControlChannel& controls, GuardedError& startStopError) {
  Ending ending = runToEnd(steps, controls, startStopError);
  controls.close();
  if (ending.kind == Ending::Kind::Finished) {
    if (auto failed = reportFails(steps, statusReport(svc::stopped, ending.code))) ending = *failed;
  }
  // A failed report ends the service with the failure's code, which is all the manager can still be told.
  if (ending.kind == Ending::Kind::ReportFailed) steps.report(statusReport(svc::stopped, ending.code));
}

}  // namespace service
