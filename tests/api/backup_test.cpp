// The JSON backup and its restore: the record, the checks made before anything is
// written, and what a restore keeps, replaces and leaves alone.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "api/workspace_fixture.h"
#include "core/ids.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/document_lock.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/tags.h"
#include "model/normalize.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;

// The helpers make and restore backups over HTTP, while Notebooks and Documents flatten the store
// into lines of text. Two states of a workspace can then be compared as plain lists.
class BackupTest : public WorkspaceTest {
 protected:
  // Returns just the inner record, without the "ok" around it, in the form that Restore wraps
  // again. A failed request is reported but does not end the test.
  core::Json Backup() {
    auto r = Call("GET", "/api/backup/json");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["ok"], true);
    return r.body["backup"];
  }
  Reply Restore(const core::Json& backup) { return Call("POST", "/api/backup/json", {{"backup", backup}}); }
  std::string Tag(const std::string& name) {
    auto r = Call("POST", "/api/tags", {{"name", name}, {"color", "#123"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["tag"].value("id", "");
  }
  // The server, index and caches moved to another, empty data directory.
  void SwitchToEmptyDataDir(const std::filesystem::path& dir) {
    // The server goes first, so that no request can reach the index or the cache while they
    // change. The index is closed and the cache emptied before the directory is switched, because
    // both belong to the old one; the new server comes last, when everything behind it is ready.
    server_.reset();
    index::CloseIndex();
    filesys::DocumentCache().Clear();
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    ASSERT_TRUE(index::InitIndex());
    router_ = SetupRouter();
    server_ = std::make_unique<tarnwick::testing::TestServer>(*router_);
  }
  // Each notebook as id, title and parent; each document as id, notebook, title and blocks.
  static std::vector<std::string> Notebooks() {
    // The records stay in the order in which they are listed, so comparing two results also
    // compares the order of the notebooks.
    std::vector<std::string> out;
    for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
      out.push_back(r.ID + "|" + r.Title + "|" + r.ParentID);
    }
    return out;
  }
  static std::vector<std::string> Documents() {
    std::vector<std::string> out;
    for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
      auto doc = filesys::ReadDocument(s.ID);
      // Only the children are encoded, so values on the document itself that a restore may renew,
      // such as "updated", do not disturb the comparison. A document that is listed but cannot be
      // read gets a marker instead of being dropped.
      std::string blocks = doc ? core::EncodeJSON(model::BlockToJSON(*doc)["children"]) : "<unreadable>";
      // The notebook appears twice, once as looked up for the document and once from its summary,
      // so a disagreement between the two shows up too.
      out.push_back(s.ID + "|" + filesys::GetDocumentNotebookID(s.ID) + "|" + s.Notebook + "|" + s.Title + "|" + blocks);
    }
    // Sorted because the order of the list is not part of what is compared; each line starts with
    // the document's ID.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds the smallest record the tests need, a titled document with one paragraph. Keys in extra
  // are laid over the properties, so a notebook can be added, and a "title" there would replace
  // the argument.
  static core::Json Doc(const std::string& id, const std::string& title, core::Json extra = core::Json::object()) {
    core::Json props{{"title", title}};
    props.update(extra);
    return {{"id", id}, {"type", "doc"}, {"properties", props},
            {"children", core::Json::array({{{"id", id + "-p"}, {"type", "paragraph"}}})}};
  }
};

TEST_F(BackupTest, AnEmptyWorkspaceHasNoDocumentListButATagList) {
  const core::Json backup = Backup();
  EXPECT_EQ(backup["version"], "1.0");
  // The date has the shape of an ID: 14 digits, a dash and 7 lower-case letters or digits.
  EXPECT_TRUE(RE2::FullMatch(backup.value("date", ""), R"(\d{14}-[0-9a-z]{7})")) << backup["date"];
  // Without documents the field is null, while the empty tag list stays a list. The difference
  // matters on the way back, since an empty tag list clears the tags.
  EXPECT_TRUE(backup["documents"].is_null());
  EXPECT_EQ(backup["tags"], core::Json::array());
  // The record's keys in their declared order.
  const std::string raw = tarnwick::testing::Get(server_->port(), "/api/backup/json").body;
  // The last bracket expression runs to the first "]", so the pattern accepts the record only if
  // notebook-1 comes first in the notebooks and these are its last key.
  EXPECT_TRUE(RE2::PartialMatch(raw, R"("backup":\{"version":"1\.0","date":"[^"]+","documents":null,"tags":\[\],"notebooks":\[\{"id":"notebook-1",[^\]]*\]\})"))
      << raw;
}

TEST_F(BackupTest, RestoreWritesBackWhatTheBackupHolds) {
  const std::string a = Create("first");
  const std::string b = Create("second");
  const std::string tag = Tag("work");
  core::Json backup = Backup();
  ASSERT_EQ(backup["documents"].size(), 2u);
  EXPECT_EQ(backup["documents"][0]["id"], b);  // newest first
  // Index 1 is the document titled "first", because the newer one takes index 0. The time is kept
  // here since the backup's copy of it is blanked further down.
  const std::string created = backup["documents"][1]["properties"].value("created", "");
  ASSERT_FALSE(created.empty());

  // Changed since: one renamed, one deleted, one added that the backup does not hold.
  auto stored = filesys::ReadDocument(a);
  ASSERT_TRUE(stored);
  stored->Properties["title"] = "renamed";
  ASSERT_TRUE(filesys::WriteDocument(*stored));
  ASSERT_TRUE(filesys::WriteDocument(*stored));
  // Read after both writes, as the number that the restore has to exceed. The backup was taken
  // earlier, so going back to its revision would fail the check below.
  const int64_t revision = filesys::ReadDocument(a)->Revision;
  ASSERT_EQ(Call("DELETE", "/api/documents/" + b).status, 200);
  const std::string c = Create("third");

  // A blank "created" keeps the stored one; the stored revision is never taken back.
  backup["documents"][1]["properties"]["created"] = "";
  // The version has to be there and has to be a string, but its value is not compared with
  // anything.
  backup["version"] = "anything";
  auto r = Restore(backup);
  ASSERT_EQ(r.status, 200) << r.body;
  // The count covers the two documents of the backup, one of them renamed and one deleted since.
  // The third document, which the backup does not know, is not counted.
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"restoredDocuments", 2}, {"restoredTags", 1}}));
  // Emptied so that the following reads show what the restore wrote to disk and not what it left
  // in memory.
  filesys::DocumentCache().Clear();
  auto back = filesys::ReadDocument(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Properties.value("title", ""), "first");
  EXPECT_EQ(back->Properties.value("created", ""), created);
  EXPECT_GT(back->Revision, revision);
  EXPECT_EQ(Title(b), "second");
  EXPECT_EQ(Title(c), "third");  // a restore deletes nothing
  ASSERT_EQ(filesys::ListTags().size(), 1u);
  // The tag comes back under its old ID, which matters to anything that refers to a tag by ID.
  EXPECT_EQ(filesys::ListTags()[0].ID, tag);
}

