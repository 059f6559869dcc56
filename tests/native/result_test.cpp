#include "common/result.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

// Success is not a result: a Result without a value must carry the reason.
static_assert(!std::is_constructible_v<Result<int>, NoError>);
static_assert(!std::is_convertible_v<decltype(Error::none()), Result<int>>);
static_assert(!std::is_convertible_v<decltype(Error::none()), Result<bool>>);
// Success still is an Error wherever one is taken.
static_assert(std::is_convertible_v<decltype(Error::none()), Error>);

TEST(ResultTest, HoldsAValueOrTheErrorThatKeptItFromBeingMade) {
  Result<std::string> made = std::string("made");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, "made");
  EXPECT_TRUE(made.error().ok());

  Result<std::string> failed = Error("disk full");
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().message(), "disk full");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureStops) {
  Result<int> failed = Error("no value");
  EXPECT_DEATH((void)failed.value(), "fault: the value of a failed Result was read");
}

TEST(ResultDeathTest, AFailureWithoutAReasonStops) {
  Error none = Error::none();
  EXPECT_DEATH((void)Result<int>(none), "fault: a Result was made from a success");
}

}  // namespace
