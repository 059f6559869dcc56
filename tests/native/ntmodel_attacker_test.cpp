// A user acting between the service's steps over the NT model (model/attacker.h), bounded and
// exhaustive: from each starting machine, each of her actions once before each step of the
// pass, and each repeated before every step. The fuzz target ntmodel_attacker_fuzz tries
// longer sequences.
#include <gtest/gtest.h>

#include "model/attacker.h"

namespace ntmodel {
namespace {

const char* startName(Start s) {
  switch (s) {
    case Start::fresh: return "fresh";
    case Start::installersVendorFolder: return "installer's vendor folder";
    case Start::servicesFolders: return "the service's folders";
    case Start::usersVendorFolder: return "a user's vendor folder";
    case Start::usersDataFolder: return "a user's data folder";
  }
  return "?";
}

class AttackerBetweenSteps : public testing::TestWithParam<Start> {};

TEST_P(AttackerBetweenSteps, OneActionBeforeAnyStep) {
  Attack quiet(GetParam());
  quiet.run([](size_t) { return size_t(0); });
  ASSERT_EQ(quiet.violation(), "");
  ASSERT_TRUE(quiet.pass().errors.empty()) << quiet.pass().errors.front();
  // Every step of the pass: the guard's at the first file, and each file's store and placement
  // below the folder held since, so also between one file's placement and the next; and a few
  // more, since actions can lengthen the pass.
  const size_t steps = quiet.steps() + 8;
  for (size_t at = 0; at < steps; ++at) {
    for (size_t action = 1; action < Attack::actionCount(); ++action) {
      Attack attack(GetParam());
      attack.run([&](size_t step) { return step == at ? action : size_t(0); });
      ASSERT_EQ(attack.violation(), "") << startName(GetParam()) << ", " << Attack::actionName(action)
                                        << " before step " << at;
    }
  }
}

TEST_P(AttackerBetweenSteps, OneActionBeforeEveryStep) {
  for (size_t action = 1; action < Attack::actionCount(); ++action) {
    Attack attack(GetParam());
    attack.run([&](size_t) { return action; });
    ASSERT_EQ(attack.violation(), "") << startName(GetParam()) << ", " << Attack::actionName(action)
                                      << " before every step";
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, AttackerBetweenSteps, testing::ValuesIn(starts),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(startName(info.param))) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace ntmodel