TEST_F(BackupTest, TagsAreReplacedOnlyWhenTheBackupHoldsAList) {
  Tag("keep");
  // Here "tags" is missing altogether, which leaves the stored tag alone; the empty list in the
  // next request is a real value and removes it. A null "documents" is accepted as having nothing
  // to restore.
  auto r = Restore({{"version", "1.0"}, {"documents", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["restoredTags"], 0);
  EXPECT_EQ(filesys::ListTags().size(), 1u);

  r = Restore({{"version", "1.0"}, {"tags", core::Json::array()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(filesys::ListTags().empty());

  r = Restore({{"version", "1.0"}, {"tags", {{{"id", "t1"}, {"name", "one"}, {"color", "#fff"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["restoredTags"], 1);
  ASSERT_EQ(filesys::ListTags().size(), 1u);
  EXPECT_EQ(filesys::ListTags()[0].Name, "one");
}

TEST_F(BackupTest, ARefusedRestoreWritesNothing) {
  Tag("keep");
  // In the cases with a second document this valid one stands in front of it. If the checks and
  // the writes were mixed, it would already be stored when the fault is found.
  const core::Json good = Doc("20240101000000-aaaaaaa", "good");
  const core::Json tags = {{{"id", "t1"}, {"name", "n"}, {"color", "#fff"}}};
  struct Case {
    core::Json body;
    int status;
    // Compared as a whole, so a missing or an additional key in the reply fails the case. "docId"
    // or "tagId" is expected where the fault lies in one particular record.
    core::Json reply;
  };
  const std::vector<Case> cases{
      {{{"backup", {{"documents", {good}}}}}, 400, {{"ok", false}, {"error", "backup version is required"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good, Doc("../x", "bad")}}}}},
       400, {{"ok", false}, {"error", "invalid document id"}, {"docId", "../x"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good, Doc("assets", "a folder's name")}}}}},
       400, {{"ok", false}, {"error", "invalid document id"}, {"docId", "assets"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good, Doc("20240101000000-bbbbbbb", "x", {{"notebook", "../nb"}})}}}}},
       400, {{"ok", false}, {"error", "invalid notebook id"}, {"docId", "20240101000000-bbbbbbb"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good}}, {"notebooks", {"nb"}}}}},
       400, {{"ok", false}, {"error", "notebooks must be a list of objects"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good}}, {"tags", {{{"id", "a:b"}, {"name", "x"}}}}}}},
       400, {{"ok", false}, {"error", "invalid tag id"}, {"tagId", "a:b"}}},
      {{{"backup", {{"version", "1.0"}, {"documents", {good}}, {"tags", {{{"id", "  "}}}}}}},
       400, {{"ok", false}, {"error", "invalid tag id"}, {"tagId", "  "}}},
      {{{"backup", {{"version", "1.0"}, {"documents", "all"}}}}, 400, {{"ok", false}, {"error", "documents must be a list"}}},
      {{{"backup", {{"version", 1}}}}, 400, {{"ok", false}, {"error", "version must be a string"}}},
      {{{"backup", "x"}}, 400, {{"ok", false}, {"error", "backup must be an object"}}},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/api/backup/json", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // Run after each case, so a case that wrote something is named by its own body. The tag count
    // of 1 is the "keep" tag made at the start.
    EXPECT_FALSE(filesys::ReadDocument("20240101000000-aaaaaaa")) << c.body;
    EXPECT_EQ(filesys::ListTags().size(), 1u) << c.body;
  }
  // A block the store could not write is refused before the first document is written.
  core::Json unsafe = Doc("20240101000000-ccccccc", "x");
  // The document's own ID is valid here and the fault lies in a block inside it, so checking the
  // document IDs alone would not find it.
  unsafe["children"][0]["id"] = "../../escape";
  auto r = Restore({{"version", "1.0"}, {"documents", {good, unsafe}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body["docId"], "20240101000000-ccccccc");
  EXPECT_FALSE(filesys::ReadDocument("20240101000000-aaaaaaa"));

  // The default notebook passes.
  r = Restore({{"version", "1.0"}, {"documents", {Doc("20240101000000-aaaaaaa", "good", {{"notebook", "notebook-1"}})}}});
  // The same document ID that was refused along with its neighbours is now accepted, which shows
  // that the earlier refusals came from the faults and not from this record.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Title("20240101000000-aaaaaaa"), "good");
}

// The documents of a long backup are checked side by side; the refusal is still the one of
// the first document at fault in the backup's order, and nothing is written.
TEST_F(BackupTest, ALongBackupIsRefusedForItsFirstDocumentAtFault) {
  struct Fault {
    std::size_t at;
    const char* kind;  // "id", "notebook" or "block"
  };
  // The order in which the faults are listed does not matter: with 250 and 17, number 17 must be
  // reported. The last case sets a block fault at 160 against an ID fault at 290, so a check that
  // ran over all the IDs first would name the wrong document.
  struct Case {
    std::vector<Fault> faults;
    // The lowest position among the faults, written out by hand so that the test does not work it
    // out the way the code might.
    std::size_t first;
    // An empty text means that the message is not compared; the case with the block fault checks
    // the status and the document alone.
    const char* error;
  };
  const std::vector<Case> cases{
      {{{0, "id"}}, 0, "invalid document id"},
      {{{299, "notebook"}}, 299, "invalid notebook id"},
      {{{250, "id"}, {17, "notebook"}}, 17, "invalid notebook id"},
      {{{16, "block"}, {15, "id"}, {200, "notebook"}}, 15, "invalid document id"},
      {{{290, "id"}, {160, "block"}, {161, "notebook"}}, 160, ""},
  };
  // Pads the number to seven digits, so 17 gives "20240101000000-0000017", which has the valid
  // shape of a document ID.
  const auto id = [](std::size_t i) { return fmt::format("20240101000000-{:07d}", i); };
  for (const Case& c : cases) {
    // Built anew for each case, because the faults are written into the records and would
    // otherwise add up.
    core::Json docs = core::Json::array();
    for (std::size_t i = 0; i < 300; ++i) docs.push_back(Doc(id(i), "document " + std::to_string(i)));
    std::string first_id = id(c.first);
    for (const Fault& f : c.faults) {
      core::Json& d = docs[f.at];
      if (std::string(f.kind) == "id") {
        d["id"] = "../" + id(f.at);
        // The reply repeats the ID as it was sent. For the fault at 15 the expected value is
        // therefore "../20240101000000-0000015" and not the valid ID it was made from.
        if (f.at == c.first) first_id = d["id"];
      } else if (std::string(f.kind) == "notebook") {
        d["properties"]["notebook"] = "../nb";
      } else {
        d["children"][0]["id"] = "../../escape";
      }
    }
    auto r = Restore({{"version", "1.0"}, {"documents", docs}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body["docId"], first_id) << r.body;
    if (*c.error) EXPECT_EQ(r.body["error"], c.error) << r.body;
    // With one document at fault the other 299 must not be stored either. The empty list is also
    // what lets the next case start from nothing.
    EXPECT_TRUE(filesys::ListDocuments().empty()) << r.body;
  }
}

TEST_F(BackupTest, ABackupRestoresIntoAnEmptyDataDirectoryWhole) {
  const std::string work = Notebook("Work");
  const std::string projects = Notebook("Projects", work);
  Create("at home");
  Create("in work", work);
  const std::string nested = Create("nested", projects);
  // A block with text is added to the document in the inner notebook, so the comparison covers
  // real content and not just the blocks that a new document starts with.
  auto doc = filesys::ReadDocument(nested);
  ASSERT_TRUE(doc);
  doc->Children.push_back(model::Block{.ID = nested + "-h", .Type = "heading2",
                                       .Content = {core::Json{{"type", "text"}, {"text", "kept"}}}});
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  const core::Json backup = Backup();
  // Taken before the switch, since afterwards both helpers read the new directory.
  const std::vector<std::string> notebooks = Notebooks(), documents = Documents();
  // Three notebooks are the default one and the two made here, with Projects inside Work.
  ASSERT_EQ(notebooks.size(), 3u);
  ASSERT_EQ(documents.size(), 3u);

  tarnwick::testing::TempDir fresh;
  SwitchToEmptyDataDir(fresh.path() / "data");
  // Only the default notebook is there, so whatever matches after the restore was carried by the
  // backup.
  ASSERT_EQ(Notebooks().size(), 1u);
  auto r = Restore(backup);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["restoredDocuments"], 3);
  EXPECT_EQ(Notebooks(), notebooks);
  EXPECT_EQ(Documents(), documents);
}

// Backups made before notebooks were carried: a missing notebook is made with the id.
TEST_F(BackupTest, ADocumentOfAMissingNotebookRecreatesIt) {
  // Two documents name the same missing notebook, so it has to be made once and then found again
  // for the second.
  auto r = Restore({{"version", "1.0"},
                    {"documents", {Doc("20240101000000-aaaaaaa", "a", {{"notebook", "notebook-old"}}),
                                   Doc("20240101000000-bbbbbbb", "b", {{"notebook", "notebook-old"}})}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The fields are ID, title and parent. With nothing else to go by, the new notebook gets its ID
  // as its title and stays at the top level.
  EXPECT_EQ(Notebooks(), (std::vector<std::string>{"notebook-1|我的笔记本|", "notebook-old|notebook-old|"}));
  for (const char* id : {"20240101000000-aaaaaaa", "20240101000000-bbbbbbb"}) {
    EXPECT_EQ(filesys::GetDocumentNotebookID(id), "notebook-old") << id;
  }
}

TEST_F(BackupTest, AMovedDocumentGoesBackToTheNotebookItsRecordNames) {
  const std::string first = Notebook("First");
  const std::string second = Notebook("Second");
  const std::string id = Create("wanderer", first);
  const core::Json backup = Backup();
  ASSERT_EQ(Call("PUT", "/api/documents/" + id + "/move", {{"notebook", second}}).status, 200);
  ASSERT_EQ(filesys::GetDocumentNotebookID(id), second);

  auto r = Restore(backup);
  ASSERT_EQ(r.status, 200) << r.body;
  // Without this the cached copy could hide a file left in the wrong folder.
  filesys::DocumentCache().Clear();
  EXPECT_EQ(filesys::GetDocumentNotebookID(id), first);
  // The file must be gone from the second notebook. A restore that only wrote the old place again
  // would leave two files for one ID.
  EXPECT_FALSE(std::filesystem::exists(filesys::DataDir() / second / (id + ".json")));
  EXPECT_EQ(filesys::ReadDocument(id)->Properties.value("notebook", ""), first);
  EXPECT_EQ(Title(id), "wanderer");
}

// The restore replaces what an edit wrote a moment before: that state gets a history
// entry of its own, so the revision throttle cannot fold it into the restore.
TEST_F(BackupTest, AnEditJustBeforeARestoreStaysInHistory) {
  const std::string id = Create("note");
  const core::Json backup = Backup();
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  // The edit below addresses the first block, so the new document must have one.
  ASSERT_FALSE(doc->Children.empty());
  // The doubled braces become single ones in the JSON; {0} is the document's ID, {1} the revision
  // the edit builds on and {2} the ID of the first block.
  const std::string edit = fmt::format(
      R"({{"id":"tx-edit","session":"s","app":"test","timestamp":1,"docId":"{0}",
          "doOperations":[{{"opId":"op-edit","baseRevision":{1},"action":"update","id":"{2}",
          "block":{{"type":"paragraph","content":[{{"type":"text","text":"typed just before"}}]}}}}],
          "undoOperations":[]}})",
      id, doc->Revision, doc->Children[0].ID);
  tarnwick::testing::HttpRequest req{"POST", "/api/transactions", {{"Content-Type", "application/json"}}, edit};
  ASSERT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), req).status, 200);
  ASSERT_EQ(Restore(backup).status, 200);
  // The block has its content from before the edit again, so the typed text can now be found
  // nowhere but in the history.
  EXPECT_EQ(filesys::ReadDocument(id)->Children[0].Content, doc->Children[0].Content);

  auto list = Call("GET", "/api/resources/" + id + "/history");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> contents;
  for (const core::Json& e : list.body["history"]) {
    // The list is used for the revision numbers; the content of each revision is fetched with a
    // request of its own and kept as text for the search below.
    auto rev = Call("GET", "/api/resources/" + id + "/history/" + std::to_string(e.value("historyRevision", 0)));
    ASSERT_EQ(rev.status, 200) << rev.body;
    contents.push_back(rev.body["content"].dump());
  }
  EXPECT_TRUE(std::any_of(contents.begin(), contents.end(),
                          [](const std::string& c) { return c.find("typed just before") != std::string::npos; }))
      << list.body;
  // The restored state is an entry of its own too, the newest.
  ASSERT_FALSE(contents.empty());
  // The list starts with the newest entry, which must be the restored state without the typed
  // text. Were the two folded together, either this check or the one above would fail.
  EXPECT_EQ(contents.front().find("typed just before"), std::string::npos) << contents.front();
}

