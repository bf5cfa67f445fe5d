// The outgoing client against fake endpoints on loopback: redirects by policy, the body
// cap, streaming as bytes arrive, and the request context ending a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "httpclient/client.h"
#include "support/fake_endpoint.h"
#include "support/signal.h"

namespace tarnwick::httpclient {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::Signal;

Request Make(std::string method, std::string url,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, RedirectsFollowThePolicy) {
  FakeEndpoint other([](const FakeRequest&, FakeConnection& c) { c.Reply(200, "text/plain", "other"); });
  FakeEndpoint origin([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/away") c.Reply(307, "text/plain", "moved", {{"Location", other.URL("/landing")}});
    else if (r.target == "/near") c.Reply(308, "", "", {{"Location", "/here"}});
    else if (r.target == "/see-other") c.Reply(303, "", "", {{"Location", "/here"}});
    else if (r.target == "/mail") c.Reply(302, "", "", {{"Location", "mailto:a@example.com"}});
    else c.Reply(200, "text/plain", r.method + " " + r.body);
  });
  struct Case {
    const char* path;
    RedirectPolicy policy;
    int status;
    const char* body;
    std::size_t other_requests;  // requests the other origin got
  } cases[] = {
      {"/away", RedirectPolicy::kSameOrigin, 307, "moved", 0},
      {"/away", RedirectPolicy::kFollow, 200, "other", 1},
      {"/away", RedirectPolicy::kNone, 307, "moved", 1},
      {"/near", RedirectPolicy::kSameOrigin, 200, "POST payload", 1},  // 308 keeps method and body
      {"/see-other", RedirectPolicy::kSameOrigin, 200, "GET ", 1},     // 303 turns into a GET
      {"/mail", RedirectPolicy::kFollow, 302, "", 1},                  // only http(s) is followed
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "POST";
    req.url = origin.URL(c.path);
    req.headers = {{"x-api-key", "secret"}};
    req.body = "payload";
    req.redirects = c.policy;
    auto resp = Do(core::Context::Background(), req, 1024);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->head.status, c.status) << c.path;
    EXPECT_EQ(resp->body, c.body) << c.path;
    EXPECT_EQ(other.Requests().size(), c.other_requests) << c.path;
  }
  // Followed within the origin, the key went along.
  for (const auto& r : origin.Requests()) EXPECT_EQ(r.headers.Get("x-api-key"), "secret") << r.target;
}

TEST(HttpClient, SameOriginComparesSchemeHostAndPort) {
  EXPECT_TRUE(SameOrigin("http://Example.com/a", "http://example.com:80/b"));
  EXPECT_TRUE(SameOrigin("https://h/x", "HTTPS://h:443/y?z"));
  EXPECT_FALSE(SameOrigin("https://h/x", "http://h/x"));
  EXPECT_FALSE(SameOrigin("http://h:8080/", "http://h:8081/"));
  EXPECT_FALSE(SameOrigin("http://h/", "http://evil.h/"));
  EXPECT_FALSE(SameOrigin("http://h/", "not a url"));
}

TEST(HttpClient, TooManyRedirectsFail) {
  FakeEndpoint loop([](const FakeRequest& r, FakeConnection& c) { c.Reply(302, "", "", {{"Location", "/again"}}); });
  auto resp = Do(core::Context::Background(), Make("GET", loop.URL("/start")), 64);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("stopped after 10 redirects"), std::string::npos) << resp.error().text();
  EXPECT_EQ(loop.Requests().size(), 11u);
}

TEST(HttpClient, BodyCapStopsReading) {
  const std::string big(100000, 'x');
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    c.Reply(200, "text/plain", r.target == "/exact" ? big.substr(0, 1000) : big);
  });
  auto over = Do(core::Context::Background(), Make("GET", ep.URL("/big")), 1000);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_TRUE(over->too_large);
  EXPECT_EQ(over->body.size(), 1000u);
  auto exact = Do(core::Context::Background(), Make("GET", ep.URL("/exact")), 1000);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_FALSE(exact->too_large);
  EXPECT_EQ(exact->body.size(), 1000u);
}

