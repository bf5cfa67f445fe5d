// The assistant's tool catalogue and web search over HTTP; the search reads a fixture
// results page from a local endpoint named by TARNWICK_WEB_SEARCH_URL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/ai/agent.h"
#include "api/agent_test_util.h"
#include "api/workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;

class AgentSearchTest : public WorkspaceTest {
 protected:
  // The base class goes first. A missing or empty fixture page is a fatal failure here, and gtest
  // then skips the test body, so no test runs against an empty page.
  void SetUp() override {
    WorkspaceTest::SetUp();
    page_ = tarnwick::testing::ReadFile(std::filesystem::path(TARNWICK_TESTDATA) / "web_search_results.html");
    ASSERT_FALSE(page_.empty());
  }
  // The variable belongs to the whole process, so it is cleared after each test; otherwise the
  // next one would be pointed at an endpoint that no longer exists.
  void TearDown() override {
    ::unsetenv("TARNWICK_WEB_SEARCH_URL");
    WorkspaceTest::TearDown();
  }
  // Called after SetUp, so the address has to be looked up later than that. setenv copies the
  // string, which lets the temporary from URL go, and the 1 replaces a value already set.
  void UseSearchPage(const FakeEndpoint& ep) { ::setenv("TARNWICK_WEB_SEARCH_URL", ep.URL("/").c_str(), 1); }

  std::string page_;
};

TEST_F(AgentSearchTest, ToolCatalogue) {
  auto r = Call("GET", "/api/agent/tools");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["safety"], core::Json({{"writePolicy", "preview_then_confirm"}, {"versionGuard", true},
                                          {"shellAccess", false}, {"deleteAccess", false}}));
  const auto& tools = r.body["tools"];
  ASSERT_EQ(tools.size(), 15u);
  EXPECT_EQ(tools[0]["name"], "read_current_document");
  EXPECT_EQ(tools[7]["name"], "web_search");
  EXPECT_EQ(tools[9], core::Json({{"name", "replace_current_document_markdown"}, {"mode", "write"}, {"risk", "high"},
                                  {"description", "替换当前文章全文"},
                                  {"requires", {"user_confirm", "document_version_match", "diff_preview"}}}));
  // The order is part of what is checked: the first eight tools read and the other seven write.
  // "requires" appears on the writing tools only, and a reading tool must not carry even an empty
  // one.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const bool read = tools[i]["mode"] == "read";
    EXPECT_EQ(read, i < 8) << tools[i];
    EXPECT_EQ(tools[i].contains("requires"), !read) << tools[i];
  }
}

