// Line formats of the console logger and the process log, and list quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

enum class Level { Info, Error };

// "I: 13:04:05 message\n" or "E: ..."; no newline is added when the message ends in one.
std::string consoleLine(Level level, const LocalTime& t, std::string_view message);

// "2026/12/14 13:04:05 message\n"; no newline is added when the message ends in one.
std::string processLogLine(const LocalTime& t, std::string_view message);

// ["a" "b" "c"]: each item in double quotes with \ and " escaped, blanks between, in brackets.
std::string quoteList(const std::vector<std::string>& items);
