#include "common/logformat.h"

#include <charconv>

namespace {

// The decimal digits of v, zero-padded after any sign to `width` characters, as "%0*d" pads
// (without the C99 printf family, which would add some 27 KB to the program).
std::string zeroPadded(int v, std::size_t width) {
  char digits[16];
  std::string text(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  if (text.size() < width) text.insert(v < 0 ? 1 : 0, width - text.size(), '0');
  return text;
}

std::string twoDigits(int v) { return zeroPadded(v, 2); }

std::string clock(const LocalTime& t) {
  return twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

constexpr char hexDigits[] = "0123456789abcdef";

void endLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace

std::string entryText(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if ((c >= 0x20 && c != 0x7f) || (c == '\n' && i + 1 == message.size())) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xf];
    }
  }
  return out;
}

std::string consoleLine(Level level, const LocalTime& t, std::string_view message) {
  std::string line = level == Level::Info ? "I: " : "E: ";
  line += clock(t);
  line += ' ';
  line += entryText(message);
  endLine(line);
  return line;
}

std::string processLogLine(const LocalTime& t, std::string_view message) {
  std::string line = zeroPadded(t.year, 4) + "/" + twoDigits(t.month) + "/" + twoDigits(t.day) + " " + clock(t) + " ";
  line += entryText(message);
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