// The caller sees each piece while the server is still holding the rest back.
TEST(HttpClient, StreamDeliversPiecesAsTheyArrive) {
  Signal first_seen;
  std::atomic<bool> waited_ok{false};
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    c.BeginStream(200, "text/plain");
    c.Write("one;");
    waited_ok = first_seen.WaitFor(5s);
    c.Write("two;");
  });
  std::vector<std::string> pieces;
  auto head = Stream(core::Context::Background(), Make("GET", ep.URL("/s")),
                     [&](const ResponseHead& h, std::string_view piece) {
                       EXPECT_EQ(h.status, 200);
                       pieces.emplace_back(piece);
                       first_seen.Fire();
                       return true;
                     });
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_TRUE(waited_ok);
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, "one;two;");
  EXPECT_EQ(pieces.front(), "one;");
}

TEST(HttpClient, ContextEndsTheCall) {
  Signal release;
  FakeEndpoint silent([&](const FakeRequest&, FakeConnection& c) {
    c.BeginStream(200, "text/plain");
    c.Write("partial");
    release.WaitFor(10s);
  });
  // The deadline passes while the body is still open.
  auto ctx = core::Context::Background().WithTimeout(200ms);
  std::string got;
  auto head = Stream(ctx, Make("GET", silent.URL("/slow")), [&](const ResponseHead&, std::string_view p) {
    got += p;
    return true;
  });
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().text().find("deadline exceeded"), std::string::npos) << head.error().text();
  EXPECT_TRUE(head.error().Has(core::kDeadline));
  EXPECT_EQ(got, "partial");

  // A cancel from another thread (the client going away) ends a call at once.
  auto cancel = core::Context::Background().WithCancel();
  auto fut = std::async(std::launch::async, [&] { return Do(cancel, Make("GET", silent.URL("/x")), 64); });
  while (silent.Requests().size() < 2) std::this_thread::sleep_for(5ms);
  cancel.Cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto resp = fut.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Has(core::kCancelled)) << resp.error().text();
  release.Fire();
}

TEST(HttpClient, TransportFailuresNameTheAddress) {
  uint16_t port;
  {
    FakeEndpoint gone([](const FakeRequest&, FakeConnection&) {});
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto resp = Do(core::Context::Background(), Make("POST", url, {}, "{}"), 64);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("POST " + url + ": "), std::string::npos) << resp.error().text();
  // A header value that would split the request is refused before anything is sent.
  auto bad = Do(core::Context::Background(), Make("GET", url, {{"X-Key", "a\r\nInjected: 1"}}), 64);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(core::kInvalid));
}

TEST(HttpClient, GuardsSeeEveryConnectionAndRedirect) {
  FakeEndpoint server([](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/jump") c.Reply(302, "", "", {{"Location", "ftp://example.com/x"}});
    else c.Reply(200, "text/plain", "reached");
  });
  // The address actually connected is what the guard judges, and its error ends the call
  // before a byte is sent.
  Request refused = Make("GET", server.URL("/x"));
  std::vector<std::string> seen;
  refused.check_address = [&](const std::string& a) -> core::Status {
    seen.push_back(a);
    return core::Fail("address refused");
  };
  auto r = Do(core::Context::Background(), refused, 64);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("address refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(server.Requests().empty());

  Request allowed = Make("GET", server.URL("/x"));
  allowed.check_address = [](const std::string&) -> core::Status { return {}; };
  allowed.connect_timeout = std::chrono::milliseconds(2000);
  allowed.share_connections = false;
  allowed.env_proxy = false;
  auto ok = Do(core::Context::Background(), allowed, 64);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "reached");

  // The redirect guard sees targets that the policy alone would not follow.
  Request jump = Make("GET", server.URL("/jump"));
  int requests = 0;
  jump.check_redirect = [&](int n, const std::string& target) -> core::Status {
    requests = n;
    return core::Fail("refused " + target);
  };
  auto j = Do(core::Context::Background(), jump, 64);
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().text().find("refused ftp://example.com/x"), std::string::npos) << j.error().text();
  EXPECT_EQ(requests, 1);
}

