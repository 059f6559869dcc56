// Standard error and the local clock, for the console logger and the process log.
#pragma once

#include <string_view>

#include "common/logformat.h"

LocalTime localNow();

// One write of the whole text to standard error, so lines of different threads never mix.
void writeStderr(std::string_view text);

// One process-log line: local date and time, the message, a newline.
void processLog(std::string_view message);
