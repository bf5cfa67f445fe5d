/*
 * Moves a mind-map record and its layer of the PDF's reading state into the trash, and holds the
 * layer split and the retrying state change this needs. trashMindmap gives the trash runner two
 * steps: one snapshots the record and the layer, the other deletes the record and then cuts the
 * layer. The steps share the record, the state's revision and the layer's text through captured
 * locals, so the snapshot has to come first. A revision conflict leads to a comparison of the
 * layer's text before another try.
 */
#include "api/resources/mindmap_trash.h"

#include <mutex>
#include <set>

#include "api/resources/pdf_state_transaction.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "trash/trash_in.h"
#include "index/mindmaps.h"

namespace tarnwick::api {

namespace {

using filesys::PDFState;

// Layer ids are compared in this form, so an annotation with a blank layer id belongs to the
// default layer.
std::string layerKey(std::string_view s) {
  std::string k(core::TrimSpace(s));
  return k.empty() ? std::string(filesys::kDefaultPDFMindmapID) : k;
}

// The whole state as the state routes give it for a PDF of the catalogue; otherwise the
// core file (not-exist when there is none).
core::Result<PDFState> loadPDFStateForTrash(std::string_view resource_id) {
  if (auto row = index::GetResource(resource_id); row && row->Kind == "pdf") {
    return loadPDFStateForResponse(core::Context::Background(), *row);
  }
  // Also reached when the catalogue lookup fails or the row is not a PDF.
  return filesys::LoadPDFState(resource_id);
}

// Splits the state's mind-map parts by whether they belong to layer `key`.
void keepLayerParts(const PDFState& from, PDFState& to, const std::string& key, bool inside) {
  // Ids of the annotations kept. Edges and the default parent are judged against this set, so the
  // annotations must be filtered first.
  std::set<std::string> ids;
  std::vector<filesys::PDFAnnotation> annotations;
  for (const auto& a : from.Annotations.value_or(std::vector<filesys::PDFAnnotation>{})) {
    // `inside` flips the test: true keeps the layer, false keeps the rest. With key "a" and inside
    // false, an annotation in "a" compares true != false and is skipped, while one in "b" compares
    // false != false and is kept.
    if ((layerKey(a.LayerID) == key) != inside) continue;
    ids.insert(a.ID);
    annotations.push_back(a);
  }
  std::vector<filesys::PDFMindmapEdge> edges;
  for (const auto& e : from.MindmapEdges.value_or(std::vector<filesys::PDFMindmapEdge>{})) {
    // Both ends must have been kept as well. An edge between annotations of two layers therefore
    // lands in neither half: it is not in the extract, and it leaves the state when the layer is
    // removed.
    if ((layerKey(e.LayerID) == key) == inside && ids.contains(e.FromID) && ids.contains(e.ToID)) edges.push_back(e);
  }
  std::vector<filesys::PDFMindmapLayer> layers;
  for (const auto& l : from.MindmapLayers.value_or(std::vector<filesys::PDFMindmapLayer>{})) {
    if ((layerKey(l.ID) == key) == inside) layers.push_back(l);
  }
  // The three lists are set even when empty, which lets callers dereference them without a check.
  to.Annotations = std::move(annotations);
  to.MindmapEdges = std::move(edges);
  to.MindmapLayers = std::move(layers);
  // A parent that was not kept is cleared, so that the field does not name an annotation the state
  // lacks.
  to.DefaultParentID = ids.contains(from.DefaultParentID) ? from.DefaultParentID : std::string();
}

}  // namespace

PDFState extractMindmapLayerPDFState(const PDFState& state, std::string_view layer_id, std::string_view name) {
  const std::string key = layerKey(layer_id);
  PDFState out;
  out.SchemaVersion = state.SchemaVersion;
  out.ResourceID = state.ResourceID;
  out.DocID = state.DocID;
  out.Name = state.Name;
  out.FileName = state.FileName;
  out.OriginalName = state.OriginalName;
  out.MindmapRoot = state.MindmapRoot;
  out.MindmapRootTitle = state.MindmapRootTitle;
  out.MindmapLayout = state.MindmapLayout;
  keepLayerParts(state, out, key, true);
  if (out.MindmapLayers->empty()) {
    // The made-up record carries the normalised key, so a blank layer id is written as the default
    // one.
    out.MindmapLayers->push_back({key, std::string(core::TrimSpace(name)), ""});
  }
  out.ActiveLayerID = layerKey(state.ActiveLayerID) == key ? key : std::string();
  return out;
}

void removeMindmapLayerFromPDFState(PDFState& state, std::string_view layer_id) {
  const std::string key = layerKey(layer_id);
  // A copy, so that the split reads from one state while it overwrites another.
  const PDFState before = state;
  keepLayerParts(before, state, key, false);
  state.ActiveLayerID = std::string(core::TrimSpace(before.ActiveLayerID));
  // When the removed layer was active, the first one left takes over: removing "a" from "a", "b"
  // makes "b" active, and with none left the id is empty. A blank active id counts as the default
  // layer here too.
  if (layerKey(state.ActiveLayerID) == key) {
    state.ActiveLayerID = state.MindmapLayers->empty() ? std::string() : state.MindmapLayers->front().ID;
  }
}

std::string pdfMindmapLayerKey(std::string_view layer_id) { return layerKey(layer_id); }

pdfannot::TransactionResult changePDFStateChecked(const index::Resource& row, const pdfannot::StateMutation& mutation,
                                                  std::string revision,
                                                  const std::function<core::Status()>& on_conflict) {
  constexpr int kAttempts = 5;
  if (revision.empty()) revision = filesys::CurrentPDFStateRevision(row.ID);
  for (int attempt = 1;; ++attempt) {
    // The mutation can run more than once, each time on the state then stored, so it must not
    // build on effects of an earlier run.
    auto result = applyPDFStateTransaction(core::Context::Background(), revision, mutation, row);
    // Success, any other error and the fifth conflict all end here, so on_conflict is asked four
    // times at most.
    if (!result.Error || !pdfannot::IsRevisionConflict(*result.Error) || attempt == kAttempts) return result;
    if (on_conflict) {
      if (auto st = on_conflict(); !st) {
        // The callback's error replaces the conflict, so the caller learns why there was no
        // further try.
        result.Error = st.error();
        return result;
      }
    }
    revision = filesys::CurrentPDFStateRevision(row.ID);
  }
}

namespace {

// The state and its revision, read under one hold of the PDF's state lock.
struct LoadedPDFState {
  core::Result<PDFState> state;
  std::string revision;
};
LoadedPDFState loadPDFStateWithRevision(const std::string& rid) {
  // Without the lock, a save between the two reads could pair an old revision with a newer state.
  auto lock = filesys::LockPDFState(rid);
  std::string revision = filesys::CurrentPDFStateRevision(rid);
  return {loadPDFStateForTrash(rid), std::move(revision)};
}

// The payload's form of the layer's state.
std::string layerText(const PDFState& state, const index::Mindmap& m) {
  return core::EncodeJSON(ToJSON(extractMindmapLayerPDFState(state, m.LayerID, m.Name)));
}

// Cuts the layer out of the PDF's state; `kept` is the layer as the entry holds it. A save
// of another writer in between is taken in, unless it changed the layer itself.
core::Status cutMindmapLayer(const index::Mindmap& m, const std::string& rid, std::string revision,
                             const std::string& kept) {
  auto row = index::GetResource(rid);
  if (!row || row->Kind != "pdf") {
    // A state without its catalogue row: no transaction serves it, the lock guards the save.
    auto lock = filesys::LockPDFState(rid);
    auto loaded = filesys::LoadPDFState(rid);
    // With no stored state there is nothing to cut, and that counts as success.
    if (!loaded) return loaded.error().Has(core::kNotExist) ? core::Status{} : core::Status(core::Fail(loaded.error()));
    removeMindmapLayerFromPDFState(*loaded, m.LayerID);
    return savePDFStateAndRuntimeStores(core::Context::Background(), rid, annotationsFromPDFState(*loaded), *loaded);
  }
  auto result = changePDFStateChecked(
      *row,
      [&](PDFState& s) -> core::Status {
        removeMindmapLayerFromPDFState(s, m.LayerID);
        return {};
      },
      std::move(revision),
      [&]() -> core::Status {
        auto now = loadPDFStateForTrash(rid);
        if (!now) return core::Fail(now.error());
        // An equal text means the other save left this layer alone, and the cut can be tried
        // again. With a different one, cutting would drop edits that the trash entry does not
        // hold.
        if (layerText(*now, m) != kept) return core::Fail("mind map changed while it was being trashed");
        return {};
      });
  if (result.Error) return core::Fail(*result.Error);
  return {};
}

}  // namespace

core::Status trashMindmap(std::string_view id) {
  const std::string mid(id);
  // These locals are filled by build and read by remove, both of which capture them by reference.
  index::Mindmap m;
  std::string rid;
  std::string revision;  // of the state the entry's layer was cut from
  std::string kept;      // that layer, as the entry holds it
  // Stays false for a record without a PDF id or a PDF without a stored state; remove then only
  // deletes the record.
  bool has_state = false;

  trash::TrashInSteps steps;
  steps.kind = "mindmap";
  steps.source_id = mid;
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
    auto record = index::findEntityPDFMindmap(mid);
    if (!record) {
      // The wording is replaced, but the not-exist mark is passed along for callers that test for
      // it.
      if (record.error().Has(core::kNotExist)) return core::Fail("file does not exist", std::string(core::kNotExist));
      return core::Fail(record.error());
    }
    m = std::move(*record);
    rid = std::string(core::TrimSpace(m.ResourceID));
    trash::TrashEntry e;
    e.Kind = "mindmap";
    e.Subtype = "mindmap";
    e.SourceID = m.ID;
    e.Title = m.Name;
    e.SearchText = std::string(core::TrimSpace(m.Name + " " + m.ID));
    e.CreatedAt = m.CreatedAt;
    e.UpdatedAt = m.UpdatedAt;
    core::OrderedJson payload = core::OrderedJson::object();
    payload["mindmap"] = ToJSON(m);
    if (!rid.empty()) {
      LoadedPDFState loaded = loadPDFStateWithRevision(rid);
      if (loaded.state) {
        has_state = true;
        revision = std::move(loaded.revision);
        kept = layerText(*loaded.state, m);
        payload["pdfState"] = ToJSON(extractMindmapLayerPDFState(*loaded.state, m.LayerID, m.Name));
      } else if (!loaded.state.error().Has(core::kNotExist)) {
        // Only a missing state is tolerated, leaving an entry with just the record. Any other load
        // error fails the build, since the entry would lack a layer that may exist.
        return core::Fail(loaded.state.error());
      }
    }
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    e.Snapshot = std::move(*encoded);
    return e;
  };
  // The record goes first: one that cannot be deleted leaves the layer untouched, and a
  // layer that cannot be cut gets its record back.
  steps.remove = [&](const trash::TrashEntry&) -> core::Status {
    if (auto st = index::DeleteMindmap(m.ID); !st) return st;
    if (!has_state) return {};
    if (auto st = cutMindmapLayer(m, rid, revision, kept); !st) {
      (void)index::CreateMindmap(m);
      // The error of the cut is the one reported, whatever came of putting the record back.
      return st;
    }
    return {};
  };
  auto entry = trash::runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

}  // namespace tarnwick::api
