#include "common/options.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

ParsedOptions failure(const std::string& program, const std::string& line) {
  ParsedOptions result;
  result.outcome = ParsedOptions::Outcome::Failed;
  result.output = line + "\n" + usageText(program);
  result.exitStatus = 2;
  return result;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();

  // Argument zero: no escapes, quotes only delimit.
  std::string first;
  if (i < n && line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') first += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !isBlank(line[i])) first += line[i++];
  }
  args.push_back(first);

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n  -service string\n    \tControl the system service.\n";
  return text;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  ParsedOptions result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // a lone "--" ends parsing
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(program, "bad flag syntax: " + arg);

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "service") {
      if (name == "h" || name == "help") {
        ParsedOptions usage;
        usage.outcome = ParsedOptions::Outcome::Usage;
        usage.output = usageText(program);
        return usage;
      }
      return failure(program, "flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + name);
      value = args[++i];  // taken as the value even when it starts with a dash
    }
    result.service = value;  // the last one counts
  }
  return result;
}
