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
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "pdfannot/mindmap_layers.h"
#include "pdfannot/transaction.h"

namespace tarnwick::api {

using filesys::PDFMindmapEdge;
using filesys::PDFMindmapState;
using filesys::PDFMindmapStore;

// The working set of one request.
struct pdfLegacyMindmapRuntime {
  // The live annotations, newest first: the nodes, in state form, shared read-only with the
  // annotation index's listing. An edit puts a new row in the place of each one it changes.
  index::PDFAnnotationRows Annotations;
  PDFMindmapState Store;                           // the sidecar, shaped
  int64_t Revision = 0;                            // the sidecar's revision as read
  std::optional<filesys::PDFStateLock> WriteLock;  // held by a write from its load to its save
};

// The sidecar, or a fresh one (schema 1, the id, no stores, revision 0) when it is missing
// or unreadable; a negative revision reads as 0. Never fails.
std::pair<PDFMindmapState, int64_t> loadPDFMindmapStoreForWrite(std::string_view resource_id);
core::Result<pdfLegacyMindmapRuntime> loadPDFLegacyMindmapRuntime(std::string_view resource_id);

bool pdfAnnotationHasMindmapPlacement(const filesys::PDFAnnotation& a);
bool pdfLegacyMindmapHasContent(const PDFMindmapState* state, const index::PDFAnnotationRows& annotations);
// The "default" store's nodes are the annotations themselves: the state's store keeps the
// list it holds (none, as the runtime reads the sidecar), and a save of the runtime lends it
// the annotations (filesys::SavePDFMindmapStateInPlace's default nodes), so the file lists
// every one of them without a copy in memory.
void ensurePDFLegacyMindmapStoreShape(PDFMindmapState* state, const index::PDFAnnotationRows& annotations);
void upsertPDFDefaultMindmapStore(PDFMindmapState* state, const index::PDFAnnotationRows& annotations);

PDFMindmapEdge normalizePDFMindmapEdge(PDFMindmapEdge e);
PDFMindmapStore normalizePDFMindmapStore(std::string_view resource_id, PDFMindmapStore m);

// Runs the transaction with `mutation`, `state` written whole as its mind-map sidecar (once:
// a failure of that write, or of a later step, puts every store back and reports it), under
// one hold of the PDF's state lock. `default_nodes`, when given, are the nodes of the first
// "default" store, which `state` leaves out.
pdfannot::TransactionResult savePDFMindmapStateChecked(const core::Context& ctx, std::string_view base_revision,
                                                       PDFMindmapState& state,
                                                       const pdfannot::StateMutation& mutation,
                                                       const index::Resource& row,
                                                       const index::PDFAnnotationRows* default_nodes = nullptr);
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
