// Block lookup and previews end to end (from the index and, with the index closed, from the
// document files), and the reference and plain-text rules the lookup entries share.
#include <gtest/gtest.h>

#include "api/index/block_lookup.h"
#include "filesys/document_hooks.h"
#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using filesys::testing::Doc;
using filesys::testing::Paragraph;
using model::Block;

// Seeds one document with a nested block and one without a title, then asks the lookup and preview
// routes for them. Several tests put the index out of step with the files by removing the write
// hooks, making an insert fail or closing the index, and check that the answer still comes from
// the files. The size of the document cache serves as a count of the documents a request read, so
// it is cleared just before such a request. The last two tests need no workspace and call the text
// and link functions directly.
class BlockRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    Block p = Paragraph("a-1", "alpha");
    p.Children.push_back(Paragraph("a-1-1", "nested"));
    Block a = Doc("docA", "Alpha", {p});
    ASSERT_TRUE(filesys::WriteDocument(a));
    Block untitled;
    untitled.ID = "docB";
    untitled.Type = "doc";
    // docB is written after docA and is therefore the most recently updated, which the scan order
    // expected further down depends on.
    untitled.Children.push_back(Paragraph("b-1", "beta"));
    ASSERT_TRUE(filesys::WriteDocument(untitled));
  }
};

TEST_F(BlockRoutesTest, LookupAnswersBlocksAndDocumentsOrErrors) {
  auto r = Call("GET", "/api/blocks/a-1-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["id"], "a-1-1");
  EXPECT_EQ(r.body["block"]["root_id"], "docA");
  EXPECT_EQ(r.body["block"]["parent_id"], "a-1");
  EXPECT_EQ(r.body["block"]["path"], "docA/a-1/a-1-1");

  r = Call("GET", "/api/blocks/docA");
  ASSERT_EQ(r.status, 200) << r.body;
  // A document has no parent, and its path is its own id alone.
  EXPECT_EQ(r.body["block"]["parent_id"], "");
  EXPECT_EQ(r.body["block"]["path"], "docA");

  r = Call("GET", "/api/blocks/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "block not found");
  // Blank after trimming, so it is refused with 400 before it can count as an unknown id with 404.
  r = Call("GET", "/api/blocks/%20%20");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "block id is required");
  r = Call("GET", "/api/blocks/%20/preview");
  EXPECT_EQ(r.status, 400);
}

TEST_F(BlockRoutesTest, AStaleIndexRowStillFindsTheBlockByScanning) {
  // The index still places "a-1" in docA while the files have moved it to docC.
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  // With the hooks removed, neither write below reaches the index, which goes on naming docA for
  // a-1.
  Block a = Doc("docA", "Alpha", {});
  Block moved = Doc("docC", "Gamma", {Paragraph("a-1", "moved")});
  ASSERT_TRUE(filesys::WriteDocument(a));
  ASSERT_TRUE(filesys::WriteDocument(moved));
  auto r = Call("GET", "/api/blocks/a-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["root_id"], "docC");
}

// A current index answers for every document whose rows it holds: an id it lacks is looked
// for only in the documents whose re-index failed, not in every document. An index not
// brought up to date since it opened leaves every document to look in.
TEST_F(BlockRoutesTest, AnIdTheIndexDoesNotHoldIsLookedForOnlyWhereTheIndexMayLag) {
  // These writes run with the hooks in place, so the index holds all 40 documents. Without that, a
  // search through the files would be a legitimate answer to the unknown id below.
  for (int i = 0; i < 40; ++i) {
    Block d = Doc("many" + std::to_string(i), "Many", {Paragraph("m-" + std::to_string(i), "x")});
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  // Drops whatever the writes left in the cache, so its size after the request comes from the
  // request alone.
  filesys::DocumentCache().Clear();
  auto r = Call("GET", "/api/blocks/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(filesys::DocumentCache().Size(), 0u) << "documents were read";

  // A save whose re-index fails leaves its document out of the index.
  {
    // The inner scope gives the lease back before the next write, whose re-index uses the index
    // too.
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // The trigger rejects a single block id. Writing docP therefore still succeeds as a file while
    // its re-index fails, which marks it as a document to look in.
    lease->db().exec("CREATE TRIGGER poison BEFORE INSERT ON blocks WHEN NEW.block_id = 'poisoned' "
                     "BEGIN SELECT RAISE(ABORT, 'poisoned block'); END");
  }
  Block failing = Doc("docP", "Poisoned", {Paragraph("poisoned", "kept in the file")});
  ASSERT_TRUE(filesys::WriteDocument(failing));
  filesys::DocumentCache().Clear();
  r = Call("GET", "/api/blocks/poisoned");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["root_id"], "docP");
  // Only docP was read, out of more than 40 documents in the workspace.
  EXPECT_EQ(filesys::DocumentCache().Size(), 1u);

  // Written while no hook ran, and the reopened index not rebuilt.
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  Block unseen = Doc("docU", "Unseen", {Paragraph("unseen", "only in the file")});
  ASSERT_TRUE(filesys::WriteDocument(unseen));
  index::CloseIndex();
  {
    // The variable has to be set while InitIndex runs, so that the index opens with its old rows
    // and without docU. The scope ends right after, so later code does not see the setting.
    tarnwick::testing::ScopedEnv no_rebuild("DISABLE_STARTUP_REINDEX", "1");
    ASSERT_TRUE(index::InitIndex());
  }
  r = Call("GET", "/api/blocks/unseen");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["root_id"], "docU");
}

TEST_F(BlockRoutesTest, PreviewFromTheIndexHasPathTitleAndText) {
  auto r = Call("GET", "/api/blocks/a-1-1/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, so an added or renamed field fails here as well as a wrong value.
  EXPECT_EQ(r.body, (core::Json{{"ok", true},
                                {"missing", false},
                                {"preview",
                                 {{"id", "a-1-1"},
                                  {"root_id", "docA"},
                                  {"type", "paragraph"},
                                  {"content", "nested"},
                                  {"path", "docA/a-1/a-1-1"},
                                  {"doc_title", "Alpha"}}}}));
  r = Call("GET", "/api/blocks/nowhere/preview");
  // An unknown id is an ordinary answer for a preview, with ok true and a null preview, where the
  // lookup route reports an error.
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"missing", true}, {"preview", nullptr}}));
}

