#include "service/programpath.h"

#include <algorithm>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "common/utf.h"

namespace service {
namespace {

using trust::ChangeScope;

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

class Walk {
 public:
  Walk(PathLooker& looker, std::string_view self) noexcept : looker_(looker), self_(self) {}

  // Walks `program`: the first place others can change, or where the walk stopped.
  std::optional<PlaceFinding> run(std::string_view program) noexcept {
    if (!enterRoot(program)) return found_;
    int links = 0;
    for (;;) {
      const std::size_t start = rest_.find_first_not_of('\\');
      if (start == std::string::npos) break;
      const std::size_t slash = rest_.find('\\', start);
      const std::string name = rest_.substr(start, slash - start);
      rest_.erase(0, slash);
      if (name == ".") continue;
      if (name == "..") {  // lexically, as the system resolves a link's target; never above the root
        current_.resize(std::max(rootLength_, splitPath(current_).folder.size()));
        continue;
      }
      const bool last = rest_.find_first_not_of('\\') == std::string::npos;
      // The folder the program's name lies in: where the system looks for its DLLs.
      if (last && judge(current_, looker_.look(current_), trust::ChangeScope::contents)) break;
      std::string path = joinText({current_, current_.back() == '\\' ? "" : "\\", name});
      const PathEntry entry = looker_.look(path);
      const bool plain = entry.kind == PathEntry::Kind::plain;
      // A link by every change: whoever may change it may point it elsewhere.
      if (judge(path, entry, plain && !last ? trust::ChangeScope::path : trust::ChangeScope::contents)) break;
      if (plain) {
        current_ = std::move(path);
        continue;
      }
      if (entry.kind == PathEntry::Kind::unreadable || ++links > maxLinksOnAPath) {
        found_ = PlaceFinding{std::move(path), PlaceFinding::Kind::unreadable, {}};
        break;
      }
      if (!entry.relative) {
        if (!enterRoot(entry.target) && !found_) found_ = PlaceFinding{std::move(path), PlaceFinding::Kind::unreadable, {}};
        continue;
      }
      if (entry.target.starts_with('\\')) current_.resize(rootLength_);  // from the root of the link's own volume
      rest_ = joinText({entry.target, "\\", rest_});
    }
    return found_;
  }

  // Where the walk ended: the program's path with every link it met resolved.
  const std::string& end() const noexcept { return current_; }

 private:
  // Whether someone else can change the entry at `path` in `scope`, or it cannot be opened:
  // then that is the finding.
  bool judge(const std::string& path, const PathEntry& entry, trust::ChangeScope scope) noexcept {
    if (entry.kind == PathEntry::Kind::missing) {
      found_ = PlaceFinding{path, PlaceFinding::Kind::changer, {}};
    } else if (trust::Changer who = trust::otherChanger(entry.facts, self_, scope)) {
      found_ = PlaceFinding{path, PlaceFinding::Kind::changer, std::move(who.sid)};
    }
    return found_.has_value();
  }

  // Starts again at the root of `path`, with its names before the rest still to walk; false
  // when it has no root this walk knows, or the root is a finding.
  bool enterRoot(std::string_view path) noexcept {
    const std::size_t length = rootLength(path);
    if (length == 0) return false;
    std::string root(path.substr(0, length));
    if (root.back() != '\\') root += '\\';
    // A volume's root is where the system's own names end: never followed further.
    if (judge(root, looker_.look(root), trust::ChangeScope::path)) return false;
    rootLength_ = root.size();
    current_ = std::move(root);
    rest_ = joinText({path.substr(length), "\\", rest_});
    return true;
  }

  PathLooker& looker_;
  const std::string_view self_;
  std::string current_;  // where the walk stands: a folder, and at the end the program
  std::size_t rootLength_ = 0;  // of current_'s root, above which ".." does not climb
  std::string rest_;  // the names still to walk
  std::optional<PlaceFinding> found_;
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
  Walk walk(looker, self);
  std::optional<PlaceFinding> found = walk.run(program);
  if (found) return found;
  const std::string final = looker.finalPath(std::string(program));
  if (final.empty()) return PlaceFinding{std::string(program), PlaceFinding::Kind::changer, {}};
  if (samePath(final, walk.end())) return std::nullopt;
  return Walk(looker, self).run(final);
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

std::string plainPath(std::string_view resolved) {
  if (resolved.starts_with("\\\\?\\UNC\\")) return joinText({"\\\\", resolved.substr(8)});
  if (resolved.starts_with("\\\\?\\")) return std::string(resolved.substr(4));
  return std::string(resolved);
}

}  // namespace service
