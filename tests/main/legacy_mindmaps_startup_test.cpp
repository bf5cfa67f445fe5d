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

#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LegacyMindmapsStartup, StartRemovesLegacyFiles) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  testing::WriteFile(data / "storage" / "note-mindmaps.json", "[]");
  testing::WriteFile(data / "mindmaps" / "m1" / "map.json", "{}");
  testing::WriteFile(data / "storage" / "backups" / "note-mindmaps-20240101-000000.000.json", "[]");
  testing::WriteFile(data / "storage" / "backups" / "workspace-settings-20240101-000000.000.json", "{}");

  const uint16_t port = testing::FreePort();
  testing::BackendProcess backend({"TARNWICK_DATA_DIR=" + data.string(), "BACKEND_PORT=" + std::to_string(port),
                 "CLIPPER_PORT=" + std::to_string(testing::FreePort()), "DISABLE_PDF=1"});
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
