// The resource catalogue: the "pdf" and "ppt" rows of the "resources" table of the workspace
// database, one per imported PDF or slide file. Every call holds DBMutex() while it uses
// the connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesys/trash/trash.h"

namespace tarnwick::index {

struct Resource {
  std::string ID;
  std::string Kind;
  std::string Name;
  std::string FileName;
  std::string FolderID;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The row with that id, whatever its kind; code kNotExist when there is none.
core::Result<Resource> GetResource(std::string_view id);
// Fails unless the row's original is present at GetResourcePath (a directory there does
// not count). Repairing a missing original from a twin row is not built yet.
core::Status ensureResourceFileAvailable(const Resource* row);

// Rows of one kind (every kind when empty), newest update first, then newest creation.
core::Result<std::vector<Resource>> ListResources(std::string_view kind = {});
// Stores the trimmed name and stamps the update time; the row as read back.
core::Result<Resource> RenameResource(std::string_view id, std::string_view name);
// Files the resource under a folder, or at the top level for an empty folder id.
core::Status MoveResourceToFolder(std::string_view id, std::string_view folder_id);

// Moves a resource into the trash: the row is kept in the entry's snapshot and the
// original file is moved into the trash's files before the row is deleted.
core::Result<filesys::TrashEntry> trashResourceWithEntry(std::string_view id);
// Lets the trash restore "resource" entries (row and original file back).
void RegisterResourceTrashRestorer();

}  // namespace tarnwick::index
