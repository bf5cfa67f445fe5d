/*
 * Moves resources and folders into the trash by filling a set of steps and handing them to
 * trash::runTrashIn. For a resource, the plan step reads the row and picks the entry id, the build
 * step gathers the PDF state and mind maps, moves the file and encodes the payload, undo puts the
 * file back and remove clears the stores. These steps share the locals of trashResourceWithEntry,
 * so build relies on plan, and undo and remove rely on build. completeResourceTrashIn reaches the
 * same removal from the recorded payload alone. The mind-map helpers bring a PDF's layers and its
 * catalogue records into line before the entry is made.
 */
#include "api/resources/resource_trash.h"

#include <filesystem>
#include <map>
#include <set>

#include "api/resources/mindmap_trash.h"
#include "api/resources/pdf_state_transaction.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "index/pdf_annotations.h"
#include "trash/files.h"
#include "trash/recovery.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::api {

namespace fs = std::filesystem;
using filesys::PDFMindmapLayer;
using filesys::PDFState;

namespace {

constexpr std::string_view kDefaultMindmapName = "思维导图";

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Returns the first name that is not blank, trimmed, so the order of the arguments is the order of
// preference; the default name is used when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!blank(n)) return trimmed(n);
  }
  return std::string(kDefaultMindmapName);
}

core::Status failed(const core::Error& e) { return core::Fail(e); }

}  // namespace

// Counts the layer's annotations that are neither PDF-only nor summaries. Of five in a layer, with
// one PDFOnly and one with a filled SummaryFor, three count. Both ids go through
// pdfMindmapLayerKey, so the two sides are compared in the same form.
int64_t countPDFMindmapLayerNodes(const PDFState* state, std::string_view layer_id) {
  if (state == nullptr || !state->Annotations) return 0;
  const std::string key = pdfMindmapLayerKey(layer_id);
  int64_t n = 0;
  for (const auto& a : *state->Annotations) {
    if (pdfMindmapLayerKey(a.LayerID) != key || a.PDFOnly) continue;
    if (a.SummaryFor && !a.SummaryFor->empty()) continue;
    ++n;
  }
  return n;
}

// Any one sign is enough, but a list that is present and empty is not a sign.
bool pdfStateHasMindmapData(const PDFState& s) {
  return (s.MindmapLayers && !s.MindmapLayers->empty()) || (s.MindmapEdges && !s.MindmapEdges->empty()) ||
         !blank(s.MindmapRootTitle) || s.MindmapRoot.has_value();
}

std::vector<PDFMindmapLayer> resolvePersistablePDFMindmapLayers(const PDFState* state, const index::Resource& r) {
  std::vector<PDFMindmapLayer> out;
  if (state == nullptr || !state->MindmapLayers || state->MindmapLayers->empty()) return out;
  // Measured on the raw list, before duplicates are dropped. A sole layer without nodes is not
  // worth a record and is skipped; among several, an empty layer is kept.
  const bool several = state->MindmapLayers->size() > 1;
  std::set<std::string> taken;
  for (const PDFMindmapLayer& l : *state->MindmapLayers) {
    const std::string key = pdfMindmapLayerKey(l.ID);
    // The first layer of a key wins and later ones are dropped, so the result holds each key once,
    // which the record matching in ensurePersistedPDFMindmapsForState relies on.
    if (taken.contains(key)) continue;
    if (!several && countPDFMindmapLayerNodes(state, key) == 0) continue;
    taken.insert(key);
    PDFMindmapLayer layer = l;
    layer.ID = key;
    if (blank(layer.Name)) layer.Name = firstNonBlank({state->MindmapRootTitle, r.Name, r.OriginalName, r.FileName});
    out.push_back(std::move(layer));
  }
  return out;
}

