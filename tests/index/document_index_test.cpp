// The rows a save leaves in the workspace database, read from outside: entities,
// documents, blocks with their positions and texts, segments with code-point offsets, the
// dirty mark; hidden and deleted documents; block ids shared by two documents; and the
// re-index after block transactions, which must leave exactly the rows of a whole
// re-index whatever the sequence of edits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "core/context.h"
#include "core/time_format.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/history/resource_history.h"
#include "filesys/sqlite_busy.h"
#include "filesys/tags.h"
#include "index/connection.h"
#include "index/document_index.h"
#include "index/document_index_staging.h"
#include "index/document_relations.h"
#include "index_fixture.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/transaction.h"
#include "transaction/worker.h"

namespace tarnwick::index::testing {
namespace {

using model::Block;

class DocumentIndexTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }

  std::vector<Row> BlockRows(const std::string& doc) const {
    return Rows("SELECT block_id, COALESCE(parent_id, '<null>'), type, text, position, updated_at "
                "FROM blocks WHERE doc_id = '" + doc + "' ORDER BY position, block_id");
  }
  std::vector<Row> SegmentRows(const std::string& doc) const {
    return Rows("SELECT block_id, segment_index, kind, text, COALESCE(attrs_json, '<null>'), "
                "start_offset, end_offset, updated_at FROM block_segments WHERE doc_id = '" + doc +
                "' ORDER BY block_id, segment_index");
  }
  // The rows a whole re-index of `doc` writes, in the same form.
  static std::pair<std::vector<Row>, std::vector<Row>> WholeRows(const Block& doc) {
    std::vector<Row> blocks, segments;
    for (const BlockIndexRows& r : documentIndexRows(doc)) {
      const BlockIndexRecord& b = r.record;
      blocks.push_back({b.BlockID, b.ParentID.empty() ? "<null>" : b.ParentID, b.Type, b.Text,
                        std::to_string(b.Position), b.UpdatedAt});
      for (const BlockSegmentRecord& s : r.segments) {
        segments.push_back({s.BlockID, std::to_string(s.SegmentIndex), s.Kind, s.Text,
                            s.AttrsJSON.empty() ? "<null>" : s.AttrsJSON,
                            std::to_string(s.StartOffset), std::to_string(s.EndOffset), s.UpdatedAt});
      }
    }
    std::sort(blocks.begin(), blocks.end(), [](const Row& a, const Row& b) {
      return std::stoll(a[4]) != std::stoll(b[4]) ? std::stoll(a[4]) < std::stoll(b[4]) : a[0] < b[0];
    });
    std::sort(segments.begin(), segments.end(), [](const Row& a, const Row& b) {
      return a[0] != b[0] ? a[0] < b[0] : std::stoll(a[1]) < std::stoll(b[1]);
    });
    return {blocks, segments};
  }
  void ExpectWholeRows(const Block& doc) const {
    auto [blocks, segments] = WholeRows(doc);
    ASSERT_EQ(BlockRows(doc.ID), blocks);
    ASSERT_EQ(SegmentRows(doc.ID), segments);
  }
  // The document's relation rows are exactly those a whole collection gives.
  void ExpectWholeRelations(const Block& doc) const {
    const std::string time = Scalar("SELECT updated_at FROM documents WHERE id = '" + doc.ID + "'");
    RelationLookups lookups;
    auto collected = collectDocumentRelations(doc, time, lookups);
    ASSERT_TRUE(collected);
    std::map<std::string, Row> want;
    for (RelationRecord r : *collected) {
      normalizeRelationRecord(r, time);
      auto null = [](const std::string& v) { return v.empty() ? std::string("<null>") : v; };
      want.emplace(r.ID, Row{r.ID, r.RelationType, r.SourceType, r.SourceID, null(r.SourceDocID),
                             null(r.SourceBlockID), r.TargetType, r.TargetID, null(r.TargetDocID),
                             null(r.TargetBlockID), r.Title, r.MetadataJSON, r.CreatedAt, r.UpdatedAt});
    }
    std::vector<Row> expected;
    for (auto& [id, row] : want) expected.push_back(row);
    ASSERT_EQ(Rows("SELECT id, relation_type, source_type, source_id, COALESCE(source_doc_id, '<null>'), "
                   "COALESCE(source_block_id, '<null>'), target_type, target_id, COALESCE(target_doc_id, "
                   "'<null>'), COALESCE(target_block_id, '<null>'), title, metadata_json, created_at, "
                   "updated_at FROM relations WHERE source_doc_id = '" + doc.ID + "' OR (target_doc_id = '" +
                   doc.ID + "' AND relation_type IN ('tag_note', 'tag_block')) ORDER BY id"),
              expected);
  }
  static int64_t TotalChanges() { return UseIndex()->db().getTotalChanges(); }

