#include "filesys/data_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/path.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/storage_locations.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Written only by InitDataDir and SetDataDirForTest while the process is still single-
// threaded; read without a lock afterwards.
// The data directory is read from background threads (cache prunes, history timers) that
// can outlive a test's SetDataDirForTest or even static destruction at exit: it is
// guarded by a mutex and never destroyed.
std::mutex& dataDirMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
fs::path& dataDirLocked() {
  static auto* dir = new fs::path;
  return *dir;
}

std::atomic<uint64_t> g_generation{0};

// Failures are left for the stores to meet with their own errors.
void makeFolder(const fs::path& p) { (void)MakeDirs(p, 0755); }

std::string resolveDataDir() {
  if (const char* env = std::getenv("TARNWICK_DATA_DIR")) {
    std::string v(core::TrimSpace(env));
    if (!v.empty()) {
      std::string resolved = ResolveStorageNoteDirectory(v);
      if (!resolved.empty()) return resolved;
    }
  }
  std::string configured = ReadStorageLocationConfig().NoteDirectory;
  if (!configured.empty()) return configured;
  return "data";
}

}  // namespace

fs::path DataDir() {
  std::lock_guard lock(dataDirMutex());
  return dataDirLocked();
}

void InitDataDir() {
  fs::path dir = DataDir();
  if (core::TrimSpace(dir.string()).empty()) {
    dir = resolveDataDir();
    std::lock_guard lock(dataDirMutex());
    dataDirLocked() = dir;
    g_generation.fetch_add(1);
  }
  core::SetShownPathRoot(dir);
  makeFolder(dir);
  for (std::string_view folder : kBaseFolders) makeFolder(dir / folder);
}

void SetDataDirForTest(const fs::path& dir) {
  std::lock_guard lock(dataDirMutex());
  dataDirLocked() = dir;
  g_generation.fetch_add(1);
  core::SetShownPathRoot(dir);
}

uint64_t DataDirGeneration() { return g_generation.load(); }

}  // namespace tarnwick::filesys
