// The databases' row cache: readiness, dirty marks and their stamps, row writes with the
// typed split of values, the full rebuild and its rollback, listing order, deletion by
// document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/database_rows.h"
#include "index/index_fixture.h"

namespace tarnwick::index::testing {
namespace {

using core::Json;

class DatabaseRowsTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }
  static DatabaseRow MakeRow(std::string id, std::string updated = "", Json values = Json::object()) {
    DatabaseRow r;
    r.ID = std::move(id);
    r.Title = "T " + r.ID;
    r.UpdatedAt = std::move(updated);
    r.Values = std::move(values);
    return r;
  }
  static std::vector<DatabaseProperty> Props() {
    return {{"", "n", "", "number", "", ""}, {"", "c", "Done", "checkbox", "", ""}, {"", "d", "Due", "date", "", ""},
            {"", "t", "Tags", "", "", ""}};
  }
  // A statement on the index's own connection.
  static void Exec(const std::string& sql) {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    lease->db().exec(sql);
  }
  std::vector<std::string> DirtyIDs(const std::string& db) {
    auto list = ListDatabaseDirtyEntities(db);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list) {
      for (const DirtyEntity& e : *list) out.push_back(e.EntityID + "/" + e.EntityType + "/" + e.DirtyReason);
    }
    return out;
  }
};

TEST(DatabaseRowValues, TypedSplitTable) {
  struct Case {
    const char* type;
    Json value;
    const char* text;  // nullptr: NULL
    std::optional<double> number;
    const char* date;
    std::optional<int> checkbox;
  };
  const Case cases[] = {
      {"checkbox", "YES", "true", {}, nullptr, 1},
      {"checkbox", "是", "true", {}, nullptr, 1},
      {"checkbox", 1, "true", {}, nullptr, 1},
      {"checkbox", "no", "false", {}, nullptr, 0},
      {"checkbox", 0, "false", {}, nullptr, 0},
      {"checkbox", false, "false", {}, nullptr, 0},
      {"checkbox", nullptr, "false", {}, nullptr, 0},
      {"checkbox", Json::array(), "true", {}, nullptr, 1},
      {"number", "12.5 ", "12.5", 12.5, nullptr, {}},
      {"number", "twelve", "twelve", {}, nullptr, {}},
      {"number", "0x10", "0x10", {}, nullptr, {}},
      {"number", 3, "3", 3.0, nullptr, {}},
      {"number", true, "true", {}, nullptr, {}},
      {"date", "", "", {}, nullptr, {}},
      {"date", " 2024-05-01 ", "2024-05-01", {}, "2024-05-01", {}},
      {"created_time", "2024-05-01", "2024-05-01", {}, "2024-05-01", {}},
      {"text", Json::array({" a ", "", 2.5, Json::array({"b"})}), "a, 2.5, b", {}, nullptr, {}},
      {"last_edited_time", 1e21, "1e+21", {}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
    const DatabaseValueColumns cols = databaseValueColumns(c.type, c.value);
    if (c.text) EXPECT_EQ(cols.text, std::optional<std::string>(c.text)); else EXPECT_FALSE(cols.text);
    EXPECT_EQ(cols.number, c.number);
    if (c.date) EXPECT_EQ(cols.date, std::optional<std::string>(c.date)); else EXPECT_FALSE(cols.date);
    EXPECT_EQ(cols.checkbox, c.checkbox);
    EXPECT_EQ(cols.json, c.value.dump());
  }
}

TEST_F(DatabaseRowsTest, ReadinessStaleAndMeta) {
  auto ready = DatabaseRowsReady("db");
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  auto meta = GetDatabaseIndexMeta(" db ");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->DatabaseID, "db");
  EXPECT_FALSE(meta->Ready);
  EXPECT_EQ(meta->RowCount, 0);
  for (auto err : {DatabaseRowsReady(" ").error().message, GetDatabaseIndexMeta("").error().message,
                   ListDatabaseDirtyEntities("").error().message, ListDatabaseRows(" ").error().message}) {
    EXPECT_EQ(err, "database id is required");
  }

  // A row write of a database never rebuilt makes no meta row.
  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), MakeRow("r1", "2024-01-01")));
  EXPECT_FALSE(*DatabaseRowsReady("db"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM database_index_meta"), "0");

  ASSERT_TRUE(ReplaceDatabaseRows("db", Props(), {MakeRow("a", "1"), MakeRow("b", "2")}, {}));
  meta = GetDatabaseIndexMeta("db");
  EXPECT_TRUE(meta->Ready);
  EXPECT_EQ(meta->RowCount, 2);
  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), MakeRow("c", "3")));
  EXPECT_EQ(GetDatabaseIndexMeta("db")->RowCount, 3);
  ASSERT_TRUE(DeleteDatabaseRow("db", "a"));
  EXPECT_TRUE(DeleteDatabaseRow("db", " "));
  EXPECT_EQ(GetDatabaseIndexMeta("db")->RowCount, 2);

  ASSERT_TRUE(MarkDatabaseRowsStale("db"));
  EXPECT_FALSE(*DatabaseRowsReady("db"));
  EXPECT_EQ(ListDatabaseRows("db")->Rows.size(), 2u);  // the rows stay readable

  CloseIndex();
  EXPECT_EQ(DatabaseRowsReady("db").error().message, "index not initialized");
  EXPECT_EQ(MarkDatabaseEntityDirty("", "x", "card", "r").error().message, "index not initialized");
  EXPECT_EQ(ReplaceDatabaseRows(" ", {}, {}, {}).error().message, "index not initialized");
}

