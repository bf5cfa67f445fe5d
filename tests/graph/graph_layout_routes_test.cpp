/*
 * Saves graph node positions over HTTP and reads them back, checking which view a save lands in.
 * That view comes either from explicit scopeType and scopeId fields or from a scope object in the
 * body. Malformed bodies and a closed index are checked last, because nothing can be read once the
 * index is closed.
 */
#include <gtest/gtest.h>

#include "api/workspace_fixture.h"

namespace tarnwick::api {
namespace {

using GraphLayoutRoutesTest = testing::WorkspaceTest;

TEST_F(GraphLayoutRoutesTest, SavesReachTheViewTheirScopeNamesAndReadBack) {
  auto empty = Call("GET", "/api/graph/layout");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, (core::Json{{"ok", true}, {"positions", core::Json::array()}}));

  // A block's view id joins document and block as d1:b1. A neighbors scope object without a root,
  // and the type "PDF" in capitals, both land in the global view. Explicit fields are trimmed and
  // win over the scope object.
  struct Case {
    core::Json body;
    const char* query;  // where the save must be found
  } cases[] = {
      {{{"scope", {{"type", "block"}, {"documentId", "d1"}, {"blockId", "b1"}}}}, "scope=block&scopeId=d1:b1"},
      {{{"scope", {{"type", "neighbors"}, {"depth", 2}}}}, "scopeType=global"},
      {{{"scope", {{"type", "PDF"}, {"pdfId", "r1"}}}}, "scope=global"},
      {{{"scopeType", " neighbors "}, {"scopeId", " tag:x "}, {"scope", {{"type", "pdf"}, {"pdfId", "r1"}}}},
       "scope=neighbors&scopeId=tag:x"},
      {{{"scope", {{"type", "mindmap"}, {"mindmapId", "m1"}}}}, "scope=mindmap&scopeId=m1"},
  };
  int n = 0;
  for (Case& c : cases) {
    // Several cases save into the global view, so a node id of its own proves that a match comes
    // from this case's save.
    const std::string node = "node:" + std::to_string(n++);
    c.body["positions"] = core::Json::array({{{"nodeId", node}, {"x", 1.5}, {"y", -2}, {"fixed", true}},
                                             {{"nodeId", "  "}, {"x", 0}, {"y", 0}}});
    auto saved = Call("POST", "/api/graph/layout/save", c.body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The entry with the blank node id is counted as well, hence 2.
    EXPECT_EQ(saved.body, (core::Json{{"ok", true}, {"saved", 2}}));
    auto got = Call("GET", std::string("/api/graph/layout?") + c.query);
    ASSERT_EQ(got.status, 200);
    bool found = false;
    for (const core::Json& p : got.body["positions"]) {
      if (p["nodeId"] == node) {
        found = true;
        EXPECT_EQ(p["x"], 1.5);
        EXPECT_EQ(p["fixed"], true);
      }
    }
    EXPECT_TRUE(found) << c.body << " not under " << c.query << ": " << got.body;
  }

  auto none = Call("POST", "/api/graph/layout/save", core::Json{{"positions", core::Json::array()}});
  EXPECT_EQ(none.body, (core::Json{{"ok", true}, {"saved", 0}}));
  auto bad = Call("POST", "/api/graph/layout/save", core::Json{{"positions", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["ok"], false);
  // A coordinate given as text is refused, not converted to a number.
  auto bad_x = Call("POST", "/api/graph/layout/save", core::Json{{"positions", {{{"nodeId", "n"}, {"x", "1"}}}}});
  EXPECT_EQ(bad_x.status, 400);

  index::CloseIndex();
  auto closed = Call("GET", "/api/graph/layout?scope=global");
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body["error"], "index not initialized");
}

}  // namespace
}  // namespace tarnwick::api
