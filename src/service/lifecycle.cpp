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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !pending_; });
  if (closed_) return;
  pending_ = control;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || !pending_; });
}

std::optional<std::uint32_t> ControlChannel::take() {
  std::unique_lock lock(mutex_);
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

// Runs the lifecycle up to its final state; returns that state's exit code, or the failed
// report's code in `reportFailure`.
std::uint32_t runToEnd(const LifecycleSteps& steps, ControlChannel& controls, GuardedError& startStopError,
                       std::uint32_t& reportFailure) {
  if ((reportFailure = steps.report(statusReport(svc::startPending)))) return 0;
  if (Error e = steps.start()) {
    startStopError.set(std::move(e));
    return svc::startFailed;
  }
  const StatusReport running = statusReport(svc::running);
  if ((reportFailure = steps.report(running))) return 0;
  for (;;) {
    std::optional<std::uint32_t> control = controls.take();
    if (!control) return 0;  // not reached while this lifecycle owns the channel
    if (*control == svc::controlInterrogate) {
      if ((reportFailure = steps.report(running))) return 0;
    } else if (*control == svc::controlStop || *control == svc::controlShutdown) {
      break;
    }
  }
  if ((reportFailure = steps.report(statusReport(svc::stopPending)))) return 0;
  if (Error e = steps.stop()) {
    startStopError.set(std::move(e));
    return svc::stopFailed;
  }
  return 0;
}

}  // namespace

void runLifecycle(const LifecycleSteps& steps, ControlChannel& controls, GuardedError& startStopError) {
  std::uint32_t reportFailure = 0;
  std::uint32_t exitCode = runToEnd(steps, controls, startStopError, reportFailure);
  controls.close();
  if (!reportFailure) reportFailure = steps.report(statusReport(svc::stopped, exitCode));
  if (reportFailure) steps.report(statusReport(svc::stopped, reportFailure));
}

}  // namespace service
