// How the routes and other subsystems read and write a whole PDF reading state, which is
// kept in three places: the core file (header and revision), the annotation index and the
// four sidecars. The loader assembles it (the annotation index is the one source of
// annotations); the writer stores it in a fixed order (index rows, sidecars, then the core
// file with the raised revision and the history) and puts things back on failure; the
// transaction adds the revision check. Every writer holds the PDF's state lock
// (filesys/pdf_state/pdf_state_lock.h) for the whole of its save.
//
// The "default"-store rule: a whole state carries one mind map, the sidecar's "default"
// store. Loading applies only that store (never its nodes); writing replaces only that
// store and the single-map fields and carries every named store over unchanged
// (filesys::ApplyPDFMindmapState, filesys::MergePDFMindmapStateFromPDFState).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "pdfannot/transaction.h"

namespace tarnwick::pdfannot {

using filesys::PDFAnnotation;
using filesys::PDFState;

// A new state: schema 1, the row's id, document id and names, the given index-form
// annotations in state form.
PDFState pdfStateFromResource(const index::Resource& row, const std::vector<PDFAnnotation>& annotations = {});

// The two annotation forms. Index to state: flat fields copied, parts rebuilt. State to
// index: normalised, the state's resource id, no parts, quads or note document revisions.
std::vector<PDFAnnotation> pdfAnnotationsFromIndex(const std::vector<PDFAnnotation>& annotations);
std::vector<PDFAnnotation> annotationsFromPDFState(const PDFState& state);
// The same as shared rows.
index::PDFAnnotationRows annotationRowsFromPDFState(const PDFState& state);
// Parts applied to the flat fields, ids and kind trimmed, a blank layer "default", absent
// lists empty, parts rebuilt.
PDFAnnotation normalizePDFAnnotationForResource(PDFAnnotation a);

// A PDF's live annotations in state form, newest first, from the annotation index.
core::Result<std::vector<PDFAnnotation>> loadPDFAnnotationStore(std::string_view id);
// The same as the index's shared rows, not copied (a row not in state form is converted in
// a copy of it).
core::Result<std::shared_ptr<const index::PDFAnnotationRows>> loadPDFAnnotationRowStore(std::string_view id);
// The core file of a catalogue row (or a fresh state) with the row's names: no
// annotations, no sidecars.
PDFState loadPDFCoreStateForResource(const core::Context& ctx, const index::Resource& row);
// The whole state of a catalogue row: core file (or a fresh state), the row's names, the
// index's annotations, then the sidecars.
core::Result<PDFState> loadPDFStateForResponse(const core::Context& ctx, const index::Resource& row);
// The same state with its annotations apart, as the index's shared rows in state form
// (loadPDFAnnotationStore's list, not copied); `state` holds an empty list.
struct PDFStateWithRows {
  PDFState state;
  std::shared_ptr<const index::PDFAnnotationRows> annotations;
};
core::Result<PDFStateWithRows> loadPDFStateRowsForResponse(const core::Context& ctx, const index::Resource& row);
// Stores a full state: runtime stores first, then the core file; no revision check.
// `previous`, when given, is the state as loaded under the caller's hold of the PDF's
// state lock (the transaction's); without it the writer loads it itself.
// `previous_rows`, when given with it, are the previous state's annotations as the index's
// shared rows (`previous` holds none): copied only where a failure or the history needs them.
// The annotations are given as values or as shared rows (annotationRowsFromPDFState).
core::Status savePDFStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id,
                                          const std::vector<PDFAnnotation>& annotations, const PDFState& state,
                                          const PDFState* previous = nullptr,
                                          const index::PDFAnnotationRows* previous_rows = nullptr);
core::Status savePDFStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id,
                                          const index::PDFAnnotationRows& annotations, const PDFState& state,
                                          const PDFState* previous = nullptr,
                                          const index::PDFAnnotationRows* previous_rows = nullptr);
// `stored`, when given, is the PDF's live annotation set as listed under the same hold,
// kept to put the index back on failure; without it the writer lists it itself.
// `stored_rows` is the same set as shared rows, copied only for the put-back.
core::Status savePDFRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id,
                                      const std::vector<PDFAnnotation>& annotations, const PDFState& state,
                                      const std::vector<PDFAnnotation>* stored = nullptr,
                                      const index::PDFAnnotationRows* stored_rows = nullptr);
core::Status savePDFRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id,
                                      const index::PDFAnnotationRows& annotations, const PDFState& state,
                                      const std::vector<PDFAnnotation>* stored = nullptr,
                                      const index::PDFAnnotationRows* stored_rows = nullptr);

// The revision-checked transaction over the row's state. With `replaces_annotations` the
// mutation sets the state's whole annotation list: the state it is handed carries none, so
// the loaded list is not copied.
// `mindmap`, when given, is the whole mind-map sidecar to store (every store, its own
// revision) in place of the one the state's mind-map fields make: a mind-map route's file,
// written once, with the other runtime stores and put back with them on failure. It is
// written from where it stands and left as stored (normalised in place). `mindmap_nodes`,
// when given with it, are the nodes of its first "default" store, which the sidecar's own
// list leaves out (filesys::SavePDFMindmapStateInPlace).
TransactionResult applyPDFStateTransaction(const core::Context& ctx, std::string_view base_revision,
                                           const StateMutation& mutation, const index::Resource& row,
                                           bool replaces_annotations = false,
                                           filesys::PDFMindmapState* mindmap = nullptr,
                                           const index::PDFAnnotationRows* mindmap_nodes = nullptr);
// The same transaction for a route's edit of one annotation: `edited` (state form, its
// revision and creation time set) replaces the live annotation with its id in its place, or
// goes first when there is none, and the whole list is saved. What is stored, recorded and
// answered is what the whole-set save of that list gives; only the rows that save would
// write are written (the edited one and those index::PDFAnnotationRowsToResave names), and
// the list is never copied but where the mind-map sidecar lists it. `mutation`, when given,
// changes the rest of the state (it is handed the state without its annotations and must
// leave them alone). The state in the result holds no annotations.
// `mindmap` and `mindmap_nodes` as for applyPDFStateTransaction.
TransactionResult applyPDFAnnotationEdit(const core::Context& ctx, std::string_view base_revision,
                                         const index::Resource& row, const PDFAnnotation& edited,
                                         const StateMutation& mutation = {},
                                         filesys::PDFMindmapState* mindmap = nullptr,
                                         const index::PDFAnnotationRows* mindmap_nodes = nullptr);
// Off: every such edit saves the whole list (tests compare the two).
void SetPDFAnnotationEditsForTest(bool on);
// True when a write would replace a state that has annotations by one without, unless the
// caller says so explicitly ("explicit-delete-all").
bool shouldRejectEmptyPDFStateOverwrite(const std::optional<PDFState>& current, const std::optional<PDFState>& next,
                                        const std::vector<PDFAnnotation>& next_annotations, bool allow_empty,
                                        std::string_view empty_reason);

}  // namespace tarnwick::pdfannot
