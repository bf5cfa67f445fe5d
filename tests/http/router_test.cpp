// Route matching as clients see it, over real HTTP.
#include <gtest/gtest.h>

#include "http/router.h"
#include "support/http_client.h"

namespace tarnwick::http {
namespace {

using testing::HttpRequest;
using testing::Send;
using testing::TestServer;

// Every handler answers its own name and its parameters.
Handler Named(std::string name) {
  // Captures the name by value, because the handler outlives this call.
  return [name](Context& c) {
    std::string out = name;
    // The order is that of the params container, not of the path: /documents/:id/history/:date is
    // expected to give date before id.
    for (const auto& [k, v] : c.req.params) out += " " + k + "=" + v;
    c.String(200, "text/plain", out);
  };
}

// Gives each test a fresh router and a server on a real socket. The routes overlap: upload and
// batch-move are literals where other routes have a parameter, and /tags exists both with and
// without the /api group. Tests compare chain_runs_ before and after a call to learn whether the
// request got as far as the middleware.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use([this](Context& c) {
      ++chain_runs_;
      c.Next();
    });
    auto api = router_.Group("/api");
    api.POST("/resources/upload", Named("upload"));
    api.POST("/resources/:id/save", Named("save"));
    api.GET("/resources/:id", Named("resource"));
    api.POST("/cards/batch-move", Named("batch-move"));
    api.POST("/cards/:id/review", Named("review"));
    api.GET("/documents", Named("documents"));
    api.GET("/documents/:id", Named("document"));
    api.GET("/documents/:id/history/:date", Named("history"));
    api.POST("/notebooks", Named("notebooks"));
    api.DELETE("/tags/:id/notes/:noteId", Named("untag"));
    api.GET("/perf/diag", Named("diag"));
    router_.GET("/tags", Named("clipper-tags"));
    api.GET("/tags", Named("api-tags"));
    api.GET("/big", Named("big"), RouteOptions{16});
    api.POST("/small", Named("small"), RouteOptions{16});
    // Started once the routes are in place, so no request can meet a half-filled router.
    server_ = std::make_unique<TestServer>(router_);
  }

  testing::HttpResponse Call(std::string method, std::string target, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    return Send("127.0.0.1", server_->port(), r);
  }

  Router router_;
  // Atomic because the middleware runs on the server's threads while the test thread reads it.
  std::atomic<int> chain_runs_{0};
  // Declared last and so destroyed first, while the router and the counter its middleware uses
  // still exist.
  std::unique_ptr<TestServer> server_;
};

// GET /api/resources/upload reaches the :id route, because the literal upload is registered for
// POST only. Parameters arrive decoded (d%201 as d 1), and the query takes no part in the match.
TEST_F(RouterTest, LiteralSegmentsBeatParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"POST", "/api/resources/upload", "upload"},
      {"POST", "/api/resources/abc/save", "save id=abc"},
      {"GET", "/api/resources/upload", "resource id=upload"},
      {"POST", "/api/cards/batch-move", "batch-move"},
      {"POST", "/api/cards/c1/review", "review id=c1"},
      {"GET", "/api/documents/d%201", "document id=d 1"},
      {"GET", "/api/documents/d1/history/2026-01-02", "history date=2026-01-02 id=d1"},
      {"DELETE", "/api/tags/t1/notes/n2", "untag id=t1 noteId=n2"},
      {"GET", "/tags", "clipper-tags"},
      {"GET", "/api/tags", "api-tags"},
      {"GET", "/api/documents?x=1", "documents"},
  };
  for (const auto& tc : cases) {
    auto r = Call(tc.method, tc.target);
    EXPECT_EQ(r.status, 200) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body, tc.want) << tc.method << " " << tc.target;
  }
}

TEST_F(RouterTest, WrongMethodIsNotFoundNotMethodNotAllowed) {
  auto r = Call("DELETE", "/api/perf/diag");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
}

TEST_F(RouterTest, TrailingSlashRedirectsBeforeTheChain) {
  int before = chain_runs_;
  auto get = Call("GET", "/api/documents/?a=b");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/api/documents?a=b");
  auto post = Call("POST", "/api/notebooks/");
  // A 307 makes the client repeat the same method and body, whereas after a 301 many clients turn
  // a POST into a GET.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location"), "/api/notebooks");
  EXPECT_EQ(chain_runs_, before);
  // "/" is never redirected, and a path two slashes off is not found.
  EXPECT_EQ(Call("GET", "/").status, 404);
  EXPECT_EQ(Call("GET", "/api/documents//").status, 404);
  // Not-found replies do pass through the middleware, unlike the redirects above.
  EXPECT_GT(chain_runs_, before);
}