  // Every row the index keeps of a document, read from outside, by table: its entity and
  // document rows, blocks, segments, its relations with their times, its dirty mark (but
  // the mark's time), the text index entries of its blocks (term, column and offset, by
  // block id), and the text index entries whose block row is gone (none).
  using Snapshot = std::map<std::string, std::vector<Row>>;
  Snapshot DocumentSnapshot(const std::string& doc) const {
    const std::string q = "'" + doc + "'";
    Snapshot out;
    out["entities"] = Rows("SELECT * FROM entities WHERE id = " + q);
    out["documents"] = Rows("SELECT * FROM documents WHERE id = " + q);
    out["blocks"] = Rows("SELECT block_id, doc_id, parent_id, type, text, position, updated_at FROM blocks "
                         "WHERE doc_id = " + q + " ORDER BY block_id");
    out["segments"] = Rows("SELECT * FROM block_segments WHERE doc_id = " + q + " ORDER BY block_id, segment_index");
    out["relations"] = Rows("SELECT * FROM relations WHERE source_doc_id = " + q + " OR (target_doc_id = " + q +
                            " AND relation_type IN ('tag_note', 'tag_block')) ORDER BY id");
    out["dirty"] = Rows("SELECT entity_id, entity_type, database_id, dirty_reason FROM dirty_entities WHERE entity_id = " + q);
    SQLite::Database db(DBPath().string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    db.exec("CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, block_search, instance)");
    auto rows = [&](const std::string& sql) {
      SQLite::Statement st(db, sql);
      std::vector<Row> r;
      while (st.executeStep()) {
        Row row;
        for (int i = 0; i < st.getColumnCount(); ++i) row.push_back(st.getColumn(i).getString());
        r.push_back(std::move(row));
      }
      return r;
    };
    out["search"] = rows("SELECT b.block_id, t.term, t.col, t.offset FROM temp.terms t JOIN blocks b ON b.rowid = t.doc "
                         "WHERE b.doc_id = " + q + " ORDER BY 1, 2, 3, 4");
    out["search without a block"] =
        rows("SELECT DISTINCT doc FROM temp.terms WHERE doc NOT IN (SELECT rowid FROM blocks)");
    return out;
  }
  // The rows a whole re-index writes for the document when the index holds none of its
  // blocks, segments, relations or dirty mark. (Its entity and document rows stay: the
  // re-index writes every column of them.)
  Snapshot ScratchSnapshot(const Block& doc) const {
    const std::string q = "'" + doc.ID + "'";
    Exec("DELETE FROM blocks WHERE doc_id = " + q + "; DELETE FROM block_segments WHERE doc_id = " + q +
         "; DELETE FROM relations WHERE source_doc_id = " + q + " OR (target_doc_id = " + q +
         " AND relation_type IN ('tag_note', 'tag_block')); DELETE FROM dirty_entities WHERE entity_id = " + q);
    EXPECT_TRUE(ReindexDocument(doc));
    return DocumentSnapshot(doc.ID);
  }
};

TEST_F(DocumentIndexTest, ASavedDocumentLeavesTheRowsOfItsBlocks) {
  Block p1 = Paragraph("p1", "");
  p1.Content = {*core::ParseJSON(R"({"type":"text","text":"Hello"})"),
                *core::ParseJSON(R"({"type":"link","text":"site","href":"https://x.org/<a>"})")};
  Block c1 = Paragraph("c1", "child");
  c1.Properties = {{"updated", " 2026-02-03T04:05:06Z "}};
  p1.Children.push_back(c1);
  Block p2 = Paragraph("p2", "你好");
  Block p3 = Paragraph("p3", "");
  p3.Content = {*core::ParseJSON(R"({"type":"text","text":"   "})"),
                *core::ParseJSON(R"({"type":"text","text":" after "})")};
  p3.Markdown = " *md* ";
  Block d = DocWith("d1", {{"title", " Plans "}, {"created", "2026-01-01T00:00:00Z"}}, {p1, p2, p3});
  ASSERT_TRUE(filesys::WriteDocument(d));
  const std::string updated = d.Properties["updated"].get<std::string>();
  const std::string path = filesys::GetDocumentPath("d1").string();

  EXPECT_EQ(Rows("SELECT id, type, title, path, source_kind, created_at, updated_at, deleted FROM entities"),
            (std::vector<Row>{{"d1", "note", "Plans", path, "notebook-1", "2026-01-01T00:00:00Z", updated, "0"}}));
  EXPECT_EQ(Rows("SELECT id, type, title, path, notebook_id, created_at, updated_at, deleted FROM documents"),
            (std::vector<Row>{{"d1", "doc", "Plans", path, "notebook-1", "2026-01-01T00:00:00Z", updated, "0"}}));
  EXPECT_EQ(BlockRows("d1"), (std::vector<Row>{
                                 {"d1", "<null>", "doc", "Plans", "0", updated},
                                 {"p1", "d1", "paragraph", "Hello site https://x.org/<a>", "1", updated},
                                 {"c1", "p1", "paragraph", "child", "2", "2026-02-03T04:05:06Z"},
                                 {"p2", "d1", "paragraph", "你好", "3", updated},
                                 {"p3", "d1", "paragraph", "after *md*", "4", updated},
                             }));
  EXPECT_EQ(SegmentRows("d1"),
            (std::vector<Row>{
                {"c1", "0", "inline", "child", R"({"text":"child","type":"text"})", "0", "5", "2026-02-03T04:05:06Z"},
                {"p1", "0", "inline", "Hello", R"({"text":"Hello","type":"text"})", "0", "5", updated},
                {"p1", "1", "inline", "site https://x.org/<a>",
                 R"({"href":"https://x.org/\u003ca\u003e","text":"site","type":"link"})", "5", "27", updated},
                {"p2", "0", "inline", "你好", R"({"text":"你好","type":"text"})", "0", "2", updated},
                {"p3", "0", "inline", "after", R"({"text":" after ","type":"text"})", "0", "5", updated},
                {"p3", "1", "markdown", "*md*", "<null>", "5", "9", updated},
            }));
  auto dirty = Rows("SELECT entity_id, entity_type, database_id, dirty_reason, dirty_at FROM dirty_entities");
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ((Row{dirty[0][0], dirty[0][1], dirty[0][2], dirty[0][3]}), (Row{"d1", "note", "", "document-index"}));
  EXPECT_TRUE(core::ParseRFC3339(dirty[0][4])) << dirty[0][4];
}

TEST_F(DocumentIndexTest, ADocumentWithoutTitleOrTimesIsUntitledNowAndFiledByItsFile) {
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  Block file = DocWith("bare", {{"title", "on disk"}}, {Paragraph("bare-p", "x")});
  ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(file));
  for (const core::Json& props : {core::Json(nullptr), core::Json{{"title", nullptr}, {"notebook", "elsewhere"}}}) {
    Block d = DocWith("bare", props, {Paragraph("bare-p", "x")});
    const auto before = core::Now();
    ASSERT_TRUE(ReindexDocument(d));
    auto row = Rows("SELECT title, created_at, updated_at, notebook_id FROM documents WHERE id = 'bare'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "Untitled");
    EXPECT_EQ(row[0][1], "");
    auto t = core::ParseRFC3339(row[0][2]);
    ASSERT_TRUE(t) << row[0][2];
    EXPECT_LE(std::chrono::abs(*t - before), std::chrono::seconds(2));
    EXPECT_EQ(row[0][3], "notebook-1");  // the file's folder wins over the property
  }
  EXPECT_EQ(ReindexDocument(DocWith("  ", {}, {})).error().message, "document is required");
}

TEST_F(DocumentIndexTest, HidingOrDeletingADocumentMarksItDeletedAndDropsItsRows) {
  Block d = DocWith("gone", {{"title", "Visible"}}, {Paragraph("gone-p", "text")});
  ASSERT_TRUE(filesys::WriteDocument(d));
  Exec("INSERT INTO relations (id, relation_type, source_type, source_id, source_doc_id, target_type, target_id, target_doc_id) VALUES "
       "('r-out', 'ref', 'block', 'gone-p', 'gone', 'block', 'x', 'other'),"
       "('r-in', 'ref', 'block', 'y', 'other', 'document', 'gone', 'gone'),"
       "('r-else', 'ref', 'block', 'y', 'other', 'block', 'z', 'third');"
       "INSERT INTO database_rows (database_id, row_id, page_id) VALUES ('db1', 'row-gone', 'gone'), ('db1', 'row-kept', 'kept');"
       "INSERT INTO property_values (database_id, row_id, prop_id, value_text) VALUES ('db1', 'row-gone', 'p', 'v'), ('db1', 'row-kept', 'p', 'v');"
       "INSERT INTO database_index_meta (database_id, row_count) VALUES ('db1', 2)");

  // Hidden: rows go; relations stay, and the document's own are rebuilt with it.
  ASSERT_TRUE(filesys::RenameDocument("gone", ".hidden"));
  auto doc = filesys::ReadDocument("gone");
  ASSERT_TRUE(doc);
  const std::string hidden_at = (*doc).Properties["updated"].get<std::string>();
  EXPECT_EQ(Rows("SELECT deleted, updated_at FROM documents"), (std::vector<Row>{{"1", hidden_at}}));
  EXPECT_EQ(Rows("SELECT deleted, updated_at FROM entities"), (std::vector<Row>{{"1", hidden_at}}));
  EXPECT_TRUE(BlockRows("gone").empty());
  EXPECT_TRUE(SegmentRows("gone").empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dirty_entities"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE id LIKE 'r-%'"), "3");
  EXPECT_EQ(Rows("SELECT relation_type FROM relations WHERE id LIKE 'rel_%' ORDER BY relation_type"),
            (std::vector<Row>{{"block_child"}, {"document_block"}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM database_rows"), "1");

  // Visible again, then deleted through the store.
  ASSERT_TRUE(filesys::RenameDocument("gone", "Back"));
  EXPECT_EQ(Scalar("SELECT deleted FROM documents"), "0");
  EXPECT_EQ(BlockRows("gone").size(), 2u);
  ASSERT_TRUE(filesys::DeleteDocument("gone"));
  EXPECT_EQ(Scalar("SELECT deleted FROM documents"), "1");
  EXPECT_EQ(Scalar("SELECT deleted FROM entities"), "1");
  EXPECT_TRUE(BlockRows("gone").empty());
  EXPECT_TRUE(SegmentRows("gone").empty());
  // Its own relations go; another document's reference to it stays, as a missing target.
  EXPECT_EQ(Rows("SELECT id FROM relations ORDER BY id"), (std::vector<Row>{{"r-else"}, {"r-in"}}));
  EXPECT_EQ(Rows("SELECT row_id FROM database_rows"), std::vector<Row>{{"row-kept"}});
  EXPECT_EQ(Rows("SELECT row_id FROM property_values"), std::vector<Row>{{"row-kept"}});
  EXPECT_EQ(Scalar("SELECT row_count FROM database_index_meta"), "1");
  // Dropping rows handles no mark: the stamp the marks are measured against stays.
  EXPECT_EQ(Scalar("SELECT indexed_at FROM database_index_meta"), "<null>");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dirty_entities"), "0");

  EXPECT_EQ(MarkDocumentDeleted(" \t ").error().message, "document id is required");
  EXPECT_TRUE(MarkDocumentDeleted("never-indexed"));
}

TEST_F(DocumentIndexTest, AnUnchangedDocumentRewritesNothingButItsDirtyMark) {
  Block d = DocWith("same", {{"title", "Same"}}, {});
  for (int i = 0; i < 300; ++i) d.Children.push_back(Paragraph("s" + std::to_string(i), "text " + std::to_string(i)));
  ASSERT_TRUE(filesys::WriteDocument(d));
  const auto blocks = BlockRows("same");
  const auto segments = SegmentRows("same");
  const std::string dirty_at = Scalar("SELECT dirty_at FROM dirty_entities");
  const int64_t before = TotalChanges();
  ASSERT_TRUE(ReindexDocument(d));
  // The dirty mark only: the entities and documents rows already hold these values, and
  // no relation changes.
  EXPECT_EQ(TotalChanges() - before, 1);
  EXPECT_EQ(BlockRows("same"), blocks);
  EXPECT_EQ(SegmentRows("same"), segments);
  EXPECT_NE(Scalar("SELECT dirty_at FROM dirty_entities"), dirty_at);
}

// Two documents holding one block id, as an import that keeps ids leaves them: each
// re-index succeeds, the document indexed last holds the shared row, and the other keeps
// every other row.
TEST_F(DocumentIndexTest, ADocumentClaimsABlockIdAnotherDocumentHeld) {
  Block a = DocWith("A", {{"title", "A"}}, {Paragraph("shared", "from A"), Paragraph("a-own", "a")});
  Block b = DocWith("B", {{"title", "B"}}, {Paragraph("b-own", "b"), Paragraph("shared", "from B")});
  ASSERT_TRUE(filesys::WriteDocument(a));
  ASSERT_TRUE(filesys::WriteDocument(b));
  EXPECT_EQ(Rows("SELECT block_id, doc_id, text FROM blocks WHERE block_id IN ('shared', 'a-own', 'b-own') ORDER BY block_id"),
            (std::vector<Row>{{"a-own", "A", "a"}, {"b-own", "B", "b"}, {"shared", "B", "from B"}}));
  EXPECT_EQ(Rows("SELECT doc_id, text FROM block_segments WHERE block_id = 'shared'"),
            (std::vector<Row>{{"B", "from B"}}));
  EXPECT_EQ(Rows("SELECT id, deleted FROM documents ORDER BY id"), (std::vector<Row>{{"A", "0"}, {"B", "0"}}));

  ASSERT_TRUE(ReindexDocument(a));
  EXPECT_EQ(Rows("SELECT doc_id, position FROM blocks WHERE block_id = 'shared'"), (std::vector<Row>{{"A", "1"}}));
  EXPECT_EQ(Rows("SELECT doc_id, text FROM block_segments WHERE block_id = 'shared'"),
            (std::vector<Row>{{"A", "from A"}}));
  EXPECT_EQ(BlockRows("B").size(), 2u);  // B and b-own
}

// Many new blocks go in by one statement per table. That must leave exactly the rows, text
// index entries and link rows that a statement per row leaves: for a plain long document,
// and where another document holds one of its block ids or left a segment under one, which
// this document then claims.
TEST_F(DocumentIndexTest, ManyNewBlocksWrittenAtOnceLeaveTheRowsOfOneAtATime) {
  struct ResetStaging {
    ~ResetStaging() { SetStagedRowsFromForTest(0); }
  } reset;
  Block other = DocWith("other-doc", {{"title", "Other Title"}}, {Paragraph("other-p", "o")});
  ASSERT_TRUE(filesys::WriteDocument(other));
  std::vector<Block> children;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    Block p = Paragraph("big-" + n, i % 3 ? "Block " + n + " [[Other Title]] ((other-p)) 中文" : "plain " + n);
    if (i % 10 == 0) p.Children.push_back(Paragraph("big-k" + n, "Kid ((big-" + std::to_string(i + 1) + "))"));
    children.push_back(std::move(p));
  }
  Block doc = DocWith("big", {{"title", "Big"}, {"updated", "2026-01-02T03:04:05Z"}}, std::move(children));
  ASSERT_TRUE(filesys::WriteDocument(doc));
  auto written = filesys::ReadDocument("big");
  ASSERT_TRUE(written);

  // What another document holds before the re-index, which this one then claims.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", ""},
      {"a block id another document holds",
       "INSERT INTO blocks (block_id, doc_id, type, text, position) VALUES ('big-7', 'holder', 'paragraph', 'held', 1)"},
      {"a segment another document left",
       "INSERT INTO block_segments (block_id, doc_id, segment_index, kind, text, start_offset, end_offset, "
       "updated_at) VALUES ('big-90', 'gone', 0, 'inline', 'stale', 0, 5, '')"},
  };
  for (const auto& [name, held] : cases) {
    SCOPED_TRACE(name);
    auto pass = [&](std::size_t staged_from) {
      SetStagedRowsFromForTest(staged_from);
      Exec("DELETE FROM blocks WHERE doc_id IN ('big', 'holder'); DELETE FROM block_segments WHERE doc_id IN "
           "('big', 'gone'); DELETE FROM relations WHERE source_doc_id = 'big'");
      if (!held.empty()) Exec(held);
      EXPECT_TRUE(ReindexDocument(*written));
      Snapshot s = DocumentSnapshot("big");
      s["links"] = Rows("SELECT block_id, doc_id, depth, doc_links, pdf_refs FROM block_links WHERE doc_id = 'big' "
                        "ORDER BY block_id");
      s["count"] = Rows("SELECT block_count FROM document_block_counts WHERE doc_id = 'big'");
      s["others"] = Rows("SELECT block_id, doc_id FROM blocks WHERE doc_id IN ('holder') UNION ALL SELECT "
                         "block_id, doc_id FROM block_segments WHERE doc_id = 'gone'");
      return s;
    };
    const Snapshot one_at_a_time = pass(std::numeric_limits<std::size_t>::max());
    const Snapshot at_once = pass(0);
    EXPECT_EQ(one_at_a_time.at("blocks").size(), 166u);
    EXPECT_TRUE(at_once.at("others").empty());
    EXPECT_EQ(at_once, one_at_a_time);
    ExpectWholeRows(*written);
    ExpectWholeRelations(*written);
  }
}

// A save's history entry goes into the workspace database through a connection of its own,
// and a failure there is not reported (the save stands). Behind an index transaction that
// outlasts that connection's own wait (an import's rows, a rebuild), the entry waits the
// transaction out instead of being lost.
TEST_F(DocumentIndexTest, AHistoryEntryWaitsOutALongIndexTransaction) {
  filesys::SetBusyWaitLimitForTest(std::chrono::milliseconds(50));
  struct Restore {
    ~Restore() { filesys::SetBusyWaitLimitForTest(std::chrono::milliseconds(0)); }
  } restore;
  std::promise<void> begun;
  std::thread holder([&] {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    auto tx = WriteTransaction::Begin(*lease);
    ASSERT_TRUE(tx);
    begun.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // twelve times the wait
  });
  begun.get_future().wait();
  Block doc = DocWith("kept", {{"title", "Kept"}}, {Paragraph("kept-p", "one")});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  holder.join();
  auto entries = filesys::ListResourceHistory("kept");
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Kind, "snapshot");

  // A thread never waits behind its own transaction, which cannot end meanwhile: its other
  // connection gives up after its own limit.
  auto lease = UseIndex();
  ASSERT_TRUE(lease);
  auto tx = WriteTransaction::Begin(*lease);
  ASSERT_TRUE(tx);
  SQLite::Database other(DBPath().string(), SQLite::OPEN_READWRITE);
  filesys::SetBusyWait(other, std::chrono::milliseconds(50));
  EXPECT_THROW(other.exec("CREATE TABLE IF NOT EXISTS own_wait (x)"), SQLite::Exception);
}

// --- re-index after block transactions -----------------------------------------------

struct Walk {
  Block* block;
  Block* parent;
};
void walk(Block& b, Block* parent, std::vector<Walk>& out) {
  out.push_back({&b, parent});
  for (Block& c : b.Children) walk(c, &b, out);
}
// The paths of the blocks whose own fields differ, when both trees hold the same ids in the
// same places (what the transaction worker hands the store for an edit in place); nullopt
// when anything moved.
std::optional<std::vector<model::BlockPath>> EditedInPlace(const Block& before, const Block& after) {
  std::vector<model::BlockPath> out;
  model::BlockPath path;
  auto visit = [&](auto& self, const Block& a, const Block& b) -> bool {
    if (a.ID != b.ID || a.Children.size() != b.Children.size()) return false;
    if (!path.empty() && !model::SameOwnEncoding(a, b)) out.push_back(path);
    for (std::size_t i = 0; i < a.Children.size(); ++i) {
      path.push_back(i);
      if (!self(self, a.Children[i], b.Children[i])) return false;
      path.pop_back();
    }
    return true;
  };
  if (!visit(visit, before, after)) return std::nullopt;
  return out;
}
bool within(const Block& root, const Block* b) {
  if (&root == b) return true;
  for (const Block& c : root.Children) {
    if (within(c, b)) return true;
  }
  return false;
}

// Content that links: block and document references (inline and in text), mentions,
// wiki links by title, tags and reminders, to blocks of the document, to itself and to
// the other document.
void RandomLinks(Block& b, const std::vector<Walk>& all, std::mt19937& rng, const std::string& self_title) {
  auto any_id = [&] { return all[rng() % all.size()].block->ID; };
  const std::string ids[] = {any_id(), "other-doc", all[0].block->ID, "nowhere"};
  auto id = [&] { return ids[rng() % 4]; };
  b.Content.clear();
  const int runs = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < runs; ++i) {
    switch (rng() % 4) {
      case 0: b.Content.push_back({{"type", "blockref"}, {"refId", id()}}); break;
      case 1: b.Content.push_back({{"type", "mention"}, {"docId", id()}}); break;
      case 2: {
        const std::string titles[] = {"Other Title", self_title, "nothing"};
        b.Content.push_back({{"type", "text"}, {"text", "[[" + titles[rng() % 3] + "]] ((" + id() + "))"}});
        break;
      }
      default: b.Content.push_back({{"type", "text"}, {"text", "plain"}}); break;
    }
  }
  if (rng() % 3 == 0) b.Properties["tags"] = rng() % 2 ? "#a, b" : "c";
  if (rng() % 4 == 0) b.Properties["reminder_at"] = "2026-07-0" + std::to_string(1 + rng() % 3);
}

// One random edit of the kinds a transaction makes: text, markdown, properties, insert,
// delete, move, content that links, and the document's own fields (its text, its tags,
// its content and reminder, its title). False when it renamed the document, which every structure
// row carries, so that the index must take the document whole.
bool RandomEdit(Block& doc, std::mt19937& rng, int& next_id) {
  std::vector<Walk> all;
  walk(doc, nullptr, all);
  auto pick = [&](std::size_t from) { return all[std::uniform_int_distribution<std::size_t>(from, all.size() - 1)(rng)]; };
  const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
  if (all.size() < 3 && kind >= 4 && kind <= 6) return RandomEdit(doc, rng, next_id);
  switch (kind) {
    case 9:
      switch (rng() % 4) {
        case 0: doc.Properties["caption"] = "doc cap " + std::to_string(rng() % 3); break;
        case 1: doc.Properties["tags"] = rng() % 2 ? "#a, b" : "c"; break;
        case 2:
          doc.Content = {{{"type", "mention"}, {"docId", rng() % 2 ? "other-doc" : "nowhere"}}};
          if (rng() % 2) doc.Properties["reminder_at"] = "2026-08-0" + std::to_string(1 + rng() % 3);
          break;
        default:
          doc.Properties["title"] = stringProperty(doc.Properties, "title") + "+";
          return false;
      }
      break;
    case 7:
    case 8: RandomLinks(*pick(0).block, all, rng, stringProperty(doc.Properties, "title")); break;
    case 0: pick(1).block->Content = model::TextContent("text " + std::to_string(rng() % 1000)); break;
    case 1: {
      Block* b = pick(1).block;
      b->Content = {*core::ParseJSON(R"({"type":"text","text":"see"})"),
                    core::Json{{"type", "link"}, {"text", "x"}, {"href", "https://h/" + std::to_string(rng() % 9)}}};
      b->Markdown = rng() % 2 ? "**m**" : "";
      break;
    }
    case 2: {
      Block* b = pick(1).block;
      if (rng() % 2) {
        b->Properties["caption"] = "cap " + std::to_string(rng() % 5);
      } else {
        b->Properties["updated"] = "2026-03-0" + std::to_string(1 + rng() % 9) + "T00:00:00Z";
      }
      break;
    }
    case 3: {
      Block* parent = pick(0).block;
      const auto at = std::uniform_int_distribution<std::size_t>(0, parent->Children.size())(rng);
      parent->Children.insert(parent->Children.begin() + static_cast<std::ptrdiff_t>(at),
                              Paragraph("n" + std::to_string(next_id++), "new"));
      break;
    }
    case 4: {
      Walk w = pick(1);
      auto& kids = w.parent->Children;
      kids.erase(kids.begin() + (w.block - kids.data()));
      break;
    }
    default: {
      Walk w = pick(1);
      Block* target = pick(0).block;
      if (within(*w.block, target)) return RandomEdit(doc, rng, next_id);
      Block moved = std::move(*w.block);
      auto& kids = w.parent->Children;
      const bool same = target == w.parent;
      kids.erase(kids.begin() + (w.block - kids.data()));
      // Erasing shifts later siblings (and so the target's address when it followed).
      std::vector<Walk> again;
      walk(doc, nullptr, again);
      Block* dest = same ? w.parent : nullptr;
      if (!dest) {
        for (const Walk& x : again) {
          if (x.block->ID == target->ID) dest = x.block;
        }
      }
      if (!dest) dest = &doc;
      const auto at = std::uniform_int_distribution<std::size_t>(0, dest->Children.size())(rng);
      dest->Children.insert(dest->Children.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
      break;
    }
  }
  return true;
}

// Each step goes through the store and its hook. Odd seeds let the store find the change
// set by walking both trees side by side (the hook then finds the changed blocks by id and
// walks nothing), even seeds by flattening them (the hook walks both documents). Now and
// then a whole save comes between, as a rename or an import writes. After every step the
// rows must be those a whole collection gives, and after every other one every row of the
// document must be what a whole re-index from an empty index writes; the steps between
// start from the state the road of the changed blocks left.
TEST_F(DocumentIndexTest, RandomEditSequencesLeaveTheRowsOfAWholeReindex) {
  const core::Context ctx = core::Context::Background();
  Block other = DocWith("other-doc", {{"title", "Other Title"}}, {Paragraph("other-p", "o")});
  ASSERT_TRUE(filesys::WriteDocument(other));
  ASSERT_TRUE(filesys::CreateTag("b", "", "", ""));
  struct LockstepOff {
    ~LockstepOff() { filesys::SetLockstepChangeSetForTest(true); }
  } restore;
  // Seeds 5 and 6 hand edits that move nothing over as the worker does for an edit in
  // place: the store then finds the change set from the edited blocks alone.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const bool in_place = seed >= 5;
    filesys::SetLockstepChangeSetForTest(in_place || seed % 2 == 1);
    std::mt19937 rng(seed);
    const std::string id = "rand" + std::to_string(seed);
    Block doc = DocWith(id, {{"title", "Random " + std::to_string(seed)}}, {});
    for (int i = 0; i < 40; ++i) {
      Block p = Paragraph(id + "-" + std::to_string(i), "t" + std::to_string(i));
      if (i % 5 == 0) p.Children.push_back(Paragraph(id + "-k" + std::to_string(i), "kid"));
      doc.Children.push_back(std::move(p));
    }
    ASSERT_TRUE(filesys::WriteDocument(doc));
    int next_id = 0;
    int fast_steps = 0;
    int in_place_steps = 0;
    for (int step = 0; step < 80; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const DocumentIndexCounts counts = documentIndexCounts();
      if (rng() % 12 == 0) {
        ASSERT_TRUE(filesys::WriteDocument(doc));  // stamps a new "updated"
        auto read = filesys::ReadDocument(id);
        ASSERT_TRUE(read);
        doc = std::move(*read);
        EXPECT_EQ(documentIndexCounts().whole, counts.whole + 1);
        continue;
      }
      const Block before = model::CloneBlock(doc);
      Block after = model::CloneBlock(doc);
      const bool fast = RandomEdit(after, rng, next_id);
      after.Revision = before.Revision + 1;  // as the transaction worker raises it
      // Operations name blocks too: one the edit may not have touched, and one that is nowhere.
      std::vector<model::Operation> ops(2);
      ops[0].ID = after.Children[rng() % after.Children.size()].ID;
      ops[1].ID = "absent-" + std::to_string(step);
      const auto edited = in_place ? EditedInPlace(before, after) : std::nullopt;
      if (edited) {
        filesys::InPlaceEdit edit;
        edit.edited = &*edited;
        auto shared = std::make_shared<Block>(std::move(after));
        ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(ctx, &before, shared, ops, &edit));
        after = std::move(*shared);
        in_place_steps += edit.edited_only ? 1 : 0;
      } else {
        ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(ctx, &before, after, ops));
      }
      EXPECT_EQ(documentIndexCounts().changes, counts.changes + (fast ? 1 : 0));
      EXPECT_EQ(documentIndexCounts().whole, counts.whole + (fast ? 0 : 1));
      fast_steps += fast ? 1 : 0;
      ExpectWholeRows(after);
      ExpectWholeRelations(after);
      if (step % 2 == 1) {
        const Snapshot kept = DocumentSnapshot(id);
        ASSERT_EQ(kept, ScratchSnapshot(after));
      }
      doc = std::move(after);
    }
    EXPECT_GT(fast_steps, 60);
    if (in_place) EXPECT_GT(in_place_steps, 30);
  }
}

