#include "index/pdf_annotations.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/ids.h"
#include "core/quote.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/pdf_state/record_codec.h"
#include "index/catalogue_sql.h"
#include "index/event_bus.h"
#include "index/kept_by_stamp.h"
#include "index/pdf_relations.h"
#include "index/resources.h"

namespace tarnwick::index {

using namespace filesys;

namespace {

constexpr const char* kColumns =
    "id, resource_id, layer_id, kind, page_number, rect_json, points_json, title, excerpt, image_data, "
    "image_ref, image_width, image_height, image_hash, view_mode, note, note_doc_id, note_doc_title, "
    "translation, comments_json, tags_json, color, parent_id, map_x, map_y, submap, detached, bracket_id, "
    "summary_for_json, pdf_only, mindmap_only, metadata_json, revision, deleted, created_at, updated_at, "
    "rects_json, anchor_rect_json";

template <class T>
std::string jsonText(const T& v) {
  return core::EncodeJSON(pdfcodec::enc(v));
}

// A JSON column into its field; text that does not decode leaves the zero value.
template <class T>
void fromJSONColumn(const SQLite::Column& c, T& out) {
  if (c.isNull()) return;
  auto j = core::ParseJSON(c.getString());
  if (!j || j->is_null()) return;
  std::string err;
  T v{};
  if (pdfcodec::dec(*j, v, err)) out = std::move(v);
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

constexpr std::size_t kUpdatedAtColumn = 35;

// Equal in every column but the time of the last write.
bool sameContent(const std::vector<cell>& stored, const std::vector<cell>& next) {
  if (stored.size() != next.size()) return false;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i != kUpdatedAtColumn && stored[i] != next[i]) return false;
  }
  return true;
}

void bindRow(SQLite::Statement& q, const std::vector<cell>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            q.bind(at);
          } else {
            q.bind(at, v);
          }
        },
        cells[i]);
  }
}

const std::string& upsertSQL() {
  static const std::string sql = [] {
    std::string s = std::string("INSERT INTO pdf_annotations (") + kColumns + ") VALUES (?";
    for (int i = 1; i < 38; ++i) s += ", ?";
    s += ") ON CONFLICT(resource_id, id) DO UPDATE SET ";
    std::string_view cols = kColumns;
    bool first = true;
    while (!cols.empty()) {
      auto comma = cols.find(", ");
      std::string_view c = cols.substr(0, comma);
      cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 2);
      if (c == "id" || c == "resource_id") continue;
      if (!first) s += ", ";
      first = false;
      s += std::string(c) + " = excluded." + std::string(c);
    }
    return s;
  }();
  return sql;
}

std::string cleanTag(std::string_view name) {
  std::string_view s = name;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return std::string(core::TrimSpace(s));
}

// A decoded row, shared read-only by the decoded rows, the kept listings and the live sets.
using rowPtr = std::shared_ptr<const PDFAnnotation>;

// Decoding a row (eight JSON columns, then the nested parts) costs far more than reading
// it, and one edit lists the same PDF several times. The decoded form is a pure function
// of the row's stored values, so it is kept per PDF keyed by those exact values: a row
// whose bytes changed in any way is decoded afresh, whoever wrote it.
class decodedRows {
 public:
  // The row's columns as one key: type, length and bytes of each.
  static std::string key(SQLite::Statement& q) {
    std::string k;
    for (int i = 0; i < q.getColumnCount(); ++i) {
      const SQLite::Column c = q.getColumn(i);
      const int type = c.getType();
      k += static_cast<char>(type);
      if (type == SQLite::INTEGER) {
        const int64_t v = c.getInt64();
        k.append(reinterpret_cast<const char*>(&v), sizeof v);
      } else if (type == SQLite::FLOAT) {
        const double v = c.getDouble();
        k.append(reinterpret_cast<const char*>(&v), sizeof v);
      } else if (type != SQLite::Null) {
        const int n = c.getBytes();
        const auto* data = static_cast<const char*>(c.getBlob());
        k.append(reinterpret_cast<const char*>(&n), sizeof n);
        if (n > 0) k.append(data, static_cast<std::size_t>(n));
      }
    }
    return k;
  }

