#include "common/paths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string in, out;
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.in << '"'; }
};

class CleanWindowsPath : public testing::TestWithParam<Case> {};
TEST_P(CleanWindowsPath, Cleans) { EXPECT_EQ(cleanWindowsPath(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, CleanWindowsPath,
                         testing::Values(Case{"C:\\ProgramData", "C:\\ProgramData"},
                                         Case{"C:/ProgramData//x/", "C:\\ProgramData\\x"},
                                         Case{"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
                                         Case{"C:\\..\\..\\a", "C:\\a"},
                                         Case{"C:a\\..\\..\\b", "C:..\\b"},
                                         Case{"a\\..\\..\\b", "..\\b"},
                                         Case{"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
                                         Case{"//srv/share/a/", "\\\\srv\\share\\a"},
                                         Case{"\\a\\\\b", "\\a\\b"},
                                         Case{".", "."},
                                         Case{"", "."},
                                         Case{"a\\..", "."},
                                         // A relative path never turns into one on a drive.
                                         Case{".\\C:", ".\\C:"},
                                         Case{"x\\..\\C:\\Windows", ".\\C:\\Windows"},
                                         Case{"./c:x", ".\\c:x"},
                                         Case{"C:", "C:."},
                                         Case{"\\x\\..\\C:", "\\C:"}));

// Cleaning a cleaned path changes nothing, and never moves a path onto a drive or a share
// it did not name: every path made of up to four of these parts.
TEST(CleanWindowsPathProperty, IsIdempotentAndKeepsTheKindOfRoot) {
  const std::vector<std::string> pieces = {"C:", "c:x", "x", "..", ".", "", "\\", "/", "\\\\", "a\\b"};
  auto kind = [](const std::string& p) {
    bool drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
    bool separator = !p.empty() && (p[0] == '\\' || p[0] == '/');
    return drive ? 'd' : separator ? 's' : 'r';
  };
  std::vector<std::string> inputs = {""};
  for (int length = 0; length < 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& head : inputs)
      for (const std::string& piece : pieces) longer.push_back(head + piece);
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  for (const std::string& in : inputs) {
    std::string once = cleanWindowsPath(in);
    ASSERT_EQ(cleanWindowsPath(once), once) << '"' << in << '"';
    if (kind(in) == 'r') {
      ASSERT_EQ(kind(once), 'r') << '"' << in << "\" -> \"" << once << '"';
    }
  }
}

class DataFolder : public testing::TestWithParam<Case> {};
TEST_P(DataFolder, JoinsRootVendorAndApplication) { EXPECT_EQ(dataFolderPath(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, DataFolder,
                         testing::Values(Case{"C:\\ProgramData", "C:\\ProgramData\\Almerit\\Velmora"},
                                         // A trailing separator gives no doubled one.
                                         Case{"C:\\ProgramData\\", "C:\\ProgramData\\Almerit\\Velmora"},
                                         Case{"C:\\", "C:\\Almerit\\Velmora"},
                                         Case{"C:", "C:\\Almerit\\Velmora"},
                                         Case{"D:/data/./x/..", "D:\\data\\Almerit\\Velmora"},
                                         Case{"\\\\srv\\share", "\\\\srv\\share\\Almerit\\Velmora"},
                                         // Unset or empty: relative to the working directory.
                                         Case{"", "Almerit\\Velmora"},
                                         Case{"..", "..\\Almerit\\Velmora"},
                                         // Relative roots stay relative, off drive C:.
                                         Case{".\\C:", ".\\C:\\Almerit\\Velmora"},
                                         Case{"x\\..\\C:\\Windows", ".\\C:\\Windows\\Almerit\\Velmora"}));

TEST(SplitPath, SplitsAtTheLastBackslashOnly) {
  struct SplitCase {
    const char* path;
    bool hasFolder;
    const char* folder;
    const char* last;
  };
  const SplitCase cases[] = {
      {"C:\\ProgramData\\Almerit\\Velmora", true, "C:\\ProgramData\\Almerit", "Velmora"},
      {"C:\\x", true, "C:", "x"},
      {"C:\\", true, "C:", ""},
      {"\\x", true, "", "x"},
      {"\\\\server\\share", true, "\\\\server", "share"},
      {"a/b", false, "", "a/b"},  // a slash is no separator here: the paths were cleaned before
      {"Velmora", false, "", "Velmora"},
      {"", false, "", ""},
  };
  for (const SplitCase& c : cases) {
    const PathSplit split = splitPath(c.path);
    EXPECT_EQ(split.hasFolder, c.hasFolder) << c.path;
    EXPECT_EQ(split.folder, c.folder) << c.path;
    EXPECT_EQ(split.last, c.last) << c.path;
  }
}

}  // namespace
