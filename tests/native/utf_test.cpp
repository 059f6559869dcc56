#include "common/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  const std::string german = "Maildom\xC3\xA4nen \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(toUtf8(toUtf16(german)), german);
  EXPECT_EQ(toUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(toUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong "/"
  EXPECT_EQ(toUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(toUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // cut short
  EXPECT_EQ(toUtf8(std::u16string({0xD800, u'x'})), "\xEF\xBF\xBDx");  // lone surrogate
}

}  // namespace
