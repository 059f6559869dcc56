#include "service/programpath.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf.h"

namespace service {
namespace {

using update::ChangeScope;

// Where the root of `path` ends: after "C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\"
// or "\\?\Volume{...}\" (a share's root may lack its last backslash); 0 when it has none.
std::size_t rootLength(std::string_view path) noexcept {
  // Through the `backslashes`th backslash from `from`, or to the end after a last name.
  auto through = [&](std::size_t from, int backslashes) -> std::size_t {
    for (std::size_t at = from; at < path.size(); ++at) {
      if (path[at] == '\\' && --backslashes == 0) return at + 1;
    }
    return backslashes == 1 && path.back() != '\\' ? path.size() : 0;  // "\\server\share"
  };
  if (path.starts_with("\\\\?\\UNC\\")) return through(8, 2);
  if (path.starts_with("\\\\?\\")) {
    if (path.size() >= 7 && path[5] == ':' && path[6] == '\\') return 7;
    return path.size() > 4 && path[4] != '\\' ? through(4, 1) : 0;
  }
  if (path.starts_with("\\\\")) return path.size() > 2 && path[2] != '\\' ? through(2, 2) : 0;
  return path.size() >= 3 && path[1] == ':' && path[2] == '\\' ? 3 : 0;
}

std::vector<std::string> names(std::string_view rest) noexcept {
  std::vector<std::string> found;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('\\');
    if (slash) found.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return found;
}

struct Place {
  std::string path;
  ChangeScope scope;
  update::FolderFacts facts;
};

class Walk {
 public:
  explicit Walk(PathLooker& looker) noexcept : looker_(looker) {}

  // Walks `program`; the finding of the first place others can change, or where the walk stopped.
  std::optional<PlaceFinding> run(std::string_view program, std::string_view self) noexcept {
    if (enterRoot(program)) walkRest();
    for (const Place& place : places_) {
      if (update::Changer who = update::otherChanger(place.facts, self, place.scope)) {
        return PlaceFinding{place.path, PlaceFinding::Kind::changer, who.sid};
      }
    }
    return stop_;
  }

  // Where the walk ended: the program's path with every link it met resolved.
  const std::string& end() const noexcept { return places_.empty() ? empty_ : places_.back().path; }

 private:
  // Starts again at the root of `path`, with its names before the rest still to walk; false
  // when it has no root this walk knows, or the root cannot be opened (`stop_` set).
  bool enterRoot(std::string_view path) noexcept {
    const std::size_t length = rootLength(path);
    if (length == 0) return false;
    std::string root(path.substr(0, length));
    if (root.back() != '\\') root += '\\';
    PathEntry entry = looker_.look(root);
    if (entry.kind == PathEntry::Kind::missing) {
      stop_ = PlaceFinding{root, PlaceFinding::Kind::changer, {}};
      return false;
    }
    // A volume's root is where the system's own names end: never followed further.
    places_.push_back({root, ChangeScope::path, std::move(entry.facts)});
    folders_.assign(1, {root, places_.size() - 1});
    putFirst(path.substr(length));
    return true;
  }

  void putFirst(std::string_view path) noexcept {
    std::vector<std::string> first = names(path);
    rest_.insert(rest_.end(), std::make_move_iterator(first.rbegin()), std::make_move_iterator(first.rend()));
  }

  void walkRest() noexcept {
    int links = 0;
    while (!rest_.empty()) {
      const std::string name = std::move(rest_.back());
      rest_.pop_back();
      if (name == ".") continue;
      if (name == "..") {  // lexically, as the system resolves a link's target
        if (folders_.size() > 1) folders_.pop_back();
        continue;
      }
      const bool last = rest_.empty();
      const std::string& folder = folders_.back().first;
      std::string path = joinText({folder, folder.back() == '\\' ? "" : "\\", name});
      PathEntry entry = looker_.look(path);
      if (entry.kind == PathEntry::Kind::missing) {
        stop_ = PlaceFinding{path, PlaceFinding::Kind::changer, {}};
        return;
      }
      // The folder the program's name lies in: where the system looks for its DLLs.
      if (last) places_[folders_.back().second].scope = ChangeScope::contents;
      const bool plain = entry.kind == PathEntry::Kind::plain;
      // A link by every change: whoever may change it may point it elsewhere.
      places_.push_back({path, plain && !last ? ChangeScope::path : ChangeScope::contents, std::move(entry.facts)});
      if (plain) {
        if (last) return;  // the program itself
        folders_.push_back({std::move(path), places_.size() - 1});
        continue;
      }
      if (entry.kind == PathEntry::Kind::unreadable || ++links > maxLinksOnAPath) {
        stop_ = PlaceFinding{path, PlaceFinding::Kind::unreadable, {}};
        return;
      }
      if (!entry.relative) {
        if (enterRoot(entry.target)) continue;
        if (!stop_) stop_ = PlaceFinding{path, PlaceFinding::Kind::unreadable, {}};
        return;
      }
      std::string_view target = entry.target;
      if (target.starts_with('\\')) {  // from the root of the link's own volume
        folders_.resize(1);
        target.remove_prefix(1);
      }
      putFirst(target);
    }
  }

