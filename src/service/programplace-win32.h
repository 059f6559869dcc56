// Whether others could replace the program the service runs: its path walked and judged by
// service/programpath.h, for -service install and at every start in service mode.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "service/programpath.h"

namespace service {

// The running program's full path, as it was started (links not resolved).
Error modulePath(std::wstring& path) noexcept;

// A place on the program's path that an untrusted account can change, or a link on it that
// cannot be followed, and what is wrong with it ("can be changed by BUILTIN\Users").
struct PlaceChanger {
  std::string place;
  PlaceFinding::Kind kind;
  std::string who;  // the account's name; empty when not known
};

// The first such place met while `program`'s path resolves (programPlaceFinding in
// service/programpath.h): every folder passed, every link and where it leads, the program and
// its folders; nothing when only the trusted accounts and `self` can change them.
std::optional<PlaceChanger> programPlaceChanger(const std::string& program, const std::string& self) noexcept;

// The folder the refusal suggests, from this system's folder of 32-bit programs.
std::string installFolderHere() noexcept;

}  // namespace service
