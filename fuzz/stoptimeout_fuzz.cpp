// The stop time-out text against a plain reading: an optional sign and decimal digits, nothing
// else, within the signed 32-bit range.
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "service/control.h"

namespace {

std::optional<std::int32_t> reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > 10) return std::nullopt;  // more than any 32-bit value has
  const long long magnitude = std::stoll(std::string(text));
  const long long value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = service::parseStopTimeoutText(text);
  const auto want = reference(text);
  FUZZ_CHECK(got == want, text, got ? std::to_string(*got) : "none", want ? std::to_string(*want) : "none");
  return 0;
}
