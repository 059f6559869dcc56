// Absolute URLs as the download uses them, and RFC 3986 resolution of a redirect's Location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets for IPv6 literals
  int port = 0;        // the scheme's default when the URL names none
  std::string target;  // path and query, "/" at least; no fragment
};

// Splits an absolute http or https URL; nothing when it is not one.
std::optional<Url> parseUrl(std::string_view text);

// `text` with the user information of its authority, if any, shown as "***".
std::string withoutUserInfo(std::string_view text);

// The absolute form of `reference` seen from `base` (RFC 3986 section 5.2), fragment dropped;
// nothing when `base` is not absolute or the result has no scheme.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

}  // namespace update
