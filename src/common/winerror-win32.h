// The system's own text for a Windows error code, and error values made from it.
#pragma once

#include <windows.h>

#include <string>

#include "common/error.h"

// FormatMessageW from the system table, inserts ignored: US English first, then the
// default language; trailing CR/LF removed; "winapi error #N" when there is no text.
std::string systemErrorText(DWORD code) noexcept;

// The same from the message table of `module` (for codes a library defines, such as WinHTTP's),
// falling back to systemErrorText.
std::string moduleErrorText(HMODULE module, DWORD code) noexcept;

// An error value for a failed call: the text of `code`, or "invalid argument" when the
// call set no code.
Error systemError(DWORD code) noexcept;

// The same for the calling thread's last error.
Error lastError();

// A failed file operation as operators read it: "op path: reason".
Error fileError(std::string_view op, const std::string& path, DWORD code) noexcept;
