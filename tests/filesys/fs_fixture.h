// A fresh data directory per test, with the process-wide state of the stores reset.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "observability/logger.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys::testing {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count of flushes still moves; the disk is spared them.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    SetDataDirForTest(tmp_.path() / "data");
    InitDataDir();
    DocumentCache().Clear();
    SetDocumentIndexHooks(nullptr, nullptr);
  }
  void TearDown() override {
    core::SetAtomicWriteRenameForTest(nullptr);
    core::SetAtomicWriteSyncForTest(nullptr);
    SetDocumentIndexHooks(nullptr, nullptr);
    DocumentCache().Clear();
    SetDataDirForTest({});
  }

  fs::path data() const { return DataDir(); }

  tarnwick::testing::TempDir tmp_;
};

// A paragraph with a text run.
inline model::Block Paragraph(std::string id, std::string text) {
  model::Block b;
  b.ID = std::move(id);
  b.Type = "paragraph";
  b.Content = model::TextContent(text);
  return b;
}

// A document with a title and the given top-level blocks.
inline model::Block Doc(std::string id, std::string title, std::vector<model::Block> children) {
  model::Block d;
  d.ID = std::move(id);
  d.Type = "doc";
  d.Properties = core::Json{{"title", title}};
  d.Children = std::move(children);
  return d;
}

// Sends the structured log of the test to a file it can read back.
class LogCapture {
 public:
  LogCapture() {
    observability::Config cfg;
    cfg.app_name = "tarnwick-test";
    cfg.log_dir = dir_.path();
    EXPECT_TRUE(observability::Init(cfg));
  }
  ~LogCapture() { (void)observability::Close(); }

  // Every line logged so far, parsed.
  std::vector<core::Json> Lines() const {
    observability::Flush();
    std::vector<core::Json> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string text = tarnwick::testing::ReadFile(e.path());
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        auto j = core::ParseJSON(std::string_view(text).substr(pos, nl - pos));
        if (j) out.push_back(std::move(*j));
        pos = nl + 1;
      }
    }
    return out;
  }
  // The lines of one action.
  std::vector<core::Json> Action(std::string_view action) const {
    std::vector<core::Json> out;
    for (core::Json& j : Lines()) {
      if (j.value("action", "") == action) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  tarnwick::testing::TempDir dir_;
};

}  // namespace tarnwick::filesys::testing

namespace tarnwick::filesys::testing {

// Every file under `root` with its content, to show that an operation wrote nothing.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[std::filesystem::relative(it->path(), root).string()] =
          tarnwick::testing::ReadFile(it->path());
    }
  }
  return out;
}

// Sets a file's modification time to `seconds` since the epoch.
inline void SetModTime(const std::filesystem::path& p, long seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace tarnwick::filesys::testing

namespace tarnwick::filesys::testing {

// Makes AtomicWriteFile fail from the n-th file it writes (counted by target), as a full
// disk or a crash would: `crash` makes every later write fail too, so that nothing the
// store does afterwards (its own undo included) reaches the disk.
class WriteFaults {
 public:
  WriteFaults(int fail_at, bool crash) : fail_at_(fail_at), crash_(crash) {
    core::SetAtomicWriteRenameForTest([this](const char* from, const char* to) {
      const std::string f(from);
      if (f.find(".tmp.") != std::string::npos && Fails(to)) return -1;
      return ::rename(from, to);
    });
    // A file rewritten in place (the journal) counts as one of the files written.
    core::SetInPlaceWriteForTest([this](const char* path) { return Fails(path) ? -1 : 0; });
  }
  ~WriteFaults() {
    core::SetAtomicWriteRenameForTest(nullptr);
    core::SetInPlaceWriteForTest(nullptr);
  }
  // Files the store tried to write so far.
  int targets() const { return targets_; }

 private:
  bool Fails(const std::string& target) {
    // The history records a note's block changes beside the store's write, on a thread of
    // its own: only the store's files are counted and failed.
    if (target.find("/notes/") != std::string::npos && target.find("/history/") != std::string::npos) {
      return false;
    }
    if (target != last_target_) {
      last_target_ = target;
      ++targets_;
      if (targets_ == fail_at_) failing_target_ = target;
    }
    if (target == failing_target_ || (crash_ && targets_ >= fail_at_)) {
      errno = EIO;
      return true;
    }
    return false;
  }

  int fail_at_;
  bool crash_;
  int targets_ = 0;
  std::string last_target_;
  std::string failing_target_;
};

// Counts the files the document store writes and its flushes (of files and of folders),
// leaving out the history's own, which are not the store's cost. Flushes are not done
// while it counts.
class StoreWrites {
 public:
  StoreWrites() {
    core::SetAtomicWriteRenameForTest([this](const char* from, const char* to) {
      if (!IsHistory(to)) Wrote(to);
      return ::rename(from, to);
    });
    core::SetInPlaceWriteForTest([this](const char* path) {
      if (!IsHistory(path)) Wrote(path);
      return 0;
    });
    core::SetAtomicWriteSyncForTest([this](int fd) {
      char buf[4096];
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      if (n <= 0 || !IsHistory(std::string(buf, static_cast<std::size_t>(n)))) ++syncs_;
      return 0;
    });
  }
  ~StoreWrites() {
    core::SetAtomicWriteRenameForTest(nullptr);
    core::SetInPlaceWriteForTest(nullptr);
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
  }
  int Count() const { return count_; }
  // The file names (without folders) of the files written, replaced or rewritten in place.
  const std::set<std::string>& Written() const { return written_; }
  // Every AtomicWriteFile flushes the file before its rename and the folder after it; a
  // file rewritten in place flushes itself, and its folder only when it is new.
  uint64_t Syncs() const { return syncs_; }

 private:
  void Wrote(const std::string& path) {
    ++count_;
    written_.insert(std::filesystem::path(path).filename().string());
  }
  static bool IsHistory(const std::string& path) {
    return path.find("/history") != std::string::npos || path.find("/indexes") != std::string::npos;
  }
  int count_ = 0;
  std::set<std::string> written_;
  uint64_t syncs_ = 0;
};

// A file-system-level comparison of two documents.
inline std::string Encoded(const model::Block& b) { return core::EncodeJSON(model::BlockToJSON(b)); }

}  // namespace tarnwick::filesys::testing
