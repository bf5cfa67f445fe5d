#include "core/atomic_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "core/path.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetAtomicWriteRenameForTest({});
    SetAtomicWriteSyncForTest({});
    SetInPlaceWriteForTest({});
  }

  // Names in the folder other than the listed ones.
  static std::vector<std::string> Extra(const fs::path& dir, std::set<std::string> expected) {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!expected.count(e.path().filename().string())) extra.push_back(e.path().filename());
    }
    return extra;
  }

  static std::string Backup(const fs::path& target) {
    return target.string() + ".bak." + std::to_string(::getpid());
  }

  TempDir tmp_;
};

int ModeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(AtomicWriteTest, CreatesFoldersAndSetsModes) {
  const mode_t old_mask = ::umask(022);
  const fs::path target = tmp_ / "a/b/c/doc.json";
  const uint64_t syncs = AtomicWriteSyncCount();
  ASSERT_TRUE(AtomicWriteFile(target, "hello", 0600));
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(target), "hello");
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ModeOf(tmp_ / "a"), 0755);
  EXPECT_EQ(ModeOf(tmp_ / "a/b/c"), 0755);
  // The file, the three new folders into their parents, and the folder after the rename.
  EXPECT_EQ(AtomicWriteSyncCount(), syncs + 5);

  ASSERT_TRUE(AtomicWriteFile(target, ""));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(ModeOf(target), 0644);
  EXPECT_TRUE(Extra(target.parent_path(), {"doc.json"}).empty());
}

TEST_F(AtomicWriteTest, FolderPathIsAFile) {
  WriteFile(tmp_ / "file", "x");
  auto st = AtomicWriteFile(tmp_ / "file/doc.json", "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("not a directory"), std::string::npos) << st.error().message;
}

TEST_F(AtomicWriteTest, FailedSyncKeepsOldTargetAndNoTempFile) {
  const fs::path target = tmp_ / "doc.json";
  WriteFile(target, "old");
  SetAtomicWriteSyncForTest([](int) {
    errno = ENOSPC;
    return -1;
  });
  auto st = AtomicWriteFile(target, "new content");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("sync ", 0), 0u) << st.error().message;
  EXPECT_NE(st.error().message.find("no space left on device"), std::string::npos);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_TRUE(Extra(tmp_.path(), {"doc.json"}).empty());
}

TEST_F(AtomicWriteTest, FirstRenameFailureWithoutTargetIsReturned) {
  int calls = 0;
  SetAtomicWriteRenameForTest([&](const char*, const char*) {
    ++calls;
    errno = EACCES;
    return -1;
  });
  const fs::path target = tmp_ / "new.json";
  auto st = AtomicWriteFile(target, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().message.rfind("rename ", 0), 0u);
  EXPECT_NE(st.error().message.find("permission denied"), std::string::npos);
  EXPECT_TRUE(Extra(tmp_.path(), {}).empty());
}

// A file system that will not rename onto an existing name: the write goes through the
// backup, and a stale backup left by an earlier failure must not block it.
TEST_F(AtomicWriteTest, BackupRouteOnFileSystemThatRefusesReplace) {
  const fs::path target = tmp_ / "doc.json";
  WriteFile(target, "old");
  WriteFile(Backup(target), "stale");
  int calls = 0;
  SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    ++calls;
    if (::access(to, F_OK) == 0) {
      errno = EEXIST;
      return -1;
    }
    return ::rename(from, to);
  });
  ASSERT_TRUE(AtomicWriteFile(target, "new"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_TRUE(Extra(tmp_.path(), {"doc.json"}).empty());
}

TEST_F(AtomicWriteTest, ReplaceFailsRestoreSucceeds) {
  const fs::path target = tmp_ / "doc.json";
  WriteFile(target, "old");
  const std::string tmp_prefix = target.string() + ".tmp.";
  SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (std::string_view(from).starts_with(tmp_prefix)) {
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  });
  auto st = AtomicWriteFile(target, "new");
  ASSERT_FALSE(st);
  // Texts name the files, not where they lie; the log gets the path.
  EXPECT_EQ(st.error().message.rfind("rename doc.json.tmp.", 0), 0u) << st.error().message;
  ASSERT_NE(FindDetail<ErrorPath>(st.error()), nullptr);
  EXPECT_EQ(FindDetail<ErrorPath>(st.error())->path, target.string());
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_TRUE(Extra(tmp_.path(), {"doc.json"}).empty());
}

