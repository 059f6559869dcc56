// The mode decision over a process token's groups, apart from how the token is read.
#pragma once

#include <vector>

namespace service {

// What one group of a token is, as far as the mode decision cares.
enum class TokenGroup { Interactive, Service, Other };

// True for terminal mode: the first Interactive or Service group in the token's order
// decides; a token with neither runs in service mode.
bool terminalModeFromGroups(const std::vector<TokenGroup>& groups);

}  // namespace service
