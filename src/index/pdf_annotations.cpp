#include "index/pdf_annotations.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/ids.h"
#include "core/quote.h"
#include "core/time_format.h"
#include "filesys/history/resource_history_timer.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/pdf_state/record_codec.h"
#include "index/catalogue_sql.h"
#include "index/event_bus.h"
#include "index/pdf_relations.h"
#include "index/resources.h"
#include "runtimeflags/flags.h"

namespace tarnwick::index {

using namespace filesys;

namespace {

constexpr const char* kColumns =
    "id, resource_id, layer_id, kind, page_number, rect_json, points_json, title, excerpt, image_data, "
    "image_ref, image_width, image_height, image_hash, view_mode, note, note_doc_id, note_doc_title, "
    "translation, comments_json, tags_json, color, parent_id, map_x, map_y, submap, detached, bracket_id, "
    "summary_for_json, pdf_only, mindmap_only, metadata_json, revision, deleted, created_at, updated_at, "
    "rects_json, anchor_rect_json";

// The JSON column's text, written without building its tree.
template <class T>
std::string jsonText(const T& v) {
  return filesys::PDFRecordCompactText(v);
}

// A JSON column's text into its field; text that does not decode leaves the zero value.
template <class T>
void fromJSONText(std::string_view text, T& out) {
  auto j = core::ParseJSON(text);
  if (!j || j->is_null()) return;
  std::string err;
  T v{};
  if (pdfcodec::dec(*j, v, err)) out = std::move(v);
}
template <class T>
void fromJSONColumn(const SQLite::Column& c, T& out) {
  if (!c.isNull()) fromJSONText(c.getString(), out);
}

std::string textColumn(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// One row; nothing when a column the row cannot do without is NULL.
std::optional<PDFAnnotation> readRow(SQLite::Statement& q) {
  for (int i : {1, 3, 4, 5, 6}) {
    if (q.getColumn(i).isNull()) return std::nullopt;
  }
  PDFAnnotation a;
  a.ID = textColumn(q.getColumn(0));
  a.ResourceID = textColumn(q.getColumn(1));
  a.LayerID = textColumn(q.getColumn(2));
  a.Kind = textColumn(q.getColumn(3));
  a.PageNumber = q.getColumn(4).getInt64();
  fromJSONColumn(q.getColumn(5), a.Rect);
  fromJSONColumn(q.getColumn(6), a.Points);
  a.Title = textColumn(q.getColumn(7));
  a.Excerpt = textColumn(q.getColumn(8));
  a.ImageData = textColumn(q.getColumn(9));
  a.ImageRef = textColumn(q.getColumn(10));
  a.ImageWidth = q.getColumn(11).getInt64();
  a.ImageHeight = q.getColumn(12).getInt64();
  a.ImageHash = textColumn(q.getColumn(13));
  a.ViewMode = textColumn(q.getColumn(14));
  a.Note = textColumn(q.getColumn(15));
  a.NoteDocID = textColumn(q.getColumn(16));
  a.NoteDocTitle = textColumn(q.getColumn(17));
  a.Translation = textColumn(q.getColumn(18));
  fromJSONColumn(q.getColumn(19), a.Comments);
  fromJSONColumn(q.getColumn(20), a.Tags);
  a.Color = textColumn(q.getColumn(21));
  a.ParentID = textColumn(q.getColumn(22));
  a.MapX = q.getColumn(23).getDouble();
  a.MapY = q.getColumn(24).getDouble();
  a.Submap = q.getColumn(25).getInt64() != 0;
  a.Detached = q.getColumn(26).getInt64() != 0;
  a.BracketID = textColumn(q.getColumn(27));
  fromJSONColumn(q.getColumn(28), a.SummaryFor);
  a.PDFOnly = q.getColumn(29).getInt64() != 0;
  a.MindmapOnly = q.getColumn(30).getInt64() != 0;
  fromJSONColumn(q.getColumn(31), a.Metadata);
  a.Revision = q.getColumn(32).isNull() ? 1 : q.getColumn(32).getInt64();
  a.Deleted = q.getColumn(33).getInt64() != 0;
  a.CreatedAt = textColumn(q.getColumn(34));
  a.UpdatedAt = textColumn(q.getColumn(35));
  fromJSONColumn(q.getColumn(36), a.Rects);
  fromJSONColumn(q.getColumn(37), a.AnchorRect);
  if (!a.Points) a.Points.emplace();
  if (!a.Tags) a.Tags.emplace();
  if (!a.Comments) a.Comments.emplace();
  if (!a.SummaryFor) a.SummaryFor.emplace();
  if (!a.Rects) a.Rects.emplace();
  if (!a.Metadata.is_object()) a.Metadata = core::Json::object();
  a.Ref = pdfAnnotationEntityRefFromMetadata(a.Metadata);
  return a;
}

// One column's value as bound or as stored.
using cell = std::variant<std::monostate, int64_t, double, std::string>;

cell textOrNil(const std::string& text) {
  if (core::TrimSpace(text).empty()) return std::monostate{};
  return text;
}

// The values of a row in column order, as the upsert binds them.
std::vector<cell> rowCells(const std::string& rid, const PDFAnnotation& a, const std::vector<PDFAnnotationTag>& tags,
                           const core::Json& metadata) {
  auto flag = [](bool b) { return cell(int64_t{b ? 1 : 0}); };
  return {a.ID,
          rid,
          textOrNil(a.LayerID),
          a.Kind,
          int64_t{a.PageNumber},
          jsonText(a.Rect),
          jsonText(a.Points.value_or(std::vector<PDFAnnotationPoint>{})),
          a.Title,
          a.Excerpt,
          a.ImageData,
          textOrNil(a.ImageRef),
          int64_t{a.ImageWidth},
          int64_t{a.ImageHeight},
          textOrNil(a.ImageHash),
          a.ViewMode,
          a.Note,
          textOrNil(a.NoteDocID),
          textOrNil(a.NoteDocTitle),
          a.Translation,
          jsonText(a.Comments),
          jsonText(tags),
          a.Color,
          textOrNil(a.ParentID),
          a.MapX,
          a.MapY,
          flag(a.Submap),
          flag(a.Detached),
          textOrNil(a.BracketID),
          jsonText(a.SummaryFor),
          flag(a.PDFOnly),
          flag(a.MindmapOnly),
          core::EncodeJSON(metadata),
          int64_t{a.Revision},
          flag(a.Deleted),
          a.CreatedAt,
          a.UpdatedAt,
          jsonText(a.Rects.value_or(std::vector<PDFAnnotationRectX>{})),
          jsonText(a.AnchorRect)};
}

// The stored values of the statement's row, in the same form.
std::vector<cell> storedCells(SQLite::Statement& q) {
  std::vector<cell> out;
  out.reserve(static_cast<std::size_t>(q.getColumnCount()));
  for (int i = 0; i < q.getColumnCount(); ++i) {
    const SQLite::Column c = q.getColumn(i);
    const int type = c.getType();
    if (type == SQLite::Null) {
      out.emplace_back(std::monostate{});
    } else if (type == SQLite::INTEGER) {
      out.emplace_back(c.getInt64());
    } else if (type == SQLite::FLOAT) {
      out.emplace_back(c.getDouble());
    } else {
      out.emplace_back(std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes())));
    }
  }
  return out;
}

constexpr std::size_t kMetadataColumn = 31;
constexpr std::size_t kUpdatedAtColumn = 35;

// Equal in every column but the time of the last write.
bool sameContent(const std::vector<cell>& stored, const std::vector<cell>& next) {
  if (stored.size() != next.size()) return false;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i != kUpdatedAtColumn && stored[i] != next[i]) return false;
  }
  return true;
}


// A row's cells packed into one text: each cell its kind and bytes, in column order. Two
// packings are equal exactly where the cells compare equal (a blob as the text of its bytes,
// -0 as 0); a NaN, equal to nothing, is marked. One allocation a row where the cells take
// some thirty: a save that reads a large set of stored rows holds them all at once.
class packedCells {
 public:
  static constexpr std::size_t kCells = 38;  // a row's columns; a longer packing equals nothing

