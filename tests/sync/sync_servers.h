// The real servers the sync stores are tested against, started on loopback ephemeral
// ports by the test program and killed with it: rclone's WebDAV server, and the pinned
// s3rver behind a proxy that checks every request's Signature Version 4 with botocore
// (s3rver itself does not) and answers a mismatch with 403 as S3 does.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/process.h"
#include "sync/s3_store.h"
#include "sync/webdav_store.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace tarnwick::sync::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kDebianPython = "/usr/bin/python3";
inline constexpr const char* kS3Bucket = "sync-bucket";
// s3rver's own account; the proxy checks signatures made with it.
inline constexpr const char* kS3AccessKey = "S3RVER";
inline constexpr const char* kS3Secret = "S3RVER";
inline constexpr const char* kS3Region = "us-east-1";

inline bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// True when the port also answers on IPv6 loopback (not every machine has ::1).
inline bool WaitForPort6(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Why a server cannot run here (the test then skips with this text), or nothing.
inline std::optional<std::string> WebDAVServerMissing() {
  if (!core::LookPath("rclone")) return "rclone is not installed (scripts/setup installs it)";
  return std::nullopt;
}

// Debian's python3-botocore (not whatever a python on PATH may carry).
inline bool BotocoreAvailable() {
  return fs::exists(kDebianPython) && fs::exists("/usr/lib/python3/dist-packages/botocore/auth.py");
}

inline std::optional<std::string> S3ServerMissing() {
  if (!core::LookPath("node")) return "node is not installed (scripts/setup installs it)";
  if (!fs::exists(TARNWICK_S3RVER_JS)) return "s3rver is not installed (scripts/setup installs it with npm)";
  if (!BotocoreAvailable()) return "python3-botocore is not installed (scripts/setup installs it)";
  return std::nullopt;
}

struct WebDAVServer {
  tarnwick::testing::TempDir dir;
  std::unique_ptr<tarnwick::testing::BackendProcess> process;
  uint16_t port = 0;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  fs::path Root() const { return dir.path() / "root"; }
};

inline std::unique_ptr<WebDAVServer> StartWebDAVServer(const std::string& user, const std::string& password) {
  auto s = std::make_unique<WebDAVServer>();
  fs::create_directories(s->Root());
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port = tarnwick::testing::FreePort();
    s->process = std::make_unique<tarnwick::testing::BackendProcess>(
        std::vector<std::string>{core::LookPath("rclone")->string(), "serve", "webdav", s->Root().string(), "--addr",
                                 "127.0.0.1:" + std::to_string(s->port), "--user", user, "--pass", password,
                                 "--config", (s->dir.path() / "rclone.conf").string()},
        std::vector<std::string>{}, true);
    if (s->process->Started() && WaitForPort(s->port)) return s;
  }
  return nullptr;
}

struct S3Server {
  tarnwick::testing::TempDir dir;
  std::unique_ptr<tarnwick::testing::BackendProcess> s3rver;
  std::unique_ptr<tarnwick::testing::BackendProcess> proxy;
  uint16_t s3rver_port = 0;
  uint16_t port = 0;  // the proxy's
  std::string Endpoint(const std::string& host = "127.0.0.1") const { return "http://" + host + ":" + std::to_string(port); }
};

