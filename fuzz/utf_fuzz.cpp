// UTF-8/16 conversion against a plain reader of each encoding: valid text round-trips
// exactly; anything else comes out valid, with U+FFFD where the input was broken.
#include <string>

#include "check.h"
#include "common/utf.h"

namespace {

// Well-formed UTF-8 (the Unicode standard's table 3-7).
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return false;
    if (n > 0 && i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char t = s[i + k];
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// The text with every unpaired surrogate replaced by U+FFFD.
std::u16string withoutLoneSurrogates(std::u16string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out += c;
      out += s[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += u'\uFFFD';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view bytes(std::u16string_view s) {
  return {reinterpret_cast<const char*>(s.data()), s.size() * 2};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::u16string wide = toUtf16(text);
  FUZZ_CHECK(withoutLoneSurrogates(wide) == wide, text);
  const std::string back = toUtf8(wide);
  FUZZ_CHECK(validUtf8(back), text, back);
  if (validUtf8(text)) FUZZ_CHECK(back == text, text, back);
  else FUZZ_CHECK(wide.find(u'\uFFFD') != std::u16string::npos, text);

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string narrow = toUtf8(units);
  FUZZ_CHECK(validUtf8(narrow), bytes(units), narrow);
  FUZZ_CHECK(toUtf16(narrow) == withoutLoneSurrogates(units), bytes(units), narrow);
  return 0;
}
