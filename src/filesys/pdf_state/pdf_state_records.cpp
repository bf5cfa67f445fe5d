/*
 * Converts the records of a PDF's reading state to and from JSON. Writing chains one call per key
 * on a Writer and takes the finished tree; reading chains the same keys on a Reader, which reports
 * failure through `err` and ok(). The annotation and the records nested in it name their keys once
 * for writing, in a Fields template, so that the same table can build a tree or append text
 * directly. Records contain one another, so a change to a small one such as a rect shows up in
 * annotations, mind-map stores and the core file alike. Key names are the stored format: renaming
 * one on a single side makes existing data unreadable for that member.
 */
#include "filesys/pdf_state/pdf_state_records.h"

#include "filesys/pdf_state/record_codec.h"

namespace tarnwick::filesys {

using pdfcodec::Reader;
using pdfcodec::Writer;

// Each record's key table is written twice, once per direction, side by side so that a
// key added to one is seen missing in the other. The annotation's records name their keys
// in Fields, which serves both the tree (ToJSON) and the text written directly.

template <class W>
void Fields(W& w, const EntityRef& v) {
  // The member that holds such a reference is called Ref in the other records, but its key there
  // is "entityRef".
  w.always("entityType", v.EntityType)
      .always("entityId", v.EntityID)
      .nonEmpty("resourceId", v.ResourceID)
      .nonEmpty("pageNumber", v.PageNumber)
      .nonEmpty("label", v.Label);
}
// The tree form of Fields. The annotation records below repeat this pattern, so a new key goes
// into Fields and DecodeJSON and this body stays as it is.
core::OrderedJson ToJSON(const EntityRef& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
// The keys are matched to members by name, so the order of the get calls need not follow the order
// in Fields; the set of keys must.
bool DecodeJSON(const core::Json& j, EntityRef& v, std::string& err) {
  return Reader(j, err)
      .get("entityType", v.EntityType)
      .get("entityId", v.EntityID)
      .get("resourceId", v.ResourceID)
      .get("pageNumber", v.PageNumber)
      .get("label", v.Label)
      .ok();
}

// A corner and a size. All four go through always, because zero is a real coordinate and not a
// sign of a missing value.
template <class W>
void Fields(W& w, const PDFAnnotationRect& v) {
  w.always("x", v.X).always("y", v.Y).always("width", v.Width).always("height", v.Height);
}
core::OrderedJson ToJSON(const PDFAnnotationRect& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationRect& v, std::string& err) {
  return Reader(j, err).get("x", v.X).get("y", v.Y).get("width", v.Width).get("height", v.Height).ok();
}

// Two corner points rather than a corner and a size. It shares no key with PDFAnnotationRect, so
// JSON of one shape does not fill the other.
template <class W>
void Fields(W& w, const PDFAnnotationRectX& v) {
  w.always("x1", v.X1).always("y1", v.Y1).always("x2", v.X2).always("y2", v.Y2);
}
core::OrderedJson ToJSON(const PDFAnnotationRectX& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationRectX& v, std::string& err) {
  return Reader(j, err).get("x1", v.X1).get("y1", v.Y1).get("x2", v.X2).get("y2", v.Y2).ok();
}

// Four corner points. The first four keys are also those of PDFAnnotationRectX, so it is the key
// of the enclosing list, "rects" or "quads", that tells the shapes apart, not the object itself.
template <class W>
void Fields(W& w, const PDFAnnotationQuad& v) {
  w.always("x1", v.X1).always("y1", v.Y1).always("x2", v.X2).always("y2", v.Y2)
      .always("x3", v.X3).always("y3", v.Y3).always("x4", v.X4).always("y4", v.Y4);
}
core::OrderedJson ToJSON(const PDFAnnotationQuad& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationQuad& v, std::string& err) {
  return Reader(j, err)
      .get("x1", v.X1).get("y1", v.Y1).get("x2", v.X2).get("y2", v.Y2)
      .get("x3", v.X3).get("y3", v.Y3).get("x4", v.X4).get("y4", v.Y4)
      .ok();
}

// Uses the "x" and "y" of PDFAnnotationRect without a size. Lists of these points are also written
// on their own by PDFRecordCompactText.
template <class W>
void Fields(W& w, const PDFAnnotationPoint& v) {
  w.always("x", v.X).always("y", v.Y);
}
core::OrderedJson ToJSON(const PDFAnnotationPoint& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationPoint& v, std::string& err) {
  return Reader(j, err).get("x", v.X).get("y", v.Y).ok();
}

// The edit time is the one optional key here: id, text and creation time go through always, so a
// comment with blank text still has its "text" key.
template <class W>
void Fields(W& w, const PDFAnnotationComment& v) {
  w.always("id", v.ID)
      .always("text", v.Text)
      .always("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt);
}
core::OrderedJson ToJSON(const PDFAnnotationComment& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationComment& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("text", v.Text).get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt)
      .ok();
}

// The name is written as it is held. Leading "#" signs are removed for comparison in
// renamePDFAnnotationTags, not here.
template <class W>
void Fields(W& w, const PDFAnnotationTag& v) {
  w.always("name", v.Name).nonEmpty("color", v.Color);
}
core::OrderedJson ToJSON(const PDFAnnotationTag& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationTag& v, std::string& err) {
  return Reader(j, err).get("name", v.Name).get("color", v.Color).ok();
}

// The main and the anchor rectangle go through always, the three shape lists through nonEmpty. The
// annotation repeats these five keys at its top level, where "points" goes through always instead.
template <class W>
void Fields(W& w, const PDFAnnotationGeometry& v) {
  w.always("rect", v.Rect)
      .nonEmpty("rects", v.Rects)
      .nonEmpty("quads", v.Quads)
      .nonEmpty("points", v.Points)
      .always("anchorRect", v.AnchorRect);
}
core::OrderedJson ToJSON(const PDFAnnotationGeometry& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationGeometry& v, std::string& err) {
  return Reader(j, err)
      .get("rect", v.Rect).get("rects", v.Rects).get("quads", v.Quads).get("points", v.Points)
      .get("anchorRect", v.AnchorRect)
      .ok();
}

// No key here goes through always, unlike the annotation's own table, where "title" and "note" do.
// The annotation also has image data, note document revision and note document time, which this
// part lacks.
template <class W>
void Fields(W& w, const PDFAnnotationContent& v) {
  w.nonEmpty("title", v.Title)
      .nonEmpty("excerpt", v.Excerpt)
      .nonEmpty("note", v.Note)
      .nonEmpty("noteDocId", v.NoteDocID)
      .nonEmpty("noteDocTitle", v.NoteDocTitle)
      .nonEmpty("translation", v.Translation)
      .nonEmpty("comments", v.Comments)
      .nonEmpty("tags", v.Tags)
      .nonEmpty("color", v.Color)
      .nonEmpty("imageRef", v.ImageRef)
      .nonEmpty("imageWidth", v.ImageWidth)
      .nonEmpty("imageHeight", v.ImageHeight)
      .nonEmpty("imageHash", v.ImageHash)
      .nonEmpty("viewMode", v.ViewMode);
}
core::OrderedJson ToJSON(const PDFAnnotationContent& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
// Fills the nested part alone. The annotation's own title, note, tags and so on are separate
// members read from separate keys, and nothing here brings the two into agreement.
bool DecodeJSON(const core::Json& j, PDFAnnotationContent& v, std::string& err) {
  return Reader(j, err)
      .get("title", v.Title).get("excerpt", v.Excerpt).get("note", v.Note).get("noteDocId", v.NoteDocID)
      .get("noteDocTitle", v.NoteDocTitle).get("translation", v.Translation).get("comments", v.Comments)
      .get("tags", v.Tags).get("color", v.Color).get("imageRef", v.ImageRef)
      .get("imageWidth", v.ImageWidth).get("imageHeight", v.ImageHeight).get("imageHash", v.ImageHash)
      .get("viewMode", v.ViewMode)
      .ok();
}

// The place of an annotation in the mind map. All ten keys occur again at the annotation's top
// level, so a change of parent or layer concerns two stored copies. "mindmapOnly" is here, while
// its counterpart "pdfOnly" is in the meta part.
template <class W>
void Fields(W& w, const PDFAnnotationGraph& v) {
  w.nonEmpty("parentId", v.ParentID)
      .nonEmpty("layerId", v.LayerID)
      .nonEmpty("mapX", v.MapX)
      .nonEmpty("mapY", v.MapY)
      .nonEmpty("submap", v.Submap)
      .nonEmpty("detached", v.Detached)
      .nonEmpty("bracketId", v.BracketID)
      .nonEmpty("summaryFor", v.SummaryFor)
      .set("entityRef", v.Ref)
      .nonEmpty("mindmapOnly", v.MindmapOnly);
}
core::OrderedJson ToJSON(const PDFAnnotationGraph& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationGraph& v, std::string& err) {
  return Reader(j, err)
      .get("parentId", v.ParentID).get("layerId", v.LayerID).get("mapX", v.MapX).get("mapY", v.MapY)
      .get("submap", v.Submap).get("detached", v.Detached).get("bracketId", v.BracketID)
      .get("summaryFor", v.SummaryFor).get("entityRef", v.Ref).get("mindmapOnly", v.MindmapOnly)
      .ok();
}

// All keys but "source" have a twin at the annotation's top level, so the source is lost if this
// part is dropped.
template <class W>
void Fields(W& w, const PDFAnnotationMeta& v) {
  w.nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .nonEmpty("revision", v.Revision)
      .nonEmpty("source", v.Source)
      .nonEmpty("deleted", v.Deleted)
      .nonEmpty("metadata", v.Metadata)
      .nonEmpty("pdfOnly", v.PDFOnly);
}
core::OrderedJson ToJSON(const PDFAnnotationMeta& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
bool DecodeJSON(const core::Json& j, PDFAnnotationMeta& v, std::string& err) {
  return Reader(j, err)
      .get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt).get("revision", v.Revision)
      .get("source", v.Source).get("deleted", v.Deleted).get("metadata", v.Metadata).get("pdfOnly", v.PDFOnly)
      .ok();
}

// One table for both outputs: Writer builds the tree, TextWriter the text. A key added here
// appears in both at once and needs its counterpart in DecodeJSON below.
template <class W>
void Fields(W& w, const PDFAnnotation& v) {
  // The four grouped parts come first, followed by flat members that repeat much of their content.
  // Code that changes one copy has to change the other, as RenamePDFStateTagReferences does for
  // tags. The chain also fixes the sequence in which keys reach the text writer, so moving a line
  // changes the bytes of the text even when the values are equal.
  w.always("id", v.ID)
      .nonEmpty("resourceId", v.ResourceID)
      .set("entityRef", v.Ref)
      .nonEmpty("layerId", v.LayerID)
      .always("kind", v.Kind)
      .always("pageNumber", v.PageNumber)
      .part("geometry", v.Geometry)
      .part("content", v.Content)
      .part("graph", v.Graph)
      .part("meta", v.Meta)
      .always("rect", v.Rect)
      .nonEmpty("rects", v.Rects)
      .nonEmpty("quads", v.Quads)
      .always("anchorRect", v.AnchorRect)
      .always("points", v.Points)
      .always("title", v.Title)
      .nonEmpty("excerpt", v.Excerpt)
      .nonEmpty("imageData", v.ImageData)
      .nonEmpty("imageRef", v.ImageRef)
      .nonEmpty("imageWidth", v.ImageWidth)
      .nonEmpty("imageHeight", v.ImageHeight)
      .nonEmpty("imageHash", v.ImageHash)
      .nonEmpty("viewMode", v.ViewMode)
      .always("note", v.Note)
      .nonEmpty("noteDocId", v.NoteDocID)
      .nonEmpty("noteDocTitle", v.NoteDocTitle)
      .nonEmpty("noteDocRevision", v.NoteDocRevision)
      .nonEmpty("noteDocUpdatedAt", v.NoteDocUpdatedAt)
      .nonEmpty("translation", v.Translation)
      .nonEmpty("comments", v.Comments)
      .nonEmpty("tags", v.Tags)
      .nonEmpty("color", v.Color)
      .nonEmpty("parentId", v.ParentID)
      .nonEmpty("mapX", v.MapX)
      .nonEmpty("mapY", v.MapY)
      .nonEmpty("submap", v.Submap)
      .nonEmpty("detached", v.Detached)
      .nonEmpty("bracketId", v.BracketID)
      .nonEmpty("pdfOnly", v.PDFOnly)
      .nonEmpty("mindmapOnly", v.MindmapOnly)
      .nonEmpty("summaryFor", v.SummaryFor)
      .nonEmpty("metadata", v.Metadata)
      .nonEmpty("revision", v.Revision)
      .nonEmpty("deleted", v.Deleted)
      .nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt);
}
core::OrderedJson ToJSON(const PDFAnnotation& v) {
  Writer w;
  Fields(w, v);
  return w.take();
}
// Flat and grouped members are filled independently, each from its own key. An annotation stored
// with grouped parts alone therefore comes back without flat values, and the other way round;
// bringing them together is a separate step.
bool DecodeJSON(const core::Json& j, PDFAnnotation& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("resourceId", v.ResourceID).get("entityRef", v.Ref).get("layerId", v.LayerID)
      .get("kind", v.Kind).get("pageNumber", v.PageNumber).get("geometry", v.Geometry)
      .get("content", v.Content).get("graph", v.Graph).get("meta", v.Meta).get("rect", v.Rect)
      .get("rects", v.Rects).get("quads", v.Quads).get("anchorRect", v.AnchorRect).get("points", v.Points)
      .get("title", v.Title).get("excerpt", v.Excerpt).get("imageData", v.ImageData)
      .get("imageRef", v.ImageRef).get("imageWidth", v.ImageWidth).get("imageHeight", v.ImageHeight)
      .get("imageHash", v.ImageHash).get("viewMode", v.ViewMode).get("note", v.Note)
      .get("noteDocId", v.NoteDocID).get("noteDocTitle", v.NoteDocTitle)
      .get("noteDocRevision", v.NoteDocRevision).get("noteDocUpdatedAt", v.NoteDocUpdatedAt)
      .get("translation", v.Translation).get("comments", v.Comments).get("tags", v.Tags)
      .get("color", v.Color).get("parentId", v.ParentID).get("mapX", v.MapX).get("mapY", v.MapY)
      .get("submap", v.Submap).get("detached", v.Detached).get("bracketId", v.BracketID)
      .get("pdfOnly", v.PDFOnly).get("mindmapOnly", v.MindmapOnly).get("summaryFor", v.SummaryFor)
      .get("metadata", v.Metadata).get("revision", v.Revision).get("deleted", v.Deleted)
      .get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt)
      .ok();
}

// Appends one annotation to `out` as text without building a tree. `level` is the depth it starts
// at, and the result is how many levels it goes below that: starting at 2 and reaching 4 returns
// 2. On nullopt nothing here shortens `out` again, so the caller has to deal with what was
// appended.
std::optional<int> AppendPDFAnnotationText(std::string& out, const PDFAnnotation& a, PDFRecordTextLayout layout,
                                           int level) {
  pdfcodec::TextContext cx;
  // Translates the public layout into the codec's own enum, keeping the codec out of the callers.
  // Any value other than compact or indented is treated as history, so a new layout needs its own
  // branch.
  cx.layout = layout == PDFRecordTextLayout::kCompact    ? pdfcodec::TextLayout::kCompact
              : layout == PDFRecordTextLayout::kIndented ? pdfcodec::TextLayout::kIndented
                                                         : pdfcodec::TextLayout::kHistory;
  pdfcodec::TextWriter w(cx, out, level, layout == PDFRecordTextLayout::kHistory);
  Fields(w, a);
  // The object is finished before `failed` and `deepest` are read, so the result covers the whole
  // record and not just the fields up to some point.
  w.finish();
  if (cx.failed) return std::nullopt;
  return cx.deepest - level;
}

// Tries the direct text first and builds a tree only if that fails. The partial text in `out` is
// then discarded, not completed, so the result comes wholly from one route.
template <class T>
std::string PDFRecordCompactText(const T& v) {
  pdfcodec::TextContext cx;
  std::string out;
  pdfcodec::text(cx, out, v, 0);
  // NaN and infinities: the tree's writer puts null in their place.
  return cx.failed ? core::EncodeJSON(pdfcodec::enc(v)) : out;
}
// The template's body is in this file alone, so other files can link only against the
// instantiations listed here. Using another record or list type needs one more line, and without
// it the build stops at the linker.
template std::string PDFRecordCompactText(const PDFAnnotationRect&);
template std::string PDFRecordCompactText(const PDFAnnotationRectX&);
template std::string PDFRecordCompactText(const std::vector<PDFAnnotationRectX>&);
template std::string PDFRecordCompactText(const std::vector<PDFAnnotationPoint>&);
template std::string PDFRecordCompactText(const std::vector<PDFAnnotationTag>&);
template std::string PDFRecordCompactText(const List<PDFAnnotationComment>&);
template std::string PDFRecordCompactText(const List<std::string>&);

// From here on the records have no Fields table and are written as trees; the chain stands
// directly in ToJSON. To write one of them as text, its chain would first have to move into such a
// template.
core::OrderedJson ToJSON(const PDFSourceRef& v) {
  return Writer()
      .always("resourceId", v.ResourceID)
      .always("page", v.Page)
      .nonEmpty("rects", v.Rects)
      .nonEmpty("quads", v.Quads)
      .nonEmpty("text", v.Text)
      .nonEmpty("metadata", v.Metadata)
      .take();
}
// The page is stored under "page" here, not under "pageNumber" as in excerpts and annotations, so
// the two names must not be unified on one side.
bool DecodeJSON(const core::Json& j, PDFSourceRef& v, std::string& err) {
  return Reader(j, err)
      .get("resourceId", v.ResourceID).get("page", v.Page).get("rects", v.Rects).get("quads", v.Quads)
      .get("text", v.Text).get("metadata", v.Metadata)
      .ok();
}

// An excerpt has its own page, shapes and text, and may carry a source reference that repeats
// them. Both are stored as they stand, without a check that they agree.
core::OrderedJson ToJSON(const PDFExcerpt& v) {
  return Writer()
      .always("id", v.ID)
      .nonEmpty("resourceId", v.ResourceID)
      .always("pageNumber", v.PageNumber)
      .nonEmpty("rects", v.Rects)
      .nonEmpty("quads", v.Quads)
      .nonEmpty("text", v.Text)
      .set("sourceRef", v.SourceRef)
      .nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFExcerpt& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("resourceId", v.ResourceID).get("pageNumber", v.PageNumber).get("rects", v.Rects)
      .get("quads", v.Quads).get("text", v.Text).get("sourceRef", v.SourceRef).get("createdAt", v.CreatedAt)
      .get("updatedAt", v.UpdatedAt)
      .ok();
}

// One page's text status. The page number is the one key that goes through always, so an entry
// with nothing else known still says which page it belongs to.
core::OrderedJson ToJSON(const PDFTextLayerPageStatus& v) {
  return Writer()
      .always("pageNumber", v.PageNumber)
      .nonEmpty("status", v.Status)
      .nonEmpty("source", v.Source)
      .nonEmpty("reason", v.Reason)
      .nonEmpty("nativeTextStatus", v.NativeTextStatus)
      .nonEmpty("ocrStatus", v.OCRStatus)
      .nonEmpty("finalTextSource", v.FinalTextSource)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .nonEmpty("error", v.Error)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFTextLayerPageStatus& v, std::string& err) {
  return Reader(j, err)
      .get("pageNumber", v.PageNumber).get("status", v.Status).get("source", v.Source).get("reason", v.Reason)
      .get("nativeTextStatus", v.NativeTextStatus).get("ocrStatus", v.OCRStatus)
      .get("finalTextSource", v.FinalTextSource).get("updatedAt", v.UpdatedAt).get("error", v.Error)
      .ok();
}

// Has the same two keys as an annotation point but is a type of its own. PDFState and
// PDFMindmapState write it through set, so an absent root differs from one placed at 0, 0.
core::OrderedJson ToJSON(const PDFMindmapRootPosition& v) {
  return Writer().always("x", v.X).always("y", v.Y).take();
}
bool DecodeJSON(const core::Json& j, PDFMindmapRootPosition& v, std::string& err) {
  return Reader(j, err).get("x", v.X).get("y", v.Y).ok();
}

// Id and name go through always, so a layer with a blank name keeps both keys; the creation time
// is optional.
core::OrderedJson ToJSON(const PDFMindmapLayer& v) {
  return Writer().always("id", v.ID).always("name", v.Name).nonEmpty("createdAt", v.CreatedAt).take();
}
bool DecodeJSON(const core::Json& j, PDFMindmapLayer& v, std::string& err) {
  return Reader(j, err).get("id", v.ID).get("name", v.Name).get("createdAt", v.CreatedAt).ok();
}

// The ids of both ends go through always, even when blank. Nothing here checks that they name
// existing nodes, so an edge outlives the removal of a node until some other code drops it.
core::OrderedJson ToJSON(const PDFMindmapEdge& v) {
  return Writer()
      .always("id", v.ID)
      .always("fromId", v.FromID)
      .always("toId", v.ToID)
      .nonEmpty("layerId", v.LayerID)
      .nonEmpty("points", v.Points)
      .nonEmpty("createdAt", v.CreatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFMindmapEdge& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("fromId", v.FromID).get("toId", v.ToID).get("layerId", v.LayerID)
      .get("points", v.Points).get("createdAt", v.CreatedAt)
      .ok();
}

// "pageNumber" and "pdfPageIndex" are separate values and both go through always, so neither has
// to be derived from the other when the item is read back.
core::OrderedJson ToJSON(const PDFCustomOutlineItem& v) {
  return Writer()
      .always("id", v.ID)
      .always("title", v.Title)
      .always("pageNumber", v.PageNumber)
      .nonEmpty("level", v.Level)
      .nonEmpty("printedPage", v.PrintedPage)
      .always("pdfPageIndex", v.PDFPageIndex)
      .nonEmpty("y", v.Y)
      .nonEmpty("confidence", v.Confidence)
      .nonEmpty("locateConfidence", v.LocateConfidence)
      .nonEmpty("source", v.Source)
      .nonEmpty("sourceLineIndex", v.SourceLineIndex)
      .nonEmpty("locked", v.Locked)
      .nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFCustomOutlineItem& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("title", v.Title).get("pageNumber", v.PageNumber).get("level", v.Level)
      .get("printedPage", v.PrintedPage).get("pdfPageIndex", v.PDFPageIndex).get("y", v.Y)
      .get("confidence", v.Confidence).get("locateConfidence", v.LocateConfidence).get("source", v.Source)
      .get("sourceLineIndex", v.SourceLineIndex).get("locked", v.Locked).get("createdAt", v.CreatedAt)
      .get("updatedAt", v.UpdatedAt)
      .ok();
}

// The page goes through set, not through always as in a custom outline item: a cached item may
// have no page at all, and that must not turn into page 0.
core::OrderedJson ToJSON(const PDFOutlineCacheItem& v) {
  return Writer()
      .always("id", v.ID)
      .always("title", v.Title)
      .set("pageNumber", v.PageNumber)
      .nonEmpty("level", v.Level)
      .nonEmpty("source", v.Source)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFOutlineCacheItem& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("title", v.Title).get("pageNumber", v.PageNumber).get("level", v.Level)
      .get("source", v.Source)
      .ok();
}

// The signature goes through always, so a cache with a blank one still has the key. The items go
// through nonEmpty: a cache that found nothing and one without a list look the same in the file.
core::OrderedJson ToJSON(const PDFOutlineCache& v) {
  return Writer()
      .nonEmpty("schemaVersion", v.SchemaVersion)
      .always("signature", v.Signature)
      .nonEmpty("includeTextScan", v.IncludeTextScan)
      .nonEmpty("cachedAt", v.CachedAt)
      .nonEmpty("items", v.Items)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFOutlineCache& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("signature", v.Signature)
      .get("includeTextScan", v.IncludeTextScan).get("cachedAt", v.CachedAt).get("items", v.Items)
      .ok();
}

// A page entry of the cache below. It is far smaller than PDFTextLayerPageStatus, which has its
// own keys for source, reason and error.
core::OrderedJson ToJSON(const PDFOCRCachePage& v) {
  return Writer()
      .always("pageNumber", v.PageNumber)
      .nonEmpty("status", v.Status)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFOCRCachePage& v, std::string& err) {
  return Reader(j, err).get("pageNumber", v.PageNumber).get("status", v.Status).get("updatedAt", v.UpdatedAt).ok();
}

// The cache has a schema version and a fingerprint of its own, apart from those of the state that
// contains it, so it can be judged stale without touching the rest.
core::OrderedJson ToJSON(const PDFOCRCache& v) {
  return Writer()
      .nonEmpty("schemaVersion", v.SchemaVersion)
      .nonEmpty("fingerprint", v.Fingerprint)
      .nonEmpty("pages", v.Pages)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFOCRCache& v, std::string& err) {
  return Reader(j, err).get("schemaVersion", v.SchemaVersion).get("fingerprint", v.Fingerprint).get("pages", v.Pages).ok();
}

// Every key here goes through nonEmpty, so a page cache with nothing set becomes an empty object.
// PDFState writes the cache through set, which is what tells an empty cache from an absent one.
core::OrderedJson ToJSON(const PDFPageCache& v) {
  return Writer()
      .nonEmpty("schemaVersion", v.SchemaVersion)
      .nonEmpty("fingerprint", v.Fingerprint)
      .nonEmpty("pageCount", v.PageCount)
      .nonEmpty("dpi", v.DPI)
      .nonEmpty("coordSystem", v.CoordSystem)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFPageCache& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("fingerprint", v.Fingerprint).get("pageCount", v.PageCount)
      .get("dpi", v.DPI).get("coordSystem", v.CoordSystem).get("updatedAt", v.UpdatedAt)
      .ok();
}

// The two OCR switches go through set while "invertColors" goes through nonEmpty. For the
// switches, an explicit false has to be told apart from no choice made; for the colours, false and
// absent mean the same.
core::OrderedJson ToJSON(const PDFViewerState& v) {
  return Writer()
      .nonEmpty("schemaVersion", v.SchemaVersion)
      .nonEmpty("currentPage", v.CurrentPage)
      .nonEmpty("scale", v.Scale)
      .nonEmpty("scaleMode", v.ScaleMode)
      .nonEmpty("sideTab", v.SideTab)
      .nonEmpty("invertColors", v.InvertColors)
      .set("autoOcrEnabled", v.AutoOCREnabled)
      .set("ocrMixedPagesEnabled", v.OCRMixedPagesEnabled)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFViewerState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("currentPage", v.CurrentPage).get("scale", v.Scale)
      .get("scaleMode", v.ScaleMode).get("sideTab", v.SideTab).get("invertColors", v.InvertColors)
      .get("autoOcrEnabled", v.AutoOCREnabled).get("ocrMixedPagesEnabled", v.OCRMixedPagesEnabled)
      .get("updatedAt", v.UpdatedAt)
      .ok();
}

// All four sides go through always: a side of zero is a valid value, and leaving it out would make
// a partial crop look incomplete.
core::OrderedJson ToJSON(const PDFPageCrop& v) {
  return Writer().always("left", v.Left).always("right", v.Right).always("top", v.Top).always("bottom", v.Bottom).take();
}
bool DecodeJSON(const core::Json& j, PDFPageCrop& v, std::string& err) {
  return Reader(j, err).get("left", v.Left).get("right", v.Right).get("top", v.Top).get("bottom", v.Bottom).ok();
}

// The crop of a single page goes through set, so a page without its own crop is stored differently
// from one whose four sides are all zero.
core::OrderedJson ToJSON(const PDFPageObject& v) {
  return Writer()
      .always("id", v.ID)
      .nonEmpty("source", v.Source)
      .nonEmpty("sourcePage", v.SourcePage)
      .nonEmpty("kind", v.Kind)
      .nonEmpty("deleted", v.Deleted)
      .set("crop", v.Crop)
      .nonEmpty("inserted", v.Inserted)
      .nonEmpty("assetId", v.AssetID)
      .nonEmpty("width", v.Width)
      .nonEmpty("height", v.Height)
      .nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFPageObject& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("source", v.Source).get("sourcePage", v.SourcePage).get("kind", v.Kind)
      .get("deleted", v.Deleted).get("crop", v.Crop).get("inserted", v.Inserted).get("assetId", v.AssetID)
      .get("width", v.Width).get("height", v.Height).get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt)
      .ok();
}

// The order of the pages and the pages themselves are two separate lists. Nothing here compares
// them, so code that adds or removes a page has to update both before the state is written.
core::OrderedJson ToJSON(const PDFPageEditState& v) {
  return Writer()
      .nonEmpty("schemaVersion", v.SchemaVersion)
      .nonEmpty("pageOrder", v.PageOrder)
      .nonEmpty("pages", v.Pages)
      .set("globalCrop", v.GlobalCrop)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFPageEditState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("pageOrder", v.PageOrder).get("pages", v.Pages)
      .get("globalCrop", v.GlobalCrop).get("updatedAt", v.UpdatedAt)
      .ok();
}

// Id, operation and creation time go through always; the pages, the indices and the payload are
// optional, since not each operation needs them.
core::OrderedJson ToJSON(const PDFPageRevision& v) {
  return Writer()
      .always("id", v.ID)
      .always("op", v.Op)
      .nonEmpty("pageIds", v.PageIDs)
      .nonEmpty("fromIndex", v.FromIndex)
      .nonEmpty("toIndex", v.ToIndex)
      .nonEmpty("payload", v.Payload)
      .always("createdAt", v.CreatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFPageRevision& v, std::string& err) {
  return Reader(j, err)
      .get("id", v.ID).get("op", v.Op).get("pageIds", v.PageIDs).get("fromIndex", v.FromIndex)
      .get("toIndex", v.ToIndex).get("payload", v.Payload).get("createdAt", v.CreatedAt)
      .ok();
}

// The snapshot's format is defined with the note mind maps. This overload gives it the name the
// codec uses for the other records, so a list of snapshots can be a member of PDFState.
core::OrderedJson ToJSON(const NoteMindmapCardNoteDocumentSnapshot& v) {
  return NoteMindmapCardNoteDocumentSnapshotToJSON(v);
}
// The foreign decoder returns a result, which is turned into the convention used here: message in
// `err`, false returned. `v` is assigned on success alone, so a failed decode leaves it as it was.
bool DecodeJSON(const core::Json& j, NoteMindmapCardNoteDocumentSnapshot& v, std::string& err) {
  auto s = NoteMindmapCardNoteDocumentSnapshotFromJSON(j);
  if (!s) return err = s.error().message, false;
  v = std::move(*s);
  return true;
}

// The core writer puts this object under "data" in its envelope. "revision" is decimal text here,
// unlike the envelope's number. "name" and "fileName" go through always, so their keys remain
// after the strip functions have cleared them. "mindmapEdges" goes through nonEmpty: the empty
// list the writer filled in is left out of the file, and LoadPDFState fills it in again.
core::OrderedJson ToJSON(const PDFState& v) {
  return Writer()
      .always("schemaVersion", v.SchemaVersion)
      .always("resourceId", v.ResourceID)
      .nonEmpty("fingerprint", v.Fingerprint)
      .nonEmpty("revision", v.Revision)
      .nonEmpty("viewerStateId", v.ViewerStateID)
      .nonEmpty("outlineStateId", v.OutlineStateID)
      .nonEmpty("createdAt", v.CreatedAt)
      .always("updatedAt", v.UpdatedAt)
      .nonEmpty("docId", v.DocID)
      .always("name", v.Name)
      .always("fileName", v.FileName)
      .nonEmpty("originalName", v.OriginalName)
      .nonEmpty("properties", v.Properties)
      .always("annotations", v.Annotations)
      .always("excerpts", v.Excerpts)
      .always("ocrStatus", v.OCRStatus)
      .always("textLayerStatus", v.TextLayerStatus)
      .set("mindmapRoot", v.MindmapRoot)
      .nonEmpty("mindmapRootTitle", v.MindmapRootTitle)
      .nonEmpty("mindmapLayout", v.MindmapLayout)
      .nonEmpty("mindmapLayers", v.MindmapLayers)
      .nonEmpty("mindmapEdges", v.MindmapEdges)
      .nonEmpty("cardNoteDocuments", v.CardNoteDocuments)
      .nonEmpty("activeLayerId", v.ActiveLayerID)
      .nonEmpty("defaultParentId", v.DefaultParentID)
      .nonEmpty("customOutline", v.CustomOutline)
      .set("outlineCache", v.OutlineCache)
      .set("ocrCache", v.OCRCache)
      .set("pageCache", v.PageCache)
      .nonEmpty("textCacheVersion", v.TextCacheVersion)
      .set("viewerState", v.ViewerState)
      .set("pageEdit", v.PageEdit)
      .nonEmpty("pageRevisions", v.PageRevisions)
      .take();
}
// Serves the "data" of an envelope and a bare state file alike. Lists missing from the JSON are
// not filled in here; LoadPDFState does that afterwards, so a caller that decodes directly has to
// expect absent ones.
bool DecodeJSON(const core::Json& j, PDFState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("resourceId", v.ResourceID).get("fingerprint", v.Fingerprint)
      .get("revision", v.Revision).get("viewerStateId", v.ViewerStateID).get("outlineStateId", v.OutlineStateID)
      .get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt).get("docId", v.DocID).get("name", v.Name)
      .get("fileName", v.FileName).get("originalName", v.OriginalName).get("properties", v.Properties)
      .get("annotations", v.Annotations).get("excerpts", v.Excerpts).get("ocrStatus", v.OCRStatus)
      .get("textLayerStatus", v.TextLayerStatus).get("mindmapRoot", v.MindmapRoot)
      .get("mindmapRootTitle", v.MindmapRootTitle).get("mindmapLayout", v.MindmapLayout)
      .get("mindmapLayers", v.MindmapLayers).get("mindmapEdges", v.MindmapEdges)
      .get("cardNoteDocuments", v.CardNoteDocuments).get("activeLayerId", v.ActiveLayerID)
      .get("defaultParentId", v.DefaultParentID).get("customOutline", v.CustomOutline)
      .get("outlineCache", v.OutlineCache).get("ocrCache", v.OCRCache).get("pageCache", v.PageCache)
      .get("textCacheVersion", v.TextCacheVersion).get("viewerState", v.ViewerState)
      .get("pageEdit", v.PageEdit).get("pageRevisions", v.PageRevisions)
      .ok();
}

// "mindmapId" has to stay ahead of "nodes": the loader that leaves out the default store's nodes
// can skip them only when it already knows which store it is in. The three lists go through
// always, so an empty store still shows all of them.
core::OrderedJson ToJSON(const PDFMindmapStore& v) {
  return Writer()
      .always("mindmapId", v.MindmapID)
      .always("resourceId", v.ResourceID)
      .set("entityRef", v.Ref)
      .always("nodes", v.Nodes)
      .always("edges", v.Edges)
      .always("layers", v.Layers)
      .always("revision", v.Revision)
      .nonEmpty("createdAt", v.CreatedAt)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
// The nodes are whole annotations, so a large mind map spends most of its decoding time in the
// annotation decoder.
bool DecodeJSON(const core::Json& j, PDFMindmapStore& v, std::string& err) {
  return Reader(j, err)
      .get("mindmapId", v.MindmapID).get("resourceId", v.ResourceID).get("entityRef", v.Ref)
      .get("nodes", v.Nodes).get("edges", v.Edges).get("layers", v.Layers).get("revision", v.Revision)
      .get("createdAt", v.CreatedAt).get("updatedAt", v.UpdatedAt)
      .ok();
}

// Holds the named stores and, beside them, root, title, layout, layers and edges under the same
// keys as in PDFState. The top-level layers and edges can stand for a default store that is not in
// the list; normalizePDFMindmapStores builds it from them.
core::OrderedJson ToJSON(const PDFMindmapState& v) {
  return Writer()
      .always("schemaVersion", v.SchemaVersion)
      .always("resourceId", v.ResourceID)
      .nonEmpty("mindmaps", v.Mindmaps)
      .nonEmpty("revision", v.Revision)
      .set("mindmapRoot", v.MindmapRoot)
      .nonEmpty("mindmapRootTitle", v.MindmapRootTitle)
      .nonEmpty("mindmapLayout", v.MindmapLayout)
      .nonEmpty("mindmapLayers", v.MindmapLayers)
      .nonEmpty("mindmapEdges", v.MindmapEdges)
      .nonEmpty("activeLayerId", v.ActiveLayerID)
      .nonEmpty("defaultParentId", v.DefaultParentID)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
// Both forms are read as they are found. Turning older top-level layers and edges into a store is
// left to the normalising step, so a freshly decoded state may have no stores.
bool DecodeJSON(const core::Json& j, PDFMindmapState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("resourceId", v.ResourceID).get("mindmaps", v.Mindmaps)
      .get("revision", v.Revision).get("mindmapRoot", v.MindmapRoot).get("mindmapRootTitle", v.MindmapRootTitle)
      .get("mindmapLayout", v.MindmapLayout).get("mindmapLayers", v.MindmapLayers)
      .get("mindmapEdges", v.MindmapEdges).get("activeLayerId", v.ActiveLayerID)
      .get("defaultParentId", v.DefaultParentID).get("updatedAt", v.UpdatedAt)
      .ok();
}

// The custom outline and its cache use the same keys as in PDFState, where they are dropped from
// the header form of the core file; this record is where they are kept instead.
core::OrderedJson ToJSON(const PDFOutlineState& v) {
  return Writer()
      .always("schemaVersion", v.SchemaVersion)
      .always("resourceId", v.ResourceID)
      .nonEmpty("customOutline", v.CustomOutline)
      .set("outlineCache", v.OutlineCache)
      .nonEmpty("revision", v.Revision)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
bool DecodeJSON(const core::Json& j, PDFOutlineState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("resourceId", v.ResourceID)
      .get("customOutline", v.CustomOutline).get("outlineCache", v.OutlineCache).get("revision", v.Revision)
      .get("updatedAt", v.UpdatedAt)
      .ok();
}

core::OrderedJson ToJSON(const PDFPropertiesState& v) {
  // Whatever is not an object, such as the null a cleared table holds, is written as {}, so the
  // file has an object under "properties" in all cases.
  return Writer()
      .always("schemaVersion", v.SchemaVersion)
      .always("resourceId", v.ResourceID)
      .always("properties", v.Properties.is_object() ? v.Properties : core::Json::object())
      .nonEmpty("revision", v.Revision)
      .nonEmpty("updatedAt", v.UpdatedAt)
      .take();
}
// Does not repeat the writer's object check: the value found under "properties" is passed on as
// the Reader delivers it, and a caller that needs a table has to test for one.
bool DecodeJSON(const core::Json& j, PDFPropertiesState& v, std::string& err) {
  return Reader(j, err)
      .get("schemaVersion", v.SchemaVersion).get("resourceId", v.ResourceID).get("properties", v.Properties)
      .get("revision", v.Revision).get("updatedAt", v.UpdatedAt)
      .ok();
}

}  // namespace tarnwick::filesys
