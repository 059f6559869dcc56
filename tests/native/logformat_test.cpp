#include "common/logformat.h"

#include <gtest/gtest.h>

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

TEST(QuoteList, QuotesEachItem) {
  EXPECT_EQ(quoteList({"start", "stop", "restart", "install", "uninstall"}),
            "[\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]");
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"a\"b", "c\\d"}), "[\"a\\\"b\" \"c\\\\d\"]");
}

}  // namespace