// Makes the catalogue follow the state: a layer without a record gets one, and a record whose name
// or node count differs is updated. Records without a layer are returned unchanged. The result is
// the full list, including what was created here.
core::Result<std::vector<index::Mindmap>> ensurePersistedPDFMindmapsForState(const PDFState* state,
                                                                             std::vector<index::Mindmap> records,
                                                                             const index::Resource& r) {
  const std::vector<PDFMindmapLayer> layers = resolvePersistablePDFMindmapLayers(state, r);
  if (layers.empty()) return records;
  std::map<std::string, index::Mindmap> by_key;  // a later record wins
  for (const index::Mindmap& m : records) {
    // Records of another resource are never matched, though they stay in the returned list.
    if (trimmed(m.ResourceID) == trimmed(r.ID)) by_key[pdfMindmapLayerKey(m.LayerID)] = m;
  }
  // The map holds copies, so it stays valid after the records are moved from.
  std::vector<index::Mindmap> out = std::move(records);
  for (const PDFMindmapLayer& l : layers) {
    const int64_t nodes = countPDFMindmapLayerNodes(state, l.ID);
    auto it = by_key.find(l.ID);
    if (it == by_key.end()) {
      index::Mindmap m;
      m.Name = l.Name;
      m.ResourceID = r.ID;
      m.LayerID = l.ID;
      m.NodeCount = nodes;
      auto created = index::CreateMindmap(m);
      if (!created) return core::Fail(created.error());
      out.push_back(std::move(*created));
      continue;
    }
    // Only what differs is sent. For a record "Plan" with 3 nodes and a layer "Plan" with 4, the
    // name stays unset and the count is 4; when both agree, nothing is written.
    std::optional<std::string> name;
    std::optional<int64_t> count;
    if (trimmed(it->second.Name) != l.Name) name = l.Name;
    if (it->second.NodeCount != nodes) count = nodes;
    if (!name && !count) continue;
    auto updated = index::UpdateMindmap(it->second.ID, name, count);
    if (!updated) return core::Fail(updated.error());
    for (index::Mindmap& m : out) {
      if (m.ID == updated->ID) m = *updated;
    }
  }
  return out;
}

// The opposite direction to ensurePersistedPDFMindmapsForState: a record whose layer the state
// lacks is added as a layer. Layers already there keep their names and order.
void ensurePDFStateMindmapLayers(PDFState& state, const std::vector<index::Mindmap>& records,
                                 const index::Resource& r) {
  // Returning before the list is created keeps a state without mind maps free of an empty layer
  // list.
  if (records.empty()) return;
  if (!state.MindmapLayers) state.MindmapLayers.emplace();
  std::set<std::string> keys;
  for (const PDFMindmapLayer& l : *state.MindmapLayers) keys.insert(pdfMindmapLayerKey(l.ID));
  for (const index::Mindmap& m : records) {
    const std::string key = pdfMindmapLayerKey(m.LayerID);
    // The insert fails for a key the state already has and for a second record of the same key, so
    // neither adds a duplicate layer.
    if (!keys.insert(key).second) continue;
    PDFMindmapLayer l;
    l.ID = key;
    l.Name = !blank(m.Name) ? trimmed(m.Name) : firstNonBlank({state.MindmapRootTitle, r.Name, r.OriginalName, r.FileName});
    l.CreatedAt = trimmed(m.CreatedAt);
    state.MindmapLayers->push_back(std::move(l));
  }
  // An active layer that is already set is kept; a blank one becomes the first layer, so a state
  // with layers has one selected.
  if (blank(state.ActiveLayerID) && !state.MindmapLayers->empty()) state.ActiveLayerID = state.MindmapLayers->front().ID;
}

