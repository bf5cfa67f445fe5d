#include "filesys/block_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "core/atomic_write.h"
#include "filesys/block_change_journal.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/property_buckets.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::DataDirTest;
using testing::Doc;
using testing::Encoded;
using testing::Paragraph;
using testing::Snapshot;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

ino_t Inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

model::Operation Update(std::string id) {
  model::Operation op;
  op.OpID = "op-" + id;
  op.Action = "update";
  op.ID = std::move(id);
  return op;
}

class BlockStoreTest : public DataDirTest {
 protected:
  // d1: A(A1(A11), A2), B
  model::Block SaveNested() {
    model::Block a1 = Paragraph("A1", "a1");
    a1.Children.push_back(Paragraph("A11", "a11"));
    model::Block a = Paragraph("A", "a");
    a.Children = {a1, Paragraph("A2", "a2")};
    model::Block doc = Doc("d1", "Doc", {a, Paragraph("B", "b")});
    EXPECT_TRUE(WriteDocument(doc));
    return *ReadDocument("d1");
  }

  std::map<std::string, ino_t> Inodes() {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::directory_iterator(noteBlockDir("d1"))) {
      out[e.path().filename().string()] = Inode(e.path());
    }
    out["document.json"] = Inode(noteDocumentMetaPath("d1"));
    return out;
  }

  // Writes `edit` of `before` (revision raised) as one transaction naming `op_id`; the
  // flushes the store made, or none when the write failed. `after` receives the edit,
  // `written` (when given) the names of the files written.
  uint64_t SyncsOfEdit(const model::Block& before, const std::function<void(model::Block&)>& edit,
                       const std::string& op_id, model::Block& after,
                       std::set<std::string>* written = nullptr) {
    after = before;
    edit(after);
    after.Revision += 1;
    testing::StoreWrites writes;
    auto st = WriteDocumentBlockChangesWithContext(ctx_, &before, after, {Update(op_id)});
    EXPECT_TRUE(st);
    if (written) *written = writes.Written();
    return st ? writes.Syncs() : 0;
  }

  core::Context ctx_ = core::Context::Background();
};

// document.json is written with its root ids put straight into the record's text: the
// bytes must be the record's own encoding, whatever the id, title and properties hold.
TEST(StoredDocumentMetaTest, EncodingMatchesTheRecordsWhateverItHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string title;
    Json props;
  };
  const Case cases[] = {
      {"no roots", {}, "plain", Json::object()},
      {"one root", {"20260101000000-aaaaaaa"}, "t", Json::object()},
      {"many roots", {"a", "b", "c", "d"}, "", Json{{"icon", "1f4d6"}}},
      {"title that reads like the key", {"a"}, "x\",\n  \"rootBlockIds\": null", Json::object()},
      {"ids that need escaping", {"q\"uote", "<&>", "\xff\xfe", "line\nbreak"}, "\u2028", Json::object()},
      {"nested properties", {"r1", "r2"}, "deep", Json{{"custom-a", Json{{"b", Json::array({1, 2.5, "c"})}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Block doc;
    doc.ID = "20260101000000-docdocd";
    doc.Type = "doc";
    doc.Properties = c.props;
    doc.Properties["title"] = c.title;
    doc.RootBlockIDs = c.roots;
    doc.Revision = 42;
    auto fast = EncodeStoredDocumentMeta(doc);
    auto record = core::TryEncodeJSONIndent(StoredDocumentMetaToJSON(documentMetaFromBlock(doc)));
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*fast, *record);
  }
}

// The revision that decides which copy reads use is read without building the document;
// it must be what the whole text, read as a JSON value, holds at its top level.
TEST(StoredRevisionTest, TheTopLevelRevisionIsWhatTheWholeTextHolds) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {R"({"id":"d","children":[],"revision":7})", 7},
      {R"({"revision":7,"children":[{"id":"b","revision":99}]})", 7},
      {R"({"children":[{"revision":99,"children":[{"revision":98}]}]})", std::nullopt},
      {R"({"properties":{"revision":5},"revision":3})", 3},
      {R"({"revision":3,"properties":{"revision":5}})", 3},
      {R"({"revision":3,"revision":9})", 9},
      {R"({"revision":3,"revision":"9"})", std::nullopt},
      {R"({"revision":3,"revision":{"a":1}})", std::nullopt},
      {R"({"revision":3,"revision":[4]})", std::nullopt},
      {R"({"revision":0})", std::nullopt},
      {R"({"revision":-4})", std::nullopt},
      {R"({"revision":4.0})", std::nullopt},
      {R"({"revision":null})", std::nullopt},
      {R"({"revision":true})", std::nullopt},
      {R"({"revision":9223372036854775807})", 9223372036854775807},
      {R"({"revision":18446744073709551615})", std::nullopt},
      {R"({"revision":7} trailing)", std::nullopt},
      {R"({"revision":7)", std::nullopt},
      {R"([{"revision":7}])", std::nullopt},
      {R"("revision")", std::nullopt},
      {"", std::nullopt},
      {R"({"a":{"b":[1,{"c":2}]},"revision":12,"z":[[],{}]})", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedTopLevelRevision(c.text), c.want) << c.text;
    // The same as reading the whole value.
    core::Json j = core::Json::parse(c.text, nullptr, false);
    std::optional<int64_t> whole;
    if (j.is_object()) {
      auto it = j.find("revision");
      if (it != j.end() && it->is_number_integer() && it->get<int64_t>() > 0) whole = it->get<int64_t>();
    }
    EXPECT_EQ(whole, c.want) << c.text;
  }
}

