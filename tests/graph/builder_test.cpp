/*
 * Exercises the in-memory graph builder: nodes and edges go in, repeated ones merge, and the
 * result comes out as a sorted reply or as its JSON text. Nodes are keyed by id, edges by type,
 * source and target together. An edge may be added before its end nodes exist, since ends are
 * checked against the nodes only when the reply is made. The same builder can absorb another one
 * or be cut down to the surroundings of one node, which gives a new builder with its own scope.
 */
#include "graph/builder.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/json.h"

namespace tarnwick::graph {
namespace {

Node N(std::string id, std::string type = "document", std::string title = "", double weight = 1, int64_t links = 0) {
  Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Title = std::move(title);
  n.Weight = weight;
  n.LinkCount = links;
  return n;
}

TEST(GraphBuilderTest, NodesMergeByTheirRules) {
  graphBuilder b(Scope{.Type = "global"});
  b.addNode(N(""));
  EXPECT_EQ(b.nodeCount(), 0u);

  b.addNode(N("document:a", "document", "A", 2, 1));
  // Differs from the stored node in nearly every field, so each check below shows one merge rule:
  // the larger weight wins (5 over 2), link counts add up (1 + 1), and the first title and type
  // stay.
  Node again = N("document:a", "block", "Other", 5, 1);
  again.ChildCount = 3;
  again.HasChildren = true;
  again.Path = "elsewhere";
  b.addNode(again);
  const Node* a = b.node("document:a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Weight, 5);
  EXPECT_EQ(a->LinkCount, 2);
  EXPECT_EQ(a->ChildCount, 3);
  EXPECT_TRUE(a->HasChildren);
  EXPECT_EQ(a->Title, "A");
  EXPECT_EQ(a->Type, "document");
  // A path is not filled in later, even though the stored one was empty; titles behave
  // differently, as the cases below show.
  EXPECT_EQ(a->Path, "");

  // A weight that is not positive is replaced by 1 when the node is stored.
  b.addNode(N("x", "t", "", -3));
  EXPECT_EQ(b.node("x")->Weight, 1);

  // Titles: an empty one is filled by any title; a generated folder title gives way to a
  // real one but never the other way round.
  struct Case {
    const char* stored;
    const char* incoming;
    const char* kept;
  } cases[] = {{"", "notebook-1", "notebook-1"}, {"folder-9", "Books", "Books"}, {"Books", "folder-9", "Books"},
               {"notebook-2", "pdf:x", "notebook-2"}, {"folder-9", "", "folder-9"}};
  for (const Case& c : cases) {
    // Each case gets its own builder, as a title kept from an earlier pair would change the next
    // result.
    graphBuilder t(Scope{.Type = "global"});
    t.addNode(N("folder:f", "folder", c.stored));
    t.addNode(N("folder:f", "folder", c.incoming));
    EXPECT_EQ(t.node("folder:f")->Title, c.kept) << c.stored << " + " << c.incoming;
  }
}

TEST(GraphBuilderTest, EdgesSumTheirWeightsAndOddOnesAreDropped) {
  graphBuilder b(Scope{.Type = "global"});
  for (const char* id : {"document:a", "document:b", "pdf:p", "folder:f"}) b.addNode(N(id));
  b.addEdge("document:a", "document:b", "block_ref", true, {{"role", "first"}}, 2);
  // Same type, source and target as the edge before, so the two become one of weight 2 + 2 = 4
  // that keeps the first direction and metadata.
  b.addEdge("document:a", "document:b", "block_ref", false, {{"role", "second"}}, 2);
  b.addEdge("", "document:b", "tag", true, nullptr, 1);
  b.addEdge("document:a", "document:a", "tag", true, nullptr, 1);
  b.addEdge("pdf:p", "document:a", "pdf_ref", true, nullptr, 1);
  b.addEdge("pdf:p", "folder:f", "folder", true, nullptr, 1);
  b.addEdge("folder:f", "pdf:p", "folder", true, nullptr, 0);
  b.addEdge("document:a", "document:missing", "tag", true, nullptr, 9);
  // The three are the block_ref edge, one folder edge and the edge to the missing node, which is
  // still counted here.
  EXPECT_EQ(b.edgeCount(), 3u);
  Response r = b.response({});
  ASSERT_EQ(r.Edges.size(), 2u);  // the edge to a missing node is left out
  EXPECT_EQ(r.Summary.EdgeCount, 2);
  // The edge left out weighs 9, so a maximum of 4 shows that the summary describes only the edges
  // sent.
  EXPECT_EQ(r.Summary.MaxEdgeWeight, 4);
  EXPECT_EQ(r.Edges[0].ID, "block_ref:document:a->document:b");
  EXPECT_EQ(r.Edges[0].Weight, 4);
  EXPECT_TRUE(r.Edges[0].Directed);
  EXPECT_EQ(r.Edges[0].Metadata["role"], "first");
  EXPECT_EQ(r.Edges[1].ID, "folder:folder:f->pdf:p");
  EXPECT_EQ(r.Edges[1].Weight, 1);
}

TEST(GraphBuilderTest, MergingAddsEveryNodeAndEdgeOfTheOther) {
  graphBuilder a(Scope{.Type = "global"});
  graphBuilder b(Scope{.Type = "pdf"});
  // Both builders get the same two nodes and edge, so merging must add up the counts (2 + 2 links)
  // and weights (1.5 + 1.5) instead of storing duplicates; document:c exists only in the second.
  for (graphBuilder* g : {&a, &b}) {
    g->addNode(N("document:a", "document", "A", 1, 2));
    g->addNode(N("document:b"));
    g->addEdge("document:a", "document:b", "tag", true, nullptr, 1.5);
  }
  b.addNode(N("document:c"));
  a.merge(b);
  EXPECT_EQ(a.nodeCount(), 3u);
  EXPECT_EQ(a.node("document:a")->LinkCount, 4);
  EXPECT_EQ(a.response({}).Edges.at(0).Weight, 3);
  EXPECT_EQ(a.scope().Type, "global");
}

TEST(GraphBuilderTest, ANeighbourhoodKeepsEdgesAmongTheNodesItReaches) {
  // a - b - c - d, and b - e, e - c: depth 1 around b reaches a, c, e and keeps e - c.
  graphBuilder g(Scope{.Type = "global"});
  for (const char* id : {"n:a", "n:b", "n:c", "n:d", "n:e"}) g.addNode(N(id, "block", id));
  g.addEdge("n:a", "n:b", "x", true, nullptr, 1);
  g.addEdge("n:b", "n:c", "x", true, nullptr, 1);
  g.addEdge("n:c", "n:d", "x", true, nullptr, 1);
  // Points towards the root, so e is reached only if the walk ignores an edge's direction.
  g.addEdge("n:e", "n:b", "x", true, nullptr, 1);
  g.addEdge("n:e", "n:c", "x", true, nullptr, 1);
  graphBuilder one = g.neighborhood("n:b", 1);
  EXPECT_EQ(one.scope().Type, "neighbors");
  EXPECT_EQ(one.scope().Depth, 1);
  Response r = one.response({});
  std::vector<std::string> ids;
  for (const Node& n : r.Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"n:a", "n:b", "n:c", "n:e"}));
  EXPECT_EQ(r.Edges.size(), 4u);
  // The second step goes from c to d, which completes all five nodes; an id without node or edges
  // gives an empty graph.
  EXPECT_EQ(g.neighborhood("n:b", 2).nodeCount(), 5u);
  EXPECT_EQ(g.neighborhood("n:zzz", 3).nodeCount(), 0u);