// The same through the transaction worker, as the editor sends its edits: the worker's
// reused trees and change sets found from the operations' blocks feed the store and the
// index. After every transaction the rows must be those of a whole re-index.
TEST_F(DocumentIndexTest, RandomTransactionsLeaveTheRowsOfAWholeReindex) {
  Block other = DocWith("other-doc", {{"title", "Other Title"}}, {Paragraph("other-p", "o")});
  ASSERT_TRUE(filesys::WriteDocument(other));
  Block doc = DocWith("tx", {{"title", "Transactions"}}, {});
  for (int i = 0; i < 30; ++i) {
    Block p = Paragraph("tx-" + std::to_string(i), "t" + std::to_string(i));
    if (i % 4 == 0) p.Children.push_back(Paragraph("tx-k" + std::to_string(i), "kid [[Other Title]]"));
    doc.Children.push_back(std::move(p));
  }
  ASSERT_TRUE(filesys::WriteDocument(doc));
  std::mt19937 rng(7);
  int made = 0;
  int changes = 0;
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto current = filesys::ReadDocument("tx");
    ASSERT_TRUE(current);
    std::vector<Walk> all;
    walk(*current, nullptr, all);
    auto any = [&] { return all[1 + rng() % (all.size() - 1)].block->ID; };
    core::Json op = {{"opId", "tx-op-" + std::to_string(step)}, {"baseRevision", current->Revision}};
    switch (rng() % 5) {
      case 0: {
        const Walk& after = all[1 + rng() % (all.size() - 1)];
        op["action"] = "insert";
        op["id"] = "tx-n" + std::to_string(made++);
        op["parentID"] = after.parent->ID;
        op["previousID"] = after.block->ID;
        op["block"] = {{"id", op["id"]}, {"type", "paragraph"},
                       {"content", core::Json::array({{{"type", "mention"}, {"docId", "other-doc"}}})}};
        break;
      }
      case 1:
        op["action"] = "delete";
        op["id"] = any();
        break;
      case 2:
      case 3:
        op["action"] = "move";
        op["id"] = any();
        op["parentID"] = rng() % 2 ? std::string("tx") : any();
        break;
      default:
        op["action"] = "update";
        op["id"] = any();
        op["block"] = {{"id", op["id"]}, {"type", "paragraph"},
                       {"content", core::Json::array({{{"type", "text"}, {"text", "[[Other Title]] " + std::to_string(step)}}})}};
    }
    auto tx = model::TransactionFromJSON(core::Json{{"docId", "tx"}, {"doOperations", core::Json::array({op})}});
    ASSERT_TRUE(tx);
    const DocumentIndexCounts counts = documentIndexCounts();
    const model::TransactionResult r = transaction::performTransaction(core::Context::Background(), *tx);
    if (!r.OK) continue;  // a move below itself, say
    changes += documentIndexCounts().changes > counts.changes ? 1 : 0;
    auto written = filesys::ReadDocument("tx");
    ASSERT_TRUE(written);
    ExpectWholeRows(*written);
    ExpectWholeRelations(*written);
  }
  EXPECT_GT(changes, 100);
}

