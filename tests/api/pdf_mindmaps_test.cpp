// The PDF mind-map routes over real HTTP: the runtime reply and its shaping, the write
// gate and its 409, node and edge edits with what they unhook, the named stores beside the
// "default" one, and writers racing one PDF's mind map.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "api/pdf_resource_fixture.h"
#include "core/atomic_write.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/store.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;

// Sends requests to the mind-map routes of the fixture's PDF and checks both the replies and what
// lands on disk. The posting helpers read the PDF state's current revision through Base() just
// before they send, so they pass the write gate; cases that test the gate build their requests by
// hand. State that no route here sets is saved straight to the mind-map file first, and later
// requests must cope with it. Two revisions run side by side: the PDF state's, which the gate
// compares, and the mind-map file's own, reported as mindmapRevision.
class PDFMindmapRoutesTest : public testing::PDFResourceTest {
 protected:
  std::string Root() { return "/api/pdf/" + id_; }
  // The extra fields are assigned after the defaults, so an extra with the same key wins: passing
  // {"pageNumber", 2} would replace the 1. Without a field such as mapX or submap the node exists
  // but is not placed on the map, which decides whether its layer is listed.
  static core::Json Node(const std::string& id, core::Json extra = core::Json::object()) {
    core::Json n{{"id", id}, {"kind", "highlight"}, {"pageNumber", 1}, {"title", "t-" + id}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
  }
  Reply PostNode(const core::Json& node) {
    return Call("POST", Root() + "/mindmap/nodes", {{"node", node}, {"baseRevision", Base()}});
  }
  Reply PostEdge(const core::Json& edge) {
    return Call("POST", Root() + "/mindmap/edges", {{"edge", edge}, {"baseRevision", Base()}});
  }
  // Parses the file afresh on every call, so a value kept from an earlier call is a snapshot to
  // compare with. The result is dereferenced unchecked: the file must exist, which means some
  // write has to come first.
  core::Json File() { return *core::ParseJSON(tarnwick::testing::ReadFile(filesys::PDFMindmapStatePath(id_))); }
  // The pointer leads into the given document, or is null when no store has the id. Keep the
  // document in a variable while using it, or copy the store within the same expression, as
  // *Store(File(), "default") does below.
  static const core::Json* Store(const core::Json& file, const std::string& id) {
    for (const auto& m : file["mindmaps"]) {
      if (m["mindmapId"] == id) return &m;
    }
    return nullptr;
  }
  // The PDF's annotations without their update times, which every save of the whole
  // set stamps anew.
  core::Json Annotations() {
    // This works on a copy of the reply. The update time sits both on the annotation and inside
    // its meta, and either one left in would make two otherwise equal sets differ.
    core::Json list = Call("GET", Root() + "/annotations").body["annotations"];
    for (auto& a : list) {
      a.erase("updatedAt");
      if (a.contains("meta")) a["meta"].erase("updatedAt");
    }
    return list;
  }
  // Nodes, edges and layers carry "id" and stores carry "mindmapId", so the second is the fallback
  // for the first. An entry with neither adds an empty string, which keeps the result as long as
  // the list and in its order.
  static std::vector<std::string> IDs(const core::Json& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.value("id", x.value("mindmapId", "")));
    return out;
  }
};

