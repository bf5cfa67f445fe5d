// Links and backlinks end to end, from the relation index and from the document scan with
// the index closed.
#include <gtest/gtest.h>

#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using filesys::testing::Doc;
using filesys::testing::Paragraph;
using model::Block;

// Writes two small documents that refer to each other and asks the link and backlink routes about
// them. The link tests run the same checks twice, first with the index open and then after closing
// it, so both sources have to give equal answers. No test here reopens the index, so the indexed
// pass must come first. The expected rows are worked out from the paragraphs written in SetUp, so
// a change to one of those texts also changes what the tests must expect.
class BlockLinksTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    Block t = Doc("docT", "Target", {Paragraph("t-1", "the target block"), Paragraph("t-2", "inner ((t-1))")});
    ASSERT_TRUE(filesys::WriteDocument(t));
    // s-1 names t-1 twice, yet the tests expect one row for it. s-2 reaches docT in two ways: a
    // wiki link whose title differs from "Target" in case and spacing, and a reference to the
    // document's id. s-3 points at an id that no block or document has.
    Block s = Doc("docS", "Source", {Paragraph("s-1", "see ((t-1)) and ((t-1)) again"),
                                     Paragraph("s-2", "wiki [[ target |label]] and ((docT))"),
                                     Paragraph("s-3", "lost ((gone))")});
    ASSERT_TRUE(filesys::WriteDocument(s));
  }
  // (source_block_id, link_type, target_block_id) of each item.
  static std::vector<std::string> Rows(const core::Json& items) {
    std::vector<std::string> out;
    // An absent key reads as an empty string, so it shows up as a mismatch in the compared row.
    for (const auto& i : items)
      out.push_back(i.value("source_block_id", "") + " " + i.value("link_type", "") + " " + i.value("target_block_id", ""));
    return out;
  }
};

TEST_F(BlockLinksTest, ABlocksLinksFromTheIndexAndFromTheFilesAgree) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "files");
    if (!indexed) index::CloseIndex();
    auto r = Call("GET", "/api/blocks/t-1/links");
    ASSERT_EQ(r.status, 200) << r.body;
    // The lists are compared in order, so s-1 must come before t-2 from either source.
    EXPECT_EQ(Rows(r.body["incoming"]), (std::vector<std::string>{"s-1 block_ref t-1", "t-2 block_ref t-1"}));
    EXPECT_EQ(r.body["outgoing"], core::Json::array());
    const core::Json& first = r.body["incoming"][0];
    EXPECT_EQ(first["link_label"], "块引用");
    EXPECT_EQ(first["missing"], false);
    EXPECT_EQ(first["source_doc_title"], "Source");
    EXPECT_EQ(first["target_content"], "the target block");
    EXPECT_EQ(first["target_path"], "docT/t-1");

    r = Call("GET", "/api/blocks/s-3/links");
    // A link whose target does not exist is still listed, with the bare id standing in for both
    // content and title. The size is asserted first because the next lines read element 0.
    ASSERT_EQ(r.body["outgoing"].size(), 1u) << r.body;
    EXPECT_EQ(r.body["outgoing"][0]["missing"], true);
    EXPECT_EQ(r.body["outgoing"][0]["target_content"], "gone");
    EXPECT_EQ(r.body["outgoing"][0]["target_doc_title"], "gone");

    // One backlink per source block; t-2 lies inside the target's own document but links
    // to the block, not the document, so it counts.
    r = Call("GET", "/api/blocks/t-1/backlinks");
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> sources;
    for (const auto& b : r.body["backlinks"]) sources.push_back(b.value("source_block_id", ""));
    EXPECT_EQ(sources, (std::vector<std::string>{"s-1", "t-2"}));
    EXPECT_EQ(r.body["backlinks"][0]["doc_title"], "Source");
    EXPECT_EQ(r.body["backlinks"][0]["target_block_id"], "t-1");
  }
}

TEST_F(BlockLinksTest, ADocumentsIncomingLinksLeaveOutItsOwnBlocks) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "files");
    if (!indexed) index::CloseIndex();
    auto r = Call("GET", "/api/blocks/docT/links");
    ASSERT_EQ(r.status, 200) << r.body;
    // A set, because s-2 links to docT in two ways and may be listed more than once. s-1 belongs
    // here although it names t-1 and not docT: links to blocks inside a document count as links to
    // the document.
    std::set<std::string> from;
    for (const auto& i : r.body["incoming"]) from.insert(i.value("source_block_id", ""));
    EXPECT_EQ(from, (std::set<std::string>{"s-1", "s-2"})) << r.body["incoming"];
    bool wiki = false;
    for (const auto& i : r.body["incoming"]) wiki = wiki || i["link_type"] == "wiki_ref";
    EXPECT_TRUE(wiki) << r.body["incoming"];
    // The document's own blocks' links are its outgoing ones.
    EXPECT_EQ(Rows(r.body["outgoing"]), (std::vector<std::string>{"t-2 block_ref t-1"}));
  }
}

TEST_F(BlockLinksTest, BlankIdsAreRefused) {
  // %20 decodes to one space, so the id is present in the path but blank.
  for (const char* path : {"/api/blocks/%20/links", "/api/blocks/%20/backlinks"}) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["error"], "block id is required") << path;
  }
}

}  // namespace
}  // namespace tarnwick::api::testing
