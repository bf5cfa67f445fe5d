// The built executable as the desktop shell runs it: banners, both ports, signals, a
// failing listener and a failing start-up step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <re2/re2.h>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

using namespace std::chrono_literals;

using testing::BackendProcess;
using testing::FreePort;

// Joins the content of all entries in `dir` into one string, so a test can search the logs without
// knowing file names. Directory order is unspecified, so callers may test what is present but not
// which record came first. With `ec`, a folder that cannot be opened gives an empty string instead
// of an exception. A check that something is absent would then pass by itself, so pair it with one
// that must find a record.
std::string ReadLogs(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += testing::ReadFile(e.path());
  return all;
}

// GoogleTest builds a new fixture for each test, so `data_` starts empty and the logs read from it
// come from that test's own backends.
class ProcessTest : public ::testing::Test {
 protected:
  // The clipper port is a parameter so that a test can hand over one that is already taken. The
  // list is returned by value, and tests append further variables before starting the backend.
  std::vector<std::string> Env(uint16_t port, uint16_t clipper) {
    return {"TARNWICK_DATA_DIR=" + data_.path().string(), "BACKEND_PORT=" + std::to_string(port),
            "CLIPPER_PORT=" + std::to_string(clipper), "DISABLE_PDF=1"};
  }
  testing::TempDir data_;
};

