// Putting a new file in the target's place, step by step as the store's commit takes them, in a
// scripted file system where other programs hold, link, flag, swap or delete the target between
// steps. The decisions are the store's own (nextPlacementStep, isOwnFile, foreignHeldError); the
// loop around them follows the Windows store's commit, which keeps the calls to the system.
// Properties: nothing is written through a link or into a file that is not the service's own,
// the loop ends, nothing happens after a replacement succeeded, every error names the target,
// and with nothing changing under it an own file held by a reader still gets its content.
//
// Input: the starting target (3 bytes), then one byte per step: what the other program does
// before the step, and whether the system call of the step fails for another reason.
#include <cstdint>
#include <string>

#include "check.h"
#include "update/folderguard.h"
#include "update/store.h"

namespace {

using update::PlacementStep;
using update::TargetAttributes;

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
  update::FolderFacts facts;
  facts.owner = e.foreignOwner ? "S-1-5-21-1-2-3-1001" : "S-1-5-18";
  facts.accessList = {{update::AccessEntry::Kind::allow, "S-1-5-32-544", 0x1f01ff, 0}};
  t.untrusted = update::untrustedFinding(facts, "S-1-5-18");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Entry fs = decodeEntry(data[0], data[1]);
  const bool scripted = size > 3;  // without a script, nothing changes under the loop
  const Entry start = fs;
  size_t at = 3;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

  update::PlacementState state;
  state.target = judge(fs);
  std::string error;
  bool replaced = false, written = false, refusedFirst = false;
  std::string trace;
  int steps = 0;
  for (;; ++steps) {
    FUZZ_CHECK(steps <= update::maxReplacements + 3, trace);
    const uint8_t op = next();
    interfere(fs, op, data[2] ^ op);
    const PlacementStep step = update::nextPlacementStep(state);
    trace += std::to_string(int(step)) + "/" + std::to_string(op % 12) + " ";
    // Judged absent counts as own: what appears there later is judged again on the writing handle.
    const bool judgedOwn = update::isOwnFile(state.target) && !state.target.folder;
    const bool failsOther = op & 0x80;  // the system call fails with an error that is not "in use"

    if (step == PlacementStep::writeInPlace) {
      FUZZ_CHECK(judgedOwn && !state.target.readOnly && !state.target.hidden && !state.target.system, trace);
    }
    if (step == PlacementStep::removeForeign) FUZZ_CHECK(state.target.exists && !judgedOwn, trace);
    if (step == PlacementStep::failForeign) FUZZ_CHECK(!judgedOwn, trace);

    bool done = true;
    switch (step) {
      case PlacementStep::refuse:
        refusedFirst = steps == 0;
        error = openError("Access is denied.");
        break;
      case PlacementStep::replace:
      case PlacementStep::retryReplace:
        // A rename onto a held, read-only or folder target is refused; "in use" for all three.
        if (!failsOther && !(fs.exists && (fs.held || fs.readOnly || fs.folder))) {
          fs = Entry();
          fs.exists = true;
          replaced = true;
          break;
        }
        ++state.failedReplacements;
        state.inUse = !failsOther;
        done = false;
        break;
      case PlacementStep::removeForeign:
        // The name goes by handle; a link goes itself, what it points to is not touched.
        if (fs.exists && !fs.held && !failsOther) {
          fs = Entry();
          state.target = TargetAttributes();
          done = false;
          break;
        }
        state.removalFailed = true;
        state.inUse = fs.exists && fs.held && !failsOther;
        if (!state.inUse) {
          error = openError("The system cannot find the file specified.");
          break;
        }
        done = false;
        break;
      case PlacementStep::writeInPlace: {
        // Opened for writing, sharing reading and writing, then judged again on that handle.
        if (!fs.exists || fs.folder) {
          error = openError("The system cannot find the file specified.");
          break;
        }
        const TargetAttributes now = judge(fs);
        if (!update::isOwnFile(now)) {
          error = update::foreignHeldError(target, now);
          break;
        }
        if (now.readOnly || now.hidden || now.system) {
          error = openError("Access is denied.");
          break;
        }
        FUZZ_CHECK(trulyOwn(fs), trace);
        FUZZ_CHECK(!replaced, trace);
        written = true;
        break;
      }
      case PlacementStep::failForeign:
        error = update::foreignHeldError(target, state.target);
        break;
      case PlacementStep::fail:
        error = openError("The process cannot access the file because it is being used by another process.");
        break;
    }
    if (done) break;
  }

  FUZZ_CHECK(replaced + written + !error.empty() == 1, trace, error);
  if (!error.empty()) {
    FUZZ_CHECK(error.find(target) != std::string::npos, trace, error);
    FUZZ_CHECK(error.find("(it )") == std::string::npos, trace, error);
  }
  // The service's own read-only, hidden or system file keeps its content and its attribute.
  if (start.exists && !start.unreadable && !start.folder && !start.link && start.links == 1 && !start.foreignOwner &&
      (start.readOnly || start.hidden || start.system)) {
    FUZZ_CHECK(refusedFirst, trace);
  }
  if (!scripted) {
    // Nothing changed under the loop: a free target is replaced, an own one held by a reader
    // gets the content in place, a foreign held one is left with an error.
    const bool flagged = start.readOnly || start.hidden || start.system;
    if (!start.exists) FUZZ_CHECK(replaced, trace);
    if (trulyOwn(start) && !flagged) FUZZ_CHECK(start.held ? written : replaced, trace);
    if (start.exists && !trulyOwn(start) && start.held) FUZZ_CHECK(!replaced && !written, trace, error);
  }
  return 0;
}
