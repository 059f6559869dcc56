// A failed property: the inputs that broke it on standard error, then abort, which libFuzzer
// reports as a crash and saves the input for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      fuzzShow(__VA_ARGS__);                                                    \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

inline void fuzzShowOne(std::string_view s) {
  std::fputs("  \"", stderr);
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') std::fputc(c, stderr);
    else std::fprintf(stderr, "\\x%02x", c);
  }
  std::fputs("\"\n", stderr);
}

inline void fuzzShow() {}
template <typename... Rest>
void fuzzShow(std::string_view first, const Rest&... rest) {
  fuzzShowOne(first);
  fuzzShow(rest...);
}

