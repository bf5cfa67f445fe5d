#include "index/document_index.h"


#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "index/block_links.h"
#include "index/block_search.h"
#include "index/database_rows.h"
#include "index/document_index_staging.h"
#include "index/document_queries.h"
#include "index/document_relations.h"
#include "index/relation_store.h"

namespace tarnwick::index {

namespace {

using model::Block;

// --- what is known about the stored rows -------------------------------------------------

using IndexedFingerprint = DocumentRowsFingerprint;

// Both guarded by the connection lock (DBMutex()); only code holding a lease touches
// them. g_known: documents whose stored rows are exactly the re-index of that state.
// g_staged: the same for re-indexes of the open transaction, moved to g_known on commit.
std::unordered_map<std::string, IndexedFingerprint> g_known;
std::unordered_map<std::string, IndexedFingerprint> g_staged;

// The number of the last save that wrote a document's rows (see documentWrittenSince).
// g_written is guarded by the connection lock; g_write_epoch only rises.
std::atomic<uint64_t> g_write_epoch{0};
std::unordered_map<std::string, uint64_t> g_written;

// Documents whose last re-index failed; guarded by g_failing_mu (failures happen with and
// without the lease).
std::mutex g_failing_mu;
std::set<std::string> g_failing;

std::atomic<uint64_t> g_whole_count{0};
std::atomic<uint64_t> g_changes_count{0};

std::string rawUpdated(const Block& doc) {
  if (!doc.Properties.is_object()) return {};
  auto it = doc.Properties.find("updated");
  return it != doc.Properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- the flattened document --------------------------------------------------------------

// One block record: the block and its parent (none for the document), numbered by its
// place in the pre-order walk as the position column counts.
struct FlatBlock {
  const Block* block;
  const Block* parent;
};

struct FlatDocument {
  std::vector<FlatBlock> blocks;
  bool nested_doc = false;  // a block of type "doc" below the document itself
};

// Iterative, so that a deeply nested document cannot exhaust the stack.
FlatDocument flatten(const Block& doc) {
  FlatDocument out;
  std::vector<FlatBlock> stack{{&doc, nullptr}};
  while (!stack.empty()) {
    FlatBlock f = stack.back();
    stack.pop_back();
    if (f.parent && f.block->Type == "doc") out.nested_doc = true;
    out.blocks.push_back(f);
    const auto& kids = f.block->Children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({&*it, f.block});
  }
  return out;
}

std::string_view blockKey(const FlatBlock& f) { return core::TrimSpace(f.block->ID); }
std::string_view parentKey(const FlatBlock& f) {
  return f.parent ? std::string_view(f.parent->ID) : std::string_view();
}

// --- rows --------------------------------------------------------------------------------

struct DocumentValues {
  std::string title;
  std::string created;
  std::string updated;
  std::string path;
  std::string notebook;
  int64_t revision = 0;  // the documents row's own: what a reader learns without the file
};

DocumentValues documentValues(const Block& doc) {
  DocumentValues v;
  v.revision = doc.Revision;
  v.title = stringProperty(doc.Properties, "title");
  if (v.title.empty()) v.title = "Untitled";
  v.created = stringProperty(doc.Properties, "created");
  v.updated = stringProperty(doc.Properties, "updated");
  if (v.updated.empty()) v.updated = core::FormatRFC3339(core::Now());
  // One look-up answers both: the notebook whose folder holds the file is the folder the
  // found path names; a path that does not exist is the default one, in no notebook.
  const std::filesystem::path path = filesys::GetDocumentPath(doc.ID);
  v.path = path.string();
  if (filesys::PathExists(path)) v.notebook = path.parent_path().filename().string();
  if (v.notebook.empty()) v.notebook = stringProperty(doc.Properties, "notebook");
  return v;
}

struct BlockRow {
  std::optional<std::string> parent_id;
  std::string type;
  std::string text;
  int64_t position = 0;
  std::string updated_at;
  bool operator==(const BlockRow&) const = default;
};

// One block's rows, as stored or as wanted.
struct BlockRows {
  std::optional<BlockRow> row;
  std::vector<BlockSegmentRecord> segments;
  // False when a stored value has a form no re-index writes (a NULL where text belongs, an
  // empty attrs_json): such rows are always rewritten.
  bool exact = true;
};

// `parent_id` is the parent block's id as it stands, empty for the document itself.
BlockRows desiredRows(std::string_view doc_id, std::string_view block_id, const Block& b,
                      std::string_view parent_id, std::size_t position, std::string_view doc_updated) {
  const BlockRecordView view = blockRecordView(b);
  BlockRow row;
  if (!core::TrimSpace(parent_id).empty()) row.parent_id = std::string(parent_id);
  row.type = b.Type;
  row.text = blockIndexText(view);
  row.position = static_cast<int64_t>(position);
  // Only a text "updated" is the block's own time.
  if (b.Properties.is_object()) {
    auto it = b.Properties.find("updated");
    if (it != b.Properties.end() && it->is_string()) {
      row.updated_at = core::TrimSpace(it->get_ref<const std::string&>());
    }
  }
  if (row.updated_at.empty()) row.updated_at = doc_updated;
  BlockRows out;
  out.segments = blockIndexSegments(doc_id, block_id, view, row.updated_at);
  out.row = std::move(row);
  return out;
}

constexpr const char* kBlockColumns = "block_id, parent_id, type, text, position, updated_at";
constexpr const char* kSegmentColumns =
    "block_id, segment_index, kind, text, attrs_json, start_offset, end_offset, updated_at";

// Reads a row of kBlockColumns into `into`.
void readBlockRow(SQLite::Statement& q, BlockRows& into) {
  BlockRow row;
  if (!q.getColumn(1).isNull()) row.parent_id = q.getColumn(1).getString();
  row.type = q.getColumn(2).getString();
  row.text = q.getColumn(3).getString();
  row.position = q.getColumn(4).getInt64();
  row.updated_at = q.getColumn(5).getString();
  if (q.getColumn(3).isNull() || q.getColumn(5).isNull() || q.getColumn(2).isNull() ||
      q.getColumn(4).getType() != SQLITE_INTEGER) {
    into.exact = false;
  }
  into.row = std::move(row);
}

// Reads a row of kSegmentColumns into `into`.
void readSegmentRow(SQLite::Statement& q, std::string_view doc_id, BlockRows& into) {
  BlockSegmentRecord s;
  s.BlockID = q.getColumn(0).getString();
  s.DocID = doc_id;
  s.SegmentIndex = q.getColumn(1).getInt64();
  s.Kind = q.getColumn(2).getString();
  s.Text = q.getColumn(3).getString();
  s.AttrsJSON = q.getColumn(4).getString();
  s.StartOffset = q.getColumn(5).getInt64();
  s.EndOffset = q.getColumn(6).getInt64();
  s.UpdatedAt = q.getColumn(7).getString();
  if (q.getColumn(3).isNull() || q.getColumn(7).isNull() ||
      (!q.getColumn(4).isNull() && s.AttrsJSON.empty())) {
    into.exact = false;
  }
  into.segments.push_back(std::move(s));
}

std::unordered_map<std::string, BlockRows> storedDocumentRows(const IndexLease& lease,
                                                              const std::string& doc_id) {
  std::unordered_map<std::string, BlockRows> out;
  {
    auto q = lease.Prepare(std::string("SELECT ") + kBlockColumns + " FROM blocks WHERE doc_id = ?");
    q->bind(1, doc_id);
    while (q->executeStep()) readBlockRow(*q, out[q->getColumn(0).getString()]);
  }
  auto q = lease.Prepare(std::string("SELECT ") + kSegmentColumns +
                         " FROM block_segments WHERE doc_id = ? ORDER BY block_id, segment_index");
  q->bind(1, doc_id);
  while (q->executeStep()) readSegmentRow(*q, doc_id, out[q->getColumn(0).getString()]);
  return out;
}

BlockRows storedBlockRows(const IndexLease& lease, const std::string& doc_id,
                          const std::string& block_id) {
  BlockRows out;
  {
    auto q = lease.Prepare(std::string("SELECT ") + kBlockColumns +
                           " FROM blocks WHERE block_id = ? AND doc_id = ?");
    q->bind(1, block_id);
    q->bind(2, doc_id);
    if (q->executeStep()) readBlockRow(*q, out);
  }
  auto q = lease.Prepare(std::string("SELECT ") + kSegmentColumns +
                         " FROM block_segments WHERE block_id = ? AND doc_id = ? ORDER BY segment_index");
  q->bind(1, block_id);
  q->bind(2, doc_id);
  while (q->executeStep()) readSegmentRow(*q, doc_id, out);
  return out;
}

void forgetLocked(std::string_view doc_id) {
  const std::string id(doc_id);
  g_known.erase(id);
  g_staged.erase(id);
}

void bindBlockRow(SQLite::Statement& q, int first, const BlockRow& row) {
  if (row.parent_id) {
    q.bind(first, *row.parent_id);
  } else {
    q.bind(first);
  }
  q.bind(first + 1, row.type);
  q.bind(first + 2, row.text);
  q.bind(first + 3, row.position);
  q.bind(first + 4, row.updated_at);
}

void insertBlockRow(const IndexLease& lease, const std::string& doc_id, const std::string& block_id,
                    const BlockRow& row) {
  auto insert = [&] {
    static const std::string kInsert =
        "INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at, folded_block_id, "
        "folded_parent_id, folded_type, folded_text, written_doc_links, written_pdf_refs) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, " +
        foldedValueSQL("?1") + ", " + foldedValueSQL("?3") + ", " + foldedValueSQL("?4") + ", " +
        foldedValueSQL("?5") + ", " + writtenLinksSQL("?5", false) + ", " + writtenLinksSQL("?5", true) + ")";
    auto q = lease.Prepare(kInsert);
    q->bind(1, block_id);
    q->bind(2, doc_id);
    bindBlockRow(*q, 3, row);
    q->exec();
  };
  try {
    insert();
    return;
  } catch (const std::exception& e) {
    if (!isPrimaryKeyConflict(e)) throw;
  }
  // Another document holds this block id: this document, indexed now, claims it.
  {
    auto holder = lease.Prepare("SELECT doc_id FROM blocks WHERE block_id = ?");
    holder->bind(1, block_id);
    if (holder->executeStep()) forgetLocked(holder->getColumn(0).getString());
  }
  {
    auto del = lease.Prepare("DELETE FROM blocks WHERE block_id = ?");
    del->bind(1, block_id);
    del->exec();
  }
  {
    auto del = lease.Prepare("DELETE FROM block_segments WHERE block_id = ? AND doc_id <> ?");
    del->bind(1, block_id);
    del->bind(2, doc_id);
    del->exec();
  }
  insert();
}

void insertSegments(const IndexLease& lease, const std::string& doc_id, const std::string& block_id,
                    const std::vector<BlockSegmentRecord>& segments);

using NewBlock = std::pair<const std::string*, const BlockRows*>;

constexpr int kSegmentRowValues = 9;

void bindSegment(SQLite::Statement& q, int first, const BlockSegmentRecord& s) {
  q.bind(first, s.BlockID);
  q.bind(first + 1, s.DocID);
  q.bind(first + 2, s.SegmentIndex);
  q.bind(first + 3, s.Kind);
  q.bind(first + 4, s.Text);
  if (s.AttrsJSON.empty()) {
    q.bind(first + 5);
  } else {
    q.bind(first + 5, s.AttrsJSON);
  }
  q.bind(first + 6, s.StartOffset);
  q.bind(first + 7, s.EndOffset);
  q.bind(first + 8, s.UpdatedAt);
}

std::string segmentInsertSQL(std::size_t rows) {
  std::string sql =
      "INSERT INTO block_segments (block_id, doc_id, segment_index, kind, text, attrs_json, "
      "start_offset, end_offset, updated_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) sql += r ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// Inserts the segments of new blocks in their order, the rows of several blocks to a
// statement (at most 64 rows, so at most 64 statements of their own): a statement per row
// pays a statement's upkeep for each. A statement that meets a segment another document left
// under one of its block ids is undone whole, and its blocks go one by one, where
// insertSegments lets this document claim them.
void insertNewSegments(const IndexLease& lease, const std::string& doc_id, std::span<const NewBlock> blocks) {
  constexpr std::size_t kRun = 64;
  std::size_t i = 0;
  while (i < blocks.size()) {
    std::size_t end = i;
    std::size_t rows = 0;
    while (end < blocks.size() && rows + blocks[end].second->segments.size() <= kRun) {
      rows += blocks[end].second->segments.size();
      ++end;
    }
    if (end == i) ++end;  // a block of more segments than a statement takes goes alone
    bool inserted = false;
    if (rows > 1) {
      inserted = true;
      try {
        auto q = lease.Prepare(segmentInsertSQL(rows));
        int at = 1;
        for (std::size_t k = i; k < end; ++k) {
          for (const BlockSegmentRecord& seg : blocks[k].second->segments) {
            bindSegment(*q, at, seg);
            at += kSegmentRowValues;
          }
        }
        q->exec();
      } catch (const std::exception& e) {
        if (!isPrimaryKeyConflict(e)) throw;
        inserted = false;
      }
    }
    if (!inserted) {
      for (std::size_t k = i; k < end; ++k) insertSegments(lease, doc_id, *blocks[k].first, blocks[k].second->segments);
    }
    i = end;
  }
}

// Inserts the rows of blocks the document's stored rows lack, several to a statement: each
// statement that writes blocks opens a statement journal, at which the text index writes
// out what it holds in memory, so one row per statement would leave one index segment per
// block. A run that meets a block id another document holds (the statement is undone
// whole) goes row by row, where insertBlockRow lets this document claim the id.
void insertNewBlockRowsInRuns(const IndexLease& lease, const std::string& doc_id, const std::vector<NewBlock>& blocks) {
  constexpr std::size_t kRun = 64;
  constexpr int kColumns = 7;
  static const std::string kInsert = [] {
    std::string sql =
        "INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at, folded_block_id, "
        "folded_parent_id, folded_type, folded_text, written_doc_links, written_pdf_refs) VALUES ";
    for (std::size_t r = 0; r < kRun; ++r) {
      auto at = [&](int column) { return fmt::format("?{}", r * kColumns + column); };
      sql += fmt::format("{}({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})", r ? ", " : "", at(1), at(2), at(3),
                         at(4), at(5), at(6), at(7), foldedValueSQL(at(1)), foldedValueSQL(at(3)),
                         foldedValueSQL(at(4)), foldedValueSQL(at(5)), writtenLinksSQL(at(5), false),
                         writtenLinksSQL(at(5), true));
    }
    return sql;
  }();
  std::size_t i = 0;
  for (; i + kRun <= blocks.size(); i += kRun) {
    bool inserted = true;
    try {
      auto q = lease.Prepare(kInsert);
      for (std::size_t r = 0; r < kRun; ++r) {
        const int first = static_cast<int>(r) * kColumns + 1;
        q->bind(first, *blocks[i + r].first);
        q->bind(first + 1, doc_id);
        bindBlockRow(*q, first + 2, *blocks[i + r].second->row);
      }
      q->exec();
    } catch (const std::exception& e) {
      if (!isPrimaryKeyConflict(e)) throw;
      inserted = false;
    }
    if (!inserted) {
      for (std::size_t r = i; r < i + kRun; ++r) insertBlockRow(lease, doc_id, *blocks[r].first, *blocks[r].second->row);
    }
    insertNewSegments(lease, doc_id, std::span(blocks).subspan(i, kRun));
  }
  const std::size_t rest = i;
  for (; i < blocks.size(); ++i) insertBlockRow(lease, doc_id, *blocks[i].first, *blocks[i].second->row);
  insertNewSegments(lease, doc_id, std::span(blocks).subspan(rest));
}

// The rows of many new blocks, then their segments, each by one statement (see
// writeThroughStaging). A statement that meets a block id or a segment another document
// holds is undone whole, and the rows go the way of insertNewBlockRowsInRuns, which lets
// this document claim them.
void insertNewBlockRows(const IndexLease& lease, const std::string& doc_id, const std::vector<NewBlock>& blocks) {
  if (blocks.size() < stagedRowsFrom()) return insertNewBlockRowsInRuns(lease, doc_id, blocks);
  static const std::string kMoveBlocks = [] {
    return fmt::format(
        "INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at, folded_block_id, "
        "folded_parent_id, folded_type, folded_text, written_doc_links, written_pdf_refs) SELECT c1, ?1, c2, c3, "
        "c4, c5, c6, {}, {}, {}, {}, {}, {} FROM {} ORDER BY rowid",
        foldedValueSQL("c1"), foldedValueSQL("c2"), foldedValueSQL("c3"), foldedValueSQL("c4"),
        writtenLinksSQL("c4", false), writtenLinksSQL("c4", true), stagingTableName(StagingTable::kBlocks));
  }();
  try {
    writeThroughStaging(
        lease, StagingTable::kBlocks, blocks.size(),
        [&](SQLite::Statement& q, std::size_t i) {
          q.bind(1, *blocks[i].first);
          bindBlockRow(q, 2, *blocks[i].second->row);
        },
        kMoveBlocks, [&](SQLite::Statement& q) { q.bind(1, doc_id); });
  } catch (const std::exception& e) {
    if (!isPrimaryKeyConflict(e)) throw;
    return insertNewBlockRowsInRuns(lease, doc_id, blocks);
  }
  std::vector<const BlockSegmentRecord*> segments;
  for (const NewBlock& b : blocks) {
    for (const BlockSegmentRecord& seg : b.second->segments) segments.push_back(&seg);
  }
  static const std::string kMoveSegments = fmt::format(
      "INSERT INTO block_segments (block_id, doc_id, segment_index, kind, text, attrs_json, start_offset, "
      "end_offset, updated_at) SELECT c1, c2, c3, c4, c5, c6, c7, c8, c9 FROM {} ORDER BY rowid",
      stagingTableName(StagingTable::kSegments));
  try {
    writeThroughStaging(
        lease, StagingTable::kSegments, segments.size(),
        [&](SQLite::Statement& q, std::size_t i) { bindSegment(q, 1, *segments[i]); }, kMoveSegments);
  } catch (const std::exception& e) {
    if (!isPrimaryKeyConflict(e)) throw;
    insertNewSegments(lease, doc_id, blocks);
  }
}

void insertSegments(const IndexLease& lease, const std::string& doc_id, const std::string& block_id,
                    const std::vector<BlockSegmentRecord>& segments) {
  auto insert = [&](const BlockSegmentRecord& s) {
    static const std::string kInsert = segmentInsertSQL(1);
    auto q = lease.Prepare(kInsert);
    bindSegment(*q, 1, s);
    q->exec();
  };
  bool claimed = false;
  for (const BlockSegmentRecord& s : segments) {
    try {
      insert(s);
      continue;
    } catch (const std::exception& e) {
      if (claimed || !isPrimaryKeyConflict(e)) throw;
    }
    // Segments another document left under this block id.
    {
      auto holders =
          lease.Prepare("SELECT DISTINCT doc_id FROM block_segments WHERE block_id = ? AND doc_id <> ?");
      holders->bind(1, block_id);
      holders->bind(2, doc_id);
      std::vector<std::string> ids;
      while (holders->executeStep()) ids.push_back(holders->getColumn(0).getString());
      for (const std::string& id : ids) forgetLocked(id);
    }
    auto del = lease.Prepare("DELETE FROM block_segments WHERE block_id = ? AND doc_id <> ?");
    del->bind(1, block_id);
    del->bind(2, doc_id);
    del->exec();
    claimed = true;
    insert(s);
  }
}

void deleteBlockSegments(const IndexLease& lease, const std::string& doc_id,
                         const std::string& block_id) {
  auto q = lease.Prepare("DELETE FROM block_segments WHERE block_id = ? AND doc_id = ?");
  q->bind(1, block_id);
  q->bind(2, doc_id);
  q->exec();
}

// Brings one block's stored rows (`have`) to the wanted ones (`want`, none for a block
// that left the document), writing only what differs.
void applyBlockRows(const IndexLease& lease, const std::string& doc_id, const std::string& block_id,
                    const BlockRows& have, const std::optional<BlockRows>& want) {
  if (!want) {
    if (have.row) {
      auto q = lease.Prepare("DELETE FROM blocks WHERE block_id = ? AND doc_id = ?");
      q->bind(1, block_id);
      q->bind(2, doc_id);
      q->exec();
    }
    if (!have.segments.empty()) deleteBlockSegments(lease, doc_id, block_id);
    return;
  }
  if (!have.row) {
    insertBlockRow(lease, doc_id, block_id, *want->row);
  } else if (have.exact && !(*have.row == *want->row) && have.row->parent_id == want->row->parent_id &&
             have.row->position == want->row->position) {
    // The block stays where it is: setting its place as well would rewrite its entries in
    // the parent and position indexes to the same keys. Type and text are set either way,
    // so the text search's update trigger runs as it does for the whole row.
    static const std::string kUpdate = "UPDATE blocks SET type = ?1, text = ?2, updated_at = ?3, folded_type = " +
                                       foldedValueSQL("?1") + ", folded_text = " + foldedValueSQL("?2") +
                                       ", written_doc_links = " + writtenLinksSQL("?2", false) +
                                       ", written_pdf_refs = " + writtenLinksSQL("?2", true) +
                                       " WHERE block_id = ?4 AND doc_id = ?5";
    auto q = lease.Prepare(kUpdate);
    q->bind(1, want->row->type);
    q->bind(2, want->row->text);
    q->bind(3, want->row->updated_at);
    q->bind(4, block_id);
    q->bind(5, doc_id);
    q->exec();
  } else if (!have.exact || !(*have.row == *want->row)) {
    static const std::string kUpdate =
        "UPDATE blocks SET parent_id = ?1, type = ?2, text = ?3, position = ?4, updated_at = ?5, folded_parent_id = " +
        foldedValueSQL("?1") + ", folded_type = " + foldedValueSQL("?2") + ", folded_text = " +
        foldedValueSQL("?3") + ", written_doc_links = " + writtenLinksSQL("?3", false) +
        ", written_pdf_refs = " + writtenLinksSQL("?3", true) + " WHERE block_id = ?6 AND doc_id = ?7";
    auto q = lease.Prepare(kUpdate);
    bindBlockRow(*q, 1, *want->row);
    q->bind(6, block_id);
    q->bind(7, doc_id);
    q->exec();
  }
  if (have.exact && have.segments == want->segments) return;
  if (!have.segments.empty()) deleteBlockSegments(lease, doc_id, block_id);
  insertSegments(lease, doc_id, block_id, want->segments);
}

void upsertDocumentRows(const IndexLease& lease, const std::string& doc_id, const DocumentValues& v) {
  auto entity = lease.Prepare(
      "INSERT INTO entities (id, type, title, path, source_kind, created_at, updated_at, deleted) "
      "VALUES (?, 'note', ?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET type = excluded.type, "
      "title = excluded.title, path = excluded.path, source_kind = excluded.source_kind, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted = 0 "
      "WHERE type IS NOT excluded.type OR title IS NOT excluded.title OR path IS NOT excluded.path OR "
      "source_kind IS NOT excluded.source_kind OR created_at IS NOT excluded.created_at OR "
      "updated_at IS NOT excluded.updated_at OR deleted IS NOT 0");
  auto document = lease.Prepare(
      "INSERT INTO documents (id, type, title, path, notebook_id, created_at, updated_at, deleted, title_key, revision) "
      "VALUES (?1, 'doc', ?2, ?3, ?4, ?5, ?6, 0, title_key(?2), ?7) ON CONFLICT(id) DO UPDATE SET type = excluded.type, "
      "title = excluded.title, path = excluded.path, notebook_id = excluded.notebook_id, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted = 0, "
      "title_key = excluded.title_key, revision = excluded.revision "
      "WHERE type IS NOT excluded.type OR title IS NOT excluded.title OR path IS NOT excluded.path OR "
      "notebook_id IS NOT excluded.notebook_id OR created_at IS NOT excluded.created_at OR "
      "updated_at IS NOT excluded.updated_at OR deleted IS NOT 0 OR title_key IS NOT excluded.title_key OR "
      "revision IS NOT excluded.revision");
  for (SQLite::Statement* q : {&*entity, &*document}) {
    q->bind(1, doc_id);
    q->bind(2, v.title);
    q->bind(3, v.path);
    q->bind(4, v.notebook);
    q->bind(5, v.created);
    q->bind(6, v.updated);
    if (q == &*document) q->bind(7, v.revision);
    q->exec();
  }
  // The upserts leave a row that already holds these values alone (an edit of a block
  // keeps the document's own values), and so do not run the triggers that forget the
  // document's recorded index state; it is forgotten here as they would have.
  auto forget = lease.Prepare("DELETE FROM document_index_state WHERE doc_id = ?");
  forget->bind(1, doc_id);
  forget->exec();
}

void markDirty(const IndexLease& lease, const std::string& doc_id) {
  markDatabaseEntityDirtyTx(lease, {"", doc_id, "note", "document-index"});
}

// Every block's wanted rows in walk order; a block id met twice keeps its last place.
std::vector<std::pair<std::string, BlockRows>> desiredDocumentRows(const Block& doc,
                                                                   const FlatDocument& flat,
                                                                   std::string_view doc_updated) {
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(flat.blocks.size());
  for (std::size_t i = 0; i < flat.blocks.size(); ++i) {
    if (std::string_view id = blockKey(flat.blocks[i]); !id.empty()) last[id] = i;
  }
  std::vector<std::pair<std::string, BlockRows>> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < flat.blocks.size(); ++i) {
    const std::string_view key = blockKey(flat.blocks[i]);
    if (key.empty() || last[key] != i) continue;
    std::string id(key);
    BlockRows rows = desiredRows(doc.ID, id, *flat.blocks[i].block, parentKey(flat.blocks[i]), i, doc_updated);
    out.emplace_back(std::move(id), std::move(rows));
  }
  return out;
}

IndexedFingerprint fingerprintOf(const Block& doc, const FlatDocument& flat, std::size_t distinct_ids) {
  std::size_t with_id = 0;
  for (const FlatBlock& f : flat.blocks) with_id += blockKey(f).empty() ? 0 : 1;
  return {doc.Revision, rawUpdated(doc), flat.blocks.size(), with_id == distinct_ids};
}

// A set of block ids that stays a short list while it is small, as a transaction's
// change set is: each look-up is then a few length-checked comparisons, not a hash.
struct IdSet {
  std::unordered_set<std::string_view> set;
  std::vector<std::string_view> few;
  void insert(std::string_view id) {
    if (set.insert(id).second && few.size() <= kFew) few.push_back(id);
  }
  bool contains(std::string_view id) const {
    if (set.size() > kFew) return set.contains(id);
    for (std::string_view f : few) {
      if (f == id) return true;
    }
    return false;
  }
  static constexpr std::size_t kFew = 8;
};

// A touched block's place in the document after the change.
struct Placed {
  const Block* block;
  std::string_view parent_id;  // as parentKey() gives it
  std::size_t position;
};

// A pre-order walk of one document that looks into the blocks the change set names only.
// A block it does not name has, in both documents, the same parent and the same subtree
// (the change set names every block whose own fields or anything below changed, and a
// block's own fields hold its parent), so its subtree is counted, not looked into: the
// walk costs the changed blocks and the children lists they hold, plus a bare count of
// the rest.
struct KeptSpan {
  std::string_view key;
  const Block* block;
  std::string_view parent_id;
  std::size_t position;
  std::size_t size;  // blocks in the subtree, its root included
};
struct ChangedBlock {
  std::string_view key;
  Placed place;
};
struct ChangeWalk {
  std::vector<KeptSpan> kept;        // in document order
  std::vector<ChangedBlock> changed;  // the root first, in document order
  std::size_t records = 0;
  bool nested_doc = false;  // a block of type "doc" below the document itself
};

// Calls `f(block, parent id, position)` for each block of the subtree at `root`, which
// stands at `position` under `parent_id`, in pre-order; without recursion. False as soon
// as `f` is.
template <class F>
bool forEachSubtreeBlock(const Block& root, std::string_view parent_id, std::size_t position, F&& f) {
  struct Step {
    const Block* b;
    std::string_view parent;
  };
  std::vector<Step> stack{{&root, parent_id}};
  while (!stack.empty()) {
    const Step s = stack.back();
    stack.pop_back();
    if (!f(*s.b, s.parent, position++)) return false;
    const auto& kids = s.b->Children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({&*it, s.b->ID});
  }
  return true;
}

ChangeWalk walkChanges(const Block& doc, const IdSet& touched) {
  ChangeWalk out;
  struct Step {
    const Block* b;
    const Block* parent;
  };
  std::vector<Step> stack{{&doc, nullptr}};
  while (!stack.empty()) {
    const Step s = stack.back();
    stack.pop_back();
    const std::string_view parent_id = s.parent ? std::string_view(s.parent->ID) : std::string_view();
    const std::string_view key = core::TrimSpace(s.b->ID);
    if (s.parent && !key.empty() && !touched.contains(key)) {
      std::size_t size = 0;
      const bool plain = forEachSubtreeBlock(*s.b, parent_id, 0, [&](const Block& b, std::string_view, std::size_t) {
        ++size;
        return b.Type != "doc";
      });
      if (!plain) {
        out.nested_doc = true;
        return out;
      }
      out.kept.push_back({key, s.b, parent_id, out.records, size});
      out.records += size;
      continue;
    }
    if (s.parent && s.b->Type == "doc") {
      out.nested_doc = true;
      return out;
    }
    out.changed.push_back({key, {s.b, parent_id, out.records++}});
    const auto& kids = s.b->Children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({&*it, s.b});
  }
  return out;
}

// Rows that keep everything but their place: a range of stored positions (those of the
// document before the change) and how far its rows move.
struct PositionShift {
  int64_t first;
  int64_t last;
  int64_t delta;
};

struct ShiftPlan {
  std::vector<PositionShift> ranges;
  // Subtrees that slid whose order towards other kept blocks changed (as they stand now): a
  // document their blocks link to may now be linked first by another block.
  std::vector<const KeptSpan*> reordered;
};

// The kept subtrees of `before` in their old order, each moving to where `after` holds it.
// Consecutive subtrees that move alike make one range: what lies between them is changed
// blocks, whose rows are rewritten or removed on their own. Nullopt when the two walks do
// not pair up, or when the change leaves more ranges than one statement should carry.
std::optional<ShiftPlan> planPositionShifts(const ChangeWalk& before, const ChangeWalk& after) {
  constexpr std::size_t kMaxRanges = 64;
  std::unordered_map<std::string_view, const KeptSpan*> now;
  now.reserve(after.kept.size());
  for (const KeptSpan& k : after.kept) now[k.key] = &k;
  if (now.size() != after.kept.size() || after.kept.size() != before.kept.size()) return std::nullopt;
  struct Run {
    int64_t first, last, delta;
    std::size_t size;
    std::vector<const KeptSpan*> spans;  // as `after` holds them
  };
  std::vector<Run> runs;
  std::size_t moving = 0;
  for (const KeptSpan& was : before.kept) {
    auto it = now.find(was.key);
    if (it == now.end() || it->second->size != was.size || it->second->parent_id != was.parent_id) {
      return std::nullopt;
    }
    const int64_t delta = static_cast<int64_t>(it->second->position) - static_cast<int64_t>(was.position);
    const auto first = static_cast<int64_t>(was.position);
    if (runs.empty() || runs.back().delta != delta) {
      if (delta != 0 && ++moving > kMaxRanges) return std::nullopt;
      runs.push_back({first, first, delta, 0, {}});
    }
    Run& r = runs.back();
    r.last = first + static_cast<int64_t>(was.size) - 1;
    r.size += was.size;
    r.spans.push_back(it->second);
  }
  ShiftPlan plan;
  for (const Run& r : runs) {
    if (r.delta != 0) plan.ranges.push_back({r.first, r.last, r.delta});
  }
  // The heaviest chain of runs that stay in order; every pair of blocks whose order
  // changed has one block outside it. Runs that stay (delta 0) are never looked up, so
  // a chain through them is preferred.
  const std::size_t n = runs.size();
  auto weight = [&](const Run& r) { return r.delta == 0 ? std::size_t{1} << 40 : r.size; };
  std::vector<std::size_t> best(n), prev(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    best[j] = weight(runs[j]);
    for (std::size_t i = 0; i < j; ++i) {
      if (runs[i].last + runs[i].delta < runs[j].first + runs[j].delta && best[i] + weight(runs[j]) > best[j]) {
        best[j] = best[i] + weight(runs[j]);
        prev[j] = i;
      }
    }
  }
  std::vector<bool> in_order(n, false);
  if (n > 0) {
    std::size_t end = static_cast<std::size_t>(std::max_element(best.begin(), best.end()) - best.begin());
    for (std::size_t k = end; k < n; k = prev[k]) in_order[k] = true;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!in_order[k]) plan.reordered.insert(plan.reordered.end(), runs[k].spans.begin(), runs[k].spans.end());
  }
  return plan;
}


}  // namespace

// What a whole re-index wants for one document, computed without the database.
struct PreparedDocumentIndex {
  std::unique_ptr<Block> owned;  // set when the prepared value owns its document
  const Block* doc = nullptr;
  DocumentValues values;
  FlatDocument flat;  // points into *doc
  bool hidden = false;
  std::vector<std::pair<std::string, BlockRows>> rows;
  // The document's relations, or why they could not be collected (the tag catalogue).
  core::Result<std::vector<RelationRecord>> relations = std::vector<RelationRecord>{};
};

namespace {

// Reads other documents and the tag list (through `lookups`): never with the connection held.
void prepareInto(PreparedDocumentIndex& p, RelationLookups& lookups) {
  const Block& doc = *p.doc;
  p.values = documentValues(doc);
  p.flat = flatten(doc);
  p.hidden = filesys::IsHiddenDocumentProperties(doc.Properties);
  if (!p.hidden) p.rows = desiredDocumentRows(doc, p.flat, p.values.updated);
  p.relations = collectDocumentRelations(doc, p.values.updated, lookups);
}

void throwIfFailed(const core::Status& st) {
  if (!st) throw std::runtime_error(st.error().message);
}

// Replaces the document's own relations (a hidden document's too) with the prepared set.
void writeDocumentRelationsLocked(const IndexLease& lease, const PreparedDocumentIndex& p) {
  if (!p.relations) throw std::runtime_error(p.relations.error().message);
  auto stored = listDocumentOwnedRelationsTx(lease, p.doc->ID);
  if (!stored) throw std::runtime_error(stored.error().message);
  throwIfFailed(syncRelationsTx(lease, *stored, *p.relations, p.values.updated));
}

// The whole re-index inside the caller's transaction. Throws what SQLite throws.
void reindexPreparedLocked(const IndexLease& lease, const PreparedDocumentIndex& p) {
  ++g_whole_count;
  const std::string& doc_id = p.doc->ID;
  forgetLocked(doc_id);
  if (p.hidden) {
    throwIfFailed(markDocumentDeletedTx(lease, doc_id, p.values.updated, false));
    writeDocumentRelationsLocked(lease, p);
    return;
  }
  upsertDocumentRows(lease, doc_id, p.values);
  auto stored = storedDocumentRows(lease, doc_id);
  std::vector<std::pair<const std::string*, const BlockRows*>> added;
  for (const auto& [id, want] : p.rows) {
    auto have = stored.find(id);
    if (have == stored.end()) {
      added.emplace_back(&id, &want);
      continue;
    }
    applyBlockRows(lease, doc_id, id, have->second, want);
    stored.erase(have);
  }
  insertNewBlockRows(lease, doc_id, added);
  for (const auto& [id, have] : stored) applyBlockRows(lease, doc_id, id, have, std::nullopt);
  refreshLinkDepthsTx(lease, doc_id);
  writeDocumentRelationsLocked(lease, p);
  markDirty(lease, doc_id);
  g_staged[doc_id] = fingerprintOf(*p.doc, p.flat, p.rows.size());
}

core::Status requireDocument(const Block& doc) {
  if (core::TrimSpace(doc.ID).empty()) return core::Fail("document is required");
  return {};
}

// Runs `work` in its own write transaction on the lease and settles the staged states.
// These rows follow the document files, which are on disk before the hook runs, and the
// start-up rebuild derives them again, so their commit need not wait for the disk.
// A save's write of `doc_id`'s rows, numbered on commit.
template <class F>
core::Status inWriteTransaction(const IndexLease& lease, const std::string& doc_id, F&& work) {
  auto tx = WriteTransaction::Begin(lease, CommitFlush::kWithTheLog);
  if (!tx) return core::Fail(tx.error());
  core::Status st = Guard([&]() -> core::Status {
    work();
    return {};
  });
  if (st) st = tx->Commit();
  if (st) {
    commitIndexedStates(lease);
    g_written[doc_id] = ++g_write_epoch;
  } else {
    dropIndexedStates(lease);
  }
  noteDocumentIndexed(doc_id, st.has_value());
  return st;
}

}  // namespace

std::shared_ptr<PreparedDocumentIndex> prepareDocumentIndex(Block doc, RelationLookups& lookups) {
  auto p = std::make_shared<PreparedDocumentIndex>();
  p->owned = std::make_unique<Block>(std::move(doc));
  p->doc = p->owned.get();
  prepareInto(*p, lookups);
  return p;
}

std::size_t preparedBlockCount(const PreparedDocumentIndex& p) { return p.flat.blocks.size(); }

const std::string& preparedDocumentID(const PreparedDocumentIndex& p) { return p.doc->ID; }

PreparedRowsSummary preparedRowsSummary(const PreparedDocumentIndex& p) {
  PreparedRowsSummary s;
  s.path = p.values.path;
  s.notebook = p.values.notebook;
  s.fingerprint = fingerprintOf(*p.doc, p.flat, p.rows.size());
  for (const FlatBlock& f : p.flat.blocks) {
    const model::Properties& props = f.block->Properties;
    if (props.is_object() && props.contains("tags")) s.uses_tags = true;
  }
  // Without its own time a document's rows take the time of the re-index, and a hidden
  // document is retired on every pass; neither can be passed over.
  s.recordable = !p.hidden && p.relations && !stringProperty(p.doc->Properties, "updated").empty() &&
                 !p.values.notebook.empty() && filesys::PathExists(p.values.path);
  return s;
}

void adoptIndexedState(const IndexLease&, const std::string& doc_id, const DocumentRowsFingerprint& fp) {
  g_known[doc_id] = fp;
}

core::Status reindexPreparedTx(const IndexLease& lease, const PreparedDocumentIndex& p) {
  if (auto st = requireDocument(*p.doc); !st) return st;
  return Guard([&]() -> core::Status {
    reindexPreparedLocked(lease, p);
    return {};
  });
}

void commitIndexedStates(const IndexLease&) {
  for (auto& [id, fp] : g_staged) g_known[id] = std::move(fp);
  g_staged.clear();
}

void dropIndexedStates(const IndexLease&) {
  for (const auto& [id, fp] : g_staged) g_known.erase(id);
  g_staged.clear();
}

void forgetIndexedState(const IndexLease&, std::string_view doc_id) { forgetLocked(doc_id); }

void forgetIndexedStates(const IndexLease&) {
  g_known.clear();
  g_staged.clear();
}

void noteDocumentIndexed(const std::string& doc_id, bool written) {
  std::lock_guard lock(g_failing_mu);
  if (written) {
    g_failing.erase(doc_id);
  } else {
    g_failing.insert(doc_id);
  }
}

std::vector<std::string> documentsFailingToIndex() {
  std::lock_guard lock(g_failing_mu);
  return {g_failing.begin(), g_failing.end()};
}

uint64_t documentWriteEpoch() { return g_write_epoch.load(); }

bool documentWrittenSince(const IndexLease&, const std::string& doc_id, uint64_t epoch) {
  auto it = g_written.find(doc_id);
  return it != g_written.end() && it->second > epoch;
}

DocumentIndexCounts documentIndexCounts() { return {g_whole_count.load(), g_changes_count.load()}; }

std::vector<BlockIndexRows> documentIndexRows(const Block& doc) {
  std::vector<BlockIndexRows> out;
  if (filesys::IsHiddenDocumentProperties(doc.Properties)) return out;
  const FlatDocument flat = flatten(doc);
  for (auto& [id, rows] : desiredDocumentRows(doc, flat, documentValues(doc).updated)) {
    BlockIndexRows r;
    r.record.BlockID = id;
    r.record.DocID = doc.ID;
    r.record.ParentID = rows.row->parent_id.value_or("");
    r.record.Type = rows.row->type;
    r.record.Text = rows.row->text;
    r.record.Position = rows.row->position;
    r.record.UpdatedAt = rows.row->updated_at;
    r.segments = std::move(rows.segments);
    out.push_back(std::move(r));
  }
  return out;
}

core::Status ReindexDocument(const Block& doc) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  if (auto st = requireDocument(doc); !st) return st;
  PreparedDocumentIndex p;
  p.doc = &doc;
  RelationLookups lookups(RelationLookups::Titles::kIndex, &doc);
  prepareInto(p, lookups);
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  return inWriteTransaction(*lease, doc.ID, [&] { reindexPreparedLocked(*lease, p); });
}