inline std::unique_ptr<S3Server> StartS3Server() {
  auto s = std::make_unique<S3Server>();
  // Both start side by side: node and botocore each take a moment to load.
  s->s3rver_port = tarnwick::testing::FreePort();
  s->s3rver = std::make_unique<tarnwick::testing::BackendProcess>(
      std::vector<std::string>{core::LookPath("node")->string(), TARNWICK_S3RVER_JS, "-d",
                               (s->dir.path() / "s3").string(), "-a", "127.0.0.1", "-p",
                               std::to_string(s->s3rver_port), "--silent", "--configure-bucket", kS3Bucket,
                               // The proxy is the signature check; Host names no bucket here
                               // (path style only: "[::1]" would read as a bucket name).
                               "--allow-mismatched-signatures", "--no-vhost-buckets"},
      std::vector<std::string>{}, true);
  s->proxy = std::make_unique<tarnwick::testing::BackendProcess>(
      std::vector<std::string>{kDebianPython, TARNWICK_SIGV4_PEER, "proxy", "--upstream-port",
                               std::to_string(s->s3rver_port), "--access-key", kS3AccessKey, "--secret", kS3Secret,
                               "--region", kS3Region},
      std::vector<std::string>{}, true);
  if (!s->s3rver->Started() || !s->proxy->Started()) return nullptr;
  if (!s->proxy->WaitForStderr("\n", 30s)) return nullptr;
  const std::string& out = s->proxy->Stderr();
  const auto at = out.find("listening ");
  if (at == std::string::npos) return nullptr;
  s->port = static_cast<uint16_t>(std::stoi(out.substr(at + 10)));
  if (!WaitForPort(s->s3rver_port, 30s) || !WaitForPort(s->port)) return nullptr;
  return s;
}

inline constexpr const char* kDavUser = "syncer";
inline constexpr const char* kDavPassword = "pass word 密码";

// The one server of each kind a test program starts, on first use; null when it could
// not start.
inline WebDAVServer* SharedWebDAVServer() {
  static std::unique_ptr<WebDAVServer> server = StartWebDAVServer(kDavUser, kDavPassword);
  return server.get();
}
inline S3Server* SharedS3Server() {
  static std::unique_ptr<S3Server> server = StartS3Server();
  return server.get();
}

// Why the server of this kind ("webdav" or "s3") cannot serve here, or nothing.
inline std::optional<std::string> SyncServerUnavailable(const std::string& kind) {
  if (kind == "webdav") {
    if (auto missing = WebDAVServerMissing()) return missing;
    if (SharedWebDAVServer() == nullptr) return "rclone serve webdav did not start";
  } else {
    if (auto missing = S3ServerMissing()) return missing;
    if (SharedS3Server() == nullptr) return "s3rver or its signature proxy did not start";
  }
  return std::nullopt;
}

// A test run against each server in turn (the parameter: "webdav" or "s3"), which starts
// once per program and serves every test its own folder or prefix.
class SyncServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  static WebDAVServer* Dav() { return SharedWebDAVServer(); }
  static S3Server* S3() { return SharedS3Server(); }

  void SetUp() override {
    if (auto missing = WebDAVServerMissing(); missing && GetParam() == "webdav") GTEST_SKIP() << *missing;
    if (auto missing = S3ServerMissing(); missing && GetParam() == "s3") GTEST_SKIP() << *missing;
    if (auto why = SyncServerUnavailable(GetParam())) FAIL() << *why;
  }

  // A store on its own folder or prefix of the one server, so tests do not meet.
  std::unique_ptr<workspaceSyncRemoteStore> Store(const std::string& secret = "") {
    std::string folder = "t-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::replace(folder.begin(), folder.end(), '/', '-');
    if (GetParam() == "webdav") {
      auto s = newWebDAVWorkspaceSyncStore(Dav()->URL(), kDavUser, "/" + folder, secret.empty() ? kDavPassword : secret);
      EXPECT_TRUE(s) << s.error().message;
      return s ? std::move(*s) : nullptr;
    }
    auto s = newS3WorkspaceSyncStore(secret.empty() ? kS3Secret : secret, S3()->Endpoint(), kS3Region, kS3Bucket,
                                     folder, kS3AccessKey, false);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  static int64_t Requests(workspaceSyncRemoteStore& store) {
    if (auto* dav = dynamic_cast<webDAVWorkspaceSyncStore*>(&store)) return dav->RequestsSent();
    return dynamic_cast<s3WorkspaceSyncStore&>(store).RequestsSent();
  }
};

}  // namespace tarnwick::sync::testing
