/*
 * Rebuilds the index rows of a database from a full scan, on the caller's thread or on a
 * background thread, and reports how that stands. A rebuild scans, converts the records to index
 * rows and replaces the stored rows under a stamp taken beforehand. One process-wide table,
 * guarded by its mutex, holds the running ids, last failures, threads and refresh guards. Before
 * the index closes, a registered step makes rebuilds under way drop their scans and joins the
 * background threads.
 */
#include "database/database_reindex.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "core/json_fields.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "database/field_values.h"
#include "database/record_building.h"
#include "index/maintenance_window.h"
#include "index/workspace_index.h"

namespace tarnwick::database {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The background rebuilds of the process.
struct reindexTable {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> running;   // id -> requestedAt; guarded by mu
  std::map<std::string, std::string, std::less<>> failures;  // id -> last failure; guarded by mu
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<task> tasks;  // guarded by mu; joined once done, or at close
  bool closing = false;     // guarded by mu
  std::atomic<bool> stop{false};  // set while closing: scans drop their result
  std::map<std::string, std::shared_ptr<databaseRefreshGuard>, std::less<>> guards;  // guarded by mu
};

// Leaked on purpose: the close step may run while static destructors do.
reindexTable& table() {
  // The static initializer runs once, so the close step is registered once, on the first use of
  // the table.
  static reindexTable* t = [] {
    auto* made = new reindexTable();
    index::RunBeforeIndexCloses([] { stopDatabaseReindexes(); });
    return made;
  }();
  return *t;
}

std::atomic<std::size_t> g_started{0};
std::mutex g_hook_mu;
std::function<void()> g_scanned_hook;  // guarded by g_hook_mu

void runScannedHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    // Copied under the lock and called outside it, so a hook may block or install another hook
    // without deadlocking on g_hook_mu.
    hook = g_scanned_hook;
  }
  if (hook) hook();
}

