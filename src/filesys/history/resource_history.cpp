// Recording a revision: the comparison with the newest stored content, the throttle
// hand-off, the snapshot-or-patch decision and the entry writer.
#include "filesys/history/resource_history.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "core/revision.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/safe_id.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

// --- clock -------------------------------------------------------------------------------

namespace {

std::mutex g_clock_mu;
std::function<core::TimePoint()> g_clock;  // guarded by g_clock_mu; empty: system clock

}  // namespace

core::TimePoint historyNow() {
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock() : core::Now();
}

void SetResourceHistoryClockForTest(std::function<core::TimePoint()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

// --- per-resource lock -------------------------------------------------------------------

ResourceHistoryLock LockResourceHistory(std::string_view resource_id) {
  static auto* locks = new core::KeyedLockTable(core::LockRank::kResourceHistory);  // outlives timer threads at exit
  return locks->Lock(std::string(resource_id));
}

// --- the newest stored content --------------------------------------------------------------

namespace {

std::atomic<bool> g_content_cache_on{true};

// The canonical content of the newest entry of a few resources, as rebuilding it from its
// chain of entries gives it. A save compares against (and builds its patch on) that
// content, and rebuilding a large note's chain on every keystroke costs more than the
// rest of the save. An entry serves only while the newest entry is the same one: the
// same revision, path and hash in the index, and its payload file unchanged on disk.
struct NewestContent {
  int64_t revision = 0;
  std::string path;
  std::string hash;
  FileStatus status;
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const core::Json> value;  // null until a patch needed it parsed
  NoteTextTag tag;                          // the note build whose text `bytes` is
  // Whether `bytes` is an envelope (envelopeText), found once for a PDF domain's text,
  // whose every save compares with it; unknown otherwise.
  std::optional<bool> envelope;
  uint64_t used = 0;
};

class NewestContentCache {
 public:
  // Few entries: each holds a whole parsed note (megabytes at 10,000 blocks), and a
  // user types into one or two notes at a time.
  static constexpr std::size_t kMaxEntries = 4;
  // A PDF's save records its five domains one after another: they get room of their own
  // for two PDFs, or each save would push out the domain the next one needs.
  static constexpr std::size_t kMaxPDFDomainEntries = 10;
  // And as many bytes of their texts: a large PDF's annotations take megabytes, and the one
  // being edited is the one that needs its own.
  static constexpr std::size_t kMaxPDFDomainBytes = 24u << 20;

  std::optional<NewestContent> Get(const std::string& key, const ResourceHistoryEntry& e) {
    auto status = StatPath(DataDir() / fs::path(e.Path));
    if (!status) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    NewestContent& c = it->second;
    if (c.revision != e.HistoryRevision || c.path != e.Path || c.hash != e.Hash ||
        !c.status.SameFile(*status)) {
      entries_.erase(it);
      return std::nullopt;
    }
    c.used = ++tick_;
    return c;
  }

  void Put(const std::string& key, const ResourceHistoryEntry& e,
           std::shared_ptr<const std::string> bytes, std::shared_ptr<const core::Json> value,
           NoteTextTag tag = {}) {
    auto status = StatPath(DataDir() / fs::path(e.Path));
    if (!status) {
      Drop(key);
      return;
    }
    NewestContent c;
    c.revision = e.HistoryRevision;
    c.path = e.Path;
    c.hash = e.Hash;
    c.status = *status;
    c.bytes = std::move(bytes);
    c.tag = tag;
    std::shared_ptr<const core::Json> dropped;  // a whole note: freed outside the lock
    const bool pdf = isPDFDomainKey(key);
    // A PDF domain's value parsed takes about ten times its text (megabytes for a PDF's
    // annotations), and a PDF's saves are mostly staged: the next patch parses it when it
    // needs it.
    if (!pdf) c.value = std::move(value);
    if (pdf && c.bytes) c.envelope = envelopeText(*c.bytes);
    std::lock_guard lock(mu_);
    c.used = ++tick_;
    entries_[key] = std::move(c);
    const std::size_t limit = pdf ? kMaxPDFDomainEntries : kMaxEntries;
    for (;;) {
      std::size_t n = 0, bytes = 0;
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (isPDFDomainKey(it->first) != pdf) continue;
        ++n;
        if (it->second.bytes) bytes += it->second.bytes->size();
        if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (n <= limit && (!pdf || bytes <= kMaxPDFDomainBytes || n <= 1)) break;
      dropped = std::move(oldest->second.value);
      entries_.erase(oldest);
    }
  }

  // Keys are "<data dir>\0<type>\0<id>" (newestContentKey).
  static bool isPDFDomainKey(std::string_view key) {
    const auto a = key.find('\0');
    if (a == std::string_view::npos) return false;
    const auto b = key.find('\0', a + 1);
    return b != std::string_view::npos && isPDFHistoryType(key.substr(a + 1, b - a - 1));
  }

  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  bool Has(const std::string& key) {
    std::lock_guard lock(mu_);
    return entries_.contains(key);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, NewestContent> entries_;  // guarded by mu_
  uint64_t tick_ = 0;                                       // guarded by mu_
};

NewestContentCache& newestContents() {
  static auto* c = new NewestContentCache;  // flush timers may run at exit
  return *c;
}

std::string newestContentKey(std::string_view type, std::string_view id) {
  return pendingResourceHistoryFlushKey(DataDir().string(), type, id);
}

}  // namespace

void rememberNewestHistoryContent(std::string_view resource_type, std::string_view resource_id,
                                  const ResourceHistoryEntry& entry, std::string bytes,
                                  core::Json value, NoteTextTag tag) {
  if (!g_content_cache_on.load(std::memory_order_relaxed)) return;
  newestContents().Put(newestContentKey(resource_type, resource_id), entry,
                       std::make_shared<const std::string>(std::move(bytes)),
                       std::make_shared<const core::Json>(std::move(value)), tag);
  if (tag) noteHistoryContentStored(resource_id, tag);
}

void rememberNewestHistoryContent(std::string_view resource_type, std::string_view resource_id,
                                  const ResourceHistoryEntry& entry, std::string bytes,
                                  NoteTextTag tag) {
  if (!g_content_cache_on.load(std::memory_order_relaxed)) return;
  newestContents().Put(newestContentKey(resource_type, resource_id), entry,
                       std::make_shared<const std::string>(std::move(bytes)), nullptr, tag);
  if (tag) noteHistoryContentStored(resource_id, tag);
}

std::optional<KeptHistoryContent> keptNewestHistoryContent(std::string_view resource_type,
                                                           std::string_view resource_id,
                                                           const ResourceHistoryEntry& newest) {
  if (!historyFastPathOn()) return std::nullopt;
  auto hit = newestContents().Get(newestContentKey(resource_type, resource_id), newest);
  if (!hit) return std::nullopt;
  return KeptHistoryContent{std::move(hit->bytes), std::move(hit->value), hit->tag, hit->envelope};
}

void SetHistoryFastPathForTest(bool on) {
  g_content_cache_on.store(on, std::memory_order_relaxed);
  newestContents().Clear();
  forgetNoteCanonicalTexts();
}

bool historyFastPathOn() { return g_content_cache_on.load(std::memory_order_relaxed); }

bool newestHistoryContentKeptForTest(std::string_view resource_type, std::string_view resource_id) {
  return newestContents().Has(newestContentKey(resource_type, resource_id));
}

// --- records -----------------------------------------------------------------------------

core::OrderedJson ResourceHistoryEntryToJSON(const ResourceHistoryEntry& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = e.ID;
  j["resourceId"] = e.ResourceID;
  j["resourceType"] = e.ResourceType;
  if (e.CurrentRevision != 0) j["currentRevision"] = e.CurrentRevision;
  j["historyRevision"] = e.HistoryRevision;
  if (e.Revision != 0) j["revision"] = e.Revision;
  j["kind"] = e.Kind;
  j["path"] = e.Path;
  j["size"] = e.Size;
  j["hash"] = e.Hash;
  j["createdAt"] = e.CreatedAt;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  return j;
}

// --- settings and rules --------------------------------------------------------------------

HistorySettings normalizedHistorySettings() {
  return normalizeHistorySettings(LoadWorkspaceSettings().History);
}

bool isSnapshotHistoryReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "snapshot", "manual", "restore", "close", "import", "paste", "rewrite"};
  const std::string r = core::TrimLower(reason);
  for (std::string_view w : kWords) {
    if (r.find(w) != std::string::npos) return true;
  }
  return false;
}

