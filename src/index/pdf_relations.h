// The relations of PDF annotations in their role as mind-map cards: PDF to card, card to
// parent, summary, linked card, note document and tags. One PDF's set is rebuilt after
// each save of its annotations (through the event bus), every PDF's set by the workspace
// relation rebuild. A PDF's rebuild compares the collected set with the stored one and, in one
// transaction, writes only the relations that appear or change and deletes those that go;
// the workspace rebuild deletes every PDF relation and writes all anew. After a save, the
// rebuild collects from the live set the save patched (LivePDFAnnotationSet) and compares
// with the rows its own last rebuild of the PDF left, while the stamp that the schema's
// triggers move on every change of these relation types, by any connection, stands.
#pragma once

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
core::Status ReindexStoredPDFAnnotationRelations();
std::vector<RelationRecord> collectPDFAnnotationRelations(std::string_view resource_id,
                                                          const std::vector<PDFAnnotation>& annotations,
                                                          std::string_view time);
// Off: every rebuild of one PDF makes each card's records afresh instead of reusing those
// of a card whose inputs are unchanged. Tests only.
void SetPDFCardRelationMemoForTest(bool on);
std::map<std::string, std::string> pdfMindmapCardMetadata(std::string_view resource_id, const PDFAnnotation& a);

}  // namespace tarnwick::index
