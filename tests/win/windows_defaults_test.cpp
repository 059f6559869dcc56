// Windows' own default descriptors against the NT model's fixtures (tests/model/nt_defaults.h):
// the owner, the protection flag and every entry of C:\, C:\ProgramData, Program Files (x86)
// (Program Files on 32-bit Windows) and C:\Windows\Temp as this machine has them, and what a
// folder an administrator makes below each inherits. Several fixtures are written from memory
// or second-hand listings; a difference here is printed entry by entry, so that the fixture (and
// whatever the model concluded from it) can be corrected. Wine keeps no descriptors: there only
// the fixtures' text is checked against the system's own SDDL parser.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "disk_files.h"
#include "model/nt_defaults.h"
#include "windows_only.h"

namespace {

using wintest::securityText;
using wintest::underWine;

// A descriptor's SDDL split into what is compared.
struct Descriptor {
  std::string owner;               // "SY", "BA", "S-1-5-80-..."; empty when the text has none
  std::string flags;               // the DACL's: "PAI", "AI", "P", ""
  std::vector<std::string> aces;   // "(A;OICI;FA;;;SY)", in order
  bool protectedList() const { return flags.find('P') != std::string::npos; }
};

Descriptor parse(const std::string& sddl) {
  Descriptor d;
  size_t owner = sddl.find("O:");
  size_t dacl = sddl.find("D:");
  if (owner != std::string::npos) {
    size_t end = sddl.find_first_of(":", owner + 2);  // the next part's "G:" or "D:"
    end = end == std::string::npos ? sddl.size() : end - 1;
    d.owner = sddl.substr(owner + 2, end - owner - 2);
  }
  if (dacl == std::string::npos) return d;
  size_t first = sddl.find('(', dacl);
  d.flags = sddl.substr(dacl + 2, (first == std::string::npos ? sddl.size() : first) - dacl - 2);
  for (size_t at = first; at != std::string::npos && at < sddl.size() && sddl[at] == '(';) {
    size_t close = sddl.find(')', at);
    if (close == std::string::npos) break;
    d.aces.push_back(sddl.substr(at, close - at + 1));
    at = close + 1;
  }
  return d;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// `sddl` through this system's parser and back: the form GetNamedSecurityInfo's descriptors take
// as text here (aliases for well-known SIDs, rights as the system spells them). Empty when the
// system refuses the text.
std::string systemForm(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return {};
  }
  ScopedLocal owned(descriptor);
  LPWSTR text = nullptr;
  SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION | (sddl.starts_with("O:") ? OWNER_SECURITY_INFORMATION : 0);
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
    return {};
  }
  ScopedLocal ownedText(text);
  return narrow(text);
}

// Entry by entry, in order (a longest common subsequence): "  = " both, "  - " the fixture's
// only, "  + " this machine's only. Empty when the lists are equal.
std::string entryDiff(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  if (expected == actual) return {};
  const size_t n = expected.size(), m = actual.size();
  std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = expected[i] == actual[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      out += "  = " + expected[i++] + "\n";
      ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      out += "  + " + actual[j++] + "   (this machine only)\n";
    } else {
      out += "  - " + expected[i++] + "   (the fixture only)\n";
    }
  }
  return out;
}

// Every difference between the fixture and what this machine has, one line or block each;
// empty when they agree. `withOwner`: the owner is part of the comparison.
std::string differences(const std::string& fixture, const std::string& real, bool withOwner) {
  const std::string expectedText = systemForm(fixture);
  if (expectedText.empty()) return "the fixture is no SDDL this system reads: " + fixture + "\n";
  const Descriptor expected = parse(expectedText), actual = parse(real);
  std::string out;
  if (withOwner && expected.owner != actual.owner) {
    out += "owner: the fixture says " + expected.owner + ", this machine has " + actual.owner + "\n";
  }
  if (expected.protectedList() != actual.protectedList()) {
    out += std::string("protected: the fixture says ") + (expected.protectedList() ? "yes" : "no") +
           ", this machine " + (actual.protectedList() ? "yes" : "no") + "\n";
  }
  if (expected.flags != actual.flags) {
    out += "DACL flags: the fixture has \"" + expected.flags + "\", this machine \"" + actual.flags + "\"\n";
  }
  if (std::string entries = entryDiff(expected.aces, actual.aces); !entries.empty()) out += "entries:\n" + entries;
  if (out.empty()) return out;
  return out + "fixture (as this system spells it): " + expectedText + "\nthis machine:                      " + real +
         "\n";
}

std::string windowsFolder() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring(buffer, n)) : std::string();
}

std::string environment(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring(buffer, n)) : std::string();
}

struct Place {
  std::string name;
  std::string path;
  const char* fixture;
  const char* childFixture;
};

std::vector<Place> places() {
  const std::string windows = windowsFolder();
  const std::string drive = windows.substr(0, 2);
  // A 32-bit program on 64-bit Windows sees both variables; 32-bit Windows has no "(x86)" one.
  std::string programFiles = environment(L"ProgramFiles(x86)");
  const bool x86Folder = !programFiles.empty();
  if (!x86Folder) programFiles = environment(L"ProgramFiles");
  return {
      {"the system drive's root", drive + "\\", ntdefaults::root, ntdefaults::rootChild},
      {"ProgramData", environment(L"ProgramData"), ntdefaults::programData, ntdefaults::programDataChild},
      {x86Folder ? "Program Files (x86)" : "Program Files (32-bit Windows)", programFiles, ntdefaults::programFilesX86,
       ntdefaults::programFilesX86Child},
      {"the Windows folder's Temp", joinPath(windows, "Temp"), ntdefaults::windowsTemp, ntdefaults::windowsTempChild},
  };
}

