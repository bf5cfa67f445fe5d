#include "index/workspace_index.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "filesys/file_util.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/sqlite_busy.h"
#include "index/block_char_counts.h"
#include "index/block_search.h"
#include "index/document_index.h"
#include "index/event_bus.h"
#include "index/maintenance_window.h"
#include "index/pdf_annotations.h"
#include "index/relation_store.h"
#include "index/schema.h"
#include "index/workspace_rebuild.h"
#include "runtimeflags/flags.h"

namespace tarnwick::index {

namespace {

// The index open/close lock: held for the whole of InitIndex (the rebuild included), of
// OpenIndexInBackground and of CloseIndex, by nothing else. It also guards g_rebuild.
std::mutex g_open_mu;
// The start-up rebuild running beside the servers, if one was started.
std::thread g_rebuild;

void installDocumentHooks() {
  filesys::SetDocumentIndexHooks(
      [](const model::Block& doc) { return indexSavedDocument(doc); },
      [](const std::string& id) { return indexDeletedDocument(id); },
      [](const model::Block& doc, const filesys::DocumentChangeSet& changes) {
        return indexSavedDocumentChanges(doc, changes);
      });
}

void forgetKnownRows() {
  if (auto lease = UseIndex()) forgetIndexedStates(*lease);
}

// Everything of InitIndex but the rebuild, under g_open_mu; false when the database was
// open already.
core::Result<bool> openIndexLocked() {
  if (connectionOpen()) return false;
  const std::filesystem::path dir = filesys::DataDir() / "indexes";
  if (auto st = filesys::MakeDirs(dir, 0755); !st) return core::Fail(st.error());
  std::unique_ptr<SQLite::Database> db;
  try {
    // No per-call mutex of SQLite's own: every use of the connection holds its lease
    // (connection.h), which already keeps it to one thread at a time.
    db = std::make_unique<SQLite::Database>((dir / "workspace.db").string(),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // The wait for a lock first, since the journal switch may wait for one.
    // Statement journals and sorts stay in memory: every save's index update needs a
    // statement journal of a few dozen pages, which a temporary file would write out each time.
    filesys::SetBusyWait(*db, std::chrono::seconds(5));
    db->exec("PRAGMA journal_mode = WAL; PRAGMA temp_store = MEMORY;");
    // A long document's index write changes more pages than the cache keeps: up to 32 MiB
    // of them stay in memory until its commit instead of being written out and read back
    // halfway; the cache shrinks to its size again once they are written.
    db->exec("PRAGMA cache_spill = 8192;");
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  if (auto st = installIndexFunctions(*db); !st) return core::Fail(st.error());
  if (auto st = ensureWorkspaceTables(*db); !st) return core::Fail(st.error());
  adoptConnection(std::move(db));
  ResetIndexBuildStatus();
  forgetKnownRows();
  if (!runtimeflags::DisableIndex()) installDocumentHooks();
  installIndexRefreshHandler();
  filesys::SetPDFAnnotationIndexWriter(
      [](std::string_view id, const std::vector<filesys::PDFAnnotation>& a) { return SavePDFAnnotations(id, a); });
  return true;
}

}  // namespace

bool IndexOpen() { return connectionOpen(); }

core::Status InitIndex() {
  std::lock_guard lock(g_open_mu);
  auto opened = openIndexLocked();
  if (!opened) return core::Fail(opened.error());
  core::Status st;
  if (*opened && !runtimeflags::DisableStartupReindex()) st = ReindexWorkspaceRelationsAtStartup();
  if (*opened && st && !runtimeflags::DisableIndex()) StartCountingDocuments();
  return st;
}

core::Status OpenIndexInBackground(std::function<void(const core::Status&)> done) {
  std::lock_guard lock(g_open_mu);
  auto opened = openIndexLocked();
  if (!opened) return core::Fail(opened.error());
  if (!*opened || runtimeflags::DisableStartupReindex() || g_rebuild.joinable()) {
    if (*opened && !runtimeflags::DisableIndex()) StartCountingDocuments();
    return {};
  }
  // Building from the first moment a request can ask.
  ResetIndexBuildStatus(IndexBuildStatus::State::kBuilding);
  g_rebuild = std::thread([done = std::move(done)] {
    const core::Status st = ReindexWorkspaceRelationsAtStartup(true);
    if (st && !runtimeflags::DisableIndex()) StartCountingDocuments();
    if (done) done(st);
  });
  return {};
}

namespace {

std::mutex g_close_steps_mu;
std::vector<std::function<void()>> g_close_steps;  // guarded by g_close_steps_mu

}  // namespace

void RunBeforeIndexCloses(std::function<void()> step) {
  std::lock_guard lock(g_close_steps_mu);
  g_close_steps.push_back(std::move(step));
}

void CloseIndex() {
  {
    // A copy: a step may take a while, and registering must not wait for it.
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(g_close_steps_mu);
      steps = g_close_steps;
    }
    for (const auto& step : steps) step();
  }
  std::lock_guard lock(g_open_mu);
  if (g_rebuild.joinable()) {
    StopWorkspaceRebuild();
    g_rebuild.join();
  }
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  StopCountingDocuments();
  if (!connectionOpen()) return;
  forgetKnownRows();
  // Versions count from where the next database stands.
  ForgetDocumentCharCounts();
  releaseConnection();
}

core::Status OptimizeWorkspaceIndex() {
  // Saves made meanwhile are held back and written afterwards (maintenance_window.h).
  return RunIndexMaintenance([](const IndexLease& lease) -> core::Status {
    try {
      lease.db().exec("PRAGMA optimize");
      lease.db().exec("VACUUM");
      rebuildBlockSearch(lease.db());
      lease.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      return core::Fail(sqlError(e));
    }
    return {};
  });
}

core::Status ClearLegacyNoteMindmapRelations() {
  if (!connectionOpen()) return {};
  auto lease = UseIndex();
  if (!lease) return {};
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  if (auto st = deleteNoteMindmapRelationsTx(*lease); !st) return st;
  return tx->Commit();
}

core::Status deleteNoteMindmapRelationsTx(const IndexLease& lease) {
  return Guard([&]() -> core::Status {
    auto q = lease.Prepare(
        "DELETE FROM relations WHERE relation_type IN (" +
        sqlPlaceholders(static_cast<int>(kLegacyNoteMindmapRelationTypes.size())) +
        ") AND (source_type IN ('note_mindmap', 'note_mindmap_card') OR target_type IN "
        "('note_mindmap', 'note_mindmap_card') OR (source_type = 'tag' AND target_type = "
        "'note_mindmap_card'))");
    for (std::size_t i = 0; i < kLegacyNoteMindmapRelationTypes.size(); ++i) {
      q->bind(static_cast<int>(i) + 1, kLegacyNoteMindmapRelationTypes[i]);
    }
    q->exec();
    return {};
  });
}

}  // namespace tarnwick::index
