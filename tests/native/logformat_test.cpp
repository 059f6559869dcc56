#include "common/logformat.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

const LocalTime t{2026, 3, 4, 5, 6, 7};

TEST(ConsoleLine, LevelTimeAndOneNewline) {
  EXPECT_EQ(consoleLine(Level::Info, t, "Running in terminal."), "I: 05:06:07 Running in terminal.\n");
  EXPECT_EQ(consoleLine(Level::Error, t, "boom"), "E: 05:06:07 boom\n");
  EXPECT_EQ(consoleLine(Level::Info, t, "ends\n"), "I: 05:06:07 ends\n");
  EXPECT_EQ(consoleLine(Level::Info, t, ""), "I: 05:06:07 \n");
  EXPECT_EQ(consoleLine(Level::Info, LocalTime{2026, 1, 1, 23, 59, 59}, "x"), "I: 23:59:59 x\n");
}

TEST(ProcessLogLine, DateTimeAndOneNewline) {
  EXPECT_EQ(processLogLine(t, "hello"), "2026/03/04 05:06:07 hello\n");
  EXPECT_EQ(processLogLine(t, "Valid actions: []\n"), "2026/03/04 05:06:07 Valid actions: []\n");
  EXPECT_EQ(processLogLine(LocalTime{999, 12, 31, 0, 0, 0}, "x"), "0999/12/31 00:00:00 x\n");
}

// Fields are zero-padded as "%04d" and "%02d" pad: a minimum width, zeros after the sign.
TEST(ProcessLogLine, FieldsPadToAMinimumWidth) {
  const struct {
    LocalTime time;
    const char* line;
  } cases[] = {
      {{5, 1, 2, 3, 4, 5}, "0005/01/02 03:04:05 x\n"},
      {{0, 0, 0, 0, 0, 0}, "0000/00/00 00:00:00 x\n"},
      {{12345, 100, 31, 23, 59, 60}, "12345/100/31 23:59:60 x\n"},
      {{-7, -1, -10, 9, 10, 11}, "-007/-1/-10 09:10:11 x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(processLogLine(c.time, "x"), c.line);
  EXPECT_EQ(consoleLine(Level::Info, LocalTime{0, 0, 0, -3, 0, 123}, "x"), "I: -3:00:123 x\n");
}

// Texts from the server or the file system cannot forge a line or steer a terminal: every
// control character is shown escaped, in every line format, except the entry's own newline.
TEST(EntryText, ShowsControlCharactersEscaped) {
  const struct {
    std::string_view message, shown;
  } cases[] = {
      {"Statuscode: 503 Busy\rI: 12:34:56 Init: successfully done.",
       "Statuscode: 503 Busy\\x0dI: 12:34:56 Init: successfully done."},
      {"line\nE: 00:00:00 forged", "line\\x0aE: 00:00:00 forged"},
      {"ends in a newline\n", "ends in a newline\n"},
      {"two at the end\n\n", "two at the end\\x0a\n"},
      {"\r\n", "\\x0d\n"},
      {"\n", "\n"},
      {"", ""},
      {std::string_view("\0nul", 4), "\\x00nul"},
      {"\x01\x07\t\x0b\x0c\x1b[2J\x1f", "\\x01\\x07\\x09\\x0b\\x0c\\x1b[2J\\x1f"},
      {"del\x7f", "del\\x7f"},
      {" ~ blank and tilde stay", " ~ blank and tilde stay"},
      // UTF-8 passes as it is, also when it is malformed (the conversion to UTF-16 replaces that).
      {"Ma\xc3\x9fnahme \xe2\x82\xac \xf0\x9f\x93\xa7", "Ma\xc3\x9fnahme \xe2\x82\xac \xf0\x9f\x93\xa7"},
      {"\xc2\x85 \xff\xfe \xc3\r", "\xc2\x85 \xff\xfe \xc3\\x0d"},
      // A backslash stays single: paths are full of them.
      {"C:\\ProgramData\\Almerit", "C:\\ProgramData\\Almerit"},
  };
  for (const auto& c : cases) {
    const std::string message(c.message);
    EXPECT_EQ(entryText(message), c.shown) << message;
    const std::string ending = c.shown.ends_with('\n') ? "" : "\n";
    EXPECT_EQ(consoleLine(Level::Error, t, message), "E: 05:06:07 " + std::string(c.shown) + ending) << message;
    EXPECT_EQ(processLogLine(t, message), "2026/03/04 05:06:07 " + std::string(c.shown) + ending) << message;
  }
}

TEST(QuoteList, QuotesEachItem) {
  EXPECT_EQ(quoteList({"start", "stop", "restart", "install", "uninstall"}),
            "[\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]");
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"a\"b", "c\\d"}), "[\"a\\\"b\" \"c\\\\d\"]");
}

}  // namespace
