#include "index/block_search.h"

#include <unordered_set>

#include "core/unicode.h"
#include "index/connection.h"
#include "index/relation_store.h"

namespace tarnwick::index {

namespace {

constexpr std::size_t kChunk = 256;

// A literal FTS5 phrase limited to some columns: quoted, with inner quotes doubled, so no
// character of the text acts as query syntax.
std::string phraseIn(std::string_view columns, std::string_view text) {
  std::string out = "{" + std::string(columns) + "} : \"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// Runs the statement once per bind list, one call of `row` per result row.
template <class Row>
core::Status run(const std::string& sql, const std::vector<std::vector<std::string>>& binds, Row&& row) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    for (const auto& list : binds) {
      q->reset();
      q->clearBindings();
      for (std::size_t i = 0; i < list.size(); ++i) q->bind(static_cast<int>(i) + 1, list[i]);
      while (q->executeStep()) row(*q);
    }
    return {};
  });
}

}  // namespace

const WorkspaceMigration& BlockSearchMigration() {
  static const WorkspaceMigration m{
      std::string(kBlockSearchMigrationID),
      {
          "CREATE VIRTUAL TABLE IF NOT EXISTS block_search USING fts5(block_id, parent_id, type, text, "
          "content='blocks', tokenize='trigram')",
          "CREATE TRIGGER IF NOT EXISTS block_search_insert AFTER INSERT ON blocks BEGIN "
          "INSERT INTO block_search (rowid, block_id, parent_id, type, text) "
          "VALUES (new.rowid, new.block_id, new.parent_id, new.type, new.text); END",
          "CREATE TRIGGER IF NOT EXISTS block_search_delete AFTER DELETE ON blocks BEGIN "
          "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) "
          "VALUES ('delete', old.rowid, old.block_id, old.parent_id, old.type, old.text); END",
          // Position and time changes leave the indexed columns alone.
          "CREATE TRIGGER IF NOT EXISTS block_search_update AFTER UPDATE OF block_id, parent_id, type, text "
          "ON blocks BEGIN "
          "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) "
          "VALUES ('delete', old.rowid, old.block_id, old.parent_id, old.type, old.text); "
          "INSERT INTO block_search (rowid, block_id, parent_id, type, text) "
          "VALUES (new.rowid, new.block_id, new.parent_id, new.type, new.text); END",
          "INSERT INTO block_search (block_search) VALUES ('rebuild')",
          "CREATE INDEX IF NOT EXISTS idx_relations_target_doc ON relations(target_doc_id)",
          "CREATE INDEX IF NOT EXISTS idx_relations_target_id ON relations(target_id)",
      }};
  return m;
}

namespace {

constexpr const char* kIndexedColumns[] = {"block_id", "parent_id", "type", "text"};

// What the text index holds of a row, `row` being "new", "old" or empty (the row itself):
// each column's folded copy, or the column where folding changes nothing.
std::string indexedValues(std::string_view row) {
  const std::string prefix = row.empty() ? std::string() : std::string(row) + ".";
  std::string out;
  for (const char* c : kIndexedColumns) {
    if (!out.empty()) out += ", ";
    out += "coalesce(" + prefix + "folded_" + c + ", " + prefix + c + ")";
  }
  return out;
}

const std::string kIndexInsert = "INSERT INTO block_search (rowid, block_id, parent_id, type, text) ";

std::string indexRowSQL(std::string_view row) {
  return kIndexInsert + "VALUES (" + std::string(row) + ".rowid, " + indexedValues(row) + ");";
}

std::string unindexRowSQL(std::string_view row) {
  return "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) VALUES ('delete', " +
         std::string(row) + ".rowid, " + indexedValues(row) + ");";
}

}  // namespace

