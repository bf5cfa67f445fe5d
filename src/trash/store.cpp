/*
 * Keeps trashed items as one JSON file per entry plus index.json, a list of summaries sorted
 * newest first, and adds, reads, lists and removes them. Functions ending in "Locked" expect the
 * caller to hold trashMutex(), which guards the kept index, the kept item texts and the tag key
 * cache. Calls that read or change entries run migrateLegacyTrashLocked first, then reach the
 * index through indexLocked, which parses the file only when it has changed. An append writes
 * entry files before the index, and index writes end in writeKeptIndexLocked. While a thread holds
 * a TrashIndexWriteLater, its appended items can wait in memory and reach the file in one later
 * write.
 */
#include "trash/store.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "trash/paths.h"
#include "trash/store_internal.h"
#include "trash/trash_in.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

namespace {

// The index as last read or written, by the identity of the file it came from, so that a
// listing of an unchanged index parses nothing. Guarded by trashMutex().
struct KeptIndex {
  // Empty while no index is kept; otherwise compared with TrashIndexPath(), so that a changed data
  // directory is noticed.
  std::string path;
  // Taken from the file the index was read from or written to; indexLocked uses the kept index
  // only while the file on disk still has it.
  filesys::FileStatus status;
  // Handed out only as const; changed in place only while nothing else holds it.
  std::shared_ptr<TrashIndex> index;
  // The ids of index->Items, while `ids_known`.
  std::unordered_set<std::string> ids;
  // The ids are gathered at the first append after a read or save, since listings have no use for
  // them; upsertSorted keeps them up to date afterwards.
  bool ids_known = false;
  // Items appended while index.json is written later (TrashIndexWriteLater): listed from
  // here, their entry files flushed, not yet in the file. An index read again from its
  // file gets them back.
  std::vector<TrashIndexItem> unwritten;
};
KeptIndex& keptIndexLocked() {
  static auto* kept = new KeptIndex();
  return *kept;
}

// Replaces what is kept but leaves `unwritten` alone: the caller has either merged those items
// into `index` or clears the list itself.
void keepIndexLocked(const fs::path& path, const filesys::FileStatus& status, std::shared_ptr<TrashIndex> index) {
  KeptIndex& kept = keptIndexLocked();
  kept.path = path.string();
  kept.status = status;
  kept.index = std::move(index);
  kept.ids.clear();
  kept.ids_known = false;
}

// Makes the next indexLocked read the file again. The waiting items stay in `unwritten`, which is
// how they get back into the index read then.
void forgetIndexLocked() {
  KeptIndex& kept = keptIndexLocked();
  kept.path.clear();
  kept.index.reset();
  kept.ids.clear();
  kept.ids_known = false;
}

// Each thread's count of live TrashIndexWriteLater.
thread_local int indexWritesLater = 0;

// Each index item's text as last written, at its depth in the file (two levels down), so
// that a write encodes only the items that changed. Guarded by trashMutex().
struct EncodedItem {
  // The item the text was made from; a listed item that no longer equals it is encoded afresh.
  TrashIndexItem item;
  std::string text;
};
using EncodedItems = std::unordered_map<std::string, EncodedItem>;
EncodedItems& encodedItemsLocked() {
  static auto* items = new EncodedItems();
  return *items;
}

// The text TryEncodeJSONIndent gives for the whole index, put together from the kept item
// texts; what is kept afterwards is the items of this index.
core::Result<std::string> encodeTrashIndexLocked(const TrashIndex& index) {
  // The head and the brackets are written by hand here and must keep the layout of the indented
  // encoder, since the item texts are placed between them unchanged.
  EncodedItems& kept = encodedItemsLocked();
  EncodedItems next;
  next.reserve(index.Items.size());
  std::string out = "{\n  \"version\": " + std::to_string(index.Version) + ",\n  \"updatedAt\": ";
  core::AppendJSONString(out, index.UpdatedAt);
  out += ",\n  \"items\": [";
  for (std::size_t k = 0; k < index.Items.size(); ++k) {
    const TrashIndexItem& item = index.Items[k];
    const EncodedItem* hit = nullptr;
    // Looked up in `next` first, because a text used once has been moved out of `kept`: a second
    // equal item with the same id finds it here.
    if (auto n = next.find(item.ID); n != next.end() && n->second.item == item) {
      hit = &n->second;
    } else if (auto c = kept.find(item.ID); c != kept.end() && c->second.item == item) {
      hit = &(next[item.ID] = std::move(c->second));
    } else {
      auto encoded = core::TryEncodeJSONIndent(ToJSON(item));
      if (!encoded) return core::Fail(encoded.error());
      std::string text;
      text.reserve(encoded->size() + 64);
      // The item is encoded as if it stood at the top level, so each line after its first gets
      // four more spaces. JSON strings hold line breaks only in escaped form, so a raw newline is
      // layout and no item text is altered.
      for (char ch : *encoded) {
        text.push_back(ch);
        if (ch == '\n') text += "    ";
      }
      hit = &(next[item.ID] = EncodedItem{item, std::move(text)});
    }
    out += k == 0 ? "\n    " : ",\n    ";
    out += hit->text;
  }
  // An index without items closes its list on the same line, as "items": [].
  out += index.Items.empty() ? "]\n}" : "\n  ]\n}";
  // Texts of items no longer listed are let go here, so the kept texts do not outgrow the index.
  kept = std::move(next);
  return out;
}

std::string newTrashID() { return "trash-" + core::GenerateID(); }

void trimField(std::string& s) { s = std::string(core::TrimSpace(s)); }

// Equal times count as neither before the other, so the stable sort and the merge leave such items
// in the order they had.
bool newerFirst(const TrashIndexItem& a, const TrashIndexItem& b) { return a.DeletedAt > b.DeletedAt; }

// Puts the items into the index's items, sorted newest first, where a stable sort of them
// appended would put them; an item whose id is listed replaces that one where it stands
// first. `ids` are the ids listed, and afterwards those of the new items too.
void upsertSorted(std::vector<TrashIndexItem>& sorted, std::unordered_set<std::string>& ids,
                  std::vector<TrashIndexItem> items) {
  // A replaced item may carry another deletion time and so stand in the wrong place; then the
  // whole list is sorted again. Without a replacement, `sorted` is still in order and a merge is
  // enough.
  bool replaced = false;
  std::vector<TrashIndexItem> added;
  added.reserve(items.size());
  for (TrashIndexItem& item : items) {
    if (ids.contains(item.ID)) {
      auto at = std::find_if(sorted.begin(), sorted.end(), [&](const TrashIndexItem& i) { return i.ID == item.ID; });
      if (at != sorted.end()) {
        *at = std::move(item);
        replaced = true;
        continue;
      }
    }
    ids.insert(item.ID);
    added.push_back(std::move(item));
  }
  const auto old_end = static_cast<std::ptrdiff_t>(sorted.size());
  if (!replaced) std::stable_sort(added.begin(), added.end(), newerFirst);
  std::move(added.begin(), added.end(), std::back_inserter(sorted));
  if (replaced) {
    std::stable_sort(sorted.begin(), sorted.end(), newerFirst);
  } else {
    // Both halves are sorted by now, and on equal times the merge takes the older half first. With
    // times 05, 03 listed and 04, 03 added, the result is 05, 04, the listed 03, the added 03.
    std::inplace_merge(sorted.begin(), sorted.begin() + old_end, sorted.end(), newerFirst);
  }
}

std::unordered_set<std::string> idsOf(const std::vector<TrashIndexItem>& items) {
  std::unordered_set<std::string> ids;
  ids.reserve(items.size());
  for (const TrashIndexItem& i : items) ids.insert(i.ID);
  return ids;
}

// Items not yet written into the file go into an index read from it.
void addUnwrittenLocked(TrashIndex& index) {
  // The items are copied, not moved, out of the waiting list: they go on waiting until a write of
  // the index clears them. An item the file already lists is replaced by id, not doubled.
  const std::vector<TrashIndexItem>& unwritten = keptIndexLocked().unwritten;
  if (unwritten.empty()) return;
  std::unordered_set<std::string> ids = idsOf(index.Items);
  upsertSorted(index.Items, ids, unwritten);
}

// The index, kept or read; a missing file reads as version 2 without items.
core::Result<std::shared_ptr<const TrashIndex>> indexLocked() {
  const fs::path path = TrashIndexPath();
  KeptIndex& kept = keptIndexLocked();
  if (!kept.path.empty() && kept.path != path.string()) kept.unwritten.clear();  // another data directory
  // The status is taken before the bytes. If the file is replaced in between, the kept status is
  // the older one, the next call sees a difference and reads again; the other order could keep old
  // content under the new status.
  auto status = filesys::StatPath(path);
  if (!status) {
    if (status.error().Has(core::kNotExist)) {
      // This index is returned without being kept, so its pointer differs from the kept one.
      // addIndexItemsLocked and writeWaitingIndexLocked tell the missing file by that and save a
      // whole index.
      auto empty = std::make_shared<TrashIndex>();
      empty->Version = kTrashIndexVersion;
      addUnwrittenLocked(*empty);
      return std::shared_ptr<const TrashIndex>(std::move(empty));
    }
    return core::Fail(status.error());
  }
  if (kept.index && kept.path == path.string() && kept.status.SameFile(*status)) return kept.index;
  auto bytes = filesys::ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseOrderedJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  auto index = TrashIndexFromJSON(*parsed);
  if (!index) return core::Fail(index.error());
  // upsertSorted merges into a list it takes to be sorted, so the order of the file is not relied
  // on.
  sortTrashIndexItemsByDeletedAt(index->Items);
  addUnwrittenLocked(*index);
  auto shared = std::make_shared<TrashIndex>(std::move(*index));
  keepIndexLocked(path, *status, shared);
  return std::shared_ptr<const TrashIndex>(std::move(shared));
}

// Writes the kept index into index.json as it stands (the items waiting for it included).
core::Status writeKeptIndexLocked() {
  KeptIndex& kept = keptIndexLocked();
  const fs::path path = TrashIndexPath();
  // Done before anything can fail, so tag keys gathered from the earlier index are dropped even
  // when the write does not succeed.
  dropTrashedTagKeysLocked();
  if (!kept.index || kept.path != path.string()) return core::Fail("the trash index is not kept");
  // A listing that still holds the index reads it outside the lock: it keeps its copy.
  if (kept.index.use_count() > 1) kept.index = std::make_shared<TrashIndex>(*kept.index);
  TrashIndex& index = *kept.index;
  // From here the index is changed in place, which the copy above allows: no listing shares this
  // object any more.
  if (index.Version == 0) index.Version = kTrashIndexVersion;
  index.UpdatedAt = core::FormatRFC3339Nano(core::Now());
  auto encoded = encodeTrashIndexLocked(index);
  if (!encoded) return core::Fail(encoded.error());
  // After a failed write the kept index would claim more than the file holds, so it is forgotten
  // and the next call reads the file. Items in `unwritten` stay there for a later write.
  if (auto st = core::AtomicWriteFile(path, *encoded, 0644); !st) {
    forgetIndexLocked();
    return st;
  }
  // The write changed the file's identity; without its new status the next indexLocked would parse
  // what was just written. If the status cannot be had, the index is forgotten and read again.
  auto status = filesys::StatPath(path);
  if (!status) {
    forgetIndexLocked();
  } else {
    kept.status = *status;
  }
  // The text just written included these items, so nothing waits any longer.
  kept.unwritten.clear();
  return {};
}

// Writes the items waiting for index.json; an index no longer kept is read again with them.
core::Status writeWaitingIndexLocked() {
  auto current = indexLocked();
  if (!current) return core::Fail(current.error());
  KeptIndex& kept = keptIndexLocked();
  // The same pointer means that the file exists and its index is kept, waiting items included.
  // Otherwise the index was made up for a missing file and has to be saved as a new one.
  if (kept.index && kept.index.get() == current->get()) {
    // Gives up this function's own hold, which would otherwise count as a listing in
    // writeKeptIndexLocked and force a copy of the whole index.
    current->reset();
    return writeKeptIndexLocked();
  }
  return saveTrashIndexLocked(**current);
}

// Adds the items to the index: written at once, or later while this thread holds a
// TrashIndexWriteLater.
core::Status addIndexItemsLocked(std::vector<TrashIndexItem> items) {
  auto current = indexLocked();
  if (!current) return core::Fail(current.error());
  KeptIndex& kept = keptIndexLocked();
  if (!kept.index || kept.index.get() != current->get()) {
    // There is no file to keep the index of: it is written whole.
    TrashIndex next = **current;
    std::unordered_set<std::string> ids = idsOf(next.Items);
    upsertSorted(next.Items, ids, std::move(items));
    return saveTrashIndexLocked(std::move(next));
  }
  // Released before use_count is read, so that only holders outside this function cause a copy.
  current->reset();
  if (kept.index.use_count() > 1) kept.index = std::make_shared<TrashIndex>(*kept.index);
  if (!kept.ids_known) {
    kept.ids = idsOf(kept.index->Items);
    kept.ids_known = true;
  }
  const bool later = indexWritesLater > 0;
  // Must come before upsertSorted, which moves the items away.
  if (later) kept.unwritten.insert(kept.unwritten.end(), items.begin(), items.end());
  upsertSorted(kept.index->Items, kept.ids, std::move(items));
  if (later) {
    // No index write happens on this path, so the tag keys are dropped here. The file and its kept
    // status are unchanged, so indexLocked goes on returning the kept index with the new items in
    // it.
    dropTrashedTagKeysLocked();
    return {};
  }
  return writeKeptIndexLocked();
}

// The legacy single-file trash: a JSON list of entries.
core::Result<std::vector<TrashIndexItem>> migrateLegacyFileLocked(bool* found) {
  *found = false;
  std::vector<TrashIndexItem> items;
  auto bytes = filesys::ReadFileBytes(TrashFilePath());
  if (!bytes) {
    // No legacy file is the usual case: no items, no error, and `found` stays false so that the
    // caller renames nothing.
    if (bytes.error().Has(core::kNotExist)) return items;
    return core::Fail(bytes.error());
  }
  *found = true;
  auto parsed = core::ParseOrderedJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  // A JSON null counts as an empty list; other values that are not arrays are refused, which ends
  // the migration before an index is written.
  if (!parsed->is_array() && !parsed->is_null()) {
    return core::Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into trash entries",
                      std::string(core::kInvalid));
  }
  std::vector<TrashEntry> legacy;
  if (parsed->is_array()) {
    for (const core::OrderedJson& j : *parsed) {
      auto e = TrashEntryFromJSON(j);
      if (!e) return core::Fail(e.error());
      legacy.push_back(std::move(*e));
    }
  }
  for (TrashEntry& e : legacy) {
    // The id names the entry's file, so an entry without one needs it before it is saved. The
    // snapshot is wrapped next, so the file already holds the envelope form.
    if (core::TrimSpace(e.ID).empty()) e.ID = newTrashID();
    e.Snapshot = wrapTrashSnapshot(e);
    if (auto st = saveTrashEntryLocked(e); !st) return core::Fail(st.error());
    items.push_back(trashIndexItemFromEntry(e));
  }
  return items;
}

