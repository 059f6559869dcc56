// Placeholder until service mode lands.
#include "service/host.h"

namespace service {

Error runService(Host&) { return Error("service mode is not available in this build"); }

}  // namespace service
