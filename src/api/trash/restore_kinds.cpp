/*
 * Puts trashed folders, resources and PDF mind maps back from the JSON payload kept with their
 * trash entry. RegisterTrashRestoreKinds hands the trash one set of handlers per kind: validate
 * checks that the payload holds the row, exists looks for an id clash, plan lists what the user
 * must decide, and restore does the writing. A restore creates the index row before whatever
 * depends on it: folder contents, PDF state or mind-map layer. A resource's file goes even
 * earlier, so that it can be moved back if the row is refused. Writes to a PDF's state happen
 * under that PDF's lock.
 */
#include "api/trash/restore_kinds.h"

#include <filesystem>
#include <mutex>

#include "api/resources/mindmap_trash.h"
#include "api/resources/pdf_state_transaction.h"
#include "core/atomic_write.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/resource_files.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "trash/files.h"
#include "trash/paths.h"
#include "trash/restore.h"
#include "trash/store.h"

namespace tarnwick::api {

namespace fs = std::filesystem;
using filesys::PDFState;
using trash::findKeyFold;
using trash::textFold;
using trash::TrashEntry;
using trash::trashRestorePlanIssue;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Scans the whole folder list for the trimmed id. A list that cannot be read gives false, the same
// answer as a missing folder.
bool folderExists(std::string_view id) {
  const std::string key = trimmed(id);
  if (key.empty()) return false;
  auto folders = index::ListFolders();
  if (!folders) return false;
  for (const index::Folder& f : *folders) {
    if (f.ID == key) return true;
  }
  return false;
}

bool resourceExists(std::string_view id) {
  const std::string key = trimmed(id);
  return !key.empty() && index::GetResource(key).has_value();
}

bool mindmapExists(std::string_view id) {
  const std::string key = trimmed(id);
  return !key.empty() && index::findEntityPDFMindmap(key).has_value();
}

// A missing key yields a shared null rather than a pointer, so callers can test is_object,
// is_array or is_null directly. The null is static because the function returns a reference, which
// must outlive the call.
const core::Json& member(const core::Json& payload, std::string_view key) {
  static const core::Json none;
  const core::Json* j = findKeyFold(payload, key);
  return j == nullptr ? none : *j;
}

core::Status requireObject(const core::Json& payload, std::string_view key) {
  if (!member(payload, key).is_object()) {
    return core::Fail("trash snapshot has no " + std::string(key), std::string(core::kInvalid));
  }
  return {};
}

// The payload's "pdfState", when it has one; a state that does not decode fails.
core::Result<std::optional<PDFState>> payloadPDFState(const core::Json& payload) {
  // Three outcomes: an absent key or a JSON null is an empty optional and no error, a decodable
  // state is returned, and anything else is an error. Callers therefore test the result first and
  // the optional inside it second.
  const core::Json& j = member(payload, "pdfState");
  if (j.is_null()) return std::optional<PDFState>();
  PDFState state;
  std::string err;
  if (!filesys::DecodeJSON(j, state, err)) return core::Fail("decode trashed pdf state: " + err, std::string(core::kInvalid));
  return std::optional<PDFState>(std::move(state));
}

// --- folders ---

index::Folder folderOf(const core::Json& payload) {
  const core::Json& row = member(payload, "folder");
  index::Folder f;
  f.ID = textFold(row, "id");
  f.Name = textFold(row, "name");
  f.ParentID = textFold(row, "parentId");
  f.Kind = textFold(row, "kind");
  // Only a whole number is taken; a sortOrder of 1.5 or "3" leaves the field at its default
  // instead of failing the restore.
  if (const core::Json* v = findKeyFold(row, "sortOrder"); v != nullptr && v->is_number_integer()) {
    f.SortOrder = v->get<int64_t>();
  }
  f.CreatedAt = textFold(row, "createdAt");
  f.UpdatedAt = textFold(row, "updatedAt");
  return f;
}

// Calls fn for the string ids of a list in the payload, in their order. A missing list, or a value
// that is not an array, means no calls, and elements that are not strings are skipped.
void eachID(const core::Json& payload, std::string_view key, const std::function<void(const std::string&)>& fn) {
  const core::Json& ids = member(payload, key);
  if (!ids.is_array()) return;
  for (const core::Json& id : ids) {
    if (id.is_string()) fn(id.get<std::string>());
  }
}

// Recreates the folder under its old id, then files its former resources and child folders back
// into it. The folder has to exist first, since the moves name it as their destination.
core::Status restoreFolder(const TrashEntry&, const core::Json& payload, std::string_view) {
  index::Folder f = folderOf(payload);
  if (auto created = index::CreateFolder(f); !created) return core::Fail(created.error());
  // What was deleted for good since has nothing left to file back.
  core::Status st;
  // Both loops share st: after the first failed move the remaining ids are passed over, and that
  // first error is what the caller gets. Moves already made stay in place.
  eachID(payload, "resourceIds", [&](const std::string& id) {
    if (st && resourceExists(id)) st = index::MoveResourceToFolder(id, f.ID);
  });
  eachID(payload, "childFolderIds", [&](const std::string& id) {
    if (st && folderExists(id)) st = index::MoveFolderToParent(id, f.ID);
  });
  return st;
}

// --- resources ---

// Beside the trashed file, its digest, written before the file moves back: a restore cut
// short after the move accepts the file at its place when its bytes are the same.
fs::path restoreDigestPath(const fs::path& trashed) { return trashed.parent_path() / ".restore.sha256"; }

// Moves the trashed file to target and sets moved when the file is at its place through this
// restore, whether moved now or by an earlier, interrupted run. A name that does not resolve to a
// trash path is no error: nothing is moved and moved stays false.
core::Status moveResourceFileBack(std::string_view trash_file_name, const fs::path& target, bool& moved) {
  auto trashed = trash::resolveTrashFilePath(trash_file_name);
  if (!trashed) return {};
  const fs::path digest_path = restoreDigestPath(*trashed);
  if (filesys::PathExists(*trashed)) {
    auto digest = trash::fileSHA256(*trashed);
    if (!digest) return core::Fail(digest.error());
    // The digest must be on disk before the move. Once the file has left the trash, it is the only
    // evidence that the file at target is the trashed one and not some other file of the same
    // name.
    if (auto st = core::AtomicWriteFile(digest_path, *digest); !st) return st;
    if (auto st = trash::RestoreTrashResourceFile(trash_file_name, target); !st) return st;
    moved = true;
    (void)trash::trashRestoreCrashPoint("resource-file-moved");
    return {};
  }
  // The trashed file is gone but its digest remains, as after a stop between the move and the end
  // of the restore. If target hashes to the stored digest, the move counts as done; a different or
  // unreadable file falls through to the error below.
  if (filesys::PathExists(digest_path) && filesys::PathExists(target)) {
    auto want = filesys::ReadFileBytes(digest_path);
    auto have = trash::fileSHA256(target);
    if (want && have && core::TrimSpace(*want) == *have) {
      moved = true;
      return {};
    }
  }
  // Gives the file system's not-found error.
  return trash::RestoreTrashResourceFile(trash_file_name, target);
}

// Order matters here: file, index row, folder, PDF state, mind maps, and the digest's removal
// last. Any failure returns at once, so the digest is still there for a later run unless every
// step succeeded.
core::Status restoreResource(const TrashEntry&, const core::Json& payload, std::string_view) {
  index::Resource r = index::ResourceFromJSON(member(payload, "resource"));
  const std::string trash_file = trimmed(textFold(payload, "trashFileName"));
  std::optional<fs::path> target;
  bool moved = false;
  if (!trash_file.empty()) {
    // The target path is checked before anything moves, so a kind or file name that is refused
    // leaves the trashed file where it was.
    auto checked = filesys::checkedResourcePath(r.Kind, r.FileName);
    if (!checked) return core::Fail(checked.error());
    target = *checked;
    if (auto st = moveResourceFileBack(trash_file, *target, moved); !st) return st;
  }
  if (auto created = index::CreateResource(r); !created) {
    // Back into the trash, so that the entry can be restored again.
    if (moved) {
      // Only a file this restore accounts for goes back. The next attempt then finds it in the
      // trash and takes the ordinary path, writing a fresh digest.
      if (auto trashed = trash::resolveTrashFilePath(trash_file)) (void)trash::moveTrashFile(*target, *trashed);
    }
    return core::Fail(created.error());
  }
  if (!trimmed(r.FolderID).empty()) {
    if (auto st = index::MoveResourceToFolder(r.ID, trimmed(r.FolderID)); !st) return st;
  }
  auto state = payloadPDFState(payload);
  if (!state) return core::Fail(state.error());
  if (*state) {
    // savePDFStateForTrashLocked expects its caller to hold this lock. Its scope ends with the
    // block, before the mind maps are created.
    auto lock = filesys::LockPDFState(r.ID);
    if (auto st = savePDFStateForTrashLocked(r.ID, **state); !st) return st;
  }
  const core::Json& maps = member(payload, "mindmaps");
  if (maps.is_array()) {
    for (const core::Json& m : maps) {
      if (auto created = index::CreateMindmap(index::MindmapFromJSON(m)); !created) return core::Fail(created.error());
    }
  }
  if (moved) {
    if (auto trashed = trash::resolveTrashFilePath(trash_file)) {
      // The error-code overloads do not throw, and ec is ignored: leftovers in the trash folder
      // must not turn a finished restore into a failure.
      std::error_code ec;
      fs::remove(restoreDigestPath(*trashed), ec);
      fs::remove(trashed->parent_path(), ec);  // only when empty
    }
  }
  return {};
}

// Reports obstacles without changing anything. Both can apply to one resource, giving two issues
// for the same entry; a blank folder id or a blank trash file name raises none.
void planResource(const TrashEntry& e, const core::Json& payload, std::vector<trashRestorePlanIssue>& issues) {
  index::Resource r = index::ResourceFromJSON(member(payload, "resource"));
  if (!trimmed(r.FolderID).empty() && !folderExists(r.FolderID)) {
    issues.push_back({e.ID, e.Kind, "missing_parent", "资源所属文件夹不存在", {"restoreToRoot", "skip"}});
  }
  const std::string name = trimmed(textFold(payload, "trashFileName"));
  if (!name.empty() && !trash::TrashResourceFileExists(name)) {
    issues.push_back({e.ID, e.Kind, "missing_resource_file", "回收站资源文件缺失", {"restoreMetadataOnly", "skip"}});
  }
}

// --- mind maps ---

core::Status restoreMindmap(const TrashEntry&, const core::Json& payload, std::string_view) {
  index::Mindmap m = index::MindmapFromJSON(member(payload, "mindmap"));
  if (auto created = index::CreateMindmap(m); !created) return core::Fail(created.error());
  auto state = payloadPDFState(payload);
  if (!state) return core::Fail(state.error());
  if (!*state) return {};
  auto merged = restoreMindmapLayerPDFState(m.ResourceID, m.LayerID, &**state);
  if (!merged) return core::Fail(merged.error());
  return {};
}

}  // namespace

