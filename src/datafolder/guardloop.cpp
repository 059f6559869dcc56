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
  uint32_t error = 0;
  for (int attempt = 0; attempt < maxGuardRounds && !fresh_; ++attempt) {
    const std::string unique = a_.randomHex();
    if (unique.empty()) return Error(joinText({"mkdir ", path_, ": ", randomSourceFailure}));
    error = a_.makeFresh(joinText({splitPath(path_).last, ".new-", unique}));
    fresh_ = error == 0;
  }
  if (!fresh_) return failed("mkdir", error);
  EntryInfo info;
  if (uint32_t code = a_.info(Which::fresh, info)) return failed("mkdir", code);
  trust::ObjectFacts facts;
  facts.attributes = info.attributes;
  if (Error e = a_.readFacts(Which::fresh, facts)) return e.prefixed(joinText({"mkdir ", path_, ": "}));
  const FolderJudgement judgement = judgeFolder(facts, self_, role_);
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
  uint32_t code = 0;
  for (int attempt = 0; attempt < maxGuardRounds; ++attempt) {
    const std::string unique = attempt ? a_.randomHex().substr(0, 8) : "";
    if (attempt && unique.empty()) break;  // no other name to try: the last failure stands
    const std::string name = movedAsideCandidate(splitPath(path_).last, stamp, unique);
    movedTo = besidePath(path_, name);
    code = a_.moveAside(name);
    if (code == 0) {
      a_.report(moveNotice(role_, file, path_, finding, movedTo));
      return Error::none();
    }
    held = code == win::errorSharingViolation;
    if (held) break;
  }
  return Error(moveFailure(file, path_, finding, movedTo, a_.errorText(code)));
}

// What must be taken back is taken back within this call where anyone can: a fresh folder is made
// first, so only one rename stands between the moved object and the fresh folder at its name,
// and a name taken again meanwhile is judged, moved and taken again, a bounded number of times.
Error Loop::run() {
  for (int round = 0; round < maxGuardRounds; ++round) {
    uint32_t pathAttributes = 0;
    const uint32_t pathError = a_.pathAttributes(pathAttributes);
    JudgeOpen judged;
    bool made = false;
    if (pathError) {
      if (!missing(pathError)) return failed(op_, pathError);
      if (fresh_) {
        placeFresh();
        continue;  // judge what holds the name now
      }
      if (!create_) return failed("open", pathError);
      judged = a_.openToJudge(true);
      made = judged.opened;
      if (!made && judged.error != win::errorAlreadyExists && judged.error != win::errorFileExists) {
        return failed("mkdir", judged.error);
      }
    }
    if (!judged.opened) judged = a_.openToJudge(false);
    trust::ObjectFacts facts;
    EntryInfo info;
    bool handleIsTheEntry = true;
    const uint32_t infoError = judged.opened ? a_.info(Which::judged, info) : 0;
    if (judged.opened && !infoError) {
      facts.attributes = info.attributes;
      facts.links = info.links;
      if (!pathError) facts.attributes |= pathAttributes & trust::win::attributeReparsePoint;
      // A system that cannot open a link itself (Wine) opened its target: never move that.
      handleIsTheEntry = (info.attributes & trust::win::attributeReparsePoint) || !(facts.attributes & trust::win::attributeReparsePoint);
      if (!judged.readable) {
        facts.securityReadable = false;
      } else if (Error e = a_.readFacts(Which::judged, facts)) {
        return e.prefixed(joinText({"open ", path_, ": "}));
      }
    } else if (judged.opened || judged.error != win::errorAccessDenied || pathError) {
      if (!judged.opened && missing(judged.error)) continue;  // gone meanwhile
      return failed(op_, judged.opened ? infoError : judged.error);
    } else {
      // Not even opened: the path's attributes still tell a link or a file.
      facts.attributes = pathAttributes;
      facts.securityReadable = false;
    }
    const FolderJudgement judgement = judgeFolder(facts, self_, role_);
    if (judgement.verdict == FolderVerdict::sound) {
      a_.release();
      uint32_t error = 0;
      if (a_.hold(error)) return Error::none();
      if (error) return failed(op_, error);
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
    if (judged.moveError == win::errorSharingViolation) {
      return Error(heldFailure(file, path_, judgement.finding, a_.holders()));
    }
    if (!judged.opened || judged.moveError || !handleIsTheEntry) {
      const std::string movedTo = besidePath(path_, movedAsideName(splitPath(path_).last, a_.utcStamp()));
      const std::string reason =
          !handleIsTheEntry ? std::string("this system opens only what the link points to, which stays as it is.")
                            : a_.errorText(judged.moveError ? judged.moveError : win::errorAccessDenied);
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
