// The program's path walked entry by entry (service/programpath.h): each entry opened without
// following a link, its owner, access list and a link's target read through that handle.
#include "service/programplace-win32.h"

#include <windows.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdint>
#include <span>

#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/scoped-win32.h"
#include "common/security-win32.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/control.h"
#include "service/host.h"
#include "service/programpath.h"

namespace service {
namespace {

static_assert(trust::win::inheritOnly == INHERIT_ONLY_ACE);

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

// Each entry opened itself, a link not followed: its attributes, owner and access list, and
// where a link leads, all read through that one handle.
class SystemLooker : public PathLooker {
 public:
  PathEntry look(const std::string& path) noexcept override {
    PathEntry entry;
    const std::wstring wide = widen(path);
    // Of a link itself, not of its target (Wine shows a link only here, with no reparse data).
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    ScopedFile handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, sharing, nullptr, OPEN_EXISTING,
                                  openFlags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
      entry.kind = PathEntry::Kind::missing;
      return entry;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) tag = {};
    Coded<trust::ObjectFacts> security = trust::readFacts(handle.get());
    if (security.ok()) entry.facts = std::move(*security);
    entry.facts.securityReadable = security.ok();
    entry.facts.attributes = (attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes) | tag.FileAttributes;
    if (!(entry.facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return entry;
    // Compressed, deduplicated or cloud data names no other place: entered as it is.
    if (tag.ReparseTag != 0 && !IsReparseTagNameSurrogate(tag.ReparseTag)) return entry;
    entry.kind = PathEntry::Kind::unreadable;
    std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &size, nullptr)) {
      return entry;
    }
    if (std::optional<LinkTarget> target = reparseLinkTarget(std::span(data.data(), size))) {
      entry.kind = PathEntry::Kind::link;
      entry.target = std::move(target->path);
      entry.relative = target->relative;
    }
    return entry;
  }

  std::string finalPath(const std::string& program) noexcept override {
    ScopedFile file(CreateFileW(widen(program).c_str(), FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING,
                                openFlags, nullptr));
    if (!file) return {};
    // A volume mounted only in a folder has no drive letter: then by its name, as the
    // walk reaches it ("\\?\Volume{...}\...").
    for (const DWORD volume : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
      std::vector<wchar_t> buffer(MAX_PATH);
      for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | volume);
        if (n == 0) break;
        if (n < buffer.size()) {
          const std::string path = narrow(std::wstring_view(buffer.data(), n));
          return volume == VOLUME_NAME_DOS ? plainPath(path) : path;
        }
        buffer.resize(n);  // n counts the terminating NUL then
      }
    }
    return {};
  }
};

std::string environmentVariable(const wchar_t* name) noexcept {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buffer, n)) : std::string();
}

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
  SystemLooker looker;
  const std::optional<PlaceFinding> found = programPlaceFinding(program, self, looker);
  if (!found) return std::nullopt;
  return PlaceChanger{found->place, found->kind, found->who.empty() ? found->who : accountName(found->who)};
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
  const std::optional<PlaceChanger> found = programPlaceChanger(program, trust::processAccount().valueOrEmpty());
  if (!found) return {};
  return replaceableProgramNotice(program, found->place, found->kind, found->who, splitPath(program).last,
                                  installFolderHere());
}

}  // namespace service
