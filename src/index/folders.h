// Library folders: the "folders" rows of the workspace database. Folders form a tree
// through their parent id; nothing checks that a parent exists, has the same kind, or that
// a move makes no cycle. Same connection rules as the resource catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::index {

struct Folder {
  std::string ID;
  std::string Name;
  std::string ParentID;  // empty: a top-level folder
  std::string Kind;      // the library it belongs to, "pdf" unless given
  int64_t SortOrder = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// In field order; "parentId", "sortOrder", "createdAt" and "updatedAt" only when set.
core::OrderedJson ToJSON(const Folder& f);

// "folder-" + a generated id when the id is empty, "新建文件夹" for a blank name, "pdf" for a
// blank kind; both times now, whatever was given.
core::Result<Folder> CreateFolder(Folder f);
// Every folder, or those whose kind is exactly the given text; by sort order, then name.
core::Result<std::vector<Folder>> ListFolders(std::string_view kind = {});
core::Result<Folder> GetFolder(std::string_view id);
// Renames ("新建文件夹" for a blank name) and reads the row back (code kNotExist).
core::Result<Folder> UpdateFolder(std::string_view id, std::string_view name);
// Files the folder under a parent, or at the top level for a blank parent id.
core::Status MoveFolderToParent(std::string_view id, std::string_view parent_id);
// Moves the folder's resources and subfolders to the top level, then deletes the row.
core::Status DeleteFolder(std::string_view id);

}  // namespace tarnwick::index
