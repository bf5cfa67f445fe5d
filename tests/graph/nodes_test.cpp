// The nodes and edges the views draw, on a repository made by hand.
#include "graph/nodes.h"

#include <gtest/gtest.h>

#include "filesys/data_dir.h"
#include "support/temp_dir.h"

namespace tarnwick::graph {
namespace {

// Leaves title, translation, comments, note document, layer and parent unset, so each test fills
// in just the field whose effect it checks. Page 0 stands for a card without a page.
index::PDFAnnotation Card(std::string id, int64_t page = 0) {
  index::PDFAnnotation a;
  a.ID = std::move(id);
  a.Kind = "highlight";
  a.PageNumber = page;
  return a;
}

Scope ScopeOf(std::string type) {
  Scope s;
  s.Type = std::move(type);
  return s;
}

// The resource is fixed to r1, the PDF the fixture stores and the key under which Annotations
// files its cards; a map on another resource would find neither.
index::Mindmap Map(std::string id, int64_t nodes = 0) {
  index::Mindmap m;
  m.ID = std::move(id);
  m.ResourceID = "r1";
  m.NodeCount = nodes;
  return m;
}

// Takes the full node id with its prefix, such as "block:b", because the edges name their ends in
// that form.
Node BlockNode(std::string id) {
  Node n;
  n.ID = std::move(id);
  n.Type = "block";
  return n;
}

// Fills the repository's tables directly, so the builders run without an index being opened.
// googletest makes a new fixture for each test, so changes to repo_ do not carry over.
class GraphNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filesys::SetDataDirForTest(tmp_.path());  // the mind-map root title looks for state files
    // The two times are the same instant in different notations, an ISO string and milliseconds as
    // text. The first test expects 1714557600000 from both.
    repo_.docInfos["d1"] = {"d1", "Doc one", "nb1", "2024-05-01T10:00:00Z", "1714557600000"};
    repo_.docOrder = {"d1"};
    repo_.notebookTitles["nb1"] = "Shelf";
    // The first tag has spaces, hashes and a capital on purpose: it must become the id tag:plan
    // with the title "Plan".
    repo_.docTags["d1"] = {" ##Plan ", "x"};
    repo_.docChildCounts["d1"] = 4;
    index::Resource pdf;
    pdf.ID = "r1";
    pdf.Name = "paper.pdf";
    pdf.FolderID = "folder-x1";
    repo_.pdfs.push_back(pdf);
    // The value is the position in pdfs of the record just pushed, so it has to change if another
    // PDF is put before it.
    repo_.pdfByID["r1"] = 0;
    // All three maps belong to r1, which is where the PDF's child count of 3 comes from.
    for (const char* id : {"m1", "m2", "m3"}) repo_.dbMindmaps.push_back(Map(id));
    // The index holds no card notes unless a test adds some.
    repo_.card_notes_ = std::make_unique<ByID<std::vector<index::RelationRecord>>>();
  }
  // Replaces the whole card list of r1, so a second call drops the cards of the first. The list is
  // taken by value and moved from, which leaves the caller's own cards usable afterwards.
  void Annotations(std::vector<index::PDFAnnotation> list) {
    auto rows = std::make_shared<index::PDFAnnotationRows>();
    for (auto& a : list) rows->push_back(std::make_shared<const index::PDFAnnotation>(std::move(a)));
    repo_.annotations_["r1"] = rows;
  }
  // Runs before tmp_ is destroyed, so the data directory setting does not outlive the folder it
  // points to.
  void TearDown() override { filesys::SetDataDirForTest({}); }
  tarnwick::testing::TempDir tmp_;
  repository repo_;
};

