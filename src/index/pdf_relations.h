// The relations of PDF annotations in their role as mind-map cards: PDF to card, card to
// parent, summary, linked card, note document and tags. One PDF's set is rebuilt after
// each save of its annotations (through the event bus), every PDF's set by the workspace
// relation rebuild. A PDF's rebuild compares the collected set with the stored one and, in one
// transaction, writes only the relations that appear or change and deletes those that go;
// the workspace rebuild deletes every PDF relation and writes all anew. After a save, the
// rebuild collects from the live set the save patched (LivePDFAnnotationSet) and compares
// with the rows its own last rebuild of the PDF left, while the stamp that the schema's
// triggers move on every change of these relation types, by any connection, stands. When
// the save also says which rows it changed, and its own last rebuild saw the rows just
// before that save, it remakes only the cards those rows are and the cards that name them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/connection.h"
#include "index/pdf_annotation_parts.h"
#include "index/relation_store.h"

namespace tarnwick::index {

// "card_link", "card_note", "card_parent", "card_summary", "pdf_card", "tag_card".
extern const std::vector<std::string> kPDFRelationTypes;

core::Status ReindexPDFAnnotationRelations(std::string_view resource_id);

// A PDF's row stamp (pdf_annotation_stamps, which the schema's triggers move on every change
// of the PDF's annotation rows) read on the connection of this generation.
struct PDFAnnotationRowsStamp {
  uint64_t generation = 0;
  int64_t id = 0, version = 0;
  bool operator==(const PDFAnnotationRowsStamp&) const = default;
};
// The PDF's annotation rows stamp on this lease's connection; the zero stamp (of the
// connection's generation) before the PDF's first row. Throws what SQLite throws.
PDFAnnotationRowsStamp ReadPDFAnnotationRowsStamp(const IndexLease& lease, const std::string& rid);
// One committed save of a PDF's annotation rows: the rows' stamp before and after it, and the
// ids of the rows it wrote or marked deleted.
struct PDFAnnotationSaveChange {
  PDFAnnotationRowsStamp before, after;
  std::vector<std::string> ids;
};
// Hands the save's change to the PDF's next rebuild, which uses it only when its own last
// rebuild read the rows at `before` and it finds them at `after`.
void NotePDFAnnotationSave(std::string_view resource_id, PDFAnnotationSaveChange change);
core::Status ReindexStoredPDFAnnotationRelations();
std::vector<RelationRecord> collectPDFAnnotationRelations(std::string_view resource_id,
                                                          const std::vector<PDFAnnotation>& annotations,
                                                          std::string_view time);
// Off: every rebuild of one PDF makes each card's records afresh instead of reusing those
// of a card whose inputs are unchanged. Tests only.
void SetPDFCardRelationMemoForTest(bool on);
std::map<std::string, std::string> pdfMindmapCardMetadata(std::string_view resource_id, const PDFAnnotation& a);

}  // namespace tarnwick::index