TEST_F(DatabaseRowsTest, DirtyMarksScopeStampsAndOrder) {
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "n1", "", "first"));
  ASSERT_TRUE(MarkDatabaseEntityDirty(" a ", "p1", "pdf", "only-a"));
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "  ", "card", "blank id stores nothing"));
  ASSERT_TRUE(MarkDatabaseEntityDirty("", " c1 ", " card ", " card-create "));
  EXPECT_EQ(DirtyIDs("a"), (std::vector<std::string>{"n1/note/first", "p1/pdf/only-a", "c1/card/card-create"}));
  EXPECT_EQ(DirtyIDs("b"), (std::vector<std::string>{"n1/note/first", "c1/card/card-create"}));

  // Marking again keeps one mark with the later stamp and reason, now last in order.
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "n1", "note", "again"));
  EXPECT_EQ(DirtyIDs("b"), (std::vector<std::string>{"c1/card/card-create", "n1/note/again"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dirty_entities WHERE entity_id = 'n1'"), "1");

  // Every stamp has one width, in UTC: text order is time order.
  for (const auto& row : Rows("SELECT dirty_at FROM dirty_entities")) {
    EXPECT_EQ(row[0].size(), std::string("2006-01-02T15:04:05.000000000Z").size()) << row[0];
    EXPECT_EQ(row[0].back(), 'Z');
  }

  // A rebuild covers the marks before it; a touch covers the ones before it.
  ASSERT_TRUE(ReplaceDatabaseRows("b", {}, {}, {}));
  EXPECT_TRUE(DirtyIDs("b").empty());
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "c2", "card", "later"));
  EXPECT_EQ(DirtyIDs("b"), (std::vector<std::string>{"c2/card/later"}));
  ASSERT_TRUE(TouchDatabaseIndexMeta("b"));
  EXPECT_TRUE(DirtyIDs("b").empty());
  EXPECT_EQ(DirtyIDs("a").size(), 4u);  // no meta row: every mark counts

  // Several marks in one transaction.
  ASSERT_TRUE(MarkDatabaseEntitiesDirty({{"", "m1", "card", "x"}, {"", "", "card", "skipped"}, {"", "m2", "card", "x"}}));
  EXPECT_EQ(DirtyIDs("b"), (std::vector<std::string>{"m1/card/x", "m2/card/x"}));
}

// A mark is handled only by a rebuild or refresh that began after it: one row written
// through, a row deleted or a document's rows dropped leave every other mark pending, and a
// rebuild stamped from before its scan leaves the marks written during the scan pending.
TEST_F(DatabaseRowsTest, OnlyRebuildsAndRefreshesCoverMarks) {
  const std::string before_scan = databaseIndexStamp();
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "during-scan", "card", "edit"));
  ASSERT_TRUE(ReplaceDatabaseRows("db", Props(), {MakeRow("a", "1"), MakeRow("doc-1", "1")}, {}, before_scan));
  EXPECT_EQ(GetDatabaseIndexMeta("db")->IndexedAt, before_scan);
  EXPECT_EQ(DirtyIDs("db"), (std::vector<std::string>{"during-scan/card/edit"}));

  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), MakeRow("b", "2")));
  ASSERT_TRUE(DeleteDatabaseRow("db", "a"));
  {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(deleteDatabaseRowsByPageIDTx(*lease, "doc-1"));
  }
  EXPECT_EQ(GetDatabaseIndexMeta("db")->RowCount, 1);
  EXPECT_EQ(DirtyIDs("db"), (std::vector<std::string>{"during-scan/card/edit"}));

  // A refresh covers what it listed, up to the stamp it took first.
  const std::string listed_at = databaseIndexStamp();
  ASSERT_TRUE(MarkDatabaseEntityDirty("", "while-refreshing", "note", "save"));
  ASSERT_TRUE(TouchDatabaseIndexMeta("db", listed_at));
  EXPECT_EQ(DirtyIDs("db"), (std::vector<std::string>{"while-refreshing/note/save"}));
}