TEST_F(BlockStoreTest, EditOfANestedBlockLeavesItsAncestorsFilesInPlace) {
  testing::LogCapture log;
  model::Block before = SaveNested();
  const auto inodes = Inodes();
  model::Block after = before;
  model::FindBlockByID(after, "A11")->Content = model::TextContent("edited");
  after.Revision += 1;

  testing::StoreWrites writes;
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {Update("A11")}));
  // The ancestors A1 and A are in the change set, but their files already hold the bytes
  // they would get: the journal, A11.json and document.json are written, each flushed,
  // with the folders of the new journal and of document.json after each. A11.json is
  // rewritten where it stands (same inode), so the blocks' folder is not flushed.
  EXPECT_EQ(writes.Count(), 3);
  EXPECT_EQ(writes.Syncs(), 5u);
  const auto now = Inodes();
  for (const auto& [name, ino] : inodes) {
    const bool expected = name == "A11.json" || name == "document.json";
    EXPECT_EQ(writes.Written().contains(name), expected) << name;
    EXPECT_EQ(now.at(name) != ino, name == "document.json") << name;
  }
  EXPECT_FALSE(hasBlockChangeJournal("d1"));
  DocumentCache().Clear();
  auto read = ReadDocument("d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(model::GetContentText(model::FindBlockByID(*read, "A11")->Content), "edited");
  EXPECT_EQ(read->Revision, before.Revision + 1);

  auto lines = log.Action("fs.document.block_patch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "写入块级文档补丁成功");
  EXPECT_NE(lines[0].dump().find(R"("blockCount":3)"), std::string::npos) << lines[0].dump();
}

// Writes whose block files would get the bytes they hold: only what differs is replaced,
// the journal only when a block file changes, and the result reads as the edit.
TEST_F(BlockStoreTest, BlockFilesThatWouldNotChangeAreNotRewritten) {
  struct Case {
    const char* name;
    std::function<void(model::Block&)> edit;
    std::string op_id;
    std::set<std::string> rewritten;
    uint64_t syncs;
  };
  const std::vector<Case> cases = {
      {"title only", [](model::Block& d) { d.Properties["title"] = "Renamed"; }, "d1",
       {"document.json"}, 2},
      {"paragraph set to its own text",
       [](model::Block& d) { model::FindBlockByID(d, "A2")->Content = model::TextContent("a2"); },
       "A2", {"document.json"}, 2},
      {"paragraph edited",
       [](model::Block& d) { model::FindBlockByID(d, "A2")->Content = model::TextContent("x"); },
       "A2", {"A2.json", "document.json"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Block before = SaveNested();
    const auto inodes = Inodes();
    model::Block after;
    std::set<std::string> written;
    EXPECT_EQ(SyncsOfEdit(before, c.edit, c.op_id, after, &written), c.syncs);
    for (const auto& [name, ino] : inodes) {
      EXPECT_EQ(written.contains(name), c.rewritten.contains(name)) << name;
    }
    EXPECT_FALSE(hasBlockChangeJournal("d1"));
    DocumentCache().Clear();
    auto read = ReadDocument("d1");
    ASSERT_TRUE(read);
    EXPECT_EQ(Encoded(*read), Encoded(after));
  }
}

TEST_F(BlockStoreTest, OneBlockSaveCostsTheSameFsyncsWhateverTheSize) {
  std::vector<uint64_t> costs;
  for (int n : {10, 300}) {
    std::vector<model::Block> blocks;
    for (int i = 0; i < n; ++i) blocks.push_back(Paragraph("p" + std::to_string(i), "text"));
    model::Block doc = Doc("d" + std::to_string(n), "Big", blocks);
    ASSERT_TRUE(WriteDocument(doc));
    model::Block before = *ReadDocument(doc.ID);
    model::Block after = before;
    after.Children[n / 2].Content = model::TextContent("changed");
    testing::StoreWrites writes;
    ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after,
                                                     {Update(after.Children[n / 2].ID)}));
    costs.push_back(writes.Syncs());
  }
  EXPECT_EQ(costs[0], costs[1]);
  // The journal (new, so its folder too), the paragraph (rewritten in place), document.json
  // and its folder.
  EXPECT_EQ(costs[0], 5u);
}

// The journal file is made once and rewritten in place, so later saves flush no folder
// for it; a save that keeps no journal flushes the emptied one first, once.
TEST_F(BlockStoreTest, TheJournalIsRewrittenInPlaceAndSettledBeforeSavesWithoutOne) {
  struct Step {
    const char* name;
    std::function<void(model::Block&)> edit;
    std::string op_id;
    uint64_t syncs;
  };
  int n = 0;
  auto text = [&n](model::Block& d) {
    model::FindBlockByID(d, "A2")->Content = model::TextContent("x" + std::to_string(++n));
  };
  auto title = [&n](model::Block& d) { d.Properties["title"] = "T" + std::to_string(++n); };
  const std::vector<Step> steps = {
      // journal + its new name's folder, A2.json (in place), document.json + its folder
      {"first edit", text, "A2", 5},
      {"second edit", text, "A2", 4},
      // the emptied journal, then document.json and its folder
      {"title after an edit", title, "d1", 3},
      {"title again", title, "d1", 2},
      {"edit after titles", text, "A2", 4},
  };
  model::Block doc = SaveNested();
  std::optional<uint64_t> journal_inode;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    model::Block after;
    EXPECT_EQ(SyncsOfEdit(doc, step.edit, step.op_id, after), step.syncs);
    EXPECT_FALSE(hasBlockChangeJournal("d1"));
    ASSERT_TRUE(fs::exists(blockChangeJournalPath("d1")));
    EXPECT_EQ(fs::file_size(blockChangeJournalPath("d1")), 0u);
    const uint64_t ino = Inode(blockChangeJournalPath("d1"));
    if (journal_inode) EXPECT_EQ(ino, *journal_inode);
    journal_inode = ino;
    DocumentCache().Clear();
    auto read = ReadDocument("d1");
    ASSERT_TRUE(read);
    EXPECT_EQ(Encoded(*read), Encoded(storedDocumentView(after)));
    doc = *read;
  }
}

