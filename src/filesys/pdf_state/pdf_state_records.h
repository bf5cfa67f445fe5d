// The records of a PDF's reading state, with their JSON forms: the state itself, the
// annotations (also the nodes of the PDF's mind maps) with their nested parts, and the
// records of the mind-map, outline and properties sidecars.
//
// JSON rules, written into each field's comment where they are not "non-empty":
// - keys come out in the declared order; "always" keys are written whatever they hold,
//   the others only when non-empty (text, list, table), non-zero (number) or true (flag);
// - std::optional marks a value that can be absent, which is not the same as zero: an
//   optional record or flag is written whenever it is set;
// - List<T> is a list that can be absent: an absent "always" list is written as null,
//   an empty one as [] (several writers turn absent lists into empty ones on purpose);
// - Table is a free JSON object (generic map, keys in byte order), absent when null.
// Decoding is strict about types (a mistyped key fails the record) and ignores unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/note_mindmaps.h"

namespace tarnwick::filesys {

template <class T>
using List = std::optional<std::vector<T>>;
using Table = core::Json;  // null (absent) or an object

struct EntityRef {
  std::string EntityType;  // always
  std::string EntityID;    // always
  std::string ResourceID;
  int64_t PageNumber = 0;
  std::string Label;
  bool operator==(const EntityRef&) const = default;
};

struct PDFAnnotationRect {
  double X = 0, Y = 0, Width = 0, Height = 0;  // always
  bool operator==(const PDFAnnotationRect&) const = default;
};
struct PDFAnnotationRectX {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;  // always
  bool operator==(const PDFAnnotationRectX&) const = default;
};
struct PDFAnnotationQuad {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, X3 = 0, Y3 = 0, X4 = 0, Y4 = 0;  // always
  bool operator==(const PDFAnnotationQuad&) const = default;
};
struct PDFAnnotationPoint {
  double X = 0, Y = 0;  // always
  bool operator==(const PDFAnnotationPoint&) const = default;
};
struct PDFAnnotationComment {
  std::string ID, Text, CreatedAt;  // always
  std::string UpdatedAt;
  bool operator==(const PDFAnnotationComment&) const = default;
};
struct PDFAnnotationTag {
  std::string Name;  // always
  std::string Color;
  bool operator==(const PDFAnnotationTag&) const = default;
};

struct PDFAnnotationGeometry {
  PDFAnnotationRect Rect;  // always
  List<PDFAnnotationRectX> Rects;
  List<PDFAnnotationQuad> Quads;
  List<PDFAnnotationPoint> Points;
  PDFAnnotationRectX AnchorRect;  // always
  bool operator==(const PDFAnnotationGeometry&) const = default;
};
struct PDFAnnotationContent {
  std::string Title, Excerpt, Note, NoteDocID, NoteDocTitle, Translation;
  List<PDFAnnotationComment> Comments;
  List<PDFAnnotationTag> Tags;
  std::string Color, ImageRef;
  int64_t ImageWidth = 0, ImageHeight = 0;
  std::string ImageHash, ViewMode;
  bool operator==(const PDFAnnotationContent&) const = default;
};
struct PDFAnnotationGraph {
  std::string ParentID, LayerID;
  double MapX = 0, MapY = 0;
  bool Submap = false, Detached = false;
  std::string BracketID;
  List<std::string> SummaryFor;
  std::optional<EntityRef> Ref;  // "entityRef", when set
  bool MindmapOnly = false;
  bool operator==(const PDFAnnotationGraph&) const = default;
};
struct PDFAnnotationMeta {
  std::string CreatedAt, UpdatedAt;
  int64_t Revision = 0;
  std::string Source;
  bool Deleted = false;
  Table Metadata;
  bool PDFOnly = false;
  bool operator==(const PDFAnnotationMeta&) const = default;
};

// One annotation. The index keeps the same record (its form has no note document revision
// fields and no quads: the conversions clear them).
struct PDFAnnotation {
  std::string ID;  // always
  std::string ResourceID;
  std::optional<EntityRef> Ref;  // "entityRef", when set
  std::string LayerID;
  std::string Kind;        // always
  int64_t PageNumber = 0;  // always
  std::optional<PDFAnnotationGeometry> Geometry;
  std::optional<PDFAnnotationContent> Content;
  std::optional<PDFAnnotationGraph> Graph;
  std::optional<PDFAnnotationMeta> Meta;
  PDFAnnotationRect Rect;  // always
  List<PDFAnnotationRectX> Rects;
  List<PDFAnnotationQuad> Quads;
  PDFAnnotationRectX AnchorRect;    // always
  List<PDFAnnotationPoint> Points;  // always
  std::string Title;                // always
  std::string Excerpt, ImageData, ImageRef;
  int64_t ImageWidth = 0, ImageHeight = 0;
  std::string ImageHash, ViewMode;
  std::string Note;  // always
  std::string NoteDocID, NoteDocTitle, NoteDocRevision, NoteDocUpdatedAt, Translation;
  List<PDFAnnotationComment> Comments;
  List<PDFAnnotationTag> Tags;
  std::string Color, ParentID;
  double MapX = 0, MapY = 0;
  bool Submap = false, Detached = false;
  std::string BracketID;
  bool PDFOnly = false, MindmapOnly = false;
  List<std::string> SummaryFor;
  Table Metadata;
  int64_t Revision = 0;
  bool Deleted = false;
  std::string CreatedAt, UpdatedAt;
  bool operator==(const PDFAnnotation&) const = default;
};

// Takes off the four nested parts, which repeat flat fields: the flat form alone.
inline void DropPDFAnnotationParts(PDFAnnotation& a) {
  a.Geometry.reset();
  a.Content.reset();
  a.Graph.reset();
  a.Meta.reset();
}

struct PDFSourceRef {
  std::string ResourceID;  // always
  int64_t Page = 0;        // always
  List<PDFAnnotationRectX> Rects;
  List<PDFAnnotationQuad> Quads;
  std::string Text;
  Table Metadata;
  bool operator==(const PDFSourceRef&) const = default;
};
struct PDFExcerpt {
  std::string ID;  // always
  std::string ResourceID;
  int64_t PageNumber = 0;  // always
  List<PDFAnnotationRectX> Rects;
  List<PDFAnnotationQuad> Quads;
  std::string Text;
  std::optional<PDFSourceRef> SourceRef;
  std::string CreatedAt, UpdatedAt;
  bool operator==(const PDFExcerpt&) const = default;
};
struct PDFTextLayerPageStatus {
  int64_t PageNumber = 0;  // always
  std::string Status, Source, Reason, NativeTextStatus, OCRStatus, FinalTextSource;
  int64_t UpdatedAt = 0;
  std::string Error;
  bool operator==(const PDFTextLayerPageStatus&) const = default;
};
using PDFPageStatusTable = std::optional<std::map<std::string, PDFTextLayerPageStatus>>;

struct PDFMindmapRootPosition {
  double X = 0, Y = 0;  // always
  bool operator==(const PDFMindmapRootPosition&) const = default;
};
struct PDFMindmapLayer {
  std::string ID, Name;  // always
  std::string CreatedAt;
  bool operator==(const PDFMindmapLayer&) const = default;
};
struct PDFMindmapEdge {
  std::string ID, FromID, ToID;  // always
  std::string LayerID;
  List<PDFAnnotationPoint> Points;
  std::string CreatedAt;
  bool operator==(const PDFMindmapEdge&) const = default;
};

struct PDFCustomOutlineItem {
  std::string ID, Title;   // always
  int64_t PageNumber = 0;  // always
  int64_t Level = 0, PrintedPage = 0;
  int64_t PDFPageIndex = 0;  // always
  double Y = 0, Confidence = 0, LocateConfidence = 0;
  std::string Source;
  int64_t SourceLineIndex = 0;
  bool Locked = false;
  std::string CreatedAt, UpdatedAt;
  bool operator==(const PDFCustomOutlineItem&) const = default;
};
struct PDFOutlineCacheItem {
  std::string ID, Title;  // always
  std::optional<int64_t> PageNumber;
  int64_t Level = 0;
  std::string Source;
  bool operator==(const PDFOutlineCacheItem&) const = default;
};
struct PDFOutlineCache {
  int64_t SchemaVersion = 0;
  std::string Signature;  // always
  bool IncludeTextScan = false;
  std::string CachedAt;
  List<PDFOutlineCacheItem> Items;
  bool operator==(const PDFOutlineCache&) const = default;
};
struct PDFOCRCachePage {
  int64_t PageNumber = 0;  // always
  std::string Status;
  int64_t UpdatedAt = 0;
  bool operator==(const PDFOCRCachePage&) const = default;
};
struct PDFOCRCache {
  int64_t SchemaVersion = 0;
  std::string Fingerprint;
  std::optional<std::map<std::string, PDFOCRCachePage>> Pages;
  bool operator==(const PDFOCRCache&) const = default;
};
struct PDFPageCache {
  int64_t SchemaVersion = 0;
  std::string Fingerprint;
  int64_t PageCount = 0, DPI = 0;
  std::string CoordSystem;
  int64_t UpdatedAt = 0;
  bool operator==(const PDFPageCache&) const = default;
};

struct PDFViewerState {
  int64_t SchemaVersion = 0, CurrentPage = 0;
  double Scale = 0;
  std::string ScaleMode, SideTab;
  bool InvertColors = false;
  std::optional<bool> AutoOCREnabled;        // "autoOcrEnabled", when set
  std::optional<bool> OCRMixedPagesEnabled;  // "ocrMixedPagesEnabled", when set
  std::string UpdatedAt;
  bool operator==(const PDFViewerState&) const = default;
};

struct PDFPageCrop {
  double Left = 0, Right = 0, Top = 0, Bottom = 0;  // always
  bool operator==(const PDFPageCrop&) const = default;
};
struct PDFPageObject {
  std::string ID;  // always
  std::string Source;
  int64_t SourcePage = 0;
  std::string Kind;
  bool Deleted = false;
  std::optional<PDFPageCrop> Crop;
  bool Inserted = false;
  std::string AssetID;
  double Width = 0, Height = 0;
  std::string CreatedAt, UpdatedAt;
  bool operator==(const PDFPageObject&) const = default;
};
struct PDFPageEditState {
  int64_t SchemaVersion = 0;
  List<std::string> PageOrder;
  List<PDFPageObject> Pages;
  std::optional<PDFPageCrop> GlobalCrop;
  std::string UpdatedAt;
  bool operator==(const PDFPageEditState&) const = default;
};
struct PDFPageRevision {
  std::string ID, Op;  // always
  List<std::string> PageIDs;
  int64_t FromIndex = 0, ToIndex = 0;
  Table Payload;
  std::string CreatedAt;  // always
  bool operator==(const PDFPageRevision&) const = default;
};

// The reading state of one PDF. The first eight fields are its header.
struct PDFState {
  int64_t SchemaVersion = 0;  // always
  std::string ResourceID;     // always
  std::string Fingerprint;
  std::string Revision;  // decimal text of the core file's revision
  std::string ViewerStateID, OutlineStateID;
  std::string CreatedAt;
  std::string UpdatedAt;  // always
  std::string DocID;
  std::string Name, FileName;  // always
  std::string OriginalName;
  Table Properties;
  List<PDFAnnotation> Annotations;  // always
  List<PDFExcerpt> Excerpts;        // always
  PDFPageStatusTable OCRStatus;        // always ("ocrStatus")
  PDFPageStatusTable TextLayerStatus;  // always
  std::optional<PDFMindmapRootPosition> MindmapRoot;
  std::string MindmapRootTitle, MindmapLayout;
  List<PDFMindmapLayer> MindmapLayers;
  List<PDFMindmapEdge> MindmapEdges;
  List<NoteMindmapCardNoteDocumentSnapshot> CardNoteDocuments;
  std::string ActiveLayerID, DefaultParentID;
  List<PDFCustomOutlineItem> CustomOutline;
  std::optional<PDFOutlineCache> OutlineCache;
  std::optional<PDFOCRCache> OCRCache;
  std::optional<PDFPageCache> PageCache;
  int64_t TextCacheVersion = 0;
  std::optional<PDFViewerState> ViewerState;
  std::optional<PDFPageEditState> PageEdit;
  List<PDFPageRevision> PageRevisions;
};

// --- sidecar records ---------------------------------------------------------------------

struct PDFMindmapStore {
  std::string MindmapID;   // always; "default" for the PDF's default map
  std::string ResourceID;  // always
  std::optional<EntityRef> Ref;
  List<PDFAnnotation> Nodes;      // always
  List<PDFMindmapEdge> Edges;     // always
  List<PDFMindmapLayer> Layers;   // always
  int64_t Revision = 0;           // always
  std::string CreatedAt, UpdatedAt;
};
struct PDFMindmapState {
  int64_t SchemaVersion = 0;  // always
  std::string ResourceID;     // always
  List<PDFMindmapStore> Mindmaps;
  int64_t Revision = 0;
  std::optional<PDFMindmapRootPosition> MindmapRoot;
  std::string MindmapRootTitle, MindmapLayout;
  List<PDFMindmapLayer> MindmapLayers;
  List<PDFMindmapEdge> MindmapEdges;
  std::string ActiveLayerID, DefaultParentID;
  std::string UpdatedAt;
};
struct PDFOutlineState {
  int64_t SchemaVersion = 0;  // always
  std::string ResourceID;     // always
  List<PDFCustomOutlineItem> CustomOutline;
  std::optional<PDFOutlineCache> OutlineCache;
  std::string Revision;  // stored as received
  std::string UpdatedAt;
};
struct PDFPropertiesState {
  int64_t SchemaVersion = 0;  // always
  std::string ResourceID;     // always
  Table Properties;           // always, {} when empty
  int64_t Revision = 0;
  std::string UpdatedAt;
};

// --- JSON --------------------------------------------------------------------------------

#define TARNWICK_PDF_RECORD(T)              \
  core::OrderedJson ToJSON(const T& v);     \
  bool DecodeJSON(const core::Json& j, T& out, std::string& err);
TARNWICK_PDF_RECORD(EntityRef)
TARNWICK_PDF_RECORD(PDFAnnotationRect)
TARNWICK_PDF_RECORD(PDFAnnotationRectX)
TARNWICK_PDF_RECORD(PDFAnnotationQuad)
TARNWICK_PDF_RECORD(PDFAnnotationPoint)
TARNWICK_PDF_RECORD(PDFAnnotationComment)
TARNWICK_PDF_RECORD(PDFAnnotationTag)
TARNWICK_PDF_RECORD(PDFAnnotationGeometry)
TARNWICK_PDF_RECORD(PDFAnnotationContent)
TARNWICK_PDF_RECORD(PDFAnnotationGraph)
TARNWICK_PDF_RECORD(PDFAnnotationMeta)
TARNWICK_PDF_RECORD(PDFAnnotation)
TARNWICK_PDF_RECORD(PDFSourceRef)
TARNWICK_PDF_RECORD(PDFExcerpt)
TARNWICK_PDF_RECORD(PDFTextLayerPageStatus)
TARNWICK_PDF_RECORD(PDFMindmapRootPosition)
TARNWICK_PDF_RECORD(PDFMindmapLayer)
TARNWICK_PDF_RECORD(PDFMindmapEdge)
TARNWICK_PDF_RECORD(PDFCustomOutlineItem)
TARNWICK_PDF_RECORD(PDFOutlineCacheItem)
TARNWICK_PDF_RECORD(PDFOutlineCache)
TARNWICK_PDF_RECORD(PDFOCRCachePage)
TARNWICK_PDF_RECORD(PDFOCRCache)
TARNWICK_PDF_RECORD(PDFPageCache)
TARNWICK_PDF_RECORD(PDFViewerState)
TARNWICK_PDF_RECORD(PDFPageCrop)
TARNWICK_PDF_RECORD(PDFPageObject)
TARNWICK_PDF_RECORD(PDFPageEditState)
TARNWICK_PDF_RECORD(PDFPageRevision)
TARNWICK_PDF_RECORD(PDFState)
TARNWICK_PDF_RECORD(PDFMindmapStore)
TARNWICK_PDF_RECORD(PDFMindmapState)
TARNWICK_PDF_RECORD(PDFOutlineState)
TARNWICK_PDF_RECORD(PDFPropertiesState)
TARNWICK_PDF_RECORD(NoteMindmapCardNoteDocumentSnapshot)
#undef TARNWICK_PDF_RECORD

// The JSON text of an annotation's record written straight from its fields, without the
// tree ToJSON builds: the same bytes core's writer gives for that tree.
enum class PDFRecordTextLayout {
  kCompact,   // EncodeJSON(ToJSON(v))
  kIndented,  // TryAppendJSONIndentAt(out, ToJSON(v), level)
  // The history's canonical form of the annotation's flat fields (nested parts dropped):
  // TryAppendJSONIndentAt of ToSortedJSON(ToJSON(flat)) with the volatile keys dropped.
  kHistory,
};
// Appends the text and gives the levels it opened ("{}" is 1); nothing where the text
// written this way could differ from the tree's, or the tree's writer refuses it or cuts
// it short (NaN or infinities, nesting too deep where it stands, invalid UTF-8 in the
// history's form): what was appended is then of no use, and the caller writes the tree.
std::optional<int> AppendPDFAnnotationText(std::string& out, const PDFAnnotation& a, PDFRecordTextLayout layout,
                                           int level = 0);
// The compact text of a value of the annotation's records (a record, or a list of them;
// defined for the values the annotation index stores as JSON columns): EncodeJSON(enc(v)),
// written directly.
template <class T>
std::string PDFRecordCompactText(const T& v);

// Decodes one record from JSON text or a value; failures carry code kInvalid.
template <class T>
core::Result<T> DecodePDFRecord(const core::Json& j) {
  T out{};
  std::string err;
  if (!DecodeJSON(j, out, err)) return core::Fail("json: " + err, std::string(core::kInvalid));
  return out;
}
template <class T>
core::Result<T> DecodePDFRecordText(std::string_view text) {
  auto j = core::ParseJSON(text);
  if (!j) return core::Fail(j.error());
  return DecodePDFRecord<T>(*j);
}

}  // namespace tarnwick::filesys
