// The system's logger: Info and Error, one whole entry per call.
#pragma once

#include <string_view>

class Logger {
 public:
  virtual ~Logger() = default;
  // An entry that cannot be written is the logger's own business (the event-log logger hands
  // it to the error forwarder); callers have nothing to do about it.
  virtual void info(std::string_view message) = 0;
  virtual void error(std::string_view message) = 0;
};