namespace {

// What a one-block re-index needs of the document's relations, gathered before the
// connection is taken: the content relations of the changed entries (the document's own
// included) and the document's own relations. Nullopt when the relations must be rebuilt
// whole: a new title (every structure row carries it), a block id used twice (the first
// occurrence decides), or no tag catalogue.
struct ChangedRelations {
  std::string doc_id;  // trimmed
  std::string title;
  std::unordered_map<std::string, std::vector<RelationRecord>> content;
  std::vector<RelationRecord> own;
  // A changed id met twice (an inserted block reusing an id); the other ids are known to be
  // unique from the stored state.
  bool changed_twice = false;
};

// The block of `blocks` with this id, or with its trimmed form; null when neither.
const Block* lookupBlock(const filesys::DocumentChangeSet::Blocks& blocks, const std::string& id) {
  if (auto it = blocks.find(id); it != blocks.end()) return it->second;
  const std::string_view key = core::TrimSpace(id);
  if (key.size() == id.size()) return nullptr;
  auto it = blocks.find(std::string(key));
  return it == blocks.end() ? nullptr : it->second;
}

// The entry with this trimmed id; null when none.
const Block* findEntry(const Block& doc, std::string_view id) {
  std::vector<const Block*> stack{&doc};
  while (!stack.empty()) {
    const Block* b = stack.back();
    stack.pop_back();
    if (core::TrimSpace(b->ID) == id) return b;
    for (const Block& c : b->Children) stack.push_back(&c);
  }
  return nullptr;
}

// `blocks`, when given, finds the changed entries by id (see DocumentChangeSet) instead of a
// walk of the document.
std::optional<ChangedRelations> prepareChangedRelations(const Block& doc, const Block& before,
                                                        const std::vector<std::string>& changed_ids,
                                                        const filesys::DocumentChangeSet::Blocks* blocks) {
  ChangedRelations out;
  out.title = documentTitle(doc);
  if (out.title != documentTitle(before)) return std::nullopt;
  out.doc_id = std::string(core::TrimSpace(doc.ID));
  RelationLookups lookups;
  auto catalog = lookups.tagCatalog();
  if (!catalog) return std::nullopt;
  IdSet changed;
  for (const std::string& id : changed_ids) changed.insert(core::TrimSpace(id));
  changed.insert(out.doc_id);
  // The fast road needs a non-blank "updated" that did not change, which is then the time.
  const std::string time = stringProperty(doc.Properties, "updated");
  auto add = [&](const Block& b) {
    if (std::string_view id = core::TrimSpace(b.ID); !id.empty() && changed.contains(id)) {
      auto [it, fresh] = out.content.try_emplace(std::string(id));
      if (!fresh) out.changed_twice = true;
      it->second = entryContentRelations(out.doc_id, b, time, lookups, *catalog);
    }
  };
  if (blocks) {
    add(doc);
    for (const std::string& id : changed_ids) {
      if (const Block* b = lookupBlock(*blocks, id)) add(*b);
    }
  } else {
    std::vector<const Block*> stack{&doc};
    while (!stack.empty()) {
      const Block* b = stack.back();
      stack.pop_back();
      add(*b);
      for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it) stack.push_back(&*it);
    }
  }
  out.own = documentOwnRelations(doc, out.title, time, *catalog);
  return out;
}