TEST_F(BlockRoutesTest, WithTheIndexClosedPreviewsComeFromTheFiles) {
  index::CloseIndex();
  // One nested block, one document and one unknown id, so a single request covers each kind of
  // answer the file scan gives.
  auto r = Call("POST", "/api/blocks/previews", {{"ids", {"a-1-1", "docB", "nowhere"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json& p = r.body["previews"];
  EXPECT_EQ(p["a-1-1"]["preview"]["path"], "docA/a-1/a-1-1");
  EXPECT_EQ(p["a-1-1"]["preview"]["content"], "nested");
  // docB was written without a title, so the preview supplies a placeholder.
  EXPECT_EQ(p["docB"]["preview"]["doc_title"], "无标题");
  EXPECT_EQ(p["docB"]["preview"]["path"], "docB");
  EXPECT_EQ(p["nowhere"]["missing"], true);
  // Most recently updated document first, each in pre-order with the document first.
  std::vector<std::string> ids;
  for (const auto& e : collectBlockLookupEntries()) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"docB", "b-1", "docA", "a-1", "a-1-1"}));
}

TEST_F(BlockRoutesTest, BatchPreviewsKeepTheFirst200DistinctTrimmedIds) {
  // " a-1 " and "a-1" trim to the same id and the two blank entries are dropped, so these four use
  // up one place of the 200. The other 199 go to x0 through x198, which makes x199 the first id
  // left out.
  core::Json ids = {" a-1 ", "a-1", "", "  "};
  for (int i = 0; i < 250; ++i) ids.push_back("x" + std::to_string(i));
  auto r = Call("POST", "/api/blocks/previews", {{"ids", ids}});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json& p = r.body["previews"];
  EXPECT_EQ(p.size(), 200u);
  EXPECT_EQ(p["a-1"]["missing"], false);
  EXPECT_TRUE(p.contains("x198"));
  EXPECT_FALSE(p.contains("x199"));

  // An empty list is a valid request with an empty result, whereas a body without the ids key is
  // refused in the next test.
  r = Call("POST", "/api/blocks/previews", {{"ids", core::Json::array()}});
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"previews", core::Json::object()}}));
}

