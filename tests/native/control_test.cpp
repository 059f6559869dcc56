#include "service/control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "service/programpath.h"

namespace {

using service::Definition;

struct EscapeCase {
  const char* input;
  const char* expected;
};

TEST(EscapeCommandLineArgument, FollowsTheWindowsConvention) {
  const EscapeCase cases[] = {
      {"", "\"\""},
      {"C:\\Velmora\\VelmoraUpdater.exe", "C:\\Velmora\\VelmoraUpdater.exe"},  // backslashes alone: unchanged
      {"plain", "plain"},
      {"C:\\Program Files\\Velmora\\VelmoraUpdater.exe", "\"C:\\Program Files\\Velmora\\VelmoraUpdater.exe\""},
      {"a\tb", "\"a\tb\""},
      {" ", "\" \""},
      {"a\"b", "a\\\"b"},                      // a quote without blanks: escaped, not enclosed
      {"a\\\"b", "a\\\\\\\"b"},                // backslash before a quote doubled, plus the escape
      {"a b\"c", "\"a b\\\"c\""},
      {"C:\\dir\\", "C:\\dir\\"},              // not enclosed: a trailing backslash stays single
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // enclosed: trailing backslashes doubled
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},            // inner backslashes stay single
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::escapeCommandLineArgument(c.input), c.expected) << "input: [" << c.input << "]";
  }
}

// Whatever the escaping produces, the C runtime's splitting must give the path back.
TEST(EscapeCommandLineArgument, RoundTripsThroughTheCommandLineSplitter) {
  const char* inputs[] = {"",       "x",       "C:\\a b\\",  "\\\\server\\share\\a b\\c.exe", "a\\\\\"b c\\\\",
                          "\"",     "\\\"",    "tab\there\\", "C:\\Program Files (x86)\\Almerit\\u.exe",
                          "end\\\\", "a\"\"b"};
  for (const char* input : inputs) {
    const std::vector<std::string> args = splitCommandLine("prog " + service::escapeCommandLineArgument(input));
    ASSERT_EQ(args.size(), 2u) << "input: [" << input << "]";
    EXPECT_EQ(args[1], input);
  }
}

struct TimeoutCase {
  const char* text;
  std::optional<std::int32_t> expected;
};

TEST(ParseStopTimeoutText, AcceptsOnlyASignedDecimalInThe32BitRange) {
  const TimeoutCase cases[] = {
      {"20000", 20000},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"000000000000002147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5000ms", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"1,000", std::nullopt},
      {"abc", std::nullopt},
      {"\xEF\xBC\x95", std::nullopt},  // a full-width digit five
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::parseStopTimeoutText(c.text), c.expected) << "text: [" << c.text << "]";
  }
}

// Records which operation ran; fails when told to.
std::vector<std::string> calls;
Error failWith = Error::none();

template <int N>
Error recordingOperation(const Definition&) {
  calls.push_back(std::to_string(N));
  return failWith;
}

class DispatchControlAction : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    failWith = Error::none();
  }
  const service::ControlAction operations[5] = {{"start", &recordingOperation<0>},
                                                {"stop", &recordingOperation<1>},
                                                {"restart", &recordingOperation<2>},
                                                {"install", &recordingOperation<3>},
                                                {"uninstall", &recordingOperation<4>}};
  const Definition definition{"svc-name", "Display Label", "description"};
};

TEST_F(DispatchControlAction, RunsTheOperationOfTheMatchingName) {
  for (int i = 0; i < 5; ++i) {
    const std::string_view name = operations[i].name;
    calls.clear();
    EXPECT_TRUE(service::dispatchControlAction(definition, name, operations).ok()) << name;
    EXPECT_EQ(calls, std::vector<std::string>{std::to_string(i)}) << name;
  }
  EXPECT_EQ(service::controlActionNames(operations),
            (std::vector<std::string>{"start", "stop", "restart", "install", "uninstall"}));
}

TEST_F(DispatchControlAction, UnknownActionsAreWrappedAndRunNothing) {
  const char* actions[] = {"Start", "remove", "install ", " stop", "star", "stopp", "uninstal", "STOP"};
  for (const char* action : actions) {
    Error e = service::dispatchControlAction(definition, action, operations);
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.message(), std::string("Failed to ") + action + " Display Label: Unknown action " + action);
  }
  // A name followed by a NUL byte is not the name.
  Error e = service::dispatchControlAction(definition, std::string_view("stop\0", 5), operations);
  EXPECT_TRUE(e.failed());
  EXPECT_TRUE(calls.empty());
}

TEST_F(DispatchControlAction, WrapsFailuresWithTheActionAndTheLabel) {
  failWith = Error("service svc-name already exists");
  Error e = service::dispatchControlAction(definition, "install", operations);
  EXPECT_EQ(e.message(), "Failed to install Display Label: service svc-name already exists");

  // Without a display name the service name labels the failure.
  const Definition unnamed{"svc-name", "", "description"};
  e = service::dispatchControlAction(unnamed, "stop", operations);
  EXPECT_EQ(e.message(), "Failed to stop svc-name: service svc-name already exists");
}

}  // namespace

