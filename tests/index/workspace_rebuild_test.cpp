// The start-up rebuild: every listed document indexed across batches, a document that
// fails is logged and skipped without failing the start, unreadable documents keep their
// rows, vanished ones are retired, documents sharing a block id all stay indexed, a
// rebuild over the rows of an earlier start leaves what a rebuild from nothing leaves, and
// a rebuild beside the servers leaves saves made meanwhile alone and stops at shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "filesys/block_store.h"
#include "filesys/document_lock.h"
#include "filesys/notebooks.h"
#include "filesys/tags.h"
#include "index/document_index_state.h"
#include "index/workspace_rebuild.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

class WorkspaceRebuildTest : public IndexTest {
 protected:
  // Files here are moments old: the start-up may trust them as soon as they are written.
  void SetUp() override {
    IndexTest::SetUp();
    SetDocumentFilesSettleMarginForTest(std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    SetDocumentFilesSettleMarginForTest(std::nullopt);
    IndexTest::TearDown();
  }
  void Write(const std::string& id, std::vector<model::Block> children) {
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    model::Block d = DocWith(id, {{"title", "T " + id}}, std::move(children));
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  std::string Live(const std::string& id) const {
    return Scalar("SELECT deleted FROM documents WHERE id = '" + id + "'");
  }
  // The document, block and relation rows, in a fixed order.
  std::vector<std::vector<Row>> Dump() const {
    std::vector<std::vector<Row>> out;
    for (const char* sql :
         {"SELECT id, type, title, path, notebook_id, created_at, updated_at FROM documents "
          "WHERE deleted = 0 ORDER BY id",
          "SELECT id, type, title, path, created_at, updated_at, deleted FROM entities "
          "WHERE id IN (SELECT id FROM documents WHERE deleted = 0) ORDER BY id",
          "SELECT * FROM blocks ORDER BY block_id",
          "SELECT * FROM block_segments ORDER BY block_id, segment_index",
          "SELECT relation_type, source_type, source_id, source_doc_id, source_block_id, "
          "target_type, target_id, target_doc_id FROM relations ORDER BY 1, 2, 3, 4, 5, 6, 7, 8"}) {
      out.push_back(Rows(sql));
    }
    return out;
  }
  // Starts again over the current rows, then once more from emptied tables: both must
  // leave the same rows.
  void ExpectAStartLeavesTheRowsOfAFreshOne() {
    filesys::DocumentCache().Clear();
    ASSERT_TRUE(InitIndex());
    const auto after_restart = Dump();
    CloseIndex();
    Exec("DELETE FROM documents; DELETE FROM entities; DELETE FROM blocks; "
         "DELETE FROM block_segments; DELETE FROM relations; DELETE FROM dirty_entities;");
    filesys::DocumentCache().Clear();
    ASSERT_TRUE(InitIndex());
    const auto fresh = Dump();
    CloseIndex();
    ASSERT_EQ(after_restart.size(), fresh.size());
    for (std::size_t t = 0; t < fresh.size(); ++t) {
      EXPECT_FALSE(fresh[t].empty()) << "query " << t;
      EXPECT_EQ(after_restart[t], fresh[t]) << "query " << t;
    }
  }
  // Each document's dirty mark: a re-index stamps it anew, a document passed over keeps it.
  std::map<std::string, std::string> Marks() const {
    std::map<std::string, std::string> out;
    for (const Row& r : Rows("SELECT entity_id, dirty_at FROM dirty_entities WHERE entity_type = 'note'")) {
      out[r[0]] = r[1];
    }
    return out;
  }
};

TEST_F(WorkspaceRebuildTest, AFailingDocumentIsLoggedAndTheStartGoesOn) {
  for (int i = 0; i < 300; ++i) Write("doc" + std::to_string(i), {Paragraph("blk" + std::to_string(i), "x")});
  Write("bad", {Paragraph("poison", "x"), Paragraph("bad-ok", "y")});
  // The schema first, then a trigger that makes one document's re-index fail.
  ASSERT_TRUE(InitIndex());
  CloseIndex();
  Exec("CREATE TRIGGER poison BEFORE INSERT ON blocks WHEN NEW.block_id = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'poisoned block'); END;"
       "DELETE FROM blocks; DELETE FROM documents;");

  filesys::testing::LogCapture log;
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM documents WHERE deleted = 0"), "300");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks"), "600");
  EXPECT_EQ(Live("bad"), "<none>");  // its rows were undone whole
  auto lines = log.Action("workspace_index.reindex_document");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("resourceId", ""), "bad");
  EXPECT_NE(lines[0].dump().find("poisoned block"), std::string::npos) << lines[0];
}

