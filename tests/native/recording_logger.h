// A logger that keeps each entry as "I: message" or "E: message", for tests of the worker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

class RecordingLogger : public Logger {
 public:
  std::vector<std::string> lines;
  Error info(std::string_view m) override { return add("I: ", m); }
  Error error(std::string_view m) override { return add("E: ", m); }

 private:
  Error add(const char* level, std::string_view m) {
    lines.push_back(level + std::string(m));
    return Error::none();
  }
};