  // Nothing for a row whose bytes are not the ones kept.
  rowPtr find(const std::string& rid, const std::string& id, const std::string& k) {
    std::lock_guard hold(mu_);
    auto pdf = rows_.find(rid);
    if (pdf == rows_.end()) return nullptr;
    auto row = pdf->second.find(id);
    if (row == pdf->second.end() || row->second.first != k) return nullptr;
    return row->second.second;
  }

  // Rows carrying large inline images are decoded each time; the whole store is bounded
  // (the row bytes are kept twice, as key and as decoded text).
  void put(const std::string& rid, const std::string& id, std::string k, rowPtr a) {
    if (k.size() > kRowBytes) return;
    std::lock_guard hold(mu_);
    if ((!rows_.contains(rid) && rows_.size() >= kPDFs) || bytes_ + 2 * k.size() > kTotalBytes) {
      rows_.clear();
      bytes_ = 0;
    }
    bytes_ += 2 * k.size();
    rows_[rid].insert_or_assign(id, std::pair(std::move(k), std::move(a)));
  }

  // After a listing of the PDF: the rows it did not list are dropped (and freed outside the lock).
  void keepOnly(const std::string& rid, const std::unordered_set<std::string>& listed) {
    std::vector<rowPtr> dropped;
    std::lock_guard hold(mu_);
    auto pdf = rows_.find(rid);
    if (pdf == rows_.end()) return;
    std::erase_if(pdf->second, [&](auto& row) {
      if (listed.contains(row.first)) return false;
      dropped.push_back(std::move(row.second.second));
      return true;
    });
  }

 private:
  static constexpr std::size_t kPDFs = 8;
  static constexpr std::size_t kRowBytes = 16 * 1024;
  static constexpr std::size_t kTotalBytes = 64 * 1024 * 1024;
  std::size_t bytes_ = 0;
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::pair<std::string, rowPtr>>> rows_;
};

decodedRows& decoded() {
  static decodedRows d;
  return d;
}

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

std::atomic<bool> g_kept_listings_on{true};
std::atomic<bool> g_kept_save_sources_on{true};
// One serial for the saves of every PDF, whatever form their list comes in (storedRow::named).
std::atomic<uint64_t> g_save_serial{0};

// A listing's rows in its order; listable as in PDFAnnotationSet.
struct listedRows {
  std::vector<rowPtr> rows;
  bool listable = true;
};

// The last listings of a few PDFs, each with the stamp read before its rows: one edit
// lists its PDF several times (the route, the transaction, the relation rebuild, the
// reply), and another request soon after lists it again, mostly with no row changed.
constexpr std::size_t kKeptListingBytes = 32 * 1024 * 1024;
using keptListings = KeptByStamp<rowsStamp, std::shared_ptr<const listedRows>>;

keptListings& listings() {
  static auto* k = new keptListings;  // outlives request threads at exit
  return *k;
}

// Every row of a PDF, deleted ones included, as a save reads them: its revision and its
// stored values.
struct storedRow {
  int64_t revision = 1;
  std::vector<cell> cells;
  // The input a save last found equal to these cells, when its cells could only come out
  // the same again (an id and a creation time of its own): an input equal to it is the
  // stored row once more, without building the cells. Reset whenever the cells change.
  // Never changed in place: a save given shared rows keeps the row itself, and that same
  // row given again needs no comparison.
  std::shared_ptr<const PDFAnnotation> source;
  uint64_t named = 0;  // the save whose list last named the row
};
using storedRows = std::map<std::string, storedRow, std::less<>>;

// The rows of a PDF as a save holds them.
struct savedRows {
  storedRows rows;
  // Every id was read as text, so no two rows share a key: `rows` holds every row of the
  // PDF, one entry each, and the PDF's counts can be taken from it.
  bool whole = true;
};

constexpr std::size_t kPDFOnlyColumn = 29;
constexpr std::size_t kDeletedColumn = 33;

// COALESCE(cell, 0) = 0 as SQLite compares it: NULL and a numeric zero hold, a text or
// blob never equals a number.
bool zeroOrNull(const cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return true;
  if (const auto* i = std::get_if<int64_t>(&c)) return *i == 0;
  if (const auto* d = std::get_if<double>(&c)) return *d == 0.0;
  return false;
}

// The live rows and the live rows that are mind-map nodes, as the catalogue counts them.
PDFCatalogCounts countsOf(const storedRows& rows) {
  PDFCatalogCounts out;
  for (const auto& [_, r] : rows) {
    if (r.cells.size() <= kDeletedColumn || !zeroOrNull(r.cells[kDeletedColumn])) continue;
    ++out.annotations;
    if (zeroOrNull(r.cells[kPDFOnlyColumn])) ++out.nodes;
  }
  return out;
}