core::Result<PDFState> loadTrashPDFState(std::string_view resource_id) {
  if (auto row = index::GetResource(resource_id); row && row->Kind == "pdf") {
    return loadPDFStateForResponse(core::Context::Background(), *row);
  }
  return filesys::LoadPDFState(resource_id);
}

// The annotation records are derived from the very state being saved, so the two are written from
// one source.
core::Status savePDFStateForTrashLocked(std::string_view rid, const PDFState& state) {
  return savePDFStateAndRuntimeStores(core::Context::Background(), rid, annotationsFromPDFState(state), state);
}

core::Result<std::optional<PDFState>> restoreMindmapLayerPDFState(std::string_view resource_id,
                                                                  std::string_view layer_id, const PDFState* saved) {
  if (saved == nullptr) return std::optional<PDFState>();
  const std::string rid = trimmed(resource_id);
  // Held from the load to the save, so that another holder of the lock cannot change the state in
  // between and have its change overwritten.
  auto lock = filesys::LockPDFState(rid);
  auto current = loadTrashPDFState(rid);
  // Only a state that does not exist may be replaced by the saved one. Any other load error stops
  // here, before the save, so a state that exists but could not be read is not overwritten.
  if (!current && !current.error().Has(core::kNotExist)) return core::Fail(current.error());
  PDFState out;
  if (current) {
    out = std::move(*current);
    // The removal must precede the appends, which add records without looking for duplicates. With
    // layers A and B present and B being restored, B is taken out and the saved B added, leaving
    // one of each; without this step a repeated restore would add B again.
    removeMindmapLayerFromPDFState(out, layer_id);
    auto append = [](auto& to, const auto& from) {
      if (!from) return;
      if (!to) to.emplace();
      to->insert(to->end(), from->begin(), from->end());
    };
    append(out.Annotations, saved->Annotations);
    append(out.MindmapLayers, saved->MindmapLayers);
    append(out.MindmapEdges, saved->MindmapEdges);
    // Root, title and layout only fill gaps: what the PDF has now wins. The active layer and
    // default parent below go the other way, the saved value winning unless it is blank.
    if (!out.MindmapRoot) out.MindmapRoot = saved->MindmapRoot;
    if (core::TrimSpace(out.MindmapRootTitle).empty()) out.MindmapRootTitle = saved->MindmapRootTitle;
    if (core::TrimSpace(out.MindmapLayout).empty()) out.MindmapLayout = saved->MindmapLayout;
    if (!core::TrimSpace(saved->ActiveLayerID).empty()) out.ActiveLayerID = saved->ActiveLayerID;
    if (!core::TrimSpace(saved->DefaultParentID).empty()) out.DefaultParentID = saved->DefaultParentID;
  } else {
    // With no current state, the saved one becomes the whole state, bound to the trimmed resource
    // id whatever id it was saved under.
    out = *saved;
    out.ResourceID = rid;
  }
  if (auto st = savePDFStateForTrashLocked(rid, out); !st) return core::Fail(st.error());
  return std::optional<PDFState>(std::move(out));
}

