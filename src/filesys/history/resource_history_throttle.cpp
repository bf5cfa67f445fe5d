// The revision throttle: saves that follow the last counter change too closely are
// staged in pending.json, and one entry is stored for them when the flush timer fires or a
// listing finds them due.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/atomic_write.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/history/resource_history_timer.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

struct FlushTimerRegistry {
  std::mutex mu;
  struct Armed {
    uint64_t serial = 0;
    std::shared_ptr<OneShotTimer> timer;
  };
  // One armed timer per flush key; guarded by mu. Never held while flushing.
  std::map<std::string, Armed> timers;
  uint64_t next_serial = 0;  // guarded by mu
  // Timers started and neither stopped in time nor finished; guarded by mu.
  int live = 0;
  std::condition_variable idle;
};

FlushTimerRegistry& flushTimers() {
  static auto* r = new FlushTimerRegistry;  // timer threads may outlive static destruction
  return *r;
}

// Stops the timer; a timer kept from firing no longer counts as live.
void stopArmedLocked(FlushTimerRegistry& r, FlushTimerRegistry::Armed& armed) {
  if (armed.timer && armed.timer->Stop()) {
    --r.live;
    r.idle.notify_all();
  }
}

std::optional<core::TimePoint> parseDue(std::string_view due_at) {
  auto t = core::ParseRFC3339(core::TrimSpace(due_at));
  if (!t) return std::nullopt;
  return *t;
}

void removePendingJournal(std::string_view resource_type, std::string_view resource_id) {
  if (auto journal = resourceHistoryPendingJournalPath(resource_type, resource_id)) {
    std::error_code ec;
    fs::remove(*journal, ec);
  }
}

std::string canonicalOrTrimmed(std::string_view bytes) {
  auto c = canonicalHistoryJSONFromBytes(bytes);
  return c ? std::move(*c) : std::string(core::TrimSpace(bytes));
}

std::atomic<uint64_t> g_staged_changes{0};

}  // namespace

uint64_t stagedTextChangesForTest() { return g_staged_changes.load(std::memory_order_relaxed); }

bool historyReasonBypassesRevisionThrottle(std::string_view reason) {
  const std::string r = core::TrimLower(reason);
  return r.find("manual") != std::string::npos || r.find("restore") != std::string::npos;
}

bool shouldThrottleHistoryRevision(std::string_view reason, core::TimePoint now,
                                   const ResourceHistoryMeta& meta,
                                   const HistorySettings& settings) {
  if (meta.CurrentRevision == 0 || settings.RevisionIntervalSeconds <= 0 ||
      historyReasonBypassesRevisionThrottle(reason)) {
    return false;
  }
  std::string_view updated = core::TrimSpace(meta.UpdatedAt);
  if (updated.empty()) return false;
  auto last = core::ParseRFC3339(updated);
  if (!last) return false;
  return now - *last < std::chrono::seconds(settings.RevisionIntervalSeconds);
}

std::string pendingResourceHistoryFlushKey(std::string_view data_dir,
                                           std::string_view resource_type,
                                           std::string_view resource_id) {
  std::string key(data_dir);
  key += '\0';
  key += resource_type;
  key += '\0';
  key += resource_id;
  return key;
}

