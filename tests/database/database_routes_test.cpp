// The database routes over HTTP: snapshots and their index status, background rebuilds,
// edits made elsewhere showing on the next read, the record routes and the definition
// routes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/workspace_fixture.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "database/database_reindex.h"
#include "database/definitions_store.h"
#include "index/connection.h"
#include "index/database_rows.h"
#include "index/workspace_index.h"
#include "trash/store.h"

namespace tarnwick::api {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Holds background rebuilds between their scan and their write until released. The state
// is shared with the hook, which a rebuild may still be leaving when the gate goes.
class RebuildGate {
 public:
  // The hook keeps its own reference to the state, counts each scan and then blocks the rebuild.
  // The wait gives up the mutex while it sleeps, so WaitScanned and Open can take it meanwhile.
  RebuildGate() : state_(std::make_shared<State>()) {
    database::SetDatabaseRebuildScannedHookForTest([s = state_] {
      std::unique_lock lock(s->mu);
      ++s->scanned;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
    });
  }
  // The hook is removed first so that later rebuilds do not enter it, then Open releases those
  // already waiting inside. Without Open they would stay blocked.
  ~RebuildGate() {
    database::SetDatabaseRebuildScannedHookForTest(nullptr);
    Open();
  }
  // Counts scans since the gate was made, so once n is reached it stays reached. Returns false
  // after five seconds, which turns a rebuild that never starts into a failed assertion and not a
  // hang.
  bool WaitScanned(int n = 1) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 5s, [&] { return state_->scanned >= n; });
  }
  // Opening is final: the flag is not reset, so a rebuild that reaches the hook afterwards passes
  // straight through.
  void Open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int scanned = 0;    // guarded by mu
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// Adds the card store to the workspace and gives the tests helpers for waiting on an index,
// finding records in a reply and editing a note behind the routes' back.
class DatabaseRoutesTest : public testing::WorkspaceTest {
 protected:
  // The base fixture is set up first, and the card store after it. A fatal failure here makes
  // gtest skip the test body.
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_TRUE(cards::InitCardStore());
  }
  // Reads the database until its rows are ready (a rebuild started by the first read).
  Reply ReadReady(const std::string& id) {
    // Polls up to 500 times with 10 ms between reads, so about five seconds at the least before
    // giving up. A reply other than 200 is returned at once for the caller to judge. Must not be
    // called while a RebuildGate holds the rebuild, as the rows cannot become ready then.
    Reply r;
    for (int i = 0; i < 500; ++i) {
      r = Call("GET", "/api/databases/" + id);
      const Json& st = r.body["indexStatus"];
      // The status is tested first, so an error reply is not searched for index members. A missing
      // "ready" or "partial" counts as not ready.
      if (r.status != 200 || (st.value("ready", false) && !st.value("partial", true))) return r;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never ready: " << r.body;
    return r;
  }
  // The pointer leads into the reply's body, so the reply must outlive it and stay unchanged. Keep
  // the reply in a variable when the record is used beyond one expression.
  static const Json* Record(const Reply& r, const std::string& id) {
    for (const Json& rec : r.body["records"]) {
      if (rec.value("id", "") == id) return &rec;
    }
    return nullptr;
  }
  // The placeholder makes a missing record show up as a readable mismatch where a null pointer
  // would crash the test.
  static std::string TitleOf(const Reply& r, const std::string& id) {
    const Json* rec = Record(r, id);
    return rec ? rec->value("title", "") : "<none>";
  }
  // Edits the document through filesys, so no database route sees the change. The assertions leave
  // only this helper when they fail; the calling test goes on.
  void Retitle(const std::string& id, const std::string& title) {
    auto doc = filesys::ReadDocument(id);
    ASSERT_TRUE(doc);
    doc->Properties["title"] = title;
    ASSERT_TRUE(filesys::WriteDocument(*doc));
  }
  // A database of notes, cards and calendar entries.
  void MakePlanDatabase() {
    // Patching an id that has no definition yet creates it.
    auto r = Call("PATCH", "/api/databases/plan",
                  {{"database", {{"name", "Plan"}, {"source", {{"entityTypes", {"note", "card", "calendarEvent"}}}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(DatabaseRoutesTest, TheListAnswersTheDefinitionsAndADamagedFileIs500) {
  auto r = Call("GET", "/api/databases");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  // A fresh workspace answers with one built-in definition, and listing it also leaves the
  // definitions file on disk.
  ASSERT_EQ(r.body["databases"].size(), 1u);
  EXPECT_EQ(r.body["databases"][0]["id"], "notes-database");
  EXPECT_EQ(r.body["databases"][0]["fields"].size(), 33u);
  EXPECT_TRUE(std::filesystem::exists(database::databaseStorePath()));

  // Valid JSON with a number where the id must be text. The list has to fail and name the member,
  // not fall back to the built-in definition or to what it answered before.
  tarnwick::testing::WriteFile(database::databaseStorePath(), R"({"schemaVersion":10,"databases":[{"id":7}]})");
  r = Call("GET", "/api/databases");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_NE(r.body.value("error", "").find("cannot unmarshal number into field id"), std::string::npos) << r.body;
}

// The number of rebuilds started is compared with its value at the beginning, so what ran earlier
// in the process does not matter. The gate holds the one rebuild while further requests arrive,
// and the end of the block lets it write.
TEST_F(DatabaseRoutesTest, TheFirstReadStartsOneRebuildAndLaterReadsAreReady) {
  const std::string a = Create("Alpha"), b = Create("Beta");
  const std::size_t started = database::databaseBackgroundRebuildsStarted();
  {
    RebuildGate gate;
    // The first read does not wait for the rebuild: it answers 200 with the definition, empty
    // lists and a status that says the rows are still to come.
    auto first = Call("GET", "/api/databases/notes-database");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["ok"], true);
    EXPECT_EQ(first.body["records"], Json::array());
    EXPECT_EQ(first.body["discoveredPaths"], Json::array());
    EXPECT_EQ(first.body["database"]["id"], "notes-database");
    const Json& st = first.body["indexStatus"];
    EXPECT_EQ(st["ready"], false);
    EXPECT_EQ(st["indexing"], true);
    EXPECT_EQ(st["partial"], true);
    // No index time exists until a rebuild has written its rows.
    EXPECT_FALSE(st.contains("indexedAt"));
    // From here the rebuild is known to stand between scan and write, so the following requests
    // surely meet a running one.
    ASSERT_TRUE(gate.WaitScanned());

    // While it runs: no second rebuild, from a read, a rescan or a reindex.
    auto second = Call("GET", "/api/databases/notes-database");
    EXPECT_EQ(second.body["indexStatus"]["indexing"], true);
    EXPECT_FALSE(second.body["indexStatus"].value("requestedAt", "").empty());
    auto reindex = Call("POST", "/api/databases/notes-database/reindex");
    EXPECT_EQ(reindex.status, 202);
    EXPECT_EQ(reindex.body["indexStatus"]["indexing"], true);
    // The same request time shows that the reindex joined the running rebuild and did not queue
    // another.
    EXPECT_EQ(reindex.body["indexStatus"]["requestedAt"], second.body["indexStatus"]["requestedAt"]);
    EXPECT_EQ(Call("POST", "/api/databases/notes-database/rescan").body["indexStatus"]["indexing"], true);
    EXPECT_EQ(database::databaseBackgroundRebuildsStarted(), started + 1);
  }
  // The gate is gone by now. Waiting inside its block would run into the time limit.
  auto ready = ReadReady("notes-database");
  const Json& st = ready.body["indexStatus"];
  EXPECT_EQ(st["partial"], false);
  EXPECT_EQ(st["indexing"], false);
  EXPECT_FALSE(st.value("indexedAt", "").empty());
  EXPECT_EQ(st["rowCount"], ready.body["records"].size());
  EXPECT_EQ(TitleOf(ready, a), "Alpha");
  EXPECT_EQ(TitleOf(ready, b), "Beta");
  // The polling reads after the first one started nothing either.
  EXPECT_EQ(database::databaseBackgroundRebuildsStarted(), started + 1);

  auto status = Call("GET", "/api/databases/notes-database/index-status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["indexStatus"]["ready"], true);
  EXPECT_EQ(Call("GET", "/api/databases/nope").body["error"], "database not found");
  EXPECT_EQ(Call("GET", "/api/databases/nope").status, 404);
  EXPECT_EQ(Call("GET", "/api/databases/nope/index-status").status, 404);
  EXPECT_EQ(Call("POST", "/api/databases/nope/reindex").status, 404);
}

// Marks written by other routes (a note save, a card, a calendar entry) show on the next
// read; writing another record through in between does not make them read as handled.
TEST_F(DatabaseRoutesTest, EditsMadeElsewhereShowOnTheNextRead) {
  // One entity of each kind is edited through its own store, while a fourth record goes through
  // the database route.
  const std::string note = Create("Draft"), other = Create("Other");
  MakePlanDatabase();
  auto deck = Call("POST", "/api/card-decks", {{"name", "D"}, {"sourceType", "manual"}});
  const std::string deck_id = deck.body["deck"].value("id", "");
  ASSERT_EQ(Call("POST", "/api/cards", {{"card", {{"id", "c1"}, {"front", "Q1"}}}, {"deckIds", {deck_id}}}).status, 200);
  ASSERT_EQ(Call("POST", "/api/calendar/tasks", {{"task", {{"id", "t1"}, {"title", "Task"}, {"date", "2024-05-01"}}}})
                .status,
            200);
  auto before = ReadReady("plan");
  EXPECT_EQ(TitleOf(before, "card:c1"), "Q1");
  EXPECT_EQ(TitleOf(before, "calendarEvent:t1"), "Task");
  // Kept for a comparison as text further down, which works because a later index time also sorts
  // later.
  const std::string stamp = before.body["indexStatus"].value("indexedAt", "");

  Retitle(note, "Final");
  ASSERT_EQ(Call("PUT", "/api/cards/c1", {{"card", {{"front", "Q2"}}}, {"deckIds", {deck_id}}}).status, 200);
  // The entry was created above and not edited since, so the patch names revision 1.
  ASSERT_EQ(Call("PATCH", "/api/calendar/tasks/t1", {{"patch", {{"title", "Task 2"}}}, {"baseRevision", 1}}).status, 200);
  // A record written through meanwhile.
  const Json* rec = Record(before, other);
  ASSERT_NE(rec, nullptr);
  // This writes one row directly while the marks of the three edits are still pending. If it
  // cleared them too, the next read would show the old titles.
  auto patched = Call("PATCH", "/api/databases/plan/records/" + other,
                      {{"values", {{"title", "Other 2"}}}, {"baseRevision", (*rec)["revision"]}});
  ASSERT_EQ(patched.status, 200) << patched.body;

  // A single read, without polling: the refresh has to be finished within the request that
  // triggers it.
  auto after = Call("GET", "/api/databases/plan");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(TitleOf(after, note), "Final");
  EXPECT_EQ(TitleOf(after, other), "Other 2");
  EXPECT_EQ(TitleOf(after, "card:c1"), "Q2");
  EXPECT_EQ(TitleOf(after, "calendarEvent:t1"), "Task 2");
  EXPECT_GT(after.body["indexStatus"].value("indexedAt", ""), stamp);

  // Gone entities lose their rows: a deleted entry's mark deletes its row, and a card that
  // is gone rebuilds the database.
  ASSERT_EQ(Call("DELETE", "/api/calendar/tasks/t1").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/cards/c1").status, 200);
  auto gone = Call("GET", "/api/databases/plan");
  EXPECT_EQ(Record(gone, "card:c1"), nullptr);
  // The count in the status must follow the removed rows as well.
  EXPECT_EQ(gone.body["indexStatus"]["rowCount"], gone.body["records"].size());
}

// A listing as text: every member of every row, with its revision, and the discovered paths.
std::string ListingText(const index::DatabaseStoredRows& rows) {
  // Rows keep their listed order, so a difference in order counts as a difference too.
  std::string out;
  for (const index::DatabaseStoredRow& r : rows.Rows) {
    for (std::string_view t : {r.ID, r.PageID, r.Title, r.ValuesJSON, r.SourceJSON, r.CreatedAt, r.UpdatedAt, r.Kind,
                               r.DocID, r.ResourceID, r.MindmapID}) {
      out += t;
      out += " | ";
    }
    // A row without an indexed revision prints "-", which keeps it apart from revision 0.
    out += r.IndexedDocRevision ? std::to_string(*r.IndexedDocRevision) : "-";
    out += '\n';
  }
  for (const index::DatabaseDiscoveredPath& p : rows.Discovered) out += core::EncodeJSON(index::ToJSON(p)) + '\n';
  return out;
}

// Every writer of the row cache leaves each database's kept listing as the file holds it:
// the listing read after the write equals one read from the file, both while a rebuild the
// write started is held before its own write and once it is done. The listings are read
// (and so kept) before each write.
TEST_F(DatabaseRoutesTest, NoWriterLeavesAKeptListingBehindTheFile) {
  // Each case reads both databases' listings, runs one write under a gate, compares, lets the
  // rebuild finish and compares again. The cases share one workspace and run in order, so later
  // ones build on what earlier ones left.
  const std::string a = Create("Alpha"), b = Create("Beta"), c = Create("Gamma");
  {
    // A property the scan reports among the discovered paths.
    auto doc = filesys::ReadDocument(a);
    ASSERT_TRUE(doc);
    // The note declares its own property type and carries a value for it, which gives the scan a
    // path to discover.
    doc->Properties["_property_schema"] = {{"stage", {{"type", "select"}}}};
    doc->Properties["stage"] = "Todo";
    ASSERT_TRUE(filesys::WriteDocument(*doc));
  }
  MakePlanDatabase();
  ASSERT_EQ(Call("POST", "/api/calendar/tasks", {{"task", {{"id", "t1"}, {"title", "Task"}, {"date", "2024-05-01"}}}})
                .status,
            200);
  ReadReady("notes-database");
  ReadReady("plan");
  const std::vector<std::string> databases = {"notes-database", "plan"};
  auto settle = [&] {
    for (const std::string& id : databases) {
      // Waits about five seconds per database at most and then goes on silently; the comparison
      // that follows decides whether the state is right.
      for (int i = 0; i < 500 && database::currentDatabaseIndexStatus(id).Indexing; ++i) std::this_thread::sleep_for(10ms);
    }
  };
  // The two reads again for a while when they differ: a save reaches the index's revisions
  // a little after it answers. A listing left behind stays behind.
  auto expect_as_the_file = [&](const std::string& when) {
    for (const std::string& id : databases) {
      std::string kept, file;
      // Up to 50 tries 20 ms apart, so about a second per database before a difference is
      // reported.
      for (int i = 0; i < 50; ++i) {
        auto k = index::ListDatabaseStoredRows(id);
        auto f = index::ReadDatabaseStoredRowsFromFile(id);
        ASSERT_TRUE(k && f) << when;
        kept = ListingText(*k);
        file = ListingText(*f);
        if (kept == file) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(kept, file) << when << ", " << id;
    }
  };
  // Asked for at the moment of the write, since earlier cases change revisions. A missing record
  // gives an empty string, which then fails the patch and not this lookup.
  auto revision = [&](const std::string& database_id, const std::string& record) {
    const Reply listed = Call("GET", "/api/databases/" + database_id);
    const Json* r = Record(listed, record);
    return r ? r->value("revision", "") : std::string();
  };
  // Runs SQL straight on the connection, past the functions that maintain the kept listings. The
  // index mutex must be held for that.
  auto by_hand = [](const std::string& sql) {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec(sql);
  };
  {
    auto listed = index::ListDatabaseStoredRows("notes-database");
    ASSERT_TRUE(listed);
    // Without a discovered path the comparison of that part would hold trivially.
    ASSERT_FALSE(listed->Discovered.empty());
  }

  const std::string records = "/api/databases/notes-database/records/";
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"a record created",
       [&] { ASSERT_EQ(Call("POST", "/api/databases/notes-database/records", {{"title", "Delta"}}).status, 200); }},
      {"a record patched",
       [&] {
         auto r = Call("PATCH", records + a,
                       {{"values", {{"title", "Alpha 2"}}}, {"baseRevision", revision("notes-database", a)}});
         ASSERT_EQ(r.status, 200) << r.body;
       }},
      {"a record duplicated", [&] { ASSERT_EQ(Call("POST", records + a + "/duplicate").status, 200); }},
      {"a record deleted", [&] { ASSERT_EQ(Call("DELETE", records + b).status, 200); }},
      {"a note edited elsewhere and refreshed",
       [&] {
         Retitle(c, "Gamma 2");
         ASSERT_EQ(Call("GET", "/api/databases/notes-database").status, 200);
       }},
      {"a calendar entry deleted and refreshed in another database",
       [&] {
         // Only "plan" is read after the deletion, yet the listing of "notes-database" is compared
         // as well.
         ASSERT_EQ(Call("DELETE", "/api/calendar/tasks/t1").status, 200);
         ASSERT_EQ(Call("GET", "/api/databases/plan").status, 200);
       }},
      {"a row written for a note",
       [&] {
         // No document has the id "gone", so this row stands for a note that does not exist. The
         // next case needs it.
         index::DatabaseRow row;
         row.ID = "gone";
         row.Title = "Gone";
         row.Source = {"note", "gone", "", "", "", "", "/gone.json", "$"};
         ASSERT_TRUE(index::UpsertDatabaseRow("notes-database", {}, row));
       }},
      {"the row of a note that is gone, dropped by the refresh",
       [&] {
         // Marking the row from the case before makes the read look for its note, find none and
         // drop the row.
         ASSERT_TRUE(index::MarkDatabaseEntityDirty("notes-database", "gone", "note", "test"));
         ASSERT_EQ(Call("GET", "/api/databases/notes-database").status, 200);
       }},
      {"a full rebuild from a refresh",
       [&] {
         Retitle(a, "Alpha 3");
         // "unknown" is none of the entity kinds used elsewhere here, so there is no single row to
         // refresh for this mark.
         ASSERT_TRUE(index::MarkDatabaseEntityDirty("notes-database", "x", "unknown", "test"));
         ASSERT_EQ(Call("GET", "/api/databases/notes-database").status, 200);
       }},
      {"a reindex",
       [&] {
         // The answer comes before the rebuild is done. The first comparison therefore sees the
         // rows from before the title change, the second those after it.
         Retitle(a, "Alpha 4");
         ASSERT_EQ(Call("POST", "/api/databases/notes-database/reindex").status, 202);
       }},
      {"a rescan",
       [&] {
         Retitle(c, "Gamma 3");
         ASSERT_EQ(Call("POST", "/api/databases/notes-database/rescan").status, 200);
       }},
      {"a field hidden",
       [&] { ASSERT_EQ(Call("POST", "/api/databases/notes-database/fields/owner/hide").status, 200); }},
      {"a record of another database patched",
       [&] {
         // The note belongs to both databases, so a patch through "plan" concerns the listing of
         // "notes-database" too.
         auto r = Call("PATCH", "/api/databases/plan/records/" + c,
                       {{"values", {{"title", "Gamma 4"}}}, {"baseRevision", revision("plan", c)}});
         ASSERT_EQ(r.status, 200) << r.body;
       }},
      {"rolled-back writes",
       [&] {
         // The blank row has no id and makes the whole write fail. The valid row stands before it,
         // so a listing updated too early would show "row-kept-out" although the file does not
         // hold it.
         index::DatabaseRow good, blank;
         good.ID = "row-kept-out";
         good.Title = "Never";
         EXPECT_FALSE(index::ReplaceDatabaseRows("notes-database", {}, {good, blank}, {}));
         EXPECT_FALSE(index::UpsertDatabaseRow("notes-database", {{"", "owner", "Owner", "text"}}, blank));
       }},
      {"a row changed by hand", [&] { by_hand("UPDATE database_rows SET title = 'by hand' WHERE row_id = '" + c + "'"); }},
      {"the index closed and opened again",
       [&] {
         // A listing kept from before the close must still match the file once the index is open
         // again.
         index::CloseIndex();
         ASSERT_TRUE(index::InitIndex());
       }},
      // Last: the rows are stale from here until a read rebuilds them.
      {"a field deleted",
       [&] { ASSERT_EQ(Call("DELETE", "/api/databases/notes-database/fields/owner").status, 200); }},
  };
  for (const Case& k : cases) {
    // Reading first puts a listing in place that the write can leave behind; with none kept, the
    // comparison would prove little.
    for (const std::string& id : databases) ASSERT_TRUE(index::ListDatabaseStoredRows(id)) << k.name;
    {
      // The gate is local to this block, so the comparison inside sees the held state and the
      // closing brace releases the rebuild.
      RebuildGate gate;
      k.write();
      expect_as_the_file(k.name + ", a rebuild held");
    }
    // Has to come after the gate's block, since a held rebuild keeps the status at indexing until
    // the wait runs out.
    settle();
    expect_as_the_file(k.name);
  }
}

// A note's task tally follows its calendar entries from one refresh to the next: the
// tally taken for one calendar revision is not the one of the next.
TEST_F(DatabaseRoutesTest, ANotesTaskCountFollowsItsCalendarEntries) {
  const std::string note = Create("Planned");
  // -1 means the record has no count and -2 that there is no record, so neither can pass for a
  // real count of 0.
  auto count = [&](const Reply& r) {
    const Json* rec = Record(r, note);
    return rec ? (*rec)["values"].value("taskcount", -1) : -2;
  };
  EXPECT_EQ(count(ReadReady("notes-database")), 0);
  auto task = [&](const std::string& id) {
    // The source and its id tie the calendar entry to the note, which is what makes it count.
    return Json{{"task", {{"id", id}, {"title", id}, {"date", "2024-05-01"}, {"source", "note"}, {"sourceId", note}}}};
  };
  ASSERT_EQ(Call("POST", "/api/calendar/tasks", task("t1")).status, 200);
  // The tally runs 0, 1, 2 and back to 1, each step checked by a single read right after the
  // write.
  EXPECT_EQ(count(Call("GET", "/api/databases/notes-database")), 1);
  ASSERT_EQ(Call("POST", "/api/calendar/tasks", task("t2")).status, 200);
  EXPECT_EQ(count(Call("GET", "/api/databases/notes-database")), 2);
  ASSERT_EQ(Call("DELETE", "/api/calendar/tasks/t1").status, 200);
  EXPECT_EQ(count(Call("GET", "/api/databases/notes-database")), 1);
}

// A mark written after a rebuild's scan and before its write stays pending: the rebuild's
// rows are from before the edit, and the next read refreshes them.
TEST_F(DatabaseRoutesTest, AMarkWrittenDuringARebuildIsStillRefreshed) {
  const std::string note = Create("Before");
  {
    RebuildGate gate;
    ASSERT_EQ(Call("GET", "/api/databases/notes-database").status, 200);
    // The scan has read "Before" by now, so the new title falls between scan and write. Without
    // this wait the scan could pick up "After" itself and the test would prove nothing.
    ASSERT_TRUE(gate.WaitScanned());
    Retitle(note, "After");
  }
  // Only readiness is polled, not the title: the first reply that says it is ready must already
  // carry the edit.
  auto ready = ReadReady("notes-database");
  EXPECT_EQ(TitleOf(ready, note), "After");
}

TEST_F(DatabaseRoutesTest, AFailedRebuildIsReportedAndTheNextTriggerStartsAnother) {
  const std::size_t started = database::databaseBackgroundRebuildsStarted();
  {
    RebuildGate gate;
    ASSERT_EQ(Call("POST", "/api/databases/notes-database/reindex").status, 202);
    ASSERT_TRUE(gate.WaitScanned());
    // Declared after the gate, the lease is destroyed before it, so it is given back before the
    // held rebuild goes on to its write.
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // The table disappears after the scan, so the failure comes in the write phase.
    lease->db().exec("ALTER TABLE property_values RENAME TO property_values_away");
  }
  Json st;
  for (int i = 0; i < 500; ++i) {
    // Polls the status route because a read of the database would itself trigger another rebuild
    // and upset the count below.
    st = Call("GET", "/api/databases/notes-database/index-status").body["indexStatus"];
    if (!st.value("indexing", true)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st["ready"], false);
  // The error text has to name the table that could not be found.
  EXPECT_NE(st.value("lastError", "").find("property_values"), std::string::npos) << st;
  {
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // The name is put back before the next read, so that the second rebuild can succeed.
    lease->db().exec("ALTER TABLE property_values_away RENAME TO property_values");
  }
  auto ready = ReadReady("notes-database");
  // Two in total: the reindex that failed and the one started by the read after it. Success also
  // clears the reported error.
  EXPECT_EQ(database::databaseBackgroundRebuildsStarted(), started + 2);
  EXPECT_FALSE(ready.body["indexStatus"].contains("lastError"));
}

// Closing the index waits for the rebuild that is running: nothing of it is left after.
TEST_F(DatabaseRoutesTest, ClosingTheIndexJoinsARunningRebuild) {
  Create("Note");
  // Atomic because the hook sets it from the rebuild while the test reads it here.
  std::atomic<bool> finished{false};
  // The delay keeps the rebuild busy while the index is being closed. If closing returned without
  // waiting, the flag would still be false.
  database::SetDatabaseRebuildScannedHookForTest([&] {
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  database::triggerDatabaseReindex("notes-database");
  index::CloseIndex();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(database::currentDatabaseIndexStatus("notes-database").Indexing);
  // The hook refers to a local variable, so it is removed before the test ends, and before the
  // rebuild further down that would otherwise run it again.
  database::SetDatabaseRebuildScannedHookForTest(nullptr);
  // Triggers go on working once the index is open again.
  ASSERT_TRUE(index::InitIndex());
  EXPECT_EQ(ReadReady("notes-database").body["indexStatus"]["ready"], true);
}

TEST_F(DatabaseRoutesTest, RecordsAreCreatedPatchedCopiedAndDeleted) {
  // The rows are made ready first, so the writes below meet an existing row cache.
  ReadReady("notes-database");
  // A title of blanks is replaced by the default one and an unknown notebook by "notebook-1"; the
  // extra member "stored" does not make the request fail.
  auto made = Call("POST", "/api/databases/notes-database/records",
                   {{"title", "  "}, {"notebook", "no-such"}, {"values", {{"owner", "Ann"}}}, {"stored", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json& rec = made.body["record"];
  const std::string id = rec.value("id", "");
  EXPECT_EQ(rec["title"], "新笔记");
  EXPECT_EQ(rec["values"]["owner"], "Ann");
  EXPECT_EQ(rec["source"]["notebook"], "notebook-1");
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  // Revisions travel as text in replies, while the document holds a number.
  EXPECT_EQ(rec["revision"], std::to_string(doc->Revision));
  EXPECT_EQ(doc->Children.size(), 1u);
  EXPECT_EQ(Call("POST", "/api/databases/notes-database/records", {{"values", {{"nope", 1}}}}).status, 400);

  // The revision served from the cache is the one an edit names.
  auto listed = Call("GET", "/api/databases/notes-database");
  const Json* cached = Record(listed, id);
  ASSERT_NE(cached, nullptr);
  const std::string path = "/api/databases/notes-database/records/" + id;
  // The edit names the revision taken from the listing, which shows that the cached one is
  // current.
  auto patched = Call("PATCH", path, {{"values", {{"title", "Plan"}}}, {"baseRevision", (*cached)["revision"]}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body["record"]["title"], "Plan");
  EXPECT_EQ(patched.body["record"]["revision"], std::to_string(filesys::ReadDocument(id)->Revision));
  // The same revision again is out of date after the edit above. The reply carries the current
  // one, and the title in the document stays "Plan".
  auto stale = Call("PATCH", path, {{"values", {{"title", "Late"}}}, {"baseRevision", (*cached)["revision"]}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["conflict"], true);
  EXPECT_EQ(stale.body["currentRevision"], std::to_string(filesys::ReadDocument(id)->Revision));
  EXPECT_EQ(stale.body["error"], "entity revision conflict");
  EXPECT_EQ(Title(id), "Plan");
  EXPECT_EQ(Call("PATCH", path, {{"values", {{"title", "X"}}}}).body["error"], "baseRevision is required");
  // With no values to write there is nothing to conflict with, so the missing baseRevision is
  // accepted and the record comes back unchanged.
  auto same = Call("PATCH", path, {{"values", Json::object()}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body["record"]["title"], "Plan");
  // An id that is only a prefix names no record.
  EXPECT_EQ(Call("PATCH", "/api/databases/notes-database/records/pdf:", {{"values", Json::object()}}).status, 404);
  // A current revision is sent so that the refusal comes from the field, which cannot be written,
  // and not from a conflict.
  EXPECT_EQ(Call("PATCH", path, {{"values", {{"filetype", "x"}}}, {"baseRevision", patched.body["record"]["revision"]}})
                .status,
            400);

  auto copy = Call("POST", path + "/duplicate");
  ASSERT_EQ(copy.status, 200) << copy.body;
  const std::string copy_id = copy.body["record"].value("id", "");
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(copy.body["record"]["title"], "Plan 副本");
  auto copied = filesys::ReadDocument(copy_id);
  ASSERT_TRUE(copied);
  // The copy gets new block ids; sharing them would give two documents the same blocks. Its
  // properties are taken over.
  EXPECT_NE(copied->Children[0].ID, filesys::ReadDocument(id)->Children[0].ID);
  EXPECT_EQ(copied->Properties["owner"], "Ann");
  EXPECT_EQ(Call("POST", "/api/databases/notes-database/records/pdf:x/duplicate").body["error"], "record not found");

  auto debug = Call("GET", path + "/debug");
  ASSERT_EQ(debug.status, 200) << debug.body;
  std::map<std::string, Json> sources;
  // Indexed by field id, so the checks do not depend on the order of the sources.
  for (const Json& s : debug.body["sources"]) sources[s.value("fieldId", "")] = s;
  EXPECT_EQ(sources["owner"]["rawValue"], "Ann");
  EXPECT_EQ(sources["owner"]["writebackPath"], "note.owner");
  EXPECT_EQ(sources["owner"]["attempted"], (Json{"note.owner"}));
  // A field without a writeback path is one that cannot be patched, as the 400 for "filetype"
  // above shows.
  EXPECT_FALSE(sources["filetype"].contains("writebackPath"));
  EXPECT_EQ(sources["priority"]["found"], false);
  // A value that was not found is left out of the reply, not sent as null.
  EXPECT_FALSE(sources["priority"].contains("rawValue"));
  EXPECT_EQ(debug.body["raw"]["title"], "Plan");

  auto del = Call("DELETE", path);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, (Json{{"ok", true}}));
  EXPECT_FALSE(filesys::ReadDocument(id));
  // Deleting a record moves its note to the trash: the document is gone, and exactly one entry of
  // kind "note" is there.
  auto entries = trash::ListTrashEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Kind, "note");
  auto again = Call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "record not found");
  EXPECT_EQ(Record(Call("GET", "/api/databases/notes-database"), id), nullptr);
  // The copy still exists, but an unknown database is refused before that matters.
  EXPECT_EQ(Call("DELETE", "/api/databases/nope/records/" + copy_id).status, 404);
}

TEST_F(DatabaseRoutesTest, EntityRecordsArePatchedThroughTheirEntity) {
  MakePlanDatabase();
  auto deck = Call("POST", "/api/card-decks", {{"name", "D"}, {"sourceType", "manual"}});
  ASSERT_EQ(Call("POST", "/api/cards", {{"card", {{"id", "c1"}, {"front", "Q1"}}}, {"deckIds", {deck.body["deck"]["id"]}}})
                .status,
            200);
  auto ready = ReadReady("plan");
  const Json* card = Record(ready, "card:c1");
  ASSERT_NE(card, nullptr);
  const std::string path = "/api/databases/plan/records/card:c1";
  // A card's title follows its front: writing "Q2" to the front changes the title of the record
  // too.
  auto front = Call("PATCH", path, {{"values", {{"front", "Q2"}}}, {"baseRevision", (*card)["revision"]}});
  ASSERT_EQ(front.status, 200) << front.body;
  EXPECT_EQ(front.body["record"]["title"], "Q2");
  EXPECT_EQ(front.body["record"]["source"]["kind"], "card");
  EXPECT_EQ(front.body["record"]["source"]["jsonPath"], "$.cards");
  // The title cannot be written directly. The revision is the latest one, so the 400 is about the
  // field and not a conflict.
  auto title = Call("PATCH", path, {{"values", {{"title", "x"}}}, {"baseRevision", front.body["record"]["revision"]}});
  EXPECT_EQ(title.status, 400);
  EXPECT_EQ(title.body["error"], "property is readonly: title");
  EXPECT_EQ(Call("PATCH", path, {{"values", {{"front", "Q3"}}}, {"baseRevision", (*card)["revision"]}}).status, 409);
  EXPECT_EQ(Call("PATCH", "/api/databases/plan/records/card:zz", {{"values", Json::object()}}).body["error"],
            "record not found");
  // Neither the read-only title nor the outdated front reached the stored row.
  EXPECT_EQ(TitleOf(Call("GET", "/api/databases/plan"), "card:c1"), "Q2");
}

TEST_F(DatabaseRoutesTest, GarbledTitlesFromWindowsPowerShellAreRefused) {
  ReadReady("notes-database");
  // The title is checked in both places a request can carry it, directly and among the values.
  for (const Json& body : {Json{{"title", "???? ??"}}, Json{{"values", {{"title", "????"}}}}}) {
    // Built by hand and not through Call, because the refusal is tested with a particular
    // User-Agent header.
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/databases/notes-database/records";
    req.body = core::EncodeJSON(body);
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Mozilla/5.0 WindowsPowerShell/5.1"}};
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    EXPECT_EQ(resp.status, 400) << resp.body;
    EXPECT_NE(resp.body.find("request text looks garbled"), std::string::npos);
  }
  // The workspace had no notes, so an empty list shows that the refused requests created none.
  EXPECT_EQ(Call("GET", "/api/databases/notes-database").body["records"].size(), 0u);
}

TEST_F(DatabaseRoutesTest, DefinitionUpdatesKeepWhatTheySendNothingOf) {
  // A body without a definition changes nothing.
  auto none = Call("PATCH", "/api/databases/notes-database", Json::object());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"], "database is required");
  // The stored definition still has its 33 fields, so the refused body did not overwrite it with
  // an empty one.
  EXPECT_EQ(database::getDatabaseConfig("notes-database")->Fields.size(), 33u);
  EXPECT_EQ(Call("PATCH", "/api/databases/notes-database", {{"database", 3}}).status, 400);

  // A new id, sanitised; source lists sent or kept.
  auto made = Call("PATCH", "/api/databases/Plan%20A",
                   {{"database", {{"name", "Plan: A/B"}, {"source", {{"entityTypes", {"card"}}}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The id comes from the path, not from the name: "Plan A" is lowercased and its space becomes a
  // dash.
  EXPECT_EQ(made.body["database"]["id"], "plan-a");
  // Creating the definition starts filling its rows at once.
  EXPECT_EQ(made.body["indexStatus"]["indexing"], true);
  auto kept = Call("PATCH", "/api/databases/plan-a", {{"database", {{"name", "Plan: A/B"}}}});
  ASSERT_EQ(kept.status, 200);
  // Leaving out the source keeps the list sent earlier, whereas the empty list in the next request
  // sets it back to notes and PDFs.
  EXPECT_EQ(kept.body["database"]["source"]["entityTypes"], (Json{"card"}));
  auto reset = Call("PATCH", "/api/databases/plan-a",
                    {{"database", {{"name", "Plan: A/B"}, {"source", {{"entityTypes", Json::array()}}}}}});
  EXPECT_EQ(reset.body["database"]["source"]["entityTypes"], (Json{"note", "pdf"}));

  auto exported = Call("POST", "/api/databases/plan-a/export", Json::object());
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The colon and the slash of "Plan: A/B" each become "_" while the space stays. An export that
  // names no format is CSV.
  EXPECT_EQ(exported.body["filename"], "Plan_ A_B.csv");
  EXPECT_NE(exported.body.value("mime", "").find("csv"), std::string::npos);
  EXPECT_EQ(exported.body["content"].get<std::string>().rfind("\xEF\xBB\xBF", 0) == 0 ||
                !exported.body["content"].get<std::string>().empty(),
            true);
  EXPECT_EQ(Call("POST", "/api/databases/plan-a/export", {{"format", "XLS"}}).body["error"],
            "unsupported export format");
  // Spaces around the format and its letter case do not matter, so " JSON " works like "json".
  auto json = Call("POST", "/api/databases/plan-a/export", {{"format", " JSON "}, {"fields", {"title"}}});
  EXPECT_EQ(json.body["filename"], "Plan_ A_B.json");
  EXPECT_EQ(Call("POST", "/api/databases/nope/export", Json::object()).status, 404);
}

TEST_F(DatabaseRoutesTest, FieldsAreHiddenAndDeleted) {
  auto hidden = Call("POST", "/api/databases/notes-database/fields/Owner/hide");
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  // Without a viewId the field is hidden in the default view. "Owner" in the path is matched to
  // the field "owner".
  const std::string default_view = hidden.body["database"].value("defaultViewId", "");
  // Returns a copy of the view, or null when the id is not found.
  auto view_of = [](const Json& db, const std::string& id) {
    for (const Json& v : db["views"]) {
      if (v.value("id", "") == id) return v;
    }
    return Json();
  };
  Json view = view_of(hidden.body["database"], default_view);
  EXPECT_EQ(std::count(view["hiddenFields"].begin(), view["hiddenFields"].end(), "owner"), 1);
  // Hiding a second time, now with the view named, must not add the field to the list again.
  auto twice = Call("POST", "/api/databases/notes-database/fields/owner/hide?viewId=" + default_view);
  view = view_of(twice.body["database"], default_view);
  EXPECT_EQ(std::count(view["hiddenFields"].begin(), view["hiddenFields"].end(), "owner"), 1);
  EXPECT_EQ(Call("POST", "/api/databases/notes-database/fields/owner/hide?viewId=nope").body["error"], "view not found");
  // The path decodes to a space and an exclamation mark, from which no usable field id remains.
  EXPECT_EQ(Call("POST", "/api/databases/notes-database/fields/%20%21/hide").body["error"], "field id is required");
  EXPECT_EQ(Call("POST", "/api/databases/nope/fields/owner/hide").status, 404);

  EXPECT_EQ(Call("DELETE", "/api/databases/notes-database/fields/TITLE").body["error"], "field cannot be deleted");
  // Removing values from the notes themselves needs a second flag. The request is refused as a
  // whole, and the field is still there for the deletion below.
  auto unconfirmed = Call("DELETE", "/api/databases/notes-database/fields/owner?deleteEntityValues=TRUE");
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.body["error"], "confirm=true is required to delete entity userProps");

  const std::string note = Create("Owned");
  auto doc = filesys::ReadDocument(note);
  // The note gets a value for the field, so the deletion has something to remove outside the
  // definition.
  doc->Properties["owner"] = "Ann";
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  auto deleted = Call("DELETE", "/api/databases/notes-database/fields/owner?deleteEntityValues=true&confirm=True");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const Json& db = deleted.body["database"];
  // The id is remembered as deleted and is gone from the field list.
  EXPECT_NE(std::find(db["deletedFields"].begin(), db["deletedFields"].end(), "owner"), db["deletedFields"].end());
  for (const Json& f : db["fields"]) EXPECT_NE(f.value("id", ""), "owner");
  for (const Json& v : db["views"]) {
    // Each view lists the field as hidden and, where it has an order of fields, no longer mentions
    // it there.
    EXPECT_NE(std::find(v["hiddenFields"].begin(), v["hiddenFields"].end(), "owner"), v["hiddenFields"].end());
    if (v.contains("fieldOrder")) {
      EXPECT_EQ(std::find(v["fieldOrder"].begin(), v["fieldOrder"].end(), "owner"), v["fieldOrder"].end());
    }
  }
  // With both flags given, the value is removed from the note's document too, not just from the
  // database's view of it.
  EXPECT_FALSE(filesys::ReadDocument(note)->Properties.contains("owner"));
}

}  // namespace
}  // namespace tarnwick::api