// The reference an entry's inline runs make first to `target`: "doc_ref", "mention_ref", or
// empty when its runs name it nowhere.
std::string firstInlineReferenceType(const core::Json& v, std::string_view target, int depth) {
  if (depth > core::kMaxJSONDepth) return {};
  if (v.is_array()) {
    for (const core::Json& e : v) {
      if (std::string t = firstInlineReferenceType(e, target, depth + 1); !t.empty()) return t;
    }
    return {};
  }
  if (!v.is_object()) return {};
  auto at = [&](const char* key) -> const core::Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  const std::string type = at("type") ? std::string(core::TrimSpace(printedText(*at("type")))) : std::string();
  if (type == "blockref" &&
      firstNonEmptyString({at("refId"), at("blockId"), at("docId"), at("targetId")}) == target) {
    return "doc_ref";
  }
  if (type == "mention" &&
      firstNonEmptyString({at("docId"), at("refId"), at("blockId"), at("targetId")}) == target) {
    return "mention_ref";
  }
  if (const core::Json* kids = at("children")) return firstInlineReferenceType(*kids, target, depth + 1);
  return {};
}

constexpr const char* kLinkingTypes = "relation_type IN ('doc_ref', 'wiki_ref', 'mention_ref')";

// The documents the stored references of one entry reach.
void storedLinkedDocuments(const IndexLease& lease, const std::string& doc_id, const std::string& block_id,
                           std::set<std::string>& out) {
  // Found by their source, as listEntryOwnedRelationsTx finds them.
  auto q = lease.Prepare(std::string("SELECT COALESCE(NULLIF(TRIM(target_doc_id), ''), TRIM(target_id)) FROM "
                                     "relations WHERE source_type = 'block' AND source_id = ? AND "
                                     "+source_doc_id = ? AND +source_block_id = ? AND ") +
                         kLinkingTypes);
  q->bind(1, block_id);
  q->bind(2, doc_id);
  q->bind(3, block_id);
  while (q->executeStep()) out.insert(q->getColumn(0).getString());
}

