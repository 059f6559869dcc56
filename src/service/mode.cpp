#include "service/mode.h"

namespace service {

bool terminalModeFromGroups(const std::vector<TokenGroup>& groups) {
  for (TokenGroup group : groups) {
    if (group == TokenGroup::Interactive) return true;
    if (group == TokenGroup::Service) return false;
  }
  return false;
}

}  // namespace service
