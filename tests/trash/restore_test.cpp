// Restore, plan and purge over real HTTP on a fresh workspace: items deleted through their
// own routes come back byte for byte with their events, the tag-name clash and a live item
// answer 409 and keep the entry, the plan lists its issues in order, a failed catalogue
// write leaves the resource's file in the trash, and a restore or purge stopped half way
// is finished by the start-up replay.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "api/resources/pdf_state_transaction.h"
#include "api/workspace_fixture.h"
#include "filesys/fs_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/resource_files.h"
#include "filesys/tags.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "support/trash_payload.h"
#include "trash/files.h"
#include "trash/journal.h"
#include "trash/paths.h"
#include "trash/recovery.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "trash/trash_in.h"
#include "trash_fixture.h"

namespace tarnwick::trash::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::api::testing::WorkspaceTest;

// The requests go through the server's own routes, while the checks read the stores directly, so a
// reply that claims success is held against what is really on disk and in the index. The helpers
// that turn state into text leave out what a restore stamps anew, so a string taken before a
// delete can be compared with one taken after the restore.
class TrashRestoreTest : public WorkspaceTest {
 protected:
  void TearDown() override {
    // The stop is set through a free function and so outlives the fixture. An ASSERT that leaves a
    // test early would otherwise carry it into the next one.
    SetTrashCrashPointForTest(nullptr);
    WorkspaceTest::TearDown();
  }

  // The one entry of the trash with this source id; empty when there is none.
  TrashEntry EntryOf(const std::string& source_id) {
    // The tests use the empty result as the sign that an entry has left the trash:
    // EntryOf(x).ID.empty() means that no entry has x as its source.
    for (const TrashEntry& e : tarnwick::testing::TrashEntries()) {
      if (e.SourceID == source_id) return e;
    }
    return {};
  }
  Reply Restore(const std::vector<std::string>& ids, core::Json extra = core::Json::object()) {
    // The ids are added to the caller's object, so a choice such as tagConflicts travels in the
    // same request body as the ids it is about.
    extra["ids"] = ids;
    return Call("POST", "/api/trash/restore", extra);
  }
  std::vector<TrashOperation> Ops(std::string_view type) {
    std::vector<TrashOperation> out;
    // The empty status lists records in every state, so pending, failed and committed ones all
    // reach the filter by type.
    auto all = ListTrashOperations("");
    EXPECT_TRUE(all);
    for (TrashOperation& op : *all) {
      if (op.Type == type) out.push_back(std::move(op));
    }
    return out;
  }
  // A PDF row with its file under resources/pdf and a reading state of one mind-map layer.
  std::string AddPDF(const std::string& id, const std::string& folder = "") {
    AddResource(id, "a.pdf", folder);
    // The row is read back for its FileName: the file has to lie where the catalogue says, and the
    // caller gets the same name to find the file again after a delete or a restore.
    auto row = index::GetResource(id);
    EXPECT_TRUE(row);
    EXPECT_TRUE(filesys::MakeDirs(filesys::GetResourcePath("pdf", row->FileName).parent_path(), 0755));
    tarnwick::testing::WriteFile(filesys::GetResourcePath("pdf", row->FileName), "%PDF-1.4 bytes of " + id);
    // The annotation, the layer list and the mind map row below all name the layer L1. Deleting
    // the map or the resource therefore touches linked data in several stores, and a restore has
    // to bring the links back together.
    filesys::PDFState state = api::pdfStateFromResource(*row);
    filesys::PDFAnnotation a;
    a.ID = "n1";
    a.ResourceID = id;
    a.LayerID = "L1";
    a.Kind = "note";
    a.PageNumber = 1;
    state.Annotations = std::vector<filesys::PDFAnnotation>{a};
    state.MindmapLayers = std::vector<filesys::PDFMindmapLayer>{{"L1", "Map", ""}};
    state.MindmapRootTitle = "Root";
    // A complete state: a trash-in completes a state's layers (the
    // first becomes active), so an incomplete one would come back completed.
    state.ActiveLayerID = "L1";
    {
      // The state lock covers the save alone; the block releases it before the mind map is
      // created.
      auto lock = filesys::LockPDFState(id);
      EXPECT_TRUE(api::savePDFStateAndRuntimeStores(core::Context::Background(), id,
                                                    api::annotationsFromPDFState(state), state));
    }
    // The id is derived from the resource, so AddPDF("r2") gives a map mm-r2 that a test can
    // delete by its own route while r2 stays live.
    index::Mindmap m;
    m.ID = "mm-" + id;
    m.Name = "Map";
    m.ResourceID = id;
    m.LayerID = "L1";
    EXPECT_TRUE(index::CreateMindmap(m));
    return row->FileName;
  }
  // The reading state as the state routes give it, without its revision and the times the
  // writers stamp.
  std::string StateJSON(const std::string& id) {
    auto row = index::GetResource(id);
    // A missing row or state gives a marker that is no JSON object, so comparing it with a state
    // taken earlier fails the check with a readable text.
    if (!row) return "<no resource>";
    auto s = api::loadPDFStateForResponse(core::Context::Background(), *row);
    if (!s) return "<none>";
    core::Json j = core::ParseJSON(core::EncodeJSON(filesys::ToJSON(*s))).value();
    for (const char* key : {"revision", "createdAt", "updatedAt"}) j.erase(key);
    // The annotation store stamps the time of each save.
    for (core::Json& a : j["annotations"]) {
      a.erase("updatedAt");
      // The stamp is kept twice, on the annotation and in its meta, and both must go. The contains
      // test leaves an annotation without meta as it is.
      if (a.contains("meta")) a["meta"].erase("updatedAt");
    }
    return j.dump();
  }
  // The note files: documents and blocks (the restore's write stamps "updated" and leaves
  // a history entry beside them).
  std::map<std::string, std::string> NoteFiles() {
    std::map<std::string, std::string> out;
    // The result maps each path to its text, so comparing two maps also catches a file that is
    // gone or one that is new.
    for (auto& [path, bytes] : filesys::testing::Snapshot(filesys::DataDir() / "notes")) {
      if (path.find("/history/") != std::string::npos) continue;
      std::string text = bytes;
      // A JSON object is dumped again after its stamps are removed, so its formatting does not
      // count. Whatever does not parse as an object is compared by its raw bytes.
      if (auto j = core::ParseJSON(text); j && j->is_object()) {
        for (const char* key : {"properties", "systemProps"}) {
          if (j->contains(key)) (*j)[key].erase("updated");
        }
        text = j->dump();
      }
      out[path] = text;
    }
    return out;
  }
  // The catalogue fields a restore writes back as they were.
  static std::string RowJSON(const index::Resource& r) {
    return core::Json{{"id", r.ID}, {"kind", r.Kind}, {"name", r.Name}, {"fileName", r.FileName},
                      {"folderId", r.FolderID}, {"createdAt", r.CreatedAt}, {"size", r.Size}}.dump();
  }
};

