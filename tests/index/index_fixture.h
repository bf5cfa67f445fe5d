// A fresh data directory per test with the index closed, and a look at the database from
// outside: a connection of its own, as another process would open it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "filesys/fs_fixture.h"
#include "support/scoped_env.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"

namespace tarnwick::index::testing {

namespace fs = std::filesystem;

using tarnwick::testing::ScopedEnv;

using Row = tarnwick::testing::SqlRow;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    index::CloseIndex();
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
  }
  void TearDown() override {
    index::CloseIndex();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::DocumentCache().Clear();
    filesys::SetDataDirForTest({});
  }

  fs::path DBPath() const { return filesys::DataDir() / "indexes" / "workspace.db"; }

  // Every row of a query, read from outside.
  std::vector<Row> Rows(const std::string& sql) const { return tarnwick::testing::QueryRows(DBPath(), sql); }
  std::string Scalar(const std::string& sql) const {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }
  void Exec(const std::string& sql) const {
    SQLite::Database db(DBPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(5000);
    db.exec(sql);
  }

  tarnwick::testing::TempDir tmp_;
};

using filesys::testing::Paragraph;

// A document with the given properties.
inline model::Block DocWith(std::string id, core::Json props, std::vector<model::Block> children) {
  model::Block d;
  d.ID = std::move(id);
  d.Type = "doc";
  d.Properties = std::move(props);
  d.Children = std::move(children);
  return d;
}

}  // namespace tarnwick::index::testing