TEST_F(ProcessTest, ServesBothPortsAndExitsZeroOnSignal) {
  uint16_t port = FreePort(), clipper = FreePort();
  BackendProcess b(Env(port, clipper));
  ASSERT_TRUE(b.WaitForStderr("Kavrix backend running on http://127.0.0.1:" + std::to_string(port))) << b.Stderr();
  ASSERT_TRUE(b.WaitForStderr("Web Clipper compatibility endpoint running on http://127.0.0.1:" + std::to_string(clipper)));
  for (uint16_t p : {port, clipper}) {
    testing::HttpResponse r;
    // Status 0 means no HTTP answer came back, so the request is repeated, with up to 50 pauses of
    // 50 ms (about 2.5 s). Any real status ends the loop and is judged below.
    for (int i = 0; i < 50 && r.status == 0; ++i) {
      r = testing::Get(p, "/api/workspace/events/version");
      if (r.status == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(r.status, 200) << p;
  }
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
  // Read only after Wait() has returned: the exit record is written during shutdown and could
  // still be missing earlier.
  std::string logs = ReadLogs(data_.path() / "logs");
  EXPECT_NE(logs.find("\"action\":\"process.signal\""), std::string::npos);
  EXPECT_NE(logs.find("\"action\":\"process.exit\""), std::string::npos);
  // The banner lines carry the plain logger's date and time.
  EXPECT_TRUE(RE2::PartialMatch(b.Stderr(), R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kavrix backend running)"));
}

// Each signal gets a new process and new ports but the same data folder, so the SIGINT round also
// starts on what the SIGTERM round left behind.
TEST_F(ProcessTest, SignalSentAsSoonAsTheBannerShowsStillExitsInOrder) {
  // A shell may stop the process the moment it reads the banner, before any request.
  for (int sig : {SIGTERM, SIGINT}) {
    uint16_t port = FreePort(), clipper = FreePort();
    BackendProcess b(Env(port, clipper));
    ASSERT_TRUE(b.WaitForStderr("Kavrix backend running on http://127.0.0.1:" + std::to_string(port))) << b.Stderr();
    b.Signal(sig);
    EXPECT_EQ(b.Wait(), 0) << sig << "\n" << b.Stderr();
  }
}

TEST_F(ProcessTest, TakenClipperPortShutsDownInOrder) {
  uint16_t port = FreePort();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialising leaves `sin_port` at 0, which lets the kernel pick a free port. The
  // getsockname call below reads the chosen number back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port in `addr` is in network byte order, while the environment variable needs the plain
  // decimal number. The socket stays open until the backend has exited, so the port remains taken
  // throughout.
  BackendProcess b(Env(port, ntohs(addr.sin_port)));
  EXPECT_TRUE(b.WaitForStderr("Web Clipper compatibility endpoint unavailable: ")) << b.Stderr();
  EXPECT_EQ(b.Wait(), 0);
  ::close(blocker);
  std::string logs = ReadLogs(data_.path() / "logs");
  // The reason separates this exit from one caused by a signal, as the exit code is 0 in both
  // cases.
  EXPECT_NE(logs.find("\"reason\":\"server_error\""), std::string::npos);
  // The Chinese message says that the backend process finished starting: the record is expected
  // even though one listener failed.
  EXPECT_NE(logs.find("\"message\":\"后端进程启动完成\""), std::string::npos);
}

TEST_F(ProcessTest, ListensOnIPv6Loopback) {
  uint16_t port = FreePort(), clipper = FreePort();
  auto env = Env(port, clipper);
  // The address is bare here and in Send, but the banner must show it in brackets, as URLs require
  // for IPv6.
  env.push_back("BACKEND_HOST=::1");
  BackendProcess b(env);
  ASSERT_TRUE(b.WaitForStderr("Kavrix backend running on http://[::1]:" + std::to_string(port))) << b.Stderr();
  testing::HttpRequest req;
  req.target = "/api/workspace/events/version";
  testing::HttpResponse r;
  for (int i = 0; i < 50 && r.status == 0; ++i) {
    r = testing::Send("::1", port, req);
    if (r.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 200);
  b.Signal(SIGINT);
  EXPECT_EQ(b.Wait(), 0);
}

TEST_F(ProcessTest, OpenEventStreamHoldsShutdownForFiveSeconds) {
  uint16_t port = FreePort(), clipper = FreePort();
  BackendProcess b(Env(port, clipper));
  ASSERT_TRUE(b.WaitForStderr("Kavrix backend running"));
  for (int i = 0; i < 50 && testing::Get(port, "/api/workspace/events/version").status == 0; ++i)
    std::this_thread::sleep_for(50ms);
  // `conn` lives until the end of the test, so the stream stays open across Wait(). Closing it
  // earlier would take away what the shutdown is supposed to wait for.
  testing::RawConnection conn("127.0.0.1", port);
  conn.SendText("GET /api/workspace/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Seeing "connected" proves that the stream is established before the signal goes out; otherwise
  // the shutdown might find no open request.
  ASSERT_NE(conn.ReadUntil("connected", 5s).find("connected"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // The bounds sit around the nominal five seconds: a shutdown that ignores the stream ends too
  // early, and one that waits for the client to leave runs past eight.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8000ms);
}

TEST_F(ProcessTest, StopEndsTheKeptPrintingBrowserAndRemovesItsProfile) {
  auto real = core::LookPath("chromium");
  if (!real) GTEST_SKIP() << "no chromium installed (scripts/setup installs it)";
  // The scripts have a folder of their own, apart from the one in which profiles are counted.
  testing::TempDir tmp, scripts;
  const auto pid_file = scripts.path() / "pid";
  const auto wrapper = scripts.path() / "browser";
  // The shell writes its own process id and then `exec` replaces it with the real browser under
  // the same id, so the file names the browser itself. Without `exec` it would name the wrapper
  // shell.
  testing::WriteFile(wrapper, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  uint16_t port = FreePort(), clipper = FreePort();
  std::vector<std::string> env = Env(port, clipper);
  // Sends the backend's temporary files to `tmp`, where profiles() below looks for the browser's
  // folder.
  env.push_back("TMPDIR=" + tmp.path().string());
  env.push_back("CHROME_PATH=" + wrapper.string());
  BackendProcess b(env);
  ASSERT_EQ(b.WaitUntilServing(port), 200) << b.Stderr();

  auto send = [&](const std::string& target, const core::Json& body) {
    testing::HttpRequest req;
    req.method = "POST";
    req.target = target;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = core::EncodeJSON(body);
    return testing::Send("127.0.0.1", port, req, 60s);
  };
  auto imported = send("/api/import/markdown", {{"markdown", "text"}, {"title", "kept"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto doc = core::ParseJSON(imported.body);
  ASSERT_TRUE(doc);
  auto printed = send("/api/export/pdf", {{"docId", (*doc)["doc"].value("id", "")}});
  ASSERT_EQ(printed.status, 200) << printed.body;
  // atoi stops at the newline that echo adds and gives 0 for an empty file, which the next check
  // rejects before the id is used.
  const pid_t browser = static_cast<pid_t>(std::atoi(testing::ReadFile(pid_file).c_str()));
  ASSERT_GT(browser, 0);
  auto profiles = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("tarnwick-browser-")) ++n;
    }
    return n;
  };
  // Checked after the PDF answer has arrived: the profile and the browser must still be there.
  // Without this, the checks after the signal would also pass for a browser that had ended right
  // after printing.
  EXPECT_EQ(profiles(), 1u);
  EXPECT_FALSE(testing::ProcessGone(browser, 0ms)) << "the browser was not kept";

  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(testing::ProcessGone(browser, 5s));
  EXPECT_EQ(profiles(), 0u) << "the browser's profile outlived the process";
}

TEST_F(ProcessTest, IndexFailureIsFatalWithoutExitRecord) {
  // A file where the index folder belongs makes the database unopenable.
  testing::WriteFile(data_.path() / "indexes", "not a folder");
  BackendProcess b(Env(FreePort(), FreePort()));
  EXPECT_TRUE(b.WaitForStderr("Failed to init workspace store:")) << b.Stderr();
  EXPECT_EQ(b.Wait(), 1);
  std::string logs = ReadLogs(data_.path() / "logs");
  // Finding this record also proves that the logs were readable, which gives the missing exit
  // record on the next line its meaning.
  EXPECT_NE(logs.find("\"action\":\"workspace_store.init\""), std::string::npos);
  EXPECT_EQ(logs.find("\"action\":\"process.exit\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::main