// What Wine can show: each fixture is text the system's own SDDL parser reads, with the owner and
// user placeholders filled in, so the comparison below compares entries, not spellings.
TEST(WindowsDefaults, TheFixturesAreSddlTheSystemReads) {
  const char* all[] = {ntdefaults::root,          ntdefaults::programData,      ntdefaults::programFilesX86,
                       ntdefaults::windowsTemp,   ntdefaults::userProfile,      ntdefaults::serviceFolder,
                       ntdefaults::programDataChild, ntdefaults::rootChild,     ntdefaults::windowsTempChild,
                       ntdefaults::programFilesX86Child, ntdefaults::userProfileChild};
  for (const char* fixture : all) {
    std::string text = replaced(replaced(fixture, "{owner}", "BA"), "{user}", "S-1-5-21-1-2-3-1001");
    std::string read = systemForm(text);
    ASSERT_FALSE(read.empty()) << text;
    EXPECT_EQ(parse(read).aces.size(), parse(text).aces.size()) << text << "\nread back: " << read;
    EXPECT_EQ(parse(read).protectedList(), parse(text).protectedList()) << text << "\nread back: " << read;
  }
}

TEST(WindowsDefaults, TheSystemFoldersHaveTheFixturesDescriptors) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no descriptors: it makes owner and list up from the Unix mode";
  for (const Place& place : places()) {
    ASSERT_FALSE(place.path.empty()) << place.name;
    const std::string real = securityText(place.path);
    ASSERT_NE(real, "unreadable") << place.path << ": " << GetLastError();
    std::string diff = differences(place.fixture, real, true);
    EXPECT_TRUE(diff.empty()) << place.name << " (" << place.path << ") differs from nt_defaults.h:\n" << diff;
  }
}

// A folder an administrator makes below each, with no descriptor of its own: its owner is the
// token's default owner and its list what the model computed from the parent's (the "...Child"
// fixtures). Made with a name of this run and removed again, also when a check fails.
TEST(WindowsDefaults, AFolderMadeBelowInheritsWhatTheModelComputes) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no descriptors and applies no inheritance";
  ASSERT_TRUE(wintest::elevated()) << "run this test as an administrator (elevated): it makes a folder below each";
  const std::string owner = wintest::tokenSid(TokenOwner);
  ASSERT_FALSE(owner.empty());
  const std::string name = "velmora-defaults-test-" + std::to_string(GetCurrentProcessId());
  for (const Place& place : places()) {
    const std::string child = joinPath(place.path, name);
    ASSERT_TRUE(CreateDirectoryW(widen(child).c_str(), nullptr)) << child << ": " << GetLastError();
    struct Removed {
      std::string path;
      ~Removed() { RemoveDirectoryW(widen(path).c_str()); }
    } removed{child};
    const std::string real = securityText(child);
    const std::string ownerForm = parse(systemForm("O:" + owner + "D:")).owner;
    EXPECT_EQ(parse(real).owner, ownerForm) << child << ": the owner is not the creator's default owner";
    std::string diff = differences(replaced(place.childFixture, "{owner}", owner), real, false);
    EXPECT_TRUE(diff.empty()) << "a folder made below " << place.name << " (" << child
                              << ") inherits other than nt_defaults.h says:\n" << diff;
  }
}

// A vendor folder an installer made below ProgramData with nothing of its own inherits Users'
// right to add entries: the guard keeps it, with another product's file in it, and makes the
// data folder inside it with the protected list.
TEST(WindowsDefaults, AVendorFolderWithProgramDatasDefaultsIsKept) {
  wchar_t programData[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  // Below a folder of ProgramData's defaults: ProgramData's entries are inherited by every level.
  const std::string base = joinPath(narrow(std::wstring(programData, n)),
                                    "velmora-defaults-test-" + std::to_string(GetCurrentProcessId()) + "-vendor");
  ASSERT_TRUE(CreateDirectoryW(widen(base).c_str(), nullptr)) << base << ": " << GetLastError();
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(widen(path)), ignored);
    }
  } removed{base};
  const std::string vendor = joinPath(base, "Almerit"), data = joinPath(vendor, "Velmora");
  ASSERT_TRUE(CreateDirectoryW(widen(vendor).c_str(), nullptr));
  wintest::writeFile(joinPath(vendor, "other product"), "theirs");
  const std::string before = securityText(vendor);
  const Error e = wintest::storeAllowedEntities(data, "fresh");
  ASSERT_TRUE(e.ok()) << e.message() << "\nthe vendor folder: " << before;
  EXPECT_EQ(wintest::readFile(joinPath(data, "allowedEntities")), "fresh");
  EXPECT_EQ(wintest::readFile(joinPath(vendor, "other product")), "theirs") << "the vendor folder was moved: " << before;
  EXPECT_EQ(securityText(vendor), before);
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists: the data folder's is made up from its Unix mode";
  const Descriptor made = parse(securityText(data));
  EXPECT_TRUE(made.protectedList()) << securityText(data);
  EXPECT_EQ(made.aces, parse(systemForm(ntdefaults::serviceFolder)).aces) << securityText(data);
}

}  // namespace
