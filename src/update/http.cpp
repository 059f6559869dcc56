#include "update/http.h"

namespace update {

std::string certificateFailureText(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> reasons[] = {
      {win::certDateInvalid, "certificate has expired or is not yet valid"},
      {win::certNameInvalid, "certificate is not valid for the host name"},
      {win::invalidCa, "certificate chain ends in an untrusted root"},
      {win::certRevoked, "certificate has been revoked"},
      {win::certRevocationFailed, "revocation could not be checked"},
      {win::certWrongUsage, "certificate is not meant for server authentication"},
      {win::invalidCert, "certificate is invalid"},
      {win::secureChannelError, "secure channel error"},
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
