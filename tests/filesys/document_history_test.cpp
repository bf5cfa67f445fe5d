// Dated document copies: keys, listing with expiry, read, delete and restore with its
// set-aside copy.
#include <gtest/gtest.h>

#include "core/context.h"
#include "filesys/block_store.h"
#include "filesys/document_history.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"

namespace tarnwick::filesys::testing {
namespace {

// Places copies straight into the history folder, so a test picks the age of a copy through its
// key instead of waiting for time to pass.
class DocumentHistoryTest : public DataDirTest {
 protected:
  // Puts a copy of `doc` under history/<key>/<notebook>.
  void PutCopy(const std::string& key, const model::Block& doc, const std::string& notebook = "notebook-1") {
    // The same indented encoding is measured by the listing test, which expects Size to equal the
    // length of this text.
    tarnwick::testing::WriteFile(data() / "history" / key / notebook / (doc.ID + ".json"),
                                 model::EncodeBlockIndent(doc));
  }
  std::string Title(const model::Block& d) { return d.Properties.value("title", ""); }
};

TEST(DocumentHistoryKey, OnlyDateKeysParse) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"2026-03-04T050607.123456789", true},
      {"2026-03-04T050607.123456789-007", true},
      {"2026-03-04T050607.123", false},           // fraction must have nine digits
      {"2026-03-04T05:06:07.123456789", false},
      {"2026-03-04T050607.123456789-07", false},
      {"note", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHistoryKey(c.name).has_value(), c.ok) << c.name;

  // A full round trip from time to key and back. Equality holds just when the nine fraction digits
  // survive, so a key cut to milliseconds would fail here.
  const core::TimePoint t = core::Now();
  const std::string key = historyDateKey(t);
  auto back = parseHistoryKey(key);
  ASSERT_TRUE(back) << key;
  EXPECT_EQ(*back, t) << "the key keeps the local time to the nanosecond";
}

TEST_F(DocumentHistoryTest, ListsNewestFirstExpiresOldKeysAndLeavesOtherFolders) {
  model::Block d = Doc("D", "now", {});
  // Two hours and one hour back keep both copies inside the retention time and give them distinct
  // keys with a known order.
  const std::string older = historyDateKey(core::Now() - std::chrono::hours(2));
  const std::string newer = historyDateKey(core::Now() - std::chrono::hours(1));
  PutCopy(older, d);
  PutCopy(newer, d);
  PutCopy("2001-01-01T000000.000000000", d);  // far beyond the default retention
  tarnwick::testing::WriteFile(data() / "history" / "demo" / "x" / "meta.json", "{}");

  // Listing also does the expiry: this call removes the 2001 folder, which is why the folder
  // checks come after it. The demo folder stays because its name does not parse as a date key.
  auto items = ListHistory("D");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Date, newer);
  EXPECT_EQ(items[1].Date, older);
  EXPECT_EQ(items[0].Size, static_cast<int64_t>(model::EncodeBlockIndent(d).size()));
  EXPECT_FALSE(items[0].Timestamp.empty());
  EXPECT_FALSE(fs::exists(data() / "history" / "2001-01-01T000000.000000000"));
  EXPECT_TRUE(fs::exists(data() / "history" / "demo" / "x" / "meta.json"));
  EXPECT_TRUE(ListHistory("other").empty());
}

TEST_F(DocumentHistoryTest, ReadAndDeleteRefuseMalformedKeysAndUnsafeIds) {
  model::Block d = Doc("D", "copy", {});
  const std::string key = historyDateKey(core::Now());
  PutCopy(key, d);
  ASSERT_TRUE(ReadHistory("D", key));
  EXPECT_EQ(Title(*ReadHistory("D", key)), "copy");

  // Each pair fails for one reason: a key without its fraction, an id that climbs out of the
  // folder, a key that climbs out, and a well-formed id that has no copy. All four give the same
  // message, for reading and deleting alike.
  for (auto [id, k] : {std::pair<std::string, std::string>{"D", "2026-01-01T000000"},
                       {"../D", key}, {"D", "../" + key}, {"E", key}}) {
    auto r = ReadHistory(id, k);
    ASSERT_FALSE(r) << id << " " << k;
    EXPECT_EQ(r.error().message, "file does not exist");
    auto del = DeleteHistory(id, k);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, "file does not exist");
  }

  // Deleting takes away the copy's file but leaves the key and notebook folders, and an empty
  // folder adds no item to the listing.
  ASSERT_TRUE(DeleteHistory("D", key));
  EXPECT_TRUE(fs::is_directory(data() / "history" / key / "notebook-1")) << "folders stay";
  EXPECT_TRUE(ListHistory("D").empty());
}

TEST_F(DocumentHistoryTest, RestoreSetsAsideTheDocumentAsTheStoreReadsIt) {
  model::Block d = Doc("D", "current", {Paragraph("p1", "saved whole")});
  ASSERT_TRUE(WriteDocument(d));
  // An edit that lives only in the block store, as block transactions leave it.
  auto before = ReadDocument("D");
  ASSERT_TRUE(before);
  model::Block after = *before;
  after.Children[0].Content = model::TextContent("edited by a transaction");
  after.Revision = before->Revision + 1;
  // Takes the state before and after the edit, with the revision raised by one, and commits the
  // change to the block store.
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &*before, after, {}));
  // Taken after the edit and before the restore, as the reference that the set-aside copy must
  // equal.
  auto as_read = ReadDocument("D");
  ASSERT_TRUE(as_read);

  // An hour in the past, so the set-aside copy made during the restore gets a later key and is
  // listed first.
  const std::string key = historyDateKey(core::Now() - std::chrono::hours(1));
  PutCopy(key, Doc("D", "old", {Paragraph("p1", "old text")}));

  auto restored = RestoreHistory("D", key);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(Title(*restored), "old");
  EXPECT_EQ(Title(*ReadDocument("D")), "old");

  auto items = ListHistory("D");
  // One item is the copy put there by the test, the other is the set-aside copy that the restore
  // added.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_GT(items[0].Date, key) << "the set-aside copy is the newest";
  auto aside = ReadHistory("D", items[0].Date);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(model::SameEncoding(*aside, *as_read)) << "the block-store edit is in the set-aside";
}

TEST_F(DocumentHistoryTest, RestoreOfAMissingDocumentSkipsTheSetAside) {
  model::Block copy = Doc("D", "back", {});
  const std::string key = historyDateKey(core::Now());
  PutCopy(key, copy);
  ASSERT_FALSE(ReadDocument("D"));
  auto restored = RestoreHistory("D", key);
  ASSERT_TRUE(restored) << restored.error().message;
  // The document returns to notebook-1, the notebook folder its copy was filed under.
  EXPECT_TRUE(fs::exists(data() / "notebook-1" / "D.json"));
  // Still just the copy from PutCopy: with no current document there was nothing to set aside.
  EXPECT_EQ(ListHistory("D").size(), 1u);
}

TEST_F(DocumentHistoryTest, ReservationsNeverShareAFile) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i) {
    // The calls follow each other at once, so a path must be taken when it is handed out and not
    // when a file is later written to it.
    auto p = reserveHistoryPath("D");
    ASSERT_TRUE(p);
    paths.push_back(*p);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_FALSE(reserveHistoryPath("../D"));
}

}  // namespace
}  // namespace tarnwick::filesys::testing