bool snapshotIntervalElapsed(core::TimePoint now, const ResourceHistoryMeta& meta,
                             const HistorySettings& settings) {
  std::string_view text = core::TrimSpace(meta.LastSnapshotAt);
  if (text.empty()) return false;
  auto last = core::ParseRFC3339(text);
  if (!last) return false;
  const core::CivilTime a = core::ToCivil(*last);
  const core::CivilTime b = core::ToCivil(now);
  if (a.year != b.year || a.month != b.month || a.day != b.day) return true;
  return now - *last >= std::chrono::minutes(settings.SnapshotEveryMinutes);
}

bool shouldCreateSnapshot(const ResourceHistoryMeta& meta, const HistorySettings& settings,
                          std::string_view old_content, std::string_view reason,
                          std::string_view new_content, core::TimePoint now) {
  if (!settings.PatchEnabled || isSnapshotHistoryReason(reason)) return true;
  if (meta.CurrentRevision == 0) return true;
  if (meta.PatchCountSinceSnapshot >= settings.SnapshotEveryPatchCount) return true;
  if (!old_content.empty()) {
    const double oldSize = static_cast<double>(old_content.size());
    const double change = std::fabs(static_cast<double>(new_content.size()) - oldSize);
    if (change / oldSize > 0.3) return true;
  }
  return snapshotIntervalElapsed(now, meta, settings);
}

