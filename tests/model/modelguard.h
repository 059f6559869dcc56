// The guard's folder actions over the NT model, for one principal (the service's LocalSystem, or
// the user of a terminal run): the same opens, accesses and sharing modes as
// folderguard-win32.cpp (WinGuardActions, openToJudge, holdJudged, openRoot) asks of Windows, so
// that the real guard loop, guardFolder, runs against the model's rules. Thin on purpose: when
// that file changes what it asks for, this changes with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datafolder/datafolder.h"
#include "datafolder/guardloop.h"
#include "datafolder/passhold.h"
#include "model/ntmodel.h"

namespace ntmodel {

// The Windows error code an NTSTATUS of the model maps to ("Mapping NT status codes to Win32").
uint32_t win32Code(Status s);

class ModelGuardActions : public datafolder::GuardActions {
 public:
  ModelGuardActions(Volume& volume, const Token& self, std::string path);
  ~ModelGuardActions() override;

  // The held folder once the loop kept it: the caller closes it.
  int takeHeld();

  std::vector<std::string> steps;  // the actions taken, in order
  std::function<void(const std::string& step)> before;  // run before each action
  std::vector<std::string>* notices = nullptr;  // where the move notices go
  bool randomFails = false;  // the system's random source fails

  Coded<uint32_t> pathAttributes() override;
  datafolder::JudgeOpen openToJudge(bool make) override;
  Coded<datafolder::EntryInfo> info(Which which) override;
  Coded<trust::ObjectFacts> readFacts(Which which) override;
  void release() override;
  Coded<void> hold() override;
  std::vector<datafolder::Holder> holders() override;
  Coded<void> moveAside(const std::string& name) override;
  Coded<void> makeFresh(const std::string& name) override;
  bool placeFresh() override;
  void dropFresh() override;
  void report(const std::string& notice) override;
  std::string utcStamp() override;
  std::string randomHex() override;
  std::string errorText(uint32_t code) override;

 private:
  void step(const char* name);
  void closeHandle(int& h);
  Opened openAt(const std::string& path, uint32_t access, Disposition disposition, const Descriptor* security);

  Volume& volume_;
  const Token& self_;
  std::string path_, parent_;
  int judged_ = -1, fresh_ = -1, held_ = -1;
  ObjectId judgedId_ = 0;
  unsigned random_ = 0;
};

// The folder the guard gives new folders: protectedFolderSddl without its owner, as
// folderguard-win32's ProtectedSecurity applies it.
Descriptor protectedFolder();

// HeldDataFolder::open over the model: the root above the guarded folders opened, then each
// guarded folder guarded and held. The held handles are closed by the destructor.
class ModelHeldDataFolder {
 public:
  ModelHeldDataFolder(Volume& volume, const Token& self) : volume_(volume), self_(self) {}
  ~ModelHeldDataFolder();
  ModelHeldDataFolder(const ModelHeldDataFolder&) = delete;
  ModelHeldDataFolder& operator=(const ModelHeldDataFolder&) = delete;
  Error open(const std::string& dataFolder, bool create);
  const std::string& path() const { return path_; }
  // The held data folder, wherever it is now: what the store's opens below its handle reach.
  ObjectId data() const { return volume_.handle(held_.back()).object; }
  // HeldDataFolder::stillInPlace: the path's entry itself is the held folder, and no link.
  Error stillInPlace() const;
  // Run before each action of each guarded folder's loop, with the folder's path.
  std::function<void(const std::string& folder, const std::string& step)> before;
  std::vector<std::string> notices;
  std::vector<std::string> steps;
  bool randomFails = false;  // the system's random source fails

 private:
  Volume& volume_;
  const Token& self_;
  std::string path_;
  std::vector<int> held_;
};

// FolderHold (datafolder-win32.h) over the model: the data folder's hold for one pass, judged
// by the guard at the pass's first step and held for its other steps (PassHold).
class ModelFolderHold {
 public:
  ModelFolderHold(Volume& volume, const Token& self) : volume_(volume), self_(self) {}
  void beginPass() { pass.beginPass(); }
  void endPass() { pass.endPass(); }
  Result<std::shared_ptr<ModelHeldDataFolder>> open(const std::string& dataFolder, bool create);

  datafolder::PassHold<ModelHeldDataFolder> pass;
  std::function<void(const std::string& step)> before;  // run before each action of the guard's loops
  std::vector<std::string> notices;                     // the guard's move notices
  std::vector<std::string> steps;                       // the guard's actions, in order
  bool randomFails = false;

 private:
  Volume& volume_;
  const Token& self_;
};

// SystemDataFolder (datafolder-win32.cpp) over the model: each test and removal opens the
// data folder through the pass's hold (the guard without making it, unless this pass judged it
// already), then acts below it, by handle.
class ModelDataFolder : public datafolder::DataFolder {
 public:
  ModelDataFolder(Volume& volume, const Token& self, std::string folder)
      : volume_(volume), self_(self), folder_(std::move(folder)), hold_(volume, self) {}
  bool present(std::string_view name) override;
  Error remove(std::string_view name) override;
  void beginPass() override { hold_.beginPass(); }
  void endPass() override { hold_.endPass(); }
  const std::vector<std::string>& notices() const { return hold_.notices; }  // the guard's move notices

 private:
  Volume& volume_;
  const Token& self_;
  std::string folder_;
  ModelFolderHold hold_;
};

// One pass of the service as `self` over the model, as the worker's pass runs: for each data
// file, the store's begin (a step of its own, "store"), which takes the pass's held data folder
// or, at the first file and after a failed judgement, the guard's open of it; then the
// placement of `bytes` under the file's name below that folder (placeBelow).
struct Pass {
  std::vector<std::string> errors;   // one per file that was not stored
  std::vector<std::string> notices;  // the guard's move notices
};
// `before` runs before each action of the guard's and the placement's loops, with the action's name.
Pass runPass(Volume& volume, const Token& self, const std::string& dataFolder, std::string_view bytes,
             const std::function<void(const std::string& step)>& before = nullptr);

}  // namespace ntmodel