// True when `a` is the later one, which puts the newest first. The times are compared as text;
// that is time order for RFC 3339 stamps of the same offset and precision, and an empty time goes
// last.
bool lessDeletedAt(const std::string& a, const std::string& b) { return a > b; }

}  // namespace

// Made at first use and never destroyed, so it can still be locked while the process is shutting
// down.
TrashMutex& trashMutex() {
  static auto* mu = new TrashMutex();
  return *mu;
}

namespace {

// Guarded by trashMutex().
struct TagKeyCache {
  std::string trash_dir;  // empty while nothing is kept
  std::set<std::string> keys;
  uint64_t generation = 0;
};
TagKeyCache& tagKeyCacheLocked() {
  static auto* cache = new TagKeyCache();
  return *cache;
}

}  // namespace

// Null when nothing is kept or the keys belong to another trash directory. The pointer leads into
// the cache itself, so it must not be used after the lock is let go, nor after a keep or drop.
const std::set<std::string>* cachedTrashedTagKeysLocked() {
  const TagKeyCache& c = tagKeyCacheLocked();
  return !c.trash_dir.empty() && c.trash_dir == TrashDir().string() ? &c.keys : nullptr;
}

// `generation` is the number read with trashedTagKeyGenerationLocked before the keys were
// gathered. If a drop has raised it since, the keys may be out of date and are thrown away.
void keepTrashedTagKeysLocked(std::set<std::string> keys, uint64_t generation) {
  TagKeyCache& c = tagKeyCacheLocked();
  if (c.generation != generation) return;  // an index write came in between
  c.trash_dir = TrashDir().string();
  c.keys = std::move(keys);
}