TEST_F(GraphNodesTest, ADocumentComesWithItsNotebookFolderAndTags) {
  graphBuilder g(ScopeOf("global"));
  // An unknown id and a blank one both give false, and the node count below shows that nothing was
  // left half added.
  EXPECT_FALSE(addDocumentFileNode(g, repo_, "nope", "", 1));
  EXPECT_FALSE(addDocumentFileNode(g, repo_, "  ", "", 1));
  EXPECT_EQ(g.nodeCount(), 0u);
  ASSERT_TRUE(addDocumentFileNode(g, repo_, " d1 ", "", 3));
  const Node* doc = g.node("document:d1");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Title, "Doc one");
  EXPECT_EQ(doc->Path, "nb1");
  EXPECT_EQ(doc->ChildCount, 4);
  EXPECT_TRUE(doc->HasChildren);
  EXPECT_EQ(doc->CreatedAt, 1714557600000);
  EXPECT_EQ(doc->UpdatedAt, 1714557600000);
  EXPECT_EQ(g.node("folder:nb1")->Title, "Shelf");
  EXPECT_EQ(g.node("tag:plan")->Title, "Plan");
  auto reply = g.response({});
  std::vector<std::string> edges;
  // std::to_string prints six decimals, hence 1.000000 and 0.500000. Comparing vectors also pins
  // the order: tags as stored, then the folder.
  for (const Edge& e : reply.Edges) edges.push_back(e.ID + " " + std::to_string(e.Weight));
  EXPECT_EQ(edges, (std::vector<std::string>{"tag:tag:plan->document:d1 1.000000", "tag:tag:x->document:d1 1.000000",
                                             "folder:folder:nb1->document:d1 0.500000"}));
}

TEST_F(GraphNodesTest, APDFCountsItsMindMapsAndNamesAFolderWithoutName) {
  graphBuilder g(ScopeOf("pdf"));
  addPDFFileNode(g, repo_, "r1", 8);
  const Node* pdf = g.node("pdf:r1");
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->Title, "paper.pdf");
  EXPECT_EQ(pdf->ChildCount, 3);
  EXPECT_TRUE(pdf->HasChildren);
  // No notebook title is stored for folder-x1, so the node gets a general label instead of its raw
  // id.
  EXPECT_EQ(g.node("folder:folder-x1")->Title, "文件夹");
  // The mind maps are counted but not linked: three maps, yet a single edge in the graph.
  EXPECT_EQ(g.edgeCount(), 1u);
}

TEST_F(GraphNodesTest, AReferenceDrawsItsPDFAndHighlight) {
  graphBuilder g(ScopeOf("block"));
  // Without a resource id nothing is drawn, even though a file name, a page and a highlight are
  // given.
  addPDFRefNodes(g, "block:b", PDFRef{"", "lost.pdf", 3, "h"});
  EXPECT_EQ(g.nodeCount(), 0u);
  addPDFRefNodes(g, "block:b", PDFRef{"r1", "book.pdf", 12, "h7"});
  // The second reference to r1 has no file name and must not blank the title "book.pdf" set by the
  // first.
  addPDFRefNodes(g, "block:c", PDFRef{"r1", "", 0, ""});
  // The blocks join after their edges, so a caller may add references before the node they start
  // from.
  g.addNode(BlockNode("block:b"));
  g.addNode(BlockNode("block:c"));
  const Node* h = g.node("pdf_highlight:r1:h7");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Title, "h7");
  EXPECT_EQ(h->Page, 12);
  EXPECT_EQ(g.node("pdf:r1")->Title, "book.pdf");
  const core::Json meta{{"page", 12}, {"highlightId", "h7"}};
  std::map<std::string, core::Json> edges;
  for (const Edge& e : g.response({}).Edges) edges[e.ID] = e.Metadata;
  EXPECT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges["pdf_ref:block:b->pdf:r1"], meta);
  EXPECT_EQ(edges["pdf_anchor_ref:block:b->pdf_highlight:r1:h7"], meta);
  // Page 0 and an empty highlight give null metadata, not an object holding a zero and an empty
  // string.
  EXPECT_TRUE(edges["pdf_ref:block:c->pdf:r1"].is_null());
}