// The "doc_link" to `target` as a whole re-index would make it: from the first entry, in
// document order, that refers to it, with that entry's first reference type.
void relinkDocumentLocked(const IndexLease& lease, const Block& doc, const ChangedRelations& cr,
                          const std::string& target, std::string_view time) {
  std::vector<std::pair<std::string, std::string>> refs;  // source block, type; first block first
  {
    // A reference row always names its document in target_doc_id, so the pair index finds
    // the references to this one only, not every reference the document makes.
    auto q = lease.Prepare(std::string("SELECT r.source_block_id, r.relation_type FROM relations r LEFT JOIN "
                                       "blocks b ON b.block_id = r.source_block_id AND b.doc_id = ? WHERE "
                                       "r.source_doc_id = ? AND r.target_doc_id = ? AND r.") +
                           kLinkingTypes + " ORDER BY b.position IS NULL, b.position, r.source_block_id");
    q->bind(1, doc.ID);
    q->bind(2, cr.doc_id);
    q->bind(3, target);
    while (q->executeStep()) {
      std::string block = q->getColumn(0).getString();
      if (!refs.empty() && refs.front().first != block) break;
      refs.emplace_back(std::move(block), q->getColumn(1).getString());
    }
  }
  static const std::vector<std::string> kDocLink = {"doc_link"};
  auto stored = listRelationsBySourceDocAndTypesTx(lease, cr.doc_id, kDocLink, target);
  if (!stored) throw std::runtime_error(stored.error().message);
  if (refs.empty()) {
    throwIfFailed(syncRelationsTx(lease, *stored, {}, time));
    return;
  }
  const std::string& block = refs.front().first;
  RelationRecord first;
  first.SourceBlockID = block;
  if (auto known = cr.content.find(block); known != cr.content.end()) {
    for (const RelationRecord& r : known->second) {
      if (linkedDocumentOf(r) == target) {
        first.RelationType = r.RelationType;
        break;
      }
    }
  } else {
    auto has = [&](std::string_view type) {
      return std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.second == type; });
    };
    // Within one entry the inline runs come first, then its text references, then its
    // wiki links.
    if (const Block* b = findEntry(doc, block)) {
      first.RelationType = firstInlineReferenceType(core::Json(b->Content), target, 0);
    }
    if (first.RelationType.empty()) first.RelationType = has("doc_ref") ? "doc_ref" : has("mention_ref") ? "mention_ref" : "wiki_ref";
  }
  if (first.RelationType.empty()) first.RelationType = refs.front().second;
  first.TargetDocID = target;
  throwIfFailed(syncRelationsTx(lease, *stored, documentLinkRelations(cr.doc_id, cr.title, {first}, time), time));
}

