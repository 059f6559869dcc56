// The store's real placement loop (placeFile) over a scripted file system in which other
// programs hold, link, flag, swap or delete the target between the loop's file actions.
// Properties: nothing is written through a link or into a file that is not the service's own,
// nor into its own read-only, hidden or system file; the loop ends; nothing happens after a
// replacement succeeded; every error names the target; and with nothing changing under it an
// own file held by a reader still gets its content.
//
// Input: the starting target (3 bytes), then one byte per file action: what the other program
// does just before it, and whether the action fails for a reason other than "in use".
#include <cstdint>
#include <string>

#include "check.h"
#include "datafolder/folderguard.h"
#include "datafolder/store.h"

namespace {

using datafolder::PlacementStep;
using datafolder::TargetAttributes;

const std::string target = "C:\\ProgramData\\Almerit\\Velmora\\allowedEntities";

// What is at the target's name.
struct Entry {
  bool exists = false;
  bool folder = false;
  bool link = false;
  unsigned links = 1;
  bool readOnly = false, hidden = false, system = false;
  bool foreignOwner = false;  // owned or changeable by an untrusted account
  bool unreadable = false;    // its owner shut the system out of reading its security
  bool held = false;          // open elsewhere without delete sharing
};

Entry decodeEntry(uint8_t a, uint8_t b) {
  Entry e;
  e.exists = a & 0x01;
  e.folder = (a & 0x06) == 0x06;
  e.link = (a & 0x06) == 0x02;
  e.links = (a & 0x06) == 0x04 ? 2 + (b & 0x3) : 1;
  e.readOnly = a & 0x08;
  e.hidden = a & 0x10;
  e.system = a & 0x20;
  e.foreignOwner = a & 0x40;
  e.unreadable = a & 0x80;
  e.held = b & 0x04;
  return e;
}

// The store's reading of the target: attributes by handle, the security through the guard.
TargetAttributes judge(const Entry& e) {
  TargetAttributes t;
  if (!e.exists) return t;
  if (e.unreadable) {
    t.exists = true;
    t.untrusted = "does not let the system read its owner and access list";
    return t;
  }
  t.exists = true;
  t.folder = e.folder;
  t.link = e.link;
  t.links = e.links;
  t.readOnly = e.readOnly;
  t.hidden = e.hidden;
  t.system = e.system;
  trust::ObjectFacts facts;
  facts.owner = e.foreignOwner ? "S-1-5-21-1-2-3-1001" : "S-1-5-18";
  facts.accessList = {{trust::AccessEntry::Kind::allow, "S-1-5-32-544", 0x1f01ff, 0}};
  t.untrusted = trust::untrustedFinding(facts, "S-1-5-18");
  return t;
}

// The ground truth the properties are checked against, independent of the store's judgement.
bool trulyOwn(const Entry& e) {
  return e.exists && !e.folder && !e.link && e.links == 1 && !e.foreignOwner && !e.unreadable;
}

// The other program's move before a step.
void interfere(Entry& e, uint8_t op, uint8_t arg) {
  switch (op % 12) {
    case 0: case 1: case 2: break;  // nothing, most of the time
    case 3: e.held = !e.held; break;
    case 4: e = Entry(); break;  // deleted
    case 5: e = decodeEntry(arg | 1, arg); break;  // something else put at the name
    case 6: e.links += 1; break;  // a hard link made to it
    case 7: e.link = true; e.folder = false; break;  // replaced by a link
    case 8: e.readOnly = !e.readOnly; break;
    case 9: e.foreignOwner = true; break;
    case 10: e.exists = true; e.folder = true; e.link = false; break;
    case 11: e = Entry(); e.exists = true; e.held = arg & 1; break;  // an own file again
  }
}

std::string openError(const char* reason) { return "open " + target + ": " + reason; }

// The file system the loop acts on, changed by the script before every action.
class ScriptedFiles : public datafolder::PlacementActions {
 public:
  ScriptedFiles(const uint8_t* data, size_t size) : fs(decodeEntry(data[0], data[1])), data_(data), size_(size) {}

  Error flush() override {
    flushed = true;
    return Error::none();
  }

  Error judge(TargetAttributes& t) override {
    step("judge");
    t = ::judge(fs);
    if (actions == 1) firstSeen = fs;
    return Error::none();
  }