namespace {

// Names and layers a PDF with mind-map data keeps while it lies in the trash.
void completePDFState(PDFState& s, const std::vector<index::Mindmap>& maps, const index::Resource& r) {
  if (blank(s.ResourceID)) s.ResourceID = r.ID;
  if (blank(s.Name)) s.Name = r.Name;
  if (blank(s.FileName)) s.FileName = r.FileName;
  if (blank(s.OriginalName)) s.OriginalName = r.OriginalName;
  if (blank(s.DocID)) s.DocID = r.DocID;
  ensurePDFStateMindmapLayers(s, maps, r);
}

// What leaves the stores once the entry is stored: the catalogue row and the mind-map
// records first, then, for a PDF without mind-map data, its annotation rows and core state. When the annotations cannot be
// cleared, the row and the annotations are put back, so that the resource stays whole.
core::Status removeResource(const index::Resource& r, bool has_mindmap_data) {
  // A PDF with mind-map data keeps its annotations and core state in place while it is in the
  // trash; any other PDF has them cleared, and other kinds have nothing to clear.
  const bool clears = r.Kind == "pdf" && !has_mindmap_data;
  // Read before anything is deleted, because it is what the undo below writes back.
  auto annotations = clears ? index::ListPDFAnnotations(r.ID) : core::Result<std::vector<filesys::PDFAnnotation>>{};
  // A row that is already gone is accepted, so a removal that stopped halfway can be run again at
  // start-up; any other lookup error ends it before anything is deleted.
  if (auto gone = index::GetResource(r.ID); gone) {
    if (auto st = index::DeleteResource(r.ID); !st) return st;
  } else if (!gone.error().Has(core::kNotExist)) {
    return failed(gone.error());
  }
  // The mind-map records leave with the row (the entry holds them). Reads merge duplicate
  // records of one layer: delete until none is left behind.
  auto left = index::ListMindmaps(r.ID);
  // Results of single deletes are ignored and the list is read again instead. The limit of 16
  // rounds keeps a record that will not go from looping for ever.
  for (int round = 0; round < 16 && left && !left->empty(); ++round) {
    for (const index::Mindmap& m : *left) (void)index::DeleteMindmap(m.ID);
    left = index::ListMindmaps(r.ID);
  }
  if (!clears) return {};
  if (auto st = index::SavePDFAnnotations(r.ID, {}); !st) {
    (void)index::CreateResource(r);
    if (annotations) (void)index::SavePDFAnnotations(r.ID, *annotations);
    return st;
  }
  (void)filesys::DeletePDFState(r.ID);
  return {};
}

// Finishes, at start-up, a move whose entry was recorded: the payload tells what to remove.
core::Status completeResourceTrashIn(const trash::TrashEntry& e) {
  core::Json payload;
  if (auto st = trash::DecodeTrashSnapshot(e, payload); !st) return st;
  const core::Json* row = trash::findKeyFold(payload, "resource");
  if (row == nullptr || !row->is_object()) return core::Fail("trash entry has no resource");
  const index::Resource r = index::ResourceFromJSON(*row);
  bool has_data = false;
  // The payload has to give the same answer that the build step worked out: mind-map records, or
  // failing those a state with mind-map data. A wrong "no" here would clear the annotations that
  // the trashed PDF is meant to keep.
  if (const core::Json* maps = trash::findKeyFold(payload, "mindmaps"); maps && maps->is_array()) {
    has_data = !maps->empty();
  }
  if (const core::Json* s = trash::findKeyFold(payload, "pdfState"); !has_data && s && s->is_object()) {
    auto state = filesys::DecodePDFRecord<PDFState>(*s);
    has_data = state && pdfStateHasMindmapData(*state);
  }
  return removeResource(r, has_data);
}

}  // namespace

