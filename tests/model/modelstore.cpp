/*
 * Places one file's bytes in a folder of the modelled volume through a temporary file that is
 * renamed onto the target, or through a write into the existing target. A begin call comes first:
 * it fixes the folder object and fills the temporary file, and commit then hands this object to
 * the shared placement loop, which calls back into the actions here. The actions share the open
 * handles and the folder object, so each open follows the folder even after it was renamed. The
 * destructor ends whatever is still open.
 */
#include "model/modelstore.h"

#include "datafolder/folderguard.h"
#include "model/modelguard.h"

namespace ntmodel {

// The strings are built from the members because the parameters were already moved from. For the
// name "a.txt" the temporary name is "~a.txt.0123456789abcdef.tmp"; it is fixed, so begin fails
// while an entry of that name is still in the folder.
ModelPlacement::ModelPlacement(Volume& volume, const Token& self, std::string folder, std::string name)
    : volume_(volume), self_(self), folder_(std::move(folder)), name_(std::move(name)) {
  target_ = folder_ + "\\" + name_;
  tempName_ = "~" + name_ + ".0123456789abcdef.tmp";
}

// Climbs from the folder object to the root through each object's first name, putting names in
// front as it goes. If C:\Data was renamed to C:\Old after begin, "a.txt" gives C:\Old\a.txt,
// while target_ keeps the first path and serves for messages and the placement loop.
std::string ModelPlacement::below(const std::string& name) const {
  std::string path = "\\" + name;
  for (ObjectId at = folderObject_; at != volume_.root();) {
    const Object& o = volume_.object(at);
    if (o.names.empty()) return folder_ + path;  // deleted: its path does not matter
    path = "\\" + o.names.front().name + path;
    at = o.names.front().parent;
  }
  return "C:" + path;
}

ModelPlacement::~ModelPlacement() {
  // A temporary file that cannot be deleted stays as a leftover, as on Windows.
  if (file_ >= 0 && !moved_) (void)volume_.setDelete(file_);
  // The deletion mark above needs file_ still open, so closing comes after it. A folder held for
  // the pass is not among these handles: its shared pointer releases it.
  for (int h : {writing_, file_, held_}) {
    if (h >= 0) volume_.close(h);
  }
}

// The hook runs after the name is recorded and before the action touches the volume, so a change
// it makes is what the action then meets.
void ModelPlacement::step(const char* name) {
  steps.emplace_back(name);
  if (before) before(steps.back());
}

Error ModelPlacement::failure(Status s) const { return Error("open " + target_ + ": " + statusText(s)); }

Error ModelPlacement::begin(std::string_view bytes) {
  bytes_ = std::string(bytes);
  // HeldDataFolder: the guard's hold (holdJudged in folderguard-win32.cpp), with access no
  // sharing mode governs.
  OpenRequest hold;
  hold.access = right::readControl | right::readAttributes | right::synchronize;
  hold.share = share::all;
  hold.directory = hold.openReparsePoint = hold.backupIntent = true;
  Opened folder = volume_.open(self_, folder_, hold);
  if (folder.status != Status::success) return Error("open " + folder_ + ": " + statusText(folder.status));
  held_ = folder.handle;
  folderObject_ = volume_.handle(held_).object;
  return makeTemporary();
}

Error ModelPlacement::begin(std::string_view bytes, std::shared_ptr<ModelHeldDataFolder> held,
                            datafolder::PassHold<ModelHeldDataFolder>* pass) {
  bytes_ = std::string(bytes);
  // The object is read before the pointer is moved away on the next line. `pass` is kept as a
  // plain pointer that commit dereferences, so it must be non-null and outlive the commit.
  folderObject_ = held->data();
  passHeld_ = std::move(held);
  pass_ = pass;
  return makeTemporary();
}

Error ModelPlacement::makeTemporary() {
  OpenRequest create;
  // Delete access is asked for now because this same handle is later renamed onto the target or
  // marked for deletion.
  create.access = right::genericRead | right::genericWrite | right::del;
  create.share = 0;
  create.disposition = Disposition::create;
  create.nonDirectory = create.openReparsePoint = true;
  Opened file = volume_.open(self_, below(tempName_), create);
  if (file.status != Status::success) return failure(file.status);
  // Stored before the write, so that after a failed write the destructor still deletes the partly
  // filled file.
  file_ = file.handle;
  if (Status s = volume_.write(file_, bytes_); s != Status::success) {
    return Error("write " + target_ + ": " + statusText(s));
  }
  return Error::none();
}

Error ModelPlacement::commit() {
  if (!passHeld_) return datafolder::placeFile(*this, target_);
  // Recorded ahead of the check that the folder is in place, which lets the hook move the folder
  // just before that check.
  step("in place");
  return datafolder::placeBelow(*pass_, *passHeld_, *this, target_);
}

datafolder::TargetAttributes ModelPlacement::attributesOf(int handle) const {
  datafolder::TargetAttributes t;
  trust::ObjectFacts facts;
  // Facts that cannot be read do not fail the call; they are marked unreadable and the trust
  // finding below is made from that.
  if (volume_.facts(handle, facts) != Status::success) facts.securityReadable = false;
  const Object& o = volume_.object(volume_.handle(handle).object);
  t.exists = true;
  t.folder = facts.attributes & attribute::directory;
  t.readOnly = facts.attributes & attribute::readOnly;
  t.hidden = facts.attributes & attribute::hidden;
  t.system = facts.attributes & attribute::system;
  t.link = facts.attributes & attribute::reparsePoint;
  t.links = static_cast<unsigned>(o.names.size());
  t.untrusted = trust::untrustedFinding(facts, self_.user);
  return t;
}

// FilePlacement::flush: the model keeps no cache; the step is recorded.
Error ModelPlacement::flush() {
  step("flush");
  return Error::none();
}

// FilePlacement::judge: FILE_READ_ATTRIBUTES | READ_CONTROL, sharing everything, the entry itself.
Error ModelPlacement::judge(datafolder::TargetAttributes& target) {
  step("judge");
  OpenRequest req;
  req.access = right::readAttributes | right::readControl;
  req.share = share::all;
  req.openReparsePoint = req.backupIntent = true;
  Opened entry = volume_.open(self_, below(name_), req);
  // A refused open still proves that something is there, so it is reported as an existing,
  // untrusted target and not as an error. A missing entry leaves `target` as the caller passed it.
  if (entry.status == Status::accessDenied) {
    target.exists = true;
    target.untrusted = "does not let the system read its owner and access list";
    return Error::none();
  }
  if (entry.status == Status::notFound || entry.status == Status::pathNotFound) return Error::none();
  if (entry.status != Status::success) return failure(entry.status);
  target = attributesOf(entry.handle);
  volume_.close(entry.handle);
  return Error::none();
}

// FilePlacement::heldElsewhere: an open for deletion sharing everything fails with a sharing
// violation only when another handle does not share deleting.
bool ModelPlacement::heldElsewhere() { return deleteProbe() == Status::sharingViolation; }

Status ModelPlacement::deleteProbe() {
  OpenRequest req;
  req.access = right::del;
  req.share = share::all;
  req.openReparsePoint = true;
  const Opened probe = volume_.open(self_, below(name_), req);
  if (probe.status == Status::success) volume_.close(probe.handle);
  return probe.status;
}

namespace {
bool inUse(Status s) { return s == Status::sharingViolation || s == Status::accessDenied; }
}  // namespace

// FilePlacement::replace: the temporary file's handle renamed onto the target, replacing it.
datafolder::ActionOutcome ModelPlacement::replace() {
  step("replace");
  datafolder::ActionOutcome outcome;
  Status s = volume_.rename(file_, below(name_), true);
  if (s == Status::success) {
    moved_ = true;
    outcome.done = true;
    return outcome;
  }
  outcome.inUse = inUse(s);
  // A refused rename alone does not tell a lasting refusal from an open handle, so the probe
  // decides. Access denied with a probe that meets a sharing violation gives inUse only; with any
  // other probe result it gives inUse and denied.
  outcome.denied = s == Status::accessDenied && !heldElsewhere();
  outcome.error = failure(s);
  return outcome;
}

// datafolder-win32's removeEntry: DELETE with attribute access, sharing everything, the entry
// itself; a read-only file with one name has its attribute cleared first, one with more names
// is deleted ignoring the attribute.
datafolder::ActionOutcome ModelPlacement::removeEntry() {
  step("remove");
  datafolder::ActionOutcome outcome;
  OpenRequest req;
  req.access = right::del | right::readAttributes | right::writeAttributes;
  req.share = share::all;
  req.openReparsePoint = req.backupIntent = true;
  Opened entry = volume_.open(self_, below(name_), req);
  Status s = entry.status;
  if (s == Status::success) {
    const Object& o = volume_.object(volume_.handle(entry.handle).object);
    const uint32_t attributes = o.attributes;
    const bool readOnly = (attributes & attribute::readOnly) && !o.isDirectory();
    s = volume_.setDelete(entry.handle);
    // The plain deletion is tried first, and only a read-only file goes further; a folder with
    // that attribute keeps its failure. The attribute belongs to the object, so clearing it would
    // show under every other name of the file.
    if (s == Status::cannotDelete && readOnly) {
      if (datafolder::readOnlyRemoval(static_cast<unsigned>(o.names.size())) == datafolder::ReadOnlyRemoval::ignoreAttribute) {
        s = volume_.setDelete(entry.handle, true);
      } else if ((s = volume_.setAttributes(entry.handle, attributes & ~attribute::readOnly)) == Status::success) {
        s = volume_.setDelete(entry.handle);
        // The file stays, so it gets back the attributes saved before the change: read-only and
        // hidden became hidden, and is both again.
        if (s != Status::success) (void)volume_.setAttributes(entry.handle, attributes);
      }
    }
    volume_.close(entry.handle);
  }
  if (s == Status::success) {
    outcome.done = true;
    return outcome;
  }
  // The cause is taken from a fresh open, after the entry's own handle was closed. If the probe
  // succeeds, nothing blocks deletion at the open, so inUse and denied stay false and the error
  // carries the first status.
  const Status probe = deleteProbe();
  outcome.inUse = probe != Status::success && inUse(probe);
  outcome.denied = outcome.inUse && probe == Status::accessDenied;
  outcome.error = failure(outcome.inUse ? probe : s);
  return outcome;
}

// FilePlacement::openForWriting: GENERIC_WRITE with attribute and security reading, sharing
// reading and writing, a file only, the entry itself.
Error ModelPlacement::openForWriting(datafolder::TargetAttributes& target) {
  step("open for writing");
  OpenRequest req;
  req.access = right::genericWrite | right::readAttributes | right::readControl;
  req.share = share::read | share::write;
  req.nonDirectory = req.openReparsePoint = true;
  Opened entry = volume_.open(self_, below(name_), req);
  if (entry.status != Status::success) return failure(entry.status);
  // The handle stays open after the attributes are read from it, so the file the caller judges is
  // the same one writeInPlace writes to.
  writing_ = entry.handle;
  target = attributesOf(writing_);
  return Error::none();
}

Error ModelPlacement::writeInPlace() {
  step("write");
  Status s = volume_.write(writing_, bytes_);
  volume_.close(writing_);
  // Reset after closing, on failure too, so the destructor does not close the handle a second
  // time.
  writing_ = -1;
  if (s != Status::success) return Error("write " + target_ + ": " + statusText(s));
  return Error::none();
}

// Does not wait and does not run the hook; the loop's pauses show only in the recorded steps.
void ModelPlacement::pause(std::chrono::milliseconds) { steps.emplace_back("pause"); }

Error ModelPlacement::denied() { return failure(Status::accessDenied); }

}  // namespace ntmodel
