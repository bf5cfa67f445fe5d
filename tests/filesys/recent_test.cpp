/*
 * Tests the recent documents list through its public calls and through the bytes of
 * storage/recent.json in a data directory supplied by the fixture. Additions go to the front, and
 * loading returns the newest entry first. The visible list is filtered on reading, using the
 * hidden property of the stored documents, while an addition applies the same property when it
 * writes. The last test adds from several threads to check that no entry is lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "filesys/json_store.h"
#include "filesys/recent.h"
#include "fs_fixture.h"

namespace tarnwick::filesys::testing {
namespace {

using RecentTest = DataDirTest;

// Keeps the list order, so comparing the result also checks which entry is newest.
std::vector<std::string> Ids(const std::vector<RecentDoc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.ID);
  return out;
}

TEST_F(RecentTest, AddingMovesToFrontAndKeepsTwenty) {
  // Adds d0 to d20, one more than the list holds, so exactly one entry has to fall off the end.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(AddRecentDoc("d" + std::to_string(i), "t", "at"));
  auto docs = *LoadRecentDocs();
  ASSERT_EQ(docs.size(), 20u);
  EXPECT_EQ(docs.front().ID, "d20");
  EXPECT_EQ(docs.back().ID, "d1");  // the oldest, d0, dropped

  ASSERT_TRUE(AddRecentDoc("d5", "new title", "later"));
  docs = *LoadRecentDocs();
  ASSERT_EQ(docs.size(), 20u);
  EXPECT_EQ(docs.front().ID, "d5");
  EXPECT_EQ(docs.front().Title, "new title");
  EXPECT_EQ(docs.front().OpenedAt, "later");
  const auto ids = Ids(docs);
  // The size alone would not reveal a duplicate, since a second d5 could have pushed out another
  // entry.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "d5"), 1);
}

TEST_F(RecentTest, CorruptFileReadsEmptyAndIsReplaced) {
  tarnwick::testing::WriteFile(data() / "storage" / "recent.json", "{not json");
  EXPECT_TRUE(LoadRecentDocs()->empty());
  ASSERT_TRUE(AddRecentDoc("a", "A", "now"));
  // The comparison is on exact text, so it fixes the key order, the two-space indent and the
  // absence of a final newline.
  EXPECT_EQ(tarnwick::testing::ReadFile(data() / "storage" / "recent.json"),
            "[\n  {\n    \"id\": \"a\",\n    \"title\": \"A\",\n    \"openedAt\": \"now\"\n  }\n]");
}

TEST_F(RecentTest, HiddenDocumentsStayOffAndDeletedOnesStay) {
  model::Block visible = Doc("20240101000000-aaaaaaa", "V", {Paragraph("20240101000000-bbbbbbb", "x")});
  model::Block later = Doc("20240101000000-ccccccc", "L", {Paragraph("20240101000000-ddddddd", "x")});
  ASSERT_TRUE(WriteDocument(visible));
  ASSERT_TRUE(WriteDocument(later));
  ASSERT_TRUE(AddRecentDoc(visible.ID, "V", "1"));
  ASSERT_TRUE(AddRecentDoc(later.ID, "L", "2"));
  // No document is written under this id, so it stands for an entry whose document has been
  // deleted.
  ASSERT_TRUE(AddRecentDoc("gone", "G", "3"));

  // Hiding a listed document drops it from the visible list without a rewrite.
  later.Properties["hidden"] = true;
  ASSERT_TRUE(WriteDocument(later));
  // Taken after the document was hidden and before the filtered load, so the later comparison
  // shows that loading did not touch the list file.
  const std::string before = tarnwick::testing::ReadFile(data() / "storage" / "recent.json");
  EXPECT_EQ(Ids(*LoadVisibleRecentDocs()), (std::vector<std::string>{"gone", visible.ID}));
  EXPECT_EQ(tarnwick::testing::ReadFile(data() / "storage" / "recent.json"), before);

  // Adding a hidden document removes its entry and adds nothing.
  ASSERT_TRUE(AddRecentDoc(later.ID, "L", "4"));
  // This reads the unfiltered list, so the hidden entry is gone from storage and not merely
  // filtered out of the result.
  EXPECT_EQ(Ids(*LoadRecentDocs()), (std::vector<std::string>{"gone", visible.ID}));
}

TEST_F(RecentTest, ConcurrentAdditionsKeepEveryEntry) {
  // Distinct ids added from several threads at once: a read-change-write without a lock
  // lets a later write drop the entries an earlier one added.
  constexpr int kThreads = 8, kPerThread = 2;
  // Eight threads with two ids each make 16 entries, which stays below the limit of twenty, so a
  // missing id cannot be explained by the cap.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)AddRecentDoc("t" + std::to_string(t) + "-" + std::to_string(i), "t", "at");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads finish in no fixed order, so both sides are sorted and just the set of ids is
  // compared.
  auto ids = Ids(*LoadRecentDocs());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) want.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace tarnwick::filesys::testing
