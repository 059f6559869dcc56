// The program's path judged place by place: each place opened without following a link, its
// owner and access list read through that handle.
#include "service/programplace-win32.h"

#include <windows.h>
#include <sddl.h>

#include <string_view>
#include <vector>

#include "common/scoped-win32.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/control.h"
#include "service/host.h"
#include "datafolder/folderguard-win32.h"
#include "datafolder/folderguard.h"

namespace service {
namespace {

static_assert(update::win::inheritOnly == INHERIT_ONLY_ACE);

// "BUILTIN\Users", "Everyone", or the SID text when the account cannot be looked up.
std::string accountName(const std::string& sidText) noexcept {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(widen(sidText).c_str(), &sid)) return sidText;
  ScopedLocal owned(sid);
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return sidText;
  return domainLength ? joinText({narrow(domain), "\\", narrow(name)}) : narrow(name);
}

constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD openFlags = FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Who else can change the entry at `path` itself; an owner or access list that cannot be read
// counts as changeable by an unknown account.
update::Changer placeChanger(const std::string& path, update::ChangeScope scope, const std::string& self) noexcept {
  const std::wstring wide = widen(path);
  update::FolderFacts facts;
  // Of a link itself, not of its target (Wine shows a link only here).
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  facts.attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
  ScopedFile entry(CreateFileW(wide.c_str(), READ_CONTROL, sharing, nullptr, OPEN_EXISTING,
                               openFlags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  facts.securityReadable = entry && update::readFacts(entry.get(), facts).ok();
  return update::otherChanger(facts, self, scope);
}

// The program's path with every link resolved ("C:\Tools\Velmora\VelmoraUpdater.exe"); empty
// when the system cannot tell it.
std::string resolvedPath(const std::string& program) noexcept {
  ScopedFile file(CreateFileW(widen(program).c_str(), FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING, openFlags,
                              nullptr));
  if (!file) return {};
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) return update::plainPath(narrow(std::wstring_view(buffer.data(), n)));
    buffer.resize(n);  // n counts the terminating NUL then
  }
}

std::string environmentVariable(const wchar_t* name) noexcept {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buffer, n)) : std::string();
}

std::string_view lastPart(std::string_view path) noexcept { return path.substr(path.find_last_of('\\') + 1); }

}  // namespace

Error modulePath(std::wstring& path) noexcept {
  std::vector<wchar_t> buffer;
  for (;;) {
    buffer.resize(buffer.size() + 1024);
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return lastError();
    if (n < size) {  // a path that fills the buffer may have been cut
      path.assign(buffer.data(), n);
      return Error::none();
    }
  }
}

std::optional<PlaceChanger> programPlaceChanger(const std::string& program, const std::string& self) noexcept {
  const std::string resolved = resolvedPath(program);
  if (resolved.empty()) return PlaceChanger{program, {}};
  // The same path unless a link is on the way (names compare without case, as Windows does).
  const bool same = CompareStringOrdinal(widen(program).c_str(), -1, widen(resolved).c_str(), -1, TRUE) == CSTR_EQUAL;
  const std::string* paths[] = {&program, &resolved};
  for (const std::string* path : paths) {
    if (path == &resolved && same) break;
    for (const update::PathPlace& place : update::programPathPlaces(*path)) {
      if (update::Changer who = placeChanger(place.path, place.scope, self)) {
        return PlaceChanger{place.path, who.sid.empty() ? who.sid : accountName(who.sid)};
      }
    }
  }
  return std::nullopt;
}

std::string installFolderHere() noexcept {
  // On 64-bit Windows both 32-bit and 64-bit programs see %ProgramFiles(x86)%; 32-bit Windows
  // has only %ProgramFiles%.
  return suggestedInstallFolder(environmentVariable(L"ProgramFiles(x86)"), environmentVariable(L"ProgramFiles"));
}

std::string replaceableProgramWarning() noexcept {
  std::wstring path;
  if (modulePath(path).failed()) return {};
  const std::string program = narrow(path);
  const std::optional<PlaceChanger> found = programPlaceChanger(program, update::processAccount());
  if (!found) return {};
  return replaceableProgramNotice(program, found->place, found->who, lastPart(program), installFolderHere());
}

}  // namespace service
