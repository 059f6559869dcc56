#include "datafolder/guardloop.h"

#include "common/paths.h"
#include "common/text.h"

namespace datafolder {

std::string besidePath(const std::string& path, const std::string& name) {
  const PathSplit split = splitPath(path);
  return split.hasFolder ? joinPath(split.folder, name) : name;
}

namespace {

using Which = GuardActions::Which;

bool missing(uint32_t code) { return code == win::errorFileNotFound || code == win::errorPathNotFound; }

class Loop {
 public:
  Loop(GuardActions& actions, const std::string& path, FolderRole role, bool create, std::string_view self)
      : a_(actions), path_(path), role_(role), create_(create), self_(self), op_(create ? "mkdir" : "open") {}
  // A fresh folder that did not take the name is deleted.
  ~Loop() {
    if (fresh_) a_.dropFresh();
  }
  Error run();

 private:
  Error failed(std::string_view op, uint32_t code) const {
    return Error(joinText({op, " ", path_, ": ", a_.errorText(code)}));
  }
  Error makeFresh();
  Error moveAside(bool file, const std::string& finding, bool& held);
  void placeFresh() {
    // Taken at once by another, this fails: what holds the name then is judged in the next round.
    if (a_.placeFresh()) fresh_ = false;
  }

  GuardActions& a_;
  const std::string& path_;
  const FolderRole role_;
  const bool create_;
  const std::string_view self_;
  const char* const op_;
  bool fresh_ = false;  // a fresh folder is made and has not taken the name
};

// Judged as the guarded folder would be: a system that gives new folders other owners gets none.
Error Loop::makeFresh() {
  Coded<void> made;
  for (int attempt = 0; attempt < maxGuardRounds && !fresh_; ++attempt) {
    const std::string unique = a_.randomHex();
    if (unique.empty()) return Error(joinText({"mkdir ", path_, ": ", randomSourceFailure}));
    made = a_.makeFresh(joinText({splitPath(path_).last, ".new-", unique}));
    fresh_ = made.ok();
  }
  if (!fresh_) return failed("mkdir", made.code());
  const Coded<EntryInfo> info = a_.info(Which::fresh);
  if (info.failed()) return failed("mkdir", info.code());
  Coded<trust::ObjectFacts> facts = a_.readFacts(Which::fresh);
  if (facts.failed()) return failed("mkdir", facts.code());
  facts->attributes = info->attributes;
  const FolderJudgement judgement = judgeFolder(*facts, self_, role_);
  if (judgement.verdict != FolderVerdict::sound) {
    return Error(moveFailure(false, path_, judgement.finding, path_, "a new folder would be the same."));
  }
  return Error::none();
}

// Renames the judged object away, by its handle, in the same parent, under a name that says
// why. A name may be taken beforehand, or hold a dangling link: after any failure another name
// with a random part is tried, except when another program holds the object (`held`).
Error Loop::moveAside(bool file, const std::string& finding, bool& held) {
  const std::string stamp = a_.utcStamp();
  std::string movedTo;
  Coded<void> moved;
  for (int attempt = 0; attempt < maxGuardRounds; ++attempt) {
    const std::string unique = attempt ? a_.randomHex().substr(0, 8) : "";
    if (attempt && unique.empty()) break;  // no other name to try: the last failure stands
    const std::string name = movedAsideCandidate(splitPath(path_).last, stamp, unique);
    movedTo = besidePath(path_, name);
    moved = a_.moveAside(name);
    if (moved.ok()) {
      a_.report(moveNotice(role_, file, path_, finding, movedTo));
      return Error::none();
    }
    held = moved.code() == win::errorSharingViolation;
    if (held) break;
  }
  return Error(moveFailure(file, path_, finding, movedTo, a_.errorText(moved.code())));
}

// What must be taken back is taken back within this call where anyone can: a fresh folder is made
// first, so only one rename stands between the moved object and the fresh folder at its name,
// and a name taken again meanwhile is judged, moved and taken again, a bounded number of times.
Error Loop::run() {
  for (int round = 0; round < maxGuardRounds; ++round) {
    const Coded<uint32_t> path = a_.pathAttributes();
    if (path.failed()) {
      if (!missing(path.code())) return failed(op_, path.code());
      if (fresh_) {
        placeFresh();
        continue;  // judge what holds the name now
      }
      if (!create_) return failed("open", path.code());
    }
    JudgeOpen judged = a_.openToJudge(path.failed());
    const bool made = path.failed() && judged.opened.ok();
    if (path.failed() && !made) {
      const uint32_t code = judged.opened.code();
      if (code != win::errorAlreadyExists && code != win::errorFileExists) return failed("mkdir", code);
      judged = a_.openToJudge(false);
    }
    trust::ObjectFacts facts;
    bool handleIsTheEntry = true;
    if (judged.opened.ok()) {
      const Coded<EntryInfo> info = a_.info(Which::judged);
      if (info.failed()) return failed(op_, info.code());
      if (!judged.readable) {
        facts.securityReadable = false;
      } else {
        Coded<trust::ObjectFacts> read = a_.readFacts(Which::judged);
        if (read.failed()) return failed("open", read.code());
        facts = std::move(*read);
      }
      facts.attributes = info->attributes;
      facts.links = info->links;
      if (path.ok()) facts.attributes |= *path & trust::win::attributeReparsePoint;
      // A system that cannot open a link itself (Wine) opened its target: never move that.
      handleIsTheEntry = (info->attributes & trust::win::attributeReparsePoint) || !(facts.attributes & trust::win::attributeReparsePoint);
    } else if (judged.opened.code() != win::errorAccessDenied || path.failed()) {
      if (missing(judged.opened.code())) continue;  // gone meanwhile
      return failed(op_, judged.opened.code());
    } else {
      // Not even opened: the path's attributes still tell a link or a file.
      facts.attributes = *path;
      facts.securityReadable = false;
    }
    const FolderJudgement judgement = judgeFolder(facts, self_, role_);
    if (judgement.verdict == FolderVerdict::sound) {
      a_.release();
      const Coded<void> held = a_.hold();
      if (held.ok()) return Error::none();
      if (held.code() != win::nameTakenByAnother) return failed(op_, held.code());
      continue;  // replaced since it was judged: judge what is there now
    }
    // A file in the folder's place: as creating the folder reports it, or as opening it would.
    if (judgement.verdict == FolderVerdict::notFolder) {
      return failed(op_, create_ ? win::errorAlreadyExists : win::errorDirectory);
    }
    const bool file = !(facts.attributes & trust::win::attributeDirectory);
    if (made) {
      // The folder just made is itself not trusted: this system gives new folders other owners.
      return Error(moveFailure(file, path_, judgement.finding, path_, "a new folder would be the same."));
    }
    if (judged.movable.failed() && judged.movable.code() == win::errorSharingViolation) {
      return Error(heldFailure(file, path_, judgement.finding, a_.holders()));
    }
    if (judged.opened.failed() || judged.movable.failed() || !handleIsTheEntry) {
      const std::string movedTo = besidePath(path_, movedAsideName(splitPath(path_).last, a_.utcStamp()));
      const std::string reason =
          !handleIsTheEntry ? std::string("this system opens only what the link points to, which stays as it is.")
                            : a_.errorText(judged.movable.failed() ? judged.movable.code() : win::errorAccessDenied);
      return Error(moveFailure(file, path_, judgement.finding, movedTo, reason));
    }
    if (!fresh_) {
      if (Error e = makeFresh()) return e;
    }
    bool held = false;
    if (Error e = moveAside(file, judgement.finding, held)) {
      if (held) return Error(heldFailure(file, path_, judgement.finding, a_.holders()));
      return e;
    }
    a_.release();
    placeFresh();
  }
  return Error(joinText({"open ", path_, ": the folder was replaced again and again while it was checked"}));
}

}  // namespace

Error guardFolder(GuardActions& actions, const std::string& path, FolderRole role, bool create,
                  std::string_view self) {
  return Loop(actions, path, role, create, self).run();
}

}  // namespace datafolder
