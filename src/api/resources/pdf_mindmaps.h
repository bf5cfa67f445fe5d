// A PDF's mind maps beside the reader. The nodes are the PDF's own annotations; the
// mind-map sidecar (mindmap.json) adds the single-map fields (edges, layers, root, layout,
// active layer, default parent) and the list of stores, whose "default" store mirrors the
// single-map fields while every named store is a map of its own.
//
// Every write is a revision-checked change of the PDF's reading state. The write paths
// take the PDF's state lock (filesys/pdf_state/pdf_state_lock.h) before they read the
// sidecar and keep it through the transaction and the final whole-sidecar write, so no
// other writer of the PDF's state or sidecars can slip in between: a concurrent save is
// refused by the revision check instead of being overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "http/context.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "pdfannot/mindmap_layers.h"
#include "pdfannot/transaction.h"

namespace tarnwick::api {

using filesys::PDFMindmapEdge;
using filesys::PDFMindmapState;
using filesys::PDFMindmapStore;

// The working set of one request.
struct pdfLegacyMindmapRuntime {
  std::vector<filesys::PDFAnnotation> Annotations;  // live, newest first: the nodes
  PDFMindmapState Store;                            // the sidecar, shaped
  int64_t Revision = 0;                             // the sidecar's revision as read
  std::optional<filesys::PDFStateLock> WriteLock;   // held by a write from its load to its save
};

// The sidecar, or a fresh one (schema 1, the id, no stores, revision 0) when it is missing
// or unreadable; a negative revision reads as 0. Never fails.
std::pair<PDFMindmapState, int64_t> loadPDFMindmapStoreForWrite(std::string_view resource_id);
core::Result<pdfLegacyMindmapRuntime> loadPDFLegacyMindmapRuntime(std::string_view resource_id);

bool pdfAnnotationHasMindmapPlacement(const filesys::PDFAnnotation& a);
bool pdfLegacyMindmapHasContent(const PDFMindmapState* state, const std::vector<filesys::PDFAnnotation>& annotations);
// With `nodes` off the "default" store keeps the nodes it holds instead of copies of the
// annotations: for a shaping whose store is never written (a reply's, a load's that a write
// shapes again before it saves), which reads of that store only its edges and layers.
void ensurePDFLegacyMindmapStoreShape(PDFMindmapState* state, const std::vector<filesys::PDFAnnotation>& annotations,
                                      bool nodes = true);
void upsertPDFDefaultMindmapStore(PDFMindmapState* state, const std::vector<filesys::PDFAnnotation>& annotations,
                                  bool nodes = true);

PDFMindmapEdge normalizePDFMindmapEdge(PDFMindmapEdge e);
PDFMindmapStore normalizePDFMindmapStore(std::string_view resource_id, PDFMindmapStore m);

// Runs the transaction with `mutation`, `state` written whole as its mind-map sidecar (once:
// a failure of that write, or of a later step, puts every store back and reports it), under
// one hold of the PDF's state lock.
pdfannot::TransactionResult savePDFMindmapStateChecked(const core::Context& ctx, std::string_view base_revision,
                                                       PDFMindmapState& state,
                                                       const pdfannot::StateMutation& mutation,
                                                       const index::Resource& row);
pdfannot::TransactionResult savePDFMindmapStoreWithPDFStateTransaction(const core::Context& ctx,
                                                                       std::string_view base_revision,
                                                                       const PDFMindmapState* state,
                                                                       const index::Resource& row);

using pdfannot::collectPDFMindmapLayerIDs;
using pdfannot::collectPDFMindmapLayerIDsFromRuntime;
using pdfannot::filterMindmapsByPDFState;
using pdfannot::pdfMindmapLayerIDsForResource;

void handlePDFMindmapGet(http::Context& c);
void handlePDFMindmapNodePost(http::Context& c);
void handlePDFMindmapNodePatch(http::Context& c);
void handlePDFMindmapNodeDelete(http::Context& c);
void handlePDFMindmapEdgePost(http::Context& c);
void handlePDFMindmapEdgeDelete(http::Context& c);
void handlePDFMindmapsPost(http::Context& c);
void handlePDFMindmapsPatch(http::Context& c);

}  // namespace tarnwick::api