// A save without a journal must not let a power cut bring back the last journal: the
// emptied journal reaches the disk before document.json is replaced.
TEST_F(BlockStoreTest, TheEmptiedJournalIsFlushedBeforeASaveWithoutOne) {
  model::Block doc = SaveNested();
  model::Block edited = doc;
  model::FindBlockByID(edited, "A2")->Content = model::TextContent("x");
  edited.Revision += 1;
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &doc, edited, {Update("A2")}));
  model::Block renamed = edited;
  renamed.Properties["title"] = "Renamed";
  renamed.Revision += 1;

  std::vector<std::string> events;
  const std::string journal = blockChangeJournalPath("d1").string();
  core::SetAtomicWriteSyncForTest([&](int fd) {
    char buf[4096];
    const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    if (len > 0 && std::string(buf, static_cast<std::size_t>(len)) == journal) {
      events.push_back("journal flushed");
    }
    return 0;
  });
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (std::string(to) == noteDocumentMetaPath("d1").string()) events.push_back("document.json");
    return ::rename(from, to);
  });
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &edited, renamed, {Update("d1")}));
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"journal flushed", "document.json"}));

  // A whole save after another edit settles it the same way.
  model::Block edited_again = renamed;
  model::FindBlockByID(edited_again, "A2")->Content = model::TextContent("y");
  edited_again.Revision += 1;
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &renamed, edited_again, {Update("A2")}));
  events.clear();
  model::Block whole = *ReadDocument("d1");
  ASSERT_TRUE(WriteDocument(whole));
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "journal flushed");
}

