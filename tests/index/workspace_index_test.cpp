// Opening and closing the workspace database: the schema on a fresh directory, the
// migration that runs once, the treatment of databases from before the migration record
// (nothing of other owners is lost), the flags that switch indexing off, optimisation, and
// the one connection's guard against a nested use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "filesys/history/resource_history.h"
#include "index/block_links.h"
#include "index/block_search.h"
#include "index/document_index_state.h"
#include "index/connection.h"
#include "index/database_rows.h"
#include "index/document_queries.h"
#include "index/schema.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

std::set<std::string> Names(const std::vector<Row>& rows) {
  std::set<std::string> out;
  for (const Row& r : rows) out.insert(r[0]);
  return out;
}

class WorkspaceIndexTest : public IndexTest {
 protected:
  std::set<std::string> Tables() const {
    return Names(Rows("SELECT name FROM sqlite_master WHERE type = 'table'"));
  }
  std::set<std::string> Indexes() const {
    return Names(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"));
  }
  // A document file written with the hooks off, so only a rebuild can index it.
  void WriteUnindexed(const std::string& id, const std::string& title) {
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    model::Block d = DocWith(id, {{"title", title}}, {Paragraph(id + "-p", "text")});
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  std::string Indexed(const std::string& id) const {
    return Scalar("SELECT deleted FROM documents WHERE id = '" + id + "'");
  }
};

// Commits left to the log flush (rows the start-up rebuild derives again) set the
// connection's flush setting only for their own transaction: every other writer of the
// shared connection (calendar, cards, resources) keeps a flush at each commit, whether the
// transaction commits or rolls back.
TEST_F(WorkspaceIndexTest, ACommitLeftToTheLogFlushPutsTheSettingBackHoweverItEnds) {
  ASSERT_TRUE(InitIndex());
  auto setting = [](const IndexLease& l) { return l.db().execAndGet("PRAGMA synchronous").getInt(); };
  auto lease = UseIndex();
  ASSERT_TRUE(lease);
  const int normal = 1, full = 2;
  EXPECT_EQ(setting(*lease), full);
  {
    auto tx = WriteTransaction::Begin(*lease, CommitFlush::kWithTheLog);
    ASSERT_TRUE(tx);
    EXPECT_EQ(setting(*lease), normal);
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(setting(*lease), full);
  }
  {
    auto tx = WriteTransaction::Begin(*lease, CommitFlush::kWithTheLog);
    ASSERT_TRUE(tx);
  }  // rolled back
  EXPECT_EQ(setting(*lease), full);
  {
    auto tx = WriteTransaction::Begin(*lease);
    ASSERT_TRUE(tx);
    EXPECT_EQ(setting(*lease), full);
  }
  lease = core::Fail("released");  // the document hook takes the connection itself
  model::Block d = DocWith("d1", {{"title", "T"}}, {Paragraph("d1-p", "text")});
  ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  EXPECT_EQ(Indexed("d1"), "0");
  auto again = UseIndex();
  ASSERT_TRUE(again);
  EXPECT_EQ(setting(*again), full);
}

TEST_F(WorkspaceIndexTest, AFreshDirectoryGetsTheWholeSchemaAndItsMigrationRows) {
  ASSERT_TRUE(InitIndex());
  EXPECT_TRUE(fs::is_directory(filesys::DataDir() / "indexes"));
  std::set<std::string> want_tables(WorkspaceTableNames().begin(), WorkspaceTableNames().end());
  EXPECT_EQ(want_tables.size(), 28u);
  want_tables.insert(BlockSearchTableNames().begin(), BlockSearchTableNames().end());
  want_tables.insert(DocumentIndexStateTableNames().begin(), DocumentIndexStateTableNames().end());
  want_tables.insert(PDFAnnotationStampTableNames().begin(), PDFAnnotationStampTableNames().end());
  want_tables.insert(BlockLinkTableNames().begin(), BlockLinkTableNames().end());
  want_tables.insert("history_entries");  // the history's own, made as the index opens
  EXPECT_EQ(Tables(), want_tables);
  EXPECT_EQ(Indexes().size(), 54u);
  EXPECT_EQ(WorkspaceSchemaMigration().statements.size(), 74u);
  EXPECT_EQ(Rows("SELECT id FROM schema_migrations ORDER BY id"),
            (std::vector<Row>{{"20260530_workspace_schema"}, {"20261216_block_search"},
                              {"20261216_document_index_state"}, {"20261216_pdf_annotation_stamps"},
                              {"20261216_pdf_annotations_resource_key"}, {"20261216_pdf_relation_stamp"},
                              {"20261216_relations_target_doc_type"}, {"20261217_block_search_folded"},
                              {"20261217_block_search_tail"}, {"20261217_document_index_state_positions"},
                              {"20261217_document_title_key"}, {"20261218_block_doc_versions"},
                              {"20261218_block_links"}, {"20261218_database_row_revisions"},
                              {"20261218_pdf_annotation_stamp_bump"}, {"20261218_pdf_annotations_note_doc"},
                              {"20261218_relations_document_tags"}}));
  EXPECT_NE(Scalar("SELECT MIN(applied_at) FROM schema_migrations"), "<null>");
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");

  // The defaults other writers lean on.
  Exec("INSERT INTO dirty_entities (entity_id, entity_type, dirty_at) VALUES ('e', 'note', 't')");
  Exec("INSERT INTO pdf_annotations (id, resource_id, kind) VALUES ('a', 'r', 'highlight')");
  Exec("INSERT INTO task_reminders (id, task_id) VALUES ('r', 't')");
  Exec("INSERT INTO graph_edges (id, source, target, type) VALUES ('g', 's', 't', 'x')");
  EXPECT_EQ(Rows("SELECT database_id FROM dirty_entities"), std::vector<Row>{{""}});
  EXPECT_EQ(Rows("SELECT page_number, revision, deleted FROM pdf_annotations"),
            (std::vector<Row>{{"1", "1", "0"}}));
  EXPECT_EQ(Rows("SELECT method, status FROM task_reminders"), (std::vector<Row>{{"toast", "pending"}}));
  EXPECT_EQ(Rows("SELECT weight, directed FROM graph_edges"), (std::vector<Row>{{"1.0", "1"}}));
}

TEST_F(WorkspaceIndexTest, AMigratedDatabaseRunsNothingAgainAndAnOpenIndexIsNotRebuilt) {
  ASSERT_TRUE(InitIndex());
  const auto applied = Rows("SELECT id, applied_at FROM schema_migrations ORDER BY id");
  CloseIndex();
  // Had the migration run again, the index would come back.
  Exec("DROP INDEX idx_blocks_parent");
  ASSERT_TRUE(InitIndex());
  EXPECT_FALSE(Indexes().contains("idx_blocks_parent"));
  EXPECT_EQ(Rows("SELECT id, applied_at FROM schema_migrations ORDER BY id"), applied);

  // A second InitIndex while open returns at once: no rebuild picks up the new file.
  WriteUnindexed("late", "Late");
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Indexed("late"), "<none>");
  CloseIndex();
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Indexed("late"), "0");
}

