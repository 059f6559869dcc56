// The data-folder store on Windows: the target changes only by a complete replacement, and
// every failure leaves it byte for byte as it was, with no temporary file behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "datafolder/store.h"
#include "disk_files.h"

namespace datafolder {
namespace {

using wintest::readFile;
using wintest::writeFile;

const std::string oldContent("previous\0content\r\n", 18);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = wintest::testFolderPath("store-test");
    folder = joinPath(root, "Velmora");
    target = joinPath(folder, "allowedEntities");
    ASSERT_TRUE(CreateDirectoryW(widen(root).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), nullptr));
    writeFile(target, oldContent);
  }

  void TearDown() override {
    SetFileAttributesW(widen(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(root)), ignored);
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    WIN32_FIND_DATAW found;
    ScopedFind search(FindFirstFileW(widen(joinPath(folder, "*")).c_str(), &found));
    if (!search) return names;
    do {
      std::string name = narrow(found.cFileName);
      if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileW(search.get(), &found));
    return names;
  }

  Error store(const std::string& inFolder, const std::string& content) {
    return wintest::storeAllowedEntities(inFolder, content);
  }

  void expectUntouched() {
    EXPECT_EQ(readFile(target), oldContent);
    EXPECT_EQ(entries(), std::set<std::string>{"allowedEntities"});
  }

  std::string root, folder, target;
};

TEST_F(StoreTest, ReplacesTheTargetWhole) {
  const std::string body(300000, '\x7f');
  Error e = store(folder, body);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(readFile(target) == body);
  EXPECT_EQ(entries(), std::set<std::string>{"allowedEntities"});

  ASSERT_TRUE(store(folder, "").ok());
  EXPECT_EQ(readFile(target), "");
}

TEST_F(StoreTest, CreatesMissingFoldersAboveTheTarget) {
  const std::string deep = joinPath(joinPath(root, "a"), "b\\Velmora");
  ASSERT_TRUE(store(deep, "fresh").ok());
  EXPECT_EQ(readFile(joinPath(deep, "allowedEntities")), "fresh");
}

TEST_F(StoreTest, AnUncommittedReplacementLeavesNothing) {
  {
    auto replacement = makeStore()->begin(folder, "allowedEntities");
    ASSERT_TRUE(replacement.ok()) << replacement.error().message();
    ASSERT_TRUE((*replacement)->write("half of the new").ok());
    EXPECT_EQ(entries().size(), 2u);  // the target and the temporary file
  }
  expectUntouched();
}

TEST_F(StoreTest, DataFolderThatIsAFile) {
  Error e = store(target, "new");
  EXPECT_EQ(e.message().rfind("mkdir " + target + ": ", 0), 0u) << e.message();
  expectUntouched();
}

TEST_F(StoreTest, TargetThatMayNotBeWrittenStaysAsItWas) {
  struct Case {
    const char* what;
    DWORD attributes;  // set on the target beforehand, and expected to stay
    DWORD share;       // a holder's sharing, when one holds the target open
  };
  const Case cases[] = {
      {"read-only", FILE_ATTRIBUTE_READONLY, DWORD(-1)},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, DWORD(-1)},
      {"system", FILE_ATTRIBUTE_SYSTEM, DWORD(-1)},
      {"open elsewhere without sharing", FILE_ATTRIBUTE_NORMAL, 0},
      {"open elsewhere sharing reading only", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ},
      {"open elsewhere sharing deletion, not writing", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_DELETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetFileAttributesW(widen(target).c_str(), c.attributes));
    ScopedFile holder;
    if (c.share != DWORD(-1)) {
      holder.reset(CreateFileW(widen(target).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(holder);
    }
    Error e = store(folder, "new");
    EXPECT_EQ(e.message().rfind("open " + target + ": ", 0), 0u) << e.message();
    holder.reset();
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(GetFileAttributesW(widen(target).c_str()) & kept, c.attributes & kept);
    SetFileAttributesW(widen(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    expectUntouched();
  }
}

// A reader that shares reading and writing but not deletion (the C runtime's fopen, many
// others) blocks the replacement; the content is then written into the target in place.
TEST_F(StoreTest, AReaderSharingReadingAndWritingDoesNotBlockTheUpdate) {
  ScopedFile reader(CreateFileW(widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  const std::string body(100000, 'n');
  ASSERT_TRUE(store(folder, body).ok());
  std::string seen(body.size() + 1, '\0');
  DWORD got = 0;
  SetFilePointer(reader.get(), 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(reader.get(), seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr));
  seen.resize(got);
  EXPECT_TRUE(seen == body) << "the reader's handle sees " << got << " bytes";
  reader.reset();
  EXPECT_TRUE(readFile(target) == body);
  EXPECT_EQ(entries(), std::set<std::string>{"allowedEntities"});  // the temporary file is gone
}

TEST_F(StoreTest, TargetThatIsAFolder) {
  DeleteFileW(widen(target).c_str());
  ASSERT_TRUE(CreateDirectoryW(widen(target).c_str(), nullptr));
  Error e = store(folder, "new");
  EXPECT_EQ(e.message().rfind("open " + target + ": ", 0), 0u) << e.message();
  DWORD attributes = GetFileAttributesW(widen(target).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(entries(), std::set<std::string>{"allowedEntities"});
}

TEST_F(StoreTest, CleansUpTemporaryFilesOfAKilledRunOnly) {
  const std::string leftover = "~allowedEntities.0123456789abcdef.tmp";
  writeFile(joinPath(folder, leftover), "half");
  // Names that only look alike belong to someone else.
  for (const char* other : {"~allowedEntities.notes.tmp", "~restrictedEntities.0123456789abcdef.tmp",
                            "allowedEntities.0123456789abcdef.tmp", "~allowedEntities.0123456789ABCDEF.tmp"}) {
    writeFile(joinPath(folder, other), "keep");
  }
  ASSERT_TRUE(store(folder, "new").ok());
  EXPECT_EQ(readFile(target), "new");
  std::set<std::string> names = entries();
  EXPECT_FALSE(names.count(leftover));
  EXPECT_EQ(names.size(), 4u);  // the target and the three look-alikes
}

}  // namespace
}  // namespace datafolder