TEST_F(BlockStoreTest, RemovedBlocksLoseTheirFilesOnceCommitted) {
  model::Block before = SaveNested();
  model::Block after = before;
  after.Children.pop_back();  // B
  model::Operation del;
  del.OpID = "op1";
  del.Action = "delete";
  del.ID = "B";
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {del}));
  EXPECT_FALSE(fs::exists(noteBlockPath("d1", "B")));
  EXPECT_FALSE(hasBlockChangeJournal("d1"));

  // A marker of an earlier version is skipped like a missing file.
  model::Block marker = Paragraph("B", "b");
  marker.Deleted = true;
  WriteFile(noteBlockPath("d1", "B"), core::EncodeJSONIndent(model::BlockToJSON(marker, false)));
  // A parent that still lists the id loses that child.
  auto a = model::ParseBlock(ReadFile(noteBlockPath("d1", "A")));
  ASSERT_TRUE(a);
  a->ChildrenIDs.push_back("B");
  WriteFile(noteBlockPath("d1", "A"), core::EncodeJSONIndent(model::BlockToJSON(*a, false)));
  DocumentCache().Clear();
  auto read = ReadDocument("d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(model::FindBlockByID(*read, "B"), nullptr);
  EXPECT_EQ(read->RootBlockIDs, std::vector<std::string>{"A"});
  EXPECT_EQ(read->Children[0].ChildrenIDs, (std::vector<std::string>{"A1", "A2"}));
}

TEST_F(BlockStoreTest, ChangeSetTakesOperationIdsAndSubtrees) {
  model::Block before = SaveNested();
  model::Block after = before;
  model::Block added = Paragraph("N", "new");
  added.Children.push_back(Paragraph("N1", "child"));
  after.Children.push_back(added);
  model::NormalizeLoadedDocument(&after);
  model::Operation op;
  op.Action = "append";
  op.ID = "N";
  op.ParentID = "d1";
  op.PreviousID = "elsewhere";  // in neither tree: counted, nothing written
  op.Block = added;
  const auto ids = changedBlockIDs(flattenBlocksByID(&before), flattenBlocksByID(&after), {op});
  EXPECT_EQ(ids, (std::vector<std::string>{"N", "N1", "d1", "elsewhere"}));
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {op}));
  EXPECT_TRUE(fs::exists(noteBlockPath("d1", "N1")));
  EXPECT_FALSE(fs::exists(noteBlockPath("d1", "elsewhere")));
  EXPECT_FALSE(fs::exists(noteBlockPath("d1", "d1")));
}