int64_t maxHistoryPatchPayloadBytes(int64_t new_content_size) {
  return std::max<int64_t>(65536, new_content_size / 2);
}

// --- the entry writer ------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_patches_from_ops{0};
}  // namespace

uint64_t notePatchesFromChangesForTest() { return g_patches_from_ops.load(std::memory_order_relaxed); }

core::Result<ResourceHistoryEntry> writeHistoryPayload(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view payload, std::string_view kind, int64_t history_revision,
    std::string_view created_at, std::string_view reason, int64_t last_snapshot_revision,
    int64_t patch_count_since_snapshot) {
  if (resource_id.empty()) return core::Fail("resource id is required");
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  auto meta = loadResourceHistoryMetaForWrite(resource_type, resource_id);
  if (!meta) return core::Fail(meta.error());
  const auto next_current = core::NextRevision(meta->CurrentRevision);
  if (!next_current) return core::Fail(historyRevisionOverflow(resource_id));
  const int64_t current = *next_current;
  // Never write over a stored entry: its file and row would silently change meaning.
  if (history_revision <= meta->HistoryRevision) {
    return core::Fail("history revision " + std::to_string(history_revision) +
                      " is already stored for " + std::string(resource_id));
  }

  auto rel = historyEntryRelativePath(resource_type, resource_id, history_revision, kind, false);
  if (!rel) return core::Fail(rel.error());
  const fs::path file = DataDir() / fs::path(*rel);
  if (auto st = core::AtomicWriteFile(file, payload, 0644); !st) return core::Fail(st.error());
  auto info = StatPath(file);
  if (!info) return core::Fail(info.error());

  ResourceHistoryEntry e;
  e.ID = std::string(resource_id) + ":" + std::to_string(history_revision);
  e.ResourceID = std::string(resource_id);
  e.ResourceType = std::string(resource_type);
  e.CurrentRevision = current;
  e.HistoryRevision = history_revision;
  e.Revision = history_revision;
  e.Kind = std::string(kind);
  e.Path = *rel;
  e.Size = info->size;
  e.Hash = core::SHA256Hex(payload);
  e.CreatedAt = std::string(created_at);
  e.Reason = std::string(reason);

  // A payload without its row would be found by the next rebuild as an entry nobody
  // stored; every index failure therefore takes the file away again.
  auto dropFile = [&] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  auto db = openHistoryDB();
  if (!db) {
    dropFile();
    return core::Fail(db.error());
  }
  const std::string now = core::FormatRFC3339(historyNow(), true);
  try {
    SQLite::Transaction tx(**db);
    if (auto st = writeHistoryEntryRows(**db, e, source_path, last_snapshot_revision, now); !st) {
      dropFile();
      return core::Fail(st.error());
    }
    tx.commit();
  } catch (const std::exception& ex) {
    dropFile();
    return core::Fail(std::string("write history entry: ") + ex.what());
  }
  db->reset();

  ResourceHistoryMeta next;
  next.ID = std::string(resource_id);
  next.Type = std::string(resource_type);
  next.CurrentRevision = current;
  next.HistoryRevision = history_revision;
  next.LastSnapshotRevision = last_snapshot_revision;
  next.PatchCountSinceSnapshot = patch_count_since_snapshot;
  next.UpdatedAt = now;
  next.LastSnapshotAt = kind == "snapshot" ? std::string(created_at) : meta->LastSnapshotAt;
  // The entry is committed; a stale meta.json is caught up with the index by the next
  // recording (loadResourceHistoryMetaForWrite), so this failure is not the save's.
  (void)writeResourceHistoryMeta(next);

  clearPendingResourceHistoryPatch(resource_type, resource_id);
  return e;
}