TEST_F(DatabaseRowsTest, RowWritesNormaliseAndSplitValues) {
  DatabaseRow fromDoc = MakeRow(" r1 ", "", {{"n", " 12.5 "}, {"c", "YES"}, {"d", ""}, {"zz", "kept only in json"}});
  fromDoc.CreatedAt = "2024-01-01T00:00:00Z";
  fromDoc.Source.DocID = " doc-1 ";
  fromDoc.Source.Kind = "note";
  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), fromDoc));
  DatabaseRow bare = MakeRow("r2", "2024-02-01");
  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), bare));
  EXPECT_EQ(Rows("SELECT row_id, page_id, kind, updated_at FROM database_rows ORDER BY row_id"),
            (std::vector<Row>{{"r1", "doc-1", "note", "2024-01-01T00:00:00Z"}, {"r2", "r2", "<null>", "2024-02-01"}}));
  EXPECT_EQ(Rows("SELECT prop_id, IFNULL(value_text,'NULL'), IFNULL(value_number,'NULL'), IFNULL(value_date,'NULL'), "
                 "IFNULL(value_checkbox,'NULL') FROM property_values WHERE row_id = 'r1' ORDER BY prop_id"),
            (std::vector<Row>{{"c", "true", "NULL", "NULL", "1"}, {"d", "", "NULL", "NULL", "NULL"},
                              {"n", "12.5", "12.5", "NULL", "NULL"}}));
  EXPECT_EQ(Rows("SELECT name, type FROM database_props WHERE prop_id IN ('n', 't') ORDER BY prop_id"),
            (std::vector<Row>{{"n", "number"}, {"Tags", "text"}}));

  // A row write replaces the row's values.
  ASSERT_TRUE(UpsertDatabaseRow("db", Props(), MakeRow("r1", "2024-03-01", {{"n", 1}})));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM property_values WHERE row_id = 'r1'"), "1");

  auto snap = ListDatabaseRows("db");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Rows.size(), 2u);
  EXPECT_EQ(snap->Rows[0].ID, "r1");
  EXPECT_EQ(snap->Rows[0].Values, (Json{{"n", 1}}));
  EXPECT_EQ(ToJSON(snap->Rows[1].Source).dump(), R"({"filePath":"","jsonPath":""})");

  EXPECT_EQ(UpsertDatabaseRow("db", Props(), MakeRow("  ")).error().message, "database row id is required");
}

TEST_F(DatabaseRowsTest, RebuildRollsBackWholeAndListsInOrder) {
  DatabaseDiscoveredPath path;
  path.Path = "props.x";
  path.Count = 2;
  path.Type = "text";
  ASSERT_TRUE(ReplaceDatabaseRows("db", Props(),
                                  {MakeRow("b", "2024-01-02"), MakeRow("a", "2024-01-02"), MakeRow("c", "2024-01-03"), MakeRow("d")},
                                  {path}));
  const std::string stamp = GetDatabaseIndexMeta("db")->IndexedAt;
  auto ids = [&] {
    std::vector<std::string> out;
    auto snap = ListDatabaseRows("db");
    for (const DatabaseRow& r : snap->Rows) out.push_back(r.ID);
    return out;
  };
  // Newest first, then title, then id; an empty time sorts last.
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b", "d"}));
  ASSERT_EQ(ListDatabaseRows("db")->Discovered.size(), 1u);
  EXPECT_EQ(ListDatabaseRows("db")->Discovered[0].Path, "props.x");

  auto bad = ReplaceDatabaseRows("db", {}, {MakeRow("x"), MakeRow(" ")}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "database row id is required");
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(GetDatabaseIndexMeta("db")->IndexedAt, stamp);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM database_props WHERE database_id = 'db'"), "4");

  // Damaged stored JSON reads as empty, never as a failure.
  for (const char* text : {"null", "{broken"}) {
    Exec(std::string("UPDATE database_index_meta SET discovered_json = '") + text + "'");
    Exec("UPDATE database_rows SET values_json = '[1', source_json = 'x' WHERE row_id = 'c'");
    auto snap = ListDatabaseRows("db");
    ASSERT_TRUE(snap) << text;
    EXPECT_TRUE(snap->Discovered.empty());
    EXPECT_EQ(snap->Rows[0].Values, Json::object());
  }
  auto empty = ListDatabaseRows("none");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJSON(*empty).dump(), R"({"rows":[],"discoveredPaths":[]})");
}

