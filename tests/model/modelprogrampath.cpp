#include "model/modelprogrampath.h"

#include <optional>
#include <span>

#include "common/utf.h"

namespace ntmodel {
namespace {

// CreateFileW's FILE_FLAG_BACKUP_SEMANTICS, with sharing of everything, as SystemLooker opens.
OpenRequest lookRequest(uint32_t access, bool linkItself) {
  OpenRequest r;
  r.access = access;
  r.share = share::all;
  r.backupIntent = true;
  r.openReparsePoint = linkItself;
  return r;
}

void putWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool absolute(const std::string& target) { return target.size() >= 3 && target[1] == ':' && target[2] == '\\'; }

// The path of `folder` from the root, by its one name.
std::string pathOf(const Volume& volume, ObjectId folder) {
  std::string path;
  while (folder != volume.root()) {
    const Object::Name& name = volume.object(folder).names.front();
    path = "\\" + name.name + path;
    folder = name.parent;
  }
  return "C:" + (path.empty() ? std::string("\\") : path);
}

}  // namespace

std::vector<std::uint8_t> reparseData(const Object& link) {
  if (!link.isLink()) return {};
  const bool symbolic = link.kind == Kind::symlink, relative = symbolic && !absolute(link.target);
  const std::u16string substitute = toUtf16(relative ? link.target : "\\??\\" + link.target);
  const std::u16string print = toUtf16(link.target);
  const std::size_t names = symbolic ? 20 : 16, subBytes = substitute.size() * 2, printBytes = print.size() * 2;
  std::vector<std::uint8_t> data(names + subBytes + printBytes, 0);
  putWord(data, 0, symbolic ? 0xA000000C : 0xA0000003, 4);  // IO_REPARSE_TAG_SYMLINK, _MOUNT_POINT
  putWord(data, 4, static_cast<std::uint32_t>(data.size() - 8), 2);
  putWord(data, 8, 0, 2);
  putWord(data, 10, static_cast<std::uint32_t>(subBytes), 2);
  putWord(data, 12, static_cast<std::uint32_t>(subBytes), 2);
  putWord(data, 14, static_cast<std::uint32_t>(printBytes), 2);
  if (symbolic) putWord(data, 16, relative ? 1 : 0, 4);  // SYMLINK_FLAG_RELATIVE
  for (std::size_t i = 0; i < substitute.size(); ++i) putWord(data, names + 2 * i, substitute[i], 2);
  for (std::size_t i = 0; i < print.size(); ++i) putWord(data, names + subBytes + 2 * i, print[i], 2);
  return data;
}

service::PathEntry ModelLooker::look(const std::string& path) noexcept {
  looked.push_back(path);
  service::PathEntry entry;
  // A walk that would never end (its loop limit gone) fails its row rather than hangs it.
  if (looked.size() > maxLooks) {
    entry.kind = service::PathEntry::Kind::missing;
    return entry;
  }
  // FILE_READ_ATTRIBUTES | READ_CONTROL on the entry itself (FILE_FLAG_OPEN_REPARSE_POINT).
  const Opened o = volume_.open(self_, path, lookRequest(right::readAttributes | right::readControl, true));
  if (o.status != Status::success) {
    entry.kind = service::PathEntry::Kind::missing;
    return entry;
  }
  const Status read = volume_.facts(o.handle, entry.facts);
  const Object& object = volume_.object(volume_.handle(o.handle).object);
  volume_.close(o.handle);
  if (read != Status::success) {
    entry.facts = {};
    entry.facts.securityReadable = false;
  }
  entry.facts.links = 1;  // as readFacts gives them: the owner and list, not the number of names
  if (!(entry.facts.attributes & attribute::reparsePoint)) return entry;
  // Every link of the model is a name surrogate: its target read from its reparse data.
  entry.kind = service::PathEntry::Kind::unreadable;
  const std::vector<std::uint8_t> data = reparseData(object);
  if (std::optional<service::LinkTarget> target = service::reparseLinkTarget(std::span(data))) {
    entry.kind = service::PathEntry::Kind::link;
    entry.target = std::move(target->path);
    entry.relative = target->relative;
  }
  return entry;
}

std::string ModelLooker::finalPath(const std::string& program) noexcept {
  // GetFinalPathNameByHandleW on the program opened through every link: the name it was opened
  // by (of a file with several names, the one the path reached), in the form of a given path.
  const Opened o = volume_.open(self_, program, lookRequest(right::readAttributes, false));
  if (o.status != Status::success) return {};
  const Object::Name name = volume_.handle(o.handle).link;
  volume_.close(o.handle);
  if (name.name.empty()) return pathOf(volume_, volume_.root());
  const std::string folder = pathOf(volume_, name.parent);
  return folder + (folder.back() == '\\' ? "" : "\\") + name.name;
}

}  // namespace ntmodel