  void clear() {
    bytes_.clear();
    count_ = 0;
    blobs_ = nans_ = 0;
  }
  void add(const cell& c) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            addNull();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            addInt(v);
          } else if constexpr (std::is_same_v<T, double>) {
            addDouble(v);
          } else {
            addText(v, false);
          }
        },
        c);
  }
  void addNull() { open('n'); }
  void addInt(int64_t v) {
    open('i');
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void addDouble(double v) {
    if (std::isnan(v)) nans_ |= bit(count_);
    if (v == 0) v = 0;  // -0 compares equal to 0
    open('d');
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void addText(std::string_view v, bool blob) {
    if (blob) blobs_ |= bit(count_);
    open('s');
    const auto n = static_cast<uint32_t>(v.size());
    bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
    bytes_.append(v);
  }
  // The statement's row, read as storedCells reads it: through the C interface, a save of a
  // large set reads too many columns for a wrapper object each.
  void addStored(sqlite3_stmt* st) {
    const int n = sqlite3_column_count(st);
    // Room for the whole row first: its texts are most of it. (Only a text or blob is asked
    // its size: asked of a number, SQLite converts it.)
    std::size_t room = bytes_.size();
    for (int i = 0; i < n; ++i) {
      const int type = sqlite3_column_type(st, i);
      room += 1 + sizeof(uint64_t);
      if (type == SQLITE_TEXT || type == SQLITE_BLOB) room += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    }
    bytes_.reserve(room);
    for (int i = 0; i < n; ++i) {
      const int type = sqlite3_column_type(st, i);
      if (type == SQLITE_NULL) {
        addNull();
      } else if (type == SQLITE_INTEGER) {
        addInt(sqlite3_column_int64(st, i));
      } else if (type == SQLITE_FLOAT) {
        addDouble(sqlite3_column_double(st, i));
      } else {
        const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, i))
                                            : sqlite3_column_blob(st, i);
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        addText(std::string_view(static_cast<const char*>(p), p ? bytes : 0), type == SQLITE_BLOB);
      }
    }
  }

  // Equal cells at `i`, stored alike: neither a blob nor a NaN.
  bool sameAt(const packedCells& o, std::size_t i) const {
    if (i >= count_ || i >= o.count_ || count_ > kCells || o.count_ > kCells ||
        ((blobs_ | o.blobs_ | nans_ | o.nans_) & bit(i)) != 0) {
      return false;
    }
    return cellBytes(i) == o.cellBytes(i);
  }
  // Equal in every cell but the one at `skip`.
  bool sameBut(const packedCells& o, std::size_t skip) const {
    if (count_ != o.count_ || count_ > kCells || ((nans_ | o.nans_) & ~bit(skip)) != 0) return false;
    if (skip >= count_) return bytes_ == o.bytes_;
    const std::string_view a(bytes_), b(o.bytes_);
    return a.substr(0, at_[skip]) == b.substr(0, o.at_[skip]) && a.substr(end(skip)) == b.substr(o.end(skip));
  }
  // NULL, or a numeric zero: COALESCE(cell, 0) = 0 as SQLite compares it.
  bool zeroOrNullAt(std::size_t i) const {
    if (i >= count_ || count_ > kCells) return false;
    const std::string_view c = cellBytes(i);
    if (c[0] == 'n') return true;
    if (c[0] == 'i') {
      int64_t v;
      std::memcpy(&v, c.data() + 1, sizeof v);
      return v == 0;
    }
    if (c[0] == 'd') {
      double v;
      std::memcpy(&v, c.data() + 1, sizeof v);
      return v == 0;
    }
    return false;
  }

 private:
  static uint64_t bit(std::size_t i) { return i < 64 ? uint64_t{1} << i : 0; }
  void open(char kind) {
    if (count_ < kCells) at_[count_] = static_cast<uint32_t>(bytes_.size());
    ++count_;
    bytes_ += kind;
  }
  std::size_t end(std::size_t i) const { return i + 1 < count_ ? at_[i + 1] : bytes_.size(); }
  std::string_view cellBytes(std::size_t i) const {
    return std::string_view(bytes_).substr(at_[i], end(i) - at_[i]);
  }

  std::string bytes_;
  std::array<uint32_t, kCells> at_{};
  std::size_t count_ = 0;
  uint64_t blobs_ = 0, nans_ = 0;
};

// The columns in order, by name.
const std::vector<std::string>& columnNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::string_view cols = kColumns;
    while (!cols.empty()) {
      auto comma = cols.find(", ");
      out.emplace_back(cols.substr(0, comma));
      cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 2);
    }
    return out;
  }();
  return names;
}

constexpr std::size_t kIDColumn = 0;
constexpr std::size_t kResourceIDColumn = 1;

const std::string& upsertSQL() {
  static const std::string sql = [] {
    std::string s = std::string("INSERT INTO pdf_annotations (") + kColumns + ") VALUES (?";
    for (std::size_t i = 1; i < columnNames().size(); ++i) s += ", ?";
    s += ") ON CONFLICT(resource_id, id) DO UPDATE SET ";
    bool first = true;
    for (std::size_t i = 0; i < columnNames().size(); ++i) {
      if (i == kIDColumn || i == kResourceIDColumn) continue;
      if (!first) s += ", ";
      first = false;
      s += columnNames()[i] + " = excluded." + columnNames()[i];
    }
    return s;
  }();
  return sql;
}

// The columns of the table's secondary indexes besides resource_id (which a row keeps):
// SQLite rewrites an index's entry for every row an UPDATE sets one of its columns in, even
// to the value it holds. A stored row's rewrite sets those of them whose value changes, and
// every other column.
constexpr std::size_t kIndexedColumns[] = {3 /* kind */, 4 /* page_number */, 16 /* note_doc_id */};
constexpr std::size_t kIndexedSets = std::size_t{1} << std::size(kIndexedColumns);

// Which indexed columns a rewrite of the stored row with `next` changes: a bit for each of
// kIndexedColumns whose stored value is not the one written, as SQLite would store it
// (equal values of another type, or a blob of the same bytes, differ).
std::size_t changedIndexedColumns(const packedCells& stored, const packedCells& next) {
  std::size_t out = 0;
  for (std::size_t bit = 0; bit < std::size(kIndexedColumns); ++bit) {
    if (!stored.sameAt(next, kIndexedColumns[bit])) out |= std::size_t{1} << bit;
  }
  return out;
}

// The UPDATE of a stored row (keyed by its PDF and id, bound last) that sets every column but
// the key, and of the indexed columns only those in `changed`. The row it leaves is the one
// the upsert leaves; its bound values are the row's cells in column order, the set ones.
struct rewriteStatement {
  std::string sql;
  std::vector<std::size_t> columns;  // the cells bound, in order
};
const rewriteStatement& rewriteOf(std::size_t changed) {
  static const std::vector<rewriteStatement> statements = [] {
    std::vector<rewriteStatement> out(kIndexedSets);
    for (std::size_t set = 0; set < kIndexedSets; ++set) {
      rewriteStatement& r = out[set];
      r.sql = "UPDATE pdf_annotations SET ";
      for (std::size_t i = 0; i < columnNames().size(); ++i) {
        if (i == kIDColumn || i == kResourceIDColumn) continue;
        const auto* at = std::find(std::begin(kIndexedColumns), std::end(kIndexedColumns), i);
        if (at != std::end(kIndexedColumns) &&
            (set & (std::size_t{1} << (at - std::begin(kIndexedColumns)))) == 0) {
          continue;
        }
        if (!r.columns.empty()) r.sql += ", ";
        r.sql += columnNames()[i] + " = ?";
        r.columns.push_back(i);
      }
      r.sql += " WHERE resource_id = ? AND id = ?";
      r.columns.push_back(kResourceIDColumn);
      r.columns.push_back(kIDColumn);
    }
    return out;
  }();
  return statements.at(changed);
}

