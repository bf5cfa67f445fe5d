// Trashed files: the originals of trashed resources, each in the folder of its entry under
// "files". A trash file name is the entry's folder name, "/", and the file's name. These
// take no lock: a move can be slow, and it never runs under the trash lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::trash {

// Moves the file into the entry's folder; gives the trash file name, empty (and nothing
// moved) when the source path or the entry id is blank.
core::Result<std::string> SaveTrashResourceFile(std::string_view source_path, std::string_view entry_id,
                                                std::string_view file_name);
// Moves a trashed file back to `target`; a name that resolves to nothing does nothing.
core::Status RestoreTrashResourceFile(std::string_view trash_file_name, const std::filesystem::path& target);
core::Status DeleteTrashResourceFile(std::string_view trash_file_name);
bool TrashResourceFileExists(std::string_view trash_file_name);
// Removes the entry's whole folder of files; a blank id, ".", ".." and a missing folder do
// nothing.
core::Status DeleteTrashEntryFiles(std::string_view entry_id);

// The path a trash file name names inside "files": each part reduced to its last path
// element, empty parts, "." and ".." dropped; the first part is the folder, the second the
// file, the rest ignored. Nothing when no part is left.
std::optional<std::filesystem::path> resolveTrashFilePath(std::string_view trash_file_name);

// Moves a file by renaming it; across file systems (where a rename cannot work) by the
// verified copy and then removing the source. Any other refusal of the rename is returned:
// copying does not get round a permission or a missing folder.
core::Status moveTrashFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies with a flush to disk and compares the SHA-256 of source and copy; on a difference
// the copy is deleted and the copy fails with "trash file hash mismatch".
core::Status copyFileWithSyncAndHash(const std::filesystem::path& from, const std::filesystem::path& to);
// The SHA-256 of a file's bytes as lower-case hexadecimal.
core::Result<std::string> fileSHA256(const std::filesystem::path& path);

// Test hooks: the rename used by moves (return -1 with errno set to refuse), and a call made
// after the source's digest is taken, before its bytes are copied. Null restores the default.
void SetTrashRenameForTest(std::function<int(const char* from, const char* to)> fn);
void SetTrashCopyHookForTest(std::function<void(const std::filesystem::path& from)> fn);

}  // namespace tarnwick::trash