// A document the backup holds as it is stored is left alone: no new revision, no new
// "updated", no history entry.
TEST_F(BackupTest, AnUnchangedDocumentIsNotRewritten) {
  const std::string same = Create("same");
  const std::string changed = Create("changed");
  core::Json backup = Backup();
  // Picks the document by its ID, so the change does not depend on the order of the backup's list.
  for (core::Json& d : backup["documents"]) {
    if (d["id"] == changed) d["properties"]["title"] = "from the backup";
  }
  const auto before = filesys::ReadDocument(same);
  ASSERT_TRUE(before);
  const auto entries = [&](const std::string& id) {
    return Call("GET", "/api/resources/" + id + "/history").body["history"].size();
  };
  // Both numbers are taken after the backup and before the restore, so a difference later can come
  // only from the restore.
  const std::size_t history = entries(same);
  const int64_t changed_revision = filesys::ReadDocument(changed)->Revision;

  auto r = Restore(backup);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both documents are counted, although one of them is not rewritten: the number tells what the
  // backup covered, not what was written.
  EXPECT_EQ(r.body["restoredDocuments"], 2);
  filesys::DocumentCache().Clear();
  const auto after = filesys::ReadDocument(same);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Revision, before->Revision);
  EXPECT_EQ(after->Properties.value("updated", ""), before->Properties.value("updated", ""));
  EXPECT_EQ(entries(same), history);
  EXPECT_EQ(Title(changed), "from the backup");
  EXPECT_GT(filesys::ReadDocument(changed)->Revision, changed_revision);
}

