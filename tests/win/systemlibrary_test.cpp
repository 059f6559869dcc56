// DLLs come from the system folder by either way of loading: the search flag, and the full
// path used where the system lacks that flag.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "common/systemlibrary-win32.h"
#include "common/winhttp-win32.h"

namespace {

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring folderOf(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring text(path, length);
  return lower(text.substr(0, text.find_last_of(L'\\')));
}

std::wstring systemFolder() {
  wchar_t path[MAX_PATH];
  return lower(std::wstring(path, GetSystemDirectoryW(path, MAX_PATH)));
}

TEST(SystemLibrary, EitherWayLoadsFromTheSystemFolder) {
  const struct {
    const char* name;
    LoadWay how;
  } cases[] = {{"search flag", LoadWay::searchFlag}, {"full path", LoadWay::fullPath}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == LoadWay::searchFlag && !hasSafeSearchFlags()) continue;  // Windows 7 without KB2533623
    ScopedLibrary module(loadSystemLibrary(L"winhttp.dll", c.how));
    ASSERT_TRUE(module) << GetLastError();
    EXPECT_EQ(folderOf(module.get()), systemFolder());
  }
}

TEST(SystemLibrary, AMissingDllFailsWithItsCode) {
  for (LoadWay how : {LoadWay::searchFlag, LoadWay::fullPath}) {
    if (how == LoadWay::searchFlag && !hasSafeSearchFlags()) continue;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(loadSystemLibrary(L"velmora-no-such-library.dll", how), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  }
}

TEST(SystemLibrary, TheWinHttpTableIsCompleteAndFromTheSystemFolder) {
  auto first = winHttp();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const WinHttpFunctions& table = **first;
  EXPECT_EQ(folderOf(table.module), systemFolder());
  for (const void* function :
       {reinterpret_cast<const void*>(table.Open), reinterpret_cast<const void*>(table.Connect),
        reinterpret_cast<const void*>(table.OpenRequest), reinterpret_cast<const void*>(table.SetOption),
        reinterpret_cast<const void*>(table.QueryOption), reinterpret_cast<const void*>(table.SetTimeouts),
        reinterpret_cast<const void*>(table.SetStatusCallback), reinterpret_cast<const void*>(table.SendRequest),
        reinterpret_cast<const void*>(table.ReceiveResponse), reinterpret_cast<const void*>(table.QueryHeaders),
        reinterpret_cast<const void*>(table.ReadData),
        reinterpret_cast<const void*>(table.CloseHandle)}) {
    EXPECT_NE(function, nullptr);
  }
  auto again = winHttp();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);  // loaded once
}

}  // namespace
