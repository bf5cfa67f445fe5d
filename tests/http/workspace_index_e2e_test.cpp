// The workspace index end to end: saves through the routes and the transaction queue leave
// their rows (read from outside, read-only), hiding and deleting drop them; and the real
// process gives a fresh data directory the schema once, keeps the history's rows across
// starts, and starts with two documents that share a block id.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include <fmt/core.h>

#include "api/workspace_fixture.h"
#include "core/atomic_write.h"
#include "index/block_links.h"
#include "index/block_search.h"
#include "index/document_index_state.h"
#include "index/schema.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "support/backend_process.h"
#include "support/sqlite_rows.h"
#include "transaction/worker.h"

namespace tarnwick::api::testing {
namespace {

using Row = tarnwick::testing::SqlRow;

std::vector<Row> ReadOnlyRows(const std::filesystem::path& data, const std::string& sql) {
  return tarnwick::testing::QueryRows(data / "indexes" / "workspace.db", sql);
}

class IndexRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    transaction::StartWorker();
  }
  std::vector<Row> Rows(const std::string& sql) { return ReadOnlyRows(filesys::DataDir(), sql); }
};

TEST_F(IndexRoutesTest, SavesThroughRoutesAndTransactionsLeaveTheirRows) {
  const std::string id = Create("Plans");
  ASSERT_FALSE(id.empty());
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  const std::string first = doc->Children.at(0).ID;
  EXPECT_EQ(Rows("SELECT title, notebook_id, deleted FROM documents WHERE id = '" + id + "'"),
            (std::vector<Row>{{"Plans", "notebook-1", "0"}}));

  const std::string body = fmt::format(
      R"({{"id":"tx1","docId":"{0}","doOperations":[
          {{"opId":"o1","baseRevision":{1},"action":"update","id":"{2}",
            "block":{{"type":"paragraph","content":[{{"type":"text","text":"first"}}]}}}},
          {{"opId":"o2","baseRevision":{1},"action":"insert","id":"X","parentID":"{0}","previousID":"{2}",
            "block":{{"id":"X","type":"paragraph","content":[{{"type":"text","text":"Hello"}},
                     {{"type":"link","text":"site","href":"https://e.org"}}]}}}}],"undoOperations":[]}})",
      id, doc->Revision, first);
  auto r = Call("POST", "/api/transactions", *core::ParseJSON(body));
  ASSERT_EQ(r.status, 200) << r.body;

  EXPECT_EQ(Rows("SELECT block_id, COALESCE(parent_id, '<null>'), type, text, position FROM blocks "
                 "WHERE doc_id = '" + id + "' ORDER BY position"),
            (std::vector<Row>{{id, "<null>", "doc", "Plans", "0"},
                              {first, id, "paragraph", "first", "1"},
                              {"X", id, "paragraph", "Hello site https://e.org", "2"}}));
  EXPECT_EQ(Rows("SELECT segment_index, kind, text, start_offset, end_offset FROM block_segments "
                 "WHERE block_id = 'X' ORDER BY segment_index"),
            (std::vector<Row>{{"0", "inline", "Hello", "0", "5"}, {"1", "inline", "site https://e.org", "5", "23"}}));
  EXPECT_EQ(Rows("SELECT entity_type, database_id, dirty_reason FROM dirty_entities WHERE entity_id = '" + id + "'"),
            (std::vector<Row>{{"note", "", "document-index"}}));

  // Hidden by its title: marked deleted, no block rows.
  ASSERT_EQ(Call("PUT", "/api/documents/" + id + "/rename", {{"title", ".secret"}}).status, 200);
  EXPECT_EQ(Rows("SELECT deleted FROM documents WHERE id = '" + id + "'"), std::vector<Row>{{"1"}});
  EXPECT_TRUE(Rows("SELECT 1 FROM blocks WHERE doc_id = '" + id + "'").empty());

  ASSERT_EQ(Call("PUT", "/api/documents/" + id + "/rename", {{"title", "Back"}}).status, 200);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM blocks WHERE doc_id = '" + id + "'"), std::vector<Row>{{"3"}});
  ASSERT_EQ(Call("DELETE", "/api/documents/" + id).status, 200);
  EXPECT_EQ(Rows("SELECT deleted FROM documents WHERE id = '" + id + "'"), std::vector<Row>{{"1"}});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM blocks WHERE doc_id = '" + id + "'"), std::vector<Row>{{"0"}});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM block_segments WHERE doc_id = '" + id + "'"), std::vector<Row>{{"0"}});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM dirty_entities WHERE entity_id = '" + id + "'"), std::vector<Row>{{"0"}});
}

// --- the real process --------------------------------------------------------------------

class IndexProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"TARNWICK_DATA_DIR=" + data_.path().string(), "BACKEND_PORT=" + std::to_string(port_),
            "CLIPPER_PORT=" + std::to_string(clipper_), "DISABLE_PDF=1"};
  }
  // Starts the server, runs `while_up`, and stops it with SIGTERM.
  template <class F>
  void Run(F&& while_up) {
    tarnwick::testing::BackendProcess b(Env());
    ASSERT_EQ(b.WaitUntilServing(port_), 200) << b.Stderr();
    while_up();
    b.Signal(SIGTERM);
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }
  std::vector<Row> Rows(const std::string& sql) const { return ReadOnlyRows(data_.path(), sql); }

  tarnwick::testing::TempDir data_;
  uint16_t port_ = tarnwick::testing::FreePort();
  uint16_t clipper_ = tarnwick::testing::FreePort();
};

TEST_F(IndexProcessTest, AFreshDirectoryGetsTheSchemaOnceAndHistoryRowsSurvive) {
  Run([] {});
  std::set<std::string> tables;
  for (const Row& r : Rows("SELECT name FROM sqlite_master WHERE type = 'table'")) tables.insert(r[0]);
  std::set<std::string> want(index::WorkspaceTableNames().begin(), index::WorkspaceTableNames().end());
  want.insert(index::BlockSearchTableNames().begin(), index::BlockSearchTableNames().end());
  want.insert(index::DocumentIndexStateTableNames().begin(), index::DocumentIndexStateTableNames().end());
  want.insert(index::PDFAnnotationStampTableNames().begin(), index::PDFAnnotationStampTableNames().end());
  want.insert(index::BlockLinkTableNames().begin(), index::BlockLinkTableNames().end());
  want.insert("history_entries");  // the history's own, made as the index opens
  EXPECT_EQ(tables, want);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<Row>{{"54"}});
  const auto migrations = Rows("SELECT id, applied_at FROM schema_migrations ORDER BY id");
  ASSERT_EQ(migrations.size(), 17u);
  EXPECT_EQ(migrations[0][0], "20260530_workspace_schema");
  EXPECT_EQ(migrations[1][0], "20261216_block_search");
  EXPECT_EQ(migrations[2][0], "20261216_document_index_state");
  EXPECT_EQ(migrations[3][0], "20261216_pdf_annotation_stamps");
  EXPECT_EQ(migrations[4][0], "20261216_pdf_annotations_resource_key");
  EXPECT_EQ(migrations[5][0], "20261216_pdf_relation_stamp");
  EXPECT_EQ(migrations[6][0], "20261216_relations_target_doc_type");
  EXPECT_EQ(migrations[7][0], "20261217_block_search_folded");
  EXPECT_EQ(migrations[8][0], "20261217_block_search_tail");
  EXPECT_EQ(migrations[9][0], "20261217_document_index_state_positions");
  EXPECT_EQ(migrations[10][0], "20261217_document_title_key");
  EXPECT_EQ(migrations[11][0], "20261218_block_doc_versions");
  EXPECT_EQ(migrations[12][0], "20261218_block_links");
  EXPECT_EQ(migrations[13][0], "20261218_database_row_revisions");
  EXPECT_EQ(migrations[14][0], "20261218_pdf_annotation_stamp_bump");
  EXPECT_EQ(migrations[15][0], "20261218_pdf_annotations_note_doc");
  EXPECT_EQ(migrations[16][0], "20261218_relations_document_tags");

  Run([&] {
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/documents";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"title":"Remembered"})";
    ASSERT_EQ(tarnwick::testing::Send("127.0.0.1", port_, req).status, 200);
  });
  const auto history = Rows("SELECT id, resource_id FROM history_entries ORDER BY id");
  ASSERT_FALSE(history.empty());
  Run([] {});
  EXPECT_EQ(Rows("SELECT id, resource_id FROM history_entries ORDER BY id"), history);
  EXPECT_EQ(Rows("SELECT id, applied_at FROM schema_migrations ORDER BY id"), migrations);
  EXPECT_EQ(Rows("SELECT title, deleted FROM documents"), (std::vector<Row>{{"Remembered", "0"}}));
}

TEST_F(IndexProcessTest, TwoDocumentsSharingABlockIdBothStayIndexedAndTheServerStarts) {
  for (const char* id : {"20260101000000-aaaaaaa", "20260101000000-bbbbbbb"}) {
    model::Block shared;
    shared.ID = "20260101000000-shared1";
    shared.Type = "paragraph";
    shared.Content = model::TextContent(std::string("in ") + id);
    model::Block own = shared;
    own.ID = std::string(id) + "x";
    model::Block doc;
    doc.ID = id;
    doc.Type = "doc";
    doc.Properties = core::Json{{"title", std::string("Doc ") + id}};
    doc.Children = {shared, own};
    ASSERT_TRUE(core::AtomicWriteFile(data_.path() / "notebook-1" / (std::string(id) + ".json"),
                                      model::EncodeBlockIndent(doc), 0644));
  }
  for (int start = 0; start < 2; ++start) {
    Run([] {});
    EXPECT_EQ(Rows("SELECT id, deleted FROM documents ORDER BY id"),
              (std::vector<Row>{{"20260101000000-aaaaaaa", "0"}, {"20260101000000-bbbbbbb", "0"}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM blocks"), std::vector<Row>{{"5"}});  // 2 docs, 2 own, 1 shared
  }
}

}  // namespace
}  // namespace tarnwick::api::testing
