// Line formats of the console logger and the process log, and list quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

enum class Level { Info, Error };

// `message` as one log entry shows it: each control character (below 0x20, and 0x7F) written
// as "\x0d" and the like, so that a text from the server or the file system cannot start a line
// of its own or move the cursor; only a newline at the very end, the entry's own, stays. Bytes
// from 0x80 up are UTF-8 and pass unchanged.
std::string entryText(std::string_view message);

// "I: 13:04:05 message\n" or "E: ..."; no newline is added when the message ends in one. The
// message as entryText shows it.
std::string consoleLine(Level level, const LocalTime& t, std::string_view message);

// "2026/12/14 13:04:05 message\n"; no newline is added when the message ends in one. The
// message as entryText shows it.
std::string processLogLine(const LocalTime& t, std::string_view message);

// ["a" "b" "c"]: each item in double quotes with \ and " escaped, blanks between, in brackets.
std::string quoteList(const std::vector<std::string>& items);