// Binds a cell; a text without a copy of its own, so the cell must outlive the statement's
// step.
void bindCell(SQLite::Statement& q, int at, const cell& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          q.bind(at);
        } else if constexpr (std::is_same_v<T, std::string>) {
          q.bindNoCopy(at, v);
        } else {
          q.bind(at, v);
        }
      },
      c);
}

void bindRow(SQLite::Statement& q, const std::vector<cell>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) bindCell(q, static_cast<int>(i) + 1, cells[i]);
}

std::atomic<bool> g_rewrite_in_place{true};  // SetPDFAnnotationRewriteInPlaceForTest

// Writes the row's cells (`packed` as packedCells packs them): a stored row (`stored`) is
// rewritten in place without touching the entries of the indexes whose columns keep their
// values; a new one, or one the UPDATE finds no row for, goes through the upsert.

void writeRow(const IndexLease& lease, const std::vector<cell>& cells, const packedCells& packed,
              const packedCells* stored) {
  if (stored && g_rewrite_in_place.load(std::memory_order_relaxed)) {
    const rewriteStatement& r = rewriteOf(changedIndexedColumns(*stored, packed));
    auto update = lease.Prepare(r.sql);
    for (std::size_t k = 0; k < r.columns.size(); ++k) bindCell(*update, static_cast<int>(k) + 1, cells[r.columns[k]]);
    if (update->exec() > 0) return;
  }
  auto upsert = lease.Prepare(upsertSQL());
  bindRow(*upsert, cells);
  upsert->exec();
}

std::string cleanTag(std::string_view name) {
  std::string_view s = name;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return std::string(core::TrimSpace(s));
}

// A decoded row, shared read-only by every reader of its PDF's live rows.
using rowPtr = std::shared_ptr<const PDFAnnotation>;

// Which rows of a PDF a listing read: the connection's database, and the PDF's stamp
// (the schema's triggers move it on every change of the PDF's rows, whoever makes it;
// nothing before the first row of the PDF was written).
using rowsStamp = PDFAnnotationRowsStamp;

}  // namespace

PDFAnnotationRowsStamp ReadPDFAnnotationRowsStamp(const IndexLease& lease, const std::string& rid) {
  PDFAnnotationRowsStamp out;
  out.generation = ConnectionGeneration();
  auto q = lease.Prepare("SELECT id, version FROM pdf_annotation_stamps WHERE resource_id = ?");
  q->bind(1, rid);
  if (q->executeStep()) {
    out.id = q->getColumn(0).getInt64();
    out.version = q->getColumn(1).getInt64();
  }
  return out;
}