// The side-by-side walk must find exactly what flattening both trees finds, ancestors of a
// change included, and fall back where the shapes part.
TEST_F(BlockStoreTest, ChangeSetOfTheSideBySideWalkMatchesTheFlattenedOne) {
  const model::Block before = SaveNested();
  struct Case {
    const char* name;
    std::function<void(model::Block&)> edit;
    std::vector<std::string> want;  // with the operation's own id "A2"
    // For an edit in place: the blocks it edits, for the change set found from them.
    std::optional<std::vector<std::string>> edited = std::nullopt;
  };
  auto at = [](model::Block& doc, const char* id) { return model::FindBlockByID(doc, id); };
  const Case cases[] = {
      {"nothing", [](model::Block&) {}, {"A2"}, std::vector<std::string>{}},
      {"deep text", [&](model::Block& d) { at(d, "A11")->Content = model::TextContent("x"); },
       {"A", "A1", "A11", "A2"}, std::vector<std::string>{"A11", "B"}},
      {"own property of a parent",
       [&](model::Block& d) { model::SetBlockPropertyBucketValue(at(d, "A"), "k", Json(1)); }, {"A", "A2"},
       std::vector<std::string>{"A"}},
      {"revision only", [&](model::Block& d) { at(d, "B")->Revision += 1; }, {"A2", "B"},
       std::vector<std::string>{"A2", "B"}},
      {"a child goes", [&](model::Block& d) { at(d, "A1")->Children.clear(); }, {"A", "A1", "A11", "A2"}},
      {"order changes",
       [&](model::Block& d) { std::swap(at(d, "A")->Children[0], at(d, "A")->Children[1]); },
       {"A", "A2"}},  // the moved blocks keep their order keys
  };
  for (const Case& c : cases) {
    model::Block after = before;
    c.edit(after);
    model::NormalizeLoadedDocument(&after);
    const std::vector<model::Operation> ops = {Update("A2")};
    const auto flat = changedBlockIDs(flattenBlocksByID(&before), flattenBlocksByID(&after), ops);
    EXPECT_EQ(flat, c.want) << c.name;
    for (bool lockstep : {true, false}) {
      SetLockstepChangeSetForTest(lockstep);
      BlockMap before_map, after_map;
      EXPECT_EQ(changedDocumentBlockIDs(&before, after, ops, before_map, after_map), flat) << c.name;
      // Every id written or marked is found in the maps the write looks it up in.
      for (const std::string& id : flat) {
        EXPECT_EQ(after_map.contains(id), model::FindBlockByID(std::as_const(after), id) != nullptr)
            << c.name << " " << id;
        EXPECT_EQ(before_map.contains(id), model::FindBlockByID(before, id) != nullptr)
            << c.name << " " << id;
      }
    }
    SetLockstepChangeSetForTest(true);
    if (!c.edited) continue;
    std::vector<model::BlockPath> paths;
    for (const std::string& id : *c.edited) paths.push_back(*model::FindBlockPath(before, id));
    BlockMap before_map, after_map;
    EXPECT_EQ(changedEditedBlockIDs(before, after, ops, paths, before_map, after_map), flat) << c.name;
    for (const std::string& id : flat) {
      ASSERT_TRUE(after_map.contains(id)) << c.name << " " << id;
      EXPECT_EQ(after_map[id], model::FindBlockByID(std::as_const(after), id)) << c.name << " " << id;
      EXPECT_EQ(before_map[id], model::FindBlockByID(before, id)) << c.name << " " << id;
    }
  }
}

TEST_F(BlockStoreTest, AssemblyEdgeCases) {
  SaveNested();
  // Metadata without "properties": merged from the buckets.
  auto meta = core::ParseJSON(ReadFile(noteDocumentMetaPath("d1")));
  ASSERT_TRUE(meta);
  meta->erase("properties");
  (*meta)["rootBlockIds"] = Json::array({"A", "gone", "B"});
  WriteFile(noteDocumentMetaPath("d1"), core::EncodeJSON(*meta));
  // Unreadable, non-JSON and folder entries are ignored; a missing root id disappears.
  WriteFile(noteBlockPath("d1", "B"), "{not json");
  WriteFile(noteBlockDir("d1") / "notes.txt", "x");
  fs::create_directories(noteBlockDir("d1") / "sub.json");
  auto assembled = readDocumentFromBlockStore("d1");
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->doc.Properties["title"], "Doc");
  EXPECT_EQ(assembled->doc.RootBlockIDs, std::vector<std::string>{"A"});

  // A loop of children ids ends.
  auto a2 = model::ParseBlock(ReadFile(noteBlockPath("d1", "A2")));
  a2->ChildrenIDs = {"A"};
  WriteFile(noteBlockPath("d1", "A2"), core::EncodeJSON(model::BlockToJSON(*a2, false)));
  assembled = readDocumentFromBlockStore("d1");
  ASSERT_TRUE(assembled);
  EXPECT_TRUE(assembled->doc.Children[0].Children[1].Children.empty());

  fs::remove_all(noteBlockDir("d1"));
  EXPECT_FALSE(readDocumentFromBlockStore("d1"));
  EXPECT_EQ(readDocumentFromBlockStore("a/b").error().text(), "invalid document id");
}

