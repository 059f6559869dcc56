// The security reads on Windows behind the trust rule (trust.h): an object's owner and access
// list read through a handle, and the account a process runs as.
#pragma once

#include <windows.h>

#include <string>

#include "common/coded.h"
#include "common/trust.h"

namespace trust {

// A SID as text ("S-1-5-18"); empty for none or when it cannot be converted.
std::string sidText(PSID sid) noexcept;

// The account a process runs as, as SID text.
Coded<std::string> accountOf(HANDLE process) noexcept;

// The account the program runs as, as SID text ("S-1-5-18" for the service). A caller that
// cannot read it goes on with none (valueOrEmpty()): then only the fixed trusted accounts count.
Coded<std::string> processAccount() noexcept;

// Owner and access list read through `object` (READ_CONTROL): the facts' owner, hasAccessList
// and accessList; the caller adds what the handle's other reads tell.
Coded<ObjectFacts> readFacts(HANDLE object) noexcept;

}  // namespace trust