// The documents rows' revision column on a workspace from before it: filled from the index
// states that vouch for their rows, which stay (the next start still passes over those
// documents); a document without a state gets its revision when the start-up rebuild
// indexes it again.
TEST_F(WorkspaceIndexTest, TheRevisionColumnsAreFilledFromWhatVouchesForThem) {
  SetDocumentFilesSettleMarginForTest(std::chrono::nanoseconds(0));
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  for (const auto& [id, revision] : {std::pair<std::string, int64_t>{"kept", 7}, {"bare", 9}}) {
    model::Block d = DocWith(id, {{"title", id}}, {Paragraph(id + "-p", "text")});
    d.Revision = revision;
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  std::vector<Row> want;
  for (const char* id : {"bare", "kept"}) {
    auto head = filesys::ReadDocumentHead(id);
    ASSERT_TRUE(head);
    want.push_back({id, std::to_string(head->Revision)});
  }
  ASSERT_NE(want[0][1], want[1][1]);
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Rows("SELECT id, revision FROM documents ORDER BY id"), want);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM document_index_state"), "2");
  // Cached rows name their source's document in a column of their own.
  for (const char* doc : {"kept", ""}) {
    DatabaseRow row;
    row.ID = std::string("row-") + doc;
    row.Source = {"note", doc, "", "", "", "", "", ""};
    ASSERT_TRUE(UpsertDatabaseRow("db", {}, row));
  }
  const std::vector<Row> rows = {{"row-", "<null>"}, {"row-kept", "kept"}};
  EXPECT_EQ(Rows("SELECT row_id, doc_id FROM database_rows ORDER BY row_id"), rows);
  CloseIndex();

  Exec("ALTER TABLE documents DROP COLUMN revision; ALTER TABLE database_rows DROP COLUMN doc_id; "
       "DELETE FROM document_index_state WHERE doc_id = 'bare'; "
       "DELETE FROM schema_migrations WHERE id = '" + std::string(kDatabaseRowRevisionsMigrationID) + "'");
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Rows("SELECT id, revision FROM documents ORDER BY id"), want);
  EXPECT_EQ(Rows("SELECT row_id, doc_id FROM database_rows ORDER BY row_id"), rows);
  EXPECT_EQ(Rows("SELECT doc_id FROM document_index_state ORDER BY doc_id"),
            (std::vector<Row>{{"bare"}, {"kept"}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_temp_master"), "0");
  SetDocumentFilesSettleMarginForTest(std::nullopt);
}

TEST_F(WorkspaceIndexTest, HistoryRowsOfEarlierSavesSurviveEveryStart) {
  ASSERT_TRUE(InitIndex());
  model::Block d = DocWith("noted", {{"title", "Noted"}}, {Paragraph("noted-p", "v1")});
  ASSERT_TRUE(filesys::WriteDocument(d));
  const auto before = Rows("SELECT id, resource_id, kind FROM history_entries ORDER BY id");
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 2; ++i) {
    CloseIndex();
    ASSERT_TRUE(InitIndex());
  }
  EXPECT_EQ(Rows("SELECT id, resource_id, kind FROM history_entries ORDER BY id"), before);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM schema_migrations"), "17");
}

// The history's tables and columns are made as the index opens: the first recording of a
// process changes no schema (which would wait for the index's writer and have every other
// connection read the schema again).
TEST_F(WorkspaceIndexTest, TheFirstHistoryRecordingChangesNoSchema) {
  ASSERT_TRUE(InitIndex());
  const std::string version = Scalar("PRAGMA schema_version");
  model::Block d = DocWith("noted", {{"title", "Noted"}}, {Paragraph("noted-p", "v1")});
  ASSERT_TRUE(filesys::WriteDocument(d));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM history_entries WHERE resource_id = 'noted'"), "1");
  EXPECT_EQ(Scalar("PRAGMA schema_version"), version);
}

TEST_F(WorkspaceIndexTest, OnlyTablesOfOtherOwnersAreNoEarlierSchema) {
  fs::create_directories(DBPath().parent_path());
  Exec("CREATE TABLE history_entries (id TEXT PRIMARY KEY, note TEXT);"
       "INSERT INTO history_entries VALUES ('h1', 'kept')");
  {
    SQLite::Database db(DBPath().string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(workspaceHasExistingSchema(db), false);
    db.exec("CREATE TABLE folders (id TEXT PRIMARY KEY)");
    EXPECT_EQ(workspaceHasExistingSchema(db), true);
    db.exec("DROP TABLE folders");
  }
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Tables().size(), 29u + BlockSearchTableNames().size() + DocumentIndexStateTableNames().size() +
                                PDFAnnotationStampTableNames().size() + BlockLinkTableNames().size());
  EXPECT_EQ(Rows("SELECT id, note FROM history_entries"), (std::vector<Row>{{"h1", "kept"}}));
}

// A database from before the migration record: the earlier build's resources table (with
// the history's own columns), a calendar table with fewer columns, card rows and history
// rows. Every row stays; the missing columns and tables appear.
TEST_F(WorkspaceIndexTest, AnOutdatedSchemaIsCompletedInPlaceWithoutLosingRows) {
  fs::create_directories(DBPath().parent_path());
  Exec(
      "CREATE TABLE resources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
      "file_name TEXT NOT NULL, folder_id TEXT, current_revision INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO resources VALUES ('r1', 'pdf', 'Paper', 'r1.pdf', 'f1', 7);"
      "CREATE TABLE calendar_tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, date TEXT);"
      "INSERT INTO calendar_tasks VALUES ('t1', 'Dentist', '2026-01-02');"
      "CREATE TABLE card_decks (id TEXT PRIMARY KEY, deck_json TEXT NOT NULL);"
      "INSERT INTO card_decks VALUES ('d1', '{}');"
      "CREATE TABLE history_entries (id TEXT PRIMARY KEY, resource_id TEXT);"
      "INSERT INTO history_entries VALUES ('n1:1', 'n1');");
  ASSERT_TRUE(InitIndex());

  EXPECT_EQ(Rows("SELECT id, kind, name, file_name, folder_id, current_revision, size FROM resources"),
            (std::vector<Row>{{"r1", "pdf", "Paper", "r1.pdf", "f1", "7", "0"}}));
  EXPECT_EQ(Rows("SELECT id, title, date, type, revision FROM calendar_tasks"),
            (std::vector<Row>{{"t1", "Dentist", "2026-01-02", "", "0"}}));
  EXPECT_EQ(Rows("SELECT id, name, deck_json FROM card_decks"), (std::vector<Row>{{"d1", "", "{}"}}));
  EXPECT_EQ(Rows("SELECT id FROM history_entries"), std::vector<Row>{{"n1:1"}});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM pragma_table_info('calendar_tasks')"), std::vector<Row>{{"47"}});
  for (const std::string& t : WorkspaceTableNames()) EXPECT_TRUE(Tables().contains(t)) << t;
  EXPECT_EQ(Indexes().size(), 52u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM schema_migrations"), "17");
}

// A document's record of its indexed state goes with any write to its block rows but one
// that moves a row's position alone: only a re-index writes that, and it forgets the
// record itself.
TEST_F(WorkspaceIndexTest, OnlyAMoveOfPositionLeavesADocumentsIndexRecord) {
  ASSERT_TRUE(InitIndex());
  auto record = [&] {
    Exec("INSERT OR REPLACE INTO document_index_state VALUES ('d', 1, '', '', '', '', '', 1, '', 1, 1)");
  };
  auto recorded = [&] { return Scalar("SELECT COUNT(*) FROM document_index_state WHERE doc_id = 'd'"); };
  Exec("INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at) "
       "VALUES ('b', 'd', 'd', 'paragraph', 'x', 1, 't')");
  for (const char* write : {"UPDATE blocks SET text = 'y' WHERE block_id = 'b'",
                            "UPDATE blocks SET parent_id = 'p' WHERE block_id = 'b'",
                            "UPDATE blocks SET updated_at = 'u' WHERE block_id = 'b'",
                            "UPDATE blocks SET position = 3, type = 'heading' WHERE block_id = 'b'",
                            "DELETE FROM blocks WHERE block_id = 'b'"}) {
    SCOPED_TRACE(write);
    record();
    Exec(write);
    EXPECT_EQ(recorded(), "0");
  }
  Exec("INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at) "
       "VALUES ('b', 'd', 'd', 'paragraph', 'x', 1, 't')");
  record();
  Exec("UPDATE blocks SET position = position + 5 WHERE doc_id = 'd'");
  EXPECT_EQ(recorded(), "1");
}

// A database whose text index folded letters by SQLite's own rule: the start that finds it
// folds its stored rows by the search's rule and indexes them again, once.
TEST_F(WorkspaceIndexTest, AnEarlierTextIndexIsRebuiltFolded) {
  ScopedEnv no_reindex("DISABLE_STARTUP_REINDEX", "1");
  fs::create_directories(DBPath().parent_path());
  {
    SQLite::Database db(DBPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ASSERT_TRUE(runWorkspaceMigrations(db, {WorkspaceSchemaMigration(), BlockSearchMigration()}));
    db.exec("INSERT INTO documents (id, type, title) VALUES ('d', 'doc', 'T');"
            "INSERT INTO blocks (block_id, doc_id, parent_id, type, text) VALUES "
            "('İD-1', 'd', 'd', 'paragraph', 'İzmir ᏣᎳᎩ'), ('b2', 'd', 'İD-1', 'quote', 'plain')");
  }
  auto found = [](std::string_view text, std::string_view piece) {
    std::set<std::string> ids;
    auto rows = FindIndexedBlockCandidates(text, piece);
    EXPECT_TRUE(rows) << text;
    if (rows) {
      for (const auto& r : *rows) ids.insert(r.BlockID);
    }
    return ids;
  };
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(InitIndex());
    EXPECT_EQ(found("izmir", ""), std::set<std::string>{"İD-1"});
    EXPECT_EQ(found("ꮳꮃꭹ", ""), std::set<std::string>{"İD-1"});
    EXPECT_EQ(found("ᏣᎳᎩ", ""), std::set<std::string>{"İD-1"});
    EXPECT_EQ(found("", "id-1"), (std::set<std::string>{"İD-1", "b2"}));
    EXPECT_EQ(found("PLAIN", ""), std::set<std::string>{"b2"});
    // Texts of one or two code points, at a value's end too, and the titles' keys.
    EXPECT_EQ(found("ir", ""), std::set<std::string>{"İD-1"});
    EXPECT_EQ(found("in", ""), std::set<std::string>{"b2"});
    EXPECT_EQ(found("n", ""), std::set<std::string>{"b2"});
    EXPECT_EQ(found("", "1"), (std::set<std::string>{"İD-1", "b2"}));
    EXPECT_EQ(FindLiveDocumentsByTitle(" t "), std::vector<std::string>{"d"});
    CloseIndex();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM schema_migrations"), "17");
}

TEST_F(WorkspaceIndexTest, AFailingMigrationStatementRollsTheWholeMigrationBack) {
  fs::create_directories(DBPath().parent_path());
  SQLite::Database db(DBPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  const WorkspaceMigration bad{"20990101_bad", {"CREATE TABLE first_one (id TEXT)", "CREATE TABLE ("}};
  auto st = runWorkspaceMigrations(db, {bad});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("apply workspace migration 20990101_bad: "))
      << st.error().message;
  ASSERT_TRUE(st.error().cause);
  EXPECT_EQ(st.error().message, "apply workspace migration 20990101_bad: " + st.error().cause->message);
  SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'first_one'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
  EXPECT_EQ(workspaceMigrationApplied(db, "20990101_bad"), false);
}

TEST_F(WorkspaceIndexTest, DisableIndexStopsSavesAndTheRebuildDisableStartupReindexOnlyTheRebuild) {
  struct Case {
    const char* flag;
    bool saves_indexed;
  };
  for (const Case& c : {Case{"DISABLE_INDEX", false}, Case{"DISABLE_STARTUP_REINDEX", true}}) {
    SCOPED_TRACE(c.flag);
    CloseIndex();
    WriteUnindexed(std::string("old-") + c.flag, "Old");
    ScopedEnv env(c.flag, "1");
    ASSERT_TRUE(InitIndex());
    EXPECT_EQ(Indexed(std::string("old-") + c.flag), "<none>");  // no start-up rebuild
    model::Block d = DocWith(std::string("new-") + c.flag, {{"title", "New"}}, {Paragraph(std::string("np-") + c.flag, "x")});
    ASSERT_TRUE(filesys::WriteDocument(d));
    EXPECT_EQ(Indexed(d.ID), c.saves_indexed ? "0" : "<none>");
    // The database is open and answers either way.
    EXPECT_TRUE(ListIndexedDocuments());
  }
}

TEST_F(WorkspaceIndexTest, ClosedIndexAnswersNotInitializedAndCloseOnlyClearsHooks) {
  int calls = 0;
  filesys::SetDocumentIndexHooks([&](const model::Block&) { ++calls; return core::Status(); }, nullptr);
  CloseIndex();
  model::Block d = DocWith("x", {{"title", "X"}}, {Paragraph("x-p", "x")});
  ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(OptimizeWorkspaceIndex().error().message, "index not initialized");
  EXPECT_EQ(ListIndexedDocuments().error().message, "index not initialized");
  EXPECT_EQ(UseIndex().error().message, "index not initialized");
}

TEST_F(WorkspaceIndexTest, OptimizeCompactsAndEmptiesTheWriteAheadLog) {
  ASSERT_TRUE(InitIndex());
  model::Block d = DocWith("big", {{"title", "Big"}}, {});
  for (int i = 0; i < 200; ++i) d.Children.push_back(Paragraph("b" + std::to_string(i), std::string(200, 'x')));
  ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  const fs::path wal = DBPath().string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  ASSERT_TRUE(OptimizeWorkspaceIndex());
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = 'big'"), "201");
}

TEST_F(WorkspaceIndexTest, ANestedUseOfTheConnectionOnOneThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(InitIndex());
  EXPECT_DEATH(
      {
        auto outer = UseIndex();
        auto inner = UseIndex();  // would wait for itself forever
      },
      "used again on the thread that holds it");
  // Another thread simply waits its turn.
  std::thread other;
  std::atomic<bool> done{false};
  {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    other = std::thread([&] {
      EXPECT_TRUE(UseIndex());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
  }
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tarnwick::index::testing