// Everything is recorded first, then deleted through five routes, then restored by a single
// request and compared with the record. The deletes cover a loose note, a notebook with a note
// inside, a tag, a PDF and a mind map whose PDF stays live.
TEST_F(TrashRestoreTest, DeleteThenRestoreGivesBackEveryByte) {
  const std::string notebook = Notebook("Book");
  const std::string in_book = Create("In the book", notebook);
  const std::string loose = Create("Loose note", "notebook-1");
  auto tag = filesys::CreateTag("Work", "#ff0000", "", "pill");
  ASSERT_TRUE(tag);
  const std::string file_name = AddPDF("r1");
  const std::string mapped = AddPDF("r2");
  const auto notes_before = NoteFiles();
  const std::string tags_before = filesys::TagsToJSON(filesys::ListTags()).dump();
  const std::string r1_state = StateJSON("r1"), r2_state = StateJSON("r2");
  const std::string r1_row = RowJSON(*index::GetResource("r1"));

  // The stream is opened before the first delete, so the events of the restore cannot be sent
  // before anyone listens.
  auto stream = OpenStream();
  ASSERT_EQ(Call("DELETE", "/api/documents/" + loose).status, 200);
  ASSERT_EQ(Call("DELETE", "/api/notebooks/" + notebook + "?mode=all").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/tags/" + tag->ID).status, 200);
  ASSERT_EQ(Call("DELETE", "/api/resources/r1").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/mindmaps/mm-r2").status, 200);
  // These three checks prove that the deletes took effect. Without them the equalities after the
  // restore could hold simply because nothing had changed.
  ASSERT_FALSE(filesys::ReadDocument(in_book));
  ASSERT_FALSE(fs::exists(filesys::GetResourcePath("pdf", file_name)));
  ASSERT_NE(StateJSON("r2"), r2_state) << "the layer left the PDF's state";

  std::vector<std::string> ids;
  for (const TrashEntry& e : tarnwick::testing::TrashEntries()) ids.push_back(e.ID);
  // The five are the two notes, the tag, r1 and the map mm-r2. The bound is a minimum, so an entry
  // for the notebook itself fits as well.
  ASSERT_GE(ids.size(), 5u);
  // The id is kept now because the entry is gone after the restore, and the last file check needs
  // it to name the entry's folder.
  const std::string r1_entry = EntryOf("r1").ID;
  Reply plan = Call("POST", "/api/trash/restore-plan", {{"ids", ids}});
  ASSERT_EQ(plan.status, 200);
  EXPECT_EQ(plan.body["plan"], core::Json::parse(R"({"ok":true,"issues":[]})"));

  Reply r = Restore(ids);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(tarnwick::testing::TrashEntries().empty());
  // One request makes one journal record, however many entries it names.
  ASSERT_EQ(Ops("restore").size(), 1u);
  EXPECT_EQ(Ops("restore")[0].Status, kTrashOpCommitted);

  EXPECT_EQ(NoteFiles(), notes_before) << "every note file, the notebook's among them";
  EXPECT_EQ(filesys::TagsToJSON(filesys::ListTags()).dump(), tags_before);
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::GetResourcePath("pdf", file_name)), "%PDF-1.4 bytes of r1");
  EXPECT_EQ(RowJSON(*index::GetResource("r1")), r1_row);
  EXPECT_EQ(StateJSON("r1"), r1_state) << "the reading state comes back with the resource";
  EXPECT_EQ(StateJSON("r2"), r2_state) << "the mind map's layer is back in its PDF";
  EXPECT_TRUE(index::findEntityPDFMindmap("mm-r2"));
  // The map mm-r1 was never deleted by a request of its own; it belongs to r1. Exactly one row
  // means that the restore neither lost it nor created it twice.
  EXPECT_EQ(index::ListMindmaps("r1")->size(), 1u);
  EXPECT_FALSE(fs::exists(TrashEntryResourceDir(r1_entry)));

  // Reading ends at the mind map's event, so the other three kinds must have arrived in the text
  // read by then.
  std::string text = stream->ReadUntil("mindmap-restored", 5s);
  std::set<std::string> types;
  for (const core::Json& ev : Events(text)) types.insert(ev.value("type", ""));
  for (const char* want : {"document-restored", "tag-restored", "resource-restored", "mindmap-restored"}) {
    EXPECT_TRUE(types.contains(want)) << want << " in " << text;
  }
}

