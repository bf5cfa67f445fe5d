// A database read from its row cache: the reply written from the stored texts is the reply
// the decoded records give, byte for byte, and a note record's revision, read from the
// index, is the one the document's edits check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "api/workspace_fixture.h"
#include "cards/deck_store.h"
#include "database/database_snapshot.h"
#include "index/connection.h"
#include "index/database_rows.h"
#include "index/document_index.h"
#include "index/maintenance_window.h"

namespace tarnwick::api {
namespace {

using core::Json;
using namespace std::chrono_literals;

class DatabaseSnapshotTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_TRUE(cards::InitCardStore());
  }
  // The notes database with its rows ready.
  database::databaseSnapshot ReadyNotes() {
    for (int i = 0; i < 500; ++i) {
      auto snap = database::buildDatabaseSnapshot("notes-database");
      if (!snap) {
        ADD_FAILURE() << snap.error().message;
        return {};
      }
      if (snap->IndexStatus.Ready && !snap->IndexStatus.Partial) return std::move(*snap);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never ready";
    return {};
  }
  static const database::cachedDatabaseRecord* Record(const database::databaseSnapshot& s, const std::string& id) {
    for (const auto& r : s.Records) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  }
  static std::string RevisionOf(const database::databaseSnapshot& s, const std::string& id) {
    const auto* r = Record(s, id);
    return r ? r->Revision : "<none>";
  }
  static std::string FileRevision(const std::string& id) {
    auto head = filesys::ReadDocumentHead(id);
    return head ? std::to_string(head->Revision) : "<unreadable>";
  }
  // An edit through the record route, from the revision the last read answered.
  void Retitle(const std::string& id, const std::string& title, const std::string& revision) {
    auto r = Call("PATCH", "/api/databases/notes-database/records/" + id,
                  {{"values", {{"title", title}}}, {"baseRevision", revision}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void Exec(const std::string& sql) {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec(sql);
  }
  // The raw body of a GET.
  std::string RawGet(const std::string& target) {
    tarnwick::testing::HttpRequest r;
    r.method = "GET";
    r.target = target;
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r).body;
  }
};

TEST_F(DatabaseSnapshotTest, TheReplyFromStoredTextsIsTheDecodedReplyByteForByte) {
  const std::string note = Create("Plain <&> \u2028 title");
  ReadyNotes();

  // Values the writer has to treat with care: escapes, invalid UTF-8, number forms at
  // their edges, keys out of order and nested containers.
  const std::vector<std::pair<std::string, Json>> values = {
      {"text", Json::object({{"b", "<b>&amp;</b>"}, {"a", "line\u2028sep\u2029end"}, {"c", "tab\tnl\nctl\x01"}, {"d", "back\\slash \\ufffd -0,"}})},
      {"utf8", Json::object({{"bad", std::string("a\xff\xfe" "b")}, {"emoji", "\xF0\x9F\x98\x80"}, {"cjk", "新笔记"}, {"replacement", "\xEF\xBF\xBD"}})},
      {"numbers", Json::object({{"tenth", 0.1}, {"tiny", 1e-7}, {"big", 1e21}, {"below", 1e20}, {"whole", 3.0},
                                {"negzero", -0.0}, {"umax", std::numeric_limits<uint64_t>::max()},
                                {"imin", std::numeric_limits<int64_t>::min()}, {"third", 1.0 / 3}})},
      {"nested", Json::object({{"z", Json::array({Json::object({{"y", 1}, {"x", nullptr}}), true, Json::array()})},
                               {"a", Json::object()}})},
      {"empty", Json::object()},
  };
  for (const auto& [id, v] : values) {
    index::DatabaseRow row;
    row.ID = "row-" + id;
    row.Title = "T " + id + " <&>";
    row.Values = v;
    row.Source = {"note", note, "", "", "", "nb", "/p/" + id, "$"};
    row.CreatedAt = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(index::UpsertDatabaseRow("notes-database", {}, row));
  }
  // Rows the writer did not write as they stand: decoded as the full reply decodes them.
  for (const char* id : {"nulls", "array", "garbage"}) {
    index::DatabaseRow row;
    row.ID = std::string("row-") + id;
    row.Source = {"note", note, "", "", "", "", "", ""};
    ASSERT_TRUE(index::UpsertDatabaseRow("notes-database", {}, row));
  }
  Exec("UPDATE database_rows SET values_json = NULL, source_json = NULL WHERE row_id = 'row-nulls'");
  Exec("UPDATE database_rows SET values_json = '[1,2]', source_json = '[]' WHERE row_id = 'row-array'");
  Exec("UPDATE database_rows SET values_json = 'not json', source_json = '{\"kind\":' WHERE row_id = 'row-garbage'");
  // A row from before the rows named their document in a column of their own.
  Exec("UPDATE database_rows SET doc_id = NULL WHERE row_id = 'row-numbers'");

  auto snap = database::buildDatabaseSnapshot("notes-database");
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_EQ(snap->Records.size(), values.size() + 4);
  const std::string full = core::EncodeJSON(database::ToJSON(*snap));
  EXPECT_EQ(database::EncodeDatabaseSnapshotJSON(*snap), full);
  EXPECT_EQ(RevisionOf(*snap, "row-numbers"), FileRevision(note));
  EXPECT_EQ(RevisionOf(*snap, "row-garbage"), FileRevision(note));  // found by the row's own columns
  EXPECT_EQ(RevisionOf(*snap, "row-nulls"), FileRevision(note));
  // The route answers those same bytes.
  EXPECT_EQ(RawGet("/api/databases/notes-database"), full);
}

// A note record's revision is the one the index holds for its document, which every save
// writes with the document's rows; where a save may not have reached the index (held back
// behind a maintenance, or its re-index failed) or the index holds none, the document is
// read.
TEST_F(DatabaseSnapshotTest, NoteRevisionsAreTheOnesTheirEditsCheck) {
  const std::string a = Create("A"), b = Create("B"), c = Create("C");
  auto snap = ReadyNotes();
  for (const std::string& id : {a, b, c}) {
    EXPECT_EQ(RevisionOf(snap, id), FileRevision(id)) << id;
    const auto* r = Record(snap, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Revision, database::databaseRecordCurrentRevision(database::decodeCachedDatabaseRecord(*r)));
  }
  const std::string a_before = RevisionOf(snap, a);
  Retitle(a, "A2", a_before);
  snap = ReadyNotes();
  EXPECT_NE(RevisionOf(snap, a), a_before);
  EXPECT_EQ(RevisionOf(snap, a), FileRevision(a));

  // The index is what is read: a revision it holds for a document whose last re-index went
  // well is answered as it stands.
  Exec("UPDATE documents SET revision = 999 WHERE id = '" + b + "'");
  EXPECT_EQ(RevisionOf(ReadyNotes(), b), "999");
  // Once a re-index of it fails, the index may be behind the file.
  index::noteDocumentIndexed(b, false);
  EXPECT_EQ(RevisionOf(ReadyNotes(), b), FileRevision(b));
  index::noteDocumentIndexed(b, true);
  // A row from before the index kept revisions.
  Exec("UPDATE documents SET revision = NULL WHERE id = '" + c + "'");
  EXPECT_EQ(RevisionOf(ReadyNotes(), c), FileRevision(c));
  // A deleted document's row vouches for nothing.
  Exec("UPDATE documents SET revision = 999, deleted = 1 WHERE id = '" + c + "'");
  EXPECT_EQ(RevisionOf(ReadyNotes(), c), FileRevision(c));
  Exec("UPDATE documents SET deleted = 0 WHERE id = '" + c + "'");

  // A save held back behind a maintenance: its file is ahead of the index until the
  // maintenance ends and the save's rows are written.
  std::string held, after_write;
  ASSERT_TRUE(index::RunWithSavesHeldBack([&]() -> core::Status {
    Retitle(a, "A3", RevisionOf(ReadyNotes(), a));
    auto s = database::buildDatabaseSnapshot("notes-database");
    if (!s) return core::Fail(s.error());
    held = RevisionOf(*s, a);
    return {};
  }));
  EXPECT_EQ(held, FileRevision(a));
  EXPECT_EQ(RevisionOf(ReadyNotes(), a), FileRevision(a));
}

}  // namespace
}  // namespace tarnwick::api
