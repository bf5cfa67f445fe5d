/*
 * Converts PDF annotations between flat fields and nested groups (geometry, content, graph, meta),
 * and splits one into the separate parts that the index works with. applyStructuredParts copies
 * the groups over the flat fields, and hydratePDFAnnotationStructuredFields builds the groups from
 * the flat fields. SplitPDFAnnotation first applies the groups to a copy, then reads only flat
 * fields. An entity reference can also live inside the metadata object, with helpers here to read
 * and write it. Everything works on values in memory, without touching the database.
 */
#include "index/pdf_annotation_parts.h"

#include <array>
#include <cmath>
#include <set>

#include "core/unicode.h"

namespace tarnwick::index {

using namespace filesys;

namespace {

// The array size must match the list: a larger one would add empty entries, and a blank kind would
// then be accepted.
constexpr std::array<std::string_view, 18> kKinds = {
    "hand",      "text", "area",   "formula",  "table",        "textbox", "highlight", "underline", "strike",
    "strikeout", "rect", "ink",    "squiggly", "note",         "imageExcerpt", "comment", "draw", "eraser"};

// Hashes go first and spaces after them, so "# Topic " becomes "Topic".
std::string cleanTagName(std::string_view name) {
  std::string_view s = name;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return std::string(core::TrimSpace(s));
}

}  // namespace

// Spaces around the kind are ignored, but case counts: "Highlight" is not a kind.
bool isPDFAnnotationKind(std::string_view kind) {
  const std::string_view k = core::TrimSpace(kind);
  for (std::string_view x : kKinds) {
    if (x == k) return true;
  }
  return false;
}

// Null, arrays and objects give an empty text, which callers treat as absent.
std::string stringFromInterface(const core::Json& v) {
  if (v.is_string()) return std::string(core::TrimSpace(v.get<std::string>()));
  // Tested before the general number case, because a large integer would lose digits on its way
  // through a double.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return core::FormatJSONNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return {};
}

std::optional<EntityRef> pdfAnnotationEntityRefFromMetadata(const core::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("entityRef");
  if (it == metadata.end() || !it->is_object()) return std::nullopt;
  const core::Json& o = *it;
  // Looks before indexing: operator[] on a const JSON object requires the key to exist.
  auto text = [&](const char* k) { return o.contains(k) ? stringFromInterface(o[k]) : std::string(); };
  EntityRef r;
  r.EntityType = text("entityType");
  r.EntityID = text("entityId");
  r.ResourceID = text("resourceId");
  r.Label = text("label");
  if (auto p = o.find("pageNumber"); p != o.end()) {
    if (p->is_number_integer()) {
      r.PageNumber = p->get<int64_t>();
    } else if (p->is_number()) {
      // Cuts towards zero, so 3.9 is page 3.
      r.PageNumber = static_cast<int64_t>(std::trunc(p->get<double>()));
    } else {
      try {
        const std::string s = stringFromInterface(*p);
        std::size_t used = 0;
        // stoll stops at the first character that is not a digit and reports how far it got. "12"
        // gives 12; "12a" stops after 2 of 3 characters and is set to 0 below; "x" throws and also
        // ends as 0.
        r.PageNumber = s.empty() ? 0 : std::stoll(s, &used);
        if (used != s.size()) r.PageNumber = 0;
      } catch (...) {
        r.PageNumber = 0;
      }
    }
  }
  // Type and id are what make a reference; resource, label and page may be missing.
  if (r.EntityType.empty() || r.EntityID.empty()) return std::nullopt;
  return r;
}

// Uses the same keys that pdfAnnotationEntityRefFromMetadata reads; change them together.
core::Json entityRefMetadataObject(const EntityRef& ref) {
  return core::Json{{"entityType", ref.EntityType},
                    {"entityId", ref.EntityID},
                    {"resourceId", ref.ResourceID},
                    {"pageNumber", ref.PageNumber},
                    {"label", ref.Label}};
}

core::Json metadataWithEntityRef(const core::Json& metadata, const EntityRef& ref) {
  // Other keys of the metadata are kept. Metadata that is not an object is replaced by a new one,
  // since it could not hold the key.
  core::Json out = metadata.is_object() ? metadata : core::Json::object();
  out["entityRef"] = entityRefMetadataObject(ref);
  return out;
}

// A group that is present wins over the flat fields as a whole, empty values included: a content
// group with only a title blanks the flat note. A group that is absent leaves its flat fields
// alone.
void applyStructuredParts(PDFAnnotation& a, StructuredInput form) {
  const bool state_form = form == StructuredInput::kStateForm;
  if (a.Geometry) {
    const PDFAnnotationGeometry& g = *a.Geometry;
    a.Rect = g.Rect;
    a.AnchorRect = g.AnchorRect;
    // In the state form a missing list means "not given". With two flat rects and a geometry
    // without rects, the state form keeps the two and the other form drops them.
    if (!state_form || g.Rects) a.Rects = g.Rects;
    if (!state_form || g.Points) a.Points = g.Points;
    if (!state_form) a.Quads = g.Quads;
  }
  if (a.Content) {
    const PDFAnnotationContent& c = *a.Content;
    a.Title = c.Title;
    a.Excerpt = c.Excerpt;
    a.Note = c.Note;
    a.NoteDocID = c.NoteDocID;
    a.NoteDocTitle = c.NoteDocTitle;
    a.Translation = c.Translation;
    a.Comments = c.Comments;
    a.Tags = c.Tags;
    a.Color = c.Color;
    a.ImageRef = c.ImageRef;
    a.ImageWidth = c.ImageWidth;
    a.ImageHeight = c.ImageHeight;
    a.ImageHash = c.ImageHash;
    a.ViewMode = c.ViewMode;
  }
  if (a.Graph) {
    const PDFAnnotationGraph& g = *a.Graph;
    a.ParentID = g.ParentID;
    a.LayerID = g.LayerID;
    a.MapX = g.MapX;
    a.MapY = g.MapY;
    a.Submap = g.Submap;
    a.Detached = g.Detached;
    a.BracketID = g.BracketID;
    a.SummaryFor = g.SummaryFor;
    a.MindmapOnly = g.MindmapOnly;
    a.Ref = g.Ref;
  }
  if (a.Meta) {
    const PDFAnnotationMeta& m = *a.Meta;
    a.CreatedAt = m.CreatedAt;
    a.UpdatedAt = m.UpdatedAt;
    a.Revision = m.Revision;
    a.Deleted = m.Deleted;
    a.PDFOnly = m.PDFOnly;
    // Metadata taken from the group is always an object afterwards, so later code can set keys in
    // it.
    a.Metadata = m.Metadata.is_object() ? m.Metadata : core::Json::object();
  }
  // Has to come last: the graph group may have replaced the reference, and the meta group would
  // overwrite metadata changed earlier.
  if (state_form && a.Ref) a.Metadata = metadataWithEntityRef(a.Metadata, *a.Ref);
}

PDFAnnotation normalizePDFAnnotationStructuredInput(std::string_view resource_id, PDFAnnotation a) {
  // The resource id given by the caller wins over the one inside the annotation.
  a.ResourceID = std::string(resource_id);
  applyStructuredParts(a, StructuredInput::kIndexForm);
  return a;
}

void hydratePDFAnnotationStructuredFields(PDFAnnotation& a) {
  // Must run before the graph group is built, which copies the reference. A reference already set
  // is not replaced by the one in the metadata.
  if (!a.Ref) a.Ref = pdfAnnotationEntityRefFromMetadata(a.Metadata);
  // The groups are filled by position, so reordering the fields of these structs would put values
  // in the wrong place, without a compile error where the types agree.
  a.Geometry = PDFAnnotationGeometry{a.Rect, a.Rects, std::nullopt, a.Points, a.AnchorRect};
  a.Content = PDFAnnotationContent{a.Title,    a.Excerpt,   a.Note,       a.NoteDocID,  a.NoteDocTitle,
                                   a.Translation, a.Comments, a.Tags,     a.Color,      a.ImageRef,
                                   a.ImageWidth,  a.ImageHeight, a.ImageHash, a.ViewMode};
  a.Graph = PDFAnnotationGraph{a.ParentID, a.LayerID,  a.MapX,       a.MapY,  a.Submap,
                               a.Detached, a.BracketID, a.SummaryFor, a.Ref,   a.MindmapOnly};
  a.Meta = PDFAnnotationMeta{a.CreatedAt, a.UpdatedAt, a.Revision, "", a.Deleted,
                             a.Metadata.is_object() ? a.Metadata : core::Json::object(), a.PDFOnly};
}

// Keeps at most 12 tags in their given order. Names that differ only in case count as one and the
// first spelling and colour stay: "#Math" then "math" gives one tag "Math".
std::vector<PDFAnnotationTag> normalizeAnnotationTags(const List<PDFAnnotationTag>& tags) {
  std::vector<PDFAnnotationTag> out;
  if (!tags) return out;
  std::set<std::string> seen;
  for (const PDFAnnotationTag& t : *tags) {
    std::string name = cleanTagName(t.Name);
    // Blank and repeated names are skipped before the count, so they do not use up one of the 12
    // places.
    if (name.empty() || !seen.insert(core::ToLower(name)).second) continue;
    out.push_back({std::move(name), std::string(core::TrimSpace(t.Color))});
    if (out.size() == 12) break;
  }
  return out;
}

// Resource "r1" and annotation "a1" give "r1:a1".
std::string pdfMindmapRelationCardID(std::string_view resource_id, std::string_view annotation_id) {
  return std::string(core::TrimSpace(resource_id)) + ":" + std::string(core::TrimSpace(annotation_id));
}

PDFAnnotationParts SplitPDFAnnotation(std::string_view resource_id, const PDFAnnotation& input) {
  // Works on a normalized copy, so the caller's annotation is unchanged and the flat fields read
  // below already carry the groups' values.
  const PDFAnnotation a = normalizePDFAnnotationStructuredInput(resource_id, input);
  PDFAnnotationParts p;
  p.AnnotationID = a.ID;
  p.ResourceID = std::string(resource_id);
  p.PageNumber = a.PageNumber;
  p.Kind = a.Kind;
  p.Color = a.Color;
  // The parts do not tell a missing list from an empty one; both come out empty.
  p.Rects = a.Rects.value_or(std::vector<PDFAnnotationRectX>{});
  p.Quads = a.Quads.value_or(std::vector<PDFAnnotationQuad>{});
  p.AnchorRect = a.AnchorRect;
  // An annotation that is deleted or kept to the PDF gets neither binding. Otherwise both carry
  // the same card id, which ties the card to its place in the map.
  if (!a.PDFOnly && !a.Deleted) {
    const std::string card = pdfMindmapRelationCardID(resource_id, a.ID);
    p.CardBinding = PDFCardBinding{a.ID, card};
    p.MindmapBinding = PDFMindmapBinding{a.ID, card, a.ParentID, a.LayerID, a.MapX, a.MapY};
  }
  if (!a.Excerpt.empty()) p.Excerpt = PDFExcerptPart{a.ID, std::string(resource_id), a.PageNumber, a.Excerpt};
  if (a.Comments && !a.Comments->empty()) p.CommentThread = PDFCommentThread{a.ID, *a.Comments};
  // Tags are passed on as given, without the cleaning and limit of normalizeAnnotationTags.
  p.Tags = a.Tags.value_or(std::vector<PDFAnnotationTag>{});
  p.Ref = a.Ref;
  return p;
}

}  // namespace tarnwick::index
