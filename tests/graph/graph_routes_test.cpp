// The graph views over HTTP on a small workspace: documents linking each other, tags, a
// PDF with highlights in a folder, and a mind map whose cards name note documents.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "api/workspace_fixture.h"
#include "filesys/fs_fixture.h"
#include "filesys/tags.h"
#include "graph/service.h"
#include "index/document_index.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "support/sqlite_rows.h"

namespace tarnwick::api {
namespace {

using filesys::testing::Doc;
using filesys::testing::Paragraph;
using model::Block;

Block Heading(std::string id, std::string text, std::vector<Block> children) {
  Block b = Paragraph(std::move(id), std::move(text));
  b.Type = "heading";
  b.Children = std::move(children);
  return b;
}

index::PDFAnnotation Card(std::string id, int64_t page) {
  index::PDFAnnotation a;
  a.ID = std::move(id);
  a.Kind = "highlight";
  a.PageNumber = page;
  return a;
}

class GraphRoutesTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    books_ = Notebook("Books");
    auto doc = [&](Block d, core::Json props) {
      d.Properties["notebook"] = books_;
      d.Properties.update(props);
      ASSERT_TRUE(filesys::WriteDocument(d));
    };
    doc(Doc("docA", "Alpha",
            {Heading("h1", "Intro", {Paragraph("a-1", "see ((b-1)) and [[Beta]] pdf://pdf1?page=3&highlight=hl1")}),
             Paragraph("a-2", "again [[beta|alias]] and [[Report.pdf#page=2]] and [[Nowhere]]")}),
        {{"tags", "#Plan, research"}});
    doc(Doc("docB", "Beta", {Paragraph("b-1", "the target ((a-1)) and ((unknown))"), Paragraph("b-2", "back [[Alpha]]")}),
        core::Json::object());
    doc(Doc("docC", "Gamma", {Paragraph("c-1", "plain")}), core::Json::object());

    index::Folder papers;
    papers.ID = "f1";
    papers.Name = "Papers\\2024";
    auto folder = index::CreateFolder(papers);
    ASSERT_TRUE(folder) << folder.error().message;
    index::Resource pdf;
    pdf.ID = "pdf1";
    pdf.Kind = "pdf";
    pdf.Name = "Report.pdf";
    pdf.OriginalName = "Report.pdf";
    pdf.FileName = "pdf1.pdf";
    pdf.FolderID = "f1";
    ASSERT_TRUE(index::CreateResource(pdf));

    index::PDFAnnotation key = Card("ann1", 3);
    key.Title = "Key point";
    key.NoteDocID = "docC";
    index::PDFAnnotationTag plan;
    plan.Name = "Plan";
    key.Tags = std::vector<index::PDFAnnotationTag>{plan};
    index::PDFAnnotation child = Card("ann2", 4);
    child.Excerpt = "child excerpt";
    child.ParentID = "ann1";
    index::PDFAnnotation hidden = Card("ann3", 5);
    hidden.PDFOnly = true;
    hidden.NoteDocID = "docB";
    ASSERT_TRUE(index::SavePDFAnnotations("pdf1", {key, child, hidden}));
    index::Mindmap m1;
    m1.ID = "m1";
    m1.Name = "Map";
    m1.ResourceID = "pdf1";
    m1.NodeCount = 10;
    auto map = index::CreateMindmap(m1);
    ASSERT_TRUE(map) << map.error().message;
  }

  static const core::Json* Find(const core::Json& list, const std::string& id) {
    for (const core::Json& e : list) {
      if (e.value("id", "") == id) return &e;
    }
    return nullptr;
  }
  static std::vector<std::string> IDs(const core::Json& list) {
    std::vector<std::string> out;
    for (const core::Json& e : list) out.push_back(e.value("id", ""));
    return out;
  }
  // The reply without the moment it was assembled.
  static core::Json Stable(core::Json reply) {
    reply["summary"].erase("indexedAt");
    return reply;
  }
  static core::Json Encoded(const core::Result<graph::Response>& r) {
    if (!r) return core::Json{{"error", r.error().message}};
    return Stable(core::Json::parse(core::EncodeJSON(graph::ToJSON(*r))));
  }

  std::string books_;
};

