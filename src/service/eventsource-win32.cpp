#include <string>

#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/control-win32.h"

namespace service {
namespace {

constexpr wchar_t applicationKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr wchar_t messageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

LSTATUS setDword(HKEY key, const wchar_t* name, DWORD value) noexcept {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

Error SetupEventLogSource(std::string_view source) noexcept {
  ScopedKey application;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, applicationKey, 0, KEY_CREATE_SUB_KEY, application.receive());
  if (status != ERROR_SUCCESS) return systemError(status);

  ScopedKey key;  // declared after the Application key, so it closes first
  DWORD disposition = 0;
  status = RegCreateKeyExW(application.get(), widen(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_SET_VALUE, nullptr, key.receive(), &disposition);
  if (status != ERROR_SUCCESS) return systemError(status);
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return Error(narrow(applicationKey) + "\\" + std::string(source) + " registry key already exists");
  }

  status = setDword(key.get(), L"CustomSource", 1);
  if (status != ERROR_SUCCESS) return systemError(status);
  status = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile),
                          sizeof messageFile);  // the byte count includes the terminating NUL
  if (status != ERROR_SUCCESS) return systemError(status);
  status = setDword(key.get(), L"TypesSupported", typesSupported);
  if (status != ERROR_SUCCESS) return systemError(status);
  return Error::none();
}

Error RemoveEventLogSource(std::string_view source) noexcept {
  ScopedKey application;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, applicationKey, 0, KEY_SET_VALUE, application.receive());
  if (status != ERROR_SUCCESS) return systemError(status);
  status = RegDeleteKeyW(application.get(), widen(source).c_str());
  if (status != ERROR_SUCCESS) return systemError(status);
  return Error::none();
}

}  // namespace service
