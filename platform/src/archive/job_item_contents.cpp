// A job's items read once for a restore: each copy's contents as they
// come, and what the copy is to its item (qx/tree_compare.h,
// readJobItemContents).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive_internal.h"
#include "qx/archive.h"
#include "qx/tree_compare.h"

namespace qx {

namespace {

// The copies of each item read so far, by a digest of its path: 96 bits,
// so that two paths of a job never meet by chance, in a slot of 16 bytes
// per item whatever the length of its path. The slots are kept in 256
// parts, each grown by half again when four fifths of it are used: 20 to 30
// bytes an item, and a part that grows holds its old slots beside the new
// ones for a moment, never the whole table's. Runs are counted in 30 bits.
class CopiesSoFar {
 public:
  struct State {
    uint32_t run : 30;
    uint32_t whole : 1;
    uint32_t handed : 1;  // a copy was handed out as the one judged
  };
  struct Slot {
    uint64_t a;  // never 0 for a slot in use
    uint32_t b;
    State state;
  };
  static_assert(sizeof(Slot) == 16, "a slot per item");
  static constexpr uint32_t kNone = UINT32_MAX;

  // The slot of the item of `path`; `found` says whether a copy of it was
  // read before (a new item's slot is made). Valid until the next call.
  Slot& of(const std::string& path, bool& found) {
    Slot key;
    uint64_t fnv = 14695981039346656037ull;
    for (const char c : path) fnv = (fnv ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    key.a = fnv == 0 ? 1 : fnv;
    key.b = static_cast<uint32_t>(std::hash<std::string>()(path) >> 32);
    Part& part = m_parts[key.a >> 56];
    if ((part.used + 1) * 5 > part.slots.size() * 4) grow(part);
    Slot& slot = find(part, key);
    found = slot.a != 0;
    if (!found) {
      slot = key;
      slot.state = State{0, 0, 0};
      ++part.used;
    }
    return slot;
  }
  // Where the "has no end record" text of the copy judged so far of the
  // item of `slot` is kept, while that copy is cut short (kNone: none).
  uint32_t cutOf(const Slot& slot) const {
    const auto found = m_cut.find({slot.a, slot.b});
    return found == m_cut.end() ? kNone : found->second;
  }
  void setCut(const Slot& slot, uint32_t at) {
    if (at == kNone)
      m_cut.erase({slot.a, slot.b});
    else
      m_cut[{slot.a, slot.b}] = at;
  }

 private:
  struct Part {
    std::vector<Slot> slots;
    size_t used = 0;
  };
  static Slot& find(Part& part, const Slot& key) {
    const size_t size = part.slots.size();
    size_t at = static_cast<size_t>(((key.a & 0xFFFFFFFFu) * size) >> 32);
    while (part.slots[at].a != 0 && (part.slots[at].a != key.a || part.slots[at].b != key.b))
      at = at + 1 == size ? 0 : at + 1;
    return part.slots[at];
  }
  static void grow(Part& part) {
    std::vector<Slot> old(std::max<size_t>(64, part.slots.size() + part.slots.size() / 2), Slot{0, 0, State{0, 0, 0}});
    old.swap(part.slots);
    for (const Slot& slot : old)
      if (slot.a != 0) find(part, slot) = slot;
  }

  Part m_parts[256];
  // Few: the items whose copy judged so far is cut short.
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> m_cut;
};

}  // namespace

bool readJobItemContents(uint64_t jobId, const CopyContentsSink& onContents,
                         const std::function<void(ArchiveItem&, CopyVerdict, bool again)>& onCopy,
                         std::vector<std::string>& problems) {
  const archive_detail::JobRuns runs(jobId);
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) return false;
  CopiesSoFar copies;
  // The "has no end record" texts of copies cut short: those of a copy judged
  // so far stay here until a whole copy of a later run replaces it (then
  // emptied).
  std::vector<std::string> cut;
  // By process: the creation time of the file it last wrote to, which
  // tells its run.
  std::unordered_map<uint32_t, int64_t> createdAt;
  std::string longPath;
  // An item's path, without a copy of its name for the items that have no
  // other (the most).
  auto pathOf = [&longPath](const ArchiveItem& item) -> const std::string& {
    if ((item.portableFlags & kItemLongPathFlag) == 0) return item.name;
    longPath = item.path();
    return longPath;
  };
  auto cutText = [](const ArchiveItem& item) {
    return "pid " + std::to_string(item.pid) + ": item " + item.name + " has no end record";
  };
  // A copy replaces the one judged so far when it is whole and of a run no
  // earlier than that one's, or when neither is whole (the last copy then
  // stands): which copy an item is judged by, decided copy by copy.
  ArchiveItemReader reader([&](ArchiveItem& item) {
    const auto found = createdAt.find(item.pid);
    const uint32_t run = runs.runOf(item.pid, found == createdAt.end() ? 0 : found->second);
    const bool whole = !item.cutShort();
    bool known = false;
    CopiesSoFar::Slot& slot = copies.of(pathOf(item), known);
    CopiesSoFar::State& judged = slot.state;
    const bool seen = judged.handed != 0;
    const uint32_t judgedRun = judged.run;
    if (seen && !((whole && (!judged.whole || run >= judgedRun)) || (!whole && !judged.whole))) {
      const bool replaced = judged.whole && run < judgedRun;
      if (!whole && !replaced) cut.push_back(cutText(item));
      onCopy(item, replaced ? CopyVerdict::kReplaced : whole ? CopyVerdict::kSentAgain : CopyVerdict::kCutShort,
             false);
      return;
    }
    // The copy judged so far is replaced: its text stays unless a whole copy
    // of a later run replaced it.
    const uint32_t judgedCut = seen ? copies.cutOf(slot) : CopiesSoFar::kNone;
    if (judgedCut != CopiesSoFar::kNone && whole && run > judgedRun) cut[judgedCut].clear();
    judged.run = run & 0x3FFFFFFFu;
    judged.whole = whole ? 1 : 0;
    judged.handed = 1;
    copies.setCut(slot, whole ? CopiesSoFar::kNone : static_cast<uint32_t>(cut.size()));
    if (!whole) cut.push_back(cutText(item));
    onCopy(item, CopyVerdict::kJudged, seen);
  }, false);
  // A copy is the first of its item when no copy of it was met before its
  // first contents, ended or still open (another process may send the same
  // item meanwhile): the item is known from then on.
  uint64_t asked = UINT64_MAX;  // the item last asked about, and its answer
  bool first = true;
  reader.setContentsSink([&](const ArchiveItem& item, uint64_t offset, const char* bytes, uint64_t length) {
    if (asked != item.index) {
      bool known = false;
      copies.of(pathOf(item), known);
      first = !known;
      asked = item.index;
    }
    onContents(item, first, offset, bytes, length);
  });
  for (const ArchiveCatalogEntry& entry : entries) {
    ArchiveFileStatus status = archive_detail::readArchiveFile(
        entry, archiveFilePath(entry.archiveId), [&reader](const QxFrameHeader_t& h) { return reader.wants(h); },
        [&](const QxFrame& frame) {
          createdAt[frame.header.pid] = entry.createTime;
          reader.take(frame);
        });
    if (!status.damage.empty()) problems.push_back(archiveFilePath(entry.archiveId) + ": " + status.damage);
  }
  reader.finish();
  const std::vector<std::string> damage = reader.damage();
  problems.insert(problems.end(), damage.begin(), damage.end());
  for (std::string& text : cut)
    if (!text.empty()) problems.push_back(std::move(text));
  return true;
}

}  // namespace qx