  // A root that is no node but touches edges still walks them.
  g.addEdge("n:ghost", "n:d", "x", true, nullptr, 1);
  // The one node is d: the walk starts from the ghost's edge, but the ghost itself has no node to
  // copy.
  EXPECT_EQ(g.neighborhood("n:ghost", 1).nodeCount(), 1u);
}

TEST(GraphBuilderTest, TheReplySortsNodesAndEdgesAndAnswersEveryPosition) {
  graphBuilder g(Scope{.Type = "document", .DocumentID = "d"});
  g.addNode(N("tag:b", "tag", "b"));
  g.addNode(N("document:z", "document", "Zed"));
  g.addNode(N("document:a", "document", "Alpha"));
  g.addNode(N("block:1", "block", "Zed"));
  // Titles alike in their first bytes still order by the whole title before the id.
  g.addNode(N("document:m1", "document", "Alpha and more b"));
  g.addNode(N("document:m2", "document", "Alpha and more a"));
  g.addEdge("document:a", "block:1", "parent_child", true, nullptr, 2);
  g.addEdge("document:z", "block:1", "parent_child", true, nullptr, 2);
  g.addEdge("tag:b", "document:a", "tag", true, nullptr, 7);
  // Two rows place document:a and the second one, 3 and 4, must win. The row for "gone" matches no
  // node, yet the reply still lists all three positions.
  std::vector<GraphPosition> positions{{"document:a", "document", "d", 1, 2, false, 5},
                                       {"document:a", "document", "d", 3, 4, true, 6},
                                       {"gone", "document", "d", 9, 9, false, 7}};
  Response r = g.response(positions);
  std::vector<std::string> ids;
  for (const Node& n : r.Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"block:1", "document:a", "document:m2", "document:m1", "document:z", "tag:b"}));
  EXPECT_EQ(r.Nodes[1].X, 3);
  EXPECT_EQ(r.Nodes[1].Y, 4);
  // A node without a stored position has no X at all, which differs from an X of 0.
  EXPECT_FALSE(r.Nodes[2].X);
  EXPECT_EQ(r.Positions.size(), 3u);
  EXPECT_TRUE(r.Summary.HasLayoutCache);
  std::vector<std::string> edges;
  for (const Edge& e : r.Edges) edges.push_back(e.ID);
  EXPECT_EQ(edges, (std::vector<std::string>{"tag:tag:b->document:a", "parent_child:document:a->block:1",
                                             "parent_child:document:z->block:1"}));

  // An empty graph must still write its lists as [], and the scope leaves out ids that are not
  // set. The time's value is not compared, since it changes from run to run.
  const std::string json = core::EncodeJSON(ToJSON(graphBuilder(Scope{.Type = "global"}).response({})));
  EXPECT_EQ(json.substr(0, json.find(",\"summary\"")), R"({"ok":true,"scope":{"type":"global"},"nodes":[],"edges":[])");
  EXPECT_NE(json.find(R"("summary":{"nodeCount":0,"edgeCount":0,"maxEdgeWeight":0,"hasLayoutCache":false,"indexedAt":)"),
            std::string::npos);
}

