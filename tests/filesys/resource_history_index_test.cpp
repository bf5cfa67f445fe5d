// The history's tables: migration of older schemas, and the three writes of a resource's
// row with their rules for paths, counters and the deleted stamp.
#include <gtest/gtest.h>

#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

using testing::HistoryTest;

class HistoryIndexTest : public HistoryTest {
 protected:
  int ColumnCount(SQLite::Database& db, const std::string& table, const std::string& column) {
    SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
    int n = 0;
    while (q.executeStep()) n += q.getColumn(1).getString() == column;
    return n;
  }
  struct Row {
    std::string type, path, file_name, deleted_at;
    bool deleted_null = false;
    int64_t current = 0, last_snapshot = 0;
  };
  Row ResourceRow(const std::string& id) {
    SQLite::Database db = OpenDB();
    SQLite::Statement q(db,
                        "SELECT COALESCE(type,''), COALESCE(path,''), file_name, deleted_at, "
                        "current_revision, last_snapshot_revision FROM resources WHERE id = ?");
    q.bind(1, id);
    Row r;
    if (!q.executeStep()) {
      ADD_FAILURE() << "no row " << id;
      return r;
    }
    r.type = q.getColumn(0).getString();
    r.path = q.getColumn(1).getString();
    r.file_name = q.getColumn(2).getString();
    r.deleted_null = q.getColumn(3).isNull();
    r.deleted_at = q.getColumn(3).getString();
    r.current = q.getColumn(4).getInt64();
    r.last_snapshot = q.getColumn(5).getInt64();
    return r;
  }
};

TEST_F(HistoryIndexTest, OlderSchemasGainTheirColumnsOnce) {
  {
    fs::create_directories(data() / "indexes");
    SQLite::Database db = OpenDB();
    // The workspace index's own resources table, and history rows from before the
    // history_revision and current_revision columns.
    db.exec(
        "CREATE TABLE resources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, source_kind TEXT, "
        "name TEXT NOT NULL, original_name TEXT, file_name TEXT NOT NULL, content_type TEXT, "
        "size INTEGER DEFAULT 0, doc_id TEXT, folder_id TEXT, created_at TEXT, updated_at TEXT)");
    db.exec(
        "CREATE TABLE history_entries (id TEXT PRIMARY KEY, resource_id TEXT NOT NULL, "
        "resource_type TEXT NOT NULL, revision INTEGER NOT NULL, kind TEXT NOT NULL, "
        "path TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL, created_at TEXT NOT NULL, "
        "reason TEXT, UNIQUE(resource_id, revision))");
    db.exec(
        "INSERT INTO history_entries VALUES ('old:4', 'old', 'note', 4, 'snapshot', "
        "'notes/old/history/000004.snapshot.json', 10, 'h', '2020-01-01T00:00:00Z', NULL)");
  }
  ASSERT_TRUE(ensureHistoryIndexTables());
  ASSERT_TRUE(ensureHistoryIndexTables());
  SQLite::Database db = OpenDB();
  for (const char* c : {"type", "path", "current_revision", "last_snapshot_revision", "deleted_at",
                        "kind", "name", "file_name"}) {
    EXPECT_EQ(ColumnCount(db, "resources", c), 1) << c;
  }
  for (const char* c : {"history_revision", "current_revision"}) {
    EXPECT_EQ(ColumnCount(db, "history_entries", c), 1) << c;
  }
  auto rows = Rows("old");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].HistoryRevision, 4) << "the revision stands in for a missing history revision";
  EXPECT_EQ(rows[0].CurrentRevision, 0);
  EXPECT_EQ(rows[0].Reason, "");
  EXPECT_EQ(loadResourceHistoryMeta("note", "old").HistoryRevision, 4);
}

