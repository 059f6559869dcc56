// URL resolution against RFC 3986 section 5.2 written out plainly: the same result, and the
// result, split again by appendix B, has the components the resolution gave it; as a
// reference it resolves to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <optional>
#include <string>

#include "check.h"
#include "update/url.h"

namespace {

struct Components {
  std::optional<std::string> scheme, authority;
  std::string path;
  std::optional<std::string> query;
  bool operator==(const Components&) const = default;
};

// Appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?  with the fragment
// dropped; a scheme begins with a letter (section 3.1).
Components parse(std::string_view s) {
  Components c;
  s = s.substr(0, s.find('#'));
  const size_t colon = s.find_first_of(":/?");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    c.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = std::min(s.find_first_of("/?"), s.size());
    c.authority = std::string(s.substr(0, end));
    s.remove_prefix(end);
  }
  const size_t q = s.find('?');
  if (q != std::string_view::npos) c.query = std::string(s.substr(q + 1));
  c.path = std::string(s.substr(0, q));
  return c;
}

// Section 5.2.4, step by step.
std::string removeDotSegments(std::string input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) input.erase(0, 3);
    else if (input.starts_with("./")) input.erase(0, 2);
    else if (input.starts_with("/./")) input.erase(0, 2);
    else if (input == "/.") input = "/";
    else if (input.starts_with("/../") || input == "/..") {
      input = "/" + input.substr(input == "/.." ? 3 : 4);
      const size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") input.clear();
    else {
      const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

// Section 5.2.3.
std::string merge(const Components& base, const std::string& path) {
  if (base.authority && base.path.empty()) return "/" + path;
  const size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

// Section 5.2.2; nothing when the base has no scheme.
std::optional<Components> resolve(std::string_view baseText, std::string_view refText) {
  const Components base = parse(baseText), ref = parse(refText);
  if (!base.scheme) return std::nullopt;
  Components t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = removeDotSegments(ref.path.starts_with("/") ? ref.path : merge(base, ref.path));
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  return t;
}

// Section 5.3.
std::string recompose(const Components& c) {
  std::string out = c.scheme ? *c.scheme + ":" : "";
  if (c.authority) out += "//" + *c.authority;
  // Section 3.3: a path without an authority cannot begin with "//"; "/." in front keeps it
  // a path and is removed again as a dot segment.
  else if (c.path.starts_with("//")) out += "/.";
  out += c.path;
  if (c.query) out += "?" + *c.query;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = in.ConsumeRandomLengthString(128);
  const std::string ref = in.ConsumeRemainingBytesAsString();

  const std::optional<std::string> got = update::resolveReference(base, ref);
  const std::optional<Components> want = resolve(base, ref);
  FUZZ_CHECK(got.has_value() == want.has_value(), base, ref);
  if (!got) return 0;
  FUZZ_CHECK(*got == recompose(*want), base, ref, *got, recompose(*want));
  FUZZ_CHECK(got->find('#') == std::string::npos, base, ref, *got);

  Components back = parse(*got);
  if (!want->authority && want->path.starts_with("//")) back.path.erase(0, 2);  // recompose's "/."
  FUZZ_CHECK(back == *want, base, ref, *got);

  // Resolved as a reference, an absolute URL gives itself, once its path has had its dot
  // segments removed; an empty reference takes the base's path as it is (section 5.2.2).
  const Components r = parse(ref);
  const bool pathTakenAsItIs = !r.scheme && !r.authority && r.path.empty();
  const std::optional<std::string> again = update::resolveReference(*got, *got);
  FUZZ_CHECK(again && update::resolveReference(*again, *again) == again, base, ref, *got);
  if (!pathTakenAsItIs) {
    FUZZ_CHECK(again == got, base, ref, *got, *again);
    FUZZ_CHECK(update::resolveReference(base, *got) == got, base, ref, *got);
  }
  return 0;
}
