// The walk of the program's path over a scripted disk of folders and links (absolute,
// relative, unreadable, looping): it always ends within Windows' link limit, and no entry it
// looked at that others may change in every way, and no link it could not follow (below a
// volume's root), passes without a finding. And the reparse data of a link, as any user can make it: a name comes
// out only whole and in a form the walk knows.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "service/programpath.h"

namespace {

using service::PathEntry;
using trust::AccessEntry;
using trust::ObjectFacts;

trust::ObjectFacts facts(bool open, bool link) {
  trust::ObjectFacts f{link ? 0x410u : 0x10u, "S-1-5-32-544", true, {{trust::AccessEntry::Kind::allow, "S-1-5-32-544", 0x1f01ff, 3}}};
  if (open) f.accessList.push_back({trust::AccessEntry::Kind::allow, "S-1-1-0", 0x1f01ff, 0});  // Everyone: full control
  return f;
}

class ScriptedDisk : public service::PathLooker {
 public:
  explicit ScriptedDisk(FuzzedDataProvider& in) : in_(in) {}
  PathEntry look(const std::string& path) noexcept override {
    ++looks;
    auto [at, fresh] = entries_.try_emplace(path);
    PathEntry& entry = at->second;
    if (fresh) {  // decided the first time the walk looks, the same every time after
      static const char* const targets[] = {"C:\\a", "C:\\a\\b", "..", "..\\a", "\\b\\a", "a\\.\\b", "D:\\",
                                            "\\\\s\\h\\a", "C:", ""};
      const int kind = in_.ConsumeIntegralInRange<int>(0, 4);
      entry.kind = kind == 4 ? PathEntry::Kind::plain : static_cast<PathEntry::Kind>(kind);
      entry.relative = in_.ConsumeBool();
      entry.target = targets[in_.ConsumeIntegralInRange<size_t>(0, std::size(targets) - 1)];
      entry.facts = facts(in_.ConsumeIntegralInRange<int>(0, 7) == 0, entry.kind != PathEntry::Kind::plain);
    }
    if (entry.kind != PathEntry::Kind::missing && !entry.facts.accessList.empty() &&
        entry.facts.accessList.back().sid == "S-1-1-0") {
      changeable.push_back(path);
    }
    // A volume's root ("C:\\", the only paths with a last backslash) is judged, never followed.
    if (entry.kind == PathEntry::Kind::unreadable && !path.ends_with('\\')) unreadable.push_back(path);
    lastLooked = path;
    return entry;
  }
  std::string finalPath(const std::string&) noexcept override { return lastLooked; }

  int looks = 0;
  std::string lastLooked;
  std::vector<std::string> changeable, unreadable;

 private:
  FuzzedDataProvider& in_;
  std::map<std::string, PathEntry> entries_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    const std::optional<service::LinkTarget> target = service::reparseLinkTarget(bytes);
    if (!target) return 0;
    const std::string& p = target->path;
    FUZZ_CHECK(!p.empty() && p.find('\0') == std::string::npos, p);
    FUZZ_CHECK(target->relative || (p.size() >= 3 && p[1] == ':' && p[2] == '\\') ||
                   (p.starts_with("\\\\") && !p.starts_with("\\\\?\\")) || p.starts_with("\\\\?\\Volume{"),
               p);
    return 0;
  }
  static const char* const programs[] = {"C:\\a\\b\\p.exe", "C:\\a\\p.exe", "C:\\p.exe", "C:\\a\\b\\a\\b\\p.exe"};
  const std::string program = programs[in.ConsumeIntegralInRange<size_t>(0, std::size(programs) - 1)];
  ScriptedDisk disk(in);
  const std::optional<service::PlaceFinding> found = service::programPlaceFinding(program, "S-1-5-18", disk);
  // Each link followed adds at most four names and a look at the folder; two walks at most.
  FUZZ_CHECK(disk.looks <= 2 * (service::maxLinksOnAPath + 2) * 10, program);
  if (!disk.changeable.empty() || !disk.unreadable.empty()) FUZZ_CHECK(found.has_value(), program);
  return 0;
}
