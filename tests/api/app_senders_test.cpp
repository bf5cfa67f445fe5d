// Who may change the plug-ins the backend runs and read or replace the clipper key: the
// desktop shell, the front end on the main listener and the listed origins; never an
// extension, a page on another port, or anything that reaches the clipper listener.
#include <gtest/gtest.h>

#include <optional>

#include "api/shell/cors.h"
#include "api/workspace_fixture.h"
#include "filesys/clipper_key.h"
#include "support/scoped_env.h"

namespace tarnwick::api {
namespace {

using tarnwick::testing::HttpRequest;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TestServer;

// Sends each pairing of sender and route to one of two listeners that share a router, and compares
// the status with what the tables predict. SetUp picks the clipper port and puts it and the listed
// origin into the environment before the base fixture starts, then opens the second listener on
// that port. TearDown closes that listener first, because it refers to the router of the base
// fixture. A refusal is always 403, and a request let through shows the handler's own status.
class AppSendersTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    // The number is needed before the listener exists, since the environment has to name the port
    // that the listener later opens.
    clipper_port_ = tarnwick::testing::FreeLoopbackPort();
    env_.push_back(std::make_unique<ScopedEnv>("CLIPPER_PORT", std::to_string(clipper_port_)));
    env_.push_back(std::make_unique<ScopedEnv>("TARNWICK_ALLOWED_ORIGINS", "https://app.example"));
    WorkspaceTest::SetUp();
    clipper_ = std::make_unique<TestServer>(*router_, "127.0.0.1", std::to_string(clipper_port_));
  }
  void TearDown() override {
    clipper_.reset();
    WorkspaceTest::TearDown();
  }

  // Held through pointers because the values are known only in SetUp, while the settings must last
  // until the fixture is destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  uint16_t clipper_port_ = 0;
  std::unique_ptr<TestServer> clipper_;
};

struct Route {
  const char* method;
  const char* target;
  bool needs_header;
  // The plug-in routes name a plug-in that does not exist, so a 404 proves the request got past
  // the sender check without changing anything on disk.
  int handled_status;  // what the handler itself answers here
};
const Route kRoutes[] = {
    {"POST", "/api/plugins/local/no-such-plugin/install", true, 404},
    {"POST", "/api/plugins/local/no-such-plugin/import", true, 404},
    {"DELETE", "/api/plugins/local/no-such-plugin", false, 404},
    {"GET", "/api/clipper/key", false, 200},
    {"POST", "/api/clipper/key/rotate", false, 200},
};

// An origin of nullopt means that no Origin header is sent, which is different from the text
// "null" that a sandboxed page sends.
struct Sender {
  const char* name;
  std::optional<std::string> origin;  // "{main}" and "{clipper}" stand for the listeners' own
  bool on_clipper_port;
  bool sends_header;
  bool refused;              // on every route
  // Matters only where refused is false: such a sender is turned away on the install and import
  // routes and served on the other three.
  bool refused_needs_header; // only on the routes that need the header
};

// Twelve senders on five routes make 60 requests. Seven senders are refused everywhere and two on
// two routes each, so 7 * 5 + 2 * 2 = 39 must be refused and the other 21 handled.
TEST_F(AppSendersTest, OnlyTheApplicationChangesPluginsOrTouchesTheClipperKey) {
  const Sender senders[] = {
      {"a browser extension", "chrome-extension://abcdefghijklmnop", false, true, true, true},
      {"a Firefox extension", "moz-extension://0a1b2c3d", false, true, true, true},
      {"a page on another loopback port", "http://localhost:5173", false, true, true, true},
      {"a page on another loopback address", "http://127.0.0.2:4000", false, true, true, true},
      {"a sandboxed page", "null", false, true, true, true},
      {"the shell on the clipper port", std::nullopt, true, true, true, true},
      {"the clipper port's own pages", "http://127.0.0.1:{clipper}", true, true, true, true},
      {"a form without the header", std::nullopt, false, false, false, true},
      {"the front end without the header", "http://127.0.0.1:{main}", false, false, false, true},
      {"the desktop shell", std::nullopt, false, true, false, false},
      {"the front end", "http://127.0.0.1:{main}", false, true, false, false},
      {"a listed origin", "https://app.example", false, true, false, false},
  };
  // The ports are chosen at run time, so the table holds marks that are replaced here; an origin
  // without a mark stays as it is.
  auto fill = [&](std::string s) {
    for (const auto& [mark, port] : {std::pair{std::string("{main}"), server_->port()},
                                     std::pair{std::string("{clipper}"), clipper_port_}}) {
      if (auto at = s.find(mark); at != std::string::npos) s.replace(at, mark.size(), std::to_string(port));
    }
    return s;
  };
  // The refused ones first: none of them may leave a clipper key behind.
  for (bool refused_pass : {true, false}) {
    for (const Sender& who : senders) {
      for (const Route& route : kRoutes) {
        const bool refused = who.refused || (route.needs_header && who.refused_needs_header);
        // Each pairing runs in exactly one of the two passes, so none is skipped or sent twice.
        if (refused != refused_pass) continue;
        HttpRequest req;
        req.method = route.method;
        req.target = route.target;
        if (who.origin) req.headers.push_back({"Origin", fill(*who.origin)});
        if (who.sends_header) req.headers.push_back({std::string(kPluginInstallHeader), "1"});
        // Browsers send a multipart form to another origin without asking the server first, so the
        // server has to refuse it by itself.
        if (req.method == "POST") {
          // What a form posts.
          req.headers.push_back({"Content-Type", "multipart/form-data; boundary=b"});
          req.body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\nzip\r\n--b--\r\n";
        }
        const uint16_t port = who.on_clipper_port ? clipper_port_ : server_->port();
        auto r = tarnwick::testing::Send("127.0.0.1", port, req);
        const std::string what = std::string(who.name) + ": " + route.method + " " + route.target;
        if (refused) {
          EXPECT_EQ(r.status, 403) << what << " " << r.body;
        } else {
          EXPECT_EQ(r.status, route.handled_status) << what << " " << r.body;
        }
      }
    }
    // This has to come between the passes, because the senders allowed in the second one reach the
    // key routes.
    if (refused_pass) EXPECT_FALSE(filesys::LoadClipperKey().has_key) << "a refused sender made the clipper key";
  }
}

// Each request fails for a single reason, so each message can be tied to its check: first the
// origin, then the port once the Origin header is gone, then the missing header on the main port.
TEST_F(AppSendersTest, TheRefusalSaysWhy) {
  HttpRequest req;
  req.method = "DELETE";
  req.target = "/api/plugins/local/paddle-layout";
  req.headers = {{"Origin", "chrome-extension://abc"}};
  auto ext = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  EXPECT_EQ(ext.body, R"({"ok":false,"error":"origin not allowed for this route"})");
  req.headers.clear();
  auto clip = tarnwick::testing::Send("127.0.0.1", clipper_port_, req);
  EXPECT_EQ(clip.body, R"({"ok":false,"error":"this route is not served on the web clipper port"})");
  req.method = "POST";
  req.target = "/api/plugins/local/paddle-layout/import";
  auto form = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  EXPECT_EQ(form.body, R"({"ok":false,"error":"missing X-Tarnwick-Plugin-Install header"})");
  // The clipper protocol itself still answers on the clipper port.
  EXPECT_EQ(tarnwick::testing::Get(clipper_port_, "/ping").body, "JoplinClipperServer");
}

}  // namespace
}  // namespace tarnwick::api
