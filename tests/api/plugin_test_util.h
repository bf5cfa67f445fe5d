// Helpers for the local engine tests: a working directory of the test's own (the plug-in
// directory lies under it) and small shell programs standing in for the engines.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ocr/ocr_plugins.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::api::testing {

// Copies the OCR core this build makes into the plug-in folder below `work` (a test's
// working directory); false when the test runs outside the build (no TARNWICK_BUILD_DIR).
inline bool InstallBuiltOCRCore(const std::filesystem::path& work) {
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  if (build == nullptr) return false;
  const auto platform = tarnwick::ocr::ocrPlatformName();
  const auto dir = work / "plugins" / "ocr" / "paddleocr-ncnn" / platform;
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::filesystem::path(build) / "plugins" / "ocr" / "paddleocr-ncnn" / platform / "ocr-core",
                             dir / "ocr-core");
  return true;
}

// Moves into a fresh folder for the scope and back out. The folder lies one level below
// a fresh folder of its own (`parent()`), where tests can plant what must not be found.
class ScopedWorkingDir {
 public:
  ScopedWorkingDir() : old_(std::filesystem::current_path()), work_(dir_.path() / "work") {
    std::filesystem::create_directories(work_);
    std::filesystem::current_path(work_);
  }
  ~ScopedWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  const std::filesystem::path& path() const { return work_; }
  const std::filesystem::path& parent() const { return dir_.path(); }

 private:
  tarnwick::testing::TempDir dir_;
  std::filesystem::path old_;
  std::filesystem::path work_;
};

// A system temporary folder of the test's own (TMPDIR), so that a test can see which
// temporary folders the routes leave behind.
class ScopedTempDir {
 public:
  const std::filesystem::path& path() const { return tmp_; }
  // What is left in it. Route folders go just after the reply is written, so this gives
  // the handler a moment to return.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
      if (out.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  tarnwick::testing::TempDir root_;
  std::filesystem::path tmp_ = [this] {
    std::filesystem::create_directories(root_.path() / "tmp");
    return root_.path() / "tmp";
  }();
  tarnwick::testing::ScopedEnv env_{"TMPDIR", tmp_.string()};
};

// Writes an executable shell script (mode 0755 unless given).
inline void WriteScript(const std::filesystem::path& p, const std::string& body, mode_t mode = 0755) {
  tarnwick::testing::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// Waits until a script's `echo $! > file` has written its line: the shell creates the file
// before it writes the pid, and a test that stops the script in between would never learn it.
inline bool WaitPIDWritten(const std::filesystem::path& pid_file,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (tarnwick::testing::ReadFile(pid_file).find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the process with the pid written in `pid_file` has gone; false when it is
// still there after the timeout (or no pid was ever written).
inline bool WaitProcessGone(const std::filesystem::path& pid_file,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  pid_t pid = 0;
  while (pid <= 0 && std::chrono::steady_clock::now() < until) {
    pid = static_cast<pid_t>(std::atoi(tarnwick::testing::ReadFile(pid_file).c_str()));
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid > 0 && tarnwick::testing::ProcessGone(
                        pid, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

// One entry of a test archive.
struct ArchiveEntry {
  enum Type { kFile, kDir, kSymlink, kHardlink } type = kFile;
  std::string name;
  std::string content;  // file data, or the link's target
  mode_t mode = 0644;
};
inline ArchiveEntry File(std::string name, std::string content = "x", mode_t mode = 0644) {
  return {ArchiveEntry::kFile, std::move(name), std::move(content), mode};
}
inline ArchiveEntry Dir(std::string name, mode_t mode = 0755) { return {ArchiveEntry::kDir, std::move(name), {}, mode}; }

// Writes an archive whose format follows the file name: ".zip", or a tar archive with
// bzip2 (".tar.bz2", ".tbz2"), gzip (".tgz", ".tar.gz") or no compression. Names are
// written exactly as given, hostile ones included.
inline void WriteArchive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  std::string lower = path.filename().string();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  archive* a = archive_write_new();
  if (lower.ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (lower.ends_with(".bz2") || lower.ends_with(".tbz2")) archive_write_add_filter_bzip2(a);
    if (lower.ends_with(".gz") || lower.ends_with(".tgz")) archive_write_add_filter_gzip(a);
  }
  std::filesystem::create_directories(path.parent_path());
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == ArchiveEntry::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace tarnwick::api::testing
