// Placeholder until the event-log logger lands.
#include "service/host.h"

namespace service {

Error eventLogLogger(const Definition&, ErrorQueue&, std::shared_ptr<Logger>&) {
  return Error("the event log is not available in this build");
}

}  // namespace service