namespace {

// The listing's order, complete: newest creation first, then by page, then by id. Ids are
// unique within a PDF, so no two rows tie, and the rows of a set sorted in memory come out
// as the query orders them (text compared byte by byte, as SQLite's default collation does)
// as long as the three columns hold the types the save writes (orderedAsStored).
constexpr const char* kListingOrder = " ORDER BY created_at DESC, page_number, id";

bool listedBefore(const PDFAnnotation& a, const PDFAnnotation& b) {
  if (const int c = a.CreatedAt.compare(b.CreatedAt); c != 0) return c > 0;
  if (a.PageNumber != b.PageNumber) return a.PageNumber < b.PageNumber;
  return a.ID < b.ID;
}

// The statement's row holds its id and creation time as text and its page as an integer.
bool orderedAsStored(SQLite::Statement& q) {
  return q.getColumn(0).getType() == SQLite::TEXT && q.getColumn(4).getType() == SQLite::INTEGER &&
         q.getColumn(34).getType() == SQLite::TEXT;
}

bool trimmedID(const std::string& id) { return !id.empty() && core::TrimSpace(id).size() == id.size(); }

// The cells a whole-set save would write for a stored row handed back to it as it was read
// (after the state form's own normalisation: ids and kind trimmed, a blank layer "default").
// Nothing when that save would refuse the row or generate a value for it.
std::optional<std::vector<cell>> resavedCells(const std::string& rid, const PDFAnnotation& a) {
  if (!trimmedID(a.ID) || core::TrimSpace(a.Kind).size() != a.Kind.size() || !isPDFAnnotationKind(a.Kind) ||
      a.PageNumber < 1 || a.CreatedAt.empty() || a.Revision < 1 || core::TrimSpace(a.LayerID).empty() ||
      core::TrimSpace(a.LayerID).size() != a.LayerID.size()) {
    return std::nullopt;
  }
  const core::Json metadata = a.Ref ? metadataWithEntityRef(a.Metadata, *a.Ref) : a.Metadata;
  return rowCells(rid, a, normalizeAnnotationTags(a.Tags), metadata);
}

// The PDF's live rows as one listing read them, in the listing's order and by id. Built once
// and never changed: a save that changes rows makes a new one from it.
struct liveRows {
  std::vector<rowPtr> rows;
  PDFAnnotationSet set;
  // Live rows a whole-set save of this same set would write differently (or refuse, or mark
  // deleted because no listing reads them): while there are any, only a whole-set save
  // stores what it would.
  std::unordered_set<std::string> unsettled;
  // Live rows whose pdf_only is stored as neither NULL nor an integer: the table counts
  // them as SQL compares the value, which their decoded flag may not tell.
  std::unordered_set<std::string> odd_flags;
  std::size_t unreadable = 0;
  std::size_t bytes = 0;
};

// What one decoded row holds in memory, roughly: the record with its four parts, which
// repeat the flat fields, so its texts and lists about twice over, plus the allocator's
// share. A function of the row alone, so that a row taken out subtracts what it added.
std::size_t rowBytes(const PDFAnnotation& a) {
  std::size_t text = a.ID.size() + a.ResourceID.size() + a.LayerID.size() + a.Kind.size() + a.Title.size() +
                     a.Excerpt.size() + a.ImageData.size() + a.ImageRef.size() + a.ImageHash.size() +
                     a.ViewMode.size() + a.Note.size() + a.NoteDocID.size() + a.NoteDocTitle.size() +
                     a.Translation.size() + a.Color.size() + a.ParentID.size() + a.BracketID.size() +
                     a.CreatedAt.size() + a.UpdatedAt.size();
  if (a.Points) text += a.Points->size() * sizeof(PDFAnnotationPoint);
  if (a.Rects) text += a.Rects->size() * sizeof(PDFAnnotationRectX);
  if (a.Comments) {
    for (const auto& c : *a.Comments) text += sizeof(c) + c.ID.size() + c.Text.size() + 64;
  }
  if (a.Tags) {
    for (const auto& t : *a.Tags) text += sizeof(t) + t.Name.size() + t.Color.size() + 32;
  }
  if (a.SummaryFor) {
    for (const auto& x : *a.SummaryFor) text += sizeof(x) + x.size();
  }
  // A metadata table costs some hundred bytes per member.
  if (a.Metadata.is_object()) text += 256 * a.Metadata.size();
  return sizeof(PDFAnnotation) + sizeof(PDFAnnotationGeometry) + sizeof(PDFAnnotationContent) +
         sizeof(PDFAnnotationGraph) + sizeof(PDFAnnotationMeta) + 1024 + 2 * text;
}

// NULL, or a numeric zero: COALESCE(deleted, 0) = 0 as SQLite compares it.
bool zeroOrNullColumn(const SQLite::Column& c) {
  const int type = c.getType();
  if (type == SQLite::Null) return true;
  if (type == SQLite::INTEGER) return c.getInt64() == 0;
  if (type == SQLite::FLOAT) return c.getDouble() == 0.0;
  return false;
}

constexpr int kDeletedColumnIndex = 33;
constexpr std::size_t kPDFOnlyColumnIndex = 29;

std::size_t budgetFromEnvironment() {
  return runtimeflags::MegabytesOr("TARNWICK_PDF_ANNOTATION_CACHE_MB", kDefaultPDFAnnotationCacheBytes);
}

// The one cache of decoded annotation rows: each PDF's live rows under the stamp they stand
// for, shared by the listings, the live sets, the saves and every reader. Least recently
// used first out past the byte budget; a PDF not used for the idle time is dropped.
class liveRowsCache {
 public:
  std::shared_ptr<const liveRows> find(const std::string& rid, const rowsStamp& stamp) {
    std::lock_guard hold(mu_);
    auto it = entries_.find(rid);
    if (!on_ || it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
    it->second.used = std::chrono::steady_clock::now();
    touchLocked(it->second);
    return it->second.rows;
  }

  void put(const std::string& rid, const rowsStamp& stamp, std::shared_ptr<const liveRows> rows) {
    std::vector<std::shared_ptr<const liveRows>> dropped;  // freed outside the lock
    {
      std::lock_guard hold(mu_);
      if (!on_) return;
      dropLocked(rid, dropped);
      if (rows->bytes > budget_) return;
      entry& e = entries_[rid];
      e.stamp = stamp;
      e.rows = std::move(rows);
      e.used = std::chrono::steady_clock::now();
      e.order = order_.insert(order_.end(), rid);
      bytes_ += e.rows->bytes;
      while (bytes_ > budget_ && !order_.empty()) dropLocked(order_.front(), dropped);
      armIdleTimerLocked();
    }
  }

  void drop(const std::string& rid) {
    std::vector<std::shared_ptr<const liveRows>> dropped;
    std::lock_guard hold(mu_);
    dropLocked(rid, dropped);
  }

  void setBudget(std::size_t bytes) {
    std::vector<std::shared_ptr<const liveRows>> dropped;
    std::lock_guard hold(mu_);
    budget_ = bytes;
    while (bytes_ > budget_ && !order_.empty()) dropLocked(order_.front(), dropped);
  }
  void setOn(bool on) {
    std::lock_guard hold(mu_);
    on_ = on;
  }
  void setIdle(std::chrono::nanoseconds idle) {
    std::lock_guard hold(mu_);
    idle_ = idle;
    if (timer_) timer_->Stop();
    timer_.reset();
    armIdleTimerLocked();
  }
  std::size_t bytes() {
    std::lock_guard hold(mu_);
    return bytes_;
  }
  std::size_t pdfs() {
    std::lock_guard hold(mu_);
    return entries_.size();
  }

  // Drops the PDFs idle for longer than the idle time; arms itself again while any stay.
  void dropIdle() {
    std::vector<std::shared_ptr<const liveRows>> dropped;
    {
      std::lock_guard hold(mu_);
      timer_.reset();
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> idle;
      for (const auto& [rid, e] : entries_) {
        if (now - e.used >= idle_) idle.push_back(rid);
      }
      for (const std::string& rid : idle) dropLocked(rid, dropped);
      // One more round after the last PDF went, so that the trim follows its requests.
      trim_pending_ = !dropped.empty();
      armIdleTimerLocked();
    }
    // Freed memory goes back to the system, not only to the allocator's free lists: what
    // the dropped rows and the requests of the idle time left there.
    dropped.clear();
    malloc_trim(0);
  }

 private:
  struct entry {
    rowsStamp stamp;
    std::shared_ptr<const liveRows> rows;
    std::chrono::steady_clock::time_point used;
    std::list<std::string>::iterator order;
  };
  void touchLocked(entry& e) { order_.splice(order_.end(), order_, e.order); }
  void dropLocked(const std::string& rid, std::vector<std::shared_ptr<const liveRows>>& dropped) {
    auto it = entries_.find(rid);
    if (it == entries_.end()) return;
    bytes_ -= it->second.rows->bytes;
    order_.erase(it->second.order);
    dropped.push_back(std::move(it->second.rows));
    entries_.erase(it);
  }
  void armIdleTimerLocked() {
    if (timer_ || (entries_.empty() && !trim_pending_)) return;
    timer_ = filesys::OneShotTimer::Start(idle_ / 2 + std::chrono::milliseconds(1), [this] { dropIdle(); });
  }

  // Guards everything below. Only the timers' own lock is taken while it is held (arming the
  // idle timer); rows it drops are freed after it is released.
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  std::list<std::string> order_;  // least recently used first
  std::size_t bytes_ = 0;
  std::size_t budget_ = budgetFromEnvironment();
  std::chrono::nanoseconds idle_ = kPDFAnnotationCacheIdle;
  bool on_ = true;
  bool trim_pending_ = false;
  std::shared_ptr<filesys::OneShotTimer> timer_;
};

liveRowsCache& cache() {
  static auto* c = new liveRowsCache;  // outlives request threads and timers at exit
  return *c;
}

// The statement's row as the live rows hold it: decoded, hydrated, with whether a whole-set
// save would store it as it stands. Nothing for a row no listing reads.
struct readLiveRow {
  rowPtr row;
  bool settled = false;
  bool odd_flag = false;
  std::size_t bytes = 0;
};
std::optional<readLiveRow> readLive(const std::string& rid, SQLite::Statement& q) {
  std::optional<PDFAnnotation> a = readRow(q);
  if (!a) return std::nullopt;
  hydratePDFAnnotationStructuredFields(*a);
  const std::vector<cell> stored = storedCells(q);
  readLiveRow out;
  auto resaved = resavedCells(rid, *a);
  out.settled = resaved && sameContent(stored, *resaved) && orderedAsStored(q);
  const cell& pdf_only = stored.at(kPDFOnlyColumnIndex);
  out.odd_flag = !std::holds_alternative<std::monostate>(pdf_only) && !std::holds_alternative<int64_t>(pdf_only);
  out.bytes = rowBytes(*a);
  out.row = std::make_shared<const PDFAnnotation>(std::move(*a));
  return out;
}

// Whether the value reads back from its column as it was written.
bool readsBack(double x) { return std::isfinite(x) && !(x == 0 && std::signbit(x)); }
// In a JSON column, a double also written as its shortest form reads back; a -0 reads as 0.
bool readsBack(const PDFAnnotationRect& r) {
  return readsBack(r.X) && readsBack(r.Y) && readsBack(r.Width) && readsBack(r.Height);
}
bool readsBack(const PDFAnnotationRectX& r) {
  return readsBack(r.X1) && readsBack(r.Y1) && readsBack(r.X2) && readsBack(r.Y2);
}
bool readsBack(const PDFAnnotationPoint& p) { return readsBack(p.X) && readsBack(p.Y); }
// A text column keeps every byte but a NUL; a JSON one writes invalid UTF-8 as U+FFFD.
bool readsBackAsText(const std::string& s) { return s.find('\0') == std::string::npos; }
bool readsBack(const std::string& s) { return core::ValidUTF8(s); }
bool readsBack(const PDFAnnotationTag& t) { return readsBack(t.Name) && readsBack(t.Color); }
bool readsBack(const PDFAnnotationComment& c) {
  return readsBack(c.ID) && readsBack(c.Text) && readsBack(c.CreatedAt) && readsBack(c.UpdatedAt);
}
template <class T>
bool readsBack(const std::vector<T>& v) {
  return std::all_of(v.begin(), v.end(), [](const T& x) { return readsBack(x); });
}
template <class T>
bool readsBack(const std::optional<std::vector<T>>& v) {
  return !v || readsBack(*v);
}

// The row a listing reads back for the cells a save just wrote from `a` (normalised, with
// its stored tags and metadata), built from the values, as readRow and readLive would give
// it: no read and no JSON decoded. Nothing where reading could give another value than was
// written (a double that is -0 or not finite, a NUL in a text, invalid UTF-8 in a JSON
// column) or the row is not live; the caller reads those.
std::optional<readLiveRow> writtenLive(const std::string& rid, const PDFAnnotation& a,
                                       const std::vector<PDFAnnotationTag>& tags, const std::vector<cell>& cells) {
  if (a.Deleted || !readsBack(a.MapX) || !readsBack(a.MapY) || !readsBack(a.Rect) || !readsBack(a.AnchorRect) ||
      !readsBack(a.Points) || !readsBack(a.Rects) || !readsBack(a.Comments) || !readsBack(tags) ||
      !readsBack(a.SummaryFor)) {
    return std::nullopt;
  }
  for (const std::string* text :
       {&a.ID, &rid, &a.LayerID, &a.Kind, &a.Title, &a.Excerpt, &a.ImageData, &a.ImageRef, &a.ImageHash,
        &a.ViewMode, &a.Note, &a.NoteDocID, &a.NoteDocTitle, &a.Translation, &a.Color, &a.ParentID,
        &a.BracketID, &a.CreatedAt, &a.UpdatedAt}) {
    if (!readsBackAsText(*text)) return std::nullopt;
  }
  // A text written as NULL where it is blank reads as empty.
  auto orNil = [](const std::string& text) { return core::TrimSpace(text).empty() ? std::string() : text; };
  PDFAnnotation r;
  r.ID = a.ID;
  r.ResourceID = rid;
  r.LayerID = orNil(a.LayerID);
  r.Kind = a.Kind;
  r.PageNumber = a.PageNumber;
  r.Rect = a.Rect;
  r.Points = a.Points.value_or(std::vector<PDFAnnotationPoint>{});
  r.Title = a.Title;
  r.Excerpt = a.Excerpt;
  r.ImageData = a.ImageData;
  r.ImageRef = orNil(a.ImageRef);
  r.ImageWidth = a.ImageWidth;
  r.ImageHeight = a.ImageHeight;
  r.ImageHash = orNil(a.ImageHash);
  r.ViewMode = a.ViewMode;
  r.Note = a.Note;
  r.NoteDocID = orNil(a.NoteDocID);
  r.NoteDocTitle = orNil(a.NoteDocTitle);
  r.Translation = a.Translation;
  r.Comments = a.Comments.value_or(std::vector<PDFAnnotationComment>{});
  r.Tags = tags;
  r.Color = a.Color;
  r.ParentID = orNil(a.ParentID);
  r.MapX = a.MapX;
  r.MapY = a.MapY;
  r.Submap = a.Submap;
  r.Detached = a.Detached;
  r.BracketID = orNil(a.BracketID);
  r.SummaryFor = a.SummaryFor.value_or(std::vector<std::string>{});
  r.PDFOnly = a.PDFOnly;
  r.MindmapOnly = a.MindmapOnly;
  // A table is read back from its text: its numbers come back typed as the text reads.
  const std::string& metadata = std::get<std::string>(cells.at(kMetadataColumn));
  if (metadata != "null" && metadata != "{}") fromJSONText(metadata, r.Metadata);
  if (!r.Metadata.is_object()) r.Metadata = core::Json::object();
  r.Revision = a.Revision;
  r.CreatedAt = a.CreatedAt;
  r.UpdatedAt = a.UpdatedAt;
  r.Rects = a.Rects.value_or(std::vector<PDFAnnotationRectX>{});
  r.AnchorRect = a.AnchorRect;
  r.Ref = pdfAnnotationEntityRefFromMetadata(r.Metadata);
  hydratePDFAnnotationStructuredFields(r);
  readLiveRow out;
  // The id, the page and the creation time are bound as text, integer and text
  // (orderedAsStored), pdf_only as an integer.
  auto resaved = resavedCells(rid, r);
  out.settled = resaved && sameContent(cells, *resaved);
  out.bytes = rowBytes(r);
  out.row = std::make_shared<const PDFAnnotation>(std::move(r));
  return out;
}

void addLive(liveRows& live, readLiveRow r) {
  const std::string& id = r.row->ID;
  live.set.trimmed_ids = live.set.trimmed_ids && trimmedID(id);
  if (!r.settled) live.unsettled.insert(id);
  if (r.odd_flag) live.odd_flags.insert(id);
  live.bytes += r.bytes;
  live.set.rows.insert_or_assign(id, r.row);
  live.rows.push_back(std::move(r.row));
}

// The PDF's live rows read from the table, in the listing's order.
std::shared_ptr<const liveRows> readLiveRows(const IndexLease& lease, const std::string& rid) {
  auto q = lease.Prepare(std::string("SELECT ") + kColumns +
                         " FROM pdf_annotations WHERE resource_id = ? AND COALESCE(deleted, 0) = 0" +
                         kListingOrder);
  q->bind(1, rid);
  auto out = std::make_shared<liveRows>();
  while (q->executeStep()) {
    auto r = readLive(rid, *q);
    if (!r) {
      ++out->unreadable;
      continue;
    }
    out->set.listable = out->set.listable && orderedAsStored(*q);
    addLive(*out, std::move(*r));
  }
  out->set.rows.fold();
  return out;
}

// The live rows of the PDF: the cached ones while the PDF's stamp is theirs, else read (and
// cached under the stamp read before the rows: a change made after it moves it again).
core::Result<std::shared_ptr<const liveRows>> liveRowsOf(const std::string& rid) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::shared_ptr<const liveRows>> {
    const rowsStamp stamp = ReadPDFAnnotationRowsStamp(lease, rid);
    if (auto kept = cache().find(rid, stamp)) return kept;
    auto rows = readLiveRows(lease, rid);
    cache().put(rid, stamp, rows);
    return rows;
  });
}

