// The one way the system replaces a file it owns: readers see the whole old content or
// the whole new content, and a failed write leaves no temporary file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::core {

// Writes `data` to "<target>.tmp.<random>" in the same folder (creating the folder with
// its parents, mode 0755), sets `mode`, fsyncs, closes and renames it over the target,
// then fsyncs the folder before answering; created folders are flushed into their parents.
// When that rename is refused while the target exists, the target is moved aside to
// "<target>.bak.<pid>", the rename is retried, and the backup is moved back if the retry
// fails ("replace failed: <err>; restore failed: <err>" when that fails too).
Status AtomicWriteFile(const std::filesystem::path& target, std::string_view data,
                       mode_t mode = 0644);
// The same write without the fsync of the folder after the rename, for a writer that puts
// many files into one folder and then calls SyncDirectory once, before anything that must
// come after them (a commit point) is written.
Status AtomicWriteFileDeferDirSync(const std::filesystem::path& target, std::string_view data,
                                   mode_t mode = 0644);
// One file of AtomicWriteFiles: its path and its new content.
struct FileReplacement {
  std::filesystem::path target;
  std::string_view data;
};
// Replaces each file as AtomicWriteFile does, their flushes brought together: every
// temporary is written and set going to the disk before the first flush is waited for,
// and the flushes are waited for side by side (a batch costs a few flushes' time, not one
// per file); then the renames follow in the order given, and each folder is flushed once
// at the end.
// A crash leaves each file whole, old or new; before the answer all are on disk. A failure
// stops there: the files before it may be replaced (their folder unflushed), none after.
Status AtomicWriteFiles(std::span<const FileReplacement> files, mode_t mode = 0644);
// Flushes a folder's entries (new names, renames) to stable storage.
Status SyncDirectory(const std::filesystem::path& dir);
// Creates the folder and its missing parents with `mode`, flushing each new folder's entry
// in its parent to disk; an existing folder is kept.
Status CreateDirectories(const std::filesystem::path& dir, mode_t mode = 0755);
// Encodes with the two-space indent of EncodeJSONIndent (no trailing newline) first.
Status AtomicWriteJSON(const std::filesystem::path& target, const OrderedJson& value,
                       mode_t mode = 0644);
Status AtomicWriteJSON(const std::filesystem::path& target, const Json& value,
                       mode_t mode = 0644);

// Copies the whole stream to "<target><marker>.<random>" in the target's folder (made with
// its parents, mode 0755), sets `mode`, fsyncs, closes and renames it over the target;
// the bytes copied. The content passes through a fixed-size buffer, never held whole.
// Unlike AtomicWriteFile there is no backup step: a refused rename fails. The temporary
// is removed on every way out.
Result<uint64_t> WriteFileFromStream(const std::filesystem::path& target, std::istream& in,
                                     std::string_view marker = ".tmp", mode_t mode = 0644);

// Replaces the content of the file at `path` in place: writes `data` from the start, cuts
// the file to that length and flushes it to disk before answering. A missing file is
// created (mode `mode`, the folder made as above) and its folder flushed. Unlike
// AtomicWriteFile this is not atomic: a crash part-way can leave any mix of old and new
// bytes, so it is only for a file whose reader tells a whole content from a torn one (a
// journal with a check sum), or whose old content is kept durably elsewhere until the
// write is committed (a block file, whose bytes the change journal holds). What it saves:
// after the first write no new file, no rename and so no folder flush.
Status RewriteFileInPlace(const std::filesystem::path& path, std::string_view data,
                          mode_t mode = 0644);
// Rewrites each of `in_place` as RewriteFileInPlace does, then replaces `target` as
// AtomicWriteFile does, the flushes brought together: all the new content is written and
// set going to the disk first, every file is flushed, and only then is the target renamed,
// so that once its new content is on disk, all the others are too (the target is a commit
// point). `touched`: when it fails, how many of `in_place` the write got to, the last of
// them perhaps left as it was (all of them once they are written).
Status RewriteFilesInPlaceThenReplace(std::span<const FileReplacement> in_place,
                                      const FileReplacement& target, mode_t mode = 0644,
                                      std::size_t* touched = nullptr);
// Appends `data` to the file at `path` and flushes its content to disk before answering;
// a file it creates (mode `mode`, its folder made as AtomicWriteFile does) has its folder
// flushed as well. Not atomic: a crash part-way can leave the first part of `data` at the
// end, so it is only for a log whose reader passes over a torn last record.
Status AppendFileDurably(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0644);
// Flushes a file's content and size to disk. A missing file is no error.
Status SyncFile(const std::filesystem::path& path);

// Fault injection for tests: the rename and the fsync the routine uses. Passing an
// empty function restores the real one. Not for production code paths.
using RenameFn = std::function<int(const char* from, const char* to)>;
using SyncFn = std::function<int(int fd)>;
void SetAtomicWriteRenameForTest(RenameFn fn);
void SetAtomicWriteSyncForTest(SyncFn fn);
// Called with the path before RewriteFileInPlace writes anything; a nonzero answer fails
// the write with the errno it set, the file untouched.
using InPlaceWriteFn = std::function<int(const char* path)>;
void SetInPlaceWriteForTest(InPlaceWriteFn fn);
// Counts the flushes done by these routines since the process started (benchmarks).
uint64_t AtomicWriteSyncCount();

}  // namespace tarnwick::core