TEST_F(DatabaseRowsTest, DeletingADocumentsRowsRecountsEveryDatabase) {
  DatabaseRow card = MakeRow("card:c1", "1");
  card.Source.DocID = "doc-1";
  ASSERT_TRUE(ReplaceDatabaseRows("a", {}, {MakeRow("doc-1", "1"), card, MakeRow("other", "1")}, {}));
  ASSERT_TRUE(ReplaceDatabaseRows("b", {}, {card}, {}));
  {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(deleteDatabaseRowsByPageIDTx(*lease, " doc-1 "));
  }
  EXPECT_EQ(Rows("SELECT database_id, row_id FROM database_rows"), (std::vector<Row>{{"a", "other"}}));
  EXPECT_EQ(GetDatabaseIndexMeta("a")->RowCount, 1);
  EXPECT_EQ(GetDatabaseIndexMeta("b")->RowCount, 0);
  EXPECT_TRUE(GetDatabaseIndexMeta("b")->Ready);
}

// Listings read while the rows are written, from another thread, are each a committed
// state, and the one kept at the end is the file's: row "b" is written after row "a" with
// the same number, so no listing shows "b" ahead of "a" or two behind it; each round ends
// with a document's deletion, which deletes row "c" inside a transaction of its own (a
// write this file cannot patch).
TEST_F(DatabaseRowsTest, ListingsReadDuringWritesAreCommittedStates) {
  auto row = [](const std::string& id, int n) {
    DatabaseRow r = MakeRow(id);
    r.Title = std::to_string(n);
    r.PageID = "doc-" + id;
    return r;
  };
  ASSERT_TRUE(ReplaceDatabaseRows("db", {}, {row("a", 0), row("b", 0)}, {}));
  std::atomic<bool> done{false};
  std::vector<std::string> wrong;  // written by the reader only, read after the join
  std::thread reader([&] {
    while (!done.load()) {
      auto listed = ListDatabaseStoredRows("db");
      if (!listed) {
        wrong.push_back(listed.error().message);
        continue;
      }
      int a = -1, b = -1;
      for (const DatabaseStoredRow& r : listed->Rows) {
        if (r.ID == "a") a = std::stoi(std::string(r.Title));
        if (r.ID == "b") b = std::stoi(std::string(r.Title));
      }
      if (b > a || a - b > 1) wrong.push_back("a " + std::to_string(a) + ", b " + std::to_string(b));
    }
  });
  for (int n = 1; n <= 40; ++n) {
    ASSERT_TRUE(UpsertDatabaseRow("db", {}, row("a", n)));
    ASSERT_TRUE(UpsertDatabaseRow("db", {}, row("b", n)));
    ASSERT_TRUE(UpsertDatabaseRow("db", {}, row("c", n)));
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    auto tx = WriteTransaction::Begin(*lease);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(deleteDatabaseRowsByPageIDTx(*lease, "doc-c"));
    ASSERT_TRUE(tx->Commit());
  }
  done = true;
  reader.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " listings, the first: " << wrong.front();
  auto text = [](const DatabaseStoredRows& rows) {
    std::string out;
    for (const DatabaseStoredRow& r : rows.Rows) out += std::string(r.ID) + "=" + std::string(r.Title) + " ";
    return out;
  };
  auto kept = ListDatabaseStoredRows("db");
  auto file = ReadDatabaseStoredRowsFromFile("db");
  ASSERT_TRUE(kept && file);
  EXPECT_EQ(text(*kept), "a=40 b=40 ");
  EXPECT_EQ(text(*kept), text(*file));
}

// A listing asked for while a transaction that wrote the rows is still open (a document's
// deletion) waits for it, or it would be kept past the commit as the rows before it.
TEST_F(DatabaseRowsTest, AListingAskedForBesideAnOpenWriteIsNotKeptPastItsCommit) {
  DatabaseRow c = MakeRow("c");
  c.PageID = "doc-c";
  ASSERT_TRUE(ReplaceDatabaseRows("db", {}, {MakeRow("a"), c}, {}));
  ASSERT_EQ(ListDatabaseStoredRows("db")->Rows.size(), 2u);
  std::optional<core::Result<DatabaseStoredRows>> during;
  {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    auto tx = WriteTransaction::Begin(*lease);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(deleteDatabaseRowsByPageIDTx(*lease, "doc-c"));
    std::thread reader([&] { during = ListDatabaseStoredRows("db"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to read ahead of the commit
    EXPECT_TRUE(tx->Commit());
    lease = core::Fail("released");
    reader.join();
  }
  ASSERT_TRUE(during && *during);
  EXPECT_EQ((*during)->Rows.size(), 1u);
  auto kept = ListDatabaseStoredRows("db");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Rows.size(), 1u);
  EXPECT_EQ(kept->Rows[0].ID, "a");
}

}  // namespace
}  // namespace tarnwick::index::testing