// `before` with the rows a save wrote read back (live ones decoded, deleted ones gone): a
// set of the PDF's live rows as a listing would read them after the save. Nothing where
// the merged order could differ from the listing's.
// `written`: the rows the save wrote, by id, as they read back (writtenLive), where it could
// build them; the others are read.
std::shared_ptr<const liveRows> patchedLiveRows(const IndexLease& lease, const std::string& rid,
                                                const liveRows& before, const std::vector<std::string>& ids,
                                                std::unordered_map<std::string, readLiveRow>& written) {
  auto out = std::make_shared<liveRows>();
  out->set = before.set;
  out->unsettled = before.unsettled;
  out->odd_flags = before.odd_flags;
  out->unreadable = before.unreadable;
  out->bytes = before.bytes;
  std::unordered_set<const PDFAnnotation*> gone;
  auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM pdf_annotations WHERE resource_id = ? AND id = ?");
  std::vector<rowPtr> added;
  std::unordered_set<std::string> seen;  // a list may name an id twice
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    if (const rowPtr* row = out->set.rows.find(id)) {
      gone.insert(row->get());
      out->bytes -= std::min(out->bytes, rowBytes(**row));
      out->set.rows.erase(id);
    }
    out->unsettled.erase(id);
    out->odd_flags.erase(id);
    std::optional<readLiveRow> r;
    if (auto w = written.find(id); w != written.end()) {
      r = std::move(w->second);
    } else {
      q->reset();
      q->bind(1, rid);
      q->bind(2, id);
      if (!q->executeStep()) continue;
      const bool live = zeroOrNullColumn(q->getColumn(kDeletedColumnIndex));
      if (!live) continue;
      r = readLive(rid, *q);
      if (!r) {
        ++out->unreadable;
        continue;
      }
      out->set.listable = out->set.listable && orderedAsStored(*q);
    }
    out->set.trimmed_ids = out->set.trimmed_ids && trimmedID(r->row->ID);
    if (!r->settled) out->unsettled.insert(r->row->ID);
    if (r->odd_flag) out->odd_flags.insert(r->row->ID);
    out->bytes += r->bytes;
    out->set.rows.insert_or_assign(r->row->ID, r->row);
    added.push_back(std::move(r->row));
  }
  out->set.rows.foldWhenLarge();
  // The rows merged in memory come in the listing's order only where every row holds the
  // types the save writes; else the next listing reads them.
  if (!before.set.listable || !out->set.listable) return nullptr;
  // The rows kept, in order, merged with the rows added, sorted: a save that rewrote most of
  // the set costs a sort, not an insertion into the whole listing for each row.
  auto before_listed = [](const rowPtr& x, const rowPtr& y) { return listedBefore(*x, *y); };
  std::vector<rowPtr> kept;
  kept.reserve(before.rows.size());
  for (const rowPtr& a : before.rows) {
    if (!gone.contains(a.get())) kept.push_back(a);
  }
  std::stable_sort(added.begin(), added.end(), before_listed);
  out->rows.reserve(kept.size() + added.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
             std::back_inserter(out->rows), before_listed);
  return out;
}

}  // namespace

