#include "filesys/data_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/storage_locations.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Written only by InitDataDir and SetDataDirForTest while the process is still single-
// threaded; read without a lock afterwards.
fs::path g_data_dir;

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

fs::path DataDir() { return g_data_dir; }

void InitDataDir() {
  if (core::TrimSpace(g_data_dir.string()).empty()) g_data_dir = resolveDataDir();
  makeFolder(g_data_dir);
  for (std::string_view folder : kBaseFolders) makeFolder(g_data_dir / folder);
}

void SetDataDirForTest(const fs::path& dir) { g_data_dir = dir; }

}  // namespace tarnwick::filesys