TEST_F(AtomicWriteTest, ReplaceAndRestoreBothFail) {
  const fs::path target = tmp_ / "doc.json";
  WriteFile(target, "old");
  const std::string backup = Backup(target);
  SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    if (std::string_view(to) == backup) return ::rename(from, to);
    errno = EBUSY;
    return -1;
  });
  auto st = AtomicWriteFile(target, "new");
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message;
  EXPECT_EQ(msg.rfind("replace failed: rename doc.json.tmp.", 0), 0u) << msg;
  EXPECT_NE(msg.find("; restore failed: rename " + fs::path(backup).filename().string() +
                     " doc.json: device or resource busy"),
            std::string::npos)
      << msg;
  ASSERT_TRUE(st.error().cause);
  EXPECT_EQ(msg.substr(0, msg.find(';')), "replace failed: " + st.error().cause->message);
  // The old content survives at the backup path; nothing else is left.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ReadFile(backup), "old");
  EXPECT_EQ(Extra(tmp_.path(), {}), std::vector<std::string>{fs::path(backup).filename()});
}

TEST_F(AtomicWriteTest, JSONIndentedWithoutTrailingNewline) {
  const fs::path target = tmp_ / "conf.json";
  ASSERT_TRUE(AtomicWriteJSON(target, OrderedJson{{"b", 1}, {"a", "<"}}));
  EXPECT_EQ(ReadFile(target), "{\n  \"b\": 1,\n  \"a\": \"\\u003c\"\n}");

  const fs::path nowhere = tmp_ / "sub/bad.json";
  auto st = AtomicWriteJSON(nowhere, Json{{"x", std::nan("")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: unsupported value: NaN");
  EXPECT_FALSE(fs::exists(tmp_ / "sub"));
}


// Durability: after the rename the target's folder is flushed, and every folder the write
// creates is flushed into its parent, all before success is reported. The steps are
// recorded in order: "sync <path>" (a folder or the temporary file) and "rename".
TEST_F(AtomicWriteTest, FlushesTheFolderAfterTheRenameAndEveryCreatedFolder) {
  std::vector<std::string> steps;
  SetAtomicWriteSyncForTest([&](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
    steps.push_back(S_ISDIR(st.st_mode) ? "sync " + path : "sync file");
    return ::fsync(fd);
  });
  SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    steps.push_back("rename");
    return ::rename(from, to);
  });
  const fs::path root = fs::canonical(tmp_.path());
  ASSERT_TRUE(AtomicWriteFile(root / "a/b/doc.json", "x"));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync " + root.string(), "sync " + (root / "a").string(),
                                             "sync file", "rename",
                                             "sync " + (root / "a/b").string()}));
  // A failed folder flush is a failed write.
  SetAtomicWriteSyncForTest([](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    if (!S_ISDIR(st.st_mode)) return 0;
    errno = EIO;
    return -1;
  });
  auto st = AtomicWriteFile(root / "a/b/doc.json", "y");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("input/output error"), std::string::npos) << st.error().message;
}

// Several files replaced together: both temporaries are flushed before either rename,
// the renames keep their order, and each folder is flushed once after them. A flush that
// fails leaves every target as it was and no temporary behind.
TEST_F(AtomicWriteTest, WriteFilesFlushesAllThenRenamesThenEachFolderOnce) {
  std::vector<std::string> steps;
  auto name_of = [](int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : fs::path("?");
  };
  SetAtomicWriteSyncForTest([&](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    const fs::path p = name_of(fd);
    steps.push_back(S_ISDIR(st.st_mode) ? "sync dir " + p.filename().string()
                                        : "sync " + p.filename().string().substr(0, 6));
    return ::fsync(fd);
  });
  SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
    steps.push_back("rename " + fs::path(to).filename().string());
    return ::rename(from, to);
  });
  const fs::path root = fs::canonical(tmp_.path());
  fs::create_directories(root / "h");
  fs::create_directories(root / "o");
  WriteFile(root / "h/meta.json", "old meta");
  const FileReplacement files[] = {
      {root / "h/meta.json", "new meta"}, {root / "h/pend.json", "new pending"},
      {root / "o/other.json", "other"}};
  ASSERT_TRUE(AtomicWriteFiles(files));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync meta.j", "sync pend.j", "sync other.",
                                             "rename meta.json", "rename pend.json",
                                             "rename other.json", "sync dir h", "sync dir o"}));
  EXPECT_EQ(ReadFile(root / "h/meta.json"), "new meta");
  EXPECT_EQ(ReadFile(root / "h/pend.json"), "new pending");
  EXPECT_EQ(ReadFile(root / "o/other.json"), "other");
  EXPECT_EQ(ModeOf(root / "h/pend.json"), 0644);

  int file_syncs = 0;
  SetAtomicWriteSyncForTest([&](int fd) {
    if (++file_syncs < 2) return ::fsync(fd);
    errno = EIO;
    return -1;
  });
  const FileReplacement again[] = {{root / "h/meta.json", "newer meta"},
                                   {root / "h/pend.json", "newer pending"}};
  auto st = AtomicWriteFiles(again);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("input/output error"), std::string::npos) << st.error().message;
  EXPECT_EQ(ReadFile(root / "h/meta.json"), "new meta");
  EXPECT_EQ(ReadFile(root / "h/pend.json"), "new pending");
  EXPECT_TRUE(Extra(root / "h", {"meta.json", "pend.json"}).empty());
}

