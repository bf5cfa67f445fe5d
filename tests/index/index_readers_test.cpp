// Reads beside the write connection: a read that takes its time holds up neither a save
// nor another read, and a save's wiki links are looked up by title, not by a read of every
// title of the workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "index/block_search.h"
#include "index/connection.h"
#include "index/document_index.h"
#include "index/document_queries.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

using namespace std::chrono_literals;
using model::Block;

class IndexReadersTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }
};

TEST_F(IndexReadersTest, ASlowReadHoldsUpNeitherASaveNorAnotherRead) {
  ASSERT_TRUE(ReindexDocument(DocWith("d1", {{"title", "One"}}, {Paragraph("p1", "first text")})));
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool signalled = false;
  // A scan whose row check waits: the read stays open for as long as the test says.
  auto scan = std::async(std::launch::async, [&] {
    return ScanIndexedBlockCandidates(
        [&](std::string_view, std::string_view, std::string_view) {
          if (!signalled) {
            signalled = true;
            inside.set_value();
            released.wait_for(10s);
          }
          return false;
        },
        [](std::string_view, std::string_view) { return false; });
  });
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);

  auto save = std::async(std::launch::async, [] {
    return ReindexDocument(DocWith("d1", {{"title", "One"}}, {Paragraph("p1", "second text")}));
  });
  const bool saved = save.wait_for(5s) == std::future_status::ready;
  auto lookup = std::async(std::launch::async, [] { return GetIndexedBlockLookupRecord("p1"); });
  const bool looked_up = lookup.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(scan.get());
  EXPECT_TRUE(saved) << "the save waited for the read";
  EXPECT_TRUE(looked_up) << "the lookup waited for the other read";
  ASSERT_TRUE(save.get());
  // The read that ends after the save sees what it wrote.
  auto row = lookup.get();
  ASSERT_TRUE(row);
  auto now = GetIndexedBlockLookupRecord("p1");
  ASSERT_TRUE(now && now->found);
  EXPECT_EQ(now->record.Text, "second text");
}

TEST_F(IndexReadersTest, AReaderSeesNoOpenTransactionAndEndsWithTheIndex) {
  ASSERT_TRUE(ReindexDocument(DocWith("d1", {{"title", "One"}}, {Paragraph("p1", "first text")})));
  {
    auto writer = UseIndex();
    ASSERT_TRUE(writer);
    auto tx = WriteTransaction::Begin(*writer);
    ASSERT_TRUE(tx);
    writer->db().exec("UPDATE blocks SET text = 'uncommitted' WHERE block_id = 'p1'");
    // Taken while the write lease is held: the reader answers from the last commit.
    auto row = GetIndexedBlockLookupRecord("p1");
    ASSERT_TRUE(row && row->found);
    EXPECT_EQ(row->record.Text, "first text");
  }
  CloseIndex();
  auto closed = UseIndexReader();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "index not initialized");
}

// A save's wiki links cost a look-up per title: the steps of one save stay the same whether
// the workspace holds a few documents or thousands.
TEST_F(IndexReadersTest, ASaveResolvesWikiTitlesWithoutReadingEveryTitle) {
  auto steps_of_save = [](int n) {
    Block doc = DocWith("linking", {{"title", "Linking"}},
                        {Paragraph("l1", "see [[Target 3]] and [[ target 1|alias ]] and [[Nowhere]]")});
    doc.Properties["updated"] = "2026-01-0" + std::to_string(n % 9 + 1) + "T00:00:00Z";
    CountIndexStepsForTest(true);
    EXPECT_TRUE(ReindexDocument(doc));
    const uint64_t steps = IndexStepsForTest();
    CountIndexStepsForTest(false);
    return steps;
  };
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ReindexDocument(DocWith("t" + std::to_string(i), {{"title", "Target " + std::to_string(i)}}, {})));
  }
  steps_of_save(0);  // the first save of the document writes all its rows
  const uint64_t few = steps_of_save(1);
  {
    // Thousands of saves without a flush each.
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    lease->db().exec("PRAGMA synchronous = OFF");
  }
  for (int i = 10; i < 3000; ++i) {
    ASSERT_TRUE(ReindexDocument(DocWith("t" + std::to_string(i), {{"title", "Target " + std::to_string(i)}}, {})));
  }
  const uint64_t many = steps_of_save(2);
  EXPECT_LT(many, few + 1000) << "a save with 3,000 titles took " << many << " steps, with 10 " << few;
  // And the links still reach their documents, the newest of equal titles first.
  EXPECT_EQ(Rows("SELECT target_id FROM relations WHERE relation_type = 'wiki_ref' AND source_doc_id = 'linking' "
                 "ORDER BY target_id"),
            (std::vector<Row>{{"t1"}, {"t3"}}));
  ASSERT_TRUE(ReindexDocument(DocWith("t-new", {{"title", " TARGET 3 "}, {"updated", "2027-01-01T00:00:00Z"}}, {})));
  auto found = FindLiveDocumentsByTitle("target 3");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"t-new", "t3"}));
}

// Commits that fill the log past a checkpoint's worth leave the checkpoint to the thread
// that runs them, and once commits stop the log is emptied, so it never grows for good.
TEST_F(IndexReadersTest, TheLogIsCheckpointedBesideTheCommitsAndEmptiedWhenIdle) {
  const std::filesystem::path wal = DBPath().string() + "-wal";
  const uint64_t before = IndexCheckpointsForTest();
  {
    auto lease = UseIndex();
    ASSERT_TRUE(lease);
    lease->db().exec("CREATE TABLE filler (x BLOB)");
    // About 1,500 pages of log in all, fifty at a commit.
    for (int i = 0; i < 30; ++i) {
      auto tx = WriteTransaction::Begin(*lease);
      ASSERT_TRUE(tx);
      lease->db().exec("INSERT INTO filler VALUES (randomblob(200000))");
      ASSERT_TRUE(tx->Commit());
    }
  }
  auto waitFor = [](auto&& done) {
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return IndexCheckpointsForTest() > before; })) << "no checkpoint ran beside the commits";
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(wal) && std::filesystem::file_size(wal) == 0; }))
      << "the log still holds " << std::filesystem::file_size(wal) << " bytes after the commits stopped";
  // Nothing was lost on the way: a reader sees every commit.
  auto reader = UseIndexReader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->db().execAndGet("SELECT count(*) FROM filler").getInt(), 30);
}

}  // namespace
}  // namespace tarnwick::index::testing