// The rows of a few PDFs as their last save left them, with the stamp after it: the next
// save of the PDF starts from them when nothing changed the rows since.
using keptSaveRows = KeptByStamp<rowsStamp, savedRows>;

keptSaveRows& keptSaves() {
  static auto* k = new keptSaveRows;  // outlives request threads at exit
  return *k;
}

bool trimmedID(const std::string& id) { return !id.empty() && core::TrimSpace(id).size() == id.size(); }

// The live sets of a few PDFs (LivePDFAnnotationSet), each with the stamp it stands for.
using keptLiveSets = KeptByStamp<rowsStamp, std::shared_ptr<const PDFAnnotationSet>>;

keptLiveSets& liveSets() {
  static auto* k = new keptLiveSets;  // outlives request threads at exit
  return *k;
}

// The set for a save to patch: its own copy unless nobody else holds it.
std::shared_ptr<PDFAnnotationSet> takeLiveSet(const std::string& rid, const rowsStamp& stamp) {
  std::optional<std::shared_ptr<const PDFAnnotationSet>> found = liveSets().Take(rid, stamp);
  if (!found || !*found) return nullptr;
  if (found->use_count() == 1) return std::const_pointer_cast<PDFAnnotationSet>(std::move(*found));
  return std::make_shared<PDFAnnotationSet>(**found);
}

// The statement's row into the set as the listing would hold it: decoded when live, gone
// when deleted or not listable.
void patchLiveSet(PDFAnnotationSet& set, SQLite::Statement& q) {
  std::string id = textColumn(q.getColumn(0));
  std::optional<PDFAnnotation> a;
  if (q.getColumn(33).getInt64() == 0) a = readRow(q);
  if (!a) {
    set.rows.erase(id);
    return;
  }
  hydratePDFAnnotationStructuredFields(*a);
  set.trimmed_ids = set.trimmed_ids && trimmedID(id);
  set.listable = set.listable && orderedAsStored(q);
  set.rows.insert_or_assign(std::move(id), std::make_shared<const PDFAnnotation>(std::move(*a)));
}

// The set's rows in the listing's order.
std::shared_ptr<const listedRows> listingOf(const PDFAnnotationSet& set) {
  auto out = std::make_shared<listedRows>();
  out->rows.reserve(set.rows.size());
  for (const auto& [_, a] : set.rows) out->rows.push_back(a);
  std::sort(out->rows.begin(), out->rows.end(), [](const rowPtr& a, const rowPtr& b) { return listedBefore(*a, *b); });
  return out;
}

// The live rows of the PDF in the listing's order: the listing kept under the PDF's stamp,
// else the live set kept under it (a save's, patched with the rows it wrote) in order, else
// read from the table.
core::Result<std::shared_ptr<const listedRows>> listRows(const std::string& rid) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::shared_ptr<const listedRows>> {
    auto q = lease.Prepare(std::string("SELECT ") + kColumns +
                           " FROM pdf_annotations WHERE resource_id = ? AND COALESCE(deleted, 0) = 0" +
                           kListingOrder);
    // Read before the rows: a change made after it moves it again.
    const rowsStamp stamp = ReadPDFAnnotationRowsStamp(lease, rid);
    const bool keep = g_kept_listings_on.load();
    if (keep) {
      if (auto kept = listings().Find(rid, stamp); kept && *kept) return std::move(*kept);
      if (auto set = liveSets().Find(rid, stamp); set && *set && (*set)->listable) {
        auto out = listingOf(**set);
        listings().Put(rid, stamp, out);
        return out;
      }
    }
    q->bind(1, rid);
    auto out = std::make_shared<listedRows>();
    std::unordered_set<std::string> listed;
    std::size_t bytes = 0;
    while (q->executeStep()) {
      std::string k = decodedRows::key(*q);
      bytes += k.size();
      std::string id = textColumn(q->getColumn(0));
      rowPtr a = decoded().find(rid, id, k);
      if (!a) {
        std::optional<PDFAnnotation> row = readRow(*q);
        if (!row) continue;
        hydratePDFAnnotationStructuredFields(*row);
        a = std::make_shared<const PDFAnnotation>(std::move(*row));
        decoded().put(rid, id, std::move(k), a);
      }
      out->listable = out->listable && orderedAsStored(*q);
      listed.insert(std::move(id));
      out->rows.push_back(std::move(a));
    }
    decoded().keepOnly(rid, listed);
    if (keep && bytes <= kKeptListingBytes) {
      listings().Put(rid, stamp, out);
    } else if (keep) {
      listings().Drop(rid);
    }
    return std::shared_ptr<const listedRows>(std::move(out));
  });
}

}  // namespace