TEST_F(BlockStoreTest, FirstChangeSetWriteWritesTheFullStore) {
  // A whole-document file without any block store (a data directory filled from outside).
  model::Block doc = Doc("d9", "Outside", {Paragraph("x", "1"), Paragraph("y", "2")});
  model::NormalizeLoadedDocument(&doc);
  WriteFile(data() / "notebook-1/d9.json", model::EncodeBlockIndent(doc));
  model::Block before = *ReadDocument("d9");
  model::Block after = before;
  after.Children[0].Content = model::TextContent("edited");
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {Update("x")}));
  EXPECT_TRUE(fs::exists(noteBlockPath("d9", "y")));  // unchanged, written all the same
  DocumentCache().Clear();
  auto read = ReadDocument("d9");
  ASSERT_TRUE(read);
  EXPECT_EQ(Encoded(*read), Encoded(storedDocumentView(after)));
  EXPECT_EQ(read->Children.size(), 2u);

  // The whole-document file edited from outside after that: the next change-set write
  // starts from it and must not mix it with the older block files.
  model::Block outside = *read;
  outside.Children[1].Content = model::TextContent("outside");
  WriteFile(data() / "notebook-1/d9.json", model::EncodeBlockIndent(outside));
  testing::SetModTime(noteDocumentMetaPath("d9"), 1000);
  DocumentCache().Clear();
  before = *ReadDocument("d9");
  after = before;
  after.Children[0].Content = model::TextContent("again");
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {Update("x")}));
  DocumentCache().Clear();
  read = ReadDocument("d9");
  EXPECT_EQ(model::GetContentText(read->Children[1].Content), "outside");
  EXPECT_EQ(model::GetContentText(read->Children[0].Content), "again");
}

TEST_F(BlockStoreTest, BlocksNestedPastTheLimitAreNeitherWrittenNorFollowed) {
  const std::string too_deep =
      fmt::format("document d1: blocks nested deeper than {} levels", core::kMaxBlockDepth);
  // Block files whose children ids chain 10,000 deep (made outside): the read is refused
  // with a clear error, not followed down.
  SaveNested();
  auto meta = core::ParseJSON(ReadFile(noteDocumentMetaPath("d1")));
  (*meta)["rootBlockIds"] = Json::array({"c0"});
  WriteFile(noteDocumentMetaPath("d1"), core::EncodeJSON(*meta));
  for (int i = 0; i < 10000; ++i) {
    model::Block b = Paragraph(fmt::format("c{}", i), "x");
    b.ChildrenIDs = {fmt::format("c{}", i + 1)};
    WriteFile(noteBlockPath("d1", b.ID), core::EncodeJSON(model::BlockToJSON(b, false)));
  }
  auto assembled = readDocumentFromBlockStore("d1");
  ASSERT_FALSE(assembled);
  EXPECT_EQ(assembled.error().text(), too_deep);

  EXPECT_EQ(ReadDocument("d1").error().text(), too_deep);

  // A tree one level past the limit, built in memory: neither store writes anything.
  fs::remove_all(data());
  fs::create_directories(data());
  const auto snapshot = Snapshot(data());
  model::Block doc = Doc("d1", "Deep", {});
  model::Block* at = &doc;
  for (int i = 0; i <= core::kMaxBlockDepth; ++i) {
    at->Children.push_back(Paragraph(fmt::format("n{}", i), "x"));
    at = &at->Children.back();
  }
  auto st = WriteDocument(doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), too_deep);
  st = WriteDocumentBlockChangesWithContext(ctx_, nullptr, doc, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), too_deep);
  EXPECT_EQ(Snapshot(data()), snapshot);
}

