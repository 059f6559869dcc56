#include "update/gzip.h"

#include <zlib.h>

#include <string>

namespace update {

struct GzipDecoder::State {
  z_stream stream{};
  bool ready = false;       // inflateInit2 succeeded
  bool sawInput = false;
  bool memberDone = false;  // the last member ended and no byte of another has come
  char out[64 * 1024];
};

namespace {

Error gzipError(const z_stream& s, int code) {
  std::string why = s.msg ? s.msg : (code == Z_MEM_ERROR ? "out of memory" : "invalid data");
  return Error("gzip: " + why);
}

}  // namespace

GzipDecoder::GzipDecoder(Sink sink) : state_(std::make_unique<State>()), sink_(std::move(sink)) {
  // 16 + MAX_WBITS: gzip wrapper only, no zlib or raw streams.
  state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->stream);
}

Error GzipDecoder::feed(std::string_view coded) {
  State& st = *state_;
  if (!st.ready) return Error("gzip: out of memory");
  z_stream& s = st.stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  s.avail_in = static_cast<uInt>(coded.size());
  if (!coded.empty()) st.sawInput = true;
  for (;;) {
    if (st.memberDone) {
      if (s.avail_in == 0) break;
      // A further member follows (concatenated gzip files decode to their concatenation).
      if (int rc = inflateReset(&s); rc != Z_OK) return gzipError(s, rc);
      st.memberDone = false;
    }
    s.next_out = reinterpret_cast<Bytef*>(st.out);
    s.avail_out = sizeof st.out;
    int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return gzipError(s, rc);
    size_t produced = sizeof st.out - s.avail_out;
    if (produced > 0) {
      if (Error e = sink_(std::string_view(st.out, produced))) return e;
    }
    if (rc == Z_STREAM_END) {
      st.memberDone = true;
    } else if (s.avail_out != 0) {
      break;  // all of this piece is consumed and nothing more is pending
    }
  }
  return Error::none();
}

Error GzipDecoder::finish() {
  State& st = *state_;
  if (!st.sawInput) return Error::none();
  if (!st.memberDone) return Error("gzip: unexpected end of compressed data");
  return Error::none();
}

}  // namespace update
