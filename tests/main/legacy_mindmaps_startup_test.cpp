// A start of the built backend removes what earlier workspaces kept for note mind maps,
// and the temporaries an interrupted atomic write left behind.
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
#include <memory>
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

// Starts the backend on `data` and waits until it answers: the start-up clean-ups run
// before the listeners start, so once the server answers they are done.
std::unique_ptr<testing::BackendProcess> StartOn(const fs::path& data) {
  const uint16_t port = testing::FreePort();
  auto backend = std::make_unique<testing::BackendProcess>(std::vector<std::string>{
      "TARNWICK_DATA_DIR=" + data.string(), "BACKEND_PORT=" + std::to_string(port),
      "CLIPPER_PORT=" + std::to_string(testing::FreePort()), "DISABLE_PDF=1"});
  EXPECT_TRUE(backend->Started());
  testing::HttpResponse r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::Get(port, "/api/workspace/events/version");
    if (r.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 200);
  return backend;
}

TEST(LegacyMindmapsStartup, StartRemovesLegacyFiles) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  testing::WriteFile(data / "storage" / "note-mindmaps.json", "[]");
  testing::WriteFile(data / "mindmaps" / "m1" / "map.json", "{}");
  testing::WriteFile(data / "storage" / "backups" / "note-mindmaps-20240101-000000.000.json", "[]");
  testing::WriteFile(data / "storage" / "backups" / "workspace-settings-20240101-000000.000.json", "{}");

  auto backend = StartOn(data);
  EXPECT_FALSE(fs::exists(data / "storage" / "note-mindmaps.json"));
  EXPECT_FALSE(fs::exists(data / "mindmaps"));
  EXPECT_FALSE(fs::exists(data / "storage" / "backups" / "note-mindmaps-20240101-000000.000.json"));
  EXPECT_TRUE(fs::exists(data / "storage" / "backups" / "workspace-settings-20240101-000000.000.json"));
}

TEST(StaleTempStartup, StartRemovesStaleAtomicWriteTemporaries) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* rel : {"notebook-1/d1.json.tmp.2718281828", "tags/tags.json.tmp.4",
                          "resources/paper.tmp.2024.pdf"}) {
    testing::WriteFile(data / rel, "x");
    fs::last_write_time(data / rel, old);
  }
  auto backend = StartOn(data);
  // The walk runs beside the servers, so it may finish after the first answer.
  for (int i = 0; i < 200 && (fs::exists(data / "tags/tags.json.tmp.4") ||
                              fs::exists(data / "notebook-1/d1.json.tmp.2718281828"));
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(data / "notebook-1/d1.json.tmp.2718281828"));
  EXPECT_FALSE(fs::exists(data / "tags/tags.json.tmp.4"));
  EXPECT_TRUE(fs::exists(data / "resources/paper.tmp.2024.pdf"));
}

}  // namespace
}  // namespace tarnwick::main
