// The system's logger: Info and Error, one whole entry per call.
#pragma once

#include <string_view>

#include "common/error.h"

class Logger {
 public:
  virtual ~Logger() = default;
  // Each returns the error of writing the entry, if any; callers may ignore it.
  virtual Error info(std::string_view message) = 0;
  virtual Error error(std::string_view message) = 0;
};
