// Streaming gzip decoding (RFC 1952) with zlib: the body passes through in pieces, so memory
// stays bounded whatever its size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace update {

class GzipDecoder {
 public:
  // Receives each decoded piece; an error stops decoding and is returned as it is.
  using Sink = std::function<Error(std::string_view)>;

  explicit GzipDecoder(Sink sink);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of coded input.
  Error feed(std::string_view coded);
  // The input has ended: fails unless it ended after a complete member. An empty input
  // decodes to nothing.
  Error finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  Sink sink_;
};

}  // namespace update
