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
  return filesys::LoadPDFState(resource_id);
}

// Splits the state's mind-map parts by whether they belong to layer `key`.
void keepLayerParts(const PDFState& from, PDFState& to, const std::string& key, bool inside) {
  std::set<std::string> ids;
  std::vector<filesys::PDFAnnotation> annotations;
  for (const auto& a : from.Annotations.value_or(std::vector<filesys::PDFAnnotation>{})) {
    if ((layerKey(a.LayerID) == key) != inside) continue;
    ids.insert(a.ID);
    annotations.push_back(a);
  }
  std::vector<filesys::PDFMindmapEdge> edges;
  for (const auto& e : from.MindmapEdges.value_or(std::vector<filesys::PDFMindmapEdge>{})) {
    if ((layerKey(e.LayerID) == key) == inside && ids.contains(e.FromID) && ids.contains(e.ToID)) edges.push_back(e);
  }
  std::vector<filesys::PDFMindmapLayer> layers;
  for (const auto& l : from.MindmapLayers.value_or(std::vector<filesys::PDFMindmapLayer>{})) {
    if ((layerKey(l.ID) == key) == inside) layers.push_back(l);
  }
  to.Annotations = std::move(annotations);
  to.MindmapEdges = std::move(edges);
  to.MindmapLayers = std::move(layers);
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
    out.MindmapLayers->push_back({key, std::string(core::TrimSpace(name)), ""});
  }
  out.ActiveLayerID = layerKey(state.ActiveLayerID) == key ? key : std::string();
  return out;
}

void removeMindmapLayerFromPDFState(PDFState& state, std::string_view layer_id) {
  const std::string key = layerKey(layer_id);
  const PDFState before = state;
  keepLayerParts(before, state, key, false);
  state.ActiveLayerID = std::string(core::TrimSpace(before.ActiveLayerID));
  if (layerKey(state.ActiveLayerID) == key) {
    state.ActiveLayerID = state.MindmapLayers->empty() ? std::string() : state.MindmapLayers->front().ID;
  }
}

namespace {
// Takes the layer out of the PDF's state and deletes the record.
core::Status cutMindmapOut(const index::Mindmap& m, const std::string& rid);
}  // namespace

core::Status trashMindmap(std::string_view id) {
  auto record = index::findEntityPDFMindmap(id);
  if (!record) {
    if (record.error().Has(core::kNotExist)) {
      return core::Fail("file does not exist", std::string(core::kNotExist));
    }
    return core::Fail(record.error());
  }
  const index::Mindmap& m = *record;
  const std::string rid(core::TrimSpace(m.ResourceID));

  trash::TrashInSteps steps;
  steps.kind = "mindmap";
  steps.source_id = std::string(id);
  steps.build = [&]() -> core::Result<trash::TrashEntry> {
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
      auto loaded = loadPDFStateForTrash(rid);
      if (loaded) {
        payload["pdfState"] = ToJSON(extractMindmapLayerPDFState(*loaded, m.LayerID, m.Name));
      } else if (!loaded.error().Has(core::kNotExist)) {
        return core::Fail(loaded.error());
      }
    }
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    e.Snapshot = std::move(*encoded);
    return e;
  };
  steps.remove = [&](const trash::TrashEntry&) { return cutMindmapOut(m, rid); };
  auto entry = trash::runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

namespace {

core::Status cutMindmapOut(const index::Mindmap& m, const std::string& rid) {
  if (!rid.empty()) {
    // Read, cut and saved under one hold of the PDF's state lock (never while holding the
    // trash's mutex). The rest of the state stays whole (viewer, outline, properties, the
    // other layers): only the layer's parts leave it.
    auto lock = filesys::LockPDFState(rid);
    auto loaded = loadPDFStateForTrash(rid);
    if (loaded) {
      removeMindmapLayerFromPDFState(*loaded, m.LayerID);
      if (auto st = savePDFStateAndRuntimeStores(core::Context::Background(), rid, annotationsFromPDFState(*loaded),
                                                 *loaded);
          !st) {
        return st;
      }
    } else if (!loaded.error().Has(core::kNotExist)) {
      return core::Fail(loaded.error());
    }
  }
  return index::DeleteMindmap(m.ID);
}

}  // namespace

}  // namespace tarnwick::api
