#include "index/resources.h"

#include <filesystem>
#include <mutex>

#include <SQLiteCpp/Statement.h>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/resource_files.h"
#include "index/workspace_index.h"

namespace tarnwick::index {

namespace fs = std::filesystem;

namespace {

constexpr const char* kColumns =
    "id, kind, COALESCE(name, ''), COALESCE(file_name, ''), COALESCE(folder_id, ''), "
    "COALESCE(created_at, ''), COALESCE(updated_at, '')";

Resource rowFrom(SQLite::Statement& q) {
  Resource r;
  r.ID = q.getColumn(0).getString();
  r.Kind = q.getColumn(1).getString();
  r.Name = q.getColumn(2).getString();
  r.FileName = q.getColumn(3).getString();
  r.FolderID = q.getColumn(4).getString();
  r.CreatedAt = q.getColumn(5).getString();
  r.UpdatedAt = q.getColumn(6).getString();
  return r;
}

// The caller holds DBMutex().
core::Result<Resource> readResourceLocked(std::string_view id) {
  SQLite::Statement q(*DB(), std::string("SELECT ") + kColumns + " FROM resources WHERE id = ?");
  q.bind(1, std::string(id));
  if (!q.executeStep()) {
    return core::Fail("resource not found: " + std::string(id), std::string(core::kNotExist));
  }
  return rowFrom(q);
}

fs::path resourceFilePath(const Resource& r) { return filesys::GetResourcePath(r.Kind, r.FileName); }

fs::path trashedFilePath(const std::string& entry_id, const Resource& r) {
  return filesys::DataDir() / "trash" / "files" / (entry_id + "-" + fs::path(r.FileName).filename().string());
}

bool safeFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name != "." && name != "..";
}

std::string text(const core::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Status restoreResourceEntry(const filesys::TrashEntry& e) {
  auto row = e.Snapshot.find("resource");
  if (row == e.Snapshot.end() || !row->is_object()) return core::Fail("trash entry has no resource");
  Resource r{text(*row, "id"), text(*row, "kind"), text(*row, "name"), text(*row, "fileName"),
             text(*row, "folderId"), text(*row, "createdAt"), text(*row, "updatedAt")};
  const bool has_file = e.Snapshot.value("fileMoved", false) && safeFileName(r.FileName) &&
                        (r.Kind == "pdf" || r.Kind == "ppt");
  if (has_file) {
    std::error_code ec;
    fs::create_directories(resourceFilePath(r).parent_path(), ec);
    fs::rename(trashedFilePath(e.ID, r), resourceFilePath(r), ec);
    if (ec) return core::Fail("restore resource file: " + ec.message());
  }
  std::lock_guard lock(DBMutex());
  if (!DB()) return core::Fail(notInitialized());
  try {
    SQLite::Statement q(*DB(),
                        "INSERT INTO resources (id, kind, name, file_name, folder_id, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, r.ID);
    q.bind(2, r.Kind);
    q.bind(3, r.Name);
    q.bind(4, r.FileName);
    q.bind(5, r.FolderID);
    q.bind(6, r.CreatedAt);
    q.bind(7, r.UpdatedAt);
    q.exec();
  } catch (const std::exception& ex) {
    return core::Fail(std::string("restore resource row: ") + ex.what());
  }
  return {};
}

}  // namespace

core::Result<Resource> GetResource(std::string_view id) {
  std::lock_guard lock(DBMutex());
  if (!DB()) return core::Fail(notInitialized());
  try {
    return readResourceLocked(id);
  } catch (const std::exception& e) {
    return core::Fail(std::string("read resource: ") + e.what());
  }
}

core::Status ensureResourceFileAvailable(const Resource* row) {
  if (!row) return core::Fail("resource not found", std::string(core::kNotExist));
  const fs::path p = filesys::GetResourcePath(row->Kind, row->FileName);
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return {};
  if (ec && ec != std::errc::no_such_file_or_directory) return core::Fail("stat " + p.string() + ": " + ec.message());
  return core::Fail("resource file missing: " + row->ID, std::string(core::kNotExist));
}

core::Result<std::vector<Resource>> ListResources(std::string_view kind) {
  std::lock_guard lock(DBMutex());
  if (!DB()) return core::Fail(notInitialized());
  try {
    std::string sql = std::string("SELECT ") + kColumns + " FROM resources";
    // The history index keeps rows of its own (notes, settings) in the same table; the
    // catalogue is the imported files only.
    sql += kind.empty() ? " WHERE kind IN ('pdf', 'ppt')" : " WHERE kind = ?";
    sql += " ORDER BY updated_at DESC, created_at DESC";
    SQLite::Statement q(*DB(), sql);
    if (!kind.empty()) q.bind(1, std::string(kind));
    std::vector<Resource> out;
    while (q.executeStep()) out.push_back(rowFrom(q));
    return out;
  } catch (const std::exception& e) {
    return core::Fail(std::string("list resources: ") + e.what());
  }
}

core::Result<Resource> RenameResource(std::string_view id, std::string_view name) {
  const std::string trimmed(core::TrimSpace(name));
  if (trimmed.empty()) return core::Fail("name cannot be empty", std::string(core::kInvalid));
  std::lock_guard lock(DBMutex());
  if (!DB()) return core::Fail(notInitialized());
  try {
    SQLite::Statement q(*DB(), "UPDATE resources SET name = ?, updated_at = ? WHERE id = ?");
    q.bind(1, trimmed);
    q.bind(2, core::FormatRFC3339(core::Now(), true));
    q.bind(3, std::string(id));
    q.exec();
    return readResourceLocked(id);
  } catch (const std::exception& e) {
    return core::Fail(std::string("rename resource: ") + e.what());
  }
}

core::Status MoveResourceToFolder(std::string_view id, std::string_view folder_id) {
  std::lock_guard lock(DBMutex());
  if (!DB()) return core::Fail(notInitialized());
  try {
    SQLite::Statement q(*DB(), "UPDATE resources SET folder_id = ? WHERE id = ?");
    if (folder_id.empty()) {
      q.bind(1);  // NULL: the top level
    } else {
      q.bind(1, std::string(folder_id));
    }
    q.bind(2, std::string(id));
    q.exec();
    return {};
  } catch (const std::exception& e) {
    return core::Fail(std::string("move resource: ") + e.what());
  }
}

void RegisterResourceTrashRestorer() {
  static std::once_flag once;
  std::call_once(once, [] { filesys::RegisterTrashRestorer("resource", restoreResourceEntry); });
}

core::Result<filesys::TrashEntry> trashResourceWithEntry(std::string_view id) {
  RegisterResourceTrashRestorer();
  std::lock_guard trash_lock(filesys::trashMutex());
  Resource r;
  {
    std::lock_guard lock(DBMutex());
    if (!DB()) return core::Fail(notInitialized());
    try {
      auto row = readResourceLocked(id);
      if (!row) return core::Fail(row.error());
      r = *row;
    } catch (const std::exception& e) {
      return core::Fail(std::string("read resource: ") + e.what());
    }
  }
  filesys::TrashEntry e;
  e.ID = core::GenerateID();
  e.Kind = "resource";
  e.SourceID = r.ID;
  e.Title = r.Name;
  e.SearchText = r.Name + " " + r.ID;
  e.DeletedAt = core::FormatRFC3339(core::Now());
  e.Snapshot = core::Json::object();
  e.Snapshot["resource"] = {{"id", r.ID},           {"kind", r.Kind},
                            {"name", r.Name},       {"fileName", r.FileName},
                            {"folderId", r.FolderID}, {"createdAt", r.CreatedAt},
                            {"updatedAt", r.UpdatedAt}};
  // The original goes into the trash's files; a missing original is allowed.
  bool moved = false;
  const fs::path src = resourceFilePath(r);
  if (safeFileName(r.FileName) && (r.Kind == "pdf" || r.Kind == "ppt") && filesys::PathExists(src)) {
    std::error_code ec;
    fs::create_directories(trashedFilePath(e.ID, r).parent_path(), ec);
    fs::rename(src, trashedFilePath(e.ID, r), ec);
    if (ec) return core::Fail("move resource file to trash: " + ec.message());
    moved = true;
  }
  e.Snapshot["fileMoved"] = moved;
  auto putBack = [&] {
    if (!moved) return;
    std::error_code ec;
    fs::rename(trashedFilePath(e.ID, r), src, ec);
  };
  if (auto st = filesys::appendTrashEntryLocked(e); !st) {
    putBack();
    return core::Fail(st.error());
  }
  std::lock_guard lock(DBMutex());
  try {
    if (!DB()) throw std::runtime_error("index not initialized");
    SQLite::Statement q(*DB(), "DELETE FROM resources WHERE id = ?");
    q.bind(1, r.ID);
    q.exec();
  } catch (const std::exception& ex) {
    putBack();
    // The entry stays: it holds nothing that is gone, and restoring it is harmless.
    return core::Fail(std::string("delete resource row: ") + ex.what());
  }
  return e;
}

}  // namespace tarnwick::index
