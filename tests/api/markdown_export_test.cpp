// Markdown export over HTTP, one document or all, and the round trip through import.
#include <gtest/gtest.h>

#include "api/workspace_fixture.h"
#include "core/ids.h"
#include "markdown/writer.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using MarkdownExportTest = WorkspaceTest;

TEST_F(MarkdownExportTest, ExportsOneDocumentWithOrWithoutIds) {
  auto r = Call("POST", "/api/import/markdown",
                {{"markdown", "# Notes\n\nfirst\n- item\n```sh\nls\n```"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body["doc"].value("id", "");
  const std::string para = r.body["doc"]["children"][0].value("id", "");

  r = Call("POST", "/api/export/markdown", {{"docId", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["title"], "Notes");
  EXPECT_EQ(r.body["markdown"], "# Notes\n\nfirst\n\n- item\n\n```sh\nls\n```\n\n");

  r = Call("POST", "/api/export/markdown", {{"docId", id}, {"preserveId", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.value("markdown", "").find("first <!-- block-id:" + para + " -->\n"), std::string::npos)
      << r.body["markdown"];

  // Exported, the original removed, and imported again: the same title and blocks, the
  // title line not added as a heading. (While the original holds its ids, an import gives
  // fresh ones.)
  const std::string exported = r.body.value("markdown", "");
  ASSERT_EQ(Call("DELETE", "/api/documents/" + id).status, 200);
  r = Call("POST", "/api/import/markdown", {{"markdown", exported}, {"preserveId", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json again = r.body["doc"];
  EXPECT_EQ(again["properties"]["title"], "Notes");
  ASSERT_EQ(again["children"].size(), 3u);
  EXPECT_EQ(again["children"][0]["id"], para);
  EXPECT_EQ(again["children"][0]["content"], (core::Json::array({{{"type", "text"}, {"text", "first"}}})));
  EXPECT_EQ(again["children"][2]["properties"]["language"], "sh");

  // A missing or unsafe id answers 404 with the reason; a body of the wrong kind 400.
  r = Call("POST", "/api/export/markdown", {{"docId", "20200101000000-nothere"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.value("error", "").starts_with("document not found: ")) << r.body;
  r = Call("POST", "/api/export/markdown", {{"docId", "../../etc/passwd"}});
  EXPECT_EQ(r.status, 404);
  r = Call("POST", "/api/export/markdown", {{"docId", 7}});
  EXPECT_EQ(r.status, 400);
}

TEST_F(MarkdownExportTest, ExportsEveryDocumentNewestFirstWithSeparators) {
  EXPECT_EQ(Call("POST", "/api/export/markdown", core::Json::object()).body["markdown"], "");

  // An untitled document still gets its section line.
  model::Block untitled;
  untitled.ID = core::GenerateID();
  untitled.Type = "doc";
  untitled.Properties = core::Json{{"updated", "2020-01-01T00:00:00Z"}};
  model::Block p;
  p.ID = core::GenerateID();
  p.Type = "paragraph";
  p.Content.push_back(core::Json{{"type", "text"}, {"text", "old"}});
  untitled.Children.push_back(p);
  ASSERT_TRUE(filesys::WriteDocument(untitled));
  auto r = Call("POST", "/api/import/markdown", {{"markdown", "new"}, {"title", "Fresh"}});
  ASSERT_EQ(r.status, 200);

  r = Call("POST", "/api/export/markdown", {{"docId", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["markdown"], "# Fresh\n\nnew\n\n\n\n---\n\n# \n\nold\n\n\n\n---\n\n");
  EXPECT_FALSE(r.body.contains("title"));
}

}  // namespace
}  // namespace tarnwick::api
