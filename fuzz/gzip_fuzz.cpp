// Gzip decoding in pieces against zlib decoding the whole input at once: the same verdict and
// the same output; zlib's own encoding of any text decodes back to it, and every proper
// prefix of it is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

#include "check.h"
#include "gzip_of.h"
#include "update/gzip.h"

namespace {

// The decoder fed in pieces of the given sizes (cycled); nothing when it refuses the input.
std::optional<std::string> decode(std::string_view coded, const std::string& pieceSizes) {
  std::string out;
  update::GzipDecoder decoder([&out](std::string_view piece) {
    out.append(piece);
    return Error::none();
  });
  size_t k = 0;
  while (!coded.empty()) {
    const size_t n = pieceSizes.empty() ? coded.size() : 1 + static_cast<unsigned char>(pieceSizes[k++ % pieceSizes.size()]);
    if (decoder.feed(coded.substr(0, n))) return std::nullopt;
    coded.remove_prefix(std::min(n, coded.size()));
  }
  if (decoder.finish()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool roundTrip = in.ConsumeBool();
  const std::string pieceSizes = in.ConsumeRandomLengthString(8);
  const std::string input = in.ConsumeRemainingBytesAsString();

  if (!roundTrip) {
    const auto got = decode(input, pieceSizes);
    const auto want = gunzipOf(input);
    FUZZ_CHECK(got.has_value() == want.has_value(), input);
    if (got) FUZZ_CHECK(*got == *want, input);
    return 0;
  }

  const std::string coded = gzipOf(input);
  const auto got = decode(coded, pieceSizes);
  FUZZ_CHECK(got && *got == input, input);
  // Cut anywhere short of its end, the member is refused (an empty input is no member at all).
  const size_t step = coded.size() / 64 + 1;
  for (size_t cut = 1; cut < coded.size(); cut += step) {
    FUZZ_CHECK(!decode(std::string_view(coded).substr(0, cut), pieceSizes), input);
  }
  FUZZ_CHECK(!decode(std::string_view(coded).substr(0, coded.size() - 1), pieceSizes), input);
  return 0;
}
