// What the trash benchmarks share: a data directory of their own, removed at exit, and a
// trash filled with entries whose writes are not flushed (the filling is not measured).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "trash/store.h"

namespace tarnwick::bench {

struct TrashWorkspace {
  // A fresh folder "<name>-XXXXXX" in the temporary folder, with the data directory in it.
  explicit TrashWorkspace(std::string_view name) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
    filesys::SetDataDirForTest(dir / "data");
    filesys::InitDataDir();
  }
  ~TrashWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TrashWorkspace(const TrashWorkspace&) = delete;
  TrashWorkspace& operator=(const TrashWorkspace&) = delete;
  std::filesystem::path dir;
};

// Stores entry(0) … entry(count - 1) and an index listing them, without flushing.
inline void FillTrash(int count, const std::function<trash::TrashEntry(int)>& entry) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  {
    std::lock_guard lock(trash::trashMutex());
    trash::TrashIndex index;
    index.Items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const trash::TrashEntry e = entry(i);
      (void)trash::saveTrashEntryLocked(e);
      index.Items.push_back(trash::trashIndexItemFromEntry(e));
    }
    (void)trash::saveTrashIndexLocked(std::move(index));
  }
  core::SetAtomicWriteSyncForTest(nullptr);
}

}  // namespace tarnwick::bench
