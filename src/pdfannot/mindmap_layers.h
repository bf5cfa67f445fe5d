// Which PDF mind-map records still stand for a layer of their PDF: the layer ids of a PDF's
// live mind-map state and annotations, and the filter of the catalogue's records by them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesys/pdf_state/pdf_state_records.h"
#include "index/mindmaps.h"

namespace tarnwick::pdfannot {

// The trimmed layer id, "default" when blank.
std::string mindmapLayerKey(std::string_view layer_id);

// The layer ids of a PDF's live mind-map state (trimmed, a blank one as "default"), and
// whether a set was found; the filter keeps the records whose layer is among them.
std::pair<std::set<std::string>, bool> pdfMindmapLayerIDsForResource(std::string_view resource_id);
std::set<std::string> collectPDFMindmapLayerIDs(const filesys::PDFState* state);
void collectPDFMindmapLayerIDsFromRuntime(std::set<std::string>& ids,
                                          const filesys::List<filesys::PDFMindmapLayer>& layers,
                                          const filesys::List<filesys::PDFMindmapEdge>& edges, std::string_view active);
std::vector<index::Mindmap> filterMindmapsByPDFState(const std::vector<index::Mindmap>& records);

}  // namespace tarnwick::pdfannot