const PDFAnnotationsByID::Row* PDFAnnotationsByID::find(const std::string& id) const {
  if (auto it = changed_.find(id); it != changed_.end()) return &it->second;
  if (!base_ || removed_.contains(id)) return nullptr;
  auto it = base_->find(id);
  return it == base_->end() ? nullptr : &it->second;
}

const PDFAnnotationsByID::Row& PDFAnnotationsByID::at(const std::string& id) const {
  const Row* row = find(id);
  if (!row) throw std::out_of_range("no annotation " + id);
  return *row;
}

void PDFAnnotationsByID::forEach(const std::function<void(const std::string&, const Row&)>& f) const {
  if (base_) {
    for (const auto& [id, row] : *base_) {
      if (!removed_.contains(id) && !changed_.contains(id)) f(id, row);
    }
  }
  for (const auto& [id, row] : changed_) f(id, row);
}

void PDFAnnotationsByID::insert_or_assign(const std::string& id, Row row) {
  if (!contains(id)) ++size_;
  removed_.erase(id);
  changed_.insert_or_assign(id, std::move(row));
}

void PDFAnnotationsByID::erase(const std::string& id) {
  if (!contains(id)) return;
  --size_;
  changed_.erase(id);
  if (base_ && base_->contains(id)) removed_.insert(id);
}

void PDFAnnotationsByID::fold() {
  if (changed_.empty() && removed_.empty()) return;
  auto table = std::make_shared<Table>();
  table->reserve(size_);
  forEach([&](const std::string& id, const Row& row) { table->emplace(id, row); });
  base_ = std::move(table);
  changed_.clear();
  removed_.clear();
}

void PDFAnnotationsByID::foldWhenLarge() {
  if (changed_.size() + removed_.size() > (base_ ? base_->size() : 0) / 16 + 64) fold();
}

void SetPDFAnnotationCacheBudgetForTest(std::size_t bytes) {
  cache().setBudget(bytes == 0 ? budgetFromEnvironment() : bytes);
}
void SetPDFAnnotationCacheIdleForTest(std::chrono::nanoseconds idle) {
  cache().setIdle(idle.count() == 0 ? kPDFAnnotationCacheIdle : idle);
}
void SetPDFAnnotationCacheForTest(bool on) { cache().setOn(on); }
void SetPDFAnnotationRewriteInPlaceForTest(bool on) { g_rewrite_in_place.store(on); }
std::size_t PDFAnnotationCacheBytes() { return cache().bytes(); }
std::size_t PDFAnnotationCachePDFs() { return cache().pdfs(); }

core::Result<std::vector<PDFAnnotation>> ListPDFAnnotations(std::string_view resource_id) {
  auto live = liveRowsOf(std::string(core::TrimSpace(resource_id)));
  if (!live) return core::Fail(live.error());
  std::vector<PDFAnnotation> out;
  out.reserve((*live)->rows.size());
  for (const rowPtr& a : (*live)->rows) out.push_back(*a);
  return out;
}

core::Result<std::shared_ptr<const PDFAnnotationRows>> ListPDFAnnotationRows(std::string_view resource_id) {
  auto live = liveRowsOf(std::string(core::TrimSpace(resource_id)));
  if (!live) return core::Fail(live.error());
  const std::shared_ptr<const liveRows>& rows = *live;
  return std::shared_ptr<const PDFAnnotationRows>(rows, &rows->rows);
}

core::Result<std::shared_ptr<const PDFAnnotationSet>> LivePDFAnnotationSet(std::string_view resource_id) {
  auto live = liveRowsOf(std::string(core::TrimSpace(resource_id)));
  if (!live) return core::Fail(live.error());
  const std::shared_ptr<const liveRows>& rows = *live;
  return std::shared_ptr<const PDFAnnotationSet>(rows, &rows->set);
}

core::Result<std::optional<std::vector<std::string>>> PDFAnnotationRowsToResave(std::string_view resource_id) {
  auto live = liveRowsOf(std::string(core::TrimSpace(resource_id)));
  if (!live) return core::Fail(live.error());
  if ((*live)->unreadable != 0 || !(*live)->set.listable) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(
      std::vector<std::string>((*live)->unsettled.begin(), (*live)->unsettled.end()));
}

core::Result<std::vector<PDFAnnotation>> SearchAnnotationsByTag(std::string_view tag) {
  const std::string t(core::TrimSpace(tag));
  if (t.empty()) return std::vector<PDFAnnotation>{};
  const std::string key = core::ToLower(t);
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<PDFAnnotation>> {
    // The stored names decoded (escapes and all) and folded by the same rule as the key; a
    // list that is no JSON, and entries that are no objects, carry no tag.
    auto q = lease.Prepare(std::string("SELECT ") + kColumns +
                           " FROM pdf_annotations WHERE COALESCE(deleted, 0) = 0 AND EXISTS (SELECT 1 FROM "
                           "json_each(CASE WHEN json_valid(tags_json) THEN tags_json ELSE '[]' END) WHERE "
                           "search_fold(CASE WHEN type = 'object' THEN value ->> '$.name' END) = ?) "
                           "ORDER BY updated_at DESC");
    q->bind(1, key);
    std::vector<PDFAnnotation> out;
    while (q->executeStep()) {
      auto a = readRow(*q);
      if (!a) continue;
      bool has = false;
      for (const PDFAnnotationTag& x : *a->Tags) has = has || core::ToLower(x.Name) == key;
      if (!has) continue;
      // The search answers the reduced record: no image reference, size or hash, no
      // metadata, entity reference or revision.
      a->ImageRef.clear();
      a->ImageWidth = a->ImageHeight = 0;
      a->ImageHash.clear();
      a->Metadata = nullptr;
      a->Ref.reset();
      a->Revision = 0;
      out.push_back(std::move(*a));
    }
    return out;
  });
}

