#include "common/coded.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A value that is itself 0 and a failure whose code is 0 (a call that failed without setting
// one) are told apart: the failure still fails, and reads as the code it came with.
TEST(CodedTest, AZeroValueAndAFailureWithoutACodeAreNotTheSame) {
  Coded<uint32_t> zero = 0u;
  EXPECT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(zero.code(), 0u);

  Coded<uint32_t> noCode = failedWith(0);
  EXPECT_TRUE(noCode.failed());
  EXPECT_EQ(noCode.code(), 0u);

  Coded<void> actionWithoutCode = failedWith(0);
  EXPECT_TRUE(actionWithoutCode.failed());
  EXPECT_TRUE(Coded<void>().ok());
}

// A caller whose safe answer to a failure is the empty value (no account: only the fixed trusted
// ones count) gets exactly that, never a value left over.
TEST(CodedTest, AFailureGivesItsCodeAndAnEmptyValueWhereTheCallerTakesOne) {
  Coded<std::string> account = failedWith(5);
  EXPECT_EQ(account.code(), 5u);
  EXPECT_EQ(std::move(account).valueOrEmpty(), "");
  EXPECT_EQ(Coded<std::string>(std::string("S-1-5-18")).valueOrEmpty(), "S-1-5-18");
}

TEST(CodedDeathTest, ReadingTheValueOfAFailureStops) {
  Coded<int> failed = failedWith(2);
  EXPECT_DEATH((void)*failed, "fault: the value of a failed Result was read");
}

}  // namespace