TEST_F(TrashRestoreTest, ATagNameClashAnswers409WithAFreeNameUntilResolved) {
  auto tag = filesys::CreateTag("Work", "", "", "");
  ASSERT_TRUE(tag);
  ASSERT_EQ(Call("DELETE", "/api/tags/" + tag->ID).status, 200);
  // This name clashes with "Work" although it differs in case, in its leading # signs and in the
  // space at its end. The stored name loses the space but keeps the signs, as existingTagName
  // shows below.
  ASSERT_TRUE(filesys::CreateTag("##WORK ", "", "", ""));
  // This takes the first candidate, again without regard to case: "Work(1)" is not free, so the
  // suggestion moves on to "Work(2)".
  ASSERT_TRUE(filesys::CreateTag("work(1)", "", "", ""));
  const std::string id = EntryOf(tag->ID).ID;

  Reply clash = Restore({id});
  ASSERT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body["code"], "tag_restore_name_conflict");
  EXPECT_EQ(clash.body["error"], "tag name conflict");
  EXPECT_EQ(clash.body["conflict"]["entryId"], id);
  EXPECT_EQ(clash.body["conflict"]["sourceId"], tag->ID);
  EXPECT_EQ(clash.body["conflict"]["name"], "Work");
  EXPECT_EQ(clash.body["conflict"]["existingTagName"], "##WORK");
  EXPECT_EQ(clash.body["conflict"]["suggestedName"], "Work(2)") << "the first candidate is taken, the case kept";
  // A rename to a blank name counts as no answer to the clash, so the reply is the same 409 as
  // before.
  EXPECT_EQ(Restore({id}, {{"tagConflicts", {{id, {{"action", "rename"}, {"name", "  "}}}}}}).status, 409);
  EXPECT_TRUE(Ops("restore").empty()) << "nothing is written before every entry passed";
  EXPECT_FALSE(EntryOf(tag->ID).ID.empty());

  // A chosen name that is itself taken gets past the clash check and fails while the tag is
  // written. That is why the reply is 500 and not 409, and why a failed record exists now where
  // the refusals above left none.
  Reply taken = Restore({id}, {{"tagConflicts", {{id, {{"action", "rename"}, {"name", "work(1)"}}}}}});
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.body["error"], "tag \"work(1)\" already exists");
  EXPECT_EQ(Ops("restore").at(0).Status, kTrashOpFailed);

  // The spaces around the chosen name are trimmed, and the tag comes back under its old id with
  // the new name.
  Reply renamed = Restore({id}, {{"tagConflicts", {{id, {{"action", "rename"}, {"name", " Work(2) "}}}}}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto back = filesys::GetTag(tag->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "Work(2)");
  EXPECT_TRUE(EntryOf(tag->ID).ID.empty());
}

TEST(TrashTagSuggestion, TakesTheFirstFreeCandidateElseTheRecoveredMark) {
  std::vector<filesys::Tag> live;
  // A blank name falls back to a default word, which is then numbered like any other name.
  EXPECT_EQ(suggestRestoredTagName("  ", live), "标签(1)");
  // The live names are "#x(1)" to "#x(999)", which block "X(1)" to "X(999)" because the sign and
  // the case are ignored. With all 999 numbers taken the search ends and the suffix without a
  // number is used.
  for (int n = 1; n <= 999; ++n) live.push_back({"t" + std::to_string(n), "#x(" + std::to_string(n) + ")"});
  EXPECT_EQ(suggestRestoredTagName("X", live), "X-恢复");
  // Index 499 holds the tag with number 500, so that number becomes the first free one.
  live.erase(live.begin() + 499);
  EXPECT_EQ(suggestRestoredTagName("X", live), "X(500)");
}

TEST_F(TrashRestoreTest, RestoringOverALiveItemAnswers409AndKeepsTheEntry) {
  const std::string doc = Create("Kept");
  ASSERT_EQ(Call("DELETE", "/api/documents/" + doc).status, 200);
  const TrashEntry entry = EntryOf(doc);
  ASSERT_FALSE(entry.ID.empty());
  // The same id written again meanwhile.
  core::Json payload = tarnwick::testing::TrashPayload(entry);
  auto again = model::BlockFromJSON(payload["document"]);
  ASSERT_TRUE(again);
  // The other title tells the two versions apart: the checks below can see that neither the
  // refused request nor the replay overwrote the live note.
  again->Properties["title"] = "Written meanwhile";
  ASSERT_TRUE(filesys::WriteDocument(*again));

  Reply r = Restore({entry.ID});
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body["code"], "id_conflict");
  EXPECT_EQ(r.body["error"], "同 ID 笔记已存在");
  EXPECT_EQ(r.body["issue"]["entryId"], entry.ID);
  EXPECT_EQ(EntryOf(doc).ID, entry.ID) << "the entry stays in the trash";
  EXPECT_TRUE(Ops("restore").empty());
  EXPECT_EQ(Title(doc), "Written meanwhile");

  // The start-up replay keeps the skip: the record is finished and the entry leaves.
  auto op = BeginTrashOperation("restore", {entry.ID}, std::nullopt);
  // The record is begun by hand because the route refuses this entry before it writes one. The
  // replay has nobody to ask, so it leaves the live note alone and still finishes the record.
  ASSERT_TRUE(op);
  recoverPendingTrashOperations();
  EXPECT_EQ(loadTrashOperationLocked(op->ID)->Status, kTrashOpCommitted);
  EXPECT_TRUE(EntryOf(doc).ID.empty());
  EXPECT_EQ(Title(doc), "Written meanwhile");
}

