#include "common/paths.h"

#include <vector>

#include "common/config.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  // UNC: \\host\share
  if (p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i])) ++i;  // host
    if (i < p.size()) {
      std::size_t j = i + 1;
      if (j < p.size() && !isSeparator(p[j])) {
        while (j < p.size() && !isSeparator(p[j])) ++j;  // share
        return j;
      }
    }
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volLen = volumeLength(path);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume)
    if (c == '/') c = '\\';
  std::string_view rest = path.substr(volLen);
  const bool rooted = !rest.empty() && isSeparator(rest[0]);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += '\\';
  // A relative path stays relative: a first part that would read as a drive ("C:" after
  // "x\..\C:") gets ".\" in front.
  if (out.empty() && !parts.empty() && volumeLength(parts.front()) == 2) out = ".\\";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty() || (out == volume && volLen == 2)) out += '.';
  return out;
}

std::string dataFolderPath(std::string_view root) {
  std::string joined;
  for (std::string_view part : {root, config::vendorFolder, config::appFolder}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += part;
  }
  return cleanWindowsPath(joined);
}

PathSplit splitPath(std::string_view path) noexcept {
  const size_t slash = path.find_last_of('\\');
  if (slash == std::string_view::npos) return {false, {}, path};
  return {true, path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out += '\\';
  out += name;
  return out;
}
