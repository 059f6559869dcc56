#include "common/options.h"

#include <gtest/gtest.h>

namespace {

const std::string usage = "Usage of prog.exe:\n  -service string\n    \tControl the system service.\n";

struct ParseCase {
  std::vector<std::string> args;  // after argument zero
  ParsedOptions::Outcome outcome;
  std::string service;
  std::string output;
  int status;
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    for (const auto& a : c.args) os << '[' << a << ']';
    return os;
  }
};

class ParseOptions : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptions, MatchesTheParserConduct) {
  const ParseCase& c = GetParam();
  std::vector<std::string> args{"prog.exe"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ParsedOptions got = parseOptions(args);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.service, c.service);
  EXPECT_EQ(got.output, c.output);
  EXPECT_EQ(got.exitStatus, c.status);
}

using O = ParsedOptions::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptions,
    testing::Values(
        ParseCase{{}, O::Run, "", "", 0},
        ParseCase{{"-service", "install"}, O::Run, "install", "", 0},
        ParseCase{{"--service", "stop"}, O::Run, "stop", "", 0},
        ParseCase{{"-service=start"}, O::Run, "start", "", 0},
        ParseCase{{"--service=a=b"}, O::Run, "a=b", "", 0},
        ParseCase{{"-service="}, O::Run, "", "", 0},
        ParseCase{{"-service", ""}, O::Run, "", "", 0},
        // The value is taken even when it looks like an option.
        ParseCase{{"-service", "-h"}, O::Run, "-h", "", 0},
        ParseCase{{"-service", "--"}, O::Run, "--", "", 0},
        // The last value counts.
        ParseCase{{"-service", "start", "-service=stop"}, O::Run, "stop", "", 0},
        // Parsing stops at the first non-option and after a lone "--".
        ParseCase{{"install", "-service", "start"}, O::Run, "", "", 0},
        ParseCase{{"--", "-service", "start"}, O::Run, "", "", 0},
        ParseCase{{"-service", "start", "rest", "-bogus"}, O::Run, "start", "", 0},
        ParseCase{{"-", "-bogus"}, O::Run, "", "", 0},
        ParseCase{{"-h"}, O::Usage, "", usage, 0},
        ParseCase{{"-help"}, O::Usage, "", usage, 0},
        ParseCase{{"--h"}, O::Usage, "", usage, 0},
        ParseCase{{"--help"}, O::Usage, "", usage, 0},
        ParseCase{{"-service", "start", "-help"}, O::Usage, "", usage, 0},
        ParseCase{{"-x"}, O::Failed, "", "flag provided but not defined: -x\n" + usage, 2},
        ParseCase{{"--Service=start"}, O::Failed, "", "flag provided but not defined: -Service\n" + usage, 2},
        ParseCase{{"-service"}, O::Failed, "", "flag needs an argument: -service\n" + usage, 2},
        ParseCase{{"---service"}, O::Failed, "", "bad flag syntax: ---service\n" + usage, 2},
        ParseCase{{"-=x"}, O::Failed, "", "bad flag syntax: -=x\n" + usage, 2},
        ParseCase{{"--=x"}, O::Failed, "", "bad flag syntax: --=x\n" + usage, 2}));

TEST(Usage, NamesArgumentZeroAsWritten) {
  EXPECT_EQ(usageText("C:\\Program Files\\x.exe"),
            "Usage of C:\\Program Files\\x.exe:\n  -service string\n    \tControl the system service.\n");
}

struct SplitCase {
  std::string line;
  std::vector<std::string> args;
  friend std::ostream& operator<<(std::ostream& os, const SplitCase& c) { return os << c.line; }
};

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, FollowsTheWindowsRules) { EXPECT_EQ(splitCommandLine(GetParam().line), GetParam().args); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    testing::Values(
        SplitCase{"prog.exe", {"prog.exe"}},
        SplitCase{"", {""}},
        SplitCase{"\"C:\\Program Files\\v.exe\" -service install", {"C:\\Program Files\\v.exe", "-service", "install"}},
        // Argument zero takes backslashes literally and ends at its closing quote.
        SplitCase{"C:\\a\\b.exe\t -service\t\"\"", {"C:\\a\\b.exe", "-service", ""}},
        SplitCase{"p \"a b\" c", {"p", "a b", "c"}},
        SplitCase{"p a\\\\b", {"p", "a\\\\b"}},
        SplitCase{"p a\\\"b", {"p", "a\"b"}},
        SplitCase{"p a\\\\\"b c\"", {"p", "a\\b c"}},
        SplitCase{"p \"a\"\"b\"", {"p", "a\"b"}},
        SplitCase{"p \"unterminated arg", {"p", "unterminated arg"}},
        SplitCase{"p -service=\"a b\"", {"p", "-service=a b"}},
        SplitCase{"p \xC3\xBC", {"p", "\xC3\xBC"}}));

}  // namespace