// The steps capture these locals by reference, so they are valid only while this call runs.
core::Result<trash::TrashEntry> trashResourceWithEntry(std::string_view id) {
  const core::Context ctx = core::Context::Background();
  const std::string rid(id);
  index::Resource r;
  fs::path src;            // the file's path, empty when the row names none that is safe
  std::string entry_id;    // chosen before the file moves: it names the file's folder
  std::string trash_file;  // set once the file lies in the trash
  std::optional<PDFState> state;
  std::vector<index::Mindmap> maps;
  bool has_data = false;

  trash::TrashInSteps steps;
  steps.kind = "resource";
  steps.source_id = rid;
  steps.plan = [&]() -> core::Result<trash::TrashMovePlan> {
    auto row = index::GetResource(rid);
    if (!row) return core::Fail(row.error());
    r = std::move(*row);
    entry_id = "trash-" + core::GenerateID();
    // A path that fails the check leaves `src` empty; the row can still be trashed, but no file is
    // moved for it.
    if (auto path = filesys::checkedResourcePath(r.Kind, r.FileName)) src = *path;
    return trash::TrashMovePlan{entry_id, src.string()};
  };
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    if (r.Kind == "pdf") {
      // Failing to load the state or list the maps does not stop the move; the entry is then made
      // from what could be read.
      if (auto loaded = loadPDFStateForResponse(ctx, r)) state = std::move(*loaded);
      if (auto listed = index::ListMindmaps(r.ID)) maps = std::move(*listed);
      if (state) {
        // Runs before `has_data` is worked out, so records created here count and also go into the
        // entry.
        auto persisted = ensurePersistedPDFMindmapsForState(&*state, std::move(maps), r);
        if (!persisted) return core::Fail(persisted.error());
        maps = std::move(*persisted);
      }
      has_data = !maps.empty() || (state && pdfStateHasMindmapData(*state));
      // Mind-map records exist but no state could be had, so one is built from the row and its
      // stored annotations; completePDFState then adds the layers from the records.
      if (!state && has_data) {
        auto stored = index::ListPDFAnnotations(r.ID);
        state = pdfStateFromResource(r, stored ? *stored : std::vector<filesys::PDFAnnotation>{});
      }
      if (has_data && state) {
        completePDFState(*state, maps, r);
        // Kept in place while the PDF lies in the trash; a failure here loses nothing.
        (void)changePDFStateChecked(r, [&](PDFState& s) -> core::Status {
          completePDFState(s, maps, r);
          return {};
        });
      }
    }
    core::OrderedJson payload = core::OrderedJson::object();
    payload["resource"] = index::ToJSON(r);
    // A resource whose file is already missing can be trashed as well; its entry then has no
    // trashFileName.
    if (!src.empty() && filesys::PathExists(src)) {
      auto moved = trash::SaveTrashResourceFile(src.string(), entry_id, src.filename().string());
      if (!moved) return core::Fail(core::Wrap(moved.error(), "move resource file to trash"));
      trash_file = *moved;
      payload["trashFileName"] = trash_file;
    }
    if (state) payload["pdfState"] = filesys::ToJSON(*state);
    if (!maps.empty()) {
      core::OrderedJson list = core::OrderedJson::array();
      for (const index::Mindmap& m : maps) list.push_back(index::ToJSON(m));
      payload["mindmaps"] = std::move(list);
    }
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) {
      // The file has moved by now, so this exit has to put it back before it reports the error.
      if (!trash_file.empty()) (void)trash::RestoreTrashResourceFile(trash_file, src);
      return core::Fail(encoded.error());
    }
    trash::TrashEntry e;
    e.ID = entry_id;
    e.Kind = "resource";
    e.Subtype = r.Kind;
    e.Title = r.Name;
    e.SourceID = r.ID;
    e.CreatedAt = r.CreatedAt;
    e.UpdatedAt = r.UpdatedAt;
    // Joins what a search may look for: "Paper", "Paper.pdf", "r1" and "pdf" give "Paper Paper.pdf
    // r1 pdf".
    e.SearchText = trimmed(r.Name + " " + r.OriginalName + " " + r.ID + " " + r.Kind);
    e.Description = r.Kind;
    e.Snapshot = std::move(*encoded);
    return e;
  };
  steps.undo = [&](const trash::TrashEntry&) {
    // An empty `trash_file` means that nothing was moved, so there is nothing to put back.
    if (!trash_file.empty()) (void)trash::RestoreTrashResourceFile(trash_file, src);
  };
  steps.remove = [&](const trash::TrashEntry&) { return removeResource(r, has_data); };
  return trash::runTrashIn(steps);
}

