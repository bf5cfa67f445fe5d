#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

// Joins parts taken from outside input under `base`. Refuses (code kInvalid) an empty
// part, ".", "..", an absolute part, a part holding "/" or "\\" or a NUL byte.
Result<std::filesystem::path> CheckedJoin(const std::filesystem::path& base,
                                          std::initializer_list<std::string_view> parts);
// True when `p`, made absolute and normalised lexically, lies inside `base` (or is it).
bool IsWithin(const std::filesystem::path& base, const std::filesystem::path& p);
// True when a name taken from an archive or a peer begins with a drive ("C:", "c:foo"),
// which another system would read as absolute.
bool LooksLikeDrivePath(std::string_view name);

// Error texts reach replies, which must never show where the server keeps its files. A
// file is named there by its place in the data directory ("resources/pdf/<id>-a.pdf"),
// or by its own name when it lies elsewhere; relative paths stay as they are.
std::string ShownPath(const std::filesystem::path& p);
// The data directory, for ShownPath; set whenever the data directory is.
void SetShownPathRoot(const std::filesystem::path& root);

// The full path of a failed file operation, for the log (observability adds it as the
// field "path"); the error's text carries only the ShownPath.
struct ErrorPath {
  std::string path;
};
// SystemError for a file: "<op> <ShownPath>: <reason>", with the full path as ErrorPath.
Error FileError(std::string_view op, const std::filesystem::path& p, int err);
// The same for an operation on two files ("rename <from> <to>: ..."); the log gets `to`.
Error FileError(std::string_view op, const std::filesystem::path& from, const std::filesystem::path& to, int err);

}  // namespace tarnwick::core
