#include "common/paths.h"

#include <gtest/gtest.h>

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
                                         Case{"a\\..", "."}));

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
                                         Case{"..", "..\\Almerit\\Velmora"}));

}  // namespace
