#include "filesys/file_explorer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::filesys {

namespace {

// Read on any thread; written by tests only.
std::atomic<FileExplorer*> g_explorer{nullptr};

}  // namespace

core::Status XdgOpenFileExplorer::Show(const std::filesystem::path& target, bool select) {
  const std::string folder = (select ? target.parent_path() : target).string();
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return core::Fail(core::SystemError("exec: \"xdg-open\"", err));
  // Not waited for by the caller; a thread of its own reaps the child when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

FileExplorer& CurrentFileExplorer() {
  static XdgOpenFileExplorer system_explorer;
  FileExplorer* e = g_explorer.load();
  return e ? *e : system_explorer;
}

void SetFileExplorerForTest(FileExplorer* explorer) { g_explorer.store(explorer); }

}  // namespace tarnwick::filesys