TEST_F(TrashRestoreTest, ThePlanListsEachKindsIssuesInOrder) {
  // A resource whose id is live again, whose folder is gone and whose file is missing.
  AddPDF("r1", "f-gone");
  ASSERT_EQ(Call("DELETE", "/api/resources/r1").status, 200);
  const TrashEntry res = EntryOf("r1");
  // The id is live again, now without a folder, while the trashed snapshot still names f-gone.
  // With its file deleted on the next line, this one entry raises three issues: the id, the parent
  // and the file, in that order.
  AddResource("r1", "again.pdf", "");
  ASSERT_TRUE(DeleteTrashResourceFile(textFold(tarnwick::testing::TrashPayload(res), "trashFileName")));
  // A folder that exists again, under a parent that is gone.
  index::Folder f;
  f.ID = "f1";
  f.Name = "F";
  f.ParentID = "p-gone";
  ASSERT_TRUE(AppendTrashEntry(Entry("e-folder", "folder", "F", "", core::EncodeJSON(core::Json{{"folder", index::ToJSON(f)}}))));
  // Creating the folder after its entry was appended makes the id clash, and p-gone never existed,
  // so this entry raises two issues.
  ASSERT_TRUE(index::CreateFolder(f));
  ASSERT_TRUE(AppendTrashEntry(Entry("e-bad", "note", "bad", "", "{not json")));
  ASSERT_TRUE(AppendTrashEntry(Entry("e-odd", "elsewhere", "odd", "")));
  ASSERT_TRUE(AppendTrashEntry(Entry("e-note", "note", "n", "", R"({"document":{"id":"../x","type":"NoteBook"}})")));

  Reply plan = Call("POST", "/api/trash/restore-plan", {{"ids", {res.ID, "e-folder", "e-bad", "e-odd", "e-note", "nope"}}});
  ASSERT_EQ(plan.status, 200) << plan.body;
  std::vector<std::string> got;
  for (const core::Json& i : plan.body["plan"]["issues"]) {
    got.push_back(i["entryId"].get<std::string>() + ":" + i["code"].get<std::string>() + ":" +
                  i.value("message", "") + ":" + i.value("resolutions", core::Json::array()).dump());
  }
  // The resource gives three issues and the folder two, which leaves one for the other four ids
  // together. An unknown id such as "nope" therefore does not make the plan fail.
  ASSERT_EQ(got.size(), 6u) << plan.body;
  // The last issue is checked apart by its code alone, so its message is not pinned here. It
  // offers no resolutions, as the check below shows.
  got.pop_back();
  EXPECT_EQ(got, (std::vector<std::string>{
                     res.ID + ":id_conflict:同 ID 资源已存在:[\"skip\",\"restoreWithNewId\"]",
                     res.ID + ":missing_parent:资源所属文件夹不存在:[\"restoreToRoot\",\"skip\"]",
                     res.ID + ":missing_resource_file:回收站资源文件缺失:[\"restoreMetadataOnly\",\"skip\"]",
                     "e-folder:id_conflict:同 ID 文件夹已存在:[\"skip\",\"restoreWithNewId\"]",
                     "e-folder:missing_parent:父文件夹不存在:[\"restoreToRoot\",\"skip\"]",
                 }));
  EXPECT_EQ(plan.body["plan"]["issues"][5]["code"], "damaged_snapshot");
  EXPECT_FALSE(plan.body["plan"]["issues"][5].contains("resolutions"));
  EXPECT_EQ(plan.body["plan"]["ok"], false);
  // An empty list is a valid question with a clean answer, while ids given as a string is a bad
  // request.
  EXPECT_EQ(Call("POST", "/api/trash/restore-plan", {{"ids", core::Json::array()}}).body,
            core::Json::parse(R"({"ok":true,"plan":{"ok":true,"issues":[]}})"));
  EXPECT_EQ(Call("POST", "/api/trash/restore-plan", {{"ids", "x"}}).status, 400);
}

