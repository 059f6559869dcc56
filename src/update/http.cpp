#include "update/http.h"

namespace update {

std::string certificateFailureText(uint32_t flags) {
  // The values of WinHTTP's secure-failure flags.
  static constexpr std::pair<uint32_t, const char*> reasons[] = {
      {0x00000020, "certificate has expired or is not yet valid"},
      {0x00000010, "certificate is not valid for the host name"},
      {0x00000008, "certificate chain ends in an untrusted root"},
      {0x00000004, "certificate has been revoked"},
      {0x00000001, "revocation could not be checked"},
      {0x00000040, "certificate is not meant for server authentication"},
      {0x00000002, "certificate is invalid"},
      {0x80000000, "secure channel error"},
  };
  std::string text;
  for (const auto& [flag, words] : reasons) {
    if (!(flags & flag)) continue;
    if (!text.empty()) text += ", ";
    text += words;
  }
  return text;
}

}  // namespace update