namespace {

// One serial for the saves of every PDF (storedRow::named).
std::atomic<uint64_t> g_save_serial{0};

// A row of a PDF as a save reads it: its revision and its stored values.
struct storedRow {
  int64_t revision = 1;
  packedCells cells;
  uint64_t named = 0;  // the save whose list last named the row
};
using storedRows = std::map<std::string, storedRow, std::less<>>;

constexpr std::size_t kDeletedColumn = 33;

// The live rows and the live rows that are mind-map nodes, as the catalogue counts them.
PDFCatalogCounts countsOf(const storedRows& rows) {
  PDFCatalogCounts out;
  for (const auto& [_, r] : rows) {
    if (!r.cells.zeroOrNullAt(kDeletedColumn)) continue;
    ++out.annotations;
    if (r.cells.zeroOrNullAt(kPDFOnlyColumnIndex)) ++out.nodes;
  }
  return out;
}

// The same counts of live rows read as a save stores them.
PDFCatalogCounts countsOf(const liveRows& live) {
  PDFCatalogCounts out;
  out.annotations = static_cast<int64_t>(live.rows.size());
  for (const rowPtr& a : live.rows) {
    if (!a->PDFOnly) ++out.nodes;
  }
  return out;
}

// A list element: a value, or a shared row.
const PDFAnnotation& valueOf(const PDFAnnotation& a) { return a; }
const PDFAnnotation& valueOf(const std::shared_ptr<const PDFAnnotation>& a) { return *a; }

// Which rows a save replaces: the PDF's whole set (rows the list leaves out are marked
// deleted), or only the rows its list names.
enum class saveScope { kWholeSet, kNamedRows };

// A save of more rows than this reads the stored ones in one pass over the PDF's rows.
constexpr std::size_t kPointReads = 64;

// A save that rewrote this many rows replaced a large part of the PDF's set.
constexpr std::size_t kBulkRows = 2000;

// After a save that rewrote many rows: the sets it replaced (the cache's, the relation
// rebuild's, the request's) are freed once their holders let go, tens of megabytes of small
// blocks for a large PDF that the allocator would otherwise keep from the system. One trim a
// little later, on the timers' thread; saves that come while one is due join it.
void reclaimFreedMemorySoon() {
  static std::atomic<bool> due{false};
  if (due.exchange(true)) return;
  static std::mutex mu;
  static auto* timer = new std::shared_ptr<filesys::OneShotTimer>;  // outlives request threads at exit
  std::lock_guard hold(mu);
  *timer = filesys::OneShotTimer::Start(std::chrono::milliseconds(100), [] {
    due.store(false);
    malloc_trim(0);
  });
}

template <class List>
core::Status savePDFAnnotationsOf(std::string_view resource_id, const List& annotations, saveScope scope,
                                  std::string_view stamp_after = {}) {
  const std::string rid(resource_id);
  std::optional<PDFAnnotationSaveChange> change;  // for the relation rebuild
  bool catalogue_synced = false;                   // the summary row was written with the rows
  auto saved = withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto tx = WriteTransaction::Begin(lease);
    if (!tx) return core::Fail(tx.error());
    // The write lock is held: the stamp and the rows stay as read until this save changes them.
    const rowsStamp before = ReadPDFAnnotationRowsStamp(lease, rid);
    std::shared_ptr<const liveRows> prior = cache().find(rid, before);
    storedRows stored;
    // Every id was read as text, so no two rows share a key: `stored` holds every row of
    // the PDF, one entry each, and the PDF's counts can be taken from it.
    bool whole = scope == saveScope::kWholeSet;
    // The rows of a query on the PDF (and the id, where given), each packed with its id as
    // read (a text's or blob's bytes; as text, where the id is stored as neither).
    auto eachStored = [&](const char* where, const std::string* id, auto&& row) {
      const RawStatementUse use =
          lease.PrepareRaw(std::string("SELECT ") + kColumns + " FROM pdf_annotations WHERE resource_id = ?" + where);
      sqlite3_stmt* st = use.get();
      sqlite3_bind_text(st, 1, rid.data(), static_cast<int>(rid.size()), SQLITE_STATIC);
      if (id) sqlite3_bind_text(st, 2, id->data(), static_cast<int>(id->size()), SQLITE_STATIC);
      packedCells cells;
      for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw SQLite::Exception(lease.db().getHandle(), rc);
        const int id_type = sqlite3_column_type(st, 0);
        cells.clear();
        cells.addStored(st);
        // The numbers are read after the packing: a number read as text is converted.
        const auto* text = reinterpret_cast<const char*>(
            id_type == SQLITE_BLOB ? sqlite3_column_blob(st, 0) : sqlite3_column_text(st, 0));
        std::string row_id(text ? text : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(st, 0)) : 0);
        const int64_t revision =
            sqlite3_column_type(st, 32) == SQLITE_NULL ? 1 : sqlite3_column_int64(st, 32);
        row(id_type, std::move(row_id), revision, cells);
      }
    };
    auto readStored = [&](const char* where, const std::string* id) {
      eachStored(where, id, [&](int id_type, std::string row_id, int64_t revision, const packedCells& cells) {
        whole = whole && id_type == SQLITE_TEXT;
        storedRow& r = stored[row_id];
        r.revision = revision;
        r.cells = cells;
      });
    };
    if (scope == saveScope::kWholeSet) {
      readStored("", nullptr);
    } else if (std::size(annotations) > kPointReads) {
      // Many rows named (an edit after rows were written outside the routes): the PDF's
      // rows in one pass, keeping those the list names.
      std::unordered_set<std::string> named;
      for (const auto& element : annotations) {
        const std::string_view id = core::TrimSpace(valueOf(element).ID);
        if (!id.empty()) named.emplace(id);
      }
      eachStored("", nullptr, [&](int id_type, std::string row_id, int64_t revision, const packedCells& cells) {
        // As `id = ?` compares: only a text equals the bound text.
        if (id_type != SQLITE_TEXT || !named.contains(row_id)) return;
        storedRow& r = stored[row_id];
        r.revision = revision;
        r.cells = cells;
      });
    } else {
      for (const auto& element : annotations) {
        const std::string id(core::TrimSpace(valueOf(element).ID));
        if (!id.empty() && !stored.contains(id)) readStored(" AND id = ?", &id);
      }
    }
    std::vector<std::string> touched;  // the rows this save writes or marks
    std::unordered_map<std::string, readLiveRow> written;  // for patchedLiveRows
    const std::string now = stamp_after.empty() ? catalogueNow() : core::FormatRFC3339After(core::Now(), stamp_after);
    // Rows this save's list names carry its serial; the others are marked deleted below.
    const uint64_t serial = ++g_save_serial;
    packedCells packed;  // the row's cells as written, packed
    for (const auto& element : annotations) {
      const PDFAnnotation& input = valueOf(element);
      PDFAnnotation a = normalizePDFAnnotationStructuredInput(rid, input);
      a.ID = std::string(core::TrimSpace(a.ID));
      if (a.ID.empty()) a.ID = core::GenerateID();
      a.Kind = std::string(core::TrimSpace(a.Kind));
      if (!isPDFAnnotationKind(a.Kind)) {
        return core::Fail("invalid PDF annotation kind " + core::Quote(a.Kind) + " for annotation " + a.ID,
                          std::string(core::kInvalid));
      }
      if (a.PageNumber < 1) {
        return core::Fail("invalid PDF annotation page number " + std::to_string(a.PageNumber) +
                              " for annotation " + a.ID,
                          std::string(core::kInvalid));
      }
      if (a.CreatedAt.empty()) a.CreatedAt = now;
      auto it = stored.find(a.ID);
      if (a.Revision < 1) a.Revision = it != stored.end() && it->second.revision >= 1 ? it->second.revision : 1;
      a.UpdatedAt = now;
      const std::vector<PDFAnnotationTag> tags = normalizeAnnotationTags(a.Tags);
      const core::Json metadata = a.Ref ? metadataWithEntityRef(a.Metadata, *a.Ref) : a.Metadata;
      std::vector<cell> cells = rowCells(rid, a, tags, metadata);
      if (it != stored.end()) it->second.named = serial;
      // A whole-set save mostly hands back rows as stored: only the rows whose content
      // changes are written, so the untouched ones keep their time of last change.
      packed.clear();
      for (const cell& c : cells) packed.add(c);
      if (it != stored.end() && it->second.cells.sameBut(packed, kUpdatedAtColumn)) continue;
      writeRow(lease, cells, packed, it != stored.end() ? &it->second.cells : nullptr);
      touched.push_back(a.ID);
      // The row as the cache's next set holds it, from what was written.
      if (prior) {
        if (auto r = writtenLive(rid, a, tags, cells)) {
          written.insert_or_assign(a.ID, std::move(*r));
        } else {
          written.erase(a.ID);
        }
      }
      // A second copy of the id in the same save compares with what this one wrote.
      if (it != stored.end()) it->second.cells = packed;
    }
    if (scope == saveScope::kWholeSet) {
      auto mark = lease.Prepare(
          "UPDATE pdf_annotations SET deleted = 1, revision = ?, updated_at = ? "
          "WHERE resource_id = ? AND id = ? AND COALESCE(deleted, 0) = 0");
      for (const auto& [id, row] : stored) {
        if (row.named == serial) continue;
        mark->reset();
        mark->bind(1, row.revision + 1);
        mark->bind(2, now);
        mark->bind(3, rid);
        mark->bind(4, id);
        if (mark->exec() > 0) touched.push_back(id);
      }
    }
    if (touched.empty()) return tx->Commit();
    // The rows as they now stand, for the summary's counts of a whole-set save.
    if (whole) {
      for (const std::string& id : touched) readStored(" AND id = ?", &id);
    }
    // The summary row in the same transaction, counted from the rows just read; the rows
    // stay as they are until the commit.
    if (whole) {
      if (auto st = syncPDFCatalogWithCountsLocked(lease, rid, countsOf(stored)); !st) return st;
      catalogue_synced = true;
    }
    std::shared_ptr<const liveRows> next = prior ? patchedLiveRows(lease, rid, *prior, touched, written) : nullptr;
    // A save of a few rows counts from the live rows it leaves, where none is unreadable
    // and each holds its pdf_only as NULL or an integer: the same counts the table gives,
    // without reading every row of the PDF.
    if (!catalogue_synced && next && next->unreadable == 0 && next->odd_flags.empty()) {
      if (auto st = syncPDFCatalogWithCountsLocked(lease, rid, countsOf(*next)); !st) return st;
      catalogue_synced = true;
    }
    const rowsStamp after = ReadPDFAnnotationRowsStamp(lease, rid);
    if (auto st = tx->Commit(); !st) return st;
    // Only a committed save: a rolled-back one would leave a stamp that comes round again.
    if (next) {
      cache().put(rid, after, std::move(next));
    } else {
      cache().drop(rid);
    }
    change = PDFAnnotationSaveChange{{before.generation, before.id, before.version},
                                     {after.generation, after.id, after.version}, std::move(touched)};
    return {};
  });
  if (!saved) return saved;
  if (!catalogue_synced) {
    if (auto st = SyncPDFCatalog(rid); !st) return st;
  }
  (void)PublishWorkspaceEvent({"", "PdfAnnotationSaved", "pdf", rid, "pdf_annotations_saved", ""});
  const std::size_t rewritten = change ? change->ids.size() : 0;
  if (change) NotePDFAnnotationSave(rid, std::move(*change));
  RequestWorkspaceIndexRefresh("pdf", rid, "pdf_annotations_saved");
  if (rewritten >= kBulkRows) reclaimFreedMemorySoon();
  return {};
}

}  // namespace