// Brings the relations of the touched entries, the document's own relations and the
// document links those entries and the `reordered` ones decide up to date.
void replaceChangedRelationsLocked(const IndexLease& lease, const Block& doc, const ChangedRelations& cr,
                                   const IdSet& touched,
                                   const std::unordered_map<std::string_view, Placed>& where,
                                   std::string_view time, const std::vector<const KeptSpan*>& reordered) {
  auto listed = [](core::Result<std::vector<RelationRecord>> rows) {
    if (!rows) throw std::runtime_error(rows.error().message);
    return std::move(*rows);
  };
  std::set<std::string> linked;
  std::vector<RelationRecord> stored;
  std::vector<RelationRecord> wanted;
  for (std::string_view key : touched.set) {
    if (key.empty()) continue;
    const std::string id(key);
    storedLinkedDocuments(lease, cr.doc_id, id, linked);
    auto w = where.find(key);
    auto content = cr.content.find(id);
    const bool content_known = content != cr.content.end();
    // A block that stays and whose content did not change keeps its content rows.
    for (RelationRecord& r : listed(listEntryOwnedRelationsTx(lease, cr.doc_id, id, true,
                                                              w == where.end() || content_known))) {
      stored.push_back(std::move(r));
    }
    if (w == where.end()) continue;
    for (RelationRecord& r : entryStructureRelations(cr.doc_id, cr.title, *w->second.block,
                                                     w->second.parent_id, time)) {
      wanted.push_back(std::move(r));
    }
    if (!content_known) continue;
    for (const RelationRecord& r : content->second) {
      if (std::string t = linkedDocumentOf(r); !t.empty()) linked.insert(std::move(t));
      wanted.push_back(r);
    }
  }
  // A block that only slid keeps its rows, but a document it links to may now be linked
  // first by another block.
  for (const KeptSpan* span : reordered) {
    forEachSubtreeBlock(*span->block, span->parent_id, span->position, [&](const Block& b, std::string_view, std::size_t) {
      if (const std::string_view key = core::TrimSpace(b.ID); !key.empty()) {
        storedLinkedDocuments(lease, cr.doc_id, std::string(key), linked);
      }
      return true;
    });
  }
  static const std::vector<std::string> kCardNoteSource = {"card_note_source"};
  for (RelationRecord& r : listed(listRelationsBySourceDocAndTypesTx(lease, cr.doc_id, kCardNoteSource))) {
    stored.push_back(std::move(r));
  }
  // The document's "tag_note" rows: tag-sourced, found by their target document.
  static const std::vector<std::string> kTagNote = {"tag_note"};
  for (RelationRecord& r : listed(listRelationsByTargetDocAndTypesTx(lease, cr.doc_id, kTagNote))) {
    stored.push_back(std::move(r));
  }
  wanted.insert(wanted.end(), cr.own.begin(), cr.own.end());
  throwIfFailed(syncRelationsTx(lease, stored, wanted, time));
  for (const std::string& target : linked) {
    if (!target.empty() && target != cr.doc_id) relinkDocumentLocked(lease, doc, cr, target, time);
  }
}