TEST_F(WorkspaceRebuildTest, UnreadableDocumentsKeepTheirRowsAndVanishedOnesAreRetired) {
  Write("keep", {Paragraph("keep-p", "x")});
  Write("broken", {Paragraph("broken-p", "x")});
  Write("vanish", {Paragraph("vanish-p", "x")});
  ASSERT_TRUE(InitIndex());
  CloseIndex();
  // Still listed (its whole file reads) but no longer readable (its block store is newer
  // and corrupt); and one document gone altogether.
  const fs::path meta = filesys::noteDocumentMetaPath("broken");
  tarnwick::testing::WriteFile(meta, "{not json");
  filesys::testing::SetModTime(meta, 4102444800);  // 2100
  fs::remove(filesys::DataDir() / "notebook-1" / "vanish.json");
  filesys::DocumentCache().Clear();
  ASSERT_FALSE(filesys::ReadDocument("broken"));

  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Live("keep"), "0");
  EXPECT_EQ(Live("broken"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = 'broken'"), "2");
  EXPECT_EQ(Live("vanish"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = 'vanish'"), "0");
}

TEST_F(WorkspaceRebuildTest, DocumentsSharingABlockIdAllStayIndexed) {
  Write("first", {Paragraph("same-id", "one"), Paragraph("first-own", "a")});
  Write("second", {Paragraph("second-own", "b"), Paragraph("same-id", "two")});
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(InitIndex());
    EXPECT_EQ(Live("first"), "0");
    EXPECT_EQ(Live("second"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE block_id IN ('first-own', 'second-own')"), "2");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE block_id = 'same-id'"), "1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_segments WHERE block_id = 'same-id'"), "1");
    CloseIndex();
  }
  EXPECT_EQ(ReindexWorkspaceRelations().error().message, "index not initialized");
}

// Documents long enough that their new rows go in several to a statement: a run that meets
// the shared id goes row by row, and every other row of both documents is still written.
TEST_F(WorkspaceRebuildTest, LongDocumentsSharingABlockIdAllStayIndexed) {
  for (const std::string doc : {"long1", "long2"}) {
    std::vector<model::Block> paragraphs;
    for (int i = 0; i < 150; ++i) {
      paragraphs.push_back(Paragraph(i == 70 ? std::string("shared") : doc + "-" + std::to_string(i), "text " + doc));
    }
    Write(doc, std::move(paragraphs));
  }
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks"), "301");  // both documents' own rows and one shared
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_segments"), "299");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_segments WHERE block_id = 'shared'"), "1");
  // The text index holds every row written.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_search WHERE block_search MATCH 'long'"), "301");
  CloseIndex();
  ExpectAStartLeavesTheRowsOfAFreshOne();
}

// New segment rows go in several blocks to a statement too: segments another document left
// under one of the ids (without a blocks row) undo that statement, and its blocks go one by
// one, claiming the id; no row of the document is lost.
TEST_F(WorkspaceRebuildTest, SegmentsLeftUnderABlockIdByAnotherDocumentAreClaimed) {
  std::vector<model::Block> paragraphs;
  for (int i = 0; i < 150; ++i) paragraphs.push_back(Paragraph("long-" + std::to_string(i), "text " + std::to_string(i)));
  Write("long", std::move(paragraphs));
  ASSERT_TRUE(InitIndex());
  Exec("DELETE FROM blocks WHERE doc_id = 'long'; DELETE FROM block_segments WHERE doc_id = 'long'; "
       "INSERT INTO block_segments (block_id, doc_id, segment_index, kind, text, start_offset, end_offset, "
       "updated_at) VALUES ('long-70', 'gone', 0, 'inline', 'stale', 0, 5, '')");
  auto doc = filesys::ReadDocument("long");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(ReindexDocument(*doc));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_segments WHERE doc_id = 'long'"), "150");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM block_segments WHERE doc_id = 'gone'"), "0");
  EXPECT_EQ(Scalar("SELECT text FROM block_segments WHERE block_id = 'long-70'"), "text 70");
  CloseIndex();
}

