/*
 * Keeps the stored revision history within its limits and reports how much room it takes. A
 * collection pass drops rows whose resource or payload is gone, compresses payloads older than
 * seven days if the settings ask for it, then applies the age and size rules. These steps run in
 * that order, and each reads the rows again, so the size caps count what the earlier steps left.
 * Retention works out a set of entry ids to keep in memory before it touches rows or files. The
 * pass ends with the totals a plain usage query returns, plus the counts from the first step.
 */
#include "filesys/history/resource_history_gc.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/history/resource_history_internal.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;

// Serialises collection passes: two at once could delete, as missing, a row the other
// has just moved to its compressed file.
std::mutex& gcMutex() {
  static std::mutex mu;
  return mu;
}

core::Error sqlError(std::string_view what, const std::exception& e) {
  return core::MakeError(fmt::format("{}: {}", what, e.what()));
}

// Does no check of its own, so a path read from a row has to pass insideDataDir before it is
// handed to this.
fs::path payloadPath(const std::string& rel) { return DataDir() / fs::path(slashPath(rel)); }

// Deletion is best effort: a file that is already gone or cannot be removed does not stop the
// caller.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A payload path from a row is trusted only inside the data directory.
bool insideDataDir(const std::string& rel) {
  // Absolute paths are refused before the join, because joining one to the data directory would
  // discard the data directory.
  const fs::path r(slashPath(rel));
  return !r.empty() && !r.is_absolute() && core::IsWithin(DataDir(), DataDir() / r);
}

// A row can count as both orphan and missing, so the two may add up to more than the rows deleted.
// The bytes are the sizes recorded in the rows, summed only where a payload was still there.
struct PruneCounts {
  int64_t orphans = 0, missing = 0, empty_resources = 0, bytes = 0;
};

// The flagged rows are gathered in full first and deleted in a second step, so an error while
// examining payloads returns before anything has been removed.
core::Result<PruneCounts> pruneInvalidHistoryRows() {
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  struct Row {
    std::string id, path;
    int64_t size = 0;
    bool orphan = false, missing = false;
  };
  std::vector<Row> flagged;
  try {
    // The left join yields a NULL r.id where no resource row matches, and that marks the entry as
    // an orphan.
    SQLite::Statement q(**db,
                        "SELECT h.id, h.path, h.size, r.id IS NULL FROM history_entries h "
                        "LEFT JOIN resources r ON r.id = h.resource_id");
    while (q.executeStep()) {
      Row row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
              q.getColumn(3).getInt() != 0, false};
      std::error_code ec;
      // A path outside the data directory short-circuits to "missing" with no error set. Its row
      // is then deleted, but no file is touched for it.
      const bool exists = insideDataDir(row.path) && fs::exists(payloadPath(row.path), ec);
      // Only "not found" may count as a missing payload. Another error, such as a denied
      // directory, ends the pass, or readable history would lose its rows over a passing fault.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return core::Fail(core::MakeError("examine history payload " + row.path + ": " + ec.message()));
      }
      row.missing = !exists;
      if (row.orphan || row.missing) flagged.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return core::Fail(sqlError("select history entries", e));
  }

  PruneCounts counts;
  try {
    SQLite::Transaction tx(**db);
    SQLite::Statement del(**db, "DELETE FROM history_entries WHERE id = ?");
    for (const Row& row : flagged) {
      del.bind(1, row.id);
      del.exec();
      del.reset();
      if (row.orphan) ++counts.orphans;
      if (row.missing) ++counts.missing;
      if (!row.missing) {
        counts.bytes += row.size;
        removeQuietly(payloadPath(row.path));
      }
    }
    // Runs after the entry deletions in the same transaction, so a resource that has just lost its
    // last entry goes too. Both kind and type must be note or settings; a NULL type becomes '' and
    // keeps its row.
    counts.empty_resources = (*db)->exec(
        "DELETE FROM resources WHERE kind IN ('note', 'settings') "
        "AND COALESCE(type, '') IN ('note', 'settings') "
        "AND NOT EXISTS (SELECT 1 FROM history_entries h WHERE h.resource_id = resources.id)");
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(sqlError("prune history entries", e));
  }
  return counts;
}