// Moves the rows of each range in one statement: every row is matched against its stored
// position, so a row moved into another range is not moved again.
void shiftBlockPositions(const IndexLease& lease, const std::string& doc_id,
                         const std::vector<PositionShift>& ranges) {
  if (ranges.empty()) return;
  std::string delta = "CASE";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    delta += fmt::format(" WHEN position BETWEEN ?{} AND ?{} THEN ?{}", 3 * i + 4, 3 * i + 5, 3 * i + 6);
  }
  delta += " ELSE 0 END";
  auto q = lease.Prepare("UPDATE blocks SET position = position + " + delta +
                         " WHERE doc_id = ?1 AND position BETWEEN ?2 AND ?3 AND " + delta + " <> 0");
  q->bind(1, doc_id);
  q->bind(2, ranges.front().first);
  q->bind(3, ranges.back().last);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    q->bind(static_cast<int>(3 * i + 4), ranges[i].first);
    q->bind(static_cast<int>(3 * i + 5), ranges[i].last);
    q->bind(static_cast<int>(3 * i + 6), ranges[i].delta);
  }
  q->exec();
}

}  // namespace

core::Status ReindexDocumentChanges(const Block& doc, const filesys::DocumentChangeSet& changes) {
  if (!changes.before || !changes.changed_ids) return ReindexDocument(doc);
  if (!connectionOpen()) return core::Fail(notInitialized());
  if (auto st = requireDocument(doc); !st) return st;
  const Block& before = *changes.before;
  // Nothing moved and the changed blocks are at hand: every place is the stored one, so
  // neither document is walked.
  const filesys::DocumentChangeSet::Blocks* placed = changes.same_shape ? changes.blocks : nullptr;
  // The changed blocks are found by id whenever the writer hands them over, moved or not.
  auto relations = prepareChangedRelations(doc, before, *changes.changed_ids, changes.blocks);
  if (!relations) return ReindexDocument(doc);
  // Nullopt: the stored rows may not be those of `before`, so the document goes whole,
  // once the connection is given back (the whole re-index reads documents first).
  std::optional<core::Status> done = [&]() -> std::optional<core::Status> {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto whole = [] { return std::nullopt; };

  // The stored rows must be those of `before`, and every row's fallback time unchanged.
  auto known = g_known.find(doc.ID);
  const std::string updated = stringProperty(doc.Properties, "updated");
  if (known == g_known.end() || before.ID != doc.ID || known->second.revision != before.Revision ||
      known->second.updated != rawUpdated(before) || updated.empty() ||
      updated != stringProperty(before.Properties, "updated") ||
      filesys::IsHiddenDocumentProperties(doc.Properties) ||
      filesys::IsHiddenDocumentProperties(before.Properties) || !known->second.unique_ids ||
      relations->changed_twice) {
    return whole();
  }

  // The blocks whose rows may differ: those the transaction changed, the document's own
  // row, and every block whose place or parent moved.
  IdSet touched;
  for (const std::string& id : *changes.changed_ids) touched.insert(core::TrimSpace(id));
  touched.insert(core::TrimSpace(doc.ID));
  std::unordered_map<std::string_view, Placed> where;
  // Rows read ahead, by block; the others are read as they are written.
  std::unordered_map<std::string_view, BlockRows> stored;
  std::size_t records = known->second.records;  // of `doc`
  // Rows that keep everything but their position, moved by ranges of the stored positions;
  // and those of them whose order towards other blocks changed.
  std::optional<ShiftPlan> shifts;
  ChangeWalk now;  // of `doc`, which the plan points into
  if (placed) {
    // The stored rows hold every block of `before` at its place, and so of `doc`: a touched
    // block the index holds no row of is in neither.
    where[core::TrimSpace(doc.ID)] = {&doc, {}, 0};
    for (const std::string& id : *changes.changed_ids) {
      const std::string_view key = core::TrimSpace(id);
      if (key.empty() || where.contains(key) || stored.contains(key)) continue;
      const BlockRows& have = stored[key] = storedBlockRows(*lease, doc.ID, std::string(key));
      const Block* b = lookupBlock(*placed, id);
      if (!b) {
        if (have.row) return whole();  // held, but not where the writer's blocks say
        continue;
      }
      if (!have.row) return whole();
      where[key] = {b, have.row->parent_id ? std::string_view(*have.row->parent_id) : std::string_view(),
                    static_cast<std::size_t>(have.row->position)};
    }
  } else {
    // The stored rows hold every block of `before` at its place. The changed blocks are
    // touched; a kept subtree that slid moves by its range, unless the change leaves too
    // many ranges: then its blocks are touched too.
    const ChangeWalk was = walkChanges(before, touched);
    now = walkChanges(doc, touched);
    if (was.nested_doc || now.nested_doc || was.records != known->second.records) return whole();
    records = now.records;
    // Where each touched block now stands; a block id met twice keeps its last place.
    for (const ChangedBlock& c : now.changed) {
      if (!c.key.empty()) where[c.key] = c.place;
    }
    shifts = planPositionShifts(was, now);
    if (!shifts) {
      for (const KeptSpan& k : now.kept) {
        forEachSubtreeBlock(*k.block, k.parent_id, k.position, [&](const Block& b, std::string_view parent, std::size_t at) {
          const std::string_view key = core::TrimSpace(b.ID);
          touched.insert(key);
          where[key] = {&b, parent, at};
          return true;
        });
      }
    }
  }

  const DocumentValues values = documentValues(doc);
  return inWriteTransaction(*lease, doc.ID, [&] {
    ++g_changes_count;
    forgetLocked(doc.ID);
    upsertDocumentRows(*lease, doc.ID, values);
    if (shifts) shiftBlockPositions(*lease, doc.ID, shifts->ranges);
    // The link rows whose depth may have changed: a block whose row came, went or took
    // another parent or type places everything below it anew; any other changed block
    // only itself. Sliding keeps every block's ancestors.
    std::vector<std::string> replaced, changed;
    for (std::string_view key : touched.set) {
      if (key.empty()) continue;
      const std::string id(key);
      auto w = where.find(key);
      std::optional<BlockRows> want;
      if (w != where.end()) {
        want = desiredRows(doc.ID, id, *w->second.block, w->second.parent_id, w->second.position, values.updated);
      }
      // `where` may point into the rows read ahead: they stay where they are.
      auto read = stored.find(key);
      const BlockRows unread = read != stored.end() ? BlockRows{} : storedBlockRows(*lease, doc.ID, id);
      const BlockRows& have = read != stored.end() ? read->second : unread;
      const bool placed_anew = !have.row || !want || !want->row || have.row->parent_id != want->row->parent_id ||
                               have.row->type != want->row->type;
      (placed_anew ? replaced : changed).push_back(id);
      applyBlockRows(*lease, doc.ID, id, have, want);
    }
    refreshLinkDepthsTx(*lease, doc.ID, replaced, changed);
    replaceChangedRelationsLocked(*lease, doc, *relations, touched, where, values.updated,
                                  shifts ? shifts->reordered : std::vector<const KeptSpan*>{});
    markDirty(*lease, doc.ID);
    g_staged[doc.ID] = {doc.Revision, rawUpdated(doc), records, true};
  });
  }();
  return done ? *done : ReindexDocument(doc);
}

