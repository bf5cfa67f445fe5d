// The texts of single annotations kept from one use to the next, so that a text holding a
// PDF's whole annotation list (a reply's state, the history's annotations domain) encodes
// again only the annotations that changed since, and copies the others.
//
// A kept text serves an annotation only while the annotation equals, field for field and
// part for part, the one it was made from (in the history's form, which leaves out the
// nested parts and the time of the last change, only in the fields it writes): it is a
// pure function of that value, whoever changed what in between.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::filesys {

// Which text of an annotation.
enum class PDFAnnotationText {
  // ToJSON of the annotation, compact: a member of a reply.
  kCompact,
  // The annotation's flat fields (nested parts dropped) in the history's canonical form:
  // keys sorted, volatile keys dropped, indented as an element of the domain's
  // "annotations" list.
  kHistory,
  // ToJSON of the annotation indented as a node of a store in the mind-map sidecar
  // ("mindmaps", a store, its "nodes").
  kSidecarNode,
};

// Appends the texts of the list's annotations, separated as the form's array elements are
// (the brackets are the caller's). Fails when one of them cannot be written in that form
// (NaN, nesting too deep for where it stands), or is too deep for a kept compact text to
// be the same bytes; what was appended is then of no use.
using PDFAnnotationRowList = std::vector<std::shared_ptr<const PDFAnnotation>>;
// `rows`, when given (of the list's size), holds where an annotation came from: a row that
// the caller made it from and did not change it since, or null. The same row given again
// stands for the same annotation, so it needs no comparison.
core::Status AppendPDFAnnotationTexts(std::string& out, std::string_view resource_id,
                                      const std::vector<PDFAnnotation>& annotations, PDFAnnotationText form,
                                      const PDFAnnotationRowList* rows = nullptr);
// The same of a list of shared rows, made from the last text of the PDF's list in the form
// (AppendPDFAnnotationRowTextsFrom): a row's element is copied while that very row, alive
// all along, stood in it (a row never changes; a change is a new row).
core::Status AppendPDFAnnotationRowTexts(std::string& out, std::string_view resource_id,
                                         const PDFAnnotationRowList& annotations, PDFAnnotationText form);

// Where the element of each row of a list stands in a text of it (after the separator
// before it): [begins[i], ends[i]). A row is known by its address only while it lives, so
// a row let go, whose address may be another row's since, is never taken for that one.
struct PDFAnnotationRowPlaces {
  std::vector<const PDFAnnotation*> rows;
  std::vector<std::weak_ptr<const PDFAnnotation>> alive;
  std::vector<std::size_t> begins, ends;
};
// Appends what AppendPDFAnnotationRowTexts appends, copying from `last` (a text the rows
// `last_places` names stand in) the element of every row it lists, runs of rows that stood
// one after another at once, and encoding only the others; `places` is set to where each
// element stands in `out`. A one-row change of a list of thousands encodes one row.
core::Status AppendPDFAnnotationRowTextsFrom(std::string& out, const PDFAnnotationRowList& annotations,
                                             PDFAnnotationText form, std::string_view last,
                                             const PDFAnnotationRowPlaces& last_places,
                                             PDFAnnotationRowPlaces& places);

// core::EncodeJSON(body) with body[key] = ToJSON(state), the state's annotations taken from
// their kept texts. `body` holds `key` already where the state is to stand (a reply
// object); the state's annotations are moved out and back.
std::string EncodeJSONWithPDFState(core::OrderedJson body, const std::string& key, PDFState& state);
// The same with the state's annotations given as shared read-only rows (the state's own
// list is not read): the text is that of the state holding copies of them. A row that is
// the very one a kept text was last made from needs no comparison.
std::string EncodeJSONWithPDFState(core::OrderedJson body, const std::string& key, PDFState& state,
                                   const PDFAnnotationRowList& annotations);

// The same with body[list_key] = the list `annotations` as well (a reply's list of the
// same PDF's annotations beside its state), both taken from the kept texts. `body` holds
// both keys already where they are to stand.
std::string EncodeJSONWithPDFStateAndList(core::OrderedJson body, const std::string& key, PDFState& state,
                                          const std::string& list_key,
                                          const std::vector<PDFAnnotation>& annotations);
// The same where the list and the state's annotations are both `annotations`, shared
// read-only rows (the state's own list is not read): the text is that of the state holding
// copies of them beside the list of them.
std::string EncodeJSONWithPDFStateRowsAndList(core::OrderedJson body, const std::string& key, PDFState& state,
                                              const std::string& list_key, const PDFAnnotationRowList& annotations);

// Off: every caller takes its full encoding (tests compare the two). The texts kept so far
// stay, and serve again once it is back on, under the same rule.
void SetPDFAnnotationTextsForTest(bool on);
bool PDFAnnotationTextsOn();

}  // namespace tarnwick::filesys