// The folded copies live in the blocks rows, written with the rows by the indexer (the
// statements call search_fold), so the triggers copy columns and call no function: every
// connection can write blocks. The index keeps no content of its own.
const WorkspaceMigration& BlockSearchFoldedMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{std::string(kBlockSearchFoldedMigrationID),
                           {"DROP TRIGGER IF EXISTS block_search_insert", "DROP TRIGGER IF EXISTS block_search_delete",
                            "DROP TRIGGER IF EXISTS block_search_update", "DROP TABLE IF EXISTS block_search"}};
    std::string fill = "UPDATE blocks SET ";
    std::string update_of;
    for (const char* c : kIndexedColumns) {
      out.statements.push_back(std::string("ALTER TABLE blocks ADD COLUMN folded_") + c + " TEXT");
      if (!update_of.empty()) {
        fill += ", ";
        update_of += ", ";
      }
      fill += std::string("folded_") + c + " = " + foldedValueSQL(c);
      update_of += std::string(c) + ", folded_" + c;
    }
    out.statements.push_back(fill);
    out.statements.push_back(
        "CREATE VIRTUAL TABLE block_search USING fts5(block_id, parent_id, type, text, content='', "
        "tokenize='trigram case_sensitive 1')");
    out.statements.push_back("CREATE TRIGGER block_search_insert AFTER INSERT ON blocks BEGIN " +
                             indexRowSQL("new") + " END");
    out.statements.push_back("CREATE TRIGGER block_search_delete AFTER DELETE ON blocks BEGIN " +
                             unindexRowSQL("old") + " END");
    // Position and time changes leave the indexed columns alone.
    out.statements.push_back("CREATE TRIGGER block_search_update AFTER UPDATE OF " + update_of +
                             " ON blocks BEGIN " + unindexRowSQL("old") + " " + indexRowSQL("new") + " END");
    out.statements.push_back(kIndexInsert + "SELECT rowid, " + indexedValues("") + " FROM blocks");
    return out;
  }();
  return m;
}

std::string foldedValueSQL(std::string_view expr) {
  const std::string e(expr);
  return "nullif(search_fold(" + e + "), " + e + ")";
}

const std::vector<std::string>& BlockSearchTableNames() {
  static const std::vector<std::string> names = {"block_search", "block_search_config", "block_search_data",
                                                 "block_search_docsize", "block_search_idx"};
  return names;
}

void rebuildBlockSearch(SQLite::Database& db) {
  db.exec("INSERT INTO block_search (block_search) VALUES ('delete-all')");
  db.exec(kIndexInsert + "SELECT rowid, " + indexedValues("") + " FROM blocks");
}

core::Result<std::vector<BlockLookupRecord>> FindIndexedBlockCandidates(std::string_view text,
                                                                        std::string_view piece) {
  for (std::string_view t : {text, piece}) {
    if (!t.empty() && core::RuneCount(t) < kBlockSearchMinRunes) {
      return core::Fail("search text too short for the text index");
    }
  }
  static const std::string kText = std::string(kLookupSelect) +
                                   " AND b.rowid IN (SELECT rowid FROM block_search WHERE block_search MATCH ?)";
  static const std::string kUnder =
      "WITH RECURSIVE sub(id) AS (SELECT block_id FROM blocks WHERE rowid IN "
      "(SELECT rowid FROM block_search WHERE block_search MATCH ?) "
      "UNION SELECT c.block_id FROM blocks c JOIN sub ON c.parent_id = sub.id) " +
      std::string(kLookupSelect) + " AND b.block_id IN sub";
  std::vector<BlockLookupRecord> out;
  std::unordered_set<std::string> seen;
  auto keep = [&](SQLite::Statement& q) {
    BlockLookupRecord r = readBlockLookupRow(q);
    if (seen.insert(r.BlockID).second) out.push_back(std::move(r));
  };
  // The index holds folded texts, compared as they are.
  if (!text.empty()) {
    if (auto st = run(kText, {{phraseIn("block_id type text", core::ToLower(text))}}, keep); !st) {
      return core::Fail(st.error());
    }
  }
  if (!piece.empty()) {
    if (auto st = run(kUnder, {{phraseIn("block_id parent_id", core::ToLower(piece))}}, keep); !st) {
      return core::Fail(st.error());
    }
  }
  return out;
}