// Restoring the backup of an unchanged workspace, tags included, writes no file at all;
// a changed document among them is written, and only it.
TEST_F(BackupTest, AnUnchangedRestoreWritesNoFile) {
  const std::string same = Create("same");
  const std::string changed = Create("changed");
  // Enough documents for the check to run on several threads.
  for (int i = 0; i < 60; ++i) Create("other " + std::to_string(i));
  Tag("red");
  Tag("blue");
  core::Json backup = Backup();
  // Read after the documents, the tags and the backup are made, so that their own writes are not
  // counted against the restore.
  const uint64_t flushes = core::AtomicWriteSyncCount();
  auto r = Restore(backup);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["restoredTags"], 2);
  EXPECT_EQ(core::AtomicWriteSyncCount(), flushes) << "an unchanged restore wrote files";

  for (core::Json& d : backup["documents"]) {
    if (d["id"] == changed) d["properties"]["title"] = "from the backup";
  }
  // Looks the path up at each call instead of keeping it, so the time is always read from the file
  // where the document currently lives.
  const auto file = [](const std::string& id) { return filesys::GetDocumentPath(id); };
  const auto same_time = std::filesystem::last_write_time(file(same));
  ASSERT_EQ(Restore(backup).status, 200);
  // The changed document makes the counter move, which also shows that the equal count above was
  // not due to a counter standing still.
  EXPECT_GT(core::AtomicWriteSyncCount(), flushes);
  EXPECT_EQ(Title(changed), "from the backup");
  // The counter does not tell which file was written; the unchanged time shows that this one was
  // left alone.
  EXPECT_EQ(std::filesystem::last_write_time(file(same)), same_time);
}

