// The store's file actions over the NT model, for one principal (the service's LocalSystem):
// the same opens, accesses and sharing modes as store-win32.cpp (FolderStore::begin and
// FilePlacement) and datafolder-win32.cpp (removeEntry) ask of Windows, so that the real
// placement loop, placeFile, runs against the model's rules. Thin on purpose: when those files
// change what they ask for, this changes with them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datafolder/passhold.h"
#include "datafolder/store.h"
#include "model/ntmodel.h"

namespace ntmodel {

class ModelHeldDataFolder;

class ModelPlacement : public datafolder::PlacementActions {
 public:
  ModelPlacement(Volume& volume, const Token& self, std::string folder, std::string name);
  ~ModelPlacement() override;  // closes what it holds; an unplaced temporary file is deleted

  // FolderStore::begin: holds the folder, makes the temporary file below it (exclusively, no
  // sharing) and writes `bytes` into it.
  Error begin(std::string_view bytes);
  // The same below `held`, the pass's held data folder (FolderHold::open gave it), without a
  // hold of its own: every open below acts on that folder wherever it is now.
  Error begin(std::string_view bytes, std::shared_ptr<ModelHeldDataFolder> held,
              datafolder::PassHold<ModelHeldDataFolder>* pass);
  // FilePlacement::commit: placeFile over these actions, after the pass's held folder was found
  // still in place (placeBelow), when begun below one.
  Error commit();

  // The actions taken, in order ("judge", "replace", ...), and a hook run before each one,
  // where another principal may act on the volume.
  std::vector<std::string> steps;
  std::function<void(const std::string& step)> before;

  Error flush() override;
  Error judge(datafolder::TargetAttributes& target) override;
  datafolder::ActionOutcome replace() override;
  datafolder::ActionOutcome removeEntry() override;
  Error openForWriting(datafolder::TargetAttributes& target) override;
  Error writeInPlace() override;
  void pause(std::chrono::milliseconds duration) override;
  Error denied() override;

 private:
  void step(const char* name);
  Error failure(Status s) const;  // "open TARGET: text"
  datafolder::TargetAttributes attributesOf(int handle) const;
  bool heldElsewhere();
  // The status of an open of the target for deletion, sharing everything (closed at once).
  Status deleteProbe();

  // `name`'s path below the held folder as it is now (an open below its handle).
  std::string below(const std::string& name) const;
  Error makeTemporary();

  Volume& volume_;
  const Token& self_;
  std::string folder_, name_, target_, tempName_;
  ObjectId folderObject_ = 0;
  std::shared_ptr<ModelHeldDataFolder> passHeld_;
  datafolder::PassHold<ModelHeldDataFolder>* pass_ = nullptr;
  std::string bytes_;
  int held_ = -1, file_ = -1, writing_ = -1;
  bool moved_ = false;
};

}  // namespace ntmodel
