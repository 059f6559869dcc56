// The mode test on the process token: Interactive (S-1-5-4) or Service (S-1-5-6), whichever
// comes first in the token's group list.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "common/scoped-win32.h"
#include "common/winerror-win32.h"
#include "service/host.h"
#include "service/mode.h"

namespace service {
namespace {

Error wellKnownSid(DWORD rid, ScopedSid& out) noexcept {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, out.receive())) return lastError();
  return Error::none();
}

}  // namespace

Result<bool> modeTest() {
  ScopedSid interactive, serviceGroup;
  if (Error e = wellKnownSid(SECURITY_INTERACTIVE_RID, interactive)) return e;
  if (Error e = wellKnownSid(SECURITY_SERVICE_RID, serviceGroup)) return e;

  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return lastError();
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  if (size == 0) return lastError();
  // TOKEN_GROUPS holds pointers: keep the buffer pointer-aligned.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), TokenGroups, buffer.data(), size, &size)) return lastError();

  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<TokenGroup> kinds;
  kinds.reserve(groups->GroupCount);
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    kinds.push_back(EqualSid(sid, interactive.get())    ? TokenGroup::Interactive
                    : EqualSid(sid, serviceGroup.get()) ? TokenGroup::Service
                                                        : TokenGroup::Other);
  }
  return terminalModeFromGroups(kinds);
}

}  // namespace service
