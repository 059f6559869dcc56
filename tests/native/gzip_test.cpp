#include "update/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gzip_of.h"

namespace update {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7);  // compressible, every byte value small
  return s;
}

// Feeds `coded` in pieces of `step` bytes; returns the decoded text or the error.
std::pair<std::string, Error> decode(const std::string& coded, size_t step) {
  std::string out;
  GzipDecoder decoder([&out](std::string_view piece) {
    out.append(piece);
    return Error::none();
  });
  for (size_t at = 0; at < coded.size(); at += step) {
    if (Error e = decoder.feed(std::string_view(coded).substr(at, step))) return {out, e};
  }
  return {out, decoder.finish()};
}

TEST(GzipDecoder, DecodesInAnyPieceSize) {
  // Larger than the decoder's output buffer many times over, so output is drained in rounds.
  const std::string plain = randomBytes(1 << 20, 1) + std::string(300000, 'x');
  const std::string coded = gzipOf(plain);
  for (size_t step : {size_t(1), size_t(7), size_t(4096), coded.size()}) {
    auto [out, error] = decode(coded, step);
    EXPECT_TRUE(error.ok()) << step << ": " << error.message();
    EXPECT_TRUE(out == plain) << step;
  }
}

TEST(GzipDecoder, ConcatenatedMembersDecodeToTheirConcatenation) {
  auto [out, error] = decode(gzipOf("first ") + gzipOf("second"), 3);
  EXPECT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(out, "first second");
}

TEST(GzipDecoder, EmptyInputIsEmptyOutput) {
  auto [out, error] = decode("", 1);
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(out, "");
}

TEST(GzipDecoder, BadInputFails) {
  const std::string coded = gzipOf(randomBytes(100000, 2));
  std::string flipped = coded;
  flipped[coded.size() / 2] ^= 0x55;
  std::string badTrailer = coded;
  badTrailer[coded.size() - 6] ^= 0x01;  // the CRC-32
  const std::pair<const char*, std::string> cases[] = {
      {"not gzip", "plain text, not gzip at all"},
      {"cut short", coded.substr(0, coded.size() - 10)},
      {"header only", coded.substr(0, 10)},
      {"corrupt data", flipped},
      {"wrong checksum", badTrailer},
      {"garbage after the member", coded + "trailing"},
  };
  for (const auto& [what, input] : cases) {
    auto [out, error] = decode(input, 1000);
    EXPECT_TRUE(error) << what;
    EXPECT_TRUE(error.message().starts_with("gzip: ")) << what << ": " << error.message();
  }
}

TEST(GzipDecoder, SinkErrorStopsDecoding) {
  int calls = 0;
  GzipDecoder decoder([&calls](std::string_view) {
    ++calls;
    return Error("write X: disk full");
  });
  Error e = decoder.feed(gzipOf(std::string(500000, 'a')));
  EXPECT_EQ(e.message(), "write X: disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace update
