// A user acting between the service's steps over the NT model (tests/model/attacker.h): the
// real guard and placement loops as LocalSystem, and before each of their actions one of
// alice's actions, each allowed or refused by the model's access check. Properties (checked
// by Attack): readers never read her bytes unless the pass says her folder is held or was
// retaken every round; no step of the service changes an object it did not make; the other
// product's entries are as they were.
//
// Input: the starting machine (1 byte), then one byte per step: alice's action there (values
// past the action list do nothing).
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "model/attacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  ntmodel::Attack attack(ntmodel::starts[bytes[0] % std::size(ntmodel::starts)]);
  std::string taken;
  attack.run([&](size_t step) -> size_t {
    if (step + 1 >= size) return 0;
    const size_t action = bytes[step + 1] % (2 * ntmodel::Attack::actionCount());
    if (action >= ntmodel::Attack::actionCount()) return 0;
    if (action) taken += ntmodel::Attack::actionName(action) + " before step " + std::to_string(step) + "; ";
    return action;
  });
  FUZZ_CHECK(attack.violation().empty(), attack.violation(), taken);
  return 0;
}