TEST_F(PDFMindmapRoutesTest, AnEmptyPDFAnswersAnEmptyMapAndWritesNothing) {
  auto r = Call("GET", Root() + "/mindmap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["nodes"], core::Json::array());
  EXPECT_EQ(r.body["edges"], core::Json::array());
  EXPECT_EQ(r.body["layers"], core::Json::array());
  EXPECT_EQ(r.body["activeLayerId"], "");
  EXPECT_EQ(r.body["defaultParentId"], "");
  EXPECT_TRUE(r.body["mindmapRoot"].is_null());
  EXPECT_EQ(r.body["mindmapRootTitle"], "");
  EXPECT_EQ(r.body["mindmapLayout"], "");
  EXPECT_EQ(r.body["revision"], "0");
  EXPECT_EQ(r.body["mindmapRevision"], "0");
  // Inside the raw state an absent annotation list is null, while the shaped fields above turn
  // absence into empty arrays and strings.
  EXPECT_TRUE(r.body["state"]["annotations"].is_null());
  // Reading must not create either file, or merely opening a PDF would leave state behind for it.
  EXPECT_FALSE(std::filesystem::exists(filesys::PDFMindmapStatePath(id_)));
  EXPECT_FALSE(std::filesystem::exists(filesys::PDFStatePath(id_)));
  EXPECT_EQ(Call("GET", "/api/pdf/nope/mindmap").status, 404);
}

TEST_F(PDFMindmapRoutesTest, TheGateComparesWithThePDFStateRevision) {
  struct Case {
    const char* name;
    core::Json base;  // null: left out
  };
  // The PDF state stands at revision 0, so none of these match it. The largest int64 is a
  // well-formed number and must fail as a plain mismatch, not as a parsing error.
  for (const Case& k : {Case{"missing", nullptr}, Case{"empty", ""}, Case{"stale", "7"},
                        Case{"int64 max", "9223372036854775807"}}) {
    core::Json body{{"node", Node("a")}};
    // A null base leaves the key out altogether, which keeps the missing case apart from the empty
    // string sent by the next one.
    if (!k.base.is_null()) body["baseRevision"] = k.base;
    auto r = Call("POST", Root() + "/mindmap/nodes", body);
    EXPECT_EQ(r.status, 409) << k.name;
    EXPECT_EQ(r.body["code"], "pdf_mindmap_revision_conflict") << k.name;
    EXPECT_EQ(r.body["error"], "PDF mindmap changed on server");
    EXPECT_EQ(r.body["revision"], "0");
    EXPECT_EQ(r.body["mindmapRevision"], "0");
    EXPECT_FALSE(r.body.contains("conflict"));
  }
  // An unknown node with a stale base: the gate answers first.
  EXPECT_EQ(Call("PATCH", Root() + "/mindmap/nodes/zz", {{"node", Node("zz")}, {"baseRevision", "5"}}).status, 409);
  // The same request with the matching base gets past the gate and reaches the lookup, which shows
  // that the 409 above came from the base and not from the node. The refused posts left the
  // revision at 0.
  EXPECT_EQ(Call("PATCH", Root() + "/mindmap/nodes/zz", {{"node", Node("zz")}, {"baseRevision", "0"}}).status, 404);

  // Spaces around the base are ignored, so " 0 " matches revision 0 and the write moves both
  // revisions to 1.
  auto ok = Call("POST", Root() + "/mindmap/nodes", {{"node", Node("a")}, {"baseRevision", " 0 "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["revision"], "1");
  EXPECT_EQ(ok.body["mindmapRevision"], "1");
  EXPECT_EQ(ok.body["node"]["id"], "a");
  EXPECT_EQ(ok.body["node"]["layerId"], "default");
  auto again = PostNode(Node("b"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["revision"], "2");
  EXPECT_EQ(again.body["mindmapRevision"], "2");
  // The file holds its revision as a number, while the replies send revisions as strings.
  EXPECT_EQ(File()["revision"], 2);
}

TEST_F(PDFMindmapRoutesTest, AMindmapRevisionAtTheLimitRefusesTheWrite) {
  filesys::PDFMindmapState s;
  s.ResourceID = id_;
  // Accepting a write would have to raise this by one, past what an int64 can hold. The file is
  // saved directly, so the PDF state's revision stays 0: the requests below pass the gate and meet
  // the limit behind it.
  s.Revision = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(filesys::SavePDFMindmapState(s));
  auto node = PostNode(Node("a"));
  EXPECT_EQ(node.status, 500) << node.body;
  // Creating a named store raises the same file revision as a node edit does, so it has to be
  // refused as well.
  auto store = Call("POST", Root() + "/mindmaps", {{"mindmap", {{"mindmapId", "m"}}}, {"baseRevision", Base()}});
  EXPECT_EQ(store.status, 500) << store.body;
  // A refused write must leave the PDF state untouched too, otherwise the two files would disagree
  // about what was accepted.
  EXPECT_EQ(Base(), "0");
  EXPECT_EQ(File()["revision"], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Call("GET", Root() + "/mindmap").body["mindmapRevision"], "9223372036854775807");
}

TEST_F(PDFMindmapRoutesTest, NodeEditsPostPatchAndTheirErrors) {
  ASSERT_EQ(PostNode(Node("a")).status, 200);
  auto b = PostNode(Node("b", {{"mapX", 5}}));
  ASSERT_EQ(b.status, 200);
  // The reply is read back from the index, which orders by creation time.
  EXPECT_EQ(b.body["nodes"].size(), 2u);
  // Returns a copy of the node, or a null value when the list lacks it. Lookup goes by id because
  // the position in the reply depends on the index's order.
  auto node = [](const core::Json& list, const std::string& id) {
    for (const auto& n : list) {
      if (n["id"] == id) return n;
    }
    return core::Json();
  };
  const std::string created = node(b.body["nodes"], "b")["createdAt"];
  ASSERT_FALSE(created.empty());

  // PATCH keeps the creation time and empties what it does not send.
  auto p = Call("PATCH", Root() + "/mindmap/nodes/b",
                {{"node", {{"id", "  "}, {"kind", "highlight"}, {"pageNumber", 2}}}, {"baseRevision", Base()}});
  // The blank id in the body counts as not given and the path's "b" is used. A different,
  // non-blank id is refused, as one of the cases below shows.
  ASSERT_EQ(p.status, 200) << p.body;
  const core::Json patched = node(p.body["nodes"], "b");
  EXPECT_EQ(patched["createdAt"], created);
  EXPECT_EQ(patched["title"], "");
  EXPECT_EQ(patched["pageNumber"], 2);
  // mapX was 5 before the PATCH. The default of 0.0 lets this hold whether the field is now absent
  // or stored as zero.
  EXPECT_EQ(patched.value("mapX", 0.0), 0.0);

  struct Case {
    const char* method;
    std::string path;
    core::Json body;
    int status;
    const char* error;
  };
  // The 400 cases that send no baseRevision show that malformed ids, endpoints and bodies are
  // answered before the gate; if the gate came first they would be 409. The 404 cases need a
  // current base to get as far as the lookup. Ids are trimmed before they are compared, so " a" to
  // "a" counts as an edge from a node to itself, and "%20" in the path is a blank id.
  const std::vector<Case> cases = {
      {"POST", "/mindmap/nodes", {{"node", {{"id", " "}}}}, 400, "mindmap node id is required"},
      {"POST", "/mindmap/nodes", {{"node", "x"}}, 400, nullptr},
      {"PATCH", "/mindmap/nodes/%20", {{"node", Node("a")}}, 400, "mindmap node id is required"},
      {"PATCH", "/mindmap/nodes/a", {{"node", Node("other")}, {"baseRevision", Base()}}, 400,
       "mindmap node id cannot be changed"},
      {"DELETE", "/mindmap/nodes/zz?baseRevision=" + Base(), nullptr, 404, "mindmap node not found"},
      {"POST", "/mindmap/edges", {{"edge", {{"fromId", " a"}, {"toId", "a"}}}}, 400,
       "mindmap edge endpoints must be different"},
      {"POST", "/mindmap/edges", {{"edge", {{"fromId", "a"}}}}, 400, "mindmap edge endpoints are required"},
      {"DELETE", "/mindmap/edges/none?baseRevision=" + Base(), nullptr, 404, "mindmap edge not found"},
  };
  const std::string before = Base();
  for (const Case& k : cases) {
    auto r = Call(k.method, Root() + k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << r.body;
    // A null error means that just the status is checked for that case.
    if (k.error) {
      EXPECT_EQ(r.body["error"], k.error) << k.path;
    }
  }
  EXPECT_EQ(Base(), before);  // nothing was written
}

TEST_F(PDFMindmapRoutesTest, DeletingANodeUnhooksWhatHangsOnIt) {
  ASSERT_EQ(PostNode(Node("p")).status, 200);
  ASSERT_EQ(PostNode(Node("c1", {{"parentId", "p"}})).status, 200);
  ASSERT_EQ(PostNode(Node("c2", {{"parentId", "p"}})).status, 200);
  // The padded " p " must still be recognised as a reference to "p", or the summary would keep
  // pointing at a node that is gone.
  ASSERT_EQ(PostNode(Node("s1", {{"summaryFor", {" p "}}})).status, 200);
  ASSERT_EQ(PostNode(Node("s2", {{"summaryFor", {"p", "c1"}}})).status, 200);
  ASSERT_EQ(PostEdge({{"fromId", "p"}, {"toId", "c1"}}).status, 200);
  ASSERT_EQ(PostEdge({{"fromId", "c1"}, {"toId", "c2"}}).status, 200);
  // A named store holding an edge to "p" and the node itself.
  auto named = Call("POST", Root() + "/mindmaps",
                    {{"mindmap", {{"mindmapId", "n1"}, {"nodes", {Node("p")}},
                                  {"edges", {{{"id", "ne"}, {"fromId", "p"}, {"toId", "x"}}}}}},
                     {"baseRevision", Base()}});
  ASSERT_EQ(named.status, 200) << named.body;

  {
    // The default parent is set in the file itself. Loading the whole state first keeps the edges
    // and stores written by the requests above, which saving a fresh state would drop.
    auto side = filesys::LoadPDFMindmapState(id_);
    ASSERT_TRUE(side);
    side->DefaultParentID = "p";
    ASSERT_TRUE(filesys::SavePDFMindmapState(*side));
  }
  ASSERT_EQ(Call("GET", Root() + "/mindmap").body["defaultParentId"], "p");
  auto del = Call("DELETE", Root() + "/mindmap/nodes/p?baseRevision=" + Base());
  ASSERT_EQ(del.status, 200) << del.body;
  std::map<std::string, core::Json> by_id;
  for (const auto& n : del.body["nodes"]) by_id[n["id"]] = n;
  EXPECT_FALSE(by_id.contains("p"));
  // Children outlive their parent: they lose the parent id and are marked detached, so a client
  // can tell them from nodes that never had a parent.
  for (const char* c : {"c1", "c2"}) {
    EXPECT_EQ(by_id[c].value("parentId", ""), "") << c;
    EXPECT_TRUE(by_id[c].value("detached", false)) << c;
  }
  // "s1" summarised nothing but "p", so its list is now empty and it is detached. "s2" still
  // summarises "c1" and stays attached: losing one target of several is not enough.
  EXPECT_EQ(by_id["s1"].value("summaryFor", core::Json::array()), core::Json::array());
  EXPECT_TRUE(by_id["s1"].value("detached", false));
  EXPECT_EQ(by_id["s2"]["summaryFor"], core::Json::array({"c1"}));
  EXPECT_FALSE(by_id["s2"].value("detached", false));
  // Of the two edges, p to c1 went with its endpoint and c1 to c2 remains.
  ASSERT_EQ(del.body["edges"].size(), 1u);
  EXPECT_EQ(del.body["edges"][0]["fromId"], "c1");

  const core::Json file = File();
  const core::Json* n1 = Store(file, "n1");
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ((*n1)["edges"], core::Json::array());          // edges touching it leave every store
  EXPECT_EQ(IDs((*n1)["nodes"]), std::vector<std::string>{"p"});  // its nodes stay
  EXPECT_EQ(file["mindmapEdges"].size(), 1u);
  // The default parent named the deleted node, so it is cleared rather than left dangling.
  EXPECT_EQ(del.body["defaultParentId"], "");
}

TEST_F(PDFMindmapRoutesTest, EdgesReplaceTheirEquivalentAndDeleteForGood) {
  ASSERT_EQ(PostNode(Node("a", {{"mapX", 1}})).status, 200);
  ASSERT_EQ(PostNode(Node("b", {{"mapX", 2}})).status, 200);
  auto first = PostEdge({{"fromId", "b"}, {"toId", "a"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_id = first.body["edge"]["id"];
  EXPECT_TRUE(first_id.starts_with("pdf-edge-"));
  EXPECT_EQ(first.body["edge"]["layerId"], "default");
  EXPECT_FALSE(first.body["edge"].value("createdAt", "").empty());

  // Direction does not count when edges are matched: a to b replaces the earlier b to a in the
  // same layer, and the generated id gives way to "e2".
  auto crossed = PostEdge({{"id", "e2"}, {"fromId", "a"}, {"toId", "b"}});
  ASSERT_EQ(crossed.status, 200);
  EXPECT_EQ(IDs(crossed.body["edges"]), std::vector<std::string>{"e2"});
  // The layer does count. The same pair of nodes in "L2" is another edge, so "e2" stays beside
  // "e3".
  auto other_layer = PostEdge({{"id", "e3"}, {"fromId", "a"}, {"toId", "b"}, {"layerId", "L2"}});
  ASSERT_EQ(other_layer.status, 200);
  EXPECT_EQ(IDs(other_layer.body["edges"]), (std::vector<std::string>{"e2", "e3"}));

  for (const char* e : {"e2", "e3"}) {
    auto del = Call("DELETE", Root() + "/mindmap/edges/" + e + "?baseRevision=" + Base());
    ASSERT_EQ(del.status, 200) << del.body;
  }
  auto got = Call("GET", Root() + "/mindmap");
  EXPECT_EQ(got.body["edges"], core::Json::array());
  // An edge has to leave both the top-level list and the "default" store. A read falls back to
  // that store when the top-level list is missing, so a copy left there could bring a deleted edge
  // back.
  const core::Json file = File();
  EXPECT_EQ(file.value("mindmapEdges", core::Json::array()), core::Json::array());
  EXPECT_EQ((*Store(file, "default"))["edges"], core::Json::array());
}

// The mind-map file holds every node: each write stores it once, with the other stores of
// the transaction, and a failure of that write or of the core file's puts everything back
// and is answered.
TEST_F(PDFMindmapRoutesTest, EachWriteStoresTheMindmapFileOnceOrNothingAtAll) {
  ASSERT_EQ(PostNode(Node("a", {{"mapX", 1}})).status, 200);
  ASSERT_EQ(PostNode(Node("b", {{"mapX", 2}})).status, 200);
  // Atomic because the hook may run on a thread that serves the request while the test resets and
  // reads these values.
  std::atomic<int> writes{0};
  std::atomic<bool> refuse{false};
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    // A new file moved into place (not the old one moved back after a refusal).
    if (std::string_view(to).ends_with("mindmap.json") && !std::string_view(from).contains(".bak.")) {
      ++writes;
      // Setting errno and returning -1 is how rename itself reports a failure, so the writer sees
      // an ordinary I/O error.
      if (refuse) {
        errno = EIO;
        return -1;
      }
    }
    return ::rename(from, to);
  });
  struct write {
    const char* what;
    std::function<Reply()> send;
  };
  // The functions build their request when called, so Base() is read anew at every send and the
  // same list serves the successful pass and both failing ones. Order matters in the first pass:
  // node "c" and edge "e1" must be posted before the entries that delete them.
  const write writes_of[] = {
      {"node post", [&] { return PostNode(Node("c", {{"parentId", "a"}})); }},
      {"node patch",
       [&] {
         return Call("PATCH", Root() + "/mindmap/nodes/b", {{"node", Node("b", {{"mapX", 5}})}, {"baseRevision", Base()}});
       }},
      {"edge post", [&] { return PostEdge({{"id", "e1"}, {"fromId", "a"}, {"toId", "b"}}); }},
      {"edge delete", [&] { return Call("DELETE", Root() + "/mindmap/edges/e1?baseRevision=" + Base()); }},
      {"node delete", [&] { return Call("DELETE", Root() + "/mindmap/nodes/c?baseRevision=" + Base()); }},
  };
  for (const write& w : writes_of) {
    writes = 0;
    auto r = w.send();
    EXPECT_EQ(r.status, 200) << w.what << ": " << r.body;
    EXPECT_EQ(writes.load(), 1) << w.what;
  }
  // What the deletions below find.
  ASSERT_EQ(PostNode(Node("c", {{"parentId", "a"}})).status, 200);
  // The first pass ended by deleting both "c" and "e1". Without them the delete requests would
  // stop at a 404 and never reach the write that is made to fail.
  ASSERT_EQ(PostEdge({{"id", "e1"}, {"fromId", "a"}, {"toId", "b"}}).status, 200);
  // A write of the file that fails: nothing of the edit stays, and the client is told.
  const std::string revision = Base();
  // The raw bytes are kept, not the parsed document, so a rollback that rewrites the file with
  // equal content in another form would be noticed.
  const std::string file = tarnwick::testing::ReadFile(filesys::PDFMindmapStatePath(id_));
  const core::Json annotations = Annotations();
  refuse = true;
  for (const write& w : writes_of) {
    auto r = w.send();
    EXPECT_EQ(r.status, 500) << w.what << ": " << r.body;
    // An unmoved revision also keeps the loop valid, because the next request starts from the same
    // state as this one.
    EXPECT_EQ(Base(), revision) << w.what;
    EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFMindmapStatePath(id_)), file) << w.what;
    EXPECT_EQ(Annotations(), annotations) << w.what;
  }
  // The file written, then the PDF's core file refused: the file goes back as it was too.
  refuse = false;
  const std::string core_file = filesys::PDFStatePath(id_).filename().string();
  core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    // Renames from a backup are let through here too, since putting the old file back goes through
    // this hook and has to succeed. Here the mind-map file is already replaced when the failure
    // comes, so it must be undone as well.
    if (fs::path(to).filename() == core_file && !std::string_view(from).contains(".bak.")) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  });
  for (const write& w : writes_of) {
    auto r = w.send();
    EXPECT_EQ(r.status, 500) << w.what << ": " << r.body;
    EXPECT_EQ(Base(), revision) << w.what;
    EXPECT_EQ(tarnwick::testing::ReadFile(filesys::PDFMindmapStatePath(id_)), file) << w.what;
  }
  // The hook refers to core_file, a local of this test, and must not be called once the body has
  // ended.
  core::SetAtomicWriteRenameForTest(nullptr);
}

TEST_F(PDFMindmapRoutesTest, ShapingFillsLayersFromTheDefaultStoreAndThePlacedNodes) {
  // A file whose "default" store has edges and layers but no top-level ones.
  filesys::PDFMindmapState s;
  s.ResourceID = id_;
  filesys::PDFMindmapStore d;
  d.MindmapID = "default";
  d.Edges = std::vector<filesys::PDFMindmapEdge>{{"e1", "a", "b", "L9", std::nullopt, "t"}};
  d.Layers = std::vector<filesys::PDFMindmapLayer>{{"L9", "Nine", ""}};
  s.Mindmaps = std::vector<filesys::PDFMindmapStore>{d};
  ASSERT_TRUE(filesys::SavePDFMindmapState(s));
  auto r = Call("GET", Root() + "/mindmap");
  EXPECT_EQ(IDs(r.body["edges"]), std::vector<std::string>{"e1"});
  EXPECT_EQ(IDs(r.body["layers"]), std::vector<std::string>{"L9"});
  // The file names no active layer, so the one listed layer is taken.
  EXPECT_EQ(r.body["activeLayerId"], "L9");

  // Placed annotations in two layers and no layer list (written through the annotation
  // routes, which leave the mind-map fields alone).
  std::filesystem::remove(filesys::PDFMindmapStatePath(id_));
  // "a" is placed by its mapX and "b" by being a submap, while "c" has neither. That is why "L3"
  // is missing from the layers expected below.
  for (const auto& a : {Node("a", {{"layerId", "L1"}, {"mapX", 1}}), Node("b", {{"layerId", "L2"}, {"submap", true}}),
                        Node("c", {{"layerId", "L3"}})}) {
    ASSERT_EQ(Call("POST", Root() + "/annotations", {{"annotation", a}, {"baseRevision", Base()}}).status, 200);
  }
  auto two = Call("GET", Root() + "/mindmap");
  ASSERT_EQ(two.status, 200);
  std::set<std::string> layers;
  for (const auto& l : two.body["layers"]) {
    // A layer derived from annotations has no stored name, so its id doubles as the name.
    EXPECT_EQ(l["id"], l["name"]);
    layers.insert(l["id"]);
  }
  EXPECT_EQ(layers, (std::set<std::string>{"L1", "L2"}));
  // The first derived layer becomes the active one. The order is not fixed by this test, so the
  // two are compared with each other and not with "L1".
  EXPECT_EQ(two.body["activeLayerId"], two.body["layers"][0]["id"]);
}

TEST_F(PDFMindmapRoutesTest, AWriteWithoutContentStoresNoLayers) {
  auto r = PostNode(Node("a", {{"layerId", "L1"}}));  // not placed on the map
  ASSERT_EQ(r.status, 200);
  const core::Json file = File();
  // The node carries "L1", yet an unplaced node is not map content, so no layer, active layer or
  // default parent may be written for it.
  EXPECT_EQ(file.value("mindmapLayers", core::Json::array()), core::Json::array());
  EXPECT_EQ(file.value("activeLayerId", ""), "");
  EXPECT_EQ(file.value("defaultParentId", ""), "");
  // Deleting the only annotation through the map empties the PDF's annotation set.
  auto del = Call("DELETE", Root() + "/mindmap/nodes/a?baseRevision=" + Base());
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body["nodes"], core::Json::array());
  EXPECT_EQ(Call("GET", Root() + "/annotations").body["annotations"], core::Json::array());
}

TEST_F(PDFMindmapRoutesTest, NamedStoresAndTheDefaultStoreLeaveEachOtherAlone) {
  ASSERT_EQ(PostNode(Node("a", {{"mapX", 3}})).status, 200);
  ASSERT_EQ(PostNode(Node("b", {{"mapX", 4}})).status, 200);
  ASSERT_EQ(PostEdge({{"id", "e1"}, {"fromId", "a"}, {"toId", "b"}}).status, 200);
  const core::Json default_before = *Store(File(), "default");
  const auto annotations_before = Annotations();
  const int64_t file_rev = File()["revision"];

  auto post = Call("POST", Root() + "/mindmaps",
                   {{"mindmap", {{"nodes", {{{"id", "x"}, {"kind", "note"}, {"pageNumber", 1}}}},
                                 {"edges", {{{"fromId", "x"}, {"toId", "x"}}}}}},
                    {"baseRevision", Base()}});
  // The named store takes an edge from "x" to itself, which the edge route answers with 400, and
  // still gives it an id.
  ASSERT_EQ(post.status, 200) << post.body;
  const std::string named = post.body["mindmap"]["mindmapId"];
  EXPECT_TRUE(named.starts_with("pdf-mindmap-"));
  // A store counts its own edits from 1, apart from the file's revision, which rises by one for
  // this same write.
  EXPECT_EQ(post.body["mindmap"]["revision"], 1);
  EXPECT_EQ(post.body["mindmap"]["createdAt"], post.body["mindmap"]["updatedAt"]);
  EXPECT_EQ(post.body["mindmap"]["nodes"][0]["layerId"], "default");
  EXPECT_TRUE(post.body["mindmap"]["edges"][0]["id"].get<std::string>().starts_with("pdf-edge-"));
  EXPECT_EQ(post.body["mindmapRevision"], std::to_string(file_rev + 1));
  EXPECT_EQ(*Store(File(), "default"), default_before);
  // The nodes of a named store live in that store alone: "x" must not turn up among the PDF's
  // annotations.
  EXPECT_EQ(Annotations(), annotations_before);

  // PATCH keeps the path id and the creation time; the stored revision rises by one.
  auto patch = Call("PATCH", Root() + "/mindmaps/" + named,
                    {{"mindmap", {{"mindmapId", "other"}, {"revision", 99}, {"layers", {{{"id", "L"}, {"name", "L"}}}}}},
                     {"baseRevision", Base()}});
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.body["mindmap"]["mindmapId"], named);
  EXPECT_EQ(patch.body["mindmap"]["revision"], 2);
  EXPECT_EQ(patch.body["mindmap"]["createdAt"], post.body["mindmap"]["createdAt"]);
  // The body sent layers but no nodes, so node "x" is gone: a PATCH replaces the store's content
  // and does not merge into it.
  EXPECT_EQ(patch.body["mindmap"]["nodes"], core::Json::array());
  EXPECT_EQ(*Store(File(), "default"), default_before);
  EXPECT_EQ(Annotations(), annotations_before);

  // A node edit leaves the named store as it was.
  const core::Json named_before = *Store(File(), named);
  ASSERT_EQ(PostNode(Node("c", {{"mapX", 1}})).status, 200);
  ASSERT_EQ(Call("DELETE", Root() + "/mindmap/edges/e1?baseRevision=" + Base()).status, 200);
  EXPECT_EQ(*Store(File(), named), named_before);

  // Errors: an existing id before the base check, a trimmed id, the two base errors, 404.
  struct Case {
    const char* method;
    std::string path;
    core::Json body;
    int status;
    const char* code;
  };
  // The order of checks differs from the node routes. An unknown store is a 404 even with an
  // outdated base, where an unknown node with a stale base is a 409. "default" counts as taken
  // because the node writes above created that store. An empty base and a wrong one have separate
  // codes.
  const std::vector<Case> cases = {
      {"POST", "/mindmaps", {{"mindmap", {{"mindmapId", " " + named + " "}}}, {"baseRevision", "stale"}}, 409,
       "pdf_mindmap_exists"},
      {"POST", "/mindmaps", {{"mindmap", {{"mindmapId", "default"}}}}, 409, "pdf_mindmap_exists"},
      {"POST", "/mindmaps", {{"mindmap", {{"mindmapId", "m"}}}, {"baseRevision", ""}}, 409,
       "pdf_state_revision_required"},
      {"POST", "/mindmaps", {{"mindmap", {{"mindmapId", "m"}}}, {"baseRevision", "1"}}, 409, "pdf_state_conflict"},
      {"PATCH", "/mindmaps/nope", {{"mindmap", core::Json::object()}, {"baseRevision", "1"}}, 404, nullptr},
      {"PATCH", "/mindmaps/%20", {{"mindmap", core::Json::object()}}, 400, nullptr},
      {"POST", "/mindmaps", {{"mindmap", {{"nodes", "x"}}}}, 400, nullptr},
  };
  const std::string base = Base();
  for (const Case& k : cases) {
    auto r = Call(k.method, Root() + k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << r.body;
    if (k.code) {
      EXPECT_EQ(r.body["code"], k.code) << k.path;
    }
  }
  EXPECT_EQ(Base(), base);
  // The base read before the failing cases is still accepted, which confirms that none of them
  // wrote anything.
  auto trimmed = Call("POST", Root() + "/mindmaps", {{"mindmap", {{"mindmapId", " m "}}}, {"baseRevision", base}});
  ASSERT_EQ(trimmed.status, 200);
  EXPECT_EQ(trimmed.body["mindmap"]["mindmapId"], "m");
}

// Node writers and named-store writers race one PDF, each retrying on a conflict: every
// store and every node that was answered 200 is still there afterwards.
TEST_F(PDFMindmapRoutesTest, RacingWritersLoseNothingThatWasAcknowledged) {
  constexpr int kEach = 6;
  std::atomic<int> node_ok{0}, store_ok{0};
  // The base is read again for each attempt, since a 409 means the other writer got in between.
  // Other failures end the loop at once, and the limit of 200 attempts keeps a gate that never
  // opens from hanging the test.
  auto retry = [&](auto&& send) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto r = send(Base());
      if (r.status == 200) return true;
      if (r.status != 409) return false;
    }
    return false;
  };
  std::thread nodes([&] {
    for (int i = 0; i < kEach; ++i) {
      if (retry([&](const std::string& base) {
            return Call("POST", Root() + "/mindmap/nodes",
                        {{"node", Node("n" + std::to_string(i), {{"mapX", 1}})}, {"baseRevision", base}});
          })) {
        ++node_ok;
      }
    }
  });
  std::thread stores([&] {
    for (int i = 0; i < kEach; ++i) {
      if (retry([&](const std::string& base) {
            return Call("POST", Root() + "/mindmaps",
                        {{"mindmap", {{"mindmapId", "s" + std::to_string(i)}}}, {"baseRevision", base}});
          })) {
        ++store_ok;
      }
    }
  });
  // Both threads are joined before any ASSERT, because a failed ASSERT returns early and
  // destroying a thread that is still joinable ends the process.
  nodes.join();
  stores.join();
  ASSERT_EQ(node_ok, kEach);
  ASSERT_EQ(store_ok, kEach);
  const core::Json file = File();
  for (int i = 0; i < kEach; ++i) EXPECT_NE(Store(file, "s" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(Call("GET", Root() + "/mindmap").body["nodes"].size(), size_t(kEach));
  // Each acknowledged write raises the revision by exactly one and a refused one leaves it alone,
  // so 6 nodes and 6 stores give 12. A lower number would mean that two writes had started from
  // the same state.
  EXPECT_EQ(file["revision"], 2 * kEach);
}


// --- the catalogue's mind-map records ------------------------------------------------------

TEST_F(PDFMindmapRoutesTest, RecordsAreListedByTheLayersTheirPDFStillHas) {
  // pdf1: annotations in L1 only, its mind-map file names L1.
  ASSERT_EQ(PostNode(Node("a", {{"layerId", "L1"}, {"mapX", 1}})).status, 200);
  ASSERT_EQ(File()["mindmapLayers"][0]["id"], "L1");
  // pdf2: nothing at all. pdf3: a file with no layers, edges or active layer gives "default".
  MakePDF("pdf2");
  MakePDF("pdf3");
  filesys::PDFMindmapState bare;
  bare.ResourceID = "pdf3";
  ASSERT_TRUE(filesys::SavePDFMindmapState(bare));

  // EXPECT is used because gtest's ASSERT works just in functions returning void, and this one
  // returns the record.
  auto create = [&](const std::string& name, const std::string& rid, const std::string& layer) {
    auto r = Call("POST", "/api/mindmaps", {{"name", name}, {"resourceId", rid}, {"layerId", layer}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["mindmap"];
  };
  create("one", id_, "L1");
  create("two", id_, "L2");
  create("blank", id_, "");
  create("free", "", "");
  create("empty pdf", "pdf2", "X");
  create("bare default", "pdf3", "");
  create("bare other", "pdf3", "Y");
  const core::Json renamed = create("one again", id_, " L1 ");  // the same PDF and layer
  EXPECT_EQ(renamed["name"], "one again");

  auto names = [&](const std::string& query) {
    std::set<std::string> out;
    auto r = Call("GET", "/api/mindmaps" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& m : r.body["mindmaps"]) out.insert(m["name"]);
    return out;
  };
  // "one" was renamed by the second create for its PDF and layer. "two" and "bare other" name
  // layers their PDFs lack, and "blank" stands for "default", which this PDF does not have yet.
  // "free" has no PDF to be checked against, and "empty pdf" is kept although "X" exists nowhere,
  // because pdf2 has no mind-map data at all.
  const std::set<std::string> all{"one again", "free", "empty pdf", "bare default"};
  EXPECT_EQ(names(""), all);
  // A blank resourceId is treated as no filter, not as a search for records without a PDF.
  EXPECT_EQ(names("?resourceId=%20"), all);
  EXPECT_EQ(names("?resourceId=" + id_), std::set<std::string>{"one again"});
  // A blank layer is listed once the PDF has an annotation in the "default" layer.
  ASSERT_EQ(PostNode(Node("d")).status, 200);
  EXPECT_TRUE(names("?resourceId=" + id_).contains("blank"));
  EXPECT_EQ(Call("GET", "/api/mindmaps?resourceId=nope").body["mindmaps"], core::Json::array());
}

TEST_F(PDFMindmapRoutesTest, RecordUpdateAndItsErrors) {
  auto made = Call("POST", "/api/mindmaps", {{"name", "m"}, {"resourceId", id_}, {"layerId", "L1"}});
  ASSERT_EQ(made.status, 200);
  const std::string mid = made.body["mindmap"]["id"];
  // An empty body changes nothing here: unlike a node PATCH, fields left out of a record update
  // keep their values. A null, as for the name below, counts as left out.
  auto same = Call("PATCH", "/api/mindmaps/" + mid, core::Json::object());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["mindmap"]["name"], "m");
  EXPECT_EQ(same.body["mindmap"]["nodeCount"], 0);
  auto counted = Call("PATCH", "/api/mindmaps/" + mid, {{"name", nullptr}, {"nodeCount", 4}});
  EXPECT_EQ(counted.body["mindmap"]["nodeCount"], 4);
  EXPECT_EQ(counted.body["mindmap"]["name"], "m");

  struct Case {
    const char* method;
    std::string path;
    core::Json body;
    int status;
  };
  // Values of the wrong type are refused, not converted: the string "4" is no count.
  // 18446744073709551615 is a valid JSON integer but too large for a signed 64-bit value, where it
  // would wrap to -1. An unknown record id is answered with 500, the same as when deleting one.
  for (const Case& k : std::vector<Case>{
           {"PATCH", "/api/mindmaps/" + mid, {{"nodeCount", "4"}}, 400},
           {"PATCH", "/api/mindmaps/" + mid, {{"nodeCount", 18446744073709551615ull}}, 400},
           {"PATCH", "/api/mindmaps/" + mid, {{"name", 3}}, 400},
           {"PATCH", "/api/mindmaps/unknown", {{"name", "x"}}, 500},
           {"POST", "/api/mindmaps", {{"name", {{"deep", {1}}}}}, 400},
       }) {
    EXPECT_EQ(Call(k.method, k.path, k.body).status, k.status) << k.path << " " << k.body;
  }
  auto gone = Call("DELETE", "/api/mindmaps/unknown");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body["error"], "file does not exist");
}

TEST_F(PDFMindmapRoutesTest, DeletingARecordTrashesItsLayer) {
  ASSERT_EQ(PostNode(Node("a1", {{"layerId", "L1"}, {"mapX", 1}})).status, 200);
  ASSERT_EQ(PostNode(Node("a2", {{"layerId", "L1"}, {"mapX", 2}})).status, 200);
  ASSERT_EQ(PostNode(Node("b1", {{"layerId", "L2"}, {"mapX", 3}})).status, 200);
  ASSERT_EQ(PostEdge({{"id", "in"}, {"fromId", "a1"}, {"toId", "a2"}, {"layerId", "L1"}}).status, 200);
  // This edge belongs to "L2" but ends at a node of "L1", so deleting "L1" has to deal with an
  // edge outside the layer itself.
  ASSERT_EQ(PostEdge({{"id", "across"}, {"fromId", "b1"}, {"toId", "a1"}, {"layerId", "L2"}}).status, 200);
  auto named = Call("POST", Root() + "/mindmaps", {{"mindmap", {{"mindmapId", "keep"}}}, {"baseRevision", Base()}});
  ASSERT_EQ(named.status, 200);
  {
    // The viewer state belongs to the PDF, not to the layer.
    auto st = filesys::LoadPDFViewerState(id_);
    // Any viewer state already stored is kept apart from the page, and page 7 then serves as a
    // mark that must survive the deletion.
    filesys::PDFViewerState v = st ? *st : filesys::PDFViewerState{};
    v.CurrentPage = 7;
    ASSERT_TRUE(filesys::SavePDFViewerState(id_, v));
  }
  auto made = Call("POST", "/api/mindmaps", {{"name", "Layer one"}, {"resourceId", id_}, {"layerId", "L1"}});
  ASSERT_EQ(made.status, 200);
  const std::string mid = made.body["mindmap"]["id"];

  auto del = Call("DELETE", "/api/mindmaps/" + mid);
  ASSERT_EQ(del.status, 200) << del.body;
  // The second delete finds no record, so the first one removed the record as well as the layer's
  // content.
  EXPECT_EQ(Call("DELETE", "/api/mindmaps/" + mid).body["error"], "file does not exist");

  auto rt = Call("GET", Root() + "/mindmap");
  EXPECT_EQ(IDs(rt.body["nodes"]), std::vector<std::string>{"b1"});
  EXPECT_EQ(rt.body["edges"], core::Json::array());  // "across" touched a node of L1
  for (const auto& l : rt.body["layers"]) EXPECT_NE(l["id"], "L1");
  EXPECT_NE(Store(File(), "keep"), nullptr);
  auto viewer = filesys::LoadPDFViewerState(id_);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->CurrentPage, 7);

  auto entries = trash::ListTrashEntries();
  ASSERT_TRUE(entries);
  // The record, its annotations and its edges go to the trash as one entry, so they stay together.
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  const core::Json payload = tarnwick::testing::TrashPayload(e);
  EXPECT_EQ(e.Kind, "mindmap");
  EXPECT_EQ(e.SourceID, mid);
  EXPECT_EQ(payload["mindmap"]["layerId"], "L1");
  const auto kept = IDs(payload["pdfState"]["annotations"]);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), (std::set<std::string>{"a1", "a2"}));
  // "across" has left the map but is not in the payload, which holds just the edge of the deleted
  // layer.
  EXPECT_EQ(IDs(payload["pdfState"]["mindmapEdges"]), std::vector<std::string>{"in"});
}

}  // namespace
}  // namespace tarnwick::api