TEST_F(RouterTest, RedirectTargetsStayEncodedAndEscaped) {
  // The Location is the path as sent, so an encoded CR LF cannot start a header of its
  // own; a decoded path holding a control character is refused outright; the HTML body
  // escapes what it echoes.
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/api/documents/a%20b/?q=%0D%0A", 301, "/api/documents/a%20b?q=%0D%0A"},
      {"/api/documents/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E/", 301,
       "/api/documents/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E"},
      {"/api/documents/x%2F", 301, "/api/documents/x"},
      {"/api/documents/x%0D%0ASet-Cookie:%20a=1/", 400, ""},
      {"/api/documents/x%00/", 400, ""},
      {"/api/documents/x%7F/", 400, ""},
  };
  const int before = chain_runs_;
  for (const Case& c : cases) {
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << c.target;
    // The search starts at index 1 to skip the bracket of the opening tag. In a redirect the next
    // one must belong to the closing tag, since an unescaped bracket from the path would be found
    // earlier. A 400 body may have none after its first character.
    EXPECT_EQ(r.body.find('<', 1), r.status == 301 ? r.body.find("</a>") : std::string::npos)
        << r.body;
  }
  auto html = Call("GET", "/api/documents/%22%3E%3Cb%3E/");
  EXPECT_EQ(html.body, "<a href=\"/api/documents/%22%3E%3Cb%3E\">Moved Permanently</a>.\n\n");
  // Covers the 400 answers too: like the redirects, they are given before the chain runs.
  EXPECT_EQ(chain_runs_, before);
}

TEST_F(RouterTest, UnknownTransferEncodingAnswers400AndCloses) {
  // Framed by the length, "xchunked" once let the rest of the body run as a second
  // request. Every transfer coding but a lone "chunked" is refused, and the connection
  // ends there: nothing after it is read as a request.
  const char* codings[] = {"xchunked", "chunked, xchunked", "gzip", "gzip, chunked",
                           "chunked;x=1", "", " "};
  for (const char* te : codings) {
    testing::RawConnection conn("127.0.0.1", server_->port());
    // The zero length makes a wrong framing visible: counted that way, the POST ends with its head
    // and the GET behind it would be answered with api-tags.
    conn.SendText(std::string("POST /api/notebooks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + te +
                  "\r\nContent-Length: 0\r\n\r\n"
                  "GET /api/tags HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads for a fixed time, because the test is that no second reply comes and there is no text
    // to wait for.
    const std::string got = conn.ReadFor(std::chrono::milliseconds(300));
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << te << ": " << got;
    EXPECT_EQ(got.find("api-tags"), std::string::npos) << te;
    EXPECT_EQ(got.find("notebooks"), std::string::npos) << te;
  }
  // A plain chunked body still works, and so does the next request on that connection.
  testing::RawConnection conn("127.0.0.1", server_->port());
  // The capital C matters, as the coding's name is matched without regard to case. The body is one
  // chunk of 2 bytes, under the route's limit of 16, and the GET follows in the same send.
  conn.SendText("POST /api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                "2\r\nhi\r\n0\r\n\r\nGET /api/tags HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = conn.ReadUntil("api-tags", std::chrono::seconds(5));
  EXPECT_NE(got.find("small"), std::string::npos) << got;
  EXPECT_NE(got.find("api-tags"), std::string::npos) << got;
}

// If an empty segment could fill :id, this path would fit /resources/:id/save.
TEST_F(RouterTest, EmptyParameterSegmentDoesNotMatch) {
  EXPECT_EQ(Call("POST", "/api/resources//save").status, 404);
}

TEST_F(RouterTest, BodyLimitAnswers413) {
  // The route's limit of 16 bytes is inclusive: 16 pass and 17 do not.
  EXPECT_EQ(Call("POST", "/api/small", std::string(16, 'x')).status, 200);
  EXPECT_EQ(Call("POST", "/api/small", std::string(17, 'x')).status, 413);
}

TEST_F(RouterTest, ConnectionKeepsServingAfterAReply) {
  testing::RawConnection conn("127.0.0.1", server_->port());
  conn.SendText("GET /api/documents HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = conn.ReadUntil("documents", std::chrono::seconds(5));
  EXPECT_NE(first.find("200 OK"), std::string::npos);
  // Sent only after the first reply has arrived, so the connection has to stay open between
  // requests, which pipelined requests would not show.
  conn.SendText("GET /api/tags HTTP/1.1\r\nHost: x\r\n\r\n");
  auto both = conn.ReadUntil("api-tags", std::chrono::seconds(5));
  EXPECT_NE(both.find("api-tags"), std::string::npos);
}

TEST(RouterRegistration, DuplicateRouteAborts) {
  // EXPECT_DEATH runs the block in a child process, so the abort does not end the test program,
  // and looks for the text in what the child wrote to stderr.
  EXPECT_DEATH(
      {
        Router r;
        r.GET("/a/:id", Named("x"));
        r.GET("/a/:id", Named("y"));
      },
      "registered twice");
}

}  // namespace
}  // namespace tarnwick::http
