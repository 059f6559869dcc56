// A Result's faults stop the program in the build that ships (this tree compiles without
// assertions, as the shipped file does), not only in a debugging build.
#include "common/result.h"

#include <gtest/gtest.h>

namespace {

#ifndef NDEBUG
#error "built with assertions: this test is about the build without them"
#endif

TEST(ResultDeathTest, AResultFromASuccessStopsTheProgram) {
  Error none = Error::none();
  EXPECT_DEATH((void)Result<int>(none), "^fault: a Result was made from a success\\s");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureStopsTheProgram) {
  Result<int> failed = Error("no value");
  EXPECT_DEATH((void)*failed, "^fault: the value of a failed Result was read\\s");
}

}  // namespace
