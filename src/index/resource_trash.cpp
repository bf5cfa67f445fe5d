// Resources and folders into the trash and back. An entry is stored before anything it
// holds is removed, and every step after that is undone when a later one fails, so a
// failure never loses a row or a stored original.
#include <filesystem>
#include <mutex>
#include <set>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/resource_files.h"
#include "index/catalogue_sql.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"

namespace tarnwick::index {

namespace fs = std::filesystem;

namespace {

// The trashed original: trash/files/<entry id>-<stored name>. Entry ids are generated.
fs::path trashedFilePath(const std::string& entry_id, const Resource& r) {
  return filesys::DataDir() / "trash" / "files" /
         (entry_id + "-" + filesys::GetResourcePath(r.Kind, r.FileName).filename().string());
}

filesys::TrashEntry newEntry(std::string kind, std::string source_id, std::string title) {
  filesys::TrashEntry e;
  e.ID = core::GenerateID();
  e.Kind = std::move(kind);
  e.SourceID = std::move(source_id);
  e.Title = std::move(title);
  e.SearchText = e.Title + " " + e.SourceID;
  e.DeletedAt = core::FormatRFC3339(core::Now());
  e.Snapshot = core::Json::object();
  return e;
}

core::Json plain(const core::OrderedJson& j) { return core::Json::parse(j.dump()); }

core::Status restoreResourceEntry(const filesys::TrashEntry& e) {
  auto row = e.Snapshot.find("resource");
  if (row == e.Snapshot.end() || !row->is_object()) return core::Fail("trash entry has no resource");
  Resource r = ResourceFromJSON(*row);
  auto created = CreateResource(r);
  if (!created) return core::Fail(created.error());
  if (auto moved = e.Snapshot.find("fileMoved"); moved != e.Snapshot.end() && *moved == true) {
    auto target = filesys::checkedResourcePath(r.Kind, r.FileName);
    std::error_code ec;
    if (target) {
      fs::create_directories(target->parent_path(), ec);
      fs::rename(trashedFilePath(e.ID, r), *target, ec);
    }
    if (!target || ec) {
      (void)DeleteResource(r.ID);
      return core::Fail("restore resource file: " + (target ? ec.message() : target.error().message));
    }
  }
  if (auto maps = e.Snapshot.find("mindmaps"); maps != e.Snapshot.end() && maps->is_array()) {
    for (const core::Json& m : *maps) (void)CreateMindmap(MindmapFromJSON(m));
  }
  return {};
}

core::Status restoreFolderEntry(const filesys::TrashEntry& e) {
  auto row = e.Snapshot.find("folder");
  if (row == e.Snapshot.end() || !row->is_object()) return core::Fail("trash entry has no folder");
  Folder f;
  f.ID = catalogueText(*row, "id");
  f.Name = catalogueText(*row, "name");
  f.ParentID = catalogueText(*row, "parentId");
  f.Kind = catalogueText(*row, "kind");
  if (auto it = row->find("sortOrder"); it != row->end() && it->is_number_integer()) f.SortOrder = it->get<int64_t>();
  if (f.ID.empty()) return core::Fail("trash entry has no folder id");
  auto created = CreateFolder(f);
  if (!created) return core::Fail(created.error());
  // What the deletion moved to the top level goes back, unless it has been filed since.
  if (auto ids = e.Snapshot.find("resourceIds"); ids != e.Snapshot.end() && ids->is_array()) {
    for (const core::Json& id : *ids) {
      if (!id.is_string()) continue;
      auto res = GetResource(id.get<std::string>());
      if (res && res->FolderID.empty()) (void)MoveResourceToFolder(res->ID, f.ID);
    }
  }
  if (auto ids = e.Snapshot.find("folderIds"); ids != e.Snapshot.end() && ids->is_array()) {
    for (const core::Json& id : *ids) {
      if (!id.is_string()) continue;
      auto sub = GetFolder(id.get<std::string>());
      if (sub && sub->ParentID.empty()) (void)MoveFolderToParent(sub->ID, f.ID);
    }
  }
  return {};
}

// Trashes one folder (and, for mode "all", what it holds); `seen` stops a cycle of
// parents from recursing for ever.
core::Status trashFolderTree(const std::string& id, bool all, std::set<std::string>& seen) {
  if (!seen.insert(id).second) return {};
  auto folder = GetFolder(id);
  if (!folder) return core::Fail(folder.error());
  auto folders = ListFolders();
  if (!folders) return core::Fail(folders.error());
  auto resources = ListResources();
  if (!resources) return core::Fail(resources.error());
  std::vector<std::string> sub_ids, resource_ids;
  for (const Folder& f : *folders) {
    if (f.ParentID == id && f.ID != id) sub_ids.push_back(f.ID);
  }
  for (const Resource& r : *resources) {
    if (r.FolderID == id) resource_ids.push_back(r.ID);
  }
  if (all) {
    for (const std::string& sub : sub_ids) {
      if (auto st = trashFolderTree(sub, true, seen); !st) return st;
    }
    for (const std::string& rid : resource_ids) {
      if (auto e = trashResourceWithEntry(rid); !e) return core::Fail(e.error());
    }
    sub_ids.clear();
    resource_ids.clear();
  }
  filesys::TrashEntry e = newEntry("folder", folder->ID, folder->Name);
  e.Snapshot["folder"] = plain(ToJSON(*folder));
  e.Snapshot["mode"] = all ? "all" : "folder";
  e.Snapshot["resourceIds"] = resource_ids;
  e.Snapshot["folderIds"] = sub_ids;
  {
    std::lock_guard trash_lock(filesys::trashMutex());
    if (auto st = filesys::appendTrashEntryLocked(e); !st) return st;
    if (auto st = DeleteFolder(folder->ID); !st) {
      (void)filesys::removeTrashEntriesLocked({e.ID});
      return st;
    }
  }
  return {};
}

}  // namespace

void RegisterResourceTrashRestorer() {
  static std::once_flag once;
  std::call_once(once, [] {
    filesys::RegisterTrashRestorer("resource", restoreResourceEntry);
    filesys::RegisterTrashRestorer("folder", restoreFolderEntry);
  });
}

core::Result<filesys::TrashEntry> trashResourceWithEntry(std::string_view id) {
  RegisterResourceTrashRestorer();
  std::lock_guard trash_lock(filesys::trashMutex());
  auto row = GetResource(id);
  if (!row) return core::Fail(row.error());
  const Resource& r = *row;
  auto maps = ListMindmaps(r.ID);
  if (!maps) return core::Fail(maps.error());

  filesys::TrashEntry e = newEntry("resource", r.ID, r.Name);
  e.Snapshot["resource"] = plain(ToJSON(r));
  core::Json map_list = core::Json::array();
  for (const Mindmap& m : *maps) map_list.push_back(plain(ToJSON(m)));
  e.Snapshot["mindmaps"] = std::move(map_list);

  // The original goes into the trash's files; a missing original is allowed.
  const fs::path src = filesys::GetResourcePath(r.Kind, r.FileName);
  const bool has_file = filesys::checkedResourcePath(r.Kind, r.FileName).has_value() &&
                        filesys::PathExists(src);
  e.Snapshot["fileMoved"] = has_file;
  if (auto st = filesys::appendTrashEntryLocked(e); !st) return core::Fail(st.error());
  auto undo = [&](bool file_moved, const core::Error& err) -> core::Result<filesys::TrashEntry> {
    if (file_moved) {
      std::error_code ec;
      fs::rename(trashedFilePath(e.ID, r), src, ec);
    }
    (void)filesys::removeTrashEntriesLocked({e.ID});
    return core::Fail(err);
  };
  if (has_file) {
    std::error_code ec;
    fs::create_directories(trashedFilePath(e.ID, r).parent_path(), ec);
    fs::rename(src, trashedFilePath(e.ID, r), ec);
    if (ec) return undo(false, core::MakeError("move resource file to trash: " + ec.message()));
  }
  if (auto st = DeleteResource(r.ID); !st) return undo(has_file, st.error());
  // Reads merge duplicate records of one layer: delete until none is left behind.
  for (int round = 0; round < 16 && maps && !maps->empty(); ++round) {
    for (const Mindmap& m : *maps) (void)DeleteMindmap(m.ID);
    maps = ListMindmaps(r.ID);
  }
  return e;
}

core::Status trashFolderWithMode(std::string_view id, std::string_view mode) {
  RegisterResourceTrashRestorer();
  std::set<std::string> seen;
  return trashFolderTree(std::string(id), core::TrimLower(mode) == "all", seen);
}

}  // namespace tarnwick::index
