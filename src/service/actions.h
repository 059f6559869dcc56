// The control actions of -service, in the order they are matched and listed.
#pragma once

#include <string>
#include <vector>

namespace service {

// Made afresh on each call: a function-local static would link the runtime's guarded
// initialisation for a list read twice at most.
inline std::vector<std::string> controlActionNames() { return {"start", "stop", "restart", "install", "uninstall"}; }

}  // namespace service
