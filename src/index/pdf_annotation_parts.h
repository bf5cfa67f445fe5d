// One annotation's two shapes: the flat fields (what the index stores) and the four nested
// parts ("geometry", "content", "graph", "meta") that repeat them for the client; moving
// values between them, the entity reference mirrored in the metadata, the stored tag form,
// and the split of an annotation into the parts its relations are built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::index {

using filesys::EntityRef;
using filesys::PDFAnnotation;
using filesys::PDFAnnotationTag;

// The 18 kinds an annotation may have, matched exactly after trimming.
bool isPDFAnnotationKind(std::string_view kind);

// How nested parts overwrite flat fields. The index form takes every geometry list as the
// part has it; the state form takes rects and points only when the part carries them,
// never quads, and then mirrors the entity reference into the metadata.
enum class StructuredInput { kIndexForm, kStateForm };
void applyStructuredParts(PDFAnnotation& a, StructuredInput form);
// The index form's rule, with the resource id set to the PDF's.
PDFAnnotation normalizePDFAnnotationStructuredInput(std::string_view resource_id, PDFAnnotation a);
// All four parts afresh from the flat fields (the entity reference taken from the metadata
// when the annotation has none).
void hydratePDFAnnotationStructuredFields(PDFAnnotation& a);

// The reference stored in the metadata under "entityRef"; none unless both its type and
// id are non-blank.
std::optional<EntityRef> pdfAnnotationEntityRefFromMetadata(const core::Json& metadata);
// The five-key object stored in the metadata.
core::Json entityRefMetadataObject(const EntityRef& ref);
// A copy of the metadata (an empty table when none) holding the reference.
core::Json metadataWithEntityRef(const core::Json& metadata, const EntityRef& ref);
// A JSON value as text: a text trimmed, a number in its shortest form, a flag as
// "true"/"false", anything else empty.
std::string stringFromInterface(const core::Json& v);

// Tags as stored: "#" and blanks stripped, empty and repeated (ignoring case) names
// dropped, colours trimmed, at most 12.
std::vector<PDFAnnotationTag> normalizeAnnotationTags(const filesys::List<PDFAnnotationTag>& tags);

// The card id of an annotation: both ids trimmed, joined by ":".
std::string pdfMindmapRelationCardID(std::string_view resource_id, std::string_view annotation_id);

struct PDFExcerptPart {
  std::string AnnotationID, ResourceID;
  int64_t PageNumber = 0;
  std::string Text;
};
struct PDFCardBinding {
  std::string AnnotationID, CardID;
};
struct PDFMindmapBinding {
  std::string AnnotationID, NodeID, ParentID, LayerID;
  double MapX = 0, MapY = 0;
};
struct PDFCommentThread {
  std::string AnnotationID;
  std::vector<filesys::PDFAnnotationComment> Comments;
};
struct PDFAnnotationParts {
  std::string AnnotationID, ResourceID;
  int64_t PageNumber = 0;
  std::string Kind, Color;
  std::vector<filesys::PDFAnnotationRectX> Rects;
  std::vector<filesys::PDFAnnotationQuad> Quads;
  filesys::PDFAnnotationRectX AnchorRect;
  std::optional<PDFExcerptPart> Excerpt;
  std::optional<PDFCardBinding> CardBinding;
  std::optional<PDFMindmapBinding> MindmapBinding;
  std::optional<PDFCommentThread> CommentThread;
  std::vector<PDFAnnotationTag> Tags;
  std::optional<EntityRef> Ref;
};
PDFAnnotationParts SplitPDFAnnotation(std::string_view resource_id, const PDFAnnotation& a);

}  // namespace tarnwick::index
