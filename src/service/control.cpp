#include "service/control.h"

#include <limits>

#include "common/config.h"
#include "common/text.h"

namespace service {

std::string serviceLabel(const Definition& definition) {
  return definition.displayName.empty() ? definition.name : definition.displayName;
}

Error dispatchControlAction(const Definition& definition, std::string_view action,
                            std::span<const ControlAction> actions) {
  Error result = Error(joinText({"Unknown action ", action}));
  for (const ControlAction& candidate : actions) {
    if (candidate.name == action) {
      result = candidate.run(definition);
      break;
    }
  }
  return result.prefixed(joinText({"Failed to ", action, " ", serviceLabel(definition), ": "}));
}

std::vector<std::string> controlActionNames(std::span<const ControlAction> actions) {
  std::vector<std::string> names;
  for (const ControlAction& action : actions) names.emplace_back(action.name);
  return names;
}

std::string installPlaceRefusal(std::string_view path, PlaceFinding::Kind kind, std::string_view who,
                                std::string_view exeName, std::string_view safeFolder) {
  if (kind == PlaceFinding::Kind::unreadable) {
    return joinText({path, " is a link that cannot be followed; copy ", exeName,
                     " into a folder that only administrators can change, such as ", safeFolder,
                     ", and install it from there"});
  }
  const std::string_view account = who.empty() ? std::string_view("an unknown account") : who;
  return joinText({path, " can be changed by ", account, "; copy ", exeName,
                   " into a folder that only administrators can change, such as ", safeFolder,
                   ", and install it from there"});
}

std::string replaceableProgramNotice(std::string_view program, std::string_view path, PlaceFinding::Kind kind,
                                     std::string_view who, std::string_view exeName, std::string_view safeFolder) {
  return joinText({"The service runs ", program, ", which others could replace: ",
                   installPlaceRefusal(path, kind, who, exeName, safeFolder)});
}

std::string suggestedInstallFolder(std::string_view programFilesX86, std::string_view programFiles) {
  std::string_view base = !programFilesX86.empty() ? programFilesX86
                          : !programFiles.empty()  ? programFiles
                                                   : std::string_view("%ProgramFiles%");
  while (base.size() > 3 && base.back() == '\\') base.remove_suffix(1);  // "C:\" keeps its own
  return joinText({base, base.back() == '\\' ? "" : "\\", config::vendorFolder, "\\", config::appFolder});
}

std::string escapeCommandLineArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);

  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t slashes = 0;  // backslashes directly before the current character
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run, then escape the quote itself
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (enclose) {
    out.append(slashes, '\\');  // keep the closing quote from being escaped
    out += '"';
  }
  return out;
}

std::optional<std::int32_t> parseStopTimeoutText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a magnitude up to 2^31, the largest a negative value may reach.
  const std::int64_t limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace service
