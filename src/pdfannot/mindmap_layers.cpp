/*
 * Drops mind-map records whose layer no longer occurs in the stored data of their PDF. The filter
 * gathers a PDF's layer ids from its mind-map sidecar and the index's annotations, and turns to
 * the full PDF state only when those give none. Both sides of the comparison go through
 * mindmapLayerKey, so blank and padded ids match.
 */
#include "pdfannot/mindmap_layers.h"

#include <map>

#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/pdf_annotations.h"

namespace tarnwick::pdfannot {

namespace {
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
}  // namespace

std::string mindmapLayerKey(std::string_view layer_id) {
  std::string k = trimmed(layer_id);
  return k.empty() ? std::string(filesys::kDefaultPDFMindmapID) : k;
}

void collectPDFMindmapLayerIDsFromRuntime(std::set<std::string>& ids, const filesys::List<filesys::PDFMindmapLayer>& layers,
                                          const filesys::List<filesys::PDFMindmapEdge>& edges, std::string_view active) {
  if (layers) {
    for (const auto& l : *layers) ids.insert(mindmapLayerKey(l.ID));
  }
  if (edges) {
    for (const auto& e : *edges) ids.insert(mindmapLayerKey(e.LayerID));
  }
  // The active layer only stands in when nothing else gave an id, so the set is never empty
  // afterwards: no layers, no edges and a blank active id give {"default"}.
  if (ids.empty()) ids.insert(mindmapLayerKey(active));
}

std::set<std::string> collectPDFMindmapLayerIDs(const filesys::PDFState* state) {
  std::set<std::string> ids;
  if (!state) return ids;
  collectPDFMindmapLayerIDsFromRuntime(ids, state->MindmapLayers, state->MindmapEdges, state->ActiveLayerID);
  if (state->Annotations) {
    for (const auto& a : *state->Annotations) ids.insert(mindmapLayerKey(a.LayerID));
  }
  return ids;
}

std::pair<std::set<std::string>, bool> pdfMindmapLayerIDsForResource(std::string_view resource_id) {
  std::set<std::string> ids;
  if (auto s = filesys::LoadPDFMindmapState(resource_id)) {
    collectPDFMindmapLayerIDsFromRuntime(ids, s->MindmapLayers, s->MindmapEdges, s->ActiveLayerID);
  }
  if (auto rows = index::ListPDFAnnotations(resource_id)) {
    for (const auto& a : *rows) ids.insert(mindmapLayerKey(a.LayerID));
  }
  if (!ids.empty()) return {std::move(ids), true};
  auto state = filesys::LoadPDFState(resource_id);
  // False means the layers are unknown, not that there are none; the filter then keeps the record.
  if (!state) return {std::move(ids), false};
  return {collectPDFMindmapLayerIDs(&*state), true};
}

std::vector<index::Mindmap> filterMindmapsByPDFState(const std::vector<index::Mindmap>& records) {
  std::vector<index::Mindmap> out;
  std::map<std::string, std::set<std::string>, std::less<>> found;  // one call's memory
  for (const index::Mindmap& m : records) {
    const std::string rid = trimmed(m.ResourceID);
    if (rid.empty()) {
      out.push_back(m);
      continue;
    }
    auto it = found.find(rid);
    if (it == found.end()) {
      auto [ids, ok] = pdfMindmapLayerIDsForResource(rid);
      // Not remembered, so the next record of this resource looks again.
      if (!ok) {
        out.push_back(m);
        continue;
      }
      it = found.emplace(rid, std::move(ids)).first;
    }
    // With {"default", "a"}, a record on " a " or on a blank layer stays and one on "b" goes.
    if (it->second.empty() || it->second.contains(mindmapLayerKey(m.LayerID))) out.push_back(m);
  }
  return out;
}

}  // namespace tarnwick::pdfannot