// The reply's text orders edges by weight, then by their whole id texts, and writes each id
// escaped as the encoded reply does, whatever the ids hold.
TEST(GraphBuilderTest, TheRepliesTextOrdersEdgesByTheirWholeIds) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string, double>> edges;  // source, target, type, weight
  };
  // Sorting by source and then target would fail the first case: it puts x->z before x->y->0,
  // while the whole texts order them x->b, x->y->0, x->y->a, x->z. Likewise "doc-1!" sorts after
  // "doc-1" alone, but its id comes first because "!" is below the "-" of the arrow.
  std::vector<Case> cases = {
      {"an id that begins another's start",
       {{"x", "z", "t", 1}, {"x->y", "0", "t", 1}, {"x->y", "a", "t", 1}, {"x", "b", "t", 1}}},
      {"ids whose texts part at the separator",
       {{"doc-1", "d", "t", 1}, {"doc-12", "d", "t", 1}, {"doc-1!", "d", "t", 1}, {"doc-1", "c", "t", 1},
        {"doc-1", "d", "s", 1}, {"doc-1", "d", "t:", 1}}},
      {"equal starts of another type and source", {{"b:c", "x", "a", 1}, {"c", "y", "a:b", 1}, {"c", "w", "a:b", 1}}},
      {"ids that need escaping",
       {{"<tag>", "doc \"q\"", "tag", 2}, {"caf\xc3\xa9", "x", "tag", 2}, {"bad\xff", "x", "tag", 2},
        {"&", "x", "tag", 0.5}, {"plain", "x", "tag", 0.5}}},
      {"weights first", {{"a", "b", "t", 0.5}, {"a", "c", "t", 3}, {"z", "b", "t", 3}, {"a", "b", "u", 1e-7}}},
      {"types that begin one another, sources alike past their first bytes",
       {{"s-AAAAAAAA2", "x", "t", 1}, {"s-AAAAAAAA1", "x", "t", 1}, {"s-AAAAAAAA", "x", "t", 1}, {"s-B", "x", "t", 1},
        {"s-A", "x", "tx", 1}, {"s-A", "x", "t_", 1}, {"s-AAAAAAAA1", "y", "tx", 1}, {"s-", "x", "t", 1},
        {"s-AAAAAAAA1", "x", "s", 1}}},
      {"targets alike in their first sixteen bytes",
       {{"s", "target-0123456789-b", "t", 1}, {"s", "target-0123456789-a", "t", 1}, {"s", "target-0123456789", "t", 1},
        {"s", "target-01234567", "t", 1}}},
  };
  Case many{"more weights than a reply usually holds", {}};
  for (int i = 0; i < 48; ++i) {
    // 17 and 48 share no factor, so the weights are 1 to 48, each once and out of order: 48, 31,
    // 14, 45 and so on.
    many.edges.emplace_back("m" + std::to_string(i % 7), "n" + std::to_string(i), "t", 48 - (i * 17) % 48);
  }
  cases.push_back(many);
  // Each case alone, and beside enough other nodes and edges (some with metadata and stored
  // positions) that a reply writes its nodes and its edges on two threads.
  for (const Case& c : cases) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (large ? ", large" : ""));
      graphBuilder g(Scope{.Type = "global"});
      for (const auto& [source, target, type, weight] : c.edges) {
        // Ids repeat between edges, which is harmless as nodes merge; without both ends present
        // the edge would be left out of the reply.
        g.addNode(N(source));
        g.addNode(N(target));
        g.addEdge(source, target, type, true, nullptr, weight);
      }
      std::vector<GraphPosition> positions;
      // With large false the loop never runs and the case stands alone.
      for (int i = 0; large && i < 3000; ++i) {
        const std::string id = "pad-" + std::to_string(i);
        // Titles repeat every 700 nodes, so some nodes share type and title (pad-700 and pad-1400)
        // and only their ids can order them.
        g.addNode(N(id, i % 3 == 0 ? "tag" : "document", "Pad " + std::to_string(i % 700), 1 + i % 5));
        if (i > 0) {
          const core::Json meta = i % 4 == 0 ? core::Json{{"page", i}} : core::Json();
          // Each node hangs from the one at half its number, forming a tree, and just three
          // weights (0.5, 1, 1.5) leave thousands of ties for the ids to settle.
          g.addEdge("pad-" + std::to_string(i / 2), id, i % 2 == 0 ? "tag" : "folder", i % 7 != 0, meta, 0.5 * (i % 3 + 1));
        }
        if (i % 500 == 0) positions.push_back(GraphPosition{.NodeID = id, .ScopeType = "global", .X = 0.5 * i, .Y = -1});
      }
      Response r = g.response(positions);
      // The reply carries the time it was made; setting it to the 42 passed below lets the two
      // texts match byte for byte.
      r.Summary.IndexedAt = 42;
      EXPECT_EQ(g.responseJSON(positions, 42), core::EncodeJSON(ToJSON(r)));
    }
  }
}

TEST(GraphBuilderTest, ANodeWritesItsKeysInOrderLeavingOutEmptyOnes) {
  Node n = N("pdf_highlight:r:h", "pdf_highlight", "", 2.5);
  n.PDFID = "r";
  n.Page = 3;
  // Zero is a real coordinate and must be written. The empty title and both zero link counts are
  // written too, while unset ids and the zero child count are left out.
  n.Y = 0;
  n.X = -1.5;
  n.Metadata = {{"color", "red"}};
  EXPECT_EQ(core::EncodeJSON(ToJSON(n)),
            R"({"id":"pdf_highlight:r:h","type":"pdf_highlight","title":"","pdfId":"r","page":3,"weight":2.5,)"
            R"("linkCount":0,"backlinkCount":0,"x":-1.5,"y":0,"metadata":{"color":"red"}})");
}

}  // namespace
}  // namespace tarnwick::graph
