// The security reads on Windows behind the trust rule (trust.h): an object's owner and access
// list read through a handle, and the account a process runs as.
#pragma once

#include <windows.h>

#include <string>

#include "common/error.h"
#include "common/trust.h"

namespace trust {

// A SID as text ("S-1-5-18"); empty for none or when it cannot be converted.
std::string sidText(PSID sid) noexcept;

// The account a process runs as, as SID text; empty if unreadable.
std::string accountOf(HANDLE process) noexcept;

// The account the program runs as, as SID text ("S-1-5-18" for the service); empty if unreadable.
std::string processAccount() noexcept;

// Owner and access list read through `object` (READ_CONTROL).
Error readFacts(HANDLE object, ObjectFacts& facts) noexcept;

}  // namespace trust
