// Files on the real disk for the Windows tests: a folder name of the running test, whole-file
// reads and writes, and one store through the data-folder store.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/paths.h"
#include "common/utf.h"
#include "datafolder/store.h"

namespace wintest {

// "<temp>\<prefix>-<process id>-<test name>": no two tests, or runs side by side, share it.
inline std::string testFolderPath(const std::string& prefix) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return joinPath(narrow(temp), prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary);
  out << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores `content` as folder\allowedEntities through a replacement; the first error on the way.
inline Error storeAllowedEntities(const std::string& folder, const std::string& content) {
  auto replacement = datafolder::makeStore()->begin(folder, "allowedEntities");
  if (replacement.failed()) return replacement.error();
  if (Error e = (*replacement)->write(content)) return e;
  return (*replacement)->commit();
}

}  // namespace wintest