// Connections outlive the call that used them; one kept on a database file that was
// removed and made anew would write rows nobody sees, and the new file needs its schema.
TEST_F(HistoryIndexTest, AReplacedDatabaseFileIsNotWrittenThroughAKeptConnection) {
  NoThrottle();
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  const fs::path file = data() / "indexes" / "workspace.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  ASSERT_TRUE(ensureResourceHistoryRow("r2", "demo", "r2.json", "", 0, 0, ""));
  SQLite::Database db = OpenDB();
  SQLite::Statement q(db, "SELECT COUNT(*) FROM resources WHERE id = 'r2'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 1) << "the row went into the file on disk";
  EXPECT_EQ(ColumnCount(db, "history_entries", "history_revision"), 1);
}

TEST_F(HistoryIndexTest, ColumnsOutsideTheFixedListAreRefused) {
  ASSERT_TRUE(ensureHistoryIndexTables());
  auto db = openHistoryDB();
  ASSERT_TRUE(db);
  EXPECT_FALSE(ensureHistoryColumn(**db, "resources", "x TEXT); DROP TABLE resources; --", "TEXT"));
  EXPECT_FALSE(ensureHistoryColumn(**db, "other", "type", "TEXT"));
  EXPECT_TRUE(ensureHistoryColumn(**db, "resources", "type", "TEXT"));
}

TEST_F(HistoryIndexTest, RowWritesAndTheirPathAndStampRules) {
  // Backslashes become slashes; the file name is the last element.
  ASSERT_TRUE(updateResourceCurrentRevision("note", "d", "C:\\data\\notebook-1\\d.json", 1, 0, 0, 0, ""));
  Row r = ResourceRow("d");
  EXPECT_EQ(r.path, "C:/data/notebook-1/d.json");
  EXPECT_EQ(r.file_name, "d.json");
  EXPECT_EQ(r.type, "note");
  EXPECT_EQ(r.current, 1);

  // The counter upsert keeps a stored path when given none.
  ASSERT_TRUE(updateResourceCurrentRevision("note", "d", "", 2, 0, 0, 0, ""));
  r = ResourceRow("d");
  EXPECT_EQ(r.path, "C:/data/notebook-1/d.json");
  EXPECT_EQ(r.type, "note");
  EXPECT_EQ(r.current, 2);

  // The deleted stamp: kept by the ensure-row write, cleared by the counter upsert.
  ASSERT_TRUE(MarkResourceHistoryDeleted("d"));
  EXPECT_FALSE(ResourceRow("d").deleted_null);
  ASSERT_TRUE(ensureResourceHistoryRow("d", "note", "", "", 0, 0, ""));
  r = ResourceRow("d");
  EXPECT_FALSE(r.deleted_at.empty());
  EXPECT_EQ(r.current, 2) << "the ensure-row write keeps the counters";
  ASSERT_TRUE(updateResourceCurrentRevision("note", "d", "", 3, 0, 0, 0, ""));
  EXPECT_TRUE(ResourceRow("d").deleted_null);

  // The entry-write upsert takes even an empty path, and clears the stamp.
  ASSERT_TRUE(MarkResourceHistoryDeleted("d"));
  ResourceHistoryEntry e;
  e.ID = "d:1";
  e.ResourceID = "d";
  e.ResourceType = "note";
  e.CurrentRevision = 4;
  e.HistoryRevision = e.Revision = 1;
  e.Kind = "snapshot";
  e.Path = "notes/d/history/000001.snapshot.json";
  e.CreatedAt = "2024-01-01T00:00:00Z";
  {
    auto db = openHistoryDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE(writeHistoryEntryRows(**db, e, "", 1, "2024-01-01T00:00:00Z"));
  }
  r = ResourceRow("d");
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(r.deleted_null);
  EXPECT_EQ(r.current, 4);
  EXPECT_EQ(r.last_snapshot, 1);

  // A fresh ensure-row write records an empty stamp, not NULL.
  ASSERT_TRUE(ensureResourceHistoryRow("fresh", "demo", "a/b.json", "", 0, 0, ""));
  r = ResourceRow("fresh");
  EXPECT_FALSE(r.deleted_null);
  EXPECT_EQ(r.deleted_at, "");
  EXPECT_EQ(r.file_name, "b.json");

  // Marking a resource without a row creates none.
  ASSERT_TRUE(MarkResourceHistoryDeleted("ghost"));
  EXPECT_EQ(ResourceTypeAndPathForHistory("ghost"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(ResourceTypeAndPathForHistory("fresh"),
            (std::pair<std::string, std::string>{"demo", "a/b.json"}));
}

TEST_F(HistoryIndexTest, MovingTheCurrentRevisionWritesMetaAndRow) {
  NoThrottle();
  ASSERT_TRUE(recordResourceCurrentRevision("demo", "c", "x.json"));
  ASSERT_TRUE(recordResourceCurrentRevision("demo", "c", "x.json"));
  EXPECT_EQ(CurrentResourceRevision("demo", "c"), "2");
  EXPECT_EQ(CurrentResourceHistoryRevision("demo", "c"), "0");
  EXPECT_EQ(ResourceRow("c").current, 2);
  EXPECT_EQ(CurrentResourceRevision("demo", "nothing"), "0");
}

}  // namespace
}  // namespace tarnwick::filesys