core::Status stagePendingResourceHistoryPatch(std::string_view resource_type,
                                              std::string_view resource_id,
                                              std::string_view source_path,
                                              int64_t base_history_revision,
                                              std::string_view reason,
                                              std::string canonical_after,
                                              int64_t interval_seconds, core::TimePoint now,
                                              NoteTextTag tag, const HistoryFileWrite* with,
                                              const StagedTextChange* change, uint64_t* kept_serial) {
  if (kept_serial) *kept_serial = 0;
  // A text given as a change of the one staged last is made whole only where it is written whole.
  auto whole_after = [&] {
    if (change) canonical_after = splicedText(*change->base, *change->change);
    change = nullptr;
  };
  // A file handed in is written whatever becomes of the staging, its folder flushed.
  auto write_alone = [with](core::Status st) -> core::Status {
    if (!with) return st;
    if (auto w = core::AtomicWriteFile(with->path, with->data, 0644); !w) return w;
    return st;
  };
  if (interval_seconds <= 0 || resource_id.empty()) return write_alone({});
  auto path = resourceHistoryPendingPath(resource_type, resource_id);
  if (!path) return write_alone(core::Fail(path.error()));

  pendingResourceHistoryPatch p;
  p.DataDir = DataDir().string();
  p.ResourceType = std::string(resource_type);
  p.ResourceID = std::string(resource_id);
  p.SourcePath = std::string(source_path);
  p.BaseHistoryRevision = base_history_revision;
  p.Reason = std::string(reason);
  p.DueAt = core::FormatRFC3339Nano(now + std::chrono::seconds(interval_seconds), true);
  // The first staged save fixes the due time; later ones only bring newer content.
  bool later = false;
  if (auto old = loadPendingResourceHistoryPatchHeader(resource_type, resource_id);
      old && old->DataDir == p.DataDir) {
    later = true;
    p.BaseHistoryRevision = old->BaseHistoryRevision;
    if (!core::TrimSpace(old->DueAt).empty()) p.DueAt = old->DueAt;
    if (!core::TrimSpace(old->SourcePath).empty()) p.SourcePath = old->SourcePath;
    if (!core::TrimSpace(old->Reason).empty()) p.Reason = old->Reason;
  }
  // So a later save of a large staged content is the change from the staged text, a line of
  // the journal beside pending.json (whose header stays as it is), not the whole file again.
  if (later && pendingResourceHistoryJournalOn()) {
    // The staged text as kept (not copied), else as the files hold it.
    KeptPendingContent k = keptPendingResourceHistoryContent(resource_type, resource_id);
    std::optional<StagedPendingText> read;
    if (!k.text) {
      read = readStagedPendingResourceHistoryText(resource_type, resource_id);
      if (read) k.journal_lines = read->journal_lines;
    }
    if ((k.text || read) && k.journal_lines < kMaxPendingJournalLines) {
      const std::string_view staged = k.text ? std::string_view(*k.text) : std::string_view(read->text);
      if (change && !(k.text && k.serial == change->serial)) whole_after();
      if (change) {
        // The line and the kept text from the change alone.
        TextSplice line;
        if (auto st = appendPendingResourceHistoryJournal(resource_type, resource_id, staged, k.journal_lines,
                                                          *change->change, with, &line);
            !st) {
          return write_alone(st);
        }
        k.text.reset();
        g_staged_changes.fetch_add(1, std::memory_order_relaxed);
        const uint64_t serial = patchPendingResourceHistoryContent(*path, change->serial, line, k.journal_lines + 1);
        if (kept_serial) *kept_serial = serial;
        schedulePendingResourceHistoryFlush(p);
        return {};
      }
      const std::string_view next = core::TrimSpace(canonical_after);
      if (auto st = appendPendingResourceHistoryJournal(resource_type, resource_id, staged, k.journal_lines, next, with);
          !st) {
        return write_alone(st);
      }
      if (historyFastPathOn()) {
        // The text is kept as it came when it needs no trim: a large one is not copied.
        std::string kept = next.size() == canonical_after.size() ? std::move(canonical_after) : std::string(next);
        k.text.reset();
        const uint64_t serial =
            rememberPendingResourceHistoryContent(*path, std::move(kept), tag, k.journal_lines + 1);
        if (kept_serial) *kept_serial = serial;
      }
      schedulePendingResourceHistoryFlush(p);
      return {};
    }
  }
  whole_after();
  auto text = encodePendingResourceHistoryPatch(p, canonical_after);
  if (!text) return write_alone(core::Fail(text.error()));
  // With the file handed in (meta.json of the same save, in the same folder) the two are
  // flushed together and their folder once.
  if (with) {
    const core::FileReplacement files[] = {{with->path, with->data}, {*path, *text}};
    // A failure may come before meta.json is renamed or after it: either way it is written
    // (again) alone.
    if (auto st = core::AtomicWriteFiles(files, 0644); !st) return write_alone(st);
  } else if (auto st = core::AtomicWriteFile(*path, *text, 0644); !st) {
    return st;
  }
  // The whole file holds every change the journal did: the journal goes.
  removePendingJournal(resource_type, resource_id);
  rememberPendingResourceHistoryHeader(*path, p);
  if (historyFastPathOn()) {
    const uint64_t serial = rememberPendingResourceHistoryContent(*path, std::move(canonical_after), tag);
    if (kept_serial) *kept_serial = serial;
  }
  schedulePendingResourceHistoryFlush(p);
  return {};
}