TEST_F(BlockRoutesTest, BatchPreviewsRefuseBodiesThatDoNotBind) {
  // In turn: an array at the top level, a string in place of the list, a number inside the list,
  // no ids key, JSON that is cut off, and a list nested in the list.
  for (const char* body : {R"([1])", R"({"ids": "a-1"})", R"({"ids": [1]})", R"({})", "{", R"({"ids": [["a"]]})"}) {
    // The request is put together by hand because a cut-off body such as "{" cannot be expressed
    // as the JSON value that Call takes.
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/blocks/previews";
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_NE(resp.body.find("invalid request"), std::string::npos) << body;
  }
}

TEST(BlockReferenceRules, BlockAndWikiReferencesInText) {
  // An id with spaces inside the parentheses is no reference, a repeated id is returned once, and
  // the extra pair of parentheses around c does no harm.
  EXPECT_EQ(parseAPIBlockRefs("((a_B-9)) (( x )) ((a_B-9)) (((c)))"), (std::vector<std::string>{"a_B-9", "c"}));
  // The section and label are cut off, so "Title#Sec|Label" gives Title and the later [[Title]] is
  // a duplicate. " Other" is trimmed, while the empty link and the one broken across lines give
  // nothing.
  EXPECT_EQ(parseAPIWikiRefs("[[Title#Sec|Label]] [[ Other|x ]] [[Title]] [[]] [[a\nb]]"),
            (std::vector<std::string>{"Title", "Other"}));
}

TEST(BlockReferenceRules, InlineRunsGiveTextAndLinks) {
  core::Json rec = {{"content",
                     {{{"type", "text"}, {"text", "see"}},
                      {{"type", "blockref"}, {"refId", "r1"}, {"docId", "d1"}, {"text", "own"},
                       {"children", {{{"type", "text"}, {"text", "kid"}}}}},
                      {{"type", "mention"}, {"refId", "r2"}, {"docId", "d2"}, {"title", "Doc two"}},
                      {{"type", "blockref"}, {"refId", "<nil>"}, {"blockId", "b3"}}}},
                    {"markdown", " md "},
                    {"properties", {{"caption", "cap"}}}};
  // The second run gives "kid" from its children and not its own text "own". The mention gives its
  // title and the last run has no text. The trimmed markdown and the caption follow, all joined by
  // single spaces.
  EXPECT_EQ(blockLookupText(rec), "see kid Doc two md cap");
  auto links = blockRefLinksFromBlockMap(rec);
  ASSERT_EQ(links.size(), 3u);
  // The two kinds prefer different ids: a block reference takes refId r1 over docId d1, while the
  // mention takes docId d2 over refId r2.
  EXPECT_EQ(links[0].TargetID, "r1");
  EXPECT_EQ(links[0].LinkType, "block_ref");
  EXPECT_EQ(links[1].TargetID, "d2");
  EXPECT_EQ(links[1].LinkType, "mention_ref");
  // The text "<nil>" counts as no id, so the target falls back to blockId.
  EXPECT_EQ(links[2].TargetID, "b3");
}

}  // namespace
}  // namespace tarnwick::api::testing