TEST_F(GraphRoutesTest, TheWholeWorkspaceHasItsDocumentsPDFsAndMindMap) {
  auto r = Call("GET", "/api/graph/global");
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json& nodes = r.body["nodes"];
  const core::Json& edges = r.body["edges"];
  EXPECT_EQ(r.body["scope"], (core::Json{{"type", "global"}}));
  EXPECT_EQ(IDs(nodes), (std::vector<std::string>{"document:docA", "document:docB", "document:docC",
                                                  "folder:f1", "folder:" + books_, "mindmap:m1", "pdf:pdf1",
                                                  "tag:plan", "tag:research"}));

  const core::Json& alpha = *Find(nodes, "document:docA");
  EXPECT_EQ(alpha["title"], "Alpha");
  EXPECT_EQ(alpha["path"], books_);
  EXPECT_EQ(alpha["linkCount"], 2);  // [[Beta]] and [[beta|alias]]; the PDF link and [[Nowhere]] are not
  EXPECT_EQ(alpha["backlinkCount"], 1);
  EXPECT_EQ(alpha["childCount"], 3);
  EXPECT_DOUBLE_EQ(alpha["weight"].get<double>(), 0.35 * 3 + 1 + 0.08 * 3);
  EXPECT_DOUBLE_EQ(Find(nodes, "document:docB")->at("weight").get<double>(), 0.35 * 3 + 1 + 0.08 * 2);
  // Gamma is also a card's note document, drawn with weight 2, the larger.
  EXPECT_EQ(Find(nodes, "document:docC")->at("weight"), 2);
  EXPECT_EQ(Find(nodes, "folder:f1")->at("title"), "2024");
  EXPECT_EQ(Find(nodes, "folder:" + books_)->at("title"), "Books");
  EXPECT_EQ(Find(nodes, "tag:plan")->at("title"), "Plan");

  const core::Json& pdf = *Find(nodes, "pdf:pdf1");
  EXPECT_EQ(pdf["title"], "Report.pdf");
  EXPECT_EQ(pdf["childCount"], 1);
  EXPECT_EQ(pdf["weight"], 4);  // 0.25 × 5 references + 1, then 4 beside its mind map
  // Five references (a-1, its heading and the document; a-2 and the document), counted
  // again when the mind map draws the PDF beside it.
  EXPECT_EQ(pdf["linkCount"], 10);
  const core::Json& map = *Find(nodes, "mindmap:m1");
  EXPECT_EQ(map["weight"], 1.5);
  EXPECT_EQ(map["metadata"], (core::Json{{"layerId", "default"}}));

  // The PDF and the two card notes are drawn twice (as themselves and beside the mind map),
  // so their folder edges are added twice and weigh 1.
  EXPECT_EQ(IDs(edges), (std::vector<std::string>{
                            "mindmap_link:pdf:pdf1->mindmap:m1",
                            "mindmap_parent:mindmap:m1->document:docB",  // the PDF-only card still links
                            "mindmap_parent:mindmap:m1->document:docC",
                            "folder:folder:f1->pdf:pdf1",
                            "folder:folder:" + books_ + "->document:docB",
                            "folder:folder:" + books_ + "->document:docC",
                            "tag:tag:plan->document:docA",
                            "tag:tag:research->document:docA",
                            "folder:folder:" + books_ + "->document:docA",
                        }));
  EXPECT_EQ(Find(edges, "mindmap_parent:mindmap:m1->document:docC")->at("weight"), 3);
  EXPECT_EQ(Find(edges, "folder:folder:f1->pdf:pdf1")->at("weight"), 1);
  EXPECT_EQ(Find(edges, "folder:folder:" + books_ + "->document:docA")->at("weight"), 0.5);
  EXPECT_EQ(r.body["summary"]["nodeCount"], 9);
  EXPECT_EQ(r.body["summary"]["edgeCount"], 9);
  EXPECT_EQ(r.body["summary"]["maxEdgeWeight"], 4);
  EXPECT_EQ(r.body["summary"]["hasLayoutCache"], false);
  EXPECT_FALSE(r.body.contains("positions"));

  auto again = Call("POST", "/api/graph/reindex");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Stable(again.body), Stable(r.body));
}

