// The scoped owner closes on every way out without disturbing the error of the call that
// failed: a reset on the way out must leave GetLastError as that call set it.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped-win32.h"
#include "common/winhttp-win32.h"

TEST(Scoped, ResetKeepsTheThreadsLastError) {
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  auto winhttp = winHttp();
  ASSERT_TRUE(winhttp.ok()) << winhttp.error().message();
  ScopedWinHttp session((*winhttp)->Open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0));
  ASSERT_TRUE(session);

  SetLastError(ERROR_INVALID_PARAMETER);
  event.reset();
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  SetLastError(ERROR_INVALID_PARAMETER);
  session.reset();  // closing a WinHTTP handle sets the last error on success
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // Replacing a held handle with the result of a failed call keeps that call's code.
  event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedFile file(CreateFileW(L"Z:\\nonexistent-folder-velmora\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD failed = GetLastError();
  ASSERT_NE(failed, DWORD(ERROR_SUCCESS));
  event.reset(file.release());
  EXPECT_EQ(GetLastError(), failed);
}
