#include "update/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace update {
namespace {

// The five components of RFC 3986 appendix B; a missing one is distinct from an empty one.
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

Parts split(std::string_view s) {
  Parts p;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  size_t colon = s.find_first_of(":/?");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    p.scheme = std::string(s.substr(0, colon));
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    size_t end = s.find_first_of("/?");
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  p.path = std::string(s);
  return p;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string merge(const Parts& base, std::string_view path) {
  // GCC 12 warns falsely (-Wrestrict) on the inlined copy of "/" + string; clang knows no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (base.authority && base.path.empty()) return "/" + std::string(path);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  Parts p = split(text);
  if (!p.scheme || !p.authority) return std::nullopt;
  Url url;
  url.scheme = lower(*p.scheme);
  if (url.scheme == "https") {
    url.port = 443;
  } else if (url.scheme == "http") {
    url.port = 80;
  } else {
    return std::nullopt;
  }
  std::string_view hostport = *p.authority;
  if (hostport.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs
  std::string_view portText;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostport.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), url.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || url.port < 1 || url.port > 65535) {
      return std::nullopt;
    }
  }
  url.target = p.path.empty() ? "/" : p.path;
  if (p.query) url.target += "?" + *p.query;
  return url;
}

std::string withoutUserInfo(std::string_view text) {
  size_t start = 0;
  size_t colon = text.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    start = colon + 1;
  }
  if (text.substr(start, 2) != "//") return std::string(text);
  start += 2;
  size_t end = std::min(text.find_first_of("/?#", start), text.size());
  size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  Parts b = split(base);
  if (!b.scheme) return std::nullopt;
  Parts r = split(reference);
  Parts t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else if (r.authority) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      t.path = removeDotSegments(r.path.starts_with("/") ? r.path : merge(b, r.path));
      t.query = r.query;
    }
  }
  if (!r.scheme) t.scheme = b.scheme;
  std::string out = *t.scheme + ":";
  if (t.authority) {
    out += "//" + *t.authority;
  } else if (t.path.starts_with("//")) {
    // A path without an authority may not begin with "//" (RFC 3986 section 3.3), or it reads
    // back as a host ("https:/..//evil/x" names none): "/." keeps it a path.
    out += "/.";
  }
  out += t.path;
  if (t.query) out += "?" + *t.query;
  return out;
}

}  // namespace update