TEST_F(BlockStoreTest, UnsafeBlockIDIsRefusedWithNothingWritten) {
  model::Block before = SaveNested();
  const auto snapshot = Snapshot(data());
  model::Block after = before;
  after.Children.push_back(Paragraph("../../storage/notebooks", "evil"));
  model::NormalizeLoadedDocument(&after);
  auto st = WriteDocumentBlockChangesWithContext(ctx_, &before, after, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(invalid block id: "../../storage/notebooks")");
  EXPECT_EQ(Snapshot(data()), snapshot);
  model::Block bad_doc = after;
  bad_doc.ID = "../x";
  EXPECT_EQ(WriteDocumentBlockChangesWithContext(ctx_, &before, bad_doc, {}).error().text(),
            "invalid document id");
  EXPECT_EQ(Snapshot(data()), snapshot);
}

TEST_F(BlockStoreTest, CachedResultEqualsAColdRead) {
  model::Block before = SaveNested();
  model::Block after = before;
  // A move, an edit, a new block and a removal in one change.
  model::Block a2 = after.Children[0].Children[1];
  after.Children[0].Children.pop_back();
  after.Children[1].Children.push_back(a2);
  after.Children[0].Properties["wordCount"] = 3;
  after.Children.push_back(Paragraph("C", "c"));
  after.Children[0].Children[0].Children.clear();
  after.Revision += 1;
  ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {}));
  auto cached = ReadDocument("d1");
  DocumentCache().Clear();
  auto cold = ReadDocument("d1");
  ASSERT_TRUE(cached && cold);
  EXPECT_EQ(Encoded(*cached), Encoded(*cold));
  EXPECT_EQ(model::FindBlockByID(*cold, "A11"), nullptr);
  EXPECT_EQ(cold->Children[1].ChildrenIDs, std::vector<std::string>{"A2"});

  // Trees that do not read back as themselves: root fields only document.json could keep,
  // and a block carrying a deletion mark.
  for (int variant = 0; variant < 2; ++variant) {
    model::Block base = *ReadDocument("d1");
    model::Block next = base;
    if (variant == 0) {
      next.Attrs = Json{{"a", 1}};
      next.Markdown = "# root";
      next.OrderKey = "zz";
    } else {
      next.Children[0].Deleted = true;
    }
    next.Revision += 1;
    ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &base, next, {}));
    auto hit = ReadDocument("d1");
    DocumentCache().Clear();
    auto fresh = ReadDocument("d1");
    ASSERT_TRUE(hit && fresh);
    EXPECT_EQ(Encoded(*hit), Encoded(*fresh)) << "variant " << variant;
  }
}


// Edits that replace every block leave exactly the live blocks' files, whether they come
// as transactions or as whole saves; the files the root ids do not reach are never read
// (a stray copy carrying a live block's id does not replace it).
TEST_F(BlockStoreTest, OnlyLiveBlocksKeepFilesAndOnlyTheyAreRead) {
  auto blockFiles = [] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(noteBlockDir("d1"))) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  auto generation = [](int g) {
    std::vector<model::Block> blocks;
    for (int i = 0; i < 20; ++i) {
      blocks.push_back(Paragraph("g" + std::to_string(g) + "-" + std::to_string(i), "t"));
    }
    blocks[0].Children.push_back(Paragraph("g" + std::to_string(g) + "-child", "c"));
    return blocks;
  };
  auto liveNames = [](int g) {
    std::set<std::string> names{"g" + std::to_string(g) + "-child.json"};
    for (int i = 0; i < 20; ++i) names.insert("g" + std::to_string(g) + "-" + std::to_string(i) + ".json");
    return names;
  };
  model::Block doc = Doc("d1", "Doc", generation(0));
  ASSERT_TRUE(WriteDocument(doc));
  for (int g = 1; g <= 4; ++g) {
    model::Block before = *ReadDocument("d1");
    model::Block after = before;
    after.Children = generation(g);
    after.Revision += 1;
    if (g % 2 == 1) {
      ASSERT_TRUE(WriteDocumentBlockChangesWithContext(ctx_, &before, after, {}));
    } else {
      ASSERT_TRUE(WriteDocument(after));
    }
    EXPECT_EQ(blockFiles(), liveNames(g)) << "generation " << g;
  }

  model::Block stray = Paragraph("g4-3", "stray copy");
  WriteFile(noteBlockDir("d1") / "zz-stray.json",
            core::EncodeJSONIndent(model::BlockToJSON(stray, false)));
  DocumentCache().Clear();
  auto read = ReadDocument("d1");
  ASSERT_TRUE(read);
  EXPECT_EQ(model::GetContentText(model::FindBlockByID(*read, "g4-3")->Content), "t");
  EXPECT_EQ(read->Children.size(), 20u);
}

}  // namespace
}  // namespace tarnwick::filesys