// Each case leaves the earlier sources empty: title, translation, first comment with text, page,
// trimmed id, then a fixed label. Card a3 also has page 2, which shows that a translation wins
// over the page.
TEST_F(GraphNodesTest, CardTitlesFallBackInOrder) {
  index::PDFAnnotation commented = Card("a1");
  filesys::PDFAnnotationComment blank, second;
  blank.Text = "  ";
  second.Text = "second  comment";
  commented.Comments = std::vector<filesys::PDFAnnotationComment>{blank, second};
  index::PDFAnnotation long_title = Card("a2");
  // 60 characters are cut to 48 and three dots are added, 51 in all.
  long_title.Title = std::string(60, 'x');
  index::PDFAnnotation translated = Card("a3", 2);
  translated.Translation = "  a   translation ";
  struct Case {
    index::PDFAnnotation card;
    std::string title;
  } cases[] = {
      {long_title, std::string(48, 'x') + "..."},
      {translated, "a translation"},
      {commented, "second comment"},
      {Card("a4", 3), "第 3 页标注"},
      {Card(" a5 ", 0), "a5"},
      {Card(" ", 0), "未命名标注"},
  };
  for (const Case& c : cases) EXPECT_EQ(pdfMindmapCardTitle(c.card), c.title) << c.card.ID;
}

// Cards c1, c2 and c3 count towards d1, with " d1 " trimmed to the same id; c4 names d1 too but
// lies in another layer and is left out.
TEST_F(GraphNodesTest, CardNoteDocumentsStrengthenOneEdgeAndPDFOnlyCardsStillCount) {
  index::PDFAnnotation one = Card("c1", 1), two = Card("c2", 1), only = Card("c3", 1), other = Card("c4", 1);
  one.NoteDocID = " d1 ";
  two.NoteDocID = "d1";
  only.PDFOnly = true;
  only.NoteDocID = "d1";
  other.LayerID = "elsewhere";
  other.NoteDocID = "d1";
  Annotations({one, two, only, other});
  const index::Mindmap map = Map("m1", 10);
  graphBuilder g(ScopeOf("global"));
  addPDFMindmapToGraph(g, repo_, map);
  EXPECT_EQ(g.node("mindmap:m1")->Weight, 1.5);
  EXPECT_EQ(g.node("pdf:r1")->Weight, 4);
  for (const Edge& e : g.response({}).Edges) {
    if (e.Type == "mindmap_parent") {
      EXPECT_EQ(e.Weight, 9) << "three cards of the layer name d1";
    }
  }
  EXPECT_TRUE(pdfMindmapTouchesDocument(repo_, "d1", map));
  EXPECT_FALSE(pdfMindmapTouchesDocument(repo_, "d2", map));

  // The tree leaves the PDF-only card out and hangs a card without a drawn parent under
  // the root; the note named by the index wins over the card's own title.
  one.Title = "own title";
  two.ParentID = "c3";
  // The earlier call received copies, so the cards can be edited and filed again; c4 is gone from
  // the new list.
  Annotations({one, two, only});
  index::RelationRecord note;
  note.SourceType = "document";
  note.SourceID = "d9";
  note.Title = " Indexed note ";
  (*repo_.card_notes_)["r1:c1"].push_back(note);
  graphBuilder tree(ScopeOf("mindmap"));
  addPDFMindmapInternalGraph(tree, repo_, map);
  EXPECT_EQ(tree.node("mindmap_node:m1:c1")->Title, "Indexed note");
  // Card c1 still carries " d1 " as its own note document, so d9 shows that the index record
  // replaces the id as well as the title.
  EXPECT_EQ(tree.node("mindmap_node:m1:c1")->DocumentID, "d9");
  EXPECT_EQ(tree.node("mindmap_node:m1:c3"), nullptr);
  // The two children are c1 and c2, since c2's parent c3 is not drawn.
  EXPECT_EQ(tree.node("mindmap_root:m1")->ChildCount, 2);
  std::vector<std::string> edges;
  for (const Edge& e : tree.response({}).Edges) edges.push_back(e.ID);
  EXPECT_EQ(edges, (std::vector<std::string>{"mindmap_parent:mindmap_root:m1->mindmap_node:m1:c1",
                                             "mindmap_parent:mindmap_root:m1->mindmap_node:m1:c2"}));
}

}  // namespace
}  // namespace tarnwick::graph