TEST_F(DocumentIndexTest, AOneBlockEditWritesOnlyThatBlocksRows) {
  const core::Context ctx = core::Context::Background();
  Block doc = DocWith("wide", {{"title", "Wide"}}, {});
  for (int i = 0; i < 500; ++i) doc.Children.push_back(Paragraph("w" + std::to_string(i), "w"));
  ASSERT_TRUE(filesys::WriteDocument(doc));
  Block after = model::CloneBlock(doc);
  after.Children[250].Content = model::TextContent("edited");
  after.Revision += 1;
  const int64_t before = TotalChanges();
  ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(ctx, &doc, after, {}));
  // The block row, its one segment out and in, the dirty mark, and the block's
  // "document_block" and "block_child", which carry its text as their title; then the
  // block's entries of the two text indexes out and in, which FTS5 keeps in 8 and 6 rows
  // of its own; the document's rows version; the documents row, for the revision it keeps.
  // The entities row keeps its values and is not written.
  EXPECT_EQ(TotalChanges() - before, 22);
  ExpectWholeRows(after);
}

// Blocks that only slide (an insert or a delete ahead of them, a move past them) keep
// every row but their position, which moves by ranges. The document link to another
// document names the first block that links there, so a move that changes which block
// comes first must rewrite it, though neither linking block changed.
TEST_F(DocumentIndexTest, BlocksThatOnlySlideMoveByRangesAndStillDecideTheFirstLink) {
  const core::Context ctx = core::Context::Background();
  Block other = DocWith("other-doc", {{"title", "Other Title"}}, {Paragraph("other-p", "o")});
  ASSERT_TRUE(filesys::WriteDocument(other));
  auto linking = [](std::string id) {
    Block b = Paragraph(std::move(id), "");
    b.Content = {{{"type", "mention"}, {"docId", "other-doc"}}};
    return b;
  };
  Block a = Paragraph("sl-a", "a");
  a.Children.push_back(linking("sl-a-kid"));
  Block doc = DocWith("slide", {{"title", "Slide"}}, {a, linking("sl-b"), Paragraph("sl-c", "c")});
  for (int i = 0; i < 50; ++i) doc.Children.push_back(Paragraph("sl-" + std::to_string(i), "p"));
  ASSERT_TRUE(filesys::WriteDocument(doc));
  auto link_source = [&] {
    return Scalar("SELECT json_extract(metadata_json, '$.sourceBlockId') FROM relations WHERE "
                  "relation_type = 'doc_link' AND source_doc_id = 'slide' AND target_doc_id = 'other-doc'");
  };
  ASSERT_EQ(link_source(), "sl-a-kid");
  // Each edit as a transaction hands it over: the changed tree and the operation's ids.
  struct Edit {
    const char* name;
    std::function<void(Block&)> change;
    std::vector<std::string> ids;
    const char* first_link;
  };
  const std::vector<Edit> edits = {
      {"move the section with the first link past the other", [](Block& d) { std::swap(d.Children[0], d.Children[1]); },
       {"sl-a"}, "sl-b"},
      {"insert at the top", [](Block& d) { d.Children.insert(d.Children.begin(), Paragraph("sl-new", "n")); },
       {"sl-new"}, "sl-b"},
      {"move it back to the front", [](Block& d) { std::rotate(d.Children.begin(), d.Children.begin() + 2, d.Children.begin() + 3); },
       {"sl-a"}, "sl-a-kid"},
      {"delete ahead of everything", [](Block& d) { d.Children.erase(d.Children.begin() + 1); }, {"sl-new"}, "sl-a-kid"},
      {"move a far block to the front and one back to the end",
       [](Block& d) {
         std::rotate(d.Children.begin(), d.Children.begin() + 40, d.Children.begin() + 41);
         std::rotate(d.Children.begin() + 10, d.Children.begin() + 11, d.Children.end());
       },
       {"sl-37", "sl-7"}, "sl-a-kid"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    Block after = model::CloneBlock(doc);
    e.change(after);
    after.Revision = doc.Revision + 1;
    std::vector<model::Operation> ops(e.ids.size());
    for (std::size_t i = 0; i < ops.size(); ++i) ops[i].ID = e.ids[i];
    const DocumentIndexCounts counts = documentIndexCounts();
    ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(ctx, &doc, after, ops));
    EXPECT_EQ(documentIndexCounts().changes, counts.changes + 1);
    ExpectWholeRows(after);
    ExpectWholeRelations(after);
    EXPECT_EQ(link_source(), e.first_link);
    doc = std::move(after);
  }
}

// After a restart the index knows nothing of the stored rows, so the first transaction
// re-indexes whole and so mends rows that went stale while the process was down.
TEST_F(DocumentIndexTest, AnUnknownStoredStateIsReindexedWhole) {
  const core::Context ctx = core::Context::Background();
  Block doc = DocWith("stale", {{"title", "Stale"}}, {Paragraph("st-1", "one"), Paragraph("st-2", "two")});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  CloseIndex();
  Exec("DELETE FROM blocks WHERE block_id = 'st-1'; UPDATE blocks SET text = 'wrong' WHERE block_id = 'st-2'");
  ScopedEnv env("DISABLE_STARTUP_REINDEX", "1");
  ASSERT_TRUE(InitIndex());
  Block after = model::CloneBlock(doc);
  after.Children.push_back(Paragraph("st-3", "three"));
  after.Revision += 1;
  const uint64_t whole = documentIndexCounts().whole;
  ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(ctx, &doc, after, {}));
  EXPECT_EQ(documentIndexCounts().whole, whole + 1);
  ExpectWholeRows(after);
}

}  // namespace
}  // namespace tarnwick::index::testing