// Works entry by entry in the order new file, row, old file. Stopping at any point leaves the row
// naming a file that exists, and an entry that was skipped is picked up again by the next pass.
core::Status compressOldHistoryPayloads(core::TimePoint now) {
  // The query compares this with created_at as text, which matches time order only while both are
  // UTC in the same layout.
  const std::string cutoff = core::FormatRFC3339(now - std::chrono::hours(24 * 7), true);
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    SQLite::Statement q(**db,
                        "SELECT id, path FROM history_entries WHERE created_at < ? "
                        "AND path NOT LIKE '%.gz'");
    q.bind(1, cutoff);
    while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  } catch (const std::exception& e) {
    return core::Fail(sqlError("select history entries to compress", e));
  }
  for (const auto& [id, rel] : rows) {
    // Any failure leaves this entry as it was.
    if (!insideDataDir(rel)) continue;
    auto bytes = ReadFileBytes(payloadPath(rel));
    if (!bytes) continue;
    auto gz = gzipHistoryBytes(*bytes);
    if (!gz) continue;
    const fs::path target = payloadPath(rel + ".gz");
    if (!core::AtomicWriteFile(target, *gz, 0644)) continue;
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) continue;
    try {
      // Size and hash describe the stored bytes, so they change together with the path: for
      // "a.json" the row now holds "a.json.gz" with the length and SHA-256 of the compressed data.
      SQLite::Statement up(**db, "UPDATE history_entries SET path = ?, size = ?, hash = ? WHERE id = ?");
      up.bind(1, rel + ".gz");
      up.bind(2, static_cast<int64_t>(size));
      up.bind(3, core::SHA256Hex(*gz));
      up.bind(4, id);
      up.exec();
    } catch (const std::exception&) {
      continue;
    }
    // The plain file goes last, once the row no longer names it.
    removeQuietly(payloadPath(rel));
  }
  return {};
}

// A rebase changes kind and size in place, so the caps see the entry as it will be stored. The
// path keeps the old value, which the row update matches on and the final clean-up deletes.
struct RetentionEntry {
  std::string id, resource_id, kind, path, created_at, reason, resource_type;
  int64_t revision = 0, size = 0;
  // Set when a kept patch lost an entry of its chain: the content it is rewritten to as a
  // snapshot of its own.
  std::optional<std::string> rebased;
};

// A size cap in bytes; a setting too large for 64 bits means no practical cap.
int64_t historyCapBytes(int64_t mb) {
  int64_t bytes = 0;
  // On overflow the sign of the setting decides: a huge positive one becomes INT64_MAX, a huge
  // negative one 0. The callers apply a cap only when it is above 0.
  if (__builtin_mul_overflow(mb, kMiB, &bytes)) return mb > 0 ? INT64_MAX : 0;
  return bytes;
}

// "%s:%d-W%02d" of the ISO year and week of a civil date.
std::string isoWeekKey(const std::string& resource_id, std::chrono::year_month_day ymd) {
  using namespace std::chrono;
  const sys_days d{ymd};
  const weekday wd{d};
  const int iso_wd = wd.iso_encoding();  // Monday 1 .. Sunday 7
  // The Thursday of a week decides its ISO year. For Friday 2021-01-01 iso_wd is 5, so this is
  // 2020-12-31; that lies 365 days after 2020-01-01, 365 / 7 + 1 is 53, and the key ends in
  // "2020-W53".
  const sys_days thursday = d + days(4 - iso_wd);
  const year_month_day t{thursday};
  const sys_days jan1{t.year() / January / 1};
  const int week = static_cast<int>((thursday - jan1).count() / 7) + 1;
  return fmt::format("{}:{}-W{:02d}", resource_id, static_cast<int>(t.year()), week);
}

