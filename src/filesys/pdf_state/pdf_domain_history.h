// The five history domains of a PDF's reading state: annotations, outline, mind map, page
// edits and properties, each its own resource of the resource history ("<id>#<domain>"),
// recorded with the reason "pdf-state" on every core-file write. Also the whole-state value
// the history stores when it restores an older whole-state entry.
#pragma once

#include <memory>
#include <vector>

#include "core/json.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::filesys {

// Hands each domain's previous and current value to the resource history, in domain
// order. A blank current id records nothing; without a previous state, an empty current
// domain is skipped. Nothing here reports a failure: the write has already succeeded.
// `previous_annotations`, when given, are the previous state's annotations as shared
// read-only rows (its own list is not read): copied only if the history asks for the
// previous value. `current_rows`, when given, are the rows the current state's annotations
// were made from (AppendPDFAnnotationTexts). `current_annotations`, when given, are the
// current state's annotations themselves as shared rows: its own list is not read.
void recordPDFStateDomainHistory(const PDFState& previous, const PDFState& current,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* previous_annotations = nullptr,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* current_rows = nullptr,
                                 const std::vector<std::shared_ptr<const PDFAnnotation>>* current_annotations = nullptr);

// Off: the annotations domain's text is made whole on every recording, never from the
// change at the edited elements' place (tests compare the two).
void SetPDFAnnotationHistoryChangesForTest(bool on);
// Drops the places of the annotations' texts kept from the last recordings (as a restart
// does): the next recording of each PDF makes its text whole.
void ForgetPDFAnnotationHistoryPlaces();

// The domain values, as stored in history.
core::OrderedJson pdfAnnotationsHistoryState(const PDFState& state);
core::OrderedJson pdfOutlineHistoryState(const PDFState& state);
core::OrderedJson pdfMindmapHistoryState(const PDFState& state);
core::OrderedJson pdfPageEditHistoryState(const PDFState& state);
core::OrderedJson pdfPropertiesHistoryState(const PDFState& state);

// A copy with the card note documents collected and the caches and status tables cleared.
PDFState pdfStateHistorySnapshot(const PDFState& state);
// The note documents the annotations link to, in order of first mention; unreadable ones
// are left out.
std::vector<NoteMindmapCardNoteDocumentSnapshot> collectPDFCardNoteDocumentSnapshots(const PDFState& state);

}  // namespace tarnwick::filesys
