#include "common/winerror-win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SystemErrorText, KnownCodesGiveTheSystemsEnglishTextWithoutLineEnd) {
  // Windows and Wine word it differently; both are the system's own English text.
  const std::string accessDenied = systemErrorText(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(accessDenied == "Access is denied." || accessDenied == "Access denied.") << accessDenied;

  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_ALREADY_RUNNING,
                     ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE}) {
    const std::string text = systemErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
  }
}

TEST(SystemErrorText, InsertsAreLeftAsWritten) {
  // "%1 is not a valid Win32 application." and the like: formatting them would need arguments.
  EXPECT_NE(systemErrorText(ERROR_BAD_EXE_FORMAT).find("%1"), std::string::npos)
      << systemErrorText(ERROR_BAD_EXE_FORMAT);
}

TEST(SystemErrorText, CodesWithoutTextGiveTheirNumber) {
  EXPECT_EQ(systemErrorText(0x2000FFFF), "winapi error #536936447");
  EXPECT_EQ(systemErrorText(0xFFFFFFFF), "winapi error #4294967295");
}

TEST(SystemError, ACallWithoutErrorCodeIsAnInvalidArgument) {
  Error e = systemError(ERROR_SUCCESS);
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.message(), "invalid argument");

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(lastError().message(), "invalid argument");
}

TEST(SystemError, LastErrorCarriesTheThreadsCode) {
  SetLastError(ERROR_SERVICE_NOT_ACTIVE);
  Error e = lastError();
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.message(), systemErrorText(ERROR_SERVICE_NOT_ACTIVE));
}

}  // namespace