bool pdfMindmapLayerExists(std::string_view resource_id, std::string_view layer_id) {
  const std::string rid = trimmed(resource_id), lid = trimmed(layer_id);
  if (rid.empty() || lid.empty()) return false;
  // The layers live in the mind-map sidecar: the whole state, not the core file alone.
  auto state = loadTrashPDFState(rid);
  if (!state) return false;
  const auto& layers = state->MindmapLayers;
  // The default id counts only while there are no layers. Once the state has a single layer "m1",
  // asking for "default" gives false, unless a layer carries that id itself.
  if (!layers || layers->empty()) return lid == filesys::kDefaultPDFMindmapID;
  for (const auto& l : *layers) {
    if (trimmed(l.ID) == lid) return true;
  }
  return false;
}

void RegisterTrashRestoreKinds() {
  static std::once_flag once;
  // Later calls do nothing, and a concurrent caller waits until the first has registered all the
  // kinds. The mind-map card kind is registered inside the same block, so it too is registered
  // once.
  std::call_once(once, [] {
    trash::TrashKindHandlers folder;
    folder.validate = [](const core::Json& p) { return requireObject(p, "folder"); };
    // The clash test reads the id from the same row that restore will create, so both speak of the
    // same folder.
    folder.exists = [](const core::Json& p) { return folderExists(textFold(member(p, "folder"), "id")); };
    folder.id_conflict_message = "同 ID 文件夹已存在";
    folder.plan = [](const TrashEntry& e, const core::Json& p, std::vector<trashRestorePlanIssue>& issues) {
      const std::string parent = trimmed(textFold(member(p, "folder"), "parentId"));
      if (!parent.empty() && !folderExists(parent)) {
        issues.push_back({e.ID, e.Kind, "missing_parent", "父文件夹不存在", {"restoreToRoot", "skip"}});
      }
    };
    folder.restore = restoreFolder;
    trash::RegisterTrashKind("folder", std::move(folder));

    trash::TrashKindHandlers resource;
    resource.validate = [](const core::Json& p) { return requireObject(p, "resource"); };
    resource.exists = [](const core::Json& p) { return resourceExists(textFold(member(p, "resource"), "id")); };
    resource.id_conflict_message = "同 ID 资源已存在";
    resource.plan = planResource;
    resource.restore = restoreResource;
    trash::RegisterTrashKind("resource", std::move(resource));

    trash::TrashKindHandlers mindmap;
    mindmap.validate = [](const core::Json& p) { return requireObject(p, "mindmap"); };
    mindmap.exists = [](const core::Json& p) { return mindmapExists(textFold(member(p, "mindmap"), "id")); };
    mindmap.id_conflict_message = "同 ID 思维导图已存在";
    mindmap.plan = [](const TrashEntry& e, const core::Json& p, std::vector<trashRestorePlanIssue>& issues) {
      const std::string rid = trimmed(textFold(member(p, "mindmap"), "resourceId"));
      // Skipping is the only choice offered, unlike the missing parent of a folder or resource,
      // which can also be restored to the root.
      if (!rid.empty() && !resourceExists(rid)) issues.push_back({e.ID, e.Kind, "missing_parent", "导图所属资源不存在", {"skip"}});
    };
    mindmap.restore = restoreMindmap;
    trash::RegisterTrashKind("mindmap", std::move(mindmap));
    registerMindmapCardTrashKind();
  });
}

}  // namespace tarnwick::api
