// The start-up rebuild: every listed document indexed across batches, a document that
// fails is logged and skipped without failing the start, unreadable documents keep their
// rows, vanished ones are retired, and documents sharing a block id all stay indexed.
#include <gtest/gtest.h>

#include "filesys/block_store.h"
#include "index/workspace_rebuild.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

class WorkspaceRebuildTest : public IndexTest {
 protected:
  void Write(const std::string& id, std::vector<model::Block> children) {
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    model::Block d = DocWith(id, {{"title", "T " + id}}, std::move(children));
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  std::string Live(const std::string& id) const {
    return Scalar("SELECT deleted FROM documents WHERE id = '" + id + "'");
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
  EXPECT_EQ(Live("bad"), "<none>");  // its savepoint was undone whole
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

}  // namespace
}  // namespace tarnwick::index::testing
