// The clean-up steps of the index repair that are not a rebuild: retiring the document rows
// whose document the store no longer lists, and removing uncatalogued copies of catalogued
// resource files. Also the listing of the resource folders that the health report reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnwick::index {

// Marks deleted (MarkDocumentDeleted) every live document row whose trimmed id the
// document listing lacks, in the rows' order, and answers how many it marked. A row a save
// wrote after the listing is left alone: its document is newer than the listing. The first
// failure stops the walk; the rows marked before it stay marked.
core::Result<int64_t> markExtraIndexedDocumentsDeleted();

// One entry that is not a directory in "resources/pdf" or "resources/ppt".
struct ResourceFolderEntry {
  std::string Folder;  // "pdf" or "ppt"
  std::string Name;
  int64_t Size = -1;   // -1 when the listing could not give one
  std::string Key() const { return Folder + "/" + Name; }
};
// The entries of "pdf", then of "ppt"; a folder that cannot be read is skipped.
std::vector<ResourceFolderEntry> listResourceFolderEntries();

struct RemovedResourceFiles {
  int64_t Count = 0;
  int64_t Bytes = 0;
};
// Removes every uncatalogued file of the two folders that holds exactly the bytes of a
// catalogued file of the same kind: equal SHA-256 and then equal bytes, compared in full,
// so a hash collision never removes a file. Files that cannot be read are skipped. The
// catalogue is read again before the first removal, so that a file catalogued meanwhile
// (an upload of a copy) stays. A failure to list the catalogue or to remove a file stops
// it; files removed before stay removed.
core::Result<RemovedResourceFiles> removeDuplicateOrphanResourceFiles();

}  // namespace tarnwick::index