void schedulePendingResourceHistoryFlush(const pendingResourceHistoryPatch& pending) {
  if (pending.ResourceID.empty() || pending.ResourceType.empty()) return;
  auto due = parseDue(pending.DueAt);
  if (!due) return;
  auto delay = *due - historyNow();
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();

  FlushTimerRegistry& r = flushTimers();
  const std::string key =
      pendingResourceHistoryFlushKey(pending.DataDir, pending.ResourceType, pending.ResourceID);
  std::lock_guard lock(r.mu);
  const uint64_t serial = ++r.next_serial;
  ++r.live;
  auto timer = OneShotTimer::Start(
      delay, [type = pending.ResourceType, id = pending.ResourceID, key, serial] {
        // A failed flush leaves pending.json for the next listing to try again.
        (void)flushPendingResourceHistoryPatch(type, id, false);
        FlushTimerRegistry& reg = flushTimers();
        std::lock_guard l(reg.mu);
        auto it = reg.timers.find(key);
        if (it != reg.timers.end() && it->second.serial == serial) reg.timers.erase(it);
        --reg.live;
        reg.idle.notify_all();
      });
  auto& slot = r.timers[key];
  stopArmedLocked(r, slot);
  slot = {serial, std::move(timer)};
}

void clearPendingResourceHistoryPatch(std::string_view resource_type,
                                      std::string_view resource_id) {
  {
    FlushTimerRegistry& r = flushTimers();
    const std::string key =
        pendingResourceHistoryFlushKey(DataDir().string(), resource_type, resource_id);
    std::lock_guard lock(r.mu);
    if (auto it = r.timers.find(key); it != r.timers.end()) {
      stopArmedLocked(r, it->second);
      r.timers.erase(it);
    }
  }
  if (auto path = resourceHistoryPendingPath(resource_type, resource_id)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  removePendingJournal(resource_type, resource_id);
}

core::Result<std::optional<ResourceHistoryEntry>> flushPendingResourceHistoryPatch(
    std::string_view resource_type, std::string_view resource_id, bool force) {
  ResourceHistoryLock lock = LockResourceHistory(resource_id);
  // Every listing (and so every recording) asks; the staged content is only built once
  // it is due.
  auto pending = loadPendingResourceHistoryPatchHeader(resource_type, resource_id);
  if (!pending) return std::optional<ResourceHistoryEntry>();
  const std::string dataDir = DataDir().string();
  if (!pending->DataDir.empty() && pending->DataDir != dataDir) {
    return std::optional<ResourceHistoryEntry>();
  }
  if (pending->DataDir.empty()) pending->DataDir = dataDir;
  const core::TimePoint now = historyNow();
  const core::TimePoint due = parseDue(pending->DueAt).value_or(now);
  if (!force && now < due) {
    schedulePendingResourceHistoryFlush(*pending);
    return std::optional<ResourceHistoryEntry>();
  }
  // The staged content as it was staged, while pending.json is still that file; it is
  // canonical already, unless it is itself an envelope, which the canonical form of the
  // file's content unwraps once more.
  std::shared_ptr<const std::string> kept;
  NoteTextTag keptTag;
  if (historyFastPathOn()) {
    KeptPendingContent k = keptPendingResourceHistoryContent(resource_type, resource_id);
    kept = std::move(k.text);
    keptTag = k.tag;
  }
  if (kept && envelopeText(*kept)) kept = nullptr;
  if (!kept) keptTag = {};
  if (!kept) {
    pending = loadPendingResourceHistoryPatch(resource_type, resource_id);
    if (!pending) return std::optional<ResourceHistoryEntry>();
    if (pending->DataDir.empty()) pending->DataDir = dataDir;
  }

  // The base is the newest stored revision at flush time, read from the index alone. Only
  // a revision the index actually lists is built on; anything else stores a snapshot.
  std::string old;
  std::shared_ptr<const core::Json> oldValue;
  NoteTextTag oldTag;
  const ResourceHistoryMeta meta = loadResourceHistoryMeta(resource_type, resource_id);
  // The newest rows first; the whole chain only when the newest content must be rebuilt.
  if (auto entries = listResourceHistoryFromIndex(resource_id, true)) {
    int64_t base = meta.HistoryRevision;
    for (const auto& e : *entries) base = std::max(base, e.HistoryRevision);
    const ResourceHistoryEntry* newest = nullptr;
    for (const auto& e : *entries) {
      if (e.HistoryRevision == base) newest = &e;
    }
    if (base > 0 && newest) {
      if (auto hit = keptNewestHistoryContent(resource_type, resource_id, *newest)) {
        old = *hit->bytes;
        oldValue = std::move(hit->value);
        oldTag = hit->tag;
      } else if (auto all = listResourceHistoryFromIndex(resource_id)) {
        if (auto content = readResourceRevisionFromEntries(resource_id, base, std::move(*all))) {
          old = canonicalOrTrimmed(content->Content);
        }
      }
    }
  }

  std::string after;
  if (kept) {
    after = *kept;
  } else if (auto c = canonicalHistoryJSON(pending->After)) {
    after = std::move(*c);
  } else {
    after = core::EncodeJSONIndent(pending->After);
  }
  bool same;
  if (historyFastPathOn()) {
    std::string a, b;
    same = core::TrimSpace(storedComparableView(resource_type, old, oldValue.get(), a)) ==
           core::TrimSpace(storedComparableView(resource_type, after, nullptr, b));
  } else {
    auto cmpOld = canonicalHistoryComparableJSONFromBytes(resource_type, old);
    auto cmpAfter = canonicalHistoryComparableJSONFromBytes(resource_type, after);
    const std::string a = cmpOld ? std::move(*cmpOld) : old;
    const std::string b = cmpAfter ? std::move(*cmpAfter) : std::string(core::TrimSpace(after));
    same = core::TrimSpace(a) == core::TrimSpace(b);
  }
  if (same) {
    clearPendingResourceHistoryPatch(resource_type, resource_id);
    return std::optional<ResourceHistoryEntry>();
  }

  std::string source(core::TrimSpace(pending->SourcePath));
  if (source.empty()) source = inferredCurrentResourcePath(resource_type, resource_id);
  std::string reason(core::TrimSpace(pending->Reason));
  if (reason.empty()) reason = "coalesced";
  // A note's staged text and the newest stored one are both builds of its kept text: the
  // patch comes from the blocks that changed between them. Otherwise the staged content
  // is parsed once, for the patch and for the next one that builds on this content.
  std::optional<std::vector<JSONPatchOperation>> ops;
  if (!keptTag && historyFastPathOn() && !historyListKey(resource_type).empty()) {
    keepListCanonicalText(resource_id, historyListKey(resource_type), after, &keptTag);
  }
  if (keptTag && oldTag) ops = noteHistoryPatchOps(resource_id, oldTag, keptTag);
  std::optional<core::Json> afterValue;
  if (historyFastPathOn() && !ops) {
    if (auto v = core::ParseJSON(after)) afterValue = std::move(*v);
  }
  auto entry = recordJSONResourceHistory(resource_type, resource_id, source, old, after, reason,
                                         old.empty(), oldValue.get(),
                                         afterValue ? &*afterValue : nullptr,
                                         ops ? &*ops : nullptr);
  if (!entry) return core::Fail(entry.error());
  clearPendingResourceHistoryPatch(resource_type, resource_id);
  if (*entry && afterValue) {
    rememberNewestHistoryContent(resource_type, resource_id, **entry, std::move(after),
                                 std::move(*afterValue), keptTag);
  } else if (*entry) {
    rememberNewestHistoryContent(resource_type, resource_id, **entry, std::move(after), keptTag);
  }
  return entry;
}

void StopPendingResourceHistoryFlushTimers() {
  FlushTimerRegistry& r = flushTimers();
  std::unique_lock lock(r.mu);
  for (auto& [key, armed] : r.timers) stopArmedLocked(r, armed);
  r.timers.clear();
  r.idle.wait(lock, [&] { return r.live == 0; });
}

std::size_t PendingResourceHistoryFlushTimerCount() {
  FlushTimerRegistry& r = flushTimers();
  std::lock_guard lock(r.mu);
  return r.timers.size();
}

}  // namespace tarnwick::filesys
