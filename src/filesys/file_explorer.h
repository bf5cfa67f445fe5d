// The system file explorer, behind a small interface so that tests can record what would
// be shown. The explorer is started and not waited for.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tarnwick::filesys {

class FileExplorer {
 public:
  virtual ~FileExplorer() = default;
  // Shows a folder, or the folder holding `target` with it selected when `select` is
  // true. Fails only when the explorer cannot be started.
  virtual core::Status Show(const std::filesystem::path& target, bool select) = 0;
};

// Linux: "xdg-open" with the folder as its one argument. xdg-open cannot select a file,
// so a file is shown by opening the folder that holds it.
class XdgOpenFileExplorer : public FileExplorer {
 public:
  core::Status Show(const std::filesystem::path& target, bool select) override;
};

// The explorer in use: the system one unless a test replaced it.
FileExplorer& CurrentFileExplorer();
// Replaces the explorer (tests); nullptr restores the system one. The caller keeps the
// object alive while it is installed.
void SetFileExplorerForTest(FileExplorer* explorer);

}  // namespace tarnwick::filesys
