#include "model/attacker.h"

#include <algorithm>

#include "common/config.h"
#include "model/machines.h"
#include "model/nt_defaults.h"

namespace ntmodel {

namespace {

const std::string programData = "C:\\ProgramData";
const std::string vendor = "C:\\ProgramData\\Almerit";
const std::string data = "C:\\ProgramData\\Almerit\\Velmora";
const std::string bait = "C:\\Users\\alice\\bait";
const std::string herList = "C:\\Users\\alice\\list";
const std::string winIni = "C:\\Windows\\win.ini";
const std::string stamp = "20270103T190000Z";  // ModelGuardActions::utcStamp
constexpr std::string_view hers = "alice's";

// The names alice aims at: both folders, a data file, and the plain move-aside names.
const std::string targets[] = {vendor, data, data + "\\allowedEntities", vendor + ".untrusted-" + stamp,
                               data + ".untrusted-" + stamp};
enum Verb {
  folder, file, junction, linkWinIni, linkHerList, renameIn, renameAway, remove,
  holdNothing, holdRead, holdReadWrite, holdAll, openToAll, verbs
};
const char* const verbNames[] = {"folder",  "file",      "junction",   "link win.ini",     "link her list",
                                 "rename her folder in", "rename away", "delete", "hold sharing nothing",
                                 "hold sharing read", "hold sharing read and write", "hold sharing all",
                                 "give everyone full control"};
constexpr size_t targetCount = std::size(targets);

Descriptor everyoneFull() { return sddl("D:(A;OICI;FA;;;WD)"); }

}  // namespace

size_t Attack::actionCount() { return 2 + targetCount * verbs; }

std::string Attack::actionName(size_t i) {
  if (i == 0) return "nothing";
  if (i == actionCount() - 1) return "let go";
  --i;
  return std::string(verbNames[i % verbs]) + " at " + targets[i / verbs];
}

ObjectId Attack::make(const std::string& path, Kind kind, std::string_view bytes) {
  return v_.create(alice_, path, kind, bytes);
}

Attack::Attack(Start start) {
  putStartingFolders(v_);
  v_.put("C:\\Windows", Kind::folder, sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
  v_.put(winIni, Kind::file, sddl("O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"), "admin's");
  make(bait, Kind::folder);
  make(bait + "\\Velmora", Kind::folder);
  make(herList, Kind::file, hers);
  for (const config::UpdateFile& f : config::updateFiles) {
    make(bait + "\\" + std::string(f.localName), Kind::file, hers);
    make(bait + "\\Velmora\\" + std::string(f.localName), Kind::file, hers);
  }
  auto installers = [&] {
    for (const std::string& path : {vendor, vendor + "\\Orveth"}) {
      v_.put(path, Kind::folder, childDescriptor(v_.object(*v_.find(path.substr(0, path.find_last_of('\\')))).sd, true,
                                                 system_));
    }
    v_.put(vendor + "\\Orveth\\settings.dat", Kind::file,
           childDescriptor(v_.object(*v_.find(vendor + "\\Orveth")).sd, false, system_), "orveth's");
    for (const auto& [id, o] : v_.objects()) {
      if (!o.names.empty() && (o.names.front().name == "Orveth" || o.names.front().name == "settings.dat")) {
        others_[id] = o;
      }
    }
  };
  auto usersFolder = [&](const std::string& path) {
    make(path, Kind::folder);
    for (const config::UpdateFile& f : config::updateFiles) make(path + "\\" + std::string(f.localName), Kind::file, hers);
  };
  switch (start) {
    case Start::fresh:
      break;
    case Start::installersVendorFolder:
      installers();
      break;
    case Start::servicesFolders: {
      const auto before = v_.objects();
      (void)runPass(v_, system_, data, "old");
      for (const auto& [id, o] : v_.objects()) {
        if (!before.count(id)) servicesOwn_.insert(id);
      }
      break;
    }
    case Start::usersVendorFolder:
      make(vendor, Kind::folder);
      usersFolder(data);
      break;
    case Start::usersDataFolder:
      installers();
      usersFolder(data);
      break;
  }
  afterAttacker();
}

Attack::~Attack() {
  for (int h : holds_) v_.close(h);
}

void Attack::fail(const std::string& why) {
  if (violation_.empty()) violation_ = why;
}

void Attack::act(size_t action) {
  if (action == 0) return;
  if (action == actionCount() - 1) {
    for (int h : holds_) v_.close(h);
    holds_.clear();
    return;
  }
  --action;
  const std::string& at = targets[action / verbs];
  auto openAt = [&](uint32_t access, uint32_t sharing, bool link) {
    OpenRequest r;
    r.access = access;
    r.share = sharing;
    r.openReparsePoint = link;
    return v_.open(alice_, at, r);
  };
  switch (static_cast<Verb>(action % verbs)) {
    case folder:
      if (make(at, Kind::folder)) {
        make(at + "\\Velmora", Kind::folder);
        for (const config::UpdateFile& f : config::updateFiles) {
          make(at + "\\" + std::string(f.localName), Kind::file, hers);
          make(at + "\\Velmora\\" + std::string(f.localName), Kind::file, hers);
        }
      }
      break;
    case file:
      make(at, Kind::file, hers);
      break;
    case junction: {
      OpenRequest r;
      r.access = right::fileAllAccess;
      r.disposition = Disposition::create;
      r.directory = true;
      Opened o = v_.open(alice_, at, r);
      if (o.status != Status::success) break;
      (void)v_.setReparse(o.handle, Kind::junction, bait);
      v_.close(o.handle);
      break;
    }
    case linkWinIni:
    case linkHerList: {
      OpenRequest r;
      r.access = right::readAttributes;
      r.share = share::all;
      Opened o = v_.open(alice_, action % verbs == linkWinIni ? winIni : herList, r);
      if (o.status != Status::success) break;
      (void)v_.hardLink(o.handle, at, false);
      v_.close(o.handle);
      break;
    }
    case renameIn: {
      const std::string prepared = programData + "\\p" + std::to_string(prepared_++);
      if (!make(prepared, Kind::folder)) break;
      make(prepared + "\\Velmora", Kind::folder);
      for (const config::UpdateFile& f : config::updateFiles) {
        make(prepared + "\\" + std::string(f.localName), Kind::file, hers);
        make(prepared + "\\Velmora\\" + std::string(f.localName), Kind::file, hers);
      }
      OpenRequest r;
      r.access = right::del;
      r.share = share::all;
      Opened o = v_.open(alice_, prepared, r);
      if (o.status != Status::success) break;
      (void)v_.rename(o.handle, at, false);
      v_.close(o.handle);
      break;
    }
    case renameAway: {
      Opened o = openAt(right::del, share::all, true);
      if (o.status != Status::success) break;
      (void)v_.rename(o.handle, programData + "\\gone" + std::to_string(prepared_++), false);
      v_.close(o.handle);
      break;
    }
    case remove: {
      Opened o = openAt(right::del, share::all, true);
      if (o.status != Status::success) break;
      (void)v_.setDelete(o.handle);
      v_.close(o.handle);
      break;
    }
    case holdNothing:
    case holdRead:
    case holdReadWrite:
    case holdAll: {
      const uint32_t sharing[] = {0, share::read, share::read | share::write, share::all};
      Opened o = openAt(right::readData | right::synchronize, sharing[action % verbs - holdNothing], false);
      if (o.status == Status::success) holds_.push_back(o.handle);
      break;
    }
    case openToAll: {
      Opened o = openAt(right::writeDac, share::all, true);
      if (o.status != Status::success) break;
      (void)v_.setDacl(o.handle, everyoneFull());
      v_.close(o.handle);
      break;
    }
    case verbs:
      break;
  }
}

// What the service's last step changed, against what there was after alice's last action.
void Attack::afterService(const std::string& step) {
  const auto& now = v_.objects();
  for (const auto& [id, was] : seen_) {
    if (servicesOwn_.count(id)) continue;
    const std::string name = was.names.empty() ? std::string("C:") : was.names.front().name;
    const std::string where = " by the service's step before \"" + step + "\": " + name;
    auto it = now.find(id);
    if (it == now.end()) {
      if (!was.deletePending) fail("deleted" + where);
      continue;
    }
    const Object& o = it->second;
    if (o.data != was.data) fail("written" + where);
    if (!(o.sd == was.sd)) fail("re-owned or re-listed" + where + ": " + toSddl(o.sd));
    if (o.attributes != was.attributes || o.kind != was.kind || o.target != was.target) fail("changed" + where);
    for (const Object::Name& n : was.names) {
      auto same = [&](const Object::Name& m) { return m.parent == n.parent && m.name == n.name; };
      // Moved aside by the handle it was judged on, wherever it went meanwhile: beside the
      // guarded name, under that name's move-aside name.
      auto aside = [&](const Object::Name& m) {
        const std::string guarded = m.parent == v_.find(programData) ? "Almerit" : "Velmora";
        return (m.parent == v_.find(programData) || m.parent == v_.find(vendor)) &&
               (m.name.starts_with(n.name + ".untrusted-") || m.name.starts_with(guarded + ".untrusted-" + stamp));
      };
      if (std::any_of(o.names.begin(), o.names.end(), same)) continue;
      if (std::any_of(o.names.begin(), o.names.end(), aside)) continue;
      // A name replaced in the service's own folder: the object itself is left as it is.
      if (servicesOwn_.count(n.parent)) continue;
      fail("renamed" + where);
    }
  }
  for (const auto& [id, o] : now) {
    if (!seen_.count(id)) servicesOwn_.insert(id);
  }
}

void Attack::afterAttacker() {
  seen_.clear();
  for (const auto& [id, o] : v_.objects()) {
    seen_.emplace(id, Seen{o.kind, o.sd, o.attributes, o.data, o.target, o.names, o.deletePending});
  }
}

void Attack::run(const std::function<size_t(size_t step)>& choose) {
  pass_ = runPass(v_, system_, data, "new", [&](const std::string& step) {
    // Compared with the state after her last action, right before her next one and at the
    // end: what the service changed since then accumulates, and is judged the same way.
    if (const size_t action = choose(steps_++)) {
      afterService(step);
      act(action);
      afterAttacker();
    }
  });
  afterService("the end");
  bool herFolderStays = false;
  for (const std::string& e : pass_.errors) {
    if (e.find(" and cannot be moved aside: it is held open by ") != std::string::npos ||
        e.find(": the folder was replaced again and again while it was checked") != std::string::npos) {
      herFolderStays = true;
    }
  }
  const Token reader = bob();
  for (const config::UpdateFile& f : config::updateFiles) {
    const std::string path = data + "\\" + std::string(f.localName);
    const std::optional<std::string> read = v_.readAt(reader, path);
    if (!read || *read == "new" || *read == "old" || (*read == hers && herFolderStays)) continue;
    fail("a reader at " + path + " reads \"" + *read + "\"" + (pass_.errors.empty() ? "" : "; " + pass_.errors.front()));
  }
  for (const auto& [id, was] : others_) {
    if (!v_.exists(id) || !(v_.object(id).sd == was.sd) || v_.object(id).data != was.data ||
        v_.object(id).names.size() != was.names.size() || v_.object(id).names.front().name != was.names.front().name) {
      fail("another product's entry changed: " + was.names.front().name);
    }
  }
}

}  // namespace ntmodel
