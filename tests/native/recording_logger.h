// A logger that keeps each entry as "I: message" or "E: message", for tests of the worker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

class RecordingLogger : public Logger {
 public:
  std::vector<std::string> lines;
  void info(std::string_view m) override { lines.push_back("I: " + std::string(m)); }
  void error(std::string_view m) override { lines.push_back("E: " + std::string(m)); }
};
