#include "service/mode.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using G = TokenGroup;

struct ModeCase {
  const char* name;
  std::vector<TokenGroup> groups;
  bool terminal;
};

TEST(ModeTest, FirstInteractiveOrServiceGroupDecides) {
  const ModeCase cases[] = {
      {"no groups", {}, false},
      {"neither", {G::Other, G::Other}, false},
      {"interactive only", {G::Other, G::Interactive, G::Other}, true},
      {"service only", {G::Other, G::Service}, false},
      {"interactive before service", {G::Other, G::Interactive, G::Service}, true},
      {"service before interactive", {G::Service, G::Other, G::Interactive}, false},
      {"interactive first of repeats", {G::Interactive, G::Service, G::Interactive}, true},
  };
  for (const ModeCase& c : cases) EXPECT_EQ(terminalModeFromGroups(c.groups), c.terminal) << c.name;
}

}  // namespace
}  // namespace service