TEST_F(GraphRoutesTest, ADocumentShowsItselfAndTheMindMapsItsCardsTouch) {
  auto r = Call("GET", "/api/graph/document/docC");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["scope"], (core::Json{{"type", "document"}, {"documentId", "docC"}}));
  const core::Json& nodes = r.body["nodes"];
  EXPECT_EQ(IDs(nodes), (std::vector<std::string>{"document:docB", "document:docC", "folder:f1", "folder:" + books_,
                                                  "mindmap:m1", "pdf:pdf1"}));
  EXPECT_EQ(Find(nodes, "document:docC")->at("weight"), 8);
  EXPECT_EQ(Find(nodes, "document:docB")->at("weight"), 2);
  EXPECT_EQ(Find(r.body["edges"], "mindmap_parent:mindmap:m1->document:docB")->at("weight"), 3);

  // Alpha is no card's note: only itself, its folder and its tags.
  auto alpha = Call("GET", "/api/graph/document/docA");
  EXPECT_EQ(IDs(alpha.body["nodes"]),
            (std::vector<std::string>{"document:docA", "folder:" + books_, "tag:plan", "tag:research"}));

  auto missing = Call("GET", "/api/graph/document/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (core::Json{{"ok", false}, {"error", "document not found"}}));
}

TEST_F(GraphRoutesTest, ABlockWalksItsReferencesWithItsContext) {
  auto r = Call("GET", "/api/graph/block/docA/a-1?depth=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["scope"],
            (core::Json{{"type", "block"}, {"documentId", "docA"}, {"blockId", "a-1"}, {"depth", 1}}));
  const core::Json& nodes = r.body["nodes"];
  EXPECT_EQ(IDs(nodes), (std::vector<std::string>{"block:a-1", "block:b-1", "document:docA", "document:docB",
                                                  "block:h1", "pdf:pdf1", "pdf_highlight:pdf1:hl1", "tag:plan",
                                                  "tag:research"}));
  const core::Json& a1 = *Find(nodes, "block:a-1");
  EXPECT_EQ(a1["type"], "block");
  EXPECT_DOUBLE_EQ(a1["weight"].get<double>(), 1.9);
  EXPECT_EQ(a1["metadata"]["preview"], "see ((b-1)) and [[Beta]] pdf://pdf1?page=3&highlight=hl1");
  // b-1 is referenced by a-1 and by the heading, whose text holds a-1's.
  EXPECT_EQ(Find(nodes, "block:b-1")->at("backlinkCount"), 2);
  EXPECT_EQ(Find(nodes, "block:h1")->at("type"), "heading");
  EXPECT_EQ(Find(nodes, "document:docA")->at("weight"), 4);
  EXPECT_EQ(Find(nodes, "pdf:pdf1")->at("title"), "pdf1");
  EXPECT_EQ(Find(nodes, "pdf_highlight:pdf1:hl1")->at("page"), 3);

  const core::Json& edges = r.body["edges"];
  EXPECT_EQ(IDs(edges), (std::vector<std::string>{
                            "block_ref:block:a-1->block:b-1",
                            "block_ref:block:b-1->block:a-1",
                            "pdf_anchor_ref:block:a-1->pdf_highlight:pdf1:hl1",
                            "parent_child:document:docA->block:a-1",
                            "parent_child:document:docB->block:b-1",
                            "pdf_ref:block:a-1->pdf:pdf1",
                            "parent_child:block:h1->block:a-1",
                            "tag:block:a-1->tag:plan",
                            "tag:block:a-1->tag:research",
                        }));
  const core::Json meta{{"page", 3}, {"highlightId", "hl1"}};
  EXPECT_EQ(Find(edges, "pdf_ref:block:a-1->pdf:pdf1")->at("metadata"), meta);
  EXPECT_EQ(Find(edges, "pdf_anchor_ref:block:a-1->pdf_highlight:pdf1:hl1")->at("metadata"), meta);
  EXPECT_EQ(Find(edges, "parent_child:document:docA->block:a-1")->at("metadata"), (core::Json{{"role", "owner"}}));

  struct Case {
    const char* query;
    int block, neighbors;
  } cases[] = {{"", 2, 1}, {"?depth=abc", 2, 1}, {"?depth=0", 1, 1}, {"?depth=9", 3, 3}, {"?depth=%203%20", 3, 3}};
  for (const Case& c : cases) {
    auto d = Call("GET", std::string("/api/graph/block/docA/a-1") + c.query);
    EXPECT_EQ(d.body["scope"]["depth"], c.block) << c.query;
    auto n = Call("GET", std::string("/api/graph/neighbors/document:docA") + c.query);
    EXPECT_EQ(n.body["scope"]["depth"], c.neighbors) << c.query;
  }
  for (const char* target : {"/api/graph/block/docB/a-1", "/api/graph/block/docA/unknown"}) {
    auto missing = Call("GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body["error"], "block not found");
  }
}

TEST_F(GraphRoutesTest, AMindMapIsDrawnAsItsTreeOfCards) {
  auto r = Call("GET", "/api/graph/mindmap/m1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["scope"], (core::Json{{"type", "mindmap"}, {"mindmapId", "m1"}}));
  const core::Json& nodes = r.body["nodes"];
  EXPECT_EQ(IDs(nodes), (std::vector<std::string>{"mindmap_node:m1:ann1", "mindmap_node:m1:ann2",
                                                  "mindmap_root:m1", "tag:plan"}));
  const core::Json& root = *Find(nodes, "mindmap_root:m1");
  EXPECT_EQ(root["title"], "Report.pdf");
  EXPECT_EQ(root["childCount"], 2);
  const core::Json& key = *Find(nodes, "mindmap_node:m1:ann1");
  EXPECT_EQ(key["title"], "Key point");
  EXPECT_EQ(key["documentId"], "docC");
  EXPECT_EQ(key["childCount"], 1);
  EXPECT_EQ(key["metadata"],
            (core::Json{{"kind", "highlight"}, {"excerpt", ""}, {"page", 3}, {"highlightId", "ann1"}}));
  EXPECT_EQ(Find(nodes, "mindmap_node:m1:ann2")->at("title"), "child excerpt");
  EXPECT_FALSE(Find(nodes, "mindmap_node:m1:ann2")->contains("hasChildren"));
  EXPECT_EQ(IDs(r.body["edges"]), (std::vector<std::string>{"mindmap_parent:mindmap_node:m1:ann1->mindmap_node:m1:ann2",
                                                            "mindmap_parent:mindmap_root:m1->mindmap_node:m1:ann1",
                                                            "tag:tag:plan->mindmap_node:m1:ann1"}));

  auto missing = Call("GET", "/api/graph/mindmap/M1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "mindmap not found");
}

TEST_F(GraphRoutesTest, APDFShowsItsFolderAndMindMaps) {
  auto r = Call("GET", "/api/graph/pdf/pdf1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["scope"], (core::Json{{"type", "pdf"}, {"pdfId", "pdf1"}}));
  EXPECT_EQ(IDs(r.body["nodes"]), (std::vector<std::string>{"document:docB", "document:docC", "folder:f1",
                                                            "folder:" + books_, "mindmap:m1", "pdf:pdf1"}));
  EXPECT_EQ(Find(r.body["nodes"], "pdf:pdf1")->at("weight"), 8);
  EXPECT_EQ(Call("GET", "/api/graph/pdf/none").body["error"], "pdf not found");
  EXPECT_EQ(Call("GET", "/api/graph/pdf/none").status, 404);
}

TEST_F(GraphRoutesTest, ANeighbourhoodIsCutFromTheWholeWorkspaceWithItsPositions) {
  ASSERT_EQ(Call("POST", "/api/graph/layout/save",
                 {{"scopeType", "global"}, {"positions", {{{"nodeId", "document:docA"}, {"x", 1}, {"y", 2}},
                                                          {{"nodeId", "folder:f1"}, {"x", 5}, {"y", 6}}}}})
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/graph/layout/save",
                 {{"scopeType", "neighbors"}, {"scopeId", "tag:plan"},
                  {"positions", {{{"nodeId", "tag:plan"}, {"x", -1}, {"y", -2}}}}})
                .status,
            200);
  auto global = Call("GET", "/api/graph/global");
  EXPECT_EQ(Find(global.body["nodes"], "document:docA")->at("x"), 1);
  EXPECT_FALSE(Find(global.body["nodes"], "document:docB")->contains("x"));
  EXPECT_EQ(global.body["positions"].size(), 2u);
  EXPECT_EQ(global.body["summary"]["hasLayoutCache"], true);

  auto r = Call("GET", "/api/graph/neighbors/tag:plan?depth=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["scope"], (core::Json{{"type", "neighbors"}, {"depth", 1}}));
  EXPECT_EQ(IDs(r.body["nodes"]), (std::vector<std::string>{"document:docA", "tag:plan"}));
  EXPECT_EQ(Find(r.body["nodes"], "document:docA")->at("x"), 1);  // kept from the whole view
  EXPECT_EQ(Find(r.body["nodes"], "tag:plan")->at("x"), -1);      // its own view's
  EXPECT_EQ(IDs(r.body["edges"]), (std::vector<std::string>{"tag:tag:plan->document:docA"}));

  // Two steps reach the folder and, through it, the other documents; the edges among them
  // come along.
  auto two = Call("GET", "/api/graph/neighbors/tag:plan?depth=2");
  EXPECT_EQ(IDs(two.body["nodes"]),
            (std::vector<std::string>{"document:docA", "folder:" + books_, "tag:plan", "tag:research"}));
  EXPECT_EQ(two.body["edges"].size(), 3u);

  for (const char* id : {"block:a-1", "nothing"}) {
    auto empty = Call("GET", std::string("/api/graph/neighbors/") + id);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body["nodes"], core::Json::array()) << id;
    EXPECT_EQ(empty.body["edges"], core::Json::array());
  }
}

TEST_F(GraphRoutesTest, TitlesLinksAndMindMapsOutsideTheirPDFsLayers) {
  Block untitled = Doc("docD", "", {Paragraph("d-1", "[[alpha]] [[ALPHA]]")});
  ASSERT_TRUE(filesys::WriteDocument(untitled));
  // Newer than Alpha, so earlier in the document list: Alpha, coming later, keeps the title.
  Block shouting = Doc("docE", "ALPHA", {});
  ASSERT_TRUE(filesys::WriteDocument(shouting));
  index::Mindmap other;
  other.ID = "m2";
  other.ResourceID = "pdf1";
  other.LayerID = "other";  // none of the PDF's layers
  ASSERT_TRUE(index::CreateMindmap(other));
  index::Mindmap ghost;
  ghost.ID = "m3";
  ghost.ResourceID = "ghost";  // no such PDF
  ASSERT_TRUE(index::CreateMindmap(ghost));

  auto r = Call("GET", "/api/graph/global");
  const core::Json& nodes = r.body["nodes"];
  EXPECT_EQ(Find(nodes, "document:docD")->at("title"), "无标题");
  EXPECT_EQ(Find(nodes, "document:docD")->at("linkCount"), 2);
  EXPECT_EQ(Find(nodes, "document:docA")->at("backlinkCount"), 3);
  EXPECT_EQ(Find(nodes, "document:docE")->at("backlinkCount"), 0);
  EXPECT_EQ(Find(nodes, "mindmap:m2"), nullptr);
  EXPECT_EQ(Find(nodes, "mindmap:m3"), nullptr);
  EXPECT_EQ(Find(nodes, "pdf:pdf1")->at("childCount"), 1);
  for (const char* id : {"m2", "m3"}) EXPECT_EQ(Call("GET", std::string("/api/graph/mindmap/") + id).status, 404);

  const graph::Service indexed, reference(graph::Service::Source::kDocuments);
  EXPECT_EQ(Encoded(indexed.Global()), Encoded(reference.Global()));
  EXPECT_EQ(Encoded(indexed.Block("docD", "d-1", 2)), Encoded(reference.Block("docD", "d-1", 2)));
}

// The document and PDF views read only the rows that may link to what they draw: what
// they count must be what the whole workspace counts, also where titles differ only in
// case, where a document has no title, where a title is too short for the text index, and
// where an address only begins with the PDF's id.
TEST_F(GraphRoutesTest, FocusedViewsCountWhatTheWholeWorkspaceCounts) {
  for (Block d : {Doc("docD", "", {Paragraph("d-1", "[[alpha]]")}), Doc("docZ", "z", {Paragraph("z-1", "plain")}),
                  Doc("docF", "Links",
                      {Heading("f-1", "[[无标题]] and [[Z]] and pdf://pdf10?page=1 and pdf://pdf1x",
                               {Paragraph("f-2", "deep pdf://pdf1 and [[report.PDF#page=2]]")})}),
                  Doc("docG", "Beta", {})}) {  // newer than docB, so Beta's links stay docB's
    ASSERT_TRUE(filesys::WriteDocument(d));
  }

  const graph::Service indexed, reference(graph::Service::Source::kDocuments);
  const core::Json global = Encoded(indexed.Global());
  EXPECT_EQ(global, Encoded(reference.Global()));
  const core::Json& nodes = global["nodes"];
  EXPECT_EQ(Find(nodes, "document:docD")->at("title"), "无标题");
  EXPECT_EQ(Find(nodes, "document:docD")->at("backlinkCount"), 1);  // [[无标题]]
  EXPECT_EQ(Find(nodes, "document:docZ")->at("backlinkCount"), 1);  // [[Z]]
  // docA's five, and f-2, its heading and its document twice each (pdf://pdf1 and the
  // title), counted again beside the mind map; pdf://pdf10 and pdf://pdf1x are not pdf1.
  EXPECT_EQ(Find(nodes, "pdf:pdf1")->at("linkCount"), (5 + 6) * 2);
  for (const char* doc : {"docA", "docB", "docC", "docD", "docF", "docG", "docZ"}) {
    EXPECT_EQ(Encoded(indexed.Document(doc)), Encoded(reference.Document(doc))) << doc;
  }
  EXPECT_EQ(Encoded(indexed.PDF("pdf1")), Encoded(reference.PDF("pdf1")));
}

// The index's rows answer what reading every document whole answers, in every view.
TEST_F(GraphRoutesTest, TheIndexAnswersWhatTheDocumentsAnswer) {
  const graph::Service indexed, reference(graph::Service::Source::kDocuments);
  EXPECT_EQ(Encoded(indexed.Global()), Encoded(reference.Global()));
  for (const char* doc : {"docA", "docB", "docC", "none"}) {
    EXPECT_EQ(Encoded(indexed.Document(doc)), Encoded(reference.Document(doc))) << doc;
  }
  for (const char* block : {"h1", "a-1", "a-2", "b-1", "b-2"}) {
    const std::string doc = block[0] == 'b' ? "docB" : "docA";
    for (int depth : {1, 3}) {
      EXPECT_EQ(Encoded(indexed.Block(doc, block, depth)), Encoded(reference.Block(doc, block, depth))) << block;
    }
  }
  EXPECT_EQ(Encoded(indexed.Mindmap("m1")), Encoded(reference.Mindmap("m1")));
  EXPECT_EQ(Encoded(indexed.PDF("pdf1")), Encoded(reference.PDF("pdf1")));
  for (const char* node : {"document:docA", "folder:f1", "mindmap:m1"}) {
    EXPECT_EQ(Encoded(indexed.Neighbors(node, 3)), Encoded(reference.Neighbors(node, 3))) << node;
  }
  // With the index closed the graph still answers, from the documents.
  index::CloseIndex();
  auto r = Call("GET", "/api/graph/document/docA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Find(r.body["nodes"], "document:docA")->at("linkCount"), 2);
}

// Tags written several ways on several documents meet on one tag node each, listed once
// per document, on the index's rows as on the documents.
TEST_F(GraphRoutesTest, TagsWrittenSeveralWaysAnswerWhatTheDocumentsAnswer) {
  for (const auto& [id, tags] : std::vector<std::pair<std::string, std::string>>{
           {"docT1", " #plan , plan, research,research, #, ##ideas"},
           {"docT2", "ideas, #ideas,  plan"},
           {"docT3", "#"}}) {
    Block d = Doc(id, "Tagged " + id, {Paragraph(id + "-1", "see [[Alpha]]")});
    d.Properties["notebook"] = books_;
    d.Properties["tags"] = tags;
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  const graph::Service indexed, reference(graph::Service::Source::kDocuments);
  const core::Json global = Encoded(indexed.Global());
  EXPECT_EQ(global, Encoded(reference.Global()));
  EXPECT_NE(Find(global["nodes"], "document:docT2"), nullptr);
  for (const char* node : {"document:docT1", "document:docT3", "tag:plan", "tag:ideas"}) {
    EXPECT_EQ(Encoded(indexed.Neighbors(node, 2)), Encoded(reference.Neighbors(node, 2))) << node;
  }

  // A name the tag list knows, written in several letter cases, is that one tag, named as
  // the list names it: one edge of weight 1 on both roads.
  ASSERT_TRUE(filesys::CreateTag("Plan", "", "", ""));
  Block d = Doc("docT4", "Tagged docT4", {Paragraph("docT4-1", "plain")});
  d.Properties["notebook"] = books_;
  d.Properties["tags"] = "plan, Plan; PLAN";
  ASSERT_TRUE(filesys::WriteDocument(d));
  const core::Json known = Encoded(indexed.Global());
  EXPECT_EQ(known, Encoded(reference.Global()));
  const core::Json* edge = Find(known["edges"], "tag:tag:plan->document:docT4");
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->at("weight"), 1);
  EXPECT_EQ(Find(known["nodes"], "tag:plan")->at("title"), "Plan");
  for (const char* node : {"document:docT4", "tag:plan"}) {
    EXPECT_EQ(Encoded(indexed.Neighbors(node, 1)), Encoded(reference.Neighbors(node, 1))) << node;
  }
}

// The routes send the reply's text written straight from the builder: byte for byte what
// encoding the reply's records gives, in every view, with positions stored for the whole
// workspace and for a neighbourhood, and for the not-found answers.
TEST_F(GraphRoutesTest, TheRepliesTextIsTheEncodedReply) {
  ASSERT_EQ(Call("POST", "/api/graph/layout/save",
                 {{"scopeType", "global"}, {"positions", {{{"nodeId", "document:docA"}, {"x", 1.5}, {"y", -2}},
                                                          {{"nodeId", "gone"}, {"x", 0}, {"y", 0}},
                                                          {{"nodeId", "folder:f1"}, {"x", 1e-7}, {"y", 6}}}}})
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/graph/layout/save",
                 {{"scopeType", "neighbors"}, {"scopeId", "tag:plan"},
                  {"positions", {{{"nodeId", "tag:plan"}, {"x", -1}, {"y", -2}, {"fixed", true}}}}})
                .status,
            200);
  // The text up to the moment the reply was assembled, the summary's last field.
  auto upToTime = [](const std::string& text) { return text.substr(0, text.rfind("\"indexedAt\":")); };
  auto same = [&](const core::Result<std::string>& text, const core::Result<graph::Response>& reply) {
    ASSERT_EQ(text.has_value(), reply.has_value());
    if (!text) {
      EXPECT_EQ(text.error().message, reply.error().message);
      return;
    }
    EXPECT_EQ(upToTime(*text), upToTime(core::EncodeJSON(graph::ToJSON(*reply))));
    EXPECT_TRUE(core::ParseJSON(*text).has_value());
  };
  const graph::Service s;
  {
    SCOPED_TRACE("global");
    same(s.GlobalJSON(), s.Global());
  }
  for (const char* doc : {"docA", "docC", "none"}) {
    SCOPED_TRACE(doc);
    same(s.DocumentJSON(doc), s.Document(doc));
  }
  for (const char* block : {"h1", "a-2", "b-1", "missing"}) {
    SCOPED_TRACE(block);
    const std::string doc = block[0] == 'b' ? "docB" : "docA";
    same(s.BlockJSON(doc, block, 3), s.Block(doc, block, 3));
  }
  for (const char* map : {"m1", "m9"}) {
    SCOPED_TRACE(map);
    same(s.MindmapJSON(map), s.Mindmap(map));
  }
  for (const char* pdf : {"pdf1", "pdf9"}) {
    SCOPED_TRACE(pdf);
    same(s.PDFJSON(pdf), s.PDF(pdf));
  }
  for (const char* node : {"tag:plan", "document:docA", "mindmap:m1", "nothing"}) {
    for (int depth : {1, 3}) {
      SCOPED_TRACE(std::string(node) + " " + std::to_string(depth));
      same(s.NeighborsJSON(node, depth), s.Neighbors(node, depth));
    }
  }
}

// The link rows follow every edit: text changed, blocks inserted, moved (under a heading,
// out of one, a subtree under another block) and deleted, a document renamed so that the
// same written links find another document, and a document deleted. After each, the
// index's answers are the whole-document reference's, and the rows are what filling them
// again from the stored block rows gives.
TEST_F(GraphRoutesTest, LinkRowsFollowEditsRenamesAndDeletes) {
  const graph::Service indexed, reference(graph::Service::Source::kDocuments);
  const std::filesystem::path db = filesys::DataDir() / "indexes" / "workspace.db";
  const std::string rows_sql =
      "SELECT block_id, doc_id, depth, doc_links, pdf_refs FROM block_links ORDER BY block_id";
  const std::string counts_sql = "SELECT doc_id, block_count FROM document_block_counts ORDER BY doc_id";
  auto revision = [](const std::string& doc) {
    auto d = filesys::ReadDocument(doc);
    return d ? d->Revision : int64_t{-1};
  };
  auto block = [](const std::string& id, const std::string& text) {
    return core::Json{{"id", id}, {"type", "paragraph"},
                      {"content", core::Json::array({{{"type", "text"}, {"text", text}}})}};
  };
  struct Step {
    const char* what;
    std::string doc;
    core::Json op;  // null: `other` does the step
    std::function<void()> other;
  };
  const std::vector<Step> steps = {
      {"text changed", "docA",
       {{"action", "update"}, {"id", "a-2"}, {"block", block("a-2", "now [[Gamma]] and pdf://pdf1 [[Report.pdf]]")}}},
      {"inserted under the heading", "docA",
       {{"action", "insert"}, {"id", "a-3"}, {"parentID", "h1"}, {"previousID", "a-1"},
        {"block", block("a-3", "deep [[report.PDF#page=4]] and [[Beta]]")}}},
      {"moved out of the heading", "docA", {{"action", "move"}, {"id", "a-1"}, {"parentID", "docA"}}},
      {"subtree moved under a block", "docA", {{"action", "move"}, {"id", "h1"}, {"parentID", "a-2"}}},
      {"deleted", "docB", {{"action", "delete"}, {"id", "b-2"}}},
      {"renamed", "docC", {{"action", "set_attrs"}, {"id", "docC"}, {"attrs", {{"title", "Beta"}}}}},
      {"document deleted", "docB", nullptr,
       [&] { ASSERT_EQ(Call("DELETE", "/api/documents/docB").status, 200); }},
  };
  const auto indexed_before = index::documentIndexCounts();
  for (const Step& step : steps) {
    if (step.other) {
      step.other();
    } else {
      core::Json op = step.op;
      op["opId"] = std::string("op-") + step.what;
      op["baseRevision"] = revision(step.doc);
      auto r = Call("POST", "/api/transactions", {{"docId", step.doc}, {"doOperations", core::Json::array({op})}});
      ASSERT_EQ(r.status, 200) << step.what << ": " << r.body;
    }
    EXPECT_EQ(Encoded(indexed.Global()), Encoded(reference.Global())) << step.what;
    for (const char* node : {"document:docA", "pdf:pdf1"}) {
      EXPECT_EQ(Encoded(indexed.Neighbors(node, 2)), Encoded(reference.Neighbors(node, 2))) << step.what;
    }
    for (const char* doc : {"docA", "docB", "docC"}) {
      EXPECT_EQ(Encoded(indexed.Document(doc)), Encoded(reference.Document(doc))) << step.what << " " << doc;
    }
    EXPECT_EQ(Encoded(indexed.PDF("pdf1")), Encoded(reference.PDF("pdf1"))) << step.what;
  }
  // The one-block road of the index took some of the edits, the whole re-index others.
  EXPECT_GT(index::documentIndexCounts().changes, indexed_before.changes);
  EXPECT_GT(index::documentIndexCounts().whole, indexed_before.whole);
  // The rows the saves left.
  const auto rows = tarnwick::testing::QueryRows(db, rows_sql);
  const auto counts = tarnwick::testing::QueryRows(db, counts_sql);
  EXPECT_EQ(tarnwick::testing::QueryRows(db, "SELECT depth FROM block_links WHERE block_id = 'a-3'"),
            (std::vector<tarnwick::testing::SqlRow>{{"3"}}));  // under h1, now under a-2
  EXPECT_TRUE(tarnwick::testing::QueryRows(db, "SELECT 1 FROM block_links WHERE doc_id = 'docB'").empty());

  // A database from before the rows existed gets them filled once, as the saves left them.
  index::CloseIndex();
  {
    SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
    raw.exec("DROP TRIGGER block_links_insert; DROP TRIGGER block_links_delete; DROP TRIGGER block_links_update; "
             "DROP TRIGGER block_links_count_update; ALTER TABLE blocks DROP COLUMN written_doc_links; "
             "ALTER TABLE blocks DROP COLUMN written_pdf_refs; "
             "DROP TABLE block_links; DROP TABLE document_block_counts; "
             "DELETE FROM schema_migrations WHERE id = '20261218_block_links'");
  }
  ASSERT_TRUE(index::InitIndex());
  EXPECT_EQ(tarnwick::testing::QueryRows(db, rows_sql), rows);
  EXPECT_EQ(tarnwick::testing::QueryRows(db, counts_sql), counts);
  EXPECT_EQ(Encoded(indexed.Global()), Encoded(reference.Global()));
}

}  // namespace
}  // namespace tarnwick::api
