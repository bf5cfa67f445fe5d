// Resources and folders into the trash and back, each move journaled by the trash. An
// entry is stored before anything it holds is removed, and a failure after that takes the
// entry out again and puts a moved original back, so a failure never loses a row or a
// stored original.
#include <filesystem>
#include <mutex>
#include <set>

#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/resource_files.h"
#include "index/catalogue_sql.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "trash/files.h"
#include "trash/moves.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::index {

namespace fs = std::filesystem;

namespace {

trash::TrashEntry newEntry(std::string kind, std::string source_id, std::string title) {
  trash::TrashEntry e;
  e.Kind = std::move(kind);
  e.SourceID = std::move(source_id);
  e.Title = std::move(title);
  e.SearchText = std::string(core::TrimSpace(e.Title + " " + e.SourceID));
  return e;
}

core::Status payloadOf(const trash::TrashEntry& e, core::Json& payload) {
  if (auto st = trash::DecodeTrashSnapshot(e, payload); !st) return st;
  if (!payload.is_object()) return core::Fail("trash entry payload is not an object");
  return {};
}

core::Status restoreResourceEntry(const trash::TrashEntry& e) {
  core::Json payload;
  if (auto st = payloadOf(e, payload); !st) return st;
  const core::Json* row = trash::findKeyFold(payload, "resource");
  if (row == nullptr || !row->is_object()) return core::Fail("trash entry has no resource");
  Resource r = ResourceFromJSON(*row);
  auto created = CreateResource(r);
  if (!created) return core::Fail(created.error());
  if (const std::string name = trash::textFold(payload, "trashFileName"); !core::TrimSpace(name).empty()) {
    auto target = filesys::checkedResourcePath(r.Kind, r.FileName);
    core::Status moved = target ? trash::RestoreTrashResourceFile(name, *target) : core::Status(core::Fail(target.error()));
    if (!moved) {
      (void)DeleteResource(r.ID);
      return core::Fail(core::Wrap(moved.error(), "restore resource file"));
    }
  }
  if (const core::Json* maps = trash::findKeyFold(payload, "mindmaps"); maps != nullptr && maps->is_array()) {
    for (const core::Json& m : *maps) (void)CreateMindmap(MindmapFromJSON(m));
  }
  return {};
}

void refileIDs(const core::Json& payload, std::string_view key, const std::function<void(const std::string&)>& fn) {
  const core::Json* ids = trash::findKeyFold(payload, key);
  if (ids == nullptr || !ids->is_array()) return;
  for (const core::Json& id : *ids) {
    if (id.is_string()) fn(id.get<std::string>());
  }
}

core::Status restoreFolderEntry(const trash::TrashEntry& e) {
  core::Json payload;
  if (auto st = payloadOf(e, payload); !st) return st;
  const core::Json* row = trash::findKeyFold(payload, "folder");
  if (row == nullptr || !row->is_object()) return core::Fail("trash entry has no folder");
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
  refileIDs(payload, "resourceIds", [&](const std::string& id) {
    auto res = GetResource(id);
    if (res && res->FolderID.empty()) (void)MoveResourceToFolder(res->ID, f.ID);
  });
  refileIDs(payload, "childFolderIds", [&](const std::string& id) {
    auto sub = GetFolder(id);
    if (sub && sub->ParentID.empty()) (void)MoveFolderToParent(sub->ID, f.ID);
  });
  return {};
}

// Trashes one folder (and, for mode "all", what it holds); `seen` stops a cycle of
// parents from recursing for ever.
core::Status trashFolderTree(const std::string& id, bool all, std::set<std::string>& seen) {
  if (!seen.insert(id).second) return {};
  if (all) {
    auto folders = ListFolders();
    if (!folders) return core::Fail(folders.error());
    for (const Folder& f : *folders) {
      if (f.ParentID == id && f.ID != id) {
        if (auto st = trashFolderTree(f.ID, true, seen); !st) return st;
      }
    }
    auto resources = ListResources();
    if (!resources) return core::Fail(resources.error());
    for (const Resource& r : *resources) {
      if (r.FolderID != id) continue;
      if (auto e = trashResourceWithEntry(r.ID); !e) return core::Fail(e.error());
    }
  }
  trash::TrashInSteps steps;
  steps.kind = "folder";
  steps.source_id = id;
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    auto folder = GetFolder(id);
    if (!folder) return core::Fail(folder.error());
    auto folders = ListFolders();
    if (!folders) return core::Fail(folders.error());
    auto resources = ListResources();
    if (!resources) return core::Fail(resources.error());
    std::vector<std::string> sub_ids, resource_ids;
    for (const Resource& r : *resources) {
      if (r.FolderID == id) resource_ids.push_back(r.ID);
    }
    for (const Folder& f : *folders) {
      if (f.ParentID == id && f.ID != id) sub_ids.push_back(f.ID);
    }
    trash::TrashEntry e = newEntry("folder", folder->ID, folder->Name);
    e.Subtype = folder->Kind;
    e.Description = folder->Kind;
    e.CreatedAt = folder->CreatedAt;
    e.UpdatedAt = folder->UpdatedAt;
    e.SearchText = std::string(core::TrimSpace(folder->Name + " " + folder->ID + " " + folder->Kind));
    core::OrderedJson payload = core::OrderedJson::object();
    payload["folder"] = ToJSON(*folder);
    if (!resource_ids.empty()) payload["resourceIds"] = resource_ids;
    if (!sub_ids.empty()) payload["childFolderIds"] = sub_ids;
    e.Snapshot = core::EncodeJSON(payload);
    return e;
  };
  steps.remove = [](const trash::TrashEntry& e) { return DeleteFolder(e.SourceID); };
  auto entry = trash::runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

}  // namespace

