// The command line: arguments escaped for a service's command line split back into the same
// arguments, and the option parser's outcome always fits its exit status and text.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "common/options.h"
#include "service/control.h"

namespace {

const std::string program = "VelmoraUpdater.exe";

void checkParsed(const std::vector<std::string>& args, std::string_view line) {
  const ParsedOptions parsed = parseOptions(args);
  const std::string usage = usageText(args.empty() ? std::string() : args[0]);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Run:
      FUZZ_CHECK(parsed.exitStatus == 0 && parsed.output.empty(), line);
      break;
    case ParsedOptions::Outcome::Usage:
      FUZZ_CHECK(parsed.exitStatus == 0 && parsed.output == usage, line);
      break;
    case ParsedOptions::Outcome::Failed:
      FUZZ_CHECK(parsed.exitStatus == 2, line);
      FUZZ_CHECK(parsed.output.size() > usage.size() + 1 && parsed.output.ends_with("\n" + usage), line, parsed.output);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Any line splits into at least argument zero, and whatever it holds parses consistently.
  const std::vector<std::string> split = splitCommandLine(raw);
  FUZZ_CHECK(!split.empty(), raw);
  checkParsed(split, raw);

  FuzzedDataProvider in(data, size);
  std::vector<std::string> args{program};
  while (in.remaining_bytes() > 0 && args.size() < 12) args.push_back(in.ConsumeRandomLengthString(48));

  // Escape, join, split: the same arguments come back.
  std::string line = program;
  for (size_t i = 1; i < args.size(); ++i) line += " " + service::escapeCommandLineArgument(args[i]);
  FUZZ_CHECK(splitCommandLine(line) == args, line);
  checkParsed(args, line);

  // -service takes any value, in the next argument or after "=".
  if (args.size() > 1) {
    for (const std::vector<std::string>& form : {std::vector<std::string>{program, "-service", args[1]},
                                                 std::vector<std::string>{program, "--service=" + args[1]}}) {
      const ParsedOptions parsed = parseOptions(form);
      FUZZ_CHECK(parsed.outcome == ParsedOptions::Outcome::Run && parsed.service == args[1], form[1], args[1]);
    }
  }
  return 0;
}
