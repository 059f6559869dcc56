// Placeholder until the token-based mode test lands: always terminal mode.
#include "service/host.h"

namespace service {

Error modeTest(bool& terminal) {
  terminal = true;
  return Error::none();
}

}  // namespace service
