// Path cleaning: cleaning a cleaned path changes nothing, and the volume (drive or UNC share)
// in front stays what it was: a relative path never becomes one on a drive.
#include <string>

#include "check.h"
#include "common/paths.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "X:" or "\\host\share" (either separator), backslashes only; empty when there is none.
std::string volumeOf(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return std::string(p.substr(0, 2));
  if (p.size() < 3 || !isSeparator(p[0]) || !isSeparator(p[1]) || isSeparator(p[2])) return {};
  size_t host = 2;
  while (host < p.size() && !isSeparator(p[host])) ++host;
  size_t share = host + 1;
  if (share >= p.size() || isSeparator(p[share])) return {};
  while (share < p.size() && !isSeparator(p[share])) ++share;
  std::string v(p.substr(0, share));
  for (char& c : v)
    if (c == '/') c = '\\';
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string once = cleanWindowsPath(path);
  FUZZ_CHECK(!once.empty(), path);
  FUZZ_CHECK(once.find('/') == std::string::npos, path, once);

  FUZZ_CHECK(volumeOf(once) == volumeOf(path), path, once);
  FUZZ_CHECK(cleanWindowsPath(once) == once, path, once, cleanWindowsPath(once));
  return 0;
}
