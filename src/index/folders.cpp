/*
 * Stores and reads library folders as rows of the "folders" table, each operation running as one
 * callback under a lease from withCatalogue. Reads share one column list and one row mapper, which
 * have to stay in step. Names pass through the same defaulting on create and rename. The tree
 * exists just as parent ids, so moving a folder rewrites one row, and deleting one first detaches
 * its resources and subfolders.
 */
#include "index/folders.h"

#include "core/ids.h"
#include "index/catalogue_sql.h"

namespace tarnwick::index {

namespace {

// rowFrom reads these columns by position, so a change of order here needs the same change there.
// COALESCE turns NULL into empty text or 0, so a NULL parent reads as a top-level folder.
constexpr const char* kColumns =
    "id, COALESCE(name, ''), COALESCE(parent_id, ''), COALESCE(kind, ''), "
    "COALESCE(sort_order, 0), COALESCE(created_at, ''), COALESCE(updated_at, '')";
constexpr const char* kDefaultFolderName = "新建文件夹";

Folder rowFrom(SQLite::Statement& q) {
  Folder f;
  f.ID = q.getColumn(0).getString();
  f.Name = q.getColumn(1).getString();
  f.ParentID = q.getColumn(2).getString();
  f.Kind = q.getColumn(3).getString();
  f.SortOrder = q.getColumn(4).getInt64();
  f.CreatedAt = q.getColumn(5).getString();
  f.UpdatedAt = q.getColumn(6).getString();
  return f;
}

// Takes the caller's lease, so UpdateFolder can read its row back inside the callback that wrote
// it.
core::Result<Folder> readFolderLocked(const IndexLease& lease, std::string_view id) {
  auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM folders WHERE id = ?");
  q->bind(1, std::string(id));
  if (!q->executeStep()) return core::Fail(noCatalogueRow("folder", id));
  return rowFrom(*q);
}

std::string folderName(std::string_view name) {
  std::string n(core::TrimSpace(name));
  return n.empty() ? std::string(kDefaultFolderName) : n;
}

}  // namespace

core::OrderedJson ToJSON(const Folder& f) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  if (!f.ParentID.empty()) j["parentId"] = f.ParentID;
  j["kind"] = f.Kind;
  if (f.SortOrder != 0) j["sortOrder"] = f.SortOrder;
  if (!f.CreatedAt.empty()) j["createdAt"] = f.CreatedAt;
  if (!f.UpdatedAt.empty()) j["updatedAt"] = f.UpdatedAt;
  return j;
}

core::Result<Folder> CreateFolder(Folder f) {
  if (f.ID.empty()) f.ID = "folder-" + core::GenerateID();
  f.Name = folderName(f.Name);
  f.Kind = std::string(core::TrimSpace(f.Kind));
  if (f.Kind.empty()) f.Kind = "pdf";
  // A single clock reading fills both fields, so a new folder's two times are equal.
  f.CreatedAt = f.UpdatedAt = catalogueNow();
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Folder> {
    auto q = lease.Prepare(
        "INSERT INTO folders (id, name, parent_id, kind, sort_order, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    q->bind(1, f.ID);
    q->bind(2, f.Name);
    bindEmptyToNil(*q, 3, f.ParentID);
    q->bind(4, f.Kind);
    q->bind(5, f.SortOrder);
    q->bind(6, f.CreatedAt);
    q->bind(7, f.UpdatedAt);
    q->exec();
    return f;
  });
}

core::Result<std::vector<Folder>> ListFolders(std::string_view kind) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<Folder>> {
    // The placeholder exists only for a non-empty kind, so the bind below must keep the same
    // condition. For "pdf" the text becomes "... FROM folders WHERE kind = ? ORDER BY sort_order
    // ASC, name ASC".
    auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM folders" +
                           (kind.empty() ? "" : " WHERE kind = ?") + " ORDER BY sort_order ASC, name ASC");
    if (!kind.empty()) q->bind(1, std::string(kind));
    std::vector<Folder> out;
    // The step stands outside the try: a row that fails to convert is dropped, but a failing step
    // ends the whole listing.
    while (q->executeStep()) {
      try {
        out.push_back(rowFrom(*q));
      } catch (const std::exception&) {
        // A row that does not read as a folder is left out of the list.
      }
    }
    return out;
  });
}

core::Result<Folder> GetFolder(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) { return readFolderLocked(lease, id); });
}

core::Result<Folder> UpdateFolder(std::string_view id, std::string_view name) {
  const std::string n = folderName(name);
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Folder> {
    auto q = lease.Prepare("UPDATE folders SET name = ?, updated_at = ? WHERE id = ?");
    q->bind(1, n);
    q->bind(2, catalogueNow());
    q->bind(3, std::string(id));
    q->exec();
    // An UPDATE that matches no row still succeeds; this read is what turns an unknown id into an
    // error.
    return readFolderLocked(lease, id);
  });
}

core::Status MoveFolderToParent(std::string_view id, std::string_view parent_id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto q = lease.Prepare("UPDATE folders SET parent_id = ?, updated_at = ? WHERE id = ?");
    if (core::TrimSpace(parent_id).empty()) {
      // Binding with an index alone stores NULL, the same top-level value that DeleteFolder
      // writes.
      q->bind(1);
    } else {
      q->bind(1, std::string(parent_id));
    }
    q->bind(2, catalogueNow());
    q->bind(3, std::string(id));
    q->exec();
    return {};
  });
}

core::Status DeleteFolder(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    // The content goes to the top level, not to the deleted folder's parent; a failure
    // to move it does not keep the folder.
    for (const char* sql : {"UPDATE resources SET folder_id = NULL WHERE folder_id = ?",
                            "UPDATE folders SET parent_id = NULL WHERE parent_id = ?"}) {
      // Each statement has its own try, so a failure to move the resources does not stop the
      // subfolders from being moved.
      try {
        auto q = lease.Prepare(sql);
        q->bind(1, std::string(id));
        q->exec();
      } catch (const std::exception&) {
      }
    }
    // Outside any try, so unlike the two moves a failure here is not swallowed. An id without a
    // row deletes nothing and still succeeds.
    auto q = lease.Prepare("DELETE FROM folders WHERE id = ?");
    q->bind(1, std::string(id));
    q->exec();
    return {};
  });
}

}  // namespace tarnwick::index