// The write pass of a restore leaves a document alone only while its stamp from the check
// still holds: any save in between, a one-block edit included, must show.
TEST_F(BackupTest, AStampShowsEverySaveSinceTheRead) {
  const std::string id = Create("note");
  // Emptied so that the stamp comes from a fresh read of the files.
  filesys::DocumentCache().Clear();
  auto read = filesys::ReadDocumentStamped(id);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->stamp);
  // Compares under the document's write lock, so no save can slip in during the check. The lock
  // ends with the lambda; if it were held on, the edit sent below could not get it.
  const auto unchanged = [&] {
    auto lock = filesys::LockDocumentForWrite(id);
    return filesys::DocumentUnchangedSinceLocked(id, *read->stamp);
  };
  EXPECT_TRUE(unchanged());
  const std::string edit = fmt::format(
      R"({{"id":"tx-stamp","session":"s","app":"test","timestamp":1,"docId":"{0}",
          "doOperations":[{{"opId":"op-stamp","baseRevision":{1},"action":"update","id":"{2}",
          "block":{{"type":"paragraph","content":[{{"type":"text","text":"typed after the check"}}]}}}}],
          "undoOperations":[]}})",
      id, read->doc->Revision, read->doc->Children[0].ID);
  tarnwick::testing::HttpRequest req{"POST", "/api/transactions", {{"Content-Type", "application/json"}}, edit};
  ASSERT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), req).status, 200);
  EXPECT_FALSE(unchanged()) << "a one-block edit kept the stamp";

  // The lambda refers to this variable, so from here on it compares with the new stamp. The fresh
  // stamp must hold again before the move is tried.
  read = filesys::ReadDocumentStamped(id);
  ASSERT_TRUE(read && read->stamp);
  EXPECT_TRUE(unchanged());
  ASSERT_EQ(Call("PUT", "/api/documents/" + id + "/move", {{"notebook", Notebook("Elsewhere")}}).status, 200);
  EXPECT_FALSE(unchanged()) << "a move kept the stamp";
}