// What an address may carry in secret (user info, query values) never reaches an error
// text; host, path and query names stay, so the text still says where the call went.
TEST(HttpClient, ErrorTextsShowAddressesWithoutSecrets) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:pw@api.example.com:8443/v1/chat?api-key=k1&mode=fast#frag",
       "https://api.example.com:8443/v1/chat?api-key=***&mode=***"},
      {"http://token@host/path", "http://host/path"},
      {"http://a@b@host/p?x", "http://host/p?***"},   // user info ends at its last "@"
      {"http://host/p/@x?a=&&b", "http://host/p/@x?a=***&&***"},  // an "@" of the path stays
      {"user:pw@host:1/p?k=v", "host:1/p?k=***"},     // no scheme
      {"http://host/plain", "http://host/plain"},
      {"http://host?", "http://host?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;

  // A call that fails before any reply, and one that its context ends.
  FakeEndpoint silent([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
  const std::string refused_url = "http://bob:pw-Hush1@127.0.0.1:1/x?api-key=Hush2";
  auto refused = Do(core::Context::Background(), Make("POST", refused_url), 1024);
  ASSERT_FALSE(refused);
  const std::string slow_url = "http://bob:pw-Hush1@127.0.0.1:" + std::to_string(silent.port()) + "/x?api-key=Hush2";
  auto ended = Do(core::Context::Background().WithTimeout(200ms), Make("GET", slow_url), 1024);
  ASSERT_FALSE(ended);
  for (const auto* e : {&refused.error(), &ended.error()}) {
    EXPECT_EQ(e->text().find("Hush"), std::string::npos) << e->text();
    EXPECT_EQ(e->text().find("bob"), std::string::npos) << e->text();
    EXPECT_NE(e->text().find("127.0.0.1:"), std::string::npos) << e->text();
    EXPECT_NE(e->text().find("/x?api-key=***"), std::string::npos) << e->text();
  }
}

}  // namespace
}  // namespace tarnwick::httpclient

namespace tarnwick::httpclient {
namespace {

// A body that hands out `text` in pieces of at most 3 bytes, counting its starts.
std::shared_ptr<BodySource> PiecesOf(std::string text, std::shared_ptr<int> starts, bool can_rewind = true) {
  auto body = std::make_shared<BodySource>();
  body->length = static_cast<int64_t>(text.size());
  auto at = std::make_shared<std::size_t>(0);
  body->read = [text, at](char* buf, std::size_t n) -> core::Result<std::size_t> {
    const std::size_t k = std::min({n, std::size_t{3}, text.size() - *at});
    std::copy_n(text.data() + *at, k, buf);
    *at += k;
    return k;
  };
  if (can_rewind) {
    body->rewind = [at, starts]() -> core::Status {
      *at = 0;
      ++*starts;
      return {};
    };
  }
  return body;
}

TEST(HttpClient, StreamedBodiesGoWithTheirLengthAndStartOverOnARepeatedRedirect) {
  FakeEndpoint ep([](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/first") return static_cast<void>(c.Reply(307, "", "", {{"Location", "/second"}}));
    c.Reply(200, "text/plain", r.method + " " + r.headers.Get("Content-Length") + " " + r.body);
  });
  auto starts = std::make_shared<int>(0);
  Request req = Make("PUT", ep.URL("/first"));
  req.body_source = PiecesOf("streamed body", starts);
  auto got = Do(core::Context::Background(), req, 1024);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "PUT 13 streamed body");
  EXPECT_EQ(*starts, 1);

  // Without a way to start over, the redirect is the answer.
  req.body_source = PiecesOf("streamed body", starts, false);
  got = Do(core::Context::Background(), req, 1024);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->head.status, 307);

  // A source that fails ends the call with its error.
  req.url = ep.URL("/x");
  req.body_source->read = [](char*, std::size_t) -> core::Result<std::size_t> { return core::Fail("disk gone"); };
  got = Do(core::Context::Background(), req, 1024);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("disk gone"), std::string::npos) << got.error().message;
}

TEST(HttpClient, PathAsIsKeepsDotSegments) {
  FakeEndpoint ep([](const FakeRequest& r, FakeConnection& c) { c.Reply(200, "text/plain", r.target); });
  Request req = Make("GET", ep.URL("/b/./a/../k"));
  auto squashed = Do(core::Context::Background(), req, 1024);
  ASSERT_TRUE(squashed);
  EXPECT_EQ(squashed->body, "/b/k");
  req.path_as_is = true;
  auto kept = Do(core::Context::Background(), req, 1024);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "/b/./a/../k");
}

}  // namespace
}  // namespace tarnwick::httpclient
