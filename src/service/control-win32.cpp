// Placeholder until the control actions land.
#include "service/host.h"

namespace service {

Error runControlAction(const Definition& definition, std::string_view action) {
  return Error("Failed to " + std::string(action) + " " + definition.displayName + ": Unknown action " +
               std::string(action));
}

}  // namespace service
