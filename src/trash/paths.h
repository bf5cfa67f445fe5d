// Where the trash keeps its files, under the data directory's "trash" folder. Paths built
// from an id use the id trimmed and reduced to its last path element (either slash
// separates), so that no id reaches outside its folder. No lock, no file access.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::trash {

std::filesystem::path TrashDir();
std::filesystem::path TrashFilePath();   // the legacy single-file trash, "trash.json"
std::filesystem::path TrashIndexPath();  // "index.json"
std::filesystem::path TrashEntriesDir();
std::filesystem::path TrashEntryPath(std::string_view id);
std::filesystem::path TrashResourceDir();  // "files"
std::filesystem::path TrashEntryResourceDir(std::string_view id);
// In the id's folder, the file name made safe by the resource store's sanitiser.
std::filesystem::path TrashResourcePath(std::string_view id, std::string_view file_name);
std::filesystem::path TrashOpsDir();
std::filesystem::path TrashOperationPath(std::string_view op_id);
// Where the check moves a folder of trashed files that belongs to no entry, rather than
// deleting what may still be wanted.
std::filesystem::path TrashQuarantineDir();

// The id trimmed and reduced to its last path element.
std::string trashPathID(std::string_view id);

}  // namespace tarnwick::trash
