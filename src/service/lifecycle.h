// The service lifecycle apart from Windows: the status reports, the order of Start and Stop,
// and the hand-over of control requests from the control handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/error.h"
#include "common/sync.h"

namespace service {

// The service control manager's values, mirrored so that the lifecycle builds everywhere.
namespace svc {
inline constexpr std::uint32_t ownProcess = 0x10;
inline constexpr std::uint32_t stopped = 1, startPending = 2, stopPending = 3, running = 4;
inline constexpr std::uint32_t controlStop = 1, controlInterrogate = 4, controlShutdown = 5;
inline constexpr std::uint32_t acceptStopAndShutdown = 0x1 | 0x4;
inline constexpr std::uint32_t serviceSpecificError = 1066;
// The service-specific code of a failed report that carries no system error code.
inline constexpr std::uint32_t reportFailedWithoutCode = 0x20000000;
// Service-specific exit codes.
inline constexpr std::uint32_t startFailed = 1, stopFailed = 2;
}  // namespace svc

// One status report, field for field as the service control manager takes it.
struct StatusReport {
  std::uint32_t serviceType = svc::ownProcess;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const StatusReport&) const = default;
};

// The report for a state: stop and shutdown accepted only while running; a non-zero exit
// code goes out as a service-specific one.
StatusReport statusReport(std::uint32_t state, std::uint32_t exitCode = 0);

// Control requests from the handler to the lifecycle, one at a time in order of arrival.
class ControlChannel {
 public:
  // Waits until the lifecycle has taken the request, or has ended.
  void hand(std::uint32_t control);
  // Waits for the next request; nothing once the channel is closed.
  std::optional<std::uint32_t> take();
  // The lifecycle is over: releases a waiting handler and answers later ones at once.
  void close();

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::optional<std::uint32_t> pending_;
  bool closed_ = false;
};

// The start/stop error: written by the lifecycle, read after the dispatcher returns.
class GuardedError {
 public:
  void set(Error e);
  Error get() const;

 private:
  mutable Mutex mutex_;
  Error error_ = Error::none();
};

// What the lifecycle drives.
struct LifecycleSteps {
  // Sends one report; 0 on success, else the failure's code (never 0 for a failure).
  std::function<std::uint32_t(const StatusReport&)> report;
  std::function<Error()> start;
  std::function<Error()> stop;
};

// Start pending, Start, running, the control requests, stop pending, Stop, stopped. Records
// a failure of Start or Stop in `startStopError`. Closes `controls` before the final report.
void runLifecycle(const LifecycleSteps& steps, ControlChannel& controls, GuardedError& startStopError);

}  // namespace service