TEST_F(TrashRestoreTest, AFailedCatalogueWriteMovesTheFileBackIntoTheTrash) {
  const std::string file_name = AddPDF("r1");
  ASSERT_EQ(Call("DELETE", "/api/resources/r1").status, 200);
  const TrashEntry entry = EntryOf("r1");
  const std::string trash_file = textFold(tarnwick::testing::TrashPayload(entry), "trashFileName");
  {
    std::lock_guard lock(index::DBMutex());
    // The trigger makes SQLite refuse each new row in resources, so the restore fails at its
    // catalogue write. The mutex is held only for this statement and is free again before the
    // request runs.
    index::DB()->exec("CREATE TRIGGER refuse BEFORE INSERT ON resources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  Reply failed = Restore({entry.ID});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(TrashResourceFileExists(trash_file)) << "the file is back in the trash";
  EXPECT_FALSE(fs::exists(filesys::GetResourcePath("pdf", file_name)));
  EXPECT_EQ(EntryOf("r1").ID, entry.ID);
  {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec("DROP TRIGGER refuse");
  }
  ASSERT_EQ(Restore({entry.ID}).status, 200) << "and it can be restored again";
  EXPECT_EQ(tarnwick::testing::ReadFile(filesys::GetResourcePath("pdf", file_name)), "%PDF-1.4 bytes of r1");
}

TEST_F(TrashRestoreTest, AResourceStoppedBetweenItsFileAndItsRecordIsFinishedAtStart) {
  const std::string file_name = AddPDF("r1");
  ASSERT_EQ(Call("DELETE", "/api/resources/r1").status, 200);
  const TrashEntry entry = EntryOf("r1");
  const fs::path target = filesys::GetResourcePath("pdf", file_name);
  // What a restore stopped after the move left: the digest, the file at its place, no
  // record (the server binary is killed there in the process test).
  const std::string trash_file = textFold(tarnwick::testing::TrashPayload(entry), "trashFileName");
  const fs::path trashed = *resolveTrashFilePath(trash_file);
  // The digest has to be taken before the next call, which moves the file out of the trash.
  tarnwick::testing::WriteFile(trashed.parent_path() / ".restore.sha256", *fileSHA256(trashed));
  ASSERT_TRUE(RestoreTrashResourceFile(trash_file, target));
  // The file at the target now no longer matches the digest, so the replay must not adopt it: the
  // record fails and no row is created.
  tarnwick::testing::WriteFile(target, "other bytes");
  auto op = BeginTrashOperation("restore", {entry.ID}, std::nullopt);
  recoverPendingTrashOperations();
  EXPECT_EQ(loadTrashOperationLocked(op->ID)->Status, kTrashOpFailed) << "a file of other bytes is not taken";
  EXPECT_FALSE(index::GetResource("r1"));

  tarnwick::testing::WriteFile(target, "%PDF-1.4 bytes of r1");
  // The first record is finished as failed, so a new one is begun for the second replay. The
  // digest file is not written again, so this replay works with what the first one left.
  op = BeginTrashOperation("restore", {entry.ID}, std::nullopt);
  recoverPendingTrashOperations();
  EXPECT_EQ(loadTrashOperationLocked(op->ID)->Status, kTrashOpCommitted);
  EXPECT_TRUE(index::GetResource("r1"));
  EXPECT_TRUE(EntryOf("r1").ID.empty());
}

TEST_F(TrashRestoreTest, AStoppedRestoreOrPurgeIsReplayedAtStart) {
  const std::string a = Create("A"), b = Create("B");
  ASSERT_EQ(Call("DELETE", "/api/documents/" + a).status, 200);
  ASSERT_EQ(Call("DELETE", "/api/documents/" + b).status, 200);
  const std::string ea = EntryOf(a).ID, eb = EntryOf(b).ID;
  // The stop comes once the first entry is restored: a is live again, b is not, and the record
  // stays pending although the request answered 500.
  SetTrashCrashPointForTest([](std::string_view step) { return step == "restore-entry"; });
  EXPECT_EQ(Restore({ea, eb}).status, 500);
  SetTrashCrashPointForTest(nullptr);
  EXPECT_TRUE(filesys::ReadDocument(a));
  EXPECT_FALSE(filesys::ReadDocument(b));
  ASSERT_EQ(Ops("restore").at(0).Status, kTrashOpPending);
  // Note a is already live when the replay runs. Its id must count as done and not as a conflict,
  // or the record could not be committed.
  recoverPendingTrashOperations();
  EXPECT_EQ(Ops("restore").at(0).Status, kTrashOpCommitted);
  EXPECT_TRUE(filesys::ReadDocument(b));
  EXPECT_TRUE(tarnwick::testing::TrashEntries().empty());

  AddPDF("r1");
  ASSERT_EQ(Call("DELETE", "/api/resources/r1").status, 200);
  const TrashEntry res = EntryOf("r1");
  SetTrashCrashPointForTest([](std::string_view step) { return step == "purge-begun"; });
  // The blank and the dots are mixed in because, used as folder names, they would point at the
  // trash's resource folder itself or at its parent. The check below that TrashResourceDir still
  // exists covers them.
  EXPECT_EQ(Call("POST", "/api/trash/delete", {{"ids", {res.ID, " ", ".", ".."}}}).status, 500);
  SetTrashCrashPointForTest(nullptr);
  EXPECT_TRUE(fs::exists(TrashEntryResourceDir(res.ID)));
  recoverPendingTrashOperations();
  EXPECT_EQ(Ops("purge").at(0).Status, kTrashOpCommitted);
  EXPECT_FALSE(fs::exists(TrashEntryResourceDir(res.ID))) << "the trashed file and its folder are gone";
  EXPECT_TRUE(fs::exists(TrashResourceDir()));
  EXPECT_TRUE(tarnwick::testing::TrashEntries().empty());

  // A purge of ids not in the trash still journals; a restore of them writes nothing.
  EXPECT_EQ(Call("POST", "/api/trash/delete", {{"ids", {"nope"}}}).body, core::Json({{"ok", true}}));
  // The second record is the purge of "nope"; the first is the one the replay finished.
  EXPECT_EQ(Ops("purge").size(), 2u);
  EXPECT_EQ(Restore({"nope"}).body, core::Json({{"ok", true}}));
  EXPECT_EQ(Ops("restore").size(), 1u);
}

TEST_F(TrashRestoreTest, MindmapCardsGoIntoTheTrashAndBackIntoTheirLayer) {
  AddPDF("r1");
  // The card's note, and an ordinary note a client names as the card's.
  const std::string card_note = Create("Card note");
  auto doc = filesys::ReadDocument(card_note);
  ASSERT_TRUE(doc);
  // This property is what marks a note as a card's own. The plain note lacks it, and so it
  // survives although the client names it.
  doc->Properties["card_note_source_type"] = "pdf_mindmap_card";
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  const std::string plain = Create("Plain note");
  const std::string long_title(100 * 3, 'x');
  // The input is untidy on purpose: ids with spaces around them, a blank map name, a source type
  // in capitals, repeated and empty children, and an edge to a node that does not exist. The raw
  // strings are broken only to insert the ids of the two notes.
  core::Json cards = core::Json::parse(R"([
    {"mindmapId": " L1 ", "mindmapName": " ", "sourceDocTitle": "Book",
     "node": {"id": " c1 ", "title": "Card one", "cardDocumentId": ")" + card_note + R"("},
     "nodeRaw": {"id": "c1", "kind": "note", "pageNumber": 1, "parentId": "n1", "odd": {"kept": [1, 2]}},
     "sourceRef": {"type": " PDF ", "resourceId": "r1"},
     "edges": [{"id": "e1", "fromId": "n1", "toId": "c1"}, {"id": "e2", "fromId": "c1", "toId": "gone"}],
     "childrenIds": [" a ", "", "a", "b"], "x": -3.9, "collapsed": true},
    {"mindmapId": "L1", "node": {"id": "c2", "title": "Card two"},
     "sourceRef": {"cardDocumentId": ")" + plain + R"("},
     "noteDocument": {"notebookId": "", "document": {"id": ")" + plain + R"("}}}
  ])");
  // The first card is good and the second has a blank mindmapId. The whole request is refused, so
  // the good card is not stored either.
  EXPECT_EQ(Call("POST", "/api/trash/mindmap-cards", {{"cards", {cards[0], {{"mindmapId", " "}, {"node", {{"id", "x"}}}}}}})
                .body["error"], "mindmapId and node.id required");
  EXPECT_TRUE(tarnwick::testing::TrashEntries().empty()) << "nothing is written for a refused request";

  Reply put = Call("POST", "/api/trash/mindmap-cards", {{"cards", cards}});
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_EQ(put.body["items"].size(), 2u);
  const core::Json& item = put.body["items"][0];
  EXPECT_EQ(item["subtype"], "noteMindmapCard");
  EXPECT_EQ(item["groupId"], "L1");
  // A blank map name is replaced by a default title, which then also appears in the description
  // before the source document's title.
  EXPECT_EQ(item["groupTitle"], "未命名思维导图");
  EXPECT_EQ(item["description"], "来自：未命名思维导图 / Book");
  EXPECT_FALSE(filesys::ReadDocument(card_note)) << "the card note read by the server is deleted";
  EXPECT_TRUE(filesys::ReadDocument(plain)) << "a note the client named is not a card note and stays";

  const TrashEntry entry = EntryOf("c1");
  core::Json payload = tarnwick::testing::TrashPayload(entry);
  EXPECT_EQ(payload["nodeRaw"]["odd"], core::Json::parse(R"({"kept":[1,2]})")) << "raw members pass untouched";
  // The position is cut towards zero: -3.9 becomes -3, where rounding down would give -4.
  EXPECT_EQ(payload["node"]["mapX"], -3);
  // The ids are trimmed first, then empty and repeated ones are dropped, so " a " and "a" count as
  // one child.
  EXPECT_EQ(payload["node"]["childrenIds"], core::Json::parse(R"(["a","b"])"));
  EXPECT_EQ(payload["node"]["collapsed"], true);
  EXPECT_EQ(payload["node"]["childrenCollapsed"], true);
  // The client sent no noteDocument for this card; the server read the note named by
  // cardDocumentId and put it into the entry.
  EXPECT_EQ(payload["noteDocument"]["document"]["id"], card_note);

  Reply plan = Call("POST", "/api/trash/restore-plan", {{"ids", {entry.ID}}});
  EXPECT_EQ(plan.body["plan"]["issues"], core::Json::array()) << "the card's layer L1 is still in its PDF";

  auto stream = OpenStream();
  Reply back = Restore({entry.ID});
  ASSERT_EQ(back.status, 200) << back.body;
  auto row = index::GetResource("r1");
  auto state = api::loadPDFStateForResponse(core::Context::Background(), *row);
  ASSERT_TRUE(state);
  std::vector<std::string> got;
  // Each annotation is written as id@layer^parent. The card returns under n1, the annotation that
  // AddPDF made, which has no parent itself.
  for (const auto& a : *state->Annotations) got.push_back(a.ID + "@" + a.LayerID + "^" + a.ParentID);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c1@L1^n1", "n1@L1^"}));
  ASSERT_TRUE(state->MindmapEdges);
  // Of the card's two edges, e1 joins n1 and c1, which both exist, while e2 leads to "gone".
  ASSERT_EQ(state->MindmapEdges->size(), 1u) << "an edge to an annotation that is not there is dropped";
  EXPECT_EQ((*state->MindmapEdges)[0].ID, "e1");
  EXPECT_TRUE(filesys::ReadDocument(card_note)) << "the card's note comes back";
  std::string text = stream->ReadUntil("mindmap-card-restored", 5s);
  std::vector<std::string> seen;
  for (const core::Json& ev : Events(text)) seen.push_back(ev.value("type", "") + ":" + ev.value("resourceId", ""));
  ASSERT_GE(seen.size(), 2u) << text;
  // The order of the last two events is fixed: the relation update comes before the card's own
  // event. The size check above keeps end() - 2 inside the vector.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"relation-updated:note-mindmaps", "mindmap-card-restored:L1"}))
      << text;

  // A card of any other source has nothing to go back into.
  const TrashEntry other = EntryOf("c2");
  // This card's source has no PDF type and names no resource, so the plan reports a missing mind
  // map and the restore is refused.
  plan = Call("POST", "/api/trash/restore-plan", {{"ids", {other.ID}}});
  EXPECT_EQ(plan.body["plan"]["issues"][0]["code"], "missing_mindmap");
  EXPECT_EQ(Restore({other.ID}).body["error"], "note mindmap cards have been removed");
}

}  // namespace
}  // namespace tarnwick::trash::testing
