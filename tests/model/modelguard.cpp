#include "model/modelguard.h"

#include <utility>

#include "common/config.h"
#include "datafolder/folderguard.h"
#include "model/modelstore.h"

namespace ntmodel {

namespace {

constexpr std::pair<Status, uint32_t> codes[] = {
    {Status::success, 0},
    {Status::notFound, datafolder::win::errorFileNotFound},
    {Status::pathNotFound, datafolder::win::errorPathNotFound},
    {Status::accessDenied, datafolder::win::errorAccessDenied},
    {Status::sharingViolation, datafolder::win::errorSharingViolation},
    {Status::nameCollision, datafolder::win::errorAlreadyExists},
    {Status::notADirectory, datafolder::win::errorDirectory},
    {Status::directoryNotEmpty, 145},
    {Status::privilegeNotHeld, 1314},
    {Status::invalidParameter, 87},
    {Status::reparseNotResolved, 4392},
    // STATUS_CANNOT_DELETE and STATUS_FILE_IS_A_DIRECTORY read as "access denied".
    {Status::cannotDelete, datafolder::win::errorAccessDenied},
    {Status::fileIsADirectory, datafolder::win::errorAccessDenied},
};

// folderguard-win32's judgeAccess and shareAll.
constexpr uint32_t judgeAccess = right::readControl | right::readAttributes | right::synchronize;

}  // namespace

uint32_t win32Code(Status s) {
  for (const auto& [status, code] : codes) {
    if (status == s) return code;
  }
  return 1;
}

namespace {

// A status as the adapted call reports it: done, or failed with its Windows error code.
Coded<void> coded(Status s) {
  if (s == Status::success) return {};
  return failedWith(win32Code(s));
}

}  // namespace

Descriptor protectedFolder() {
  const std::wstring_view wide = datafolder::protectedFolderSddl;
  Descriptor d = sddl(std::string(wide.begin(), wide.end()));
  d.owner.clear();
  return d;
}

ModelGuardActions::ModelGuardActions(Volume& volume, const Token& self, std::string path)
    : volume_(volume), self_(self), path_(std::move(path)) {
  parent_ = path_.substr(0, path_.find_last_of('\\'));
}

ModelGuardActions::~ModelGuardActions() {
  dropFresh();
  for (int* h : {&judged_, &held_}) closeHandle(*h);
}

int ModelGuardActions::takeHeld() { return std::exchange(held_, -1); }

void ModelGuardActions::step(const char* name) {
  steps.emplace_back(name);
  if (before) before(steps.back());
}

void ModelGuardActions::closeHandle(int& h) {
  if (h >= 0) volume_.close(h);
  h = -1;
}

// openFolder: below the parent, sharing everything, backup intent, the entry itself
// (openBelow's FILE_OPEN_REPARSE_POINT), a folder when made.
Opened ModelGuardActions::openAt(const std::string& path, uint32_t access, Disposition disposition,
                                 const Descriptor* security) {
  OpenRequest r;
  r.access = access;
  r.share = share::all;
  r.disposition = disposition;
  r.directory = disposition == Disposition::create;
  r.openReparsePoint = r.backupIntent = true;
  r.security = security;
  return volume_.open(self_, path, r);
}

// GetFileAttributesW: the entry itself, a link not followed.
Coded<uint32_t> ModelGuardActions::pathAttributes() {
  step("attributes");
  if (!volume_.find(parent_)) return failedWith(datafolder::win::errorPathNotFound);
  std::optional<ObjectId> found = volume_.find(path_, false);
  if (!found) return failedWith(datafolder::win::errorFileNotFound);
  return volume_.object(*found).allAttributes();
}

// openToJudge: DELETE with the judging access; without DELETE after a refusal or a sharing
// violation; DELETE with attributes alone when even that is refused.
datafolder::JudgeOpen ModelGuardActions::openToJudge(bool make) {
  step(make ? "make" : "open to judge");
  closeHandle(judged_);
  datafolder::JudgeOpen judged;
  const Descriptor security = protectedFolder();
  const Disposition disposition = make ? Disposition::create : Disposition::open;
  const Descriptor* given = make ? &security : nullptr;
  Opened o = openAt(path_, judgeAccess | right::del, disposition, given);
  if (o.status == Status::accessDenied || o.status == Status::sharingViolation) {
    judged.movable = coded(o.status);
    o = openAt(path_, judgeAccess, disposition, given);
    if (o.status == Status::accessDenied && !make) {
      judged.readable = false;
      o = openAt(path_, right::del | right::readAttributes | right::synchronize, Disposition::open, nullptr);
      judged.movable = coded(o.status);
      if (o.status != Status::success) o.status = Status::accessDenied;
    }
  }
  judged.opened = coded(o.status);
  if (judged.opened.ok()) judged_ = o.handle;
  return judged;
}

Coded<datafolder::EntryInfo> ModelGuardActions::info(Which which) {
  step("info");
  const int h = which == Which::judged ? judged_ : fresh_;
  trust::ObjectFacts facts;
  if (Status s = volume_.facts(h, facts); s != Status::success) return failedWith(win32Code(s));
  const Object& o = volume_.object(volume_.handle(h).object);
  if (which == Which::judged) judgedId_ = o.id;
  return datafolder::EntryInfo{facts.attributes, static_cast<unsigned>(o.names.size())};
}

// readFacts: GetSecurityInfo needs READ_CONTROL on the handle.
Coded<trust::ObjectFacts> ModelGuardActions::readFacts(Which which) {
  step("facts");
  const int h = which == Which::judged ? judged_ : fresh_;
  trust::ObjectFacts read;
  if (Status s = volume_.facts(h, read); s != Status::success) return failedWith(win32Code(s));
  if (!(volume_.handle(h).granted & right::readControl)) return failedWith(win32Code(Status::accessDenied));
  trust::ObjectFacts facts;
  facts.owner = read.owner;
  facts.hasAccessList = read.hasAccessList;
  facts.accessList = read.accessList;
  return facts;
}

void ModelGuardActions::release() {
  step("release");
  closeHandle(judged_);
}

// holdJudged: opened again with the judging access; kept when the name holds the judged object
// and neither the path nor the handle shows a link.
Coded<void> ModelGuardActions::hold() {
  step("hold");
  Opened o = openAt(path_, judgeAccess, Disposition::open, nullptr);
  if (o.status != Status::success) return coded(o.status);
  const Object& now = volume_.object(volume_.handle(o.handle).object);
  std::optional<ObjectId> atPath = volume_.find(path_, false);
  if (now.id != judgedId_ || now.isLink() || !atPath || volume_.object(*atPath).isLink()) {
    volume_.close(o.handle);
    return failedWith(datafolder::win::nameTakenByAnother);
  }
  held_ = o.handle;
  return {};
}

// holdersOf: every other principal's handle on the judged object.
std::vector<datafolder::Holder> ModelGuardActions::holders() {
  step("holders");
  std::vector<datafolder::Holder> found;
  if (judged_ < 0) return found;
  for (int h : volume_.openHandles(volume_.handle(judged_).object)) {
    const Open& op = volume_.handle(h);
    if (op.who == &self_) continue;
    found.push_back({op.who->name + ".exe", static_cast<unsigned long>(1000 + h), op.who->user});
  }
  return found;
}

Coded<void> ModelGuardActions::moveAside(const std::string& name) {
  step("move aside");
  return coded(volume_.rename(judged_, parent_ + "\\" + name, false));
}

// FreshFolder::make's open: FILE_CREATE of a folder with the protected list, the judging access and DELETE.
Coded<void> ModelGuardActions::makeFresh(const std::string& name) {
  step("make fresh");
  const Descriptor security = protectedFolder();
  Opened o = openAt(parent_ + "\\" + name, judgeAccess | right::del, Disposition::create, &security);
  if (o.status != Status::success) return coded(o.status);
  fresh_ = o.handle;
  return {};
}

bool ModelGuardActions::placeFresh() {
  step("place fresh");
  if (volume_.rename(fresh_, path_, false) != Status::success) return false;
  closeHandle(fresh_);
  return true;
}

void ModelGuardActions::dropFresh() {
  if (fresh_ < 0) return;
  (void)volume_.setDelete(fresh_);
  closeHandle(fresh_);
}

void ModelGuardActions::report(const std::string& notice) {
  if (notices) notices->push_back(notice);
}

std::string ModelGuardActions::utcStamp() { return "20270103T190000Z"; }

std::string ModelGuardActions::randomHex() {
  if (randomFails) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  unsigned n = ++random_ * 2654435761u;
  for (char& c : text) {
    c = digits[n & 0xf];
    n = n * 1103515245u + 12345u;
  }
  return text;
}

std::string ModelGuardActions::errorText(uint32_t code) {
  for (const auto& [status, c] : codes) {
    if (c == code) return statusText(status);
  }
  return "winapi error #" + std::to_string(code);
}

ModelHeldDataFolder::~ModelHeldDataFolder() {
  for (int h : held_) volume_.close(h);
}

// The path's attributes (no link), then an open of the entry itself for its attributes, sharing
// everything: the held folder's object.
Error ModelHeldDataFolder::stillInPlace() const {
  const Error moved("open " + path_ + ": the folder was moved or replaced while the file was on its way; nothing is stored");
  const std::optional<ObjectId> at = volume_.find(path_, false);
  if (!at || volume_.object(*at).isLink()) return moved;
  OpenRequest r;
  r.access = right::readAttributes;
  r.share = share::all;
  r.openReparsePoint = r.backupIntent = true;
  const Opened now = volume_.open(self_, path_, r);
  if (now.status != Status::success) return moved;
  const bool same = volume_.handle(now.handle).object == data() && !volume_.object(data()).isLink();
  volume_.close(now.handle);
  return same ? Error::none() : moved;
}

// openRoot: the system's folder above by path, attributes and synchronize, sharing everything.
Error ModelHeldDataFolder::open(const std::string& dataFolder, bool create) {
  path_ = dataFolder;
  const std::vector<std::string> guarded = datafolder::guardedFolders(dataFolder);
  const std::string root = guarded.front().substr(0, guarded.front().find_last_of('\\'));
  OpenRequest r;
  r.access = right::readAttributes | right::synchronize;
  r.share = share::all;
  r.backupIntent = true;
  Opened o = volume_.open(self_, root, r);
  if (o.status != Status::success) {
    return Error((create ? "mkdir " : "open ") + root + "\\: " + statusText(o.status));
  }
  held_.push_back(o.handle);
  for (size_t i = 0; i < guarded.size(); ++i) {
    const bool isData = i + 1 == guarded.size();
    ModelGuardActions actions(volume_, self_, guarded[i]);
    actions.notices = &notices;
    actions.randomFails = randomFails;
    const std::string folder = guarded[i];
    if (before) actions.before = [this, folder](const std::string& step) { before(folder, step); };
    Error e = datafolder::guardFolder(actions, guarded[i], isData ? datafolder::FolderRole::data : datafolder::FolderRole::vendor,
                                  create, self_.user);
    steps.insert(steps.end(), actions.steps.begin(), actions.steps.end());
    if (e) return e;
    held_.push_back(actions.takeHeld());
  }
  return Error::none();
}

Result<std::shared_ptr<ModelHeldDataFolder>> ModelFolderHold::open(const std::string& dataFolder, bool create) {
  return pass.folder(dataFolder, [&]() -> Result<std::shared_ptr<ModelHeldDataFolder>> {
    auto held = std::make_shared<ModelHeldDataFolder>(volume_, self_);
    if (before) held->before = [this](const std::string&, const std::string& step) { before(step); };
    held->randomFails = randomFails;
    Error e = held->open(dataFolder, create);
    notices.insert(notices.end(), held->notices.begin(), held->notices.end());
    steps.insert(steps.end(), held->steps.begin(), held->steps.end());
    if (e.failed()) return e;
    return held;
  });
}

// SystemDataFolder::present: only a certain "not there" is absent; nothing is present in a
// folder the guard refuses.
bool ModelDataFolder::present(std::string_view name) {
  if (hold_.open(folder_, false).failed()) return false;
  OpenRequest r;
  r.access = right::readAttributes;
  r.share = share::all;
  r.openReparsePoint = r.backupIntent = true;
  Opened o = volume_.open(self_, folder_ + "\\" + std::string(name), r);
  if (o.status == Status::success) volume_.close(o.handle);
  return o.status != Status::notFound && o.status != Status::pathNotFound;
}

// SystemDataFolder::remove and removeEntry: the entry itself by handle, DELETE with attribute
// access, sharing everything; a read-only file's attribute cleared only when it has one name,
// else deleted ignoring it; an entry that stays keeps its attribute.
Error ModelDataFolder::remove(std::string_view name) {
  auto held = hold_.open(folder_, false);
  if (held.failed()) return held.error();
  const std::string path = folder_ + "\\" + std::string(name);
  auto failed = [&](Status s) { return Error("remove " + path + ": " + statusText(s)); };
  if (!volume_.find(path, false)) return failed(Status::notFound);
  OpenRequest r;
  r.access = right::del | right::readAttributes | right::writeAttributes;
  r.share = share::all;
  r.openReparsePoint = r.backupIntent = true;
  Opened o = volume_.open(self_, path, r);
  if (o.status != Status::success) return failed(o.status);
  const Object& entry = volume_.object(volume_.handle(o.handle).object);
  const uint32_t attributes = entry.attributes;
  const unsigned links = static_cast<unsigned>(entry.names.size());
  const bool readOnlyFile = (attributes & attribute::readOnly) && !entry.isDirectory();
  Status s = volume_.setDelete(o.handle);
  if (s == Status::cannotDelete && readOnlyFile) {
    if (datafolder::readOnlyRemoval(links) == datafolder::ReadOnlyRemoval::ignoreAttribute) {
      s = volume_.setDelete(o.handle, true);
    } else if ((s = volume_.setAttributes(o.handle, attributes & ~attribute::readOnly)) == Status::success) {
      s = volume_.setDelete(o.handle);
      if (s != Status::success) (void)volume_.setAttributes(o.handle, attributes);
    }
  }
  volume_.close(o.handle);
  return s == Status::success ? Error::none() : failed(s);
}

Pass runPass(Volume& volume, const Token& self, const std::string& dataFolder, std::string_view bytes,
             const std::function<void(const std::string& step)>& before) {
  Pass pass;
  ModelFolderHold hold(volume, self);
  hold.before = before;
  hold.beginPass();
  for (const config::UpdateFile& file : config::updateFiles) {
    if (before) before("store");
    auto held = hold.open(dataFolder, true);
    Error e = held.failed() ? held.error() : Error::none();
    if (e.ok()) {
      ModelPlacement placement(volume, self, dataFolder, std::string(file.localName));
      placement.before = before;
      e = placement.begin(bytes, *held, &hold.pass);
      if (e.ok()) e = placement.commit();
    }
    if (e) pass.errors.push_back(e.message());
  }
  hold.endPass();
  pass.notices = hold.notices;
  return pass;
}

}  // namespace ntmodel
