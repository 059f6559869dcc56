// Whether others could replace the program the service runs: its path judged by the rule of
// datafolder/folderguard.h, for -service install and at every start in service mode.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace service {

// The running program's full path, as it was started (links not resolved).
Error modulePath(std::wstring& path) noexcept;

// A place on the program's path that an untrusted account can change, and the account's name
// ("BUILTIN\Users"; empty when it cannot be read).
struct PlaceChanger {
  std::string place;
  std::string who;
};

// The first such place on `program`'s path as given (every entry itself, a link not followed),
// then as resolved (the folders the program really lies in); nothing when only the trusted
// accounts and `self` can change them. A path that cannot be resolved counts as changeable by
// an unknown account.
std::optional<PlaceChanger> programPlaceChanger(const std::string& program, const std::string& self) noexcept;

// The folder the refusal suggests, from this system's folder of 32-bit programs.
std::string installFolderHere() noexcept;

}  // namespace service