core::Result<ResourceHistoryEntry> saveHistoryEntry(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view old_content, std::string_view new_content, std::string_view kind,
    std::string_view reason, bool force_snapshot, const core::Json* old_value,
    const core::Json* new_value, const std::vector<JSONPatchOperation>* ops) {
  auto meta = loadResourceHistoryMetaForWrite(resource_type, resource_id);
  if (!meta) return core::Fail(meta.error());
  const HistorySettings settings = normalizedHistorySettings();
  const auto next_revision = core::NextRevision(meta->HistoryRevision);
  if (!next_revision) return core::Fail(historyRevisionOverflow(resource_id));
  const int64_t revision = *next_revision;
  const std::string created = core::FormatRFC3339(historyNow(), true);

  bool snapshot = kind == "snapshot" || force_snapshot || !settings.PatchEnabled;
  std::string patch;
  if (!snapshot) {
    // Values the caller does not have are parsed from their bytes, as the builder would.
    std::optional<core::Json> parsedOld, parsedNew;
    const bool fromOps = ops && !core::TrimSpace(old_content).empty();
    if (fromOps) {
      g_patches_from_ops.fetch_add(1, std::memory_order_relaxed);  // the values are not needed
    } else if (!old_value && !core::TrimSpace(old_content).empty()) {
      auto v = core::ParseJSON(old_content);
      if (!v) return core::Fail(v.error());
      parsedOld = std::move(*v);
      old_value = &*parsedOld;
    }
    if (!new_value && !fromOps) {
      auto v = core::ParseJSON(new_content);
      if (!v) return core::Fail(v.error());
      parsedNew = std::move(*v);
      new_value = &*parsedNew;
    }
    auto built = fromOps ? buildPatchPayloadFromOps(resource_type, resource_id,
                                                    meta->HistoryRevision, revision, created, *ops)
                         : buildPatchPayloadFromValues(resource_type, resource_id,
                                                       meta->HistoryRevision, revision, created,
                                                       old_value, *new_value);
    if (!built) return core::Fail(built.error());
    const int64_t size = static_cast<int64_t>(built->size());
    const int64_t newSize = static_cast<int64_t>(new_content.size());
    if (size > 0 && size <= newSize && size <= maxHistoryPatchPayloadBytes(newSize)) {
      patch = std::move(*built);
    } else {
      snapshot = true;
    }
  }
  const int64_t lastSnapshot = snapshot ? revision : meta->LastSnapshotRevision;
  const int64_t patchCount = snapshot ? 0 : meta->PatchCountSinceSnapshot + 1;
  return writeHistoryPayload(resource_type, resource_id, source_path,
                             snapshot ? new_content : std::string_view(patch),
                             snapshot ? "snapshot" : "patch", revision, created, reason,
                             lastSnapshot, patchCount);
}

core::Result<std::optional<ResourceHistoryEntry>> recordJSONResourceHistory(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view old_content, std::string_view new_content, std::string_view reason,
    bool force_snapshot, const core::Json* old_value, const core::Json* new_value,
    const std::vector<JSONPatchOperation>* ops) {
  const core::TimePoint now = historyNow();
  if (core::TrimSpace(old_content) == core::TrimSpace(new_content)) {
    auto st = ensureResourceHistoryRow(resource_id, resource_type, source_path,
                                       core::FormatRFC3339(now, false), 0, 0, "");
    if (!st) return core::Fail(st.error());
    return std::optional<ResourceHistoryEntry>();
  }
  const ResourceHistoryMeta meta = loadResourceHistoryMeta(resource_type, resource_id);
  const HistorySettings settings = normalizedHistorySettings();
  const bool snapshot =
      core::TrimSpace(old_content).empty() || force_snapshot ||
      shouldCreateSnapshot(meta, settings, old_content, reason, new_content, now);
  auto e = saveHistoryEntry(resource_type, resource_id, source_path, old_content, new_content,
                            snapshot ? "snapshot" : "patch", reason, false, old_value,
                            new_value, ops);
  if (!e) return core::Fail(e.error());
  return std::optional<ResourceHistoryEntry>(std::move(*e));
}

// --- the entry points ----------------------------------------------------------------------