// Joins the tasks that have ended. Caller holds table().mu.
void reapFinishedTasksLocked(reindexTable& t) {
  for (auto it = t.tasks.begin(); it != t.tasks.end();) {
    if (it->done->load()) {
      it->thread.join();  // its last step is over: this returns at once
      it = t.tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// Scan, then replace under the stamp taken before the scan. `hold_saves` runs the
// replacement with saves held back (a caller that holds them already passes false).
core::Result<databaseScanResult> rebuildRows(const databaseConfig& config, std::string_view covered_through,
                                             bool hold_saves, bool background = false) {
  auto scanned = scanAllDatabaseRecords(config);
  if (!scanned) return core::Fail(scanned.error());
  if (background) runScannedHook();
  // A stop takes effect here only once the scan has ended, and the stored rows then stay as they
  // were. Direct callers are subject to it too and get the kCancelled error.
  if (table().stop.load()) return core::Fail("database rebuild stopped", std::string(core::kCancelled));
  auto replace = [&]() -> core::Status {
    return index::ReplaceDatabaseRows(config.ID, databasePropertiesToIndex(config),
                                      databaseRowsToIndex(config.ID, scanned->Records), scanned->Discovered,
                                      covered_through);
  };
  if (auto st = hold_saves ? index::RunWithSavesHeldBack(replace) : replace(); !st) return core::Fail(st.error());
  {
    // A rebuild that went through answers for the failures before it.
    reindexTable& t = table();
    std::lock_guard lock(t.mu);
    t.failures.erase(trimmed(config.ID));
  }
  return scanned;
}

// A rebuild outside any refresh: the stamp waits for a refresh under way, and refreshes
// that start before it ends leave their marks for later.
core::Result<databaseScanResult> rebuildOutsideRefresh(const databaseConfig& config, bool hold_saves,
                                                       bool background = false) {
  auto guard = databaseRefreshGuardFor(config.ID);
  std::string stamp;
  {
    std::lock_guard lock(guard->mu);
    // The count and the stamp change under one hold of the mutex, so a refresh holding it sees
    // both or neither. The mutex is released before the scan, and from then on the count alone
    // shows that a rebuild is under way.
    ++guard->rebuilds;
    stamp = index::databaseIndexStamp();
  }
  auto result = rebuildRows(config, stamp, hold_saves, background);
  {
    std::lock_guard lock(guard->mu);
    // A count and not a flag, because a background and a direct rebuild of one database can
    // overlap: with two running it goes from 2 to 1, and the one still running stays visible.
    --guard->rebuilds;
  }
  return result;
}

// Body of a background thread. There is no caller to hand an error to, so a failure is kept as
// text in the table, where the status query finds it.
void runBackgroundRebuild(const std::string& id) {
  reindexTable& t = table();
  std::string failure;
  bool stopped = false;
  if (auto config = getDatabaseConfig(id); !config) {
    failure = config.error().message;
  } else if (auto rebuilt = rebuildOutsideRefresh(*config, true, true); !rebuilt) {
    stopped = rebuilt.error().Has(core::kCancelled);
    failure = rebuilt.error().message;
  }
  // The id leaves `running` and its outcome is recorded under the same lock, so a status query
  // never sees the rebuild ended with its failure still missing. A cancelled rebuild leaves an
  // earlier failure as it was.
  std::lock_guard lock(t.mu);
  t.running.erase(id);
  if (failure.empty()) {
    t.failures.erase(id);
  } else if (!stopped) {
    t.failures[id] = failure;
  }
}

}  // namespace

core::Result<databaseScanResult> scanAllDatabaseRecords(const databaseConfig& config) {
  databaseScan scan = scanDatabaseRecords(loadDatabaseTagCatalog(), config);
  databaseScanResult out;
  out.Records = std::move(scan.Records);
  out.Discovered.reserve(scan.Discovered.size());
  for (databaseDiscoveredPath& d : scan.Discovered) {
    index::DatabaseDiscoveredPath p;
    p.Path = std::move(d.Path);
    p.Name = std::move(d.Name);
    p.Count = d.Count;
    p.Type = std::move(d.Type);
    p.Icon = std::move(d.Icon);
    // A null sample is not copied, so p.Sample keeps its initial state and does not hold a JSON
    // null.
    if (!d.Sample.is_null()) p.Sample = std::move(d.Sample);
    p.SampleDocs = std::move(d.SampleDocs);
    out.Discovered.push_back(std::move(p));
  }
  return out;
}

std::vector<index::DatabaseProperty> databasePropertiesToIndex(const databaseConfig& config) {
  std::vector<index::DatabaseProperty> out;
  out.reserve(config.Fields.size());
  for (const databaseFieldConfig& f : config.Fields) {
    // Filled by position: the order has to match the members of index::DatabaseProperty.
    out.push_back({config.ID, f.ID, f.Name, f.Type, f.Origin, f.Storage});
  }
  return out;
}

// The first id that is not blank wins, from document through PDF resource and mind map to the
// record itself. With DocID " " and ResourceID "r1" the page is "r1"; with all four blank it is
// empty.
std::string databaseRecordPageID(const databaseRecord& record) {
  const databaseRecordSource& s = record.Source;
  for (const std::string* v : {&s.DocID, &s.ResourceID, &s.MindmapID, &record.ID}) {
    if (!core::TrimSpace(*v).empty()) return trimmed(*v);
  }
  return {};
}

index::DatabaseRow databaseRowToIndex(std::string_view database_id, const databaseRecord& record) {
  index::DatabaseRow row;
  row.ID = record.ID;
  row.DatabaseID = std::string(database_id);
  row.PageID = databaseRecordPageID(record);
  row.Title = record.Title;
  row.Values = record.Values.is_object() ? record.Values : core::Json::object();
  const databaseRecordSource& s = record.Source;
  // Also by position. These are all strings, so two of them swapped would still compile and land
  // in the wrong columns.
  row.Source = {s.Kind, s.DocID, s.ResourceID, s.MindmapID, s.LayerID, s.Notebook, s.FilePath, s.JSONPath};
  row.CreatedAt = record.CreatedAt;
  row.UpdatedAt = record.UpdatedAt;
  return row;
}

std::vector<index::DatabaseRow> databaseRowsToIndex(std::string_view database_id,
                                                    const std::vector<databaseRecord>& records) {
  std::vector<index::DatabaseRow> out;
  out.reserve(records.size());
  for (const databaseRecord& r : records) out.push_back(databaseRowToIndex(database_id, r));
  return out;
}

core::Result<databaseScanResult> reindexDatabaseRecords(const databaseConfig& config) {
  // The index repair holds saves back around this call itself.
  return rebuildOutsideRefresh(config, false);
}

// Neither locks the refresh guard nor counts itself in `rebuilds`, and takes the stamp from the
// caller, unlike reindexDatabaseRecords. Saves are held back here for the replacement, so the
// caller must not be holding them already.
core::Result<databaseScanResult> reindexDatabaseRecordsLocked(const databaseConfig& config,
                                                             std::string_view covered_through) {
  return rebuildRows(config, covered_through, true);
}

std::shared_ptr<databaseRefreshGuard> databaseRefreshGuardFor(std::string_view database_id) {
  reindexTable& t = table();
  std::lock_guard lock(t.mu);
  // Keyed by the trimmed id, so " db1 " and "db1" share one guard. Entries are not removed, which
  // keeps every caller for an id on the same mutex and count.
  auto& slot = t.guards[trimmed(database_id)];
  if (!slot) slot = std::make_shared<databaseRefreshGuard>();
  return slot;
}

core::OrderedJson ToJSON(const databaseIndexStatus& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["databaseId"] = s.DatabaseID;
  j["ready"] = s.Ready;
  j["indexing"] = s.Indexing;
  j["partial"] = s.Partial;
  core::PutNonEmpty(j, "indexedAt", s.IndexedAt);
  // A missing "rowCount" therefore means zero rows, whereas the three flags are written even when
  // false.
  if (s.RowCount != 0) j["rowCount"] = s.RowCount;
  core::PutNonEmpty(j, "lastError", s.LastError);
  core::PutNonEmpty(j, "requestedAt", s.RequestedAt);
  return j;
}

void triggerDatabaseReindex(std::string_view database_id) {
  const std::string id = trimmed(database_id);
  if (id.empty()) return;
  reindexTable& t = table();
  std::lock_guard lock(t.mu);
  reapFinishedTasksLocked(t);
  // A request for an id already running is dropped, not queued, and so is any request while the
  // close step is joining threads.
  if (t.closing || t.running.contains(id)) return;
  // Entered before the thread starts, so a second request finds it at once. The new thread needs
  // this mutex to erase the entry, so it cannot do so before its task is listed below.
  t.running.emplace(id, index::databaseIndexStamp());
  g_started.fetch_add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([id, done] {
    runBackgroundRebuild(id);
    // Set only after the rebuild has let go of the table's mutex. Reaping joins while holding that
    // mutex, and would deadlock on a thread that still needed it.
    done->store(true);
  });
  t.tasks.push_back({std::move(done), std::move(thread)});
}

databaseIndexStatus currentDatabaseIndexStatus(std::string_view database_id) {
  databaseIndexStatus s;
  s.DatabaseID = trimmed(database_id);
  {
    reindexTable& t = table();
    std::lock_guard lock(t.mu);
    if (auto it = t.running.find(s.DatabaseID); it != t.running.end()) {
      s.Indexing = true;
      s.RequestedAt = it->second;
    }
    if (auto it = t.failures.find(s.DatabaseID); it != t.failures.end()) s.LastError = it->second;
  }
  // Read after the table's lock is released, so the two halves may come from different moments.
  // Rows of an earlier rebuild can be ready while a new one is indexing.
  if (auto meta = index::GetDatabaseIndexMeta(s.DatabaseID)) {
    s.Ready = meta->Ready;
    s.IndexedAt = meta->IndexedAt;
    s.RowCount = meta->RowCount;
  }
  s.Partial = !s.Ready;
  return s;
}

// Counts accepted background requests over the life of the process, ended ones included; dropped
// requests and direct rebuilds are not in it.
std::size_t databaseBackgroundRebuildsStarted() { return g_started.load(); }

void SetDatabaseRebuildScannedHookForTest(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_scanned_hook = std::move(hook);
}

void stopDatabaseReindexes() {
  reindexTable& t = table();
  std::vector<reindexTable::task> tasks;
  {
    std::lock_guard lock(t.mu);
    // Closing keeps new tasks from being added after the list is taken, and stop makes the running
    // ones give up before they replace rows.
    t.closing = true;
    t.stop.store(true);
    tasks = std::move(t.tasks);
    t.tasks.clear();
  }
  // Outside the lock: each task takes it once more as its last step.
  for (auto& task : tasks) task.thread.join();
  std::lock_guard lock(t.mu);
  // Reset only after every join: cleared earlier, a rebuild still scanning would miss the stop and
  // write its rows. From here on, requests are accepted again.
  t.closing = false;
  t.stop.store(false);
}

}  // namespace tarnwick::database
