// zlib's own gzip encoding and decoding: the reference for tests of the gzip decoding.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

inline std::string gzipOf(const std::string& plain) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound holds the whole output, so one Z_FINISH call completes the member.
  std::string out(deflateBound(&s, plain.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// zlib over the whole input at once: one gzip member after another and nothing else decodes
// to their concatenation, an empty input to nothing; anything else to nothing at all.
inline std::optional<std::string> gunzipOf(std::string_view coded) {
  if (coded.empty()) return std::string();
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  s.avail_in = static_cast<uInt>(coded.size());
  bool ended = false;
  for (;;) {
    if (ended) {
      if (s.avail_in == 0) break;
      inflateReset(&s);
      ended = false;
    }
    char buffer[16384];
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    const int rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - s.avail_out);
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK) break;  // an error, or the input ran out inside a member
  }
  inflateEnd(&s);
  if (!ended) return std::nullopt;
  return out;
}