// Changes made while the server was down: a document edited, a title that another
// document's wiki link names, a file deleted, a file moved to another notebook's folder and
// one copied into an earlier one (the earlier notebook's copy is the document).
TEST_F(WorkspaceRebuildTest, ARebuildAfterOutsideChangesLeavesTheRowsOfAFreshOne) {
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  auto second = filesys::CreateNotebook("Second", "");
  ASSERT_TRUE(second);
  const std::string nb = second->ID;
  auto save = [&](const std::string& id, const std::string& title, const std::string& notebook,
                  std::vector<model::Block> children) {
    model::Block d = DocWith(id, {{"title", title}, {"notebook", notebook}}, std::move(children));
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  };
  save("target", "Old title", "notebook-1", {Paragraph("target-p", "aim")});
  save("linker", "Linker", nb,
       {Paragraph("link-p", "[[Old title]] [[New title]] ((target-p)) ((edited-p2))")});
  save("edited", "Edited", nb, {Paragraph("edited-p1", "before")});
  save("gone", "Gone", "notebook-1", {Paragraph("gone-p", "x")});
  save("mover", "Mover", nb, {Paragraph("mover-p", "[[Edited]]")});
  save("twin", "Twin", nb, {Paragraph("twin-p", "x")});
  ASSERT_TRUE(InitIndex());
  CloseIndex();

  save("edited", "Edited", nb, {Paragraph("edited-p2", "after"), Paragraph("edited-p3", "more")});
  save("target", "New title", "notebook-1", {Paragraph("target-p", "aim")});
  const fs::path data = filesys::DataDir();
  fs::remove(data / "notebook-1" / "gone.json");
  fs::rename(data / nb / "mover.json", data / "notebook-1" / "mover.json");
  fs::copy_file(data / nb / "twin.json", data / "notebook-1" / "twin.json");
  filesys::DocumentCache().Clear();

  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(Live("gone"), "1");
  EXPECT_EQ(Scalar("SELECT notebook_id FROM documents WHERE id = 'mover'"), "notebook-1");
  EXPECT_EQ(Scalar("SELECT notebook_id FROM documents WHERE id = 'twin'"), "notebook-1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE block_id = 'edited-p1'"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE block_id = 'edited-p3'"), "1");
  CloseIndex();
  ExpectAStartLeavesTheRowsOfAFreshOne();
}

// A start passes over a document only while every input of its rows is unchanged: its
// files, its place, the titles and documents its links name, the tag catalogue when it
// carries tags, and its stored rows themselves. Each other document is read and compared,
// and the rows are those of a rebuild from emptied tables.
TEST_F(WorkspaceRebuildTest, AStartPassesOverOnlyDocumentsWhoseInputsAreAllUnchanged) {
  auto second = filesys::CreateNotebook("Second", "");
  ASSERT_TRUE(second);
  const std::string nb = second->ID;
  auto save = [&](const std::string& id, core::Json props, std::vector<model::Block> children) {
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    model::Block d = DocWith(id, std::move(props), std::move(children));
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  };
  auto titled = [](const std::string& title, const std::string& notebook) {
    return core::Json{{"title", title}, {"notebook", notebook}};
  };
  save("plain", titled("Plain", "notebook-1"), {Paragraph("plain-p", "nothing [[Plain two]] ((plain2-p))")});
  save("plain2", titled("Plain two", nb), {Paragraph("plain2-p", "x")});
  save("edited", titled("Edited", nb), {Paragraph("edited-p1", "before")});
  save("target", titled("Old title", "notebook-1"), {Paragraph("target-p", "aim")});
  save("linker", titled("Linker", nb), {Paragraph("link-p", "[[Old title]] and [[New title]]")});
  save("gone", titled("Gone", "notebook-1"), {Paragraph("gone-p", "x")});
  save("refholder", titled("Refholder", nb), {Paragraph("ref-p", "see ((later))")});
  save("mover", titled("Mover", nb), {Paragraph("mover-p", "x")});
  save("twin", titled("Twin", nb), {Paragraph("twin-p", "x")});
  save("tagged", {{"title", "Tagged"}, {"notebook", "notebook-1"}, {"tags", "alpha"}}, {Paragraph("tagged-p", "x")});
  save("handedit", titled("Hand edit", "notebook-1"), {Paragraph("handedit-p", "kept text")});
  save("inplace", titled("In place", "notebook-1"), {Paragraph("inplace-p", "aaaa")});
  ASSERT_TRUE(InitIndex());
  CloseIndex();
  // A start over unchanged files reads none of them and keeps every mark.
  const auto first_marks = Marks();
  const auto whole_before = documentIndexCounts().whole;
  filesys::DocumentCache().Clear();
  ASSERT_TRUE(InitIndex());
  EXPECT_EQ(documentIndexCounts().whole, whole_before);
  EXPECT_EQ(Marks(), first_marks);
  {
    // The rows passed over count as known, so a one-block edit right after the start
    // takes the road of the changed blocks alone.
    auto before = filesys::ReadDocument("plain2");
    ASSERT_TRUE(before);
    model::Block after = *before;
    after.Children[0].Content = model::TextContent("edited after the start");
    after.Revision += 1;
    const std::vector<std::string> changed{"plain2-p"};
    const auto counts = documentIndexCounts();
    ASSERT_TRUE(ReindexDocumentChanges(after, filesys::DocumentChangeSet{&*before, &changed}));
    EXPECT_EQ(documentIndexCounts().changes, counts.changes + 1);
    EXPECT_EQ(documentIndexCounts().whole, counts.whole);
    EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'plain2-p'"), "edited after the start");
    ASSERT_TRUE(ReindexDocument(*before));  // the rows of the file again
  }
  CloseIndex();

  save("edited", titled("Edited", nb), {Paragraph("edited-p2", "after")});
  save("target", titled("New title", "notebook-1"), {Paragraph("target-p", "aim")});
  const fs::path data = filesys::DataDir();
  fs::remove(data / "notebook-1" / "gone.json");
  save("later", titled("Later", "notebook-1"), {Paragraph("later-p", "x")});  // ((later)) now names a document
  fs::rename(data / nb / "mover.json", data / "notebook-1" / "mover.json");
  fs::copy_file(data / nb / "twin.json", data / "notebook-1" / "twin.json");
  ASSERT_TRUE(filesys::CreateTag("Alpha", "", "", ""));
  Exec("UPDATE blocks SET text = 'tampered' WHERE block_id = 'handedit-p'");
  {
    // Same size, same inode: only the modification time tells.
    const fs::path path = data / "notebook-1" / "inplace.json";
    std::string bytes = tarnwick::testing::ReadFile(path);
    const auto at = bytes.find("aaaa");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 4, "bbbb");
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    filesys::testing::SetModTime(path, 4102444800);  // 2100: newer than the block store
  }
  filesys::DocumentCache().Clear();
  ASSERT_TRUE(InitIndex());
  const auto marks = Marks();
  std::set<std::string> restamped;
  for (const auto& [id, at] : marks) {
    if (first_marks.contains(id) && first_marks.at(id) != at) restamped.insert(id);
  }
  // plain2's rows were written by the edit above, which dropped its record.
  EXPECT_EQ(restamped, (std::set<std::string>{"edited", "target", "linker", "refholder", "mover", "twin",
                                              "tagged", "handedit", "inplace", "plain2"}));
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'handedit-p'"), "kept text");
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'inplace-p'"), "bbbb");
  EXPECT_EQ(Live("gone"), "1");
  CloseIndex();
  ExpectAStartLeavesTheRowsOfAFreshOne();

  // A document edited to hold a block id an unchanged one holds: list order decides the
  // holder, so the unchanged one must not be passed over with its rows taken.
  save("claimer", titled("Claimer", "notebook-1"), {Paragraph("plain2-p", "taken"), Paragraph("claimer-p", "y")});
  ExpectAStartLeavesTheRowsOfAFreshOne();
}