// A restore tells an unchanged document from the bytes of its block store without reading
// it whole; a store changed behind its revision (by hand, by a copy or a sync tool: the
// whole-document file and document.json still agree on the revision) must never pass for
// unchanged, whichever file changed.
TEST_F(BackupTest, ABlockStoreChangedBehindItsRevisionIsRestored) {
  namespace fs = std::filesystem;
  // Replaces the first `from` after `after` in the file.
  const auto replaceIn = [](const fs::path& file, const std::string& from, const std::string& to,
                            const std::string& after = "") {
    // With an empty after the inner find gives 0 and the search covers the whole file. If after is
    // not found, the search starts at npos and finds nothing, which the assertion below reports.
    auto bytes = filesys::ReadFileBytes(file);
    ASSERT_TRUE(bytes) << file;
    const std::size_t at = bytes->find(from, bytes->find(after));
    ASSERT_NE(at, std::string::npos) << from << " not in " << *bytes;
    bytes->replace(at, from.size(), to);
    // Writes past the store, so no revision is raised, which is the situation under test. The
    // stream is a temporary and closes at the end of the statement, so the bytes are in the file
    // before the next read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& doc)> change;
  };
  // The changes cover a top-level block, a nested block, a missing file, the links between blocks
  // and the document's own properties. Each goes to one file, so a comparison that skipped that
  // kind of file would fail its case.
  const std::vector<Case> cases = {
      {"a paragraph's text", [&](const std::string& d) {
         replaceIn(filesys::noteBlockPath(d, d + "-a"), "first words", "other words");
       }},
      {"a nested block's property", [&](const std::string& d) {
         replaceIn(filesys::noteBlockPath(d, d + "-a1"), "\"kept\"", "\"lost\"");
       }},
      {"a block file removed", [&](const std::string& d) { fs::remove(filesys::noteBlockPath(d, d + "-b")); }},
      {"a children list", [&](const std::string& d) {
         // Block a now names b as its child in place of a1. Every block file is still there and
         // readable, so only the shape of the tree gives the change away.
         replaceIn(filesys::noteBlockPath(d, d + "-a"), "\"" + d + "-a1\"", "\"" + d + "-b\"");
       }},
      {"the title in document.json", [&](const std::string& d) {
         // The search begins at "properties", so the title is changed there and not at an earlier
         // place in the file that holds the same text.
         replaceIn(filesys::noteDocumentMetaPath(d), "\"Kept\"", "\"Changed\"", "\"properties\"");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = core::GenerateID();
    // {0} is the new ID, from which the block IDs are made: a holds a1, and b stands beside a. The
    // texts and values here are what the replacements above look for.
    auto tree = core::ParseJSON(fmt::format(
        R"({{"id":"{0}","type":"doc","properties":{{"title":"Kept"}},"children":[
            {{"id":"{0}-a","type":"paragraph","content":[{{"type":"text","text":"first words"}}],
              "children":[{{"id":"{0}-a1","type":"paragraph","properties":{{"mark":"kept"}}}}]}},
            {{"id":"{0}-b","type":"paragraph","content":[{{"type":"text","text":"second"}}]}}]}})",
        id));
    ASSERT_TRUE(tree);
    auto doc = model::BlockFromJSON(std::move(*tree));
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_TRUE(filesys::WriteDocument(*doc));
    core::Json backup = Backup();
    // The case's document is the only one in the store, so the first line is its line.
    const std::string before = Documents().front();
    // The backup's copy, as a restore prepares it, is told unchanged from the bytes.
    core::Json held;
    for (const core::Json& d : backup["documents"]) {
      if (d["id"] == id) held = d;
    }
    auto copy = model::BlockFromJSON(held);
    ASSERT_TRUE(copy);
    // The parsed copy has to be brought to the normal form first, as the comparison is with
    // content that went through the store.
    model::NormalizeDocument(&*copy);
    // Must be true before the change; if the comparison always said no, the false result below
    // would prove nothing.
    ASSERT_TRUE(filesys::StoredDocumentHoldsContent(id, *copy)) << "the bytes were not used at all";

    c.change(id);
    filesys::DocumentCache().Clear();
    // Makes sure that the change reaches a reader at all. Otherwise the final comparison could
    // succeed without the restore having repaired anything.
    ASSERT_NE(Documents().front(), before) << "the change did not show in a read";
    EXPECT_FALSE(filesys::StoredDocumentHoldsContent(id, *copy));
    ASSERT_EQ(Restore(backup).status, 200);
    filesys::DocumentCache().Clear();
    // The line holds the title and all the blocks, so it matches only if the changed file was
    // written back, whichever one it was.
    EXPECT_EQ(Documents().front(), before) << "the restore left the changed store";
    // Removed so that the next case again finds its own document at the front of the list.
    ASSERT_TRUE(filesys::DeleteDocument(id));
  }
}

}  // namespace
}  // namespace tarnwick::api
