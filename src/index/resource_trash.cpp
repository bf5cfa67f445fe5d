// Resource and folder entries of the trash back into the catalogue.
#include <filesystem>
#include <mutex>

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

namespace tarnwick::index {

namespace fs = std::filesystem;

namespace {

// Both restorers call this before any catalogue write, so a snapshot that fails to decode, or
// decodes to an array or bare value, ends the restore with nothing changed.
core::Status payloadOf(const trash::TrashEntry& e, core::Json& payload) {
  if (auto st = trash::DecodeTrashSnapshot(e, payload); !st) return st;
  if (!payload.is_object()) return core::Fail("trash entry payload is not an object");
  return {};
}

// Works in the order row, file, mindmaps: a file that cannot be put back ends the restore before
// any mindmap is created.
core::Status restoreResourceEntry(const trash::TrashEntry& e) {
  core::Json payload;
  if (auto st = payloadOf(e, payload); !st) return st;
  const core::Json* row = trash::findKeyFold(payload, "resource");
  if (row == nullptr || !row->is_object()) return core::Fail("trash entry has no resource");
  Resource r = ResourceFromJSON(*row);
  auto created = CreateResource(r);
  if (!created) return core::Fail(created.error());
  // A missing or blank trashFileName skips the file step, and the entry is restored as a catalogue
  // row alone.
  if (const std::string name = trash::textFold(payload, "trashFileName"); !core::TrimSpace(name).empty()) {
    auto target = filesys::checkedResourcePath(r.Kind, r.FileName);
    // A rejected target path and a failed move end up in the same status, so both take the one
    // undo path below.
    core::Status moved = target ? trash::RestoreTrashResourceFile(name, *target) : core::Status(core::Fail(target.error()));
    if (!moved) {
      (void)DeleteResource(r.ID);
      return core::Fail(core::Wrap(moved.error(), "restore resource file"));
    }
  }
  if (const core::Json* maps = trash::findKeyFold(payload, "mindmaps"); maps != nullptr && maps->is_array()) {
    // Results are dropped: a mindmap that cannot be created neither stops the ones after it nor
    // fails the restore.
    for (const core::Json& m : *maps) (void)CreateMindmap(MindmapFromJSON(m));
  }
  return {};
}

// Calls fn for each string in the array under key, in order; a missing key or a non-array counts
// as an empty list, and other elements are skipped.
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
  // Only an integer is taken: 3 is used, while 3.5 or "3" leaves the default of Folder.
  if (auto it = row->find("sortOrder"); it != row->end() && it->is_number_integer()) f.SortOrder = it->get<int64_t>();
  if (f.ID.empty()) return core::Fail("trash entry has no folder id");
  // The folder has to exist before the steps below file resources and subfolders under its id.
  auto created = CreateFolder(f);
  if (!created) return core::Fail(created.error());
  // What the deletion moved to the top level goes back, unless it has been filed since.
  refileIDs(payload, "resourceIds", [&](const std::string& id) {
    auto res = GetResource(id);
    // An id whose lookup fails is passed over, and a failed move is ignored, so the folder's
    // restore still succeeds.
    if (res && res->FolderID.empty()) (void)MoveResourceToFolder(res->ID, f.ID);
  });
  refileIDs(payload, "childFolderIds", [&](const std::string& id) {
    auto sub = GetFolder(id);
    if (sub && sub->ParentID.empty()) (void)MoveFolderToParent(sub->ID, f.ID);
  });
  return {};
}

}  // namespace

void RegisterResourceTrashRestorer() {
  static std::once_flag once;
  // Repeated or concurrent calls register the two handlers once.
  std::call_once(once, [] {
    trash::RegisterTrashRestorer("resource", restoreResourceEntry);
    trash::RegisterTrashRestorer("folder", restoreFolderEntry);
  });
}

}  // namespace tarnwick::index