  datafolder::ActionOutcome replace() override {
    const bool failsOther = step("replace");
    FUZZ_CHECK(flushed, trace);  // the new content is on disk before it takes the name
    datafolder::ActionOutcome outcome;
    // A rename onto a held, read-only or folder target is refused; "in use" for all three.
    if (!failsOther && !(fs.exists && (fs.held || fs.readOnly || fs.folder))) {
      fs = Entry();
      fs.exists = true;
      replaced = true;
      outcome.done = true;
      return outcome;
    }
    outcome.inUse = !failsOther;
    outcome.error = Error(openError(failsOther ? "The system cannot find the file specified."
                                               : "The process cannot access the file because it is being used by another process."));
    return outcome;
  }

  datafolder::ActionOutcome removeEntry() override {
    const bool failsOther = step("remove");
    datafolder::ActionOutcome outcome;
    // The name goes by handle; a link goes itself, what it points to is not touched.
    if (fs.exists && !fs.held && !failsOther) {
      fs = Entry();
      outcome.done = true;
      return outcome;
    }
    outcome.inUse = fs.exists && fs.held && !failsOther;
    outcome.error = Error(openError(outcome.inUse ? "The process cannot access the file because it is being used by another process."
                                                  : "The system cannot find the file specified."));
    return outcome;
  }

  Error openForWriting(TargetAttributes& t) override {
    step("open for writing");
    if (!fs.exists || fs.folder) return Error(openError("The system cannot find the file specified."));
    opened = fs;
    isOpen = true;
    t = ::judge(fs);
    return Error::none();
  }

  // Through the handle opened for writing: the object it was opened on, whatever the name holds now.
  Error writeInPlace() override {
    step("write");
    FUZZ_CHECK(isOpen, trace);
    FUZZ_CHECK(flushed, trace);
    FUZZ_CHECK(trulyOwn(opened), trace);
    FUZZ_CHECK(!opened.readOnly && !opened.hidden && !opened.system, trace);
    FUZZ_CHECK(!replaced, trace);
    written = true;
    return Error::none();
  }

  void pause(std::chrono::milliseconds) override { trace += "pause "; }

  Error denied() override {
    refusedFirst = actions == 1;  // nothing but the first look before it
    return Error(openError("Access is denied."));
  }

  Entry fs;
  Entry firstSeen;  // what the loop's first look found
  bool replaced = false, written = false, refusedFirst = false;
  std::string trace;

 private:
  // The other program's move, then the action; true when the action fails for another reason.
  bool step(const char* action) {
    FUZZ_CHECK(!replaced && !written, trace, action);  // nothing after the new file is in place
    FUZZ_CHECK(++actions <= 2 * datafolder::maxReplacements + 4, trace);
    const uint8_t op = at_ < size_ ? data_[at_++] : 0;
    interfere(fs, op, data_[2] ^ op);
    trace += std::string(action) + "/" + std::to_string(op % 12) + " ";
    return op & 0x80;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 3;
  int actions = 0;
  Entry opened;
  bool isOpen = false;
  bool flushed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool scripted = size > 3;  // without a script, nothing changes under the loop
  ScriptedFiles files(data, size);
  const Entry start = files.fs;  // before the script's first move
  const Error result = datafolder::placeFile(files, target);
  const std::string error = result.failed() ? result.message() : std::string();
  const std::string& trace = files.trace;

  FUZZ_CHECK(files.replaced + files.written + result.failed() == 1, trace, error);
  if (result.failed()) {
    FUZZ_CHECK(error.find(target) != std::string::npos, trace, error);
    FUZZ_CHECK(error.find("(it )") == std::string::npos, trace, error);
  }
  // The service's own read-only, hidden or system file, as first seen, keeps its content and
  // its attribute.
  const Entry& seen = files.firstSeen;
  if (trulyOwn(seen) && (seen.readOnly || seen.hidden || seen.system)) FUZZ_CHECK(files.refusedFirst, trace);
  if (!scripted) {
    // Nothing changed under the loop: a free target is replaced, an own one held by a reader
    // gets the content in place, a foreign held one is left with an error.
    const bool flagged = start.readOnly || start.hidden || start.system;
    if (!start.exists) FUZZ_CHECK(files.replaced, trace);
    if (trulyOwn(start) && !flagged) FUZZ_CHECK(start.held ? files.written : files.replaced, trace);
    if (start.exists && !trulyOwn(start) && start.held) FUZZ_CHECK(!files.replaced && !files.written, trace, error);
  }
  return 0;
}