// A file rewritten in place keeps its inode and leaves no other name in the folder; only
// its first write, which makes the name, flushes the folder. A refused write leaves the
// old bytes as they were.
TEST_F(AtomicWriteTest, RewriteInPlaceKeepsTheFileAndFlushesItsFolderOnlyWhenNew) {
  std::vector<std::string> steps;
  SetAtomicWriteSyncForTest([&](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    steps.push_back(S_ISDIR(st.st_mode) ? "sync folder" : "sync file");
    return ::fsync(fd);
  });
  const mode_t old_mask = ::umask(077);
  const fs::path file = tmp_ / "j/journal";
  ASSERT_TRUE(RewriteFileInPlace(file, "a longer first content", 0644));
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(file), 0644);
  // The new folder into its parent, the file, then the folder holding the new name.
  EXPECT_EQ(steps, (std::vector<std::string>{"sync folder", "sync file", "sync folder"}));
  struct stat first;
  ASSERT_EQ(::stat(file.c_str(), &first), 0);

  struct Case {
    const char* name;
    std::string data;
  };
  for (const Case& c : std::vector<Case>{{"shorter", "short"}, {"empty", ""}, {"longer", std::string(9000, 'x')}}) {
    SCOPED_TRACE(c.name);
    steps.clear();
    ASSERT_TRUE(RewriteFileInPlace(file, c.data, 0644));
    EXPECT_EQ(ReadFile(file), c.data);
    EXPECT_EQ(steps, (std::vector<std::string>{"sync file"}));
    struct stat now;
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, first.st_ino);
    EXPECT_TRUE(Extra(file.parent_path(), {"journal"}).empty());
  }

  SetInPlaceWriteForTest([](const char*) {
    errno = ENOSPC;
    return -1;
  });
  auto st = RewriteFileInPlace(file, "never", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno, ENOSPC);
  EXPECT_EQ(ReadFile(file), std::string(9000, 'x'));
}

// Descriptors of this process open on the file with inode `ino`.
int OpenOn(ino_t ino) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat st;
    const int fd = std::stoi(e.path().filename().string());
    if (::fstat(fd, &st) == 0 && st.st_ino == ino) ++n;
  }
  return n;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every way a file is replaced keeps the old one open across its rename (so the rename does
// not free its content on the writer's thread) and lets it go soon after; a refused rename
// lets it go at once and leaves it in place.
TEST_F(AtomicWriteTest, TheReplacedFileIsHeldAcrossTheRenameAndLetGoAfter) {
  const fs::path target = tmp_ / "doc.json";
  const fs::path side = tmp_ / "side.log";
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const std::vector<Case> cases = {
      {"one file", [&] { return bool(AtomicWriteFile(target, "new")); }},
      {"without the folder's flush", [&] { return bool(AtomicWriteFileDeferDirSync(target, "new")); }},
      {"several files",
       [&] {
         const FileReplacement files[] = {{tmp_ / "other.json", "x"}, {target, "new"}};
         return bool(AtomicWriteFiles(files));
       }},
      {"from a stream",
       [&] {
         std::istringstream in("new");
         return bool(WriteFileFromStream(target, in));
       }},
      {"after files rewritten in place",
       [&] {
         const FileReplacement in_place[] = {{side, "log"}};
         return bool(RewriteFilesInPlaceThenReplace(in_place, {target, "new"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, std::string(100000, 'o'));
    const ino_t old = InodeOf(target);
    int held_after_rename = -1;
    SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
      const int rc = ::rename(from, to);
      if (rc == 0 && std::string(to) == target.string()) held_after_rename = OpenOn(old);
      return rc;
    });
    ASSERT_TRUE(c.write());
    SetAtomicWriteRenameForTest({});
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(held_after_rename, 1);
    for (int i = 0; i < 500 && OpenOn(old) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenOn(old), 0);
  }
  // A rename refused (and the move aside refused too): the old file stays, let go here.
  WriteFile(target, "kept");
  const ino_t old = InodeOf(target);
  SetAtomicWriteRenameForTest([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  EXPECT_FALSE(AtomicWriteFile(target, "new"));
  EXPECT_EQ(OpenOn(old), 0);
  EXPECT_EQ(ReadFile(target), "kept");
  // A target that is a link is not followed to be held: the link itself is replaced.
  SetAtomicWriteRenameForTest({});
  const fs::path pointed = tmp_ / "pointed.json";
  WriteFile(pointed, "pointed");
  fs::remove(target);
  fs::create_symlink(pointed, target);
  ASSERT_TRUE(AtomicWriteFile(target, "new"));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(pointed), "pointed");
  EXPECT_EQ(OpenOn(InodeOf(pointed)), 0);
}

}  // namespace
}  // namespace tarnwick::core