core::Status SavePDFAnnotations(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations) {
  return savePDFAnnotationsOf(resource_id, annotations, saveScope::kWholeSet);
}

core::Status SavePDFAnnotationRows(std::string_view resource_id, const PDFAnnotationRows& annotations) {
  return savePDFAnnotationsOf(resource_id, annotations, saveScope::kWholeSet);
}

core::Status SavePDFAnnotationEditsAfter(std::string_view resource_id, const PDFAnnotationRows& annotations,
                                         std::string_view previous_stamp) {
  return savePDFAnnotationsOf(resource_id, annotations, saveScope::kNamedRows, previous_stamp);
}

core::Status SavePDFAnnotationEdits(std::string_view resource_id, const PDFAnnotationRows& annotations) {
  return savePDFAnnotationsOf(resource_id, annotations, saveScope::kNamedRows);
}

core::Status SavePDFAnnotationsWithContext(const core::Context&, std::string_view resource_id,
                                           const std::vector<PDFAnnotation>& annotations) {
  return SavePDFAnnotations(resource_id, annotations);
}

core::Result<std::vector<std::string>> indexedPDFAnnotationResourceIDs() {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<std::string>> {
    auto q = lease.Prepare("SELECT DISTINCT resource_id FROM pdf_annotations ORDER BY resource_id");
    std::vector<std::string> out;
    while (q->executeStep()) {
      std::string id = textColumn(q->getColumn(0));
      if (!core::TrimSpace(id).empty()) out.push_back(std::move(id));
    }
    return out;
  });
}

core::Result<std::vector<std::string>> ListPDFAnnotationResourceIDsByNoteDocs(std::span<const std::string> doc_ids) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<std::string>> {
    std::set<std::string> found;
    auto st = forEachIDChunk(doc_ids, [&](std::span<const std::string> chunk) -> core::Status {
      auto q = lease.Prepare("SELECT DISTINCT resource_id FROM pdf_annotations WHERE COALESCE(deleted, 0) = 0 AND "
                             "note_doc_id IN (" + sqlPlaceholders(chunk.size()) + ")");
      for (std::size_t i = 0; i < chunk.size(); ++i) q->bind(static_cast<int>(i) + 1, chunk[i]);
      while (q->executeStep()) {
        std::string id = textColumn(q->getColumn(0));
        if (!core::TrimSpace(id).empty()) found.insert(std::move(id));
      }
      return {};
    });
    if (!st) return core::Fail(st.error());
    return std::vector<std::string>(found.begin(), found.end());
  });
}

std::vector<std::string> renamePDFAnnotationListTags(std::vector<PDFAnnotation>& annotations,
                                                     std::string_view old_name, std::string_view new_name) {
  std::vector<std::string> changed;
  for (PDFAnnotation& a : annotations) {
    bool renamed = false;
    if (a.Content) {
      if (renamePDFAnnotationTags(a.Content->Tags, old_name, new_name)) {
        a.Tags = a.Content->Tags;
        renamed = true;
      }
    } else {
      renamed = renamePDFAnnotationTags(a.Tags, old_name, new_name);
    }
    if (renamed) changed.push_back(a.ID);
  }
  return changed;
}

core::Result<bool> RenamePDFAnnotationTagsInIndexLocked(std::string_view resource_id, std::string_view old_name,
                                                        std::string_view new_name) {
  auto list = ListPDFAnnotations(resource_id);
  if (!list) return core::Fail(list.error());
  if (renamePDFAnnotationListTags(*list, old_name, new_name).empty()) return false;
  if (auto st = SavePDFAnnotations(resource_id, *list); !st) return core::Fail(st.error());
  return true;
}

core::Result<std::vector<std::string>> RenamePDFAnnotationTagReferences(std::string_view old_name,
                                                                        std::string_view new_name,
                                                                        const PDFAnnotationTagRename& rename_pdf) {
  const std::string from = cleanTag(old_name), to = cleanTag(new_name);
  std::vector<std::string> changed_ids;
  if (from.empty() || to.empty() || core::ToLower(from) == core::ToLower(to)) return changed_ids;
  // Without the database there are no annotation rows to rename; the tag route renames the
  // documents' tags all the same.
  if (!connectionOpen()) return changed_ids;
  auto ids = withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<std::string>> {
    // Every PDF with a decoded name, folded by the rename's own rule, that holds the old
    // name; deleted rows too. The rename of each PDF then decides exactly.
    auto q = lease.Prepare(
        "SELECT DISTINCT resource_id FROM pdf_annotations WHERE EXISTS (SELECT 1 FROM "
        "json_each(CASE WHEN json_valid(tags_json) THEN tags_json ELSE '[]' END) WHERE "
        "instr(search_fold(CASE WHEN type = 'object' THEN value ->> '$.name' WHEN type = 'text' THEN value END), "
        "?) > 0)");
    q->bind(1, core::ToLower(from));
    std::vector<std::string> out;
    while (q->executeStep()) {
      std::string id = textColumn(q->getColumn(0));
      if (!core::TrimSpace(id).empty()) out.push_back(std::move(id));
    }
    return out;
  });
  if (!ids) return core::Fail(ids.error());
  for (const std::string& id : *ids) {
    // Held from the listing to the save, so an annotation saved meanwhile is not dropped.
    auto lock = filesys::LockPDFState(id);
    auto changed = rename_pdf ? rename_pdf(id) : RenamePDFAnnotationTagsInIndexLocked(id, from, to);
    if (!changed) return core::Fail(changed.error());
    if (*changed) changed_ids.push_back(id);
  }
  return changed_ids;
}

}  // namespace tarnwick::index