// Holds a document's write lock on a thread of its own until it goes away, so that a
// rebuild reading that document waits there.
class HeldDocument {
 public:
  explicit HeldDocument(std::string id)
      : thread_([this, id = std::move(id)] {
          auto lock = filesys::LockDocumentForWrite(id);
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  ~HeldDocument() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;  // last: started once the promises exist
};

// The start-up rebuild beside the servers: saves made while it runs (an edit of a document
// it has read, a new document, a deletion) keep what they wrote, the status says building
// until it is done, and the rows end as a rebuild from nothing leaves them.
TEST_F(WorkspaceRebuildTest, SavesDuringABackgroundStartKeepTheirRows) {
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("doc{:03}", i);
    Write(id, {Paragraph(id + "-p", "first " + id)});
  }
  std::vector<std::string> listed;
  for (const auto& s : filesys::ListDocuments()) listed.push_back(s.ID);
  ASSERT_EQ(listed.size(), 300u);
  const std::string blocker = listed[10], early = listed[5], late = listed[20], gone = listed[30];
  filesys::DocumentCache().Clear();

  // The rebuild stops at `blocker` (its read waits for the lock) with the documents before it
  // read into its batch and those after it read ahead.
  auto holder = std::make_unique<HeldDocument>(blocker);
  std::promise<core::Status> finished;
  ASSERT_TRUE(OpenIndexInBackground([&](const core::Status& st) { finished.set_value(st); }));
  // The listing first (slow on a loaded machine), then time to read ahead.
  const auto listed_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CurrentIndexBuildStatus().total != 300u && std::chrono::steady_clock::now() < listed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CurrentIndexBuildStatus().state, IndexBuildStatus::State::kBuilding);
  EXPECT_EQ(CurrentIndexBuildStatus().total, 300u);
  // Saved from another thread: the holder's lock must not be nested under another one.
  std::thread([&] {
    for (const std::string& id : {early, late}) {
      model::Block d = DocWith(id, {{"title", "T " + id}}, {Paragraph(id + "-p", "second " + id)});
      ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
    }
    model::Block fresh = DocWith("fresh", {{"title", "Fresh"}}, {Paragraph("fresh-p", "new")});
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(fresh));
    ASSERT_TRUE(filesys::DeleteDocument(gone));
  }).join();
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = '" + early + "-p'"), "second " + early);
  holder.reset();
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the rebuild did not finish";
  ASSERT_TRUE(done.get());
  EXPECT_EQ(CurrentIndexBuildStatus().state, IndexBuildStatus::State::kReady);
  EXPECT_EQ(CurrentIndexBuildStatus().indexed, 300u);
  for (const std::string& id : {early, late}) {
    EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = '" + id + "-p'"), "second " + id);
  }
  EXPECT_EQ(Live("fresh"), "0");
  EXPECT_NE(Live(gone), "0");  // deleted before the rebuild wrote it: never live
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = '" + gone + "'"), "0");
  CloseIndex();
  ExpectAStartLeavesTheRowsOfAFreshOne();
}

// Shutdown stops a running start-up rebuild at its next document.
TEST_F(WorkspaceRebuildTest, ClosingStopsABackgroundStart) {
  for (int i = 0; i < 50; ++i) Write(fmt::format("doc{:02}", i), {Paragraph(fmt::format("p{:02}", i), "x")});
  const std::string blocker = filesys::ListDocuments()[3].ID;
  filesys::DocumentCache().Clear();
  auto holder = std::make_unique<HeldDocument>(blocker);
  std::promise<core::Status> finished;
  ASSERT_TRUE(OpenIndexInBackground([&](const core::Status& st) { finished.set_value(st); }));
  auto closed = std::async(std::launch::async, [] { CloseIndex(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.reset();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "close did not return";
  auto st = finished.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(core::kCancelled)) << st.error().message;
  EXPECT_LT(std::stoi(Scalar("SELECT COUNT(*) FROM documents")), 50);
}

}  // namespace
}  // namespace tarnwick::index::testing