void RegisterResourceTrashRestorer() {
  static std::once_flag once;
  std::call_once(once, [] {
    trash::RegisterTrashRestorer("resource", restoreResourceEntry);
    trash::RegisterTrashRestorer("folder", restoreFolderEntry);
  });
}

core::Result<trash::TrashEntry> trashResourceWithEntry(std::string_view id) {
  RegisterResourceTrashRestorer();
  const std::string rid(id);
  fs::path src;
  std::string trash_file;  // set once the original lies in the trash
  std::vector<Mindmap> maps;
  trash::TrashInSteps steps;
  steps.kind = "resource";
  steps.source_id = rid;
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    auto row = GetResource(rid);
    if (!row) return core::Fail(row.error());
    const Resource& r = *row;
    auto listed = ListMindmaps(r.ID);
    if (!listed) return core::Fail(listed.error());
    maps = std::move(*listed);
    trash::TrashEntry e = newEntry("resource", r.ID, r.Name);
    // The id names the folder of the original in the trash, so it is chosen before the move.
    e.ID = "trash-" + core::GenerateID();
    e.Subtype = r.Kind;
    e.CreatedAt = r.CreatedAt;
    e.UpdatedAt = r.UpdatedAt;
    // The original goes into the trash's files; a missing original is allowed.
    if (auto checked = filesys::checkedResourcePath(r.Kind, r.FileName); checked && filesys::PathExists(*checked)) {
      src = *checked;
      auto moved = trash::SaveTrashResourceFile(src.string(), e.ID, src.filename().string());
      if (!moved) return core::Fail(core::Wrap(moved.error(), "move resource file to trash"));
      trash_file = *moved;
    }
    core::OrderedJson payload = core::OrderedJson::object();
    payload["resource"] = ToJSON(r);
    if (!trash_file.empty()) payload["trashFileName"] = trash_file;
    if (!maps.empty()) {
      core::OrderedJson list = core::OrderedJson::array();
      for (const Mindmap& m : maps) list.push_back(ToJSON(m));
      payload["mindmaps"] = std::move(list);
    }
    e.Snapshot = core::EncodeJSON(payload);
    return e;
  };
  steps.undo = [&](const trash::TrashEntry&) {
    if (!trash_file.empty()) (void)trash::RestoreTrashResourceFile(trash_file, src);
  };
  steps.remove = [&](const trash::TrashEntry&) -> core::Status {
    if (auto st = DeleteResource(rid); !st) return st;
    // Reads merge duplicate records of one layer: delete until none is left behind.
    core::Result<std::vector<Mindmap>> left = maps;
    for (int round = 0; round < 16 && left && !left->empty(); ++round) {
      for (const Mindmap& m : *left) (void)DeleteMindmap(m.ID);
      left = ListMindmaps(rid);
    }
    return {};
  };
  return trash::runTrashIn(steps);
}

core::Status trashFolderWithMode(std::string_view id, std::string_view mode) {
  RegisterResourceTrashRestorer();
  std::set<std::string> seen;
  return trashFolderTree(std::string(id), core::TrimLower(mode) == "all", seen);
}

}  // namespace tarnwick::index
