// The service host: the layer between the program and Windows. It runs the program in the
// mode found at process start, supplies the logger and carries out the control actions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"
#include "common/queue.h"
#include "common/result.h"

namespace service {

struct Definition {
  std::string name;
  std::string displayName;
  std::string description;
};

// The fixed definition of this service.
Definition serviceDefinition();

class Host;

// What the host runs: Start begins running and returns at once, Stop ends it.
class Program {
 public:
  virtual ~Program() = default;
  virtual Error Start(Host& host) = 0;
  virtual Error Stop(Host& host) = 0;
};

class Host {
 public:
  // Refuses an empty service name.
  static Result<std::unique_ptr<Host>> create(Program& program, Definition definition, bool terminal);

  bool terminal() const { return terminal_; }
  Program& program() { return program_; }
  const Definition& definition() const { return definition_; }

  // The console logger in terminal mode; the event-log logger bound to errs in service mode.
  Result<std::shared_ptr<Logger>> logger(ErrorQueue& errs);
  // One control action ("start", "stop", ...), wrapped for the user.
  Error control(std::string_view action);
  // Runs the program to its end in the current mode.
  Error run();

 private:
  Host(Program& program, Definition definition, bool terminal)
      : program_(program), definition_(std::move(definition)), terminal_(terminal) {}
  Program& program_;
  Definition definition_;
  bool terminal_;
};

// The pieces behind the host, one per platform file.

// Mode test on the process token: true for terminal mode.        (mode-win32.cpp)
Result<bool> modeTest();
// Terminal run: Start, wait for Ctrl+C or Ctrl+Break, Stop.       (terminal-win32.cpp)
Error runTerminal(Host& host);
// Service run under the service control manager.                  (service-win32.cpp)
Error runService(Host& host);
// Console logger on standard error.                                (console-win32.cpp)
std::shared_ptr<Logger> consoleLogger();
// Event-log logger with the service name as source.                (eventlog-win32.cpp)
Result<std::shared_ptr<Logger>> eventLogLogger(const Definition& definition, ErrorQueue& errs);
// The control actions.                                             (control-win32.cpp)
Error runControlAction(const Definition& definition, std::string_view action);
// The error event when others could replace the running program; empty when only the
// trusted accounts can.                                            (programplace-win32.cpp)
std::string replaceableProgramWarning() noexcept;

}  // namespace service
