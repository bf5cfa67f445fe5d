// A start of the built backend removes what earlier workspaces kept for note mind maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The backend as a child process, its output discarded; killed if still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& extra_env) {
    // The given variables replace inherited ones of the same name.
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) {
      const std::string var(*e);
      const std::string name = var.substr(0, var.find('='));
      bool overridden = false;
      for (const auto& x : extra_env) overridden |= x.starts_with(name + "=");
      if (!overridden) env.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = testing::BuildPath("tarnwick-backend");
    std::vector<char*> argv = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(LegacyMindmapsStartup, StartRemovesLegacyFiles) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  testing::WriteFile(data / "storage" / "note-mindmaps.json", "[]");
  testing::WriteFile(data / "mindmaps" / "m1" / "map.json", "{}");
  testing::WriteFile(data / "storage" / "backups" / "note-mindmaps-20240101-000000.000.json", "[]");
  testing::WriteFile(data / "storage" / "backups" / "workspace-settings-20240101-000000.000.json", "{}");

  const uint16_t port = UnusedPort();
  Child backend({"TARNWICK_DATA_DIR=" + data.string(), "BACKEND_PORT=" + std::to_string(port),
                 "CLIPPER_PORT=" + std::to_string(UnusedPort()), "DISABLE_PDF=1"});
  ASSERT_TRUE(backend.Started());
  // The clean-up runs before the listeners start: once the server answers it is done.
  testing::HttpResponse r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::Get(port, "/api/workspace/events/version");
    if (r.status == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(data / "storage" / "note-mindmaps.json"));
  EXPECT_FALSE(fs::exists(data / "mindmaps"));
  EXPECT_FALSE(fs::exists(data / "storage" / "backups" / "note-mindmaps-20240101-000000.000.json"));
  EXPECT_TRUE(fs::exists(data / "storage" / "backups" / "workspace-settings-20240101-000000.000.json"));
}

}  // namespace
}  // namespace tarnwick::main