core::Result<std::vector<BlockLookupRecord>> ScanIndexedBlockCandidates(
    const std::function<bool(std::string_view, std::string_view, std::string_view)>& text_hit,
    const std::function<bool(std::string_view, std::string_view)>& piece_hit) {
  // The rows are read in runs of rowids, each under a lease of its own, so that a save
  // waits for one run at most, not for the whole scan.
  constexpr int64_t kRun = 20000;
  std::vector<int64_t> hits;
  std::vector<std::string> seeds;
  for (int64_t after = -1, got = kRun; got == kRun;) {
    auto lease = UseIndex();
    if (!lease) return core::Fail(lease.error());
    got = 0;
    auto st = Guard([&]() -> core::Status {
      auto scan = lease->Prepare(
          "SELECT rowid, block_id, parent_id, type, text FROM blocks WHERE rowid > ? ORDER BY rowid LIMIT ?");
      scan->bind(1, after);
      scan->bind(2, kRun);
      auto text = [&](int i) -> std::string_view {
        const char* p = scan->getColumn(i).getText("");
        return {p, static_cast<std::size_t>(scan->getColumn(i).getBytes())};
      };
      while (scan->executeStep()) {
        ++got;
        after = scan->getColumn(0).getInt64();
        const std::string_view id = text(1);
        if (text_hit(id, text(3), text(4))) hits.push_back(after);
        if (piece_hit(id, text(2))) seeds.emplace_back(id);
      }
      return {};
    });
    if (!st) return core::Fail(st.error());
  }
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  std::vector<BlockLookupRecord> out;
  auto st = Guard([&]() -> core::Status {
    // The picks go to temporary tables of this connection, so that the lookups and the
    // walk down the subtrees stay in SQL. They are emptied before the lease ends.
    lease->db().exec(
        "CREATE TEMP TABLE IF NOT EXISTS block_scan_hits (rid INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS block_scan_seeds (id TEXT PRIMARY KEY);"
        "DELETE FROM temp.block_scan_hits; DELETE FROM temp.block_scan_seeds;");
    struct Cleared {
      SQLite::Database& db;
      ~Cleared() {
        try {
          db.exec("DELETE FROM temp.block_scan_hits; DELETE FROM temp.block_scan_seeds;");
        } catch (...) {
          // Emptied again before the next scan uses them.
        }
      }
    } cleared{lease->db()};
    {
      auto hit = lease->Prepare("INSERT OR IGNORE INTO temp.block_scan_hits (rid) VALUES (?)");
      for (int64_t rid : hits) {
        hit->bind(1, rid);
        hit->exec();
        hit->reset();
      }
      auto seed = lease->Prepare("INSERT OR IGNORE INTO temp.block_scan_seeds (id) VALUES (?)");
      for (const std::string& id : seeds) {
        seed->bind(1, id);
        seed->exec();
        seed->reset();
      }
    }
    std::unordered_set<std::string> seen;
    for (const std::string sql :
         {std::string(kLookupSelect) + " AND b.rowid IN (SELECT rid FROM temp.block_scan_hits)",
          "WITH RECURSIVE sub(id) AS (SELECT id FROM temp.block_scan_seeds UNION SELECT c.block_id FROM blocks c "
          "JOIN sub ON c.parent_id = sub.id) " +
              std::string(kLookupSelect) + " AND b.block_id IN sub"}) {
      auto q = lease->Prepare(sql);
      while (q->executeStep()) {
        BlockLookupRecord r = readBlockLookupRow(*q);
        if (seen.insert(r.BlockID).second) out.push_back(std::move(r));
      }
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<BlockLookupRecord>> GetIndexedBlockLookupRecords(std::span<const std::string> ids) {
  std::vector<BlockLookupRecord> out;
  if (ids.empty()) return out;
  static const std::string kSQL =
      std::string(kLookupSelect) + " AND b.block_id IN (" + sqlPlaceholders(static_cast<int>(kChunk)) + ")";
  std::vector<std::vector<std::string>> binds;
  forEachPaddedChunk(ids, kChunk, [&](std::vector<std::string>& chunk) { binds.push_back(std::move(chunk)); });
  std::unordered_set<std::string> seen;
  auto st = run(kSQL, binds, [&](SQLite::Statement& q) {
    BlockLookupRecord r = readBlockLookupRow(q);
    if (seen.insert(r.BlockID).second) out.push_back(std::move(r));
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace tarnwick::index