// The civil date written in an RFC 3339 text (in its own offset).
std::optional<std::chrono::year_month_day> writtenDate(const std::string& text) {
  if (text.size() < 10) return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Rejects dates that scan but do not exist, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Drops kept entries oldest first until the kept sizes fit `limit`. Dropping an entry
// also drops every later kept patch of the same resource that is rebuilt through it (up
// to the resource's next snapshot), so no kept patch is left without its base.
void applyCap(const std::vector<const RetentionEntry*>& list, int64_t limit,
              std::unordered_set<std::string>& keep,
              const std::unordered_map<std::string, std::vector<const RetentionEntry*>>& by_resource) {
  // The sum includes protected entries although the loop never drops them, so the kept size can
  // stay above the limit when they alone exceed it.
  int64_t sum = 0;
  for (const auto* e : list) {
    if (keep.contains(e->id)) sum += e->size;
  }
  // The list is ordered newest first, so the reverse walk meets the oldest entry first. It stops
  // as soon as the sum fits.
  for (auto it = list.rbegin(); it != list.rend() && sum > limit; ++it) {
    const RetentionEntry* e = *it;
    if (!keep.contains(e->id) || isProtectedHistoryEntry(e->kind, e->reason)) continue;
    keep.erase(e->id);
    sum -= e->size;
    // The chain through this entry runs up to the resource's next snapshot.
    const auto& group = by_resource.at(e->resource_id);
    // With snapshot 1, patches 2 and 3 and snapshot 4, dropping 1 sets this to 4, so 2 and 3 go as
    // well and 4 stays. Without a later snapshot the whole rest of the chain goes.
    int64_t next_snapshot = INT64_MAX;
    for (const RetentionEntry* other : group) {
      if (other->kind == "snapshot" && other->revision > e->revision) {
        next_snapshot = std::min(next_snapshot, other->revision);
      }
    }
    for (const RetentionEntry* later : group) {
      // The erase is the last condition, so a patch's size is subtracted only if it was still
      // kept.
      if (later->kind == "patch" && later->revision > e->revision &&
          later->revision < next_snapshot && keep.erase(later->id)) {
        sum -= later->size;
      }
    }
  }
}

// A kept patch is rebuilt from the newest snapshot below it through every entry between.
// When retention dropped one of those, the first kept patch after the gap is rewritten as
// a snapshot of the content it stands for (read through the whole chain while it is still
// on disk), so every kept revision, the newest above all, reads as it was saved. A chain
// already broken before this pass cannot be read; its patches are left as they are.
void rebaseBrokenChains(std::vector<RetentionEntry>& entries, const std::unordered_set<std::string>& keep) {
  std::unordered_map<std::string, std::vector<RetentionEntry*>> groups;
  for (auto& e : entries) groups[e.resource_id].push_back(&e);
  for (auto& [resource_id, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const RetentionEntry* a, const RetentionEntry* b) { return a->revision < b->revision; });
    // The chain lists dropped entries too, since their payloads are still needed to rebuild the
    // content of a patch after the gap.
    std::vector<ResourceHistoryEntry> chain;
    chain.reserve(group.size());
    for (const RetentionEntry* e : group) {
      ResourceHistoryEntry h;
      h.HistoryRevision = h.Revision = e->revision;
      h.Kind = e->kind;
      h.Path = e->path;
      chain.push_back(std::move(h));
    }
    bool intact = false;  // the kept entries so far rebuild from a kept snapshot
    // With snapshot 1 kept, patch 2 dropped and patches 3 and 4 kept, 3 is rewritten as a snapshot
    // and 4 stays a patch, because it now builds on 3.
    for (RetentionEntry* e : group) {
      if (!keep.contains(e->id)) {
        intact = false;
        continue;
      }
      if (e->kind == "snapshot" || intact) {
        intact = intact || e->kind == "snapshot";
        continue;
      }
      auto content = readResourceRevisionFromEntries(resource_id, e->revision, chain);
      // The flag stays false after a failed read, so the next kept patch is tried on its own.
      if (!content) continue;
      e->rebased = std::move(content->Content);
      e->kind = "snapshot";
      e->size = static_cast<int64_t>(e->rebased->size());
      intact = true;
    }
  }
}