void SetKeptPDFAnnotationListingsForTest(bool on) { g_kept_listings_on.store(on); }
void SetKeptPDFAnnotationSaveSourcesForTest(bool on) { g_kept_save_sources_on.store(on); }

core::Result<std::vector<PDFAnnotation>> ListPDFAnnotations(std::string_view resource_id) {
  auto listed = listRows(std::string(core::TrimSpace(resource_id)));
  if (!listed) return core::Fail(listed.error());
  std::vector<PDFAnnotation> out;
  out.reserve((*listed)->rows.size());
  for (const rowPtr& a : (*listed)->rows) out.push_back(*a);
  return out;
}

core::Result<std::shared_ptr<const PDFAnnotationRows>> ListPDFAnnotationRows(std::string_view resource_id) {
  auto listed = listRows(std::string(core::TrimSpace(resource_id)));
  if (!listed) return core::Fail(listed.error());
  const std::shared_ptr<const listedRows>& rows = *listed;
  return std::shared_ptr<const PDFAnnotationRows>(rows, &rows->rows);
}

core::Result<std::shared_ptr<const PDFAnnotationSet>> LivePDFAnnotationSet(std::string_view resource_id) {
  const std::string rid(core::TrimSpace(resource_id));
  auto stampNow = [&] {
    return withCatalogue(
        [&](const IndexLease& lease) -> core::Result<rowsStamp> { return ReadPDFAnnotationRowsStamp(lease, rid); });
  };
  const bool keep = g_kept_listings_on.load();
  auto before = stampNow();
  if (!before) return core::Fail(before.error());
  if (keep) {
    if (auto set = liveSets().Find(rid, *before)) return *set;
  }
  auto list = listRows(rid);
  if (!list) return core::Fail(list.error());
  auto set = std::make_shared<PDFAnnotationSet>();
  set->listable = (*list)->listable;
  for (const rowPtr& a : (*list)->rows) {
    set->trimmed_ids = set->trimmed_ids && trimmedID(a->ID);
    set->rows.insert_or_assign(a->ID, a);
  }
  // Kept only when no row changed from the first stamp to now: the listing read in between.
  auto after = stampNow();
  if (keep && after && *after == *before) liveSets().Put(rid, *before, set);
  return std::shared_ptr<const PDFAnnotationSet>(std::move(set));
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

// A list element: a value, or a shared row; as a row (a value is copied into one), and
// whether it is the given row itself.
const PDFAnnotation& valueOf(const PDFAnnotation& a) { return a; }
const PDFAnnotation& valueOf(const std::shared_ptr<const PDFAnnotation>& a) { return *a; }
std::shared_ptr<const PDFAnnotation> rowOf(const PDFAnnotation& a) { return std::make_shared<const PDFAnnotation>(a); }
const std::shared_ptr<const PDFAnnotation>& rowOf(const std::shared_ptr<const PDFAnnotation>& a) { return a; }
bool isRow(const PDFAnnotation&, const PDFAnnotation*) { return false; }
bool isRow(const std::shared_ptr<const PDFAnnotation>& a, const PDFAnnotation* row) { return a.get() == row; }

template <class List>
core::Status savePDFAnnotationsOf(std::string_view resource_id, const List& annotations) {
  const std::string rid(resource_id);
  std::optional<PDFAnnotationSaveChange> change;  // for the relation rebuild
  bool catalogue_synced = false;                   // the summary row was written with the rows
  auto saved = withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto tx = WriteTransaction::Begin(lease);
    if (!tx) return core::Fail(tx.error());
    const bool keep = g_kept_listings_on.load();
    // The write lock is held: the stamp and the rows stay as read until this save changes them.
    const rowsStamp before = keep ? ReadPDFAnnotationRowsStamp(lease, rid) : rowsStamp{};
    std::optional<savedRows> kept = keep ? keptSaves().Take(rid, before) : std::nullopt;
    // The live set as it stood before this save, patched below with the rows it writes.
    std::shared_ptr<PDFAnnotationSet> live = keep ? takeLiveSet(rid, before) : nullptr;
    savedRows saved_rows;
    storedRows& stored = saved_rows.rows;
    auto readStored = [&](const char* where, const std::string* id) {
      auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM pdf_annotations WHERE resource_id = ?" + where);
      q->bind(1, rid);
      if (id) q->bind(2, *id);
      while (q->executeStep()) {
        saved_rows.whole = saved_rows.whole && q->getColumn(0).getType() == SQLite::TEXT;
        storedRow& r = stored[q->getColumn(0).getString()];
        r.revision = q->getColumn(32).isNull() ? 1 : q->getColumn(32).getInt64();
        r.cells = storedCells(*q);
        r.source.reset();
        if (id && live) patchLiveSet(*live, *q);
      }
    };
    if (kept) {
      saved_rows = std::move(*kept);
    } else {
      readStored("", nullptr);
    }
    std::vector<std::string> touched;  // the rows this save writes or marks
    const std::string now = catalogueNow();
    auto upsert = lease.Prepare(upsertSQL());
    // Rows this save's list names carry its serial; the others are marked deleted below.
    const uint64_t serial = ++g_save_serial;
    const bool sources = keep && g_kept_save_sources_on.load();
    for (const auto& element : annotations) {
      const PDFAnnotation& input = valueOf(element);
      // The cells are a function of the PDF, the input and the row's stored revision, but
      // for a generated id or creation time: an input equal to the one that last gave the
      // stored cells gives them again.
      if (sources) {
        auto it = stored.find(core::TrimSpace(input.ID));
        if (it != stored.end() && it->second.source &&
            (isRow(element, it->second.source.get()) || *it->second.source == input)) {
          it->second.named = serial;
          continue;
        }
      }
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
      const bool own_cells = !a.CreatedAt.empty() && a.ID == core::TrimSpace(input.ID);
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
      if (it != stored.end() && sameContent(it->second.cells, cells)) {
        if (sources && own_cells) it->second.source = rowOf(element);
        continue;
      }
      upsert->reset();
      upsert->clearBindings();
      bindRow(*upsert, cells);
      upsert->exec();
      touched.push_back(a.ID);
      // A second copy of the id in the same save compares with what this one wrote.
      if (it != stored.end()) {
        it->second.cells = std::move(cells);
        it->second.source.reset();
      }
    }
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
    if (!keep) return tx->Commit();
    // The rows as the next save of the PDF will find them: the changed ones read back.
    for (const std::string& id : touched) readStored(" AND id = ?", &id);
    // The summary row in the same transaction, counted from the rows just read; the rows
    // stay as they are until the commit.
    if (saved_rows.whole) {
      if (auto st = syncPDFCatalogWithCountsLocked(lease, rid, countsOf(stored)); !st) return st;
      catalogue_synced = true;
    }
    const rowsStamp after = ReadPDFAnnotationRowsStamp(lease, rid);
    if (auto st = tx->Commit(); !st) return st;
    // Only a committed save: a rolled-back one would leave a stamp that comes round again.
    keptSaves().Put(rid, after, std::move(saved_rows));
    if (live) liveSets().Put(rid, after, std::move(live));
    change = PDFAnnotationSaveChange{{before.generation, before.id, before.version},
                                     {after.generation, after.id, after.version}, std::move(touched)};
    return {};
  });
  if (!saved) return saved;
  if (!catalogue_synced) {
    if (auto st = SyncPDFCatalog(rid); !st) return st;
  }
  (void)PublishWorkspaceEvent({"", "PdfAnnotationSaved", "pdf", rid, "pdf_annotations_saved", ""});
  if (change) NotePDFAnnotationSave(rid, std::move(*change));
  RequestWorkspaceIndexRefresh("pdf", rid, "pdf_annotations_saved");
  return {};
}

}  // namespace

core::Status SavePDFAnnotations(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations) {
  return savePDFAnnotationsOf(resource_id, annotations);
}

core::Status SavePDFAnnotationRows(std::string_view resource_id, const PDFAnnotationRows& annotations) {
  return savePDFAnnotationsOf(resource_id, annotations);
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
