// Routes that wait on outside services and engine programs: a flood of calls that never
// get an answer takes only the places of its own bound, so every other route answers;
// and a failing call's error text and log line hold nothing secret of the address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "http/outside_calls.h"
#include "plugin_test_util.h"
#include "support/backend_process.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::RawConnection;
using tarnwick::testing::ScopedEnv;
using testing::ScopedWorkingDir;
using testing::WriteScript;

// A loopback port that takes connections (the kernel completes them) and never reads or
// answers: the outgoing call waits for as long as its own deadline lets it.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1024), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class OutsideCallsTest : public testing::WorkspaceTest {
 protected:
  ScopedWorkingDir cwd_;
  ScopedEnv latex_cmd_{"TARNWICK_RAPID_LATEX_OCR_CMD", std::nullopt};
};

TEST_F(OutsideCallsTest, HangingCallsLeaveTheOtherRoutesAnswering) {
  SilentEndpoint silent;
  const std::string engine = (cwd_.path() / "latex-ocr.sh").string();
  WriteScript(engine, "exec sleep 60\n");
  ScopedEnv cmd("TARNWICK_RAPID_LATEX_OCR_CMD", "sh " + engine);
  const core::Json ai{{"provider", "openai"}, {"baseUrl", silent.URL()}, {"model", "m"}};
  const core::Json messages = core::Json::array({{{"role", "user"}, {"content", "hi"}}});
  struct Route {
    const char* path;
    core::Json body;
  };
  const std::vector<Route> routes = {
      {"/api/agent/chat", {{"baseUrl", silent.URL()}, {"model", "m"}, {"messages", messages}}},
      {"/api/translate", {{"text", "hello"}, {"provider", "ai"}, {"ai", ai}}},
      {"/api/ai/correct-speech", {{"text", "hello"}, {"ai", ai}}},
      {"/api/ai/correct-latex", {{"latex", "x"}, {"ai", ai}}},
      {"/api/ocr/formula", {{"image", core::Base64Encode("png")}}},  // the engine sleeps
  };
  constexpr int kCalls = 300;
  std::vector<std::unique_ptr<RawConnection>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const Route& r = routes[static_cast<std::size_t>(i) % routes.size()];
    const std::string body = core::EncodeJSON(r.body);
    calls.push_back(std::make_unique<RawConnection>("127.0.0.1", server_->port()));
    calls.back()->SendText(std::string("POST ") + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Those beyond the bound are turned away at once; the others wait on the silent side.
  const std::size_t beyond = kCalls - http::kMaxOutsideCalls;
  std::vector<bool> refused(calls.size(), false);
  std::size_t refused_count = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       refused_count < beyond && std::chrono::steady_clock::now() < until;) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (refused[i]) continue;
      const std::string got = calls[i]->ReadUntil("too many requests", 5ms);
      if (got.find("too many requests") != std::string::npos) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
        refused[i] = true;
        ++refused_count;
      }
    }
  }
  EXPECT_EQ(refused_count, beyond);
  // The streamed chat, which leaves the worker pool, still counts against the bound.
  auto stream = Call("POST", "/api/agent/chat/stream", routes[0].body);
  EXPECT_EQ(stream.status, 503) << stream.body;
  EXPECT_EQ(stream.body.value("error", ""), http::kOutsideCallsBusyText);

  const auto start = std::chrono::steady_clock::now();
  auto tree = tarnwick::testing::Send("127.0.0.1", server_->port(), {.target = "/api/tree"}, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(tree.status, 200) << "GET /api/tree did not answer while the calls hang";
  EXPECT_LT(took, 2s);

  // Clients that leave end their calls (and the engines), and free the places.
  calls.clear();
  for (int i = 0; i < 1000 && http::OutsidePlace::InUse() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http::OutsidePlace::InUse(), 0u);
}

// A key or password written into the endpoint's address never reaches a reply or a log
// line through the failure of the call.
TEST_F(OutsideCallsTest, AFailingCallShowsNothingSecretOfItsAddress) {
  // A port nobody listens on: the call is refused at once.
  const std::string url = "http://alice:pw-Hush4921@127.0.0.1:" + std::to_string(tarnwick::testing::FreePort()) +
                          "/v1?api-key=key-Hush5307&team=t-Hush6613";
  const core::Json ai{{"provider", "openai"}, {"baseUrl", url}, {"model", "m"}};
  const core::Json messages = core::Json::array({{{"role", "user"}, {"content", "hi"}}});
  const std::string image = "data:image/png;base64," + core::Base64Encode("png");
  struct Case {
    const char* route;
    core::Json body;
  } cases[] = {
      {"/api/agent/chat", {{"baseUrl", url}, {"model", "m"}, {"messages", messages}}},
      {"/api/translate", {{"text", "hello"}, {"provider", "ai"}, {"ai", ai}}},
      {"/api/ai/correct-speech", {{"text", "hello"}, {"ai", ai}}},
      {"/api/ocr/formula", {{"image", image}, {"ai", ai}}},  // writes its own log line
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = Call("POST", c.route, c.body);
    std::this_thread::sleep_for(20ms);  // the request's finish record follows the reply
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 502) << c.route << ": " << r.body;
    const std::string reply = r.body.dump();
    for (const char* secret : {"Hush", "alice"}) {
      EXPECT_EQ(reply.find(secret), std::string::npos) << c.route << ": " << reply;
      EXPECT_EQ(log.find(secret), std::string::npos) << c.route << ": " << log;
    }
  }
  // The transport's own text still says where the call went.
  auto chat = Call("POST", "/api/agent/chat", cases[0].body);
  EXPECT_NE(chat.body.value("error", "").find("POST http://127.0.0.1:"), std::string::npos) << chat.body;
  EXPECT_NE(chat.body.value("error", "").find("/v1?api-key=***&team=***: "), std::string::npos) << chat.body;
}

}  // namespace
}  // namespace tarnwick::api
