// Who could change the program the service runs: its path walked as the system resolves it,
// link by link, and every place met judged by the rule of common/trust.h. The
// decisions are here; programplace-win32.cpp looks at the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/trust.h"

namespace service {

// One entry of a path, looked at without following it.
struct PathEntry {
  enum class Kind {
    plain,       // a folder or file the walk enters or ends at
    link,        // a symbolic link, junction or mount point: `target` is where it leads
    unreadable,  // a link whose target the system does not tell (or in a form this walk cannot follow)
    missing,     // cannot be opened
  };
  Kind kind = Kind::plain;
  // As the link stores it: absolute ("C:\x", "\\server\share\x", "\\?\Volume{...}\") or,
  // with `relative`, against the folder the link lies in ("..\x", or "\x" from that root).
  std::string target;
  bool relative = false;
  trust::ObjectFacts facts;  // of the entry itself (a link's own, never its target's)
};

// Looks at the entry a path names, its last part not followed.
class PathLooker {
 public:
  virtual ~PathLooker() = default;
  virtual PathEntry look(const std::string& path) noexcept = 0;
  // Where the system says `program` finally lies, every link and drive letter resolved, in
  // the form of a given path ("C:\x\VelmoraUpdater.exe"); empty when it cannot tell.
  virtual std::string finalPath(const std::string& program) noexcept = 0;
};

// The first place on the program's path that is not only the trusted accounts' and `self`'s.
struct PlaceFinding {
  enum class Kind {
    changer,     // `who` (a SID; empty when unknown) can change `place`
    unreadable,  // `place` is a link that cannot be followed
  };
  std::string place;
  Kind kind = Kind::changer;
  std::string who;
};

// The most links one path may pass, as Windows allows: a loop ends here.
inline constexpr int maxLinksOnAPath = 63;

// Walks `program` as the system resolves it: from the root of its volume, each entry looked at
// in turn, each link met followed to its target (a relative target from the folder the link
// lies in, ".." lexically as Windows does) and the rest of the path continued there. Judged
// in walk order: every folder the walk passes through by what could swap what lies below it
// (ChangeScope::path); every link by every change (whoever may change it may re-point it); the
// program, the folder it really lies in and the folder its given name lies in by every change
// (ChangeScope::contents: a DLL beside it is loaded). A link that cannot be followed stops
// the walk and is a finding after the places before it; an entry that cannot be opened is
// one of an unknown account. When the system's final path is not where the walk ended (a
// drive letter made by subst or for a share, or a link the system did not show as one), that
// path is walked too; one the system cannot tell is an unknown account's.
std::optional<PlaceFinding> programPlaceFinding(std::string_view program, std::string_view self,
                                                PathLooker& looker) noexcept;

// The link's target in a reparse point's data as FSCTL_GET_REPARSE_POINT returns it (a
// symbolic link's or a junction's or mount point's substitute name, "\??\C:\x" given as
// "C:\x"); nothing for another kind of data or a name this walk cannot follow.
struct LinkTarget {
  std::string path;
  bool relative = false;
};
std::optional<LinkTarget> reparseLinkTarget(std::span<const std::uint8_t> data) noexcept;

// A resolved path as the system gives it ("\\?\C:\...", "\\?\UNC\server\share\...")
// in the form of a given one ("C:\...", "\\server\share\...").
std::string plainPath(std::string_view resolved);

}  // namespace service