// Picks the ids to keep by age, repairs chains, applies the caps, and only then writes: new
// snapshots first, then the rows in one transaction, then the removal of old files.
core::Status applyHistoryRetention(core::TimePoint now, const HistorySettings& settings) {
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  std::vector<RetentionEntry> entries;
  try {
    // Newest first is required: the rules below keep the first entry they meet for a resource or
    // period, and applyCap walks the list backwards. The revision falls back to the older column
    // when history_revision is 0 or NULL.
    SQLite::Statement q(**db,
                        "SELECT id, resource_id, COALESCE(NULLIF(history_revision, 0), revision), "
                        "kind, path, size, created_at, COALESCE(reason, ''), resource_type "
                        "FROM history_entries ORDER BY created_at DESC");
    while (q.executeStep()) {
      entries.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                         q.getColumn(3).getString(), q.getColumn(4).getString(),
                         q.getColumn(6).getString(), q.getColumn(7).getString(),
                         q.getColumn(8).getString(), q.getColumn(2).getInt64(),
                         q.getColumn(5).getInt64(), std::nullopt});
    }
  } catch (const std::exception& e) {
    return core::Fail(sqlError("select history entries for retention", e));
  }

  std::unordered_set<std::string> keep, seen_resource, seen_period;
  for (const auto& e : entries) {
    if (isProtectedHistoryEntry(e.kind, e.reason)) {
      keep.insert(e.id);
      continue;
    }
    auto created = core::ParseRFC3339(e.created_at);
    auto date = writtenDate(e.created_at);
    // An entry whose time cannot be read has no age to judge, so the age rules keep it. The size
    // caps may still drop it.
    if (!created || !date) {
      keep.insert(e.id);
      continue;
    }
    // Keeps the newest entry of each resource that reaches this point, whatever its age, so a
    // resource left alone for years still has history.
    if (seen_resource.insert(e.resource_id).second) {
      keep.insert(e.id);
      continue;
    }
    // Whole days, rounded down: 191 hours give 7, so with KeepAllWithinDays at 7 an entry is kept
    // until it is a full 8 days old.
    const int64_t age_days =
        std::chrono::duration_cast<std::chrono::hours>(now - *created).count() / 24;
    if (age_days <= settings.KeepAllWithinDays) {
      keep.insert(e.id);
      continue;
    }
    // Past the keep-all window patches are dropped, and only snapshots compete for a place in
    // their day, week or month.
    if (e.kind != "snapshot") continue;
    std::string key;
    if (age_days <= settings.KeepDailyWithinDays) {
      key = e.resource_id + ":" + e.created_at.substr(0, 10);
    } else if (age_days > settings.KeepWeeklyWithinDays) {
      key = e.resource_id + ":" + e.created_at.substr(0, 7);
    } else {
      key = isoWeekKey(e.resource_id, *date);
    }
    // Day, week and month keys differ in form ("2024-03-05", "2024-W10", "2024-03"), so one set
    // serves all three. Entries kept by the earlier rules do not take up a period.
    if (seen_period.insert(std::move(key)).second) keep.insert(e.id);
  }

  // Must come before the caps, as a patch turned into a snapshot changes size and starts a new
  // chain, and before any deletion, as it reads the dropped payloads.
  rebaseBrokenChains(entries, keep);

  std::unordered_map<std::string, std::vector<const RetentionEntry*>> by_resource;
  std::vector<const RetentionEntry*> all;
  for (const auto& e : entries) {
    by_resource[e.resource_id].push_back(&e);
    all.push_back(&e);
  }
  if (const int64_t cap = historyCapBytes(settings.MaxHistorySizePerResourceMB); cap > 0) {
    // The cap per resource goes first, so the workspace cap weighs only what is still kept.
    for (const auto& [id, group] : by_resource) applyCap(group, cap, keep, by_resource);
  }
  if (const int64_t cap = historyCapBytes(settings.MaxHistorySizeWorkspaceMB); cap > 0) {
    applyCap(all, cap, keep, by_resource);
  }

  // Rebased snapshots are on disk before any row changes; a failure here changes nothing.
  struct Written {
    const RetentionEntry* entry;
    std::string rel, hash;
    int64_t size;
  };
  std::vector<Written> written;
  auto dropWritten = [&] {
    for (const Written& w : written) removeQuietly(payloadPath(w.rel));
  };
  for (const auto& e : entries) {
    // A rebased entry that a cap has since dropped needs no file.
    if (!e.rebased || !keep.contains(e.id)) continue;
    auto rel = historyEntryRelativePath(e.resource_type, e.resource_id, e.revision, "snapshot", false);
    if (!rel) {
      dropWritten();
      return core::Fail(rel.error());
    }
    if (auto st = core::AtomicWriteFile(payloadPath(*rel), *e.rebased, 0644); !st) {
      dropWritten();
      return core::Fail(st.error());
    }
    written.push_back({&e, *rel, core::SHA256Hex(*e.rebased), static_cast<int64_t>(e.rebased->size())});
  }

  try {
    SQLite::Transaction tx(**db);
    // A rebased row must change with the deletions it makes up for, or not at all.
    SQLite::Statement up(**db,
                         "UPDATE history_entries SET kind = 'snapshot', path = ?, size = ?, hash = ? "
                         "WHERE id = ? AND path = ?");
    for (const Written& w : written) {
      up.bind(1, w.rel);
      up.bind(2, w.size);
      up.bind(3, w.hash);
      up.bind(4, w.entry->id);
      up.bind(5, w.entry->path);
      // No match means the row was changed or removed after it was read. The throw leaves the
      // transaction uncommitted, so it rolls back, and the handler deletes the new files.
      if (up.exec() != 1) throw std::runtime_error("history entry " + w.entry->id + " changed during collection");
      up.reset();
    }
    SQLite::Statement del(**db, "DELETE FROM history_entries WHERE id = ?");
    for (const auto& e : entries) {
      if (keep.contains(e.id)) continue;
      try {
        del.bind(1, e.id);
        del.exec();
      } catch (const std::exception&) {
      }
      del.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    dropWritten();
    return core::Fail(sqlError("apply history retention", e));
  }
  // Files go only once their rows are gone, so a failed commit leaves no row without its
  // payload.
  for (const auto& e : entries) {
    if (!keep.contains(e.id) && insideDataDir(e.path)) removeQuietly(payloadPath(e.path));
  }
  for (const Written& w : written) {
    // When old and new path are equal, the new snapshot has replaced the old payload in place, and
    // deleting it would lose the content.
    if (w.entry->path != w.rel && insideDataDir(w.entry->path)) removeQuietly(payloadPath(w.entry->path));
  }
  return {};
}