  PathLooker& looker_;
  std::vector<Place> places_;
  // The folders from the root to where the walk stands, each with its place.
  std::vector<std::pair<std::string, std::size_t>> folders_;
  std::vector<std::string> rest_;  // the names still to walk, the next one last
  std::optional<PlaceFinding> stop_;
  const std::string empty_;
};

// Names compare without case, as Windows does (ASCII letters only: another difference costs
// one more walk, never a judgement).
bool samePath(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::uint32_t littleEndian(std::span<const std::uint8_t> data, std::size_t at, int bytes) noexcept {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | data[at + i];
  return value;
}

}  // namespace

std::optional<PlaceFinding> programPlaceFinding(std::string_view program, std::string_view self,
                                                PathLooker& looker) noexcept {
  Walk walk(looker);
  std::optional<PlaceFinding> found = walk.run(program, self);
  if (found) return found;
  const std::string final = looker.finalPath(std::string(program));
  if (final.empty()) return PlaceFinding{std::string(program), PlaceFinding::Kind::changer, {}};
  if (samePath(final, walk.end())) return std::nullopt;
  return Walk(looker).run(final, self);
}

std::optional<LinkTarget> reparseLinkTarget(std::span<const std::uint8_t> data) noexcept {
  constexpr std::uint32_t symbolicLink = 0xA000000C, mountPoint = 0xA0000003;  // IO_REPARSE_TAG_*
  if (data.size() < 16) return std::nullopt;
  const std::uint32_t tag = littleEndian(data, 0, 4);
  // After the tag, the data length and a reserved word: the substitute name's offset and
  // length, the print name's, a symbolic link's flags, then the names.
  const std::size_t names = tag == symbolicLink ? 20 : 16;
  if ((tag != symbolicLink && tag != mountPoint) || data.size() < names) return std::nullopt;
  const std::size_t offset = littleEndian(data, 8, 2), length = littleEndian(data, 10, 2);
  if (length == 0 || length % 2 || names + offset + length > data.size()) return std::nullopt;
  std::u16string wide;
  for (std::size_t at = names + offset; at < names + offset + length; at += 2) {
    const char16_t c = static_cast<char16_t>(littleEndian(data, at, 2));
    if (c == 0) return std::nullopt;
    wide += c;
  }
  std::string name = toUtf8(wide);
  if (tag == symbolicLink && (littleEndian(data, 16, 4) & 1)) return LinkTarget{std::move(name), true};  // SYMLINK_FLAG_RELATIVE
  // "\??\" names the caller's DOS devices: "\??\C:\x", "\??\UNC\server\share\x", "\??\Volume{...}\".
  std::string_view dos = name;
  if (!dos.starts_with("\\??\\")) return std::nullopt;
  dos.remove_prefix(4);
  if (dos.starts_with("UNC\\")) return LinkTarget{joinText({"\\\\", dos.substr(4)})};
  if (dos.starts_with("Volume{")) return LinkTarget{joinText({"\\\\?\\", dos})};
  if (dos.size() >= 3 && dos[1] == ':' && dos[2] == '\\') return LinkTarget{std::string(dos)};
  return std::nullopt;
}

std::string findingText(PlaceFinding::Kind kind, std::string_view who) noexcept {
  if (kind == PlaceFinding::Kind::unreadable) return "is a link that cannot be followed";
  return joinText({"can be changed by ", who.empty() ? std::string_view("an unknown account") : who});
}

}  // namespace service