namespace {

// Whether -service install accepts the executable and its folder: the data folder's rule (one
// home, trust::otherChanger), with the installing account trusted like SYSTEM and Administrators.
struct PlaceCase {
  const char* what;
  trust::ObjectFacts facts;
  std::optional<std::string> changer;
};

TEST(InstallPlace, RefusesAFileOrFolderThatOthersCanChange) {
  using trust::AccessEntry;
  const std::string installer = "S-1-5-21-5-5-5-500", system = "S-1-5-18", admins = "S-1-5-32-544",
                    users = "S-1-5-32-545", authenticated = "S-1-5-11", everyone = "S-1-1-0",
                    trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  constexpr uint32_t full = 0x1f01ff, readExecute = 0x1200a9, modify = 0x1301ff, addFile = 0x2, deleteRight = 0x10000,
                     writeDac = 0x40000;
  auto allow = [](std::string sid, uint32_t mask) { return trust::AccessEntry{trust::AccessEntry::Kind::allow, sid, mask, 0x3}; };
  auto deny = [](std::string sid, uint32_t mask) { return trust::AccessEntry{trust::AccessEntry::Kind::deny, sid, mask, 0}; };
  const std::vector<trust::AccessEntry> programFiles = {allow(trustedInstaller, full), allow(system, modify),
                                                 allow(admins, modify), allow(users, readExecute)};
  const PlaceCase cases[] = {
      {"Program Files", {0x10, trustedInstaller, true, programFiles}, std::nullopt},
      {"owned by the installing account", {0x10, installer, true, {allow(installer, full), allow(users, readExecute)}},
       std::nullopt},
      {"owned by Administrators, others may only read", {0x20, admins, true, {allow(everyone, readExecute)}}, std::nullopt},
      {"a deny entry grants nothing", {0x10, system, true, {deny(users, full)}}, std::nullopt},
      {"C:\\Tools on Windows 10", {0x10, admins, true, {allow(admins, full), allow(authenticated, modify)}},
       authenticated},
      {"ProgramData subfolder: users may add files", {0x10, system, true, {allow(system, full), allow(users, addFile)}},
       users},
      {"Wine, mode 0777", {0x10, installer, true, {allow(system, full), allow(installer, full), allow(everyone, modify)}},
       everyone},
      {"users may delete the file", {0x20, admins, true, {allow(users, deleteRight)}}, users},
      {"users may change its permissions", {0x20, admins, true, {allow(users, writeDac)}}, users},
      {"owned by another user", {0x20, "S-1-5-21-1-2-3-1001", true, programFiles}, "S-1-5-21-1-2-3-1001"},
      {"no owner", {0x20, "", true, programFiles}, ""},
      {"no access list: everyone may do everything", {0x10, admins, false, {}}, everyone},
      {"security unreadable", {0x10, admins, true, {}, false}, ""},
      {"unknown trustee with write", {0x10, admins, true, {allow("", modify)}}, ""},
  };
  for (const PlaceCase& c : cases) {
    const trust::Changer who = trust::otherChanger(c.facts, installer);
    EXPECT_EQ(who ? std::optional<std::string>(who.sid) : std::nullopt, c.changer) << c.what;
  }
}

TEST(InstallPlace, RefusalSaysWhatIsWrongAndWhatToDo) {
  using service::PlaceFinding;
  EXPECT_EQ(service::installPlaceRefusal("C:\\Tools\\VelmoraUpdater.exe", PlaceFinding::Kind::changer,
                                         "BUILTIN\\Users", "VelmoraUpdater.exe",
                                         "C:\\Program Files\\Almerit\\Velmora"),
            "C:\\Tools\\VelmoraUpdater.exe can be changed by BUILTIN\\Users; copy VelmoraUpdater.exe into a folder "
            "that only administrators can change, such as C:\\Program Files\\Almerit\\Velmora, and install it from "
            "there");
  EXPECT_EQ(service::installPlaceRefusal("C:\\Tools", PlaceFinding::Kind::changer, "",
                                         "VelmoraUpdater.exe", "C:\\Program Files\\Almerit\\Velmora")
                .rfind("C:\\Tools can be changed by an unknown account; ", 0),
            0u);
  EXPECT_EQ(service::installPlaceRefusal("C:\\x\\safe\\L1", PlaceFinding::Kind::unreadable, "",
                                         "VelmoraUpdater.exe", "C:\\Program Files\\Almerit\\Velmora"),
            "C:\\x\\safe\\L1 is a link that cannot be followed; copy VelmoraUpdater.exe into a folder that only "
            "administrators can change, such as C:\\Program Files\\Almerit\\Velmora, and install it from there");
}

}  // namespace