// A failed query, no row and a NULL all give 0, so one count that cannot be read does not fail the
// whole report.
int64_t countOr0(SQLite::Database& db, const char* sql) {
  try {
    SQLite::Statement q(db, sql);
    if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getInt64();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace

bool isProtectedHistoryEntry(std::string_view kind, std::string_view reason) {
  // Patches are never protected, whatever their reason. For snapshots the match is a lower-case
  // substring, so "Before Restore" qualifies.
  if (kind != "snapshot") return false;
  const std::string r = core::TrimLower(reason);
  return r.find("manual") != std::string::npos || r.find("import") != std::string::npos ||
         r.find("restore") != std::string::npos;
}

core::OrderedJson ResourceHistoryStorageToJSON(const ResourceHistoryStorage& s) {
  core::OrderedJson j;
  j["resourceCount"] = s.ResourceCount;
  j["entryCount"] = s.EntryCount;
  j["totalBytes"] = s.TotalBytes;
  j["totalMB"] = s.TotalMB;
  j["workspaceLimitMB"] = s.WorkspaceLimitMB;
  j["perResourceLimitMB"] = s.PerResourceLimitMB;
  j["compressedEntryCount"] = s.CompressedEntryCount;
  // The deletion counts appear only when they are not zero.
  if (s.DeletedOrphanEntryCount) j["deletedOrphanEntryCount"] = s.DeletedOrphanEntryCount;
  if (s.DeletedMissingPayloadEntryCount) {
    j["deletedMissingPayloadEntryCount"] = s.DeletedMissingPayloadEntryCount;
  }
  if (s.DeletedEmptyResourceCount) j["deletedEmptyResourceCount"] = s.DeletedEmptyResourceCount;
  if (s.DeletedPayloadBytes) j["deletedPayloadBytes"] = s.DeletedPayloadBytes;
  return j;
}

core::Result<ResourceHistoryStorage> ResourceHistoryStorageUsage() {
  const HistorySettings settings = normalizedHistorySettings();
  ResourceHistoryStorage s;
  s.WorkspaceLimitMB = settings.MaxHistorySizeWorkspaceMB;
  s.PerResourceLimitMB = settings.MaxHistorySizePerResourceMB;
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  s.ResourceCount = countOr0(**db, "SELECT COUNT(*) FROM resources WHERE COALESCE(type, '') <> ''");
  s.EntryCount = countOr0(**db, "SELECT COUNT(*) FROM history_entries");
  s.TotalBytes = countOr0(**db, "SELECT COALESCE(SUM(size), 0) FROM history_entries");
  s.CompressedEntryCount = countOr0(**db, "SELECT COUNT(*) FROM history_entries WHERE path LIKE '%.gz'");
  // Uses the same 1048576 bytes per MB as the caps, so the figure compares directly with the
  // limits: 1572864 bytes show as 1.5.
  s.TotalMB = static_cast<double>(s.TotalBytes) / static_cast<double>(kMiB);
  return s;
}

core::Result<ResourceHistoryStorage> RunResourceHistoryGC() {
  // Held for the whole pass, including the final report.
  std::lock_guard pass(gcMutex());
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  auto pruned = pruneInvalidHistoryRows();
  if (!pruned) return core::Fail(pruned.error());
  const HistorySettings settings = normalizedHistorySettings();
  // Read once, so compression and retention judge age from the same moment.
  const core::TimePoint now = historyNow();
  if (settings.CompressOldHistory) {
    if (auto st = compressOldHistoryPayloads(now); !st) return core::Fail(st.error());
  }
  // A failure here returns an error, but what pruning and compression have already committed
  // stays.
  if (auto st = applyHistoryRetention(now, settings); !st) return core::Fail(st.error());
  auto report = ResourceHistoryStorageUsage();
  if (!report) return core::Fail(report.error());
  report->DeletedOrphanEntryCount = pruned->orphans;
  report->DeletedMissingPayloadEntryCount = pruned->missing;
  report->DeletedEmptyResourceCount = pruned->empty_resources;
  report->DeletedPayloadBytes = pruned->bytes;
  return report;
}

}  // namespace tarnwick::filesys
