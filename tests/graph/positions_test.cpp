/*
 * Checks that node positions saved for a graph view come back from the workspace index, that a
 * failed save leaves no rows, and that both calls report a closed index. The fixture opens an
 * index in a temporary data directory for each test, and its Load helper turns the returned list
 * into a map by node id. The index and the data directory are shared by the whole process, so the
 * directory must be set before the index opens and the index closed before the directory is reset.
 * The last test skips the fixture because it needs the index closed.
 */
#include "graph/positions.h"

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "index/workspace_index.h"
#include "support/temp_dir.h"

namespace tarnwick::graph {
namespace {

class GraphPositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub reports success without syncing, so writes do not wait for the disk.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
    index::CloseIndex();
    ASSERT_TRUE(index::InitIndex());
  }
  void TearDown() override {
    index::CloseIndex();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::SetDataDirForTest({});
  }
  // Uses EXPECT because the ASSERT macros need a function returning void; after a failed load the
  // map is simply empty.
  std::map<std::string, GraphPosition> Load(std::string_view type, std::string_view id) {
    auto got = LoadGraphPositions(type, id);
    EXPECT_TRUE(got) << got.error().message;
    std::map<std::string, GraphPosition> out;
    if (got) {
      for (const GraphPosition& p : *got) out[p.NodeID] = p;
    }
    return out;
  }
  tarnwick::testing::TempDir tmp_;
};

TEST_F(GraphPositionsTest, PositionsRoundTripPerTrimmedViewAndTheLaterDuplicateWins) {
  // Four rows become two: the blank node id is skipped, " block:b " is trimmed, and document:a at
  // (1, 2) gives way to the later (10, 20). The scope written in a row is ignored in favour of the
  // arguments.
  ASSERT_TRUE(SaveGraphPositions(" document ", " doc-1 ",
                                 {{"document:a", "ignored", "ignored", 1, 2, false, 0},
                                  {"  ", "", "", 7, 7, false, 0},
                                  {" block:b ", "", "", -3.25, 4, true, 1234},
                                  {"document:a", "", "", 10, 20, true, 0}}));
  ASSERT_TRUE(SaveGraphPositions("document", "doc-2", {{"document:a", "", "", 5, 5, false, 0}}));
  auto view = Load("document", "doc-1 ");
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view["document:a"].X, 10);
  EXPECT_EQ(view["document:a"].Y, 20);
  EXPECT_TRUE(view["document:a"].Fixed);
  // A time of 0 is replaced by the current time in milliseconds, while the given 1234 is kept.
  EXPECT_GT(view["document:a"].UpdatedAt, 1700000000000);
  EXPECT_EQ(view["block:b"].X, -3.25);
  EXPECT_EQ(view["block:b"].UpdatedAt, 1234);
  EXPECT_EQ(view["block:b"].ScopeType, "document");
  EXPECT_EQ(view["block:b"].ScopeID, "doc-1");
  EXPECT_EQ(Load("document", "doc-2").size(), 1u);
  EXPECT_TRUE(Load("document", "none").empty());
  // Loading with an empty scope type finds nothing and is no error, whereas saving with a blank
  // one is refused below.
  EXPECT_TRUE(Load("", "doc-1").empty());

  // A save never deletes: what it does not name stays.
  ASSERT_TRUE(SaveGraphPositions("document", "doc-1", {{"block:b", "", "", 0, 0, false, 1}}));
  EXPECT_EQ(Load("document", "doc-1").size(), 2u);

  auto blank = SaveGraphPositions("  ", "x", {{"n", "", "", 0, 0, false, 0}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "scopeType is required");
}

TEST_F(GraphPositionsTest, ASaveWhoseRowFailsLeavesNoneOfItsRows) {
  {
    // The inner block gives the lease back before the save starts.
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // The trigger refuses just the row named boom, listed last, so the empty load afterwards shows
    // that n:1 and n:2 were not kept either.
    lease->db().exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON graph_layout_positions WHEN NEW.node_id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto failed = SaveGraphPositions("global", "", {{"n:1", "", "", 1, 1, false, 0},
                                                  {"n:2", "", "", 2, 2, false, 0},
                                                  {"boom", "", "", 3, 3, false, 0}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("refused"), std::string::npos);
  EXPECT_TRUE(Load("global", "").empty());
  // A further save must work, so the failed one may not leave a transaction open.
  ASSERT_TRUE(SaveGraphPositions("global", "", {{"n:1", "", "", 1, 1, false, 0}}));
  EXPECT_EQ(Load("global", "").size(), 1u);
}

TEST(GraphPositionsNoIndexTest, WithoutAnIndexBothAnswerThatItIsNotOpen) {
  index::CloseIndex();
  auto load = LoadGraphPositions("global", "");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, "index not initialized");
  // Even an empty list gives the error, so the index is checked although there is nothing to
  // write.
  auto save = SaveGraphPositions("global", "", {});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, "index not initialized");
}

}  // namespace
}  // namespace tarnwick::graph