namespace {

std::string canonicalOrTrimmed(std::string_view bytes) {
  auto c = canonicalHistoryJSONFromBytes(bytes);
  return c ? std::move(*c) : std::string(core::TrimSpace(bytes));
}

// The comparable value of a canonical value: the type's layout keys dropped. Written into
// `scratch` only when something is dropped.
const core::Json& comparableValue(std::string_view type, const core::Json& canonical,
                                  core::Json& scratch) {
  if (!hasHistoryLayoutFields(type)) return canonical;
  scratch = stripHistoryLayoutFields(type, canonical);
  return scratch;
}

// The comparable form of stored content is taken from its canonical bytes, so an envelope
// left inside them is unwrapped once more (its data is already free of volatile keys).
const core::Json& storedComparableBase(const core::Json& canonical) {
  if (canonical.is_object() && canonical.contains("data") && canonical.contains("schemaVersion")) {
    return canonical["data"];
  }
  return canonical;
}

// The content before the save, asked for only when no stored entry can serve as the base.
using PreviousContent = std::function<std::string()>;

// The new content of a recording: its canonical text, and its canonical value when the
// caller built one. A note's kept text comes without; the value is parsed only when a
// patch is built on it.
struct NextContent {
  std::string text;
  std::optional<core::Json> value;
  NoteTextTag tag;  // the note build whose text `text` is, when it is one
  // Or the text as `change` of the staged text kept as `change_base` (`text` empty), and
  // `whole` to make it when that text is gone. `kept_serial` receives the serial of the
  // staged text kept for this content (0: none).
  const TextSplice* change = nullptr;
  uint64_t change_base = 0;
  std::function<std::optional<std::string>()> whole;
  uint64_t* kept_serial = nullptr;
};

// Whether `change` makes of `base` a text that needs no trim, inside it.
bool changeFits(std::string_view base, const TextSplice& change) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  return !base.empty() && !blank(base.front()) && !blank(base.back()) && change.at > 0 &&
         change.at <= base.size() && change.cut < base.size() - change.at;
}

}  // namespace

