#include "common/logformat.h"

#include <cstdio>

namespace {

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string clock(const LocalTime& t) {
  return twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

void endLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace

std::string consoleLine(Level level, const LocalTime& t, std::string_view message) {
  std::string line = level == Level::Info ? "I: " : "E: ";
  line += clock(t);
  line += ' ';
  line += message;
  endLine(line);
  return line;
}

std::string processLogLine(const LocalTime& t, std::string_view message) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d/", t.year);
  std::string line = date + twoDigits(t.month) + "/" + twoDigits(t.day) + " " + clock(t) + " ";
  line += message;
  endLine(line);
  return line;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}