uint64_t trashedTagKeyGenerationLocked() { return tagKeyCacheLocked().generation; }

// The generation goes up even when nothing is kept, so that keys being gathered at this moment are
// refused when they arrive.
void dropTrashedTagKeysLocked() {
  TagKeyCache& c = tagKeyCacheLocked();
  c.trash_dir.clear();
  c.keys.clear();
  ++c.generation;
}

void sortTrashEntries(std::vector<TrashEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TrashEntry& a, const TrashEntry& b) { return lessDeletedAt(a.DeletedAt, b.DeletedAt); });
}

void sortTrashIndexItemsByDeletedAt(std::vector<TrashIndexItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const TrashIndexItem& a, const TrashIndexItem& b) {
    return lessDeletedAt(a.DeletedAt, b.DeletedAt);
  });
}

// Trims each id and leaves out blanks and repeats, keeping the order of first mention: " a", "b",
// "a", "" gives "a", "b".
std::vector<std::string> cleanStringList(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : ids) {
    std::string id(core::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Passes the envelope through the step registered for its kind. The steps here return it
// unchanged, and a kind without one passes as it is, so an unknown kind is no error.
core::Result<TrashSnapshotEnvelope> migrateTrashEnvelope(TrashSnapshotEnvelope env) {
  // Filled once, before any caller can reach it; read only afterwards.
  static const auto* migrators = [] {
    auto* m = new std::map<std::string, TrashEnvelopeMigrator, std::less<>>();
    const TrashEnvelopeMigrator noop = [](TrashSnapshotEnvelope e) -> core::Result<TrashSnapshotEnvelope> {
      return e;
    };
    for (const char* kind : {"note", "tag", "folder", "resource", "mindmap", "mindmapCard", "cardDeck"}) {
      (*m)[kind] = noop;
    }
    return m;
  }();
  auto it = migrators->find(env.Kind);
  if (it == migrators->end()) return env;
  return it->second(std::move(env));
}

// Brings both forms of a stored snapshot to an envelope: one that parses with a payload has its
// blank fields filled from the entry, and any other text becomes the payload of a version 1
// envelope. Wrapping an already wrapped snapshot therefore does not nest it.
core::Result<TrashSnapshotEnvelope> normalizeTrashEnvelope(const TrashEntry& e) {
  TrashSnapshotEnvelope env;
  bool has_payload = false;
  std::optional<TrashSnapshotEnvelope> stored;
  if (!e.Snapshot.empty()) {
    // Parsing alone is not enough: a bare snapshot such as {"a":1} has no payload of its own and
    // must become the payload as a whole.
    if (auto parsed = TrashEnvelopeFromJSON(e.Snapshot, &has_payload); parsed && has_payload) {
      stored = std::move(*parsed);
    }
  }
  if (stored) {
    env = std::move(*stored);
    if (env.SnapshotVersion == 0) env.SnapshotVersion = 1;
    if (env.Kind.empty()) env.Kind = e.Kind;
    if (env.SourceID.empty()) env.SourceID = e.SourceID;
    if (env.DeletedAt.empty()) env.DeletedAt = e.DeletedAt;
  } else {
    env.SnapshotVersion = 1;
    env.Kind = e.Kind;
    env.SourceID = e.SourceID;
    env.DeletedAt = e.DeletedAt;
    env.Payload = e.Snapshot;
  }
  return migrateTrashEnvelope(std::move(env));
}

// Has no way to report failure: if the envelope cannot be migrated, the snapshot goes unmigrated
// into a version 1 envelope, so its text is kept.
std::string wrapTrashSnapshot(const TrashEntry& e) {
  if (auto env = normalizeTrashEnvelope(e)) return core::EncodeJSON(ToJSON(*env));
  TrashSnapshotEnvelope bare;
  bare.SnapshotVersion = 1;
  bare.Kind = e.Kind;
  bare.SourceID = e.SourceID;
  bare.DeletedAt = e.DeletedAt;
  bare.Payload = e.Snapshot;
  return core::EncodeJSON(ToJSON(bare));
}

core::Result<std::string> TrashSnapshotPayload(const TrashEntry& e) {
  auto env = normalizeTrashEnvelope(e);
  if (!env) return core::Fail(env.error());
  return env->Payload;
}

// `out` is assigned only after the payload has parsed, so on failure it keeps what it held. The
// overload below does the same for core::Json.
core::Status DecodeTrashSnapshot(const TrashEntry& e, core::OrderedJson& out) {
  auto payload = TrashSnapshotPayload(e);
  if (!payload) return core::Fail(payload.error());
  auto parsed = core::ParseOrderedJSON(*payload);
  if (!parsed) return core::Fail(parsed.error());
  out = std::move(*parsed);
  return {};
}

core::Status DecodeTrashSnapshot(const TrashEntry& e, core::Json& out) {
  auto payload = TrashSnapshotPayload(e);
  if (!payload) return core::Fail(payload.error());
  auto parsed = core::ParseJSON(*payload);
  if (!parsed) return core::Fail(parsed.error());
  out = std::move(*parsed);
  return {};
}

// An existing index.json is the sign that the migration is done, so later calls cost one file
// status. Without it the items of both older forms are gathered and saved as one index, which is
// written even when there are none.
core::Status migrateLegacyTrashLocked() {
  if (filesys::StatPath(TrashIndexPath())) return {};
  auto interim = carryInterimTrashLocked();
  if (!interim) return core::Fail(interim.error());
  bool legacy_found = false;
  auto legacy = migrateLegacyFileLocked(&legacy_found);
  if (!legacy) return core::Fail(legacy.error());
  TrashIndex index;
  index.Version = kTrashIndexVersion;
  index.Items = std::move(*interim);
  index.Items.insert(index.Items.end(), legacy->begin(), legacy->end());
  addUnwrittenLocked(index);  // the file went while items waited for it
  if (auto st = saveTrashIndexLocked(std::move(index)); !st) return st;
  // The older forms are retired only after the index is saved. A failure before that leaves them
  // in place, and the next call starts over from them.
  retireInterimTrashIndexLocked();
  if (legacy_found) {
    // The index exists now, so a failed rename cannot make the migration run again.
    std::error_code ec;
    fs::rename(TrashFilePath(), TrashDir() / "trash.json.migrated", ec);
  }
  return {};
}

core::Result<TrashIndex> loadTrashIndexLocked() {
  auto index = indexLocked();
  if (!index) return core::Fail(index.error());
  return **index;
}

// Replaces the whole index. The waiting list is cleared without being looked at, so `index` must
// already hold those items, as one from indexLocked or after addUnwrittenLocked does.
core::Status saveTrashIndexLocked(TrashIndex index) {
  if (index.Version == 0) index.Version = kTrashIndexVersion;
  sortTrashIndexItemsByDeletedAt(index.Items);
  const fs::path path = TrashIndexPath();
  // The blank status is only a placeholder: the write below sets the real one or forgets the
  // index.
  keepIndexLocked(path, filesys::FileStatus{}, std::make_shared<TrashIndex>(std::move(index)));
  keptIndexLocked().unwritten.clear();
  return writeKeptIndexLocked();
}

// Counted per thread, so appends of other threads still write at once. The waiting list is shared,
// though, and such a write takes the waiting items along.
TrashIndexWriteLater::TrashIndexWriteLater() { ++indexWritesLater; }

TrashIndexWriteLater::~TrashIndexWriteLater() {
  // The count goes down in every case, but only the outermost scope of the thread writes, and an
  // abandoned one leaves the items waiting.
  if (--indexWritesLater > 0 || abandoned_) return;
  std::lock_guard lock(trashMutex());
  // A destructor cannot return the result, so it is dropped; a caller that needs to know calls
  // Write() before the scope ends.
  if (!keptIndexLocked().unwritten.empty()) (void)writeWaitingIndexLocked();
}

// Does not end the deferral: appends made after it in the same scope wait again.
core::Status TrashIndexWriteLater::Write() {
  std::lock_guard lock(trashMutex());
  if (keptIndexLocked().unwritten.empty()) return {};
  return writeWaitingIndexLocked();
}

void ForgetKeptTrashIndexForTest() {
  std::lock_guard lock(trashMutex());
  forgetIndexLocked();
  keptIndexLocked().unwritten.clear();
}

// The snapshot comes back in envelope form whatever form the file has; the file itself is not
// rewritten. A missing file is reported as kNotExist, which the callers test for.
core::Result<TrashEntry> loadTrashEntryLocked(std::string_view id) {
  auto bytes = filesys::ReadFileBytes(TrashEntryPath(id));
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseOrderedJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  auto e = TrashEntryFromJSON(*parsed);
  if (!e) return core::Fail(e.error());
  auto env = normalizeTrashEnvelope(*e);
  if (!env) return core::Fail(env.error());
  e->Snapshot = core::EncodeJSON(ToJSON(*env));
  return e;
}

// Writes the entry's file only, over one of the same id; listing the entry in the index is left to
// the caller.
core::Status saveTrashEntryLocked(const TrashEntry& e) {
  if (auto st = core::CreateDirectories(TrashEntriesDir(), 0755); !st) return st;
  auto encoded = core::TryEncodeJSONIndent(ToJSON(e));
  if (!encoded) return core::Fail(encoded.error());
  return core::AtomicWriteFile(TrashEntryPath(e.ID), *encoded, 0644);
}

core::Result<std::vector<TrashEntry>> loadTrashEntriesLocked() {
  if (auto st = migrateLegacyTrashLocked(); !st) return core::Fail(st.error());
  auto index = indexLocked();
  if (!index) return core::Fail(index.error());
  std::vector<TrashEntry> out;
  out.reserve((*index)->Items.size());
  for (const TrashIndexItem& item : (*index)->Items) {
    auto e = loadTrashEntryLocked(item.ID);
    if (!e) {
      // An indexed entry whose file is gone is left out, while any other failure ends the whole
      // listing instead of returning a part of it.
      if (e.error().Has(core::kNotExist)) continue;
      return core::Fail(e.error());
    }
    out.push_back(std::move(*e));
  }
  // The index order comes from the index items; this sorts by the times in the entry files
  // themselves.
  sortTrashEntries(out);
  return out;
}

core::Result<TrashEntry> AppendTrashEntry(TrashEntry e) {
  std::vector<TrashEntry> one;
  one.push_back(std::move(e));
  auto stored = AppendTrashEntries(std::move(one));
  if (!stored) return core::Fail(stored.error());
  return std::move(stored->front());
}

// Returns as many entries as it was given, in the same order, each as it is stored. All of them
// are checked and encoded before the first file is written, so a bad entry fails the batch with
// nothing written.
core::Result<std::vector<TrashEntry>> AppendTrashEntries(std::vector<TrashEntry> entries) {
  if (entries.empty()) return entries;
  std::lock_guard lock(trashMutex());
  if (auto st = migrateLegacyTrashLocked(); !st) return core::Fail(st.error());
  // The new entries' files; an id stored already (or earlier in the batch) writes nothing.
  std::vector<std::size_t> fresh;
  std::vector<std::string> texts;
  std::map<std::string, std::size_t, std::less<>> batch_ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TrashEntry& e = entries[i];
    if (core::TrimSpace(e.ID).empty()) e.ID = newTrashID();
    if (core::TrimSpace(e.DeletedAt).empty()) e.DeletedAt = core::FormatRFC3339(core::Now());
    // Trimmed before the lookups below and before wrapping, so that the id compared is the one
    // stored and the envelope takes the trimmed kind and source id.
    for (std::string* s : {&e.ID, &e.Kind, &e.Title, &e.SourceID, &e.Subtype, &e.GroupID, &e.GroupTitle,
                           &e.SearchText, &e.Description}) {
      trimField(*s);
    }
    e.Snapshot = wrapTrashSnapshot(e);
    if (auto earlier = batch_ids.find(e.ID); earlier != batch_ids.end()) {
      // Takes the earlier entry as it stands now, which may itself have been replaced by the
      // stored one.
      e = entries[earlier->second];
      continue;
    }
    batch_ids.emplace(e.ID, i);
    // The stored entry wins over the new one, so appending the same id again changes nothing and
    // returns what the first call stored.
    if (auto stored = loadTrashEntryLocked(e.ID); stored && !stored->ID.empty()) {
      e = std::move(*stored);
      continue;
    } else if (!stored && !stored.error().Has(core::kNotExist)) {
      // A file that exists but cannot be read is not taken as free: the batch fails and the file
      // is not overwritten.
      return core::Fail(stored.error());
    }
    auto encoded = core::TryEncodeJSONIndent(ToJSON(e));
    if (!encoded) return core::Fail(encoded.error());
    fresh.push_back(i);
    texts.push_back(std::move(*encoded));
  }
  if (fresh.empty()) return entries;
  if (auto st = core::CreateDirectories(TrashEntriesDir(), 0755); !st) return core::Fail(st.error());
  std::vector<fs::path> paths;
  paths.reserve(fresh.size());
  for (std::size_t i : fresh) paths.push_back(TrashEntryPath(entries[i].ID));
  std::vector<core::FileReplacement> files;
  files.reserve(fresh.size());
  for (std::size_t k = 0; k < fresh.size(); ++k) files.push_back({paths[k], texts[k]});
  if (auto st = core::AtomicWriteFiles(files, 0644); !st) {
    // None of these existed: what was written of them goes again.
    for (const fs::path& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    return core::Fail(st.error());
  }
  // Entry files without their index items are what a stop here leaves; the check's repair
  // rebuilds the index from the entry files, so the index is written once for the batch.
  if (trashCrashPoint("entries saved")) return core::Fail(trashStoppedAfter("entries saved"));
  std::vector<TrashIndexItem> items;
  items.reserve(fresh.size());
  for (std::size_t i : fresh) items.push_back(trashIndexItemFromEntry(entries[i]));
  if (auto st = addIndexItemsLocked(std::move(items)); !st) return core::Fail(st.error());
  dropTrashedTagKeysLocked();
  return entries;
}

// Reads the entry's file without consulting the index, so an entry whose file was saved but not
// yet listed is found too.
core::Result<TrashEntry> GetTrashEntry(std::string_view id) {
  std::lock_guard lock(trashMutex());
  if (auto st = migrateLegacyTrashLocked(); !st) return core::Fail(st.error());
  return loadTrashEntryLocked(id);
}

// Entries come in the order of the cleaned ids. Ids without a file are skipped, so the result can
// be shorter than `ids` and must not be matched to it by position.
core::Result<std::vector<TrashEntry>> GetTrashEntries(const std::vector<std::string>& ids) {
  std::lock_guard lock(trashMutex());
  if (auto st = migrateLegacyTrashLocked(); !st) return core::Fail(st.error());
  std::vector<TrashEntry> out;
  for (const std::string& id : cleanStringList(ids)) {
    auto e = loadTrashEntryLocked(id);
    if (!e) {
      if (e.error().Has(core::kNotExist)) continue;
      return core::Fail(e.error());
    }
    out.push_back(std::move(*e));
  }
  return out;
}

core::Result<std::vector<TrashEntry>> ListTrashEntries() {
  std::lock_guard lock(trashMutex());
  return loadTrashEntriesLocked();
}

core::Status RemoveTrashEntries(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lock(trashMutex());
  if (auto st = migrateLegacyTrashLocked(); !st) return st;
  std::set<std::string, std::less<>> gone;
  for (const std::string& raw : ids) {
    std::string id(core::TrimSpace(raw));
    if (!id.empty()) gone.insert(std::move(id));
  }
  // The files go before the index items. A stop in between leaves items without files, which
  // loadTrashEntriesLocked skips; the other order would leave files from which a repair could list
  // the removed entries again.
  for (const std::string& id : gone) {
    std::error_code ec;
    // A file already gone is no error, so a removal that failed halfway can be repeated with the
    // same ids.
    if (!fs::remove(TrashEntryPath(id), ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return core::Fail(core::SystemError("remove " + TrashEntryPath(id).string(), ec.value()));
    }
  }
  auto index = indexLocked();
  if (!index) return core::Fail(index.error());
  // Works on a copy, since a listing may still be reading the kept index. The copy includes the
  // items waiting to be written, so the save loses none of them.
  TrashIndex next = **index;
  std::erase_if(next.Items, [&](const TrashIndexItem& i) { return gone.contains(i.ID); });
  if (auto st = saveTrashIndexLocked(std::move(next)); !st) return st;
  dropTrashedTagKeysLocked();
  return {};
}

// Holds the lock only to get the index, then filters, sorts and cuts the page from that shared
// object. An append or removal meanwhile works on another copy, so the page shows one state of the
// trash.
core::Result<TrashIndexPage> ListTrashIndex(std::string_view kind, std::string_view query, std::string_view sort,
                                            std::string_view direction, int64_t offset, int64_t limit) {
  std::shared_ptr<const TrashIndex> index;
  {
    std::lock_guard lock(trashMutex());
    if (auto st = migrateLegacyTrashLocked(); !st) return core::Fail(st.error());
    auto loaded = indexLocked();
    if (!loaded) return core::Fail(loaded.error());
    index = std::move(*loaded);
  }
  // The kept index is changed in place only while nothing else holds it, so the page is
  // made from it after the lock is let go.
  TrashIndexPage page;
  // Counted before any filter, so the totals per kind stay the same whatever kind or query is
  // asked for.
  page.Counts["all"] = static_cast<int64_t>(index->Items.size());
  for (const TrashIndexItem& item : index->Items) ++page.Counts[item.Kind];

  const std::string_view want_kind = core::TrimSpace(kind);
  const bool any_kind = want_kind.empty() || want_kind == "all";
  const std::string q = core::TrimLower(query);
  // Pointers into index->Items, good for as long as `index` is held; only the items of the page
  // are copied.
  std::vector<const TrashIndexItem*> kept;
  kept.reserve(index->Items.size());
  std::string text;
  for (const TrashIndexItem& item : index->Items) {
    if (!any_kind && item.Kind != want_kind) continue;
    if (!q.empty()) {
      // The fields are joined by single spaces and searched as one text, so a query can run across
      // neighbours: title "Plan" with source id "n1" is found by "plan n1".
      text.clear();
      for (const std::string* s : {&item.ID, &item.Kind, &item.Subtype, &item.Title, &item.SourceID, &item.GroupID,
                                   &item.GroupTitle, &item.SearchText, &item.Description}) {
        if (s != &item.ID) text.push_back(' ');
        text += *s;
      }
      if (core::ToLower(text).find(q) == std::string::npos) continue;
    }
    kept.push_back(&item);
  }

  const std::string_view sort_key = core::TrimSpace(sort);
  const bool asc = core::TrimLower(direction) == "asc";
  // Any sort name other than "kind" and "title" means the deletion time, and any direction other
  // than "asc" means descending.
  auto key = [&](const TrashIndexItem* i) -> const std::string& {
    if (sort_key == "kind") return i->Kind;
    if (sort_key == "title") return i->Title;
    return i->DeletedAt;
  };
  // Stable over the index's newest-first order, so items with equal keys stay newest first in both
  // directions.
  std::stable_sort(kept.begin(), kept.end(), [&](const TrashIndexItem* a, const TrashIndexItem* b) {
    return asc ? key(a) < key(b) : key(a) > key(b);
  });

  page.Total = static_cast<int64_t>(kept.size());
  page.Offset = std::max<int64_t>(offset, 0);
  page.Limit = limit <= 0 ? kTrashListDefaultLimit : std::min(limit, kTrashListMaxLimit);
  // Comparing the distance from the offset avoids adding offset and limit, which could overflow.
  // Offset 40 and limit 20 of 50 items give the ten items 40 to 49; an offset past the end gives
  // no items but the true total.
  for (int64_t i = page.Offset; i < page.Total && i - page.Offset < page.Limit; ++i) {
    page.Items.push_back(*kept[static_cast<std::size_t>(i)]);
  }
  return page;
}

}  // namespace tarnwick::trash