namespace {

// Whether `needle` stands in `text`. A line break begins every line of an indented text:
// the search steps over the text by the whole needle rather than from break to break.
bool textHolds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

// Raw line breaks only ever separate members, and those of the top level carry exactly one
// indent.
bool envelopeText(std::string_view text) {
  return text.starts_with('{') && textHolds(text, "\n  \"data\": ") && textHolds(text, "\n  \"schemaVersion\": ");
}

std::string_view storedComparableView(std::string_view type, std::string_view old,
                                      const core::Json* old_value, std::string& scratch,
                                      std::optional<bool> envelope) {
  std::optional<core::Json> parsed;
  if (!old_value) {
    if (!hasHistoryLayoutFields(type) && !(envelope ? *envelope : envelopeText(old))) return old;
    auto p = core::ParseJSON(core::TrimSpace(old));
    if (!p) return core::TrimSpace(old);
    parsed = std::move(*p);
    old_value = &*parsed;
  }
  const core::Json& base = storedComparableBase(*old_value);
  if (&base == old_value && !hasHistoryLayoutFields(type)) return old;
  core::Json stripped;
  auto text = core::TryEncodeJSONIndent(comparableValue(type, base, stripped));
  if (!text) return core::TrimSpace(old);
  scratch = std::move(*text);
  return scratch;
}


namespace {

// Whether the new content is the stored content for the history: the comparable forms,
// trimmed, are the same text. `base`, with a content given as a change, is the text it
// changes.
bool sameComparableContent(std::string_view type, const NextContent& next, std::string_view old,
                           const core::Json* old_value, std::optional<bool> old_envelope = std::nullopt,
                           const std::string* base = nullptr) {
  std::string scratch, b;
  std::string_view a;
  if (next.change && base) {
    // Only a type without layout fields takes a change: its text is its comparable form.
    const TextSplice& c = *next.change;
    const std::string_view stored = core::TrimSpace(storedComparableView(type, old, old_value, scratch, old_envelope));
    const std::string_view from = *base;
    return stored.size() == from.size() - c.cut + c.put.size() && stored.substr(0, c.at) == from.substr(0, c.at) &&
           stored.substr(c.at, c.put.size()) == c.put && stored.substr(c.at + c.put.size()) == from.substr(c.at + c.cut);
  }
  if (!historyFastPathOn()) {
    // The full computation, as the shortcuts below must match it.
    auto cmpOld = canonicalHistoryComparableJSONFromBytes(type, old);
    scratch = cmpOld ? std::move(*cmpOld) : std::string(core::TrimSpace(old));
    a = scratch;
  } else {
    a = storedComparableView(type, old, old_value, scratch, old_envelope);
  }
  if (hasHistoryLayoutFields(type)) {
    core::Json scratch;
    auto text = core::TryEncodeJSONIndent(comparableValue(type, *next.value, scratch));
    if (!text) return false;
    b = std::move(*text);
  } else {
    return core::TrimSpace(a) == core::TrimSpace(next.text);
  }
  return core::TrimSpace(a) == core::TrimSpace(b);
}

// Works on parsed values and kept texts: on large notes every extra pass over the whole
// content shows in each save. `next` holds the new content's canonical forms.
core::Result<std::optional<ResourceHistoryEntry>> recordPatch(
    std::string_view type, std::string_view id, std::string_view source_path,
    const PreviousContent& previous, NextContent next, std::string_view reason,
    const std::function<std::optional<std::string>()>& canonical_previous = {}) {
  const HistorySettings settings = normalizedHistorySettings();
  if (!settings.HistoryEnabled) return std::optional<ResourceHistoryEntry>();
  if (auto dir = resourceHistoryRelativeDir(type, id); !dir) return core::Fail(dir.error());
  ResourceHistoryLock lock = LockResourceHistory(id);

  ResourceHistoryMeta meta = loadResourceHistoryMeta(type, id);

  // A patch may only build on the content of the newest stored entry. When that content
  // cannot be read (no entry yet, a listing or payload failure) the entry is a snapshot:
  // a patch against the caller's previous bytes would rebuild into something never saved.
  if (next.kept_serial) *next.kept_serial = 0;
  std::shared_ptr<const std::string> old;
  std::shared_ptr<const core::Json> oldValue;
  std::optional<bool> oldEnvelope;
  NoteTextTag oldTag;
  bool basedOnStored = false;
  if (meta.HistoryRevision > 0) {
    // The newest entry is all the comparison needs while its content is kept; the whole
    // chain is listed only to rebuild that content.
    auto entries = listNewestResourceHistory(id);
    meta = loadResourceHistoryMeta(type, id);
    if (entries) {
      int64_t base = meta.HistoryRevision;
      for (const auto& e : *entries) base = std::max(base, e.HistoryRevision);
      std::optional<ResourceHistoryEntry> newest;
      for (const auto& e : *entries) {
        if (e.HistoryRevision == base) newest = e;
      }
      const bool fast = historyFastPathOn();
      const std::string key = newestContentKey(type, id);
      if (newest) {
        if (auto hit = keptNewestHistoryContent(type, id, *newest)) {
          old = std::move(hit->bytes);
          oldValue = std::move(hit->value);
          oldTag = hit->tag;
          oldEnvelope = hit->envelope;
          basedOnStored = true;
        }
      }
      if (newest && !basedOnStored) entries = listResourceHistoryFromIndex(id);
      if (newest && !basedOnStored && entries) {
        if (auto content = readResourceRevisionValueFromEntries(id, base, std::move(*entries))) {
          canonicalizeHistoryValue(*content);
          if (auto bytes = core::TryEncodeJSONIndent(*content)) {
            old = std::make_shared<const std::string>(std::move(*bytes));
            oldValue = std::make_shared<const core::Json>(std::move(*content));
            basedOnStored = true;
            if (fast) newestContents().Put(key, *newest, old, oldValue);
          }
        }
      }
    }
  }
  // A content given as a change of the staged text is read through that text while it is
  // kept; else it is made whole.
  std::shared_ptr<const std::string> changeBase;
  if (next.change) {
    if (historyFastPathOn() && !hasHistoryLayoutFields(type)) {
      KeptPendingContent k = keptPendingResourceHistoryContent(type, id);
      if (k.text && k.serial == next.change_base && changeFits(*k.text, *next.change)) changeBase = std::move(k.text);
    }
    if (!changeBase) {
      std::optional<std::string> whole = next.whole ? next.whole() : std::nullopt;
      if (!whole) return core::Fail("history content cannot be made");
      next.text = std::move(*whole);
      next.change = nullptr;
    }
  }
  // The whole text, where it is stored or written whole.
  auto wholeNext = [&] {
    if (next.change) next.text = splicedText(*changeBase, *next.change);
    next.change = nullptr;
  };
  // A PDF domain's values are large and kept as text only: without a stored base the entry
  // is a snapshot, which needs no value of either side, and the comparison reads the texts.
  const bool text_only = isPDFHistoryType(type);
  if (!basedOnStored) {
    std::optional<std::string> canonical;
    if (canonical_previous) canonical = canonical_previous();
    old = std::make_shared<const std::string>(canonical ? std::move(*canonical) : canonicalOrTrimmed(previous()));
    if (!text_only && !core::TrimSpace(*old).empty()) {
      if (auto v = core::ParseJSON(*old)) oldValue = std::make_shared<const core::Json>(std::move(*v));
    }
  }

  if (sameComparableContent(type, next, *old, oldValue.get(), oldEnvelope, changeBase.get())) {
    if (auto st = recordResourceCurrentRevision(type, id, source_path); !st) {
      return core::Fail(st.error());
    }
    // The content is back at the newest stored entry: a change staged before this save is
    // older than it and must not be stored as the newest revision later.
    if (basedOnStored) clearPendingResourceHistoryPatch(type, id);
    return std::optional<ResourceHistoryEntry>();
  }

  const core::TimePoint now = historyNow();
  if (shouldThrottleHistoryRevision(reason, now, meta, settings)) {
    // meta.json and pending.json lie in one folder: the staging writes meta.json's new
    // bytes together with its own file, both flushed side by side, renamed in this order
    // and their folder flushed once. Both are on disk before the save is answered; a crash
    // before it can keep either file old, as a crash between the two writes always could:
    // the counter then lags the staged content by one save.
    HistoryFileWrite meta_write;
    if (auto st = recordResourceCurrentRevision(type, id, source_path, true, &meta_write); !st) {
      return core::Fail(st.error());
    }
    // Nothing to write when the history was turned off meanwhile.
    const HistoryFileWrite* with = meta_write.path.empty() ? nullptr : &meta_write;
    const StagedTextChange change{changeBase, next.change_base, next.change};
    if (auto st = stagePendingResourceHistoryPatch(type, id, source_path, meta.HistoryRevision,
                                                   reason, std::move(next.text),
                                                   settings.RevisionIntervalSeconds, now,
                                                   next.tag, with, next.change ? &change : nullptr,
                                                   next.kept_serial);
        !st) {
      return core::Fail(st.error());
    }
    return std::optional<ResourceHistoryEntry>();
  }
  wholeNext();
  // A list resource's text is kept element by element only when it is stored: a throttled
  // save's text is kept at its flush, and the pieces are compared between those two.
  if (!next.tag && historyFastPathOn() && !historyListKey(type).empty()) {
    keepListCanonicalText(id, historyListKey(type), next.text, &next.tag);
  }
  // Both contents builds of a note's kept text: the patch comes from the blocks that
  // changed between them. Otherwise the new content is parsed once here rather than by the
  // patch builder, so the kept content has its value and the next patch need not parse
  // this content as its base. A note's first entry is a snapshot, which needs no value, and
  // its next patch comes from the kept text's blocks: parsing it there would only cost a
  // large note's import a second.
  std::optional<std::vector<JSONPatchOperation>> ops;
  if (basedOnStored && oldTag && next.tag) ops = noteHistoryPatchOps(id, oldTag, next.tag);
  if (!next.value && !ops && !text_only && (basedOnStored || !next.tag)) {
    if (auto v = core::ParseJSON(next.text)) next.value = std::move(*v);
  }
  auto entry = recordJSONResourceHistory(type, id, source_path, *old, next.text, reason,
                                         !basedOnStored, oldValue.get(),
                                         next.value ? &*next.value : nullptr,
                                         ops ? &*ops : nullptr);
  if (entry && *entry) {
    if (next.value) {
      rememberNewestHistoryContent(type, id, **entry, std::move(next.text), std::move(*next.value),
                                   next.tag);
    } else {
      rememberNewestHistoryContent(type, id, **entry, std::move(next.text), next.tag);
    }
  }
  return entry;
}

// A generic value's canonical forms.
core::Result<NextContent> nextContentOfValue(core::Json value) {
  canonicalizeHistoryValue(value);
  auto text = core::TryEncodeJSONIndent(value);
  if (!text) return core::Fail(text.error());
  return NextContent{std::move(*text), std::move(value)};
}

core::Result<std::optional<ResourceHistoryEntry>> recordPatchFromCompact(
    std::string_view type, std::string_view id, std::string_view source_path,
    std::string_view previous, std::string_view value, std::string_view reason) {
  auto parsed = core::ParseJSON(core::TrimSpace(value));
  if (!parsed) return core::Fail(parsed.error());
  auto next = nextContentOfValue(std::move(*parsed));
  if (!next) return core::Fail(next.error());
  return recordPatch(type, id, source_path, [previous] { return std::string(previous); },
                     std::move(*next), reason);
}

// A note's canonical forms for the recording. The fast form is the note's kept text, brought
// up to date from the transaction's change set; the full form encodes the record and
// parses it, which is what the fast one must equal (numbers the writer prints alike
// compare and encode alike; both refuse NaN and the same depths).
core::Result<NextContent> documentHistoryContent(const model::Block& doc,
                                                 const DocumentChangeSet* changes) {
  if (historyFastPathOn()) {
    NoteTextTag tag;
    if (auto text = noteCanonicalText(doc, changes, &tag)) {
      return NextContent{std::move(*text), {}, tag};
    }
    // A block the writer refuses: the full computation reports it.
  }
  auto compact = core::TryEncodeJSON(model::BlockToJSON(doc));
  if (!compact) return core::Fail(compact.error());
  auto value = core::ParseJSON(*compact);
  if (!value) return core::Fail(value.error());
  return nextContentOfValue(std::move(*value));
}

core::Status recordDocument(const PreviousContent& previous, const model::Block& doc,
                            std::string_view reason, const DocumentChangeSet* changes) {
  // Disabled history is left to the recording, which checks it first.
  if (!IsSafeDocumentID(doc.ID)) return {};
  if (!normalizedHistorySettings().HistoryEnabled) return {};
  auto next = documentHistoryContent(doc, changes);
  if (!next) return core::Fail(next.error());
  auto r = recordPatch("note", doc.ID, GetDocumentPath(doc.ID).string(), previous,
                       std::move(*next), reason);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::optional<ResourceHistoryEntry>> snapshotFromIndented(
    std::string_view type, std::string_view id, std::string_view source_path,
    std::string_view reason, core::Result<std::string> bytes) {
  if (!bytes) return core::Fail(bytes.error());
  if (auto dir = resourceHistoryRelativeDir(type, id); !dir) return core::Fail(dir.error());
  ResourceHistoryLock lock = LockResourceHistory(id);
  auto e = saveHistoryEntry(type, id, source_path, "", *bytes, "snapshot", reason, true);
  if (!e) return core::Fail(e.error());
  return std::optional<ResourceHistoryEntry>(std::move(*e));
}

}  // namespace

core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view previous, const core::Json& value, std::string_view reason) {
  auto compact = core::TryEncodeJSON(value);
  if (!compact) return core::Fail(compact.error());
  return recordPatchFromCompact(resource_type, resource_id, source_path, previous, *compact,
                                reason);
}

core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view previous, const core::OrderedJson& value, std::string_view reason) {
  return RecordJSONResourcePatch(
      resource_type, resource_id, source_path, [previous] { return std::string(previous); },
      value, reason);
}