TEST_F(AgentSearchTest, ReadsTheResultsPage) {
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) { c.Reply(200, "text/html; charset=utf-8", page_); });
  UseSearchPage(ep);
  auto r = Call("POST", "/api/agent/web-search", {{"query", "  rust async & await 日 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["query"], "rust async & await 日");
  // Results come in page order with entities decoded. One without a snippet is kept with an empty
  // string.
  const core::Json want = {
      {{"title", "First & result"}, {"url", "https://example.com/a?x=1&y=2"}, {"snippet", "The first snippet with bold words"}},
      {{"title", "Protocol-relative link"}, {"url", "https://protocol.example/relative/path"}, {"snippet", ""}},
      {{"title", "Plain http"}, {"url", "http://plain.example/p?q=a+b"}, {"snippet", "ad text"}},
      {{"title", "Four"}, {"url", "https://four.example/"}, {"snippet", ""}},
      {{"title", "Five"}, {"url", "https://five.example/"}, {"snippet", ""}},
      {{"title", "Six"}, {"url", "https://six.example/"}, {"snippet", ""}},
  };
  EXPECT_EQ(r.body["results"], want);
  const FakeRequest got = ep.Requests().back();
  EXPECT_EQ(got.method, "GET");
  // The query is trimmed first, then encoded as a form value: spaces become "+", "&" becomes "%26"
  // so that it cannot start another parameter, and "日" becomes its three UTF-8 bytes.
  EXPECT_EQ(got.target, "/html/?q=rust+async+%26+await+%E6%97%A5");
  EXPECT_EQ(got.headers.Get("Accept"), "text/html,application/xhtml+xml");
  EXPECT_TRUE(got.headers.Get("User-Agent").starts_with("Mozilla/5.0 (Macintosh;")) << got.headers.Get("User-Agent");

  // Limits of 3 and 1 are obeyed. Zero, a negative number and null give the same six results as no
  // limit at all, and 7 gives no more than six.
  struct Limit {
    core::Json limit;
    std::size_t results;
  } limits[] = {{3, 3}, {1, 1}, {0, 6}, {-2, 6}, {7, 6}, {nullptr, 6}};
  for (const auto& l : limits) {
    auto lr = Call("POST", "/api/agent/web-search", {{"query", "q"}, {"limit", l.limit}});
    ASSERT_EQ(lr.status, 200);
    EXPECT_EQ(lr.body["results"].size(), l.results) << l.limit;
  }
  // Cutting at 300 characters leaves the 298 "x" and the two spaces, and a trim after the cut
  // removes those. A trim before the cut alone would leave the spaces in the query.
  const std::string long_query = std::string(298, 'x') + "  " + std::string(100, 'y');
  auto lq = Call("POST", "/api/agent/web-search", {{"query", long_query}});
  EXPECT_EQ(lq.body["query"], std::string(298, 'x'));
}

TEST_F(AgentSearchTest, Failures) {
  // The shift binds tighter than the "|", so this is 2097152 + 1 bytes, one more than 2 MiB.
  const std::string big(2u << 20 | 1, ' ');
  // Nested far deeper than any results page; the parser would take minutes over it.
  std::string deep;
  // The tags come to 1000000 bytes, well below the size that "big" tests, and the real results
  // follow them. The page is still expected to count as having none.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += page_;
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    // "down" sends the good page with a 500, which shows that the status is checked before any
    // results are read.
    if (r.target.find("q=big") != std::string::npos) c.Reply(200, "text/html", big);
    else if (r.target.find("q=down") != std::string::npos) c.Reply(500, "text/html", page_);
    else if (r.target.find("q=deep") != std::string::npos) c.Reply(200, "text/html", deep);
    else c.Reply(200, "text/html", "<html><body><p>nothing here</p></body></html>");
  });
  UseSearchPage(ep);
  struct Case {
    core::Json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"query", "big"}}, 502, "web search response is too large"},
      {{{"query", "down"}}, 502, "web search returned 500"},
      {{{"query", "none"}}, 502, "web search returned no results"},
      {{{"query", "deep"}}, 502, "web search returned no results"},
      {{{"query", " \n\t "}}, 400, "query is required"},
      {{{"query", 5}}, 400, "invalid request"},
      {{{"query", "q"}, {"limit", 2.5}}, 400, "invalid request"},
      {core::Json::array(), 400, "invalid request"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agent/web-search", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
    // A failed search still echoes the query and gives an empty list, so a client can read both
    // fields as it would on success.
    if (c.status == 502) {
      EXPECT_EQ(r.body["query"], c.body["query"]);
      EXPECT_EQ(r.body["results"], core::Json::array());
    }
  }
}

// The link and text rules on their own, including escapes that reach the page twice.
TEST(AgentWebText, LinksAndText) {
  struct Link {
    // In the first link "%2B" ends as "%20": it decodes to "+", a second decoding turns that into
    // a space, and the space is escaped again. The scheme is lower-cased while the host keeps its
    // case, and targets other than http and https give an empty string.
    const char* href;
    const char* want;
  } links[] = {
      {"//duck.example/l/?uddg=https%3A%2F%2Fexample.com%2Fa%20b%2Bc&rut=1", "https://example.com/a%20b%20c"},
      {"/l/?kh=1&amp;uddg=http%3A%2F%2Fh.example%2F", "http://h.example/"},
      {"//duck.example/l/?uddg=javascript%3Aalert(1)", ""},
      {"//only.example/x", "https://only.example/x"},
      {"HTTPS://Upper.example/", "https://Upper.example/"},
      {"  ", ""},
      {"ftp://files.example/", ""},
  };
  for (const auto& l : links) EXPECT_EQ(normalizeAgentSearchURL(l.href), l.want) << l.href;
  // Runs of whitespace shrink to one space and the ends are trimmed. A tag that appears only once
  // entities are decoded stays as text.
  EXPECT_EQ(cleanAgentWebText("  a \n\t b&amp;c &lt;tag&gt;  "), "a b&c <tag>");
  // A bare "&" that starts no entity is left as it is.
  EXPECT_EQ(cleanAgentWebText("AT&T &copy; 2024"), "AT&T © 2024");
}

}  // namespace
}  // namespace tarnwick::api::testing
