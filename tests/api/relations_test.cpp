// The relation routes end to end: a saved document's relations listed by source document,
// by source and by target, with stable ids across saves and restarts; target status; the
// 400 and 500 answers.
#include <gtest/gtest.h>

#include "filesys/json_store.h"
#include "filesys/fs_fixture.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using filesys::testing::Paragraph;
using model::Block;

class RelationRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    Block target;
    target.ID = "target";
    target.Type = "doc";
    target.Properties = {{"title", "Target"}};
    target.Children.push_back(Paragraph("target-p", "there"));
    ASSERT_TRUE(filesys::WriteDocument(target));
    ASSERT_TRUE(filesys::WriteDocument(main_ = Main()));
  }
  static Block Main() {
    Block d;
    d.ID = "main";
    d.Type = "doc";
    d.Properties = {{"title", "Main"}, {"tags", "Work"}};
    Block p = Paragraph("m-1", "see ((target)) and ((nowhere)) and ((target-p)) [[target]]");
    p.Content.push_back({{"type", "mention"}, {"docId", "target"}});
    p.Content.push_back({{"type", "cardref"}, {"source", {{"type", "note_mindmap_card"}, {"mindmapId", "m"}, {"nodeId", "n"}}}});
    d.Children.push_back(p);
    return d;
  }
  // (relationType, targetId) of each listed relation, in the reply's order.
  static std::vector<std::pair<std::string, std::string>> Kinds(const core::Json& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const core::Json& r : list) out.emplace_back(r.value("relationType", ""), r.value("targetId", ""));
    return out;
  }
  static std::vector<std::string> Ids(const core::Json& list) {
    std::vector<std::string> out;
    for (const core::Json& r : list) out.push_back(r.value("id", ""));
    return out;
  }
  Block main_;
};

TEST_F(RelationRoutesTest, ADocumentsRelationsAreListedInOrderWithStableIds) {
  auto r = Call("GET", "/api/relations?docId=main");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  // No source block first (document rows by type), then by source block ("m-1" before the
  // document id "main", the root block's parent), type and target.
  using K = std::pair<std::string, std::string>;
  EXPECT_EQ(Kinds(r.body["relations"]), (std::vector<K>{{"doc_link", "target"},
                                                        {"document_block", "m-1"},
                                                        {"block_ref", "nowhere"},
                                                        {"block_ref", "target-p"},
                                                        {"card_ref", "m:n"},
                                                        {"doc_ref", "target"},
                                                        {"mention_ref", "target"},
                                                        {"wiki_ref", "target"},
                                                        {"block_child", "m-1"}}));
  const core::Json& first = r.body["relations"][0];
  // The inline mention comes before the references in the text.
  EXPECT_EQ(first["metadataJson"], R"({"sourceBlockId":"m-1","via":"mention_ref"})");
  EXPECT_FALSE(first.contains("sourceBlockId"));
  EXPECT_FALSE(first.contains("deleted"));

  // sourceDocId wins over docId; blank counts as absent.
  EXPECT_EQ(Ids(Call("GET", "/api/relations?sourceDocId=main&docId=target").body["relations"]), Ids(r.body["relations"]));
  EXPECT_EQ(Ids(Call("GET", "/api/relations?sourceDocId=%20&docId=main").body["relations"]), Ids(r.body["relations"]));

  // Saved again: the same ids.
  Block again = Main();
  ASSERT_TRUE(filesys::WriteDocument(again));
  EXPECT_EQ(Ids(Call("GET", "/api/relations?docId=main").body["relations"]), Ids(r.body["relations"]));

  // Rows lost while the server is down come back with the same ids at the next start.
  index::CloseIndex();
  {
    SQLite::Database db((filesys::DataDir() / "indexes" / "workspace.db").string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM relations");
  }
  ASSERT_TRUE(index::InitIndex());
  EXPECT_EQ(Ids(Call("GET", "/api/relations?docId=main").body["relations"]), Ids(r.body["relations"]));
}

TEST_F(RelationRoutesTest, BySourceAndByTargetFilterAndStatusTellsMissingTargets) {
  auto tags = Call("GET", "/api/relations/by-source?sourceType=%20tag%20");
  ASSERT_EQ(tags.status, 200) << tags.body;
  using K = std::pair<std::string, std::string>;
  // Equal times: by target document, then target block (none first).
  EXPECT_EQ(Kinds(tags.body["relations"]), (std::vector<K>{{"tag_note", "main"}, {"tag_block", "main"}}));

  auto to_target = Call("GET", "/api/relations/by-target?targetType=document&targetId=target");
  ASSERT_EQ(to_target.status, 200);
  EXPECT_EQ(to_target.body["relations"].size(), 4u);  // doc_link, doc_ref, mention_ref, wiki_ref
  auto links = Call("GET", "/api/relations/by-target?targetType=document&targetId=target&relationType=doc_link");
  EXPECT_EQ(Kinds(links.body["relations"]), (std::vector<K>{{"doc_link", "target"}}));
  EXPECT_EQ(Call("GET", "/api/relations/by-source?sourceType=nothing").body["relations"], core::Json::array());

  // A newer row comes first by updated_at.
  Block later;
  later.ID = "later";
  later.Type = "doc";
  later.Properties = {{"title", "Later"}, {"tags", "Late"}};
  ASSERT_TRUE(filesys::WriteDocument(later));
  auto ordered = Call("GET", "/api/relations/by-source?sourceType=tag&relationType=tag_note");
  EXPECT_EQ(Kinds(ordered.body["relations"]), (std::vector<K>{{"tag_note", "later"}, {"tag_note", "main"}}));

  auto status = Call("GET", "/api/relations/status?docId=main");
  ASSERT_EQ(status.status, 200) << status.body;
  std::map<std::string, bool> missing;
  for (const core::Json& s : status.body["statuses"]) {
    missing[s["relation"].value("relationType", "") + ":" + s["relation"].value("targetId", "")] = s["missing"];
  }
  EXPECT_EQ(missing, (std::map<std::string, bool>{{"block_child:m-1", false},
                                                  {"block_ref:nowhere", true},
                                                  {"block_ref:target-p", false},
                                                  {"card_ref:m:n", true},
                                                  {"doc_link:target", false},
                                                  {"doc_ref:target", false},
                                                  {"document_block:m-1", false},
                                                  {"mention_ref:target", false},
                                                  {"wiki_ref:target", false}}));
  // A deleted target document reads as missing from the documents that still refer to it.
  ASSERT_TRUE(filesys::DeleteDocument("target"));
  const auto after = Call("GET", "/api/relations/status?docId=main");
  for (const core::Json& s : after.body["statuses"]) {
    if (s["relation"].value("relationType", "") == "doc_ref") EXPECT_EQ(s["missing"], true);
  }
}

TEST_F(RelationRoutesTest, MissingParametersAnswer400AndAClosedIndex500) {
  struct Case {
    std::string target, error;
  } cases[] = {{"/api/relations", "sourceDocId is required"},
               {"/api/relations?docId=%20%09", "sourceDocId is required"},
               {"/api/relations/status?sourceDocId=", "sourceDocId is required"},
               {"/api/relations/by-source?sourceType=%20%20&sourceId=x", "sourceType is required"},
               {"/api/relations/by-target?targetId=x", "targetType is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", c.error}}));
  }
  index::CloseIndex();
  auto r = Call("GET", "/api/relations/by-source?sourceType=tag");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "index not initialized");
}

}  // namespace
}  // namespace tarnwick::api::testing
