#include "index/maintenance_window.h"

#include <future>
#include <thread>

#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

using namespace std::chrono_literals;

class MaintenanceWindowTest : public IndexTest {};

// While a maintenance holds the write connection, a save and a deletion return without it;
// their rows are written once the maintenance lets go, at the latest state.
TEST_F(MaintenanceWindowTest, SavesDuringAMaintenanceReturnAtOnceAndTheirRowsLandAfterIt) {
  ASSERT_TRUE(InitIndex());
  model::Block kept = DocWith("kept", {{"title", "Kept"}}, {Paragraph("kept-p", "old text")});
  ASSERT_TRUE(filesys::WriteDocument(kept));
  model::Block gone = DocWith("gone", {{"title", "Gone"}}, {Paragraph("gone-p", "bye")});
  ASSERT_TRUE(filesys::WriteDocument(gone));

  const std::string counters = "SELECT current_revision FROM resources WHERE id = 'kept'";
  const std::string revision_before = Scalar(counters);
  std::string revision_during;
  std::promise<void> saved;
  std::future<void> saves_returned = saved.get_future();
  std::thread saver;
  bool returned_meanwhile = false;
  std::size_t held_back = 0;
  std::vector<std::string> lagging;
  auto st = RunIndexMaintenance([&](const IndexLease&) -> core::Status {
    saver = std::thread([&] {
      kept.Children[0] = Paragraph("kept-p", "second text");
      (void)filesys::WriteDocument(kept);
      kept.Children[0] = Paragraph("kept-p", "third text");
      (void)filesys::WriteDocument(kept);
      (void)filesys::DeleteDocument("gone");
      saved.set_value();
    });
    // Were the saves waiting for this connection, they would never return from here.
    returned_meanwhile = saves_returned.wait_for(20s) == std::future_status::ready;
    held_back = heldBackDocumentWrites();
    lagging = heldBackDocumentIDs();
    revision_during = Scalar(counters);
    return {};
  });
  saver.join();
  ASSERT_TRUE(st);
  EXPECT_TRUE(returned_meanwhile);
  EXPECT_EQ(held_back, 2u);  // one entry per document: its latest state
  EXPECT_EQ(lagging, (std::vector<std::string>{"gone", "kept"}));  // a block lookup reads these files
  EXPECT_EQ(heldBackDocumentWrites(), 0u);
  EXPECT_TRUE(heldBackDocumentIDs().empty());
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'kept-p'"), "third text");
  // The history's counters row waited too, and followed the saves afterwards.
  EXPECT_EQ(revision_during, revision_before);
  EXPECT_EQ(std::stoll(Scalar(counters)), std::stoll(revision_before) + 2);
  EXPECT_EQ(Scalar("SELECT deleted FROM documents WHERE id = 'gone'"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM blocks WHERE doc_id = 'gone'"), "0");

  // Afterwards saves write directly again.
  kept.Children[0] = Paragraph("kept-p", "fourth text");
  ASSERT_TRUE(filesys::WriteDocument(kept));
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'kept-p'"), "fourth text");
}

// The compaction runs as such a maintenance and answers its failure; saves still land.
TEST_F(MaintenanceWindowTest, CompactionLeavesTheRowsAsTheyWere) {
  ASSERT_TRUE(InitIndex());
  model::Block d = DocWith("d1", {{"title", "Plans"}}, {Paragraph("d1-p", "some words")});
  ASSERT_TRUE(filesys::WriteDocument(d));
  ASSERT_TRUE(OptimizeWorkspaceIndex());
  EXPECT_EQ(Scalar("SELECT text FROM blocks WHERE block_id = 'd1-p'"), "some words");
  CloseIndex();
  auto st = OptimizeWorkspaceIndex();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "index not initialized");
}

}  // namespace
}  // namespace tarnwick::index::testing
