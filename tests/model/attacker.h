// A user who acts between the service's steps, over the NT model: before any action of the
// guard's and the placement's loops, alice tries one of a fixed list of actions (make a folder,
// a file, a junction or a hard link at a name the service uses, rename her own prepared folder
// there, rename or delete what is there, hold it with a sharing mode, let go, give everyone her
// object's rights), each checked by the model as Windows checks it. After one pass, and after
// each of alice's actions, the properties the service promises are checked (Attack::violation).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/modelguard.h"
#include "model/ntmodel.h"

namespace ntmodel {

// The machine before the pass.
enum class Start { fresh, installersVendorFolder, servicesFolders, usersVendorFolder, usersDataFolder };
inline constexpr Start starts[] = {Start::fresh, Start::installersVendorFolder, Start::servicesFolders,
                                   Start::usersVendorFolder, Start::usersDataFolder};

class Attack {
 public:
  explicit Attack(Start start);
  ~Attack();

  // The number of actions alice can choose from; action(i) takes the i-th (0: do nothing).
  static size_t actionCount();
  static std::string actionName(size_t i);

  // Runs one pass; before the service's n-th step, `choose(n)` names alice's action there.
  void run(const std::function<size_t(size_t step)>& choose);
  // The first broken promise, or empty: a reader at each data file's path reads the server's
  // bytes, bytes the service stored before, or nothing, and the user's only when the pass says
  // her folder is held or was replaced again and again; no step of the service changed an object
  // it did not make (content, owner, list, attributes, link target; a name only moved aside, or
  // replaced in the service's own folder); the other product's entries are as they were.
  const std::string& violation() const { return violation_; }
  size_t steps() const { return steps_; }
  const Pass& pass() const { return pass_; }

 private:
  void act(size_t action);
  void afterService(const std::string& step);
  void afterAttacker();
  void fail(const std::string& why);
  ObjectId make(const std::string& path, Kind kind, std::string_view bytes = {});

  Volume v_;
  Token system_ = localSystem();
  Token alice_ = alice();
  std::vector<int> holds_;
  std::set<ObjectId> servicesOwn_;
  // What the properties compare of an object (not a folder's entries: the service adds its own).
  struct Seen {
    Kind kind;
    Descriptor sd;
    uint32_t attributes;
    std::string data, target;
    std::vector<Object::Name> names;
    bool deletePending;
  };
  std::map<ObjectId, Seen> seen_;  // after alice's last action
  std::map<ObjectId, Object> others_;  // the other product's entries at the start
  Pass pass_;
  std::string violation_;
  size_t steps_ = 0;
  int prepared_ = 0;
};

}  // namespace ntmodel