core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, const core::OrderedJson& value,
    std::string_view reason) {
  // The value as its compact text would parse, without writing and reading that text.
  auto sorted = core::ToSortedJSON(value);
  if (!sorted) return core::Fail(sorted.error());
  auto next = nextContentOfValue(std::move(*sorted));
  if (!next) return core::Fail(next.error());
  return recordPatch(resource_type, resource_id, source_path, previous, std::move(*next),
                     reason);
}

std::string_view historyListKey(std::string_view resource_type) {
  return resource_type == "pdf_annotations" ? std::string_view("annotations") : std::string_view();
}

core::Result<std::optional<ResourceHistoryEntry>> RecordCanonicalJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, std::string canonical, std::string_view reason,
    const std::function<std::optional<std::string>()>& canonical_previous, uint64_t* kept_serial) {
  NextContent next{std::move(canonical), {}, {}};
  next.kept_serial = kept_serial;
  return recordPatch(resource_type, resource_id, source_path, previous, std::move(next), reason, canonical_previous);
}

core::Result<std::optional<ResourceHistoryEntry>> recordCanonicalJSONResourceChange(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, const TextSplice& change, uint64_t base,
    std::function<std::optional<std::string>()> whole, std::string_view reason,
    const std::function<std::optional<std::string>()>& canonical_previous, uint64_t* kept_serial) {
  NextContent next;
  next.change = &change;
  next.change_base = base;
  next.whole = std::move(whole);
  next.kept_serial = kept_serial;
  return recordPatch(resource_type, resource_id, source_path, previous, std::move(next), reason, canonical_previous);
}

core::Status RecordDocumentHistory(std::string_view previous, const model::Block& doc,
                                   std::string_view reason) {
  return recordDocument([previous] { return std::string(previous); }, doc, reason, nullptr);
}

core::Status RecordDocumentHistory(const DocumentChangeSet& changes, const model::Block& doc,
                                   std::string_view reason) {
  return recordDocument(
      [before = changes.before] {
        if (!before) return std::string();
        auto text = model::TryEncodeBlockIndent(*before);
        return text ? std::move(*text) : std::string();
      },
      doc, reason, &changes);
}

core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view reason, const core::Json& value) {
  if (!normalizedHistorySettings().HistoryEnabled) return std::optional<ResourceHistoryEntry>();
  return snapshotFromIndented(resource_type, resource_id, source_path, reason,
                              core::TryEncodeJSONIndent(value));
}

core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view reason, const core::OrderedJson& value) {
  if (!normalizedHistorySettings().HistoryEnabled) return std::optional<ResourceHistoryEntry>();
  return snapshotFromIndented(resource_type, resource_id, source_path, reason,
                              core::TryEncodeJSONIndent(value));
}

}  // namespace tarnwick::filesys
