// Plug-in archives: the safe unpacking of zip and tar archives (plain, gzip, bzip2), the
// validity checks of the three plug-in roots, the folder walks the catalogue uses, the
// swap of a new plug-in root into place, and the import route that ties them together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/ai/local_plugins.h"
#include "core/error.h"
#include "http/context.h"

namespace tarnwick::api {

enum class ArchiveKind { kZip, kTarBz2, kTarGz, kTar };

// The kind by the end of the file name, in lower case: ".zip", ".tar.bz2"/".tbz2",
// ".tar.gz"/".tgz", ".tar". Anything else: "unsupported plugin archive: <base name>".
core::Result<ArchiveKind> pluginArchiveKind(const std::filesystem::path& archive);

// Caps that stop an archive from filling the disk (a zip bomb); unpacking stops with an
// error at the first one passed. Uploads themselves are capped by the import route.
struct ArchiveLimits {
  uint64_t max_entries = 100000;
  uint64_t max_entry_bytes = 2ull << 30;  // 2 GiB
  uint64_t max_total_bytes = 4ull << 30;  // 4 GiB
};

// Unpacks into `target` (created 0755). Every entry name is checked first (after
// cleaning, with "/" and "\" as separators): an absolute name, one that climbs out with
// "..", or one outside the target fails with "unsafe archive path: <name as stored>".
// Regular files are written 0755 when the archive gives them any execute bit, else 0644;
// folders 0755; links, devices and the rest are skipped. A folder entry naming the top
// itself ("./") is passed over. Entries written before a failure stay for the caller to
// remove.
core::Status extractArchiveFile(const std::filesystem::path& archive, ArchiveKind kind,
                                const std::filesystem::path& target, const ArchiveLimits& limits = {});
// The same, with the kind taken from the archive's file name.
core::Status extractLocalPluginArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                       const ArchiveLimits& limits = {});

// Walks a tree depth first from `root` itself, a folder before its contents, each folder's
// entries in the byte order of their names, links not followed. `visit` gets each path
// and whether it is a folder; returning false ends the walk. A folder that cannot be read
// ends the walk with that error.
core::Status walkPluginTree(const std::filesystem::path& root,
                            const std::function<bool(const std::filesystem::path&, bool is_dir)>& visit);
// The sum of the sizes of everything that is not a folder (a link counts its own size),
// and the walk's error when it stopped early (with the sum so far).
std::pair<uint64_t, std::optional<core::Error>> dirSize(const std::filesystem::path& root);
// The first folder F of the walk where F / rel is a regular file; else
// "plugin archive missing <rel>".
core::Result<std::filesystem::path> findDirWithFile(const std::filesystem::path& root, std::string_view rel);

// Validity checks: the required files of each root, in order; the first one missing fails
// with "missing <relative path>".
core::Status validateSherpaRoot(const std::filesystem::path& dir);
core::Status validatePaddleOCRRoot(const std::filesystem::path& dir);
core::Status validatePaddleLayoutRoot(const std::filesystem::path& dir, std::string_view platform);

// The first folder of the walk that passes the plug-in's check, or the plug-in's message.
// The speech search writes the launcher into the found root when it has none.
core::Result<std::filesystem::path> findValidSherpaImportRoot(const std::filesystem::path& dir);
core::Result<std::filesystem::path> findValidPaddleOCRImportRoot(const std::filesystem::path& dir);
core::Result<std::filesystem::path> findValidPaddleLayoutImportRoot(const std::filesystem::path& dir,
                                                                    std::string_view platform);

// Puts `source` in place of `root`. The new tree is first moved (or copied) beside the
// root as "<root>.tmp"; the old root is renamed aside, the new one renamed in, and on
// failure the old one is renamed back, so a failed swap never loses the installed
// plug-in. Only then is the old root removed. Swaps are serialised process-wide.
core::Status replaceLocalPluginRoot(const std::filesystem::path& source, const std::filesystem::path& root);
// Fault injection for tests: called before each rename of a swap; a non-zero errno makes
// that rename fail with it. Null restores the plain rename.
void SetPluginSwapRenameFaultForTest(std::function<int(const std::filesystem::path& from,
                                                       const std::filesystem::path& to)> fault);

// Removes a plug-in root with all it holds (nothing there is success), in turn with swaps.
core::Status removeLocalPluginRoot(const std::filesystem::path& root);
// Copies a tree (folders with their permission bits, files with theirs, links skipped).
core::Status copyDir(const std::filesystem::path& source, const std::filesystem::path& target);

// Unpacks the archive, finds the plug-in's root in it and swaps it in; the fresh record.
core::Result<localPluginInfo> importLocalPluginArchive(std::string_view id, const std::filesystem::path& archive);

// The largest plug-in archive the import route takes.
inline constexpr uint64_t kPluginArchiveUploadLimit = 2ull << 30;  // 2 GiB

void handleLocalPluginImportPost(http::Context& c);

}  // namespace tarnwick::api
