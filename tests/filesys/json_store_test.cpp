/*
 * Exercises saving, reading, listing, renaming, moving and deleting whole documents in a real data
 * directory. A save leaves two copies, a JSON file in the notebook's folder and a block store
 * under notes/, and several tests change or date one of them to see which a read returns. Reads
 * may be answered from DocumentCache, so a test that must see the files clears it first. The index
 * hooks are process-wide; a test sets its own, and the fixture takes them out again. Where an
 * operation must change nothing, snapshots of the directory before and after it are compared.
 */
#include "filesys/json_store.h"

#include <gtest/gtest.h>

#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/notebooks.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using testing::Snapshot;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

class JsonStoreTest : public DataDirTest {
 protected:
  // Block "a" holds "a1" and is followed by "b", so there are two top-level blocks and one nested
  // one. The tests rely on these ids as file names, on the order of the children and on their
  // texts.
  model::Block NestedDoc(std::string id = "d1") {
    model::Block a = Paragraph("a", "first");
    a.Children.push_back(Paragraph("a1", "nested"));
    return Doc(std::move(id), "Title", {a, Paragraph("b", "second")});
  }
};

TEST_F(JsonStoreTest, WholeSaveWritesNotebookFileAndBlockStore) {
  int written = 0;
  // Counts the calls of the write hook; one save of three blocks must give one call, not one for
  // each block.
  SetDocumentIndexHooks([&](const model::Block&) { ++written; return core::Status(); }, nullptr);
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  EXPECT_EQ(written, 1);
  // The save stamps the caller's document too. That is why the file can be compared below with the
  // encoding of `doc` itself.
  EXPECT_TRUE(doc.Properties["updated"].is_string());

  auto whole = model::ParseBlock(ReadFile(data() / "notebook-1/d1.json"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Children.size(), 2u);
  EXPECT_EQ(whole->Properties["title"], "Title");
  EXPECT_EQ(ReadFile(data() / "notebook-1/d1.json"), model::EncodeBlockIndent(doc));

  auto meta = readDocumentMetaFromBlockStore("d1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Title, "Title");
  // Only the top-level blocks are listed, in document order. The nested "a1" is tied to the tree
  // by the parentId in its own file.
  EXPECT_EQ(meta->RootBlockIDs, (std::vector<std::string>{"a", "b"}));
  const std::string nested = ReadFile(data() / "notes/d1/blocks/a1.json");
  // A block without children is stored with an explicit null, neither an empty list nor a missing
  // member.
  EXPECT_NE(nested.find(R"("children": null)"), std::string::npos);
  EXPECT_NE(nested.find(R"("parentId": "a")"), std::string::npos);
  EXPECT_TRUE(fs::exists(data() / "notes/d1/blocks/a.json"));
  EXPECT_TRUE(fs::exists(data() / "notes/d1/blocks/b.json"));

  // A new document lands in the notebook its property names.
  auto nb = CreateNotebook("Work", "");
  ASSERT_TRUE(nb);
  model::Block other = Doc("d2", "Other", {Paragraph("p", "x")});
  // The property has to be set before the first save, since it chooses the folder the new file
  // goes to.
  other.Properties["notebook"] = nb->ID;
  ASSERT_TRUE(WriteDocument(other));
  EXPECT_TRUE(fs::exists(data() / nb->ID / "d2.json"));
  EXPECT_EQ(GetDocumentNotebookID("d2"), nb->ID);
}

TEST_F(JsonStoreTest, SaveKeepsCreated) {
  model::Block doc = NestedDoc();
  doc.Properties["created"] = "c0";
  ASSERT_TRUE(WriteDocument(doc));
  // Both spaces and null count as no creation time. The save then takes over the stored "c0" and
  // also fills it into the caller's document, which the expectation reads.
  for (const Json& blank : {Json("  "), Json(nullptr)}) {
    model::Block again = NestedDoc();
    again.Properties["created"] = blank;
    ASSERT_TRUE(WriteDocument(again));
    EXPECT_EQ(again.Properties["created"], "c0");
  }
  model::Block own = NestedDoc();
  // A creation time that is not blank wins over the stored one.
  own.Properties["created"] = "c1";
  ASSERT_TRUE(WriteDocument(own));
  EXPECT_EQ(ReadDocument("d1")->Properties["created"], "c1");
}

TEST_F(JsonStoreTest, ReadsPickTheNewerSource) {
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  const fs::path whole = data() / "notebook-1/d1.json";
  const fs::path meta = noteDocumentMetaPath("d1");

  // The whole-document file edited from outside and newer: it is what reads return.
  model::Block edited = doc;
  // Only the title changes. The revision stays as it was in both copies, which leaves the choice
  // to the file times.
  edited.Properties["title"] = "Edited";
  WriteFile(whole, model::EncodeBlockIndent(edited));
  // The times are set by hand because two writes in a row can fall into the same clock tick. The
  // cache is not cleared between these reads, so a changed file time alone must be enough to alter
  // the answer.
  testing::SetModTime(meta, 1000);
  testing::SetModTime(whole, 2000);
  EXPECT_EQ(ReadDocument("d1")->Properties["title"], "Edited");

  // Equal times choose the block store.
  testing::SetModTime(whole, 1000);
  EXPECT_EQ(ReadDocument("d1")->Properties["title"], "Title");

  // A block store whose metadata does not decode is an error, not a fallback.
  WriteFile(meta, "{broken");
  // At 3000 against 1000 the block store is the current copy. Returning the older whole file would
  // hide the damage behind stale content.
  testing::SetModTime(meta, 3000);
  auto broken = ReadDocument("d1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Has(core::kInvalid));
}

TEST_F(JsonStoreTest, ReadsHandOutCopies) {
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  auto first = ReadDocument("d1");
  ASSERT_TRUE(first);
  // Changes a nested block and a property, so a copy that still shared its children with the cache
  // would be caught as well.
  first->Children[0].Content = model::TextContent("scribbled");
  first->Properties["title"] = "scribbled";
  auto second = ReadDocument("d1");
  ASSERT_TRUE(second);
  EXPECT_EQ(model::GetContentText(second->Children[0].Content), "first");
  EXPECT_EQ(second->Properties["title"], "Title");
  // What the cache hands out equals a read that assembles from the files.
  DocumentCache().Clear();
  // With the cache empty this read has to build the document from disk, which shows that the
  // cached answer had lost or added nothing.
  auto cold = ReadDocument("d1");
  ASSERT_TRUE(cold);
  EXPECT_EQ(core::EncodeJSON(model::BlockToJSON(*cold)),
            core::EncodeJSON(model::BlockToJSON(*second)));
}

TEST_F(JsonStoreTest, DeleteRenameMove) {
  std::vector<std::string> deleted;
  // Collects the ids given to the delete hook, so the test can show that renaming and moving do
  // not count as deleting.
  SetDocumentIndexHooks(nullptr, [&](const std::string& id) {
    deleted.push_back(id);
    return core::Status();
  });
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));

  ASSERT_TRUE(RenameDocument("d1", "Renamed"));
  EXPECT_EQ(ReadDocument("d1")->Properties["title"], "Renamed");
  // The title is also held in the block store's metadata; a rename that reached only one copy
  // would show the old title whenever the other one was read.
  EXPECT_EQ(readDocumentMetaFromBlockStore("d1")->SystemProps["title"], "Renamed");

  auto nb = CreateNotebook("Target", "");
  ASSERT_TRUE(nb);
  // An unknown notebook is refused; the document is still in place for the real move that follows.
  EXPECT_EQ(MoveDocument("d1", "nope").error().text(), "invalid notebook id");
  ASSERT_TRUE(MoveDocument("d1", nb->ID));
  EXPECT_FALSE(fs::exists(data() / "notebook-1/d1.json"));
  EXPECT_TRUE(fs::exists(data() / nb->ID / "d1.json"));
  auto moved = ReadDocument("d1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Properties["notebook"], nb->ID);
  EXPECT_EQ(moved->Children.size(), 2u);

  // To the notebook it is in: nothing is written.
  const auto before = Snapshot(data());
  // Moving to the current notebook succeeds. The snapshots compare names and contents, not file
  // times.
  ASSERT_TRUE(MoveDocument("d1", nb->ID));
  EXPECT_EQ(Snapshot(data()), before);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(DeleteDocument("d1"));
  EXPECT_FALSE(fs::exists(data() / nb->ID / "d1.json"));
  EXPECT_FALSE(fs::exists(data() / "notes/d1"));
  EXPECT_EQ(deleted, std::vector<std::string>{"d1"});
  // A second delete finds nothing and returns false, and the hook is not called again: the list
  // still has one entry.
  EXPECT_FALSE(DeleteDocument("d1"));
  EXPECT_FALSE(ReadDocument("d1"));
  EXPECT_EQ(deleted.size(), 1u);
}

// A move keeps the revision, so which copy a read takes is left to the files' times; both
// copies must name the new notebook, whichever it is.
TEST_F(JsonStoreTest, AMovedDocumentNamesItsNewNotebookInEitherCopy) {
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  auto nb = CreateNotebook("Target", "");
  ASSERT_TRUE(nb);
  ASSERT_TRUE(MoveDocument("d1", nb->ID));
  const fs::path whole = data() / nb->ID / "d1.json";
  const fs::path meta = noteDocumentMetaPath("d1");
  // Both times are in seconds since the epoch, as SetModTime takes them.
  struct Case { const char* name; int whole_time; int meta_time; };
  for (const Case& c : {Case{"one clock tick", 1000, 1000}, Case{"block store newer", 1000, 2000},
                        Case{"whole file newer", 2000, 1000}}) {
    SCOPED_TRACE(c.name);
    testing::SetModTime(whole, c.whole_time);
    testing::SetModTime(meta, c.meta_time);
    auto read = ReadDocument("d1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Properties["notebook"], nb->ID);
    EXPECT_EQ(read->Children.size(), 2u);
    // The head is read through a function of its own, which has to name the new notebook in all
    // three cases too.
    auto head = ReadDocumentHead("d1");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Properties["notebook"], nb->ID);
  }
}

TEST_F(JsonStoreTest, MoveToAnOccupiedFolderChangesNothing) {
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  auto nb = CreateNotebook("Target", "");
  ASSERT_TRUE(nb);
  // The file in the way is not even a proper document. That the name is taken is enough to refuse
  // the move.
  WriteFile(data() / nb->ID / "d1.json", "{}");
  const auto before = Snapshot(data());
  auto st = MoveDocument("d1", nb->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "target document already exists");
  // Neither the source nor the occupying file may change, so the refusal has to come before the
  // first write.
  EXPECT_EQ(Snapshot(data()), before);
}

TEST_F(JsonStoreTest, ListDocuments) {
  auto nb = CreateNotebook("Second", "");
  ASSERT_TRUE(nb);
  model::Block older = Doc("old", "Older", {Paragraph("p1", "")});
  ASSERT_TRUE(WriteDocument(older));
  // The leading dot in the title makes the document hidden, so it is saved like the others but
  // must not be listed.
  model::Block hidden = Doc("hid", ".secret", {Paragraph("p2", "")});
  ASSERT_TRUE(WriteDocument(hidden));
  model::Block newer = Doc("new", "Newer", {Paragraph("p3", "")});
  ASSERT_TRUE(WriteDocument(newer));
  // The same document in two folders is listed twice; other letter case is no document.
  fs::copy_file(data() / "notebook-1/new.json", data() / nb->ID / "new.json");
  fs::copy_file(data() / "notebook-1/old.json", data() / nb->ID / "upper.JSON");

  auto list = ListDocuments();
  // Five files carry three entries: "new" from two folders and "old" once. The hidden document and
  // the copy ending in ".JSON" are left out, and the document saved later comes first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "new");
  EXPECT_EQ(list[1].ID, "new");
  EXPECT_EQ(list[2].ID, "old");
  EXPECT_EQ(list[2].Title, "Older");
  EXPECT_EQ(list[2].Notebook, "notebook-1");
  EXPECT_EQ(DocumentSummaryToJSON(list[2]).begin().key(), "created");
}

TEST_F(JsonStoreTest, HiddenRule) {
  struct Case {
    Json props;
    bool hidden;
  };
  // Surrounding spaces and letter case are ignored in texts, and a real true counts as well as the
  // text "true". The number 1 and "yes" do not. A dot hides a title only as its first visible
  // character, so "a.b" stays listed, and null properties hide nothing.
  for (const Case& c : {Case{Json{{"title", "  .dot"}}, true},
                        Case{Json{{"hidden", " TRUE "}}, true},
                        Case{Json{{"hidden", true}}, true},
                        Case{Json{{"systemHidden", "true"}}, true},
                        Case{Json{{"hidden", 1}}, false},
                        Case{Json{{"hidden", "yes"}}, false},
                        Case{Json{{"hiddenFileName", ".x"}}, true},
                        Case{Json{{"card_note_source_type", " pdf_mindmap_card"}}, true},
                        Case{Json{{"card_note_source_type", "other"}}, false},
                        Case{Json{{"title", "a.b"}}, false}, Case{Json(nullptr), false}}) {
    EXPECT_EQ(IsHiddenDocumentProperties(c.props), c.hidden) << c.props.dump();
  }
}

TEST_F(JsonStoreTest, UnsafeIDsAreRefusedAndNothingIsWritten) {
  const auto before = Snapshot(data());
  EXPECT_EQ(ReadDocument("../x").error().text(), "invalid document id");
  model::Block bad_doc = Doc("a.b", "x", {Paragraph("p", "")});
  EXPECT_EQ(WriteDocument(bad_doc).error().text(), "invalid document id");
  for (const char* block_id : {"../../evil", "a/b", "x.y"}) {
    // The sound block comes before the bad one. All ids must therefore be checked before any block
    // is written, or the file of "p" would show up in the last snapshot.
    model::Block doc = Doc("ok", "x", {Paragraph("p", ""), Paragraph(block_id, "")});
    auto st = WriteDocument(doc);
    ASSERT_FALSE(st) << block_id;
    // rfind from position 0 tests for a prefix; what follows the colon is left open.
    EXPECT_EQ(st.error().text().rfind("invalid block id: ", 0), 0u) << st.error().text();
  }
  EXPECT_FALSE(DeleteDocument("../notebook-1"));
  EXPECT_EQ(MoveDocument("a/b", "notebook-1").error().text(), "invalid document id");
  EXPECT_EQ(Snapshot(data()), before);
}

TEST_F(JsonStoreTest, FailingWriteHookDoesNotFailTheSave) {
  // Both hooks fail. The index is secondary to the files, so neither the save nor the delete may
  // report failure because of it.
  SetDocumentIndexHooks([](const model::Block&) { return core::Fail("index down"); },
                        [](const std::string&) { return core::Fail("index down"); });
  model::Block doc = NestedDoc();
  ASSERT_TRUE(WriteDocument(doc));
  EXPECT_TRUE(fs::exists(data() / "notebook-1/d1.json"));
  EXPECT_TRUE(DeleteDocument("d1"));
}


// Where both copies carry a revision the higher one is current, whatever the file times
// say (a copy of the data directory without its times, a move in the clock tick of a block
// write); equal revisions leave the choice to the times.
TEST_F(JsonStoreTest, TheHigherRevisionIsReadWhateverTheTimes) {
  const fs::path whole = data() / "notebook-1/d1.json";
  const fs::path meta = noteDocumentMetaPath("d1");
  struct Case {
    const char* name;
    bool block_store_ahead;  // else the whole-document file is ahead
  };
  for (const Case& c : {Case{"block edit behind an older-looking document.json", true},
                        Case{"whole file ahead but older-looking", false}}) {
    SCOPED_TRACE(c.name);
    model::Block doc = NestedDoc();
    doc.Revision = 4;
    ASSERT_TRUE(WriteDocument(doc));
    // The block change needs the state it starts from, so the document is read back as it was
    // stored and then altered in a copy.
    model::Block before = *ReadDocument("d1");
    model::Block after = before;
    after.Children[1].Content = model::TextContent("ahead");
    after.Revision = 5;
    if (c.block_store_ahead) {
      ASSERT_TRUE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &before,
                                                       after, {}));
      // The times are set against the revisions: the copy at revision 5 looks older than the one
      // at revision 4, so a choice by time would return the old text.
      testing::SetModTime(meta, 1000);
      testing::SetModTime(whole, 2000);
    } else {
      WriteFile(whole, model::EncodeBlockIndent(after));
      testing::SetModTime(meta, 2000);
      testing::SetModTime(whole, 1000);
    }
    // Otherwise the answer could come from memory and would not show which of the two copies is
    // chosen.
    DocumentCache().Clear();
    auto read = ReadDocument("d1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Revision, 5);
    EXPECT_EQ(model::GetContentText(read->Children[1].Content), "ahead");
  }
}

}  // namespace
}  // namespace tarnwick::filesys