core::Status markDocumentDeletedTx(const IndexLease& lease, std::string_view doc_id,
                                   std::string_view time, bool delete_relations) {
  const std::string id(doc_id);
  forgetLocked(id);
  return Guard([&]() -> core::Status {
    for (const char* sql : {"UPDATE entities SET deleted = 1, updated_at = ? WHERE id = ?",
                            "UPDATE documents SET deleted = 1, updated_at = ? WHERE id = ?"}) {
      auto q = lease.Prepare(sql);
      q->bind(1, std::string(time));
      q->bind(2, id);
      q->exec();
    }
    std::vector<const char*> deletes = {"DELETE FROM blocks WHERE doc_id = ?",
                                        "DELETE FROM block_segments WHERE doc_id = ?"};
    for (const char* sql : deletes) {
      auto q = lease.Prepare(sql);
      q->bind(1, id);
      q->exec();
    }
    if (delete_relations) {
      // The document's own rows go; references other documents (and other families) hold
      // to it stay theirs, and read as missing targets from now on.
      auto q = lease.Prepare(
          "DELETE FROM relations WHERE source_doc_id = ? OR (target_doc_id = ? AND relation_type IN "
          "('tag_note', 'tag_block'))");
      q->bind(1, id);
      q->bind(2, id);
      q->exec();
    }
    if (auto st = deleteDatabaseRowsByPageIDTx(lease, id); !st) return st;
    auto q = lease.Prepare("DELETE FROM dirty_entities WHERE entity_id = ? AND entity_type = 'note'");
    q->bind(1, id);
    q->exec();
    return {};
  });
}

