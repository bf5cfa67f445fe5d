#include "index/workspace_index.h"

#include <filesystem>

#include "filesys/data_dir.h"

namespace tarnwick::index {

namespace {

std::mutex g_mu;
// Guarded by g_mu for open/close; users hold DBMutex() while they use it.
std::unique_ptr<SQLite::Database> g_db;

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS resources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  source_kind TEXT,
  name TEXT NOT NULL,
  original_name TEXT,
  file_name TEXT NOT NULL,
  content_type TEXT,
  size INTEGER DEFAULT 0,
  doc_id TEXT,
  folder_id TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_resources_kind_updated ON resources(kind, updated_at);
)SQL";

}  // namespace

std::mutex& DBMutex() { return g_mu; }

SQLite::Database* DB() { return g_db.get(); }

bool IndexOpen() {
  std::lock_guard lock(g_mu);
  return g_db != nullptr;
}

core::Status InitIndex() {
  std::lock_guard lock(g_mu);
  if (g_db) return {};
  std::filesystem::path dir = filesys::DataDir() / "indexes";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Fail("create index dir: " + ec.message());
  try {
    auto db = std::make_unique<SQLite::Database>((dir / "workspace.db").string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                     SQLite::OPEN_FULLMUTEX);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec(kSchema);
    g_db = std::move(db);
  } catch (const std::exception& e) {
    return core::Fail(std::string("open workspace index: ") + e.what());
  }
  return {};
}

void CloseIndex() {
  std::lock_guard lock(g_mu);
  g_db.reset();
}

core::Status ClearLegacyNoteMindmapRelations() {
  std::lock_guard lock(g_mu);
  // Relations are not indexed yet, so there is nothing left behind to clear.
  return {};
}

}  // namespace tarnwick::index