// The name must equal the Kind that trashResourceWithEntry gives its entries.
void RegisterResourceTrashIn() { trash::RegisterTrashDeleteCompleter("resource", completeResourceTrashIn); }

core::Result<index::Folder> findFolderByID(std::string_view id) {
  auto folders = index::ListFolders();
  if (!folders) return core::Fail(folders.error());
  for (index::Folder& f : *folders) {
    if (f.ID == id) return std::move(f);
  }
  return core::Fail("folder not found: " + std::string(id), std::string(core::kNotExist));
}

// Needs no plan or undo step, since no file moves: the entry is the folder's row plus the ids of
// what lay directly in it, and removing deletes the folder by the entry's SourceID. Lists without
// ids are left out of the payload.
core::Status trashFolder(std::string_view id) {
  const std::string fid(id);
  trash::TrashInSteps steps;
  steps.kind = "folder";
  steps.source_id = fid;
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    auto folder = findFolderByID(fid);
    if (!folder) return core::Fail(folder.error());
    auto resources = index::ListResources();
    if (!resources) return core::Fail(resources.error());
    auto folders = index::ListFolders();
    if (!folders) return core::Fail(folders.error());
    std::vector<std::string> resource_ids, child_ids;
    for (const index::Resource& r : *resources) {
      if (r.FolderID == fid) resource_ids.push_back(r.ID);
    }
    for (const index::Folder& f : *folders) {
      // A folder that names itself as its parent is not listed as its own child.
      if (f.ParentID == fid && f.ID != fid) child_ids.push_back(f.ID);
    }
    core::OrderedJson payload = core::OrderedJson::object();
    payload["folder"] = index::ToJSON(*folder);
    if (!resource_ids.empty()) payload["resourceIds"] = resource_ids;
    if (!child_ids.empty()) payload["childFolderIds"] = child_ids;
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    trash::TrashEntry e;
    e.Kind = "folder";
    e.Subtype = folder->Kind;
    e.Title = folder->Name;
    e.SourceID = folder->ID;
    e.CreatedAt = folder->CreatedAt;
    e.UpdatedAt = folder->UpdatedAt;
    e.SearchText = trimmed(folder->Name + " " + folder->ID + " " + folder->Kind);
    e.Description = folder->Kind;
    e.Snapshot = std::move(*encoded);
    return e;
  };
  steps.remove = [](const trash::TrashEntry& e) { return index::DeleteFolder(e.SourceID); };
  auto entry = trash::runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

namespace {

// `seen` stops a cycle of parents (never checked when they are set) from recursing for ever.
core::Status trashFolderDeepSeen(const std::string& id, std::set<std::string>& seen) {
  // A folder met before counts as done. If A and B are each other's parent, starting at A visits
  // B, finds A already seen, trashes B and then A.
  if (!seen.insert(id).second) return {};
  auto folders = index::ListFolders();
  if (!folders) return core::Fail(folders.error());
  for (const index::Folder& f : *folders) {
    if (f.ParentID != id || f.ID == id) continue;
    // The first failure ends the whole walk; what was trashed before it stays in the trash, and
    // the folders above stay in place.
    if (auto st = trashFolderDeepSeen(f.ID, seen); !st) return st;
  }
  auto resources = index::ListResources();
  if (!resources) return core::Fail(resources.error());
  for (const index::Resource& r : *resources) {
    if (r.FolderID != id) continue;
    if (auto e = trashResourceWithEntry(r.ID); !e) return core::Fail(e.error());
  }
  // Last, after the child folders and resources, so the entry does not list members that have
  // already gone to the trash on their own.
  return trashFolder(id);
}

}  // namespace

core::Status trashFolderDeep(std::string_view id) {
  std::set<std::string> seen;
  return trashFolderDeepSeen(std::string(id), seen);
}

core::Status trashFolderWithMode(std::string_view id, std::string_view mode) {
  return mode == "all" ? trashFolderDeep(id) : trashFolder(id);
}

}  // namespace tarnwick::api