namespace {

// MarkDocumentDeleted; with `unless_written_since`, a document a save wrote after that
// point is left as the save left it.
// True when it marked the document; false when a save wrote its rows after the epoch.
core::Result<bool> markDocumentDeleted(std::string_view id, std::optional<uint64_t> unless_written_since) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  const std::string doc_id(core::TrimSpace(id));
  if (doc_id.empty()) return core::Fail("document id is required");
  if (unless_written_since && documentWrittenSince(*lease, doc_id, *unless_written_since)) return false;
  const std::string time = core::FormatRFC3339(core::Now());
  auto st = inWriteTransaction(*lease, doc_id, [&] {
    if (auto st = markDocumentDeletedTx(*lease, doc_id, time, true); !st) {
      throw std::runtime_error(st.error().message);
    }
  });
  if (!st) return core::Fail(st.error());
  return true;
}

}  // namespace

core::Status MarkDocumentDeleted(std::string_view id) {
  auto marked = markDocumentDeleted(id, std::nullopt);
  if (!marked) return core::Fail(marked.error());
  return {};
}

core::Result<bool> MarkDocumentDeletedUnlessWrittenSince(std::string_view id, uint64_t epoch) {
  return markDocumentDeleted(id, epoch);
}

core::Status markDocumentsOutsideActiveSetDeleted(const std::set<std::string>& active, uint64_t listed_at) {
  auto docs = ListIndexedDocuments();
  if (!docs) return core::Fail(docs.error());
  core::Status first;
  for (const DocumentIndexRecord& d : *docs) {
    const std::string id(core::TrimSpace(d.ID));
    if (d.Deleted || active.contains(id)) continue;
    // Read without holding the connection: the store takes document locks that a
    // transaction's writer may hold while it waits for the index.
    core::Status st;
    auto doc = filesys::ReadDocument(d.ID);
    if (doc && filesys::IsHiddenDocumentProperties(doc->Properties)) {
      st = ReindexDocument(*doc);
    } else {
      // A document saved since the listing (a new one, say) is not among `active`.
      if (auto marked = markDocumentDeleted(d.ID, listed_at); !marked) st = core::Fail(marked.error());
    }
    if (!st && first) first = st;
  }
  return first;
}

std::vector<BlockSegmentRecord> blockIndexSegments(std::string_view doc_id, std::string_view block_id,
                                                   const BlockRecordView& record,
                                                   std::string_view updated_at) {
  std::vector<BlockSegmentRecord> out;
  int64_t offset = 0;
  auto add = [&](std::string_view kind, std::string_view raw, const core::Json* run) {
    const std::string_view text = core::TrimSpace(raw);
    if (text.empty()) return;
    BlockSegmentRecord s;
    s.BlockID = block_id;
    s.DocID = doc_id;
    s.SegmentIndex = static_cast<int64_t>(out.size());
    s.Kind = kind;
    s.Text = text;
    if (run && run->is_object() && !run->empty()) {
      if (auto json = core::TryEncodeJSON(*run); json && *json != "{}") s.AttrsJSON = std::move(*json);
    }
    s.StartOffset = offset;
    s.EndOffset = offset + static_cast<int64_t>(core::RuneCount(text));
    s.UpdatedAt = updated_at;
    offset = s.EndOffset;
    out.push_back(std::move(s));
  };
  for (const core::Json& run : record.content) add("inline", inlineIndexText(run), &run);
  add("markdown", record.markdown, nullptr);
  return out;
}

std::vector<BlockSegmentRecord> blockIndexSegments(std::string_view doc_id, std::string_view block_id,
                                                   const core::Json& record,
                                                   std::string_view updated_at) {
  return blockIndexSegments(doc_id, block_id, blockRecordView(record), updated_at);
}

}  // namespace tarnwick::index
