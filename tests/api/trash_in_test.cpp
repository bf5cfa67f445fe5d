// The delete routes through the trash over real HTTP: one entry and one committed "delete"
// record per route, with the entry's payload; a folder deleted with everything in it goes
// in innermost first; and failed moves that leave the item whole where it was.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "api/pdf_resource_fixture.h"
#include "api/resources/pdf_state_transaction.h"
#include "filesys/resource_files.h"
#include "index/connection.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "support/trash_payload.h"
#include "trash/journal.h"
#include "trash/paths.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;

// The tests delete over HTTP, then look at what the delete left behind: entries in the trash,
// records in the journal, and the index rows. SQL triggers make a chosen step of a delete fail.
class TrashInRoutesTest : public testing::PDFResourceTest {
 protected:
  // The server runs in this process and shares the index connection, so a direct statement takes
  // the mutex too. The lock ends with the call, so a handler that needs it is not held up during a
  // later request.
  void Sql(const std::string& sql) {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec(sql);
  }
  // A journal that cannot be read marks the test failed and yields an empty list, so callers can
  // go on to their size checks without touching a missing value.
  std::vector<trash::TrashOperation> Records() {
    auto ops = trash::ListTrashOperations("");
    EXPECT_TRUE(ops);
    return ops ? *ops : std::vector<trash::TrashOperation>{};
  }
  // The payload is stored as JSON text. Text that does not parse gives an empty value, so the
  // caller's comparison fails instead of the parse.
  static core::Json RecordPayload(const trash::TrashOperation& op) {
    auto j = core::ParseJSON(op.Payload);
    return j ? *j : core::Json();
  }
  // The base revision is asked for anew on each call, so a second node can follow the first even
  // though saving that one may have changed it.
  std::string PostNode(const std::string& id, const std::string& layer) {
    core::Json node{{"id", id}, {"kind", "highlight"}, {"pageNumber", 1}, {"title", "t-" + id}, {"layerId", layer}, {"mapX", 1}};
    auto r = Call("POST", "/api/pdf/" + id_ + "/mindmap/nodes", {{"node", node}, {"baseRevision", Base()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return id;
  }
  // Callers post a node on the layer first, so the map is made over a layer that already has
  // content.
  std::string Mindmap(const std::string& layer) {
    auto made = Call("POST", "/api/mindmaps", {{"name", "Map " + layer}, {"resourceId", id_}, {"layerId", layer}});
    EXPECT_EQ(made.status, 200) << made.body;
    return made.body["mindmap"].value("id", "");
  }
  std::string Folder(const std::string& name, const std::string& parent = "") {
    core::Json body{{"name", name}};
    // A top-level folder is sent without any "parentId" key, not with an empty one.
    if (!parent.empty()) body["parentId"] = parent;
    auto r = Call("POST", "/api/folders", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["folder"].value("id", "");
  }
};

TEST_F(TrashInRoutesTest, EachDeleteRouteLeavesOneEntryAndOneCommittedRecord) {
  struct Case {
    std::string kind;
    std::function<std::string()> make;  // the item's id
    std::string route;                  // with ":id" for the id
    std::vector<std::string> payload_keys;
  };
  // The items are described by callbacks and made inside the loop, so each one is created after
  // the trash was cleared for its case.
  const std::vector<Case> cases = {
      {"note", [&] { return Create("A note"); }, "/api/documents/:id", {"notebookId", "document"}},
      {"tag",
       [&] {
         auto r = Call("POST", "/api/tags", {{"name", "work"}, {"color", "#123"}});
         return r.body["tag"].value("id", "");
       },
       "/api/tags/:id",
       {"tag"}},
      {"folder", [&] { return Folder("Papers"); }, "/api/folders/:id", {"folder"}},
      {"resource", [&] { return MakePDF("pdf2"); }, "/api/resources/:id", {"resource", "trashFileName"}},
      {"mindmap",
       [&] {
         // The node gives layer L1 something to cut, which the entry then has to carry as
         // "pdfState".
         PostNode("n1", "L1");
         return Mindmap("L1");
       },
       "/api/mindmaps/:id",
       {"mindmap", "pdfState"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears what the previous case left. The counts of exactly one entry and one record below
    // depend on it, since all five cases share one data directory.
    fs::remove_all(trash::TrashDir());
    const std::string id = c.make();
    ASSERT_FALSE(id.empty());
    std::string route = c.route;
    // Swaps the three characters ":id" for the real id: with id "x7", "/api/tags/:id" becomes
    // "/api/tags/x7". A route in the table must contain ":id", or replace throws on the position
    // find returns.
    route.replace(route.find(":id"), 3, id);
    auto del = Call("DELETE", route);
    ASSERT_EQ(del.status, 200) << del.body;

    auto list = Call("GET", "/api/trash");
    ASSERT_EQ(list.body["items"].size(), 1u) << list.body;
    const core::Json item = list.body["items"][0];
    EXPECT_EQ(item["kind"], c.kind);
    EXPECT_EQ(item["sourceId"], id);
    auto detail = Call("GET", "/api/trash/" + item["id"].get<std::string>());
    ASSERT_EQ(detail.status, 200);
    const core::Json payload = detail.body["snapshot"]["payload"];
    // Checks that the keys are present, not what they hold; the payload is printed when one is
    // absent.
    for (const std::string& key : c.payload_keys) EXPECT_TRUE(payload.contains(key)) << key << " in " << payload;

    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Type, "delete");
    EXPECT_EQ(records[0].Status, "committed");
    // The record names its entry by id, which ties the journal to the trash: exactly one id, and
    // the same one the list route returned.
    EXPECT_EQ(records[0].EntryIDs, std::vector<std::string>{item["id"].get<std::string>()});
    EXPECT_EQ(RecordPayload(records[0])["kind"], c.kind);
    EXPECT_EQ(RecordPayload(records[0])["sourceId"], id);
  }
  // The resource's file lies in the trash under the entry's folder; the row is gone.
  EXPECT_FALSE(index::GetResource("pdf2"));
  EXPECT_FALSE(fs::exists(filesys::GetResourcePath("pdf", "pdf2-a.pdf")));
}

TEST_F(TrashInRoutesTest, AFolderDeletedWithAllGoesInInnermostFirst) {
  const std::string top = Folder("Top");
  const std::string sub = Folder("Sub", top);
  AddResource("r-inner", "inner.pdf", sub);
  ASSERT_EQ(Call("DELETE", "/api/folders/" + top + "?mode=all").status, 200);

  const auto records = Records();  // oldest first
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> order;
  for (const auto& op : records) {
    EXPECT_EQ(op.Status, "committed");
    order.push_back(RecordPayload(op)["sourceId"]);
  }
  // The resource lies in Sub and Sub lies in Top, so each item is recorded before the folder that
  // held it.
  EXPECT_EQ(order, (std::vector<std::string>{"r-inner", sub, top}));
  auto list = Call("GET", "/api/trash?sort=deletedAt&direction=asc");
  ASSERT_EQ(list.body["items"].size(), 3u);
  // Sorted by ascending deletion time, item 0 is the resource; items 1 and 2 are the two folders,
  // whose payloads are looked at here.
  for (int i = 1; i < 3; ++i) {
    const std::string id = list.body["items"][i]["id"];
    const core::Json payload = Call("GET", "/api/trash/" + id).body["snapshot"]["payload"];
    // The folder's content left it before it went itself.
    EXPECT_FALSE(payload.contains("resourceIds")) << payload;
    EXPECT_FALSE(payload.contains("childFolderIds")) << payload;
  }
}

// Three failures, each at a later step of the delete, must all end in the same state: row, file
// and annotations as before, no entry, and a failed record.
TEST_F(TrashInRoutesTest, AFailedResourceTrashInLeavesTheResourceWhole) {
  const fs::path file = filesys::GetResourcePath("pdf", "pdf1-a.pdf");
  // Runs the delete and checks the outcome. Records pile up over the three scenes and are listed
  // oldest first, so the last one belongs to the delete just made.
  auto expectWhole = [&](const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(Call("DELETE", "/api/resources/" + id_).status, 404);
    EXPECT_TRUE(index::GetResource(id_));
    // Comparing the bytes shows that the file itself is back in place, not merely that some file
    // exists under its name.
    EXPECT_EQ(tarnwick::testing::ReadFile(file), "%PDF-1.4\n%%EOF\n");
    EXPECT_TRUE(tarnwick::testing::TrashEntries().empty());
    const auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Status, "failed");
  };
  filesys::PDFAnnotation a;
  a.ID = "a1";
  a.ResourceID = id_;
  a.Kind = "highlight";
  a.PageNumber = 1;
  ASSERT_TRUE(index::SavePDFAnnotations(id_, {a}));
  auto annotationsKept = [&] {
    auto left = index::ListPDFAnnotations(id_);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
  };
  {
    // No entry can be stored: the file moved into the trash comes back.
    tarnwick::testing::WriteFile(trash::TrashEntriesDir(), "not a folder");
    expectWhole("entry not stored");
    // The blocking file must go before the next scene, so that its delete gets past this step and
    // fails at the trigger instead.
    fs::remove(trash::TrashEntriesDir());
  }
  {
    // The row cannot be deleted: the annotations, which go after it, are still there.
    Sql("CREATE TRIGGER keep_row BEFORE DELETE ON resources BEGIN SELECT RAISE(ABORT, 'refused'); END");
    expectWhole("row not deleted");
    annotationsKept();
    Sql("DROP TRIGGER keep_row");
  }
  {
    // The annotations cannot be cleared once the row is gone: row and annotations return.
    Sql("CREATE TRIGGER keep_annotations BEFORE UPDATE ON pdf_annotations BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Sql("CREATE TRIGGER keep_annotations_rows BEFORE DELETE ON pdf_annotations BEGIN SELECT RAISE(ABORT, 'refused'); END");
    expectWhole("annotations not cleared");
    annotationsKept();
  }
}

// The map's layer is cut from the PDF state as part of the delete, so when the map's row is
// refused, the state has to show both layers' nodes again.
TEST_F(TrashInRoutesTest, AMindmapWhoseRecordCannotBeDeletedKeepsItsLayer) {
  PostNode("n1", "L1");
  PostNode("n2", "L2");
  const std::string mid = Mindmap("L1");
  Sql("CREATE TRIGGER keep_maps BEFORE DELETE ON mindmaps BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(Call("DELETE", "/api/mindmaps/" + mid).status, 500);

  EXPECT_TRUE(index::findEntityPDFMindmap(mid));
  auto row = index::GetResource(id_);
  ASSERT_TRUE(row);
  auto state = loadPDFStateForResponse(core::Context::Background(), *row);
  ASSERT_TRUE(state);
  std::set<std::string> nodes, layers;
  // A list absent from the state counts as empty, so a lost list shows up as a wrong set in the
  // checks below. Sets also make the order of nodes irrelevant.
  for (const auto& n : state->Annotations.value_or(std::vector<filesys::PDFAnnotation>{})) nodes.insert(n.ID);
  for (const auto& l : state->MindmapLayers.value_or(std::vector<filesys::PDFMindmapLayer>{})) layers.insert(l.ID);
  EXPECT_EQ(nodes, (std::set<std::string>{"n1", "n2"}));
  EXPECT_TRUE(layers.contains("L1"));
  EXPECT_TRUE(tarnwick::testing::TrashEntries().empty());
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, "failed");
}

// Two layers with one node each show both sides of the cut: n1 must turn up in the entry and n2
// must stay in the document.
TEST_F(TrashInRoutesTest, TrashingAMindmapCutsExactlyItsLayer) {
  PostNode("n1", "L1");
  PostNode("n2", "L2");
  const std::string mid = Mindmap("L1");
  ASSERT_EQ(Call("DELETE", "/api/mindmaps/" + mid).status, 200);
  auto rt = Call("GET", "/api/pdf/" + id_ + "/mindmap");
  std::set<std::string> nodes;
  for (const auto& n : rt.body["nodes"]) nodes.insert(n.value("id", ""));
  EXPECT_EQ(nodes, (std::set<std::string>{"n2"}));
  EXPECT_EQ(rt.body["activeLayerId"], "L2") << "the cut layer was the active one";
  auto entries = tarnwick::testing::TrashEntries();
  ASSERT_EQ(entries.size(), 1u);
  const core::Json state = tarnwick::testing::TrashPayload(entries[0])["pdfState"];
  ASSERT_EQ(state["annotations"].size(), 1u);
  EXPECT_EQ(state["annotations"][0]["id"], "n1");
  // The document has moved on to L2, while the entry keeps L1 as the active layer from before the
  // cut.
  EXPECT_EQ(state["activeLayerId"], "L1");
}

// The record exists although there was nothing to move, and it carries the same error text as the
// reply.
TEST_F(TrashInRoutesTest, AnUnknownMindmapLeavesAFailedRecord) {
  EXPECT_EQ(Call("DELETE", "/api/mindmaps/nope").body["error"], "file does not exist");
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, "failed");
  EXPECT_EQ(records[0].Error, "file does not exist");
}

}  // namespace
}  // namespace tarnwick::api
