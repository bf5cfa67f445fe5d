#include "index/block_search.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/unicode.h"
#include "index/connection.h"
#include "index/relation_store.h"

namespace tarnwick::index {

namespace {

constexpr std::size_t kChunk = 256;

// A literal FTS5 phrase: quoted, with inner quotes doubled, so no character of the text
// acts as query syntax.
std::string ftsQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// The phrase limited to some columns.
std::string phraseIn(std::string_view columns, std::string_view text) {
  return "{" + std::string(columns) + "} : " + ftsQuoted(text);
}

// A text column; NULL reads as empty text.
std::string columnText(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// Runs the statement once per bind list, one call of `row` per result row.
template <class Row>
core::Status run(const std::string& sql, const std::vector<std::vector<std::string>>& binds, Row&& row) {
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    for (const auto& list : binds) {
      q->reset();
      q->clearBindings();
      for (std::size_t i = 0; i < list.size(); ++i) q->bind(static_cast<int>(i) + 1, list[i]);
      while (q->executeStep()) row(*q);
    }
    return {};
  });
}

}  // namespace

const WorkspaceMigration& BlockSearchMigration() {
  static const WorkspaceMigration m{
      std::string(kBlockSearchMigrationID),
      {
          "CREATE VIRTUAL TABLE IF NOT EXISTS block_search USING fts5(block_id, parent_id, type, text, "
          "content='blocks', tokenize='trigram')",
          "CREATE TRIGGER IF NOT EXISTS block_search_insert AFTER INSERT ON blocks BEGIN "
          "INSERT INTO block_search (rowid, block_id, parent_id, type, text) "
          "VALUES (new.rowid, new.block_id, new.parent_id, new.type, new.text); END",
          "CREATE TRIGGER IF NOT EXISTS block_search_delete AFTER DELETE ON blocks BEGIN "
          "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) "
          "VALUES ('delete', old.rowid, old.block_id, old.parent_id, old.type, old.text); END",
          // Position and time changes leave the indexed columns alone.
          "CREATE TRIGGER IF NOT EXISTS block_search_update AFTER UPDATE OF block_id, parent_id, type, text "
          "ON blocks BEGIN "
          "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) "
          "VALUES ('delete', old.rowid, old.block_id, old.parent_id, old.type, old.text); "
          "INSERT INTO block_search (rowid, block_id, parent_id, type, text) "
          "VALUES (new.rowid, new.block_id, new.parent_id, new.type, new.text); END",
          "INSERT INTO block_search (block_search) VALUES ('rebuild')",
          "CREATE INDEX IF NOT EXISTS idx_relations_target_doc ON relations(target_doc_id)",
          "CREATE INDEX IF NOT EXISTS idx_relations_target_id ON relations(target_id)",
      }};
  return m;
}

namespace {

constexpr const char* kIndexedColumns[] = {"block_id", "parent_id", "type", "text"};

// What the text index holds of a row, `row` being "new", "old" or empty (the row itself):
// each column's folded copy, or the column where folding changes nothing; the tail index
// holds the last two code points of each and two end marks.
std::string indexedValues(std::string_view row, bool tail = false) {
  const std::string prefix = row.empty() ? std::string() : std::string(row) + ".";
  std::string out;
  for (const char* c : kIndexedColumns) {
    if (!out.empty()) out += ", ";
    const std::string value = "coalesce(" + prefix + "folded_" + c + ", " + prefix + c + ")";
    out += tail ? "substr(" + value + ", -2) || char(1, 1)" : value;
  }
  return out;
}

std::string tailValues(std::string_view row) { return indexedValues(row, true); }

const std::string kIndexInsert = "INSERT INTO block_search (rowid, block_id, parent_id, type, text) ";

std::string indexRowSQL(std::string_view row) {
  return kIndexInsert + "VALUES (" + std::string(row) + ".rowid, " + indexedValues(row) + ");";
}

std::string unindexRowSQL(std::string_view row) {
  return "INSERT INTO block_search (block_search, rowid, block_id, parent_id, type, text) VALUES ('delete', " +
         std::string(row) + ".rowid, " + indexedValues(row) + ");";
}

const std::string kTailInsert = "INSERT INTO block_search_tail (rowid, block_id, parent_id, type, text) ";

}  // namespace

// The folded copies live in the blocks rows, written with the rows by the indexer (the
// statements call search_fold), so the triggers copy columns and call no function: every
// connection can write blocks. The index keeps no content of its own.
const WorkspaceMigration& BlockSearchFoldedMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{std::string(kBlockSearchFoldedMigrationID),
                           {"DROP TRIGGER IF EXISTS block_search_insert", "DROP TRIGGER IF EXISTS block_search_delete",
                            "DROP TRIGGER IF EXISTS block_search_update", "DROP TABLE IF EXISTS block_search"}};
    std::string fill = "UPDATE blocks SET ";
    std::string update_of;
    for (const char* c : kIndexedColumns) {
      out.statements.push_back(std::string("ALTER TABLE blocks ADD COLUMN folded_") + c + " TEXT");
      if (!update_of.empty()) {
        fill += ", ";
        update_of += ", ";
      }
      fill += std::string("folded_") + c + " = " + foldedValueSQL(c);
      update_of += std::string(c) + ", folded_" + c;
    }
    out.statements.push_back(fill);
    out.statements.push_back(
        "CREATE VIRTUAL TABLE block_search USING fts5(block_id, parent_id, type, text, content='', "
        "tokenize='trigram case_sensitive 1')");
    out.statements.push_back("CREATE TRIGGER block_search_insert AFTER INSERT ON blocks BEGIN " +
                             indexRowSQL("new") + " END");
    out.statements.push_back("CREATE TRIGGER block_search_delete AFTER DELETE ON blocks BEGIN " +
                             unindexRowSQL("old") + " END");
    // Position and time changes leave the indexed columns alone.
    out.statements.push_back("CREATE TRIGGER block_search_update AFTER UPDATE OF " + update_of +
                             " ON blocks BEGIN " + unindexRowSQL("old") + " " + indexRowSQL("new") + " END");
    out.statements.push_back(kIndexInsert + "SELECT rowid, " + indexedValues("") + " FROM blocks");
    return out;
  }();
  return m;
}

// Like the first index, written by triggers that copy columns only.
const WorkspaceMigration& BlockSearchTailMigration() {
  static const WorkspaceMigration m = [] {
    std::string update_of;
    for (const char* c : kIndexedColumns) {
      if (!update_of.empty()) update_of += ", ";
      update_of += std::string(c) + ", folded_" + c;
    }
    const std::string unindex =
        "INSERT INTO block_search_tail (block_search_tail, rowid, block_id, parent_id, type, text) VALUES "
        "('delete', old.rowid, " + tailValues("old") + ");";
    const std::string index = kTailInsert + "VALUES (new.rowid, " + tailValues("new") + ");";
    // Terms and the columns they are in are all it is asked for: no positions, no sizes.
    return WorkspaceMigration{
        std::string(kBlockSearchTailMigrationID),
        {"CREATE VIRTUAL TABLE block_search_tail USING fts5(block_id, parent_id, type, text, content='', "
         "detail='column', columnsize=0, tokenize='trigram case_sensitive 1')",
         "CREATE TRIGGER block_search_tail_insert AFTER INSERT ON blocks BEGIN " + index + " END",
         "CREATE TRIGGER block_search_tail_delete AFTER DELETE ON blocks BEGIN " + unindex + " END",
         "CREATE TRIGGER block_search_tail_update AFTER UPDATE OF " + update_of + " ON blocks BEGIN " + unindex +
             " " + index + " END",
         kTailInsert + "SELECT rowid, " + tailValues("") + " FROM blocks"}};
  }();
  return m;
}

std::string foldedValueSQL(std::string_view expr) {
  const std::string e(expr);
  return "nullif(search_fold(" + e + "), " + e + ")";
}

const std::vector<std::string>& BlockSearchTableNames() {
  static const std::vector<std::string> names = {"block_search",           "block_search_config",
                                                 "block_search_data",      "block_search_docsize",
                                                 "block_search_idx",       "block_search_tail",
                                                 "block_search_tail_config", "block_search_tail_data",
                                                 "block_search_tail_idx", "block_doc_versions"};
  return names;
}

void rebuildBlockSearch(SQLite::Database& db) {
  db.exec("INSERT INTO block_search (block_search) VALUES ('delete-all')");
  db.exec(kIndexInsert + "SELECT rowid, " + indexedValues("") + " FROM blocks");
  db.exec("INSERT INTO block_search_tail (block_search_tail) VALUES ('delete-all')");
  db.exec(kTailInsert + "SELECT rowid, " + tailValues("") + " FROM blocks");
}

bool IndexCanFind(std::string_view text) { return !text.empty() && text.find('\x01') == std::string_view::npos; }

namespace {

// Terms joined in one query at most: a query of each few hundred keeps every one cheap to
// parse, and their answers are joined anyway.
constexpr std::size_t kTermsPerQuery = 200;

struct TextQuery {
  bool tail = false;  // of the tail index, else of the first
  std::string match;
  // When set, `match` finds rows holding a piece of the text, a few more than hold the text
  // itself (callers check each row), and this finds the text exactly: asked instead when the
  // piece turns out far more common than `expected` (rows) said.
  std::string exact;
  double expected = 0;
};

// The rows a piece's look-up may give beyond four times its estimate before the exact
// phrase is asked instead; a test sets the whole bound (0: unset).
constexpr double kPieceRowsSlack = 20000;
std::atomic<int> g_piece_rows_at_most{0};

// The piece's first rows that tell, when it finds more than expected, whether it holds the
// whole text as often.
constexpr std::size_t kPieceSample = 2000;

int64_t pieceRowsAtMost(double expected) {
  if (const int set = g_piece_rows_at_most.load(); set > 0) return set;
  return static_cast<int64_t>(kPieceRowsSlack + 4 * expected);
}

// About how many rows of the index hold a phrase in the columns: from how far into the row
// numbers its first few dozen hits reach. Rough (hits may crowd together), and it only
// chooses which piece to look up, never what is found.
constexpr int kProbeRows = 32;
constexpr std::size_t kProbedTrigrams = 48;
double estimatedRows(SQLite::Statement& probe, const std::string& match, int64_t last_rowid) {
  probe.reset();
  probe.bind(1, match);
  int n = 0;
  int64_t at = 1;
  while (probe.executeStep()) {
    ++n;
    at = probe.getColumn(0).getInt64();
  }
  if (n < kProbeRows) return n;
  return static_cast<double>(n) * static_cast<double>(last_rowid) / static_cast<double>(std::max<int64_t>(at, 1));
}

// The piece of a folded text the index finds at least cost: two adjacent trigrams, the
// rarer of them the rarest of the text. A phrase's look-up walks the row list of each of
// its trigrams, and a long text's common words' trigrams each list most rows, while every
// row holding the text holds any piece of it. The whole text when it has no more than two.
struct Piece {
  std::string text;
  double rows = 0;  // estimated
};
Piece cheapestPiece(const IndexLease& lease, std::string_view columns, const std::string& folded) {
  std::vector<std::size_t> starts;  // of each code point, then the end
  for (std::size_t at = 0, len = 0; at < folded.size(); at += len) {
    starts.push_back(at);
    core::DecodeRune(folded, at, &len);
    if (len == 0) len = 1;
  }
  starts.push_back(folded.size());
  const std::size_t runes = starts.size() - 1;
  if (runes <= 4) return {folded};
  int64_t last_rowid = 0;
  {
    auto q = lease.Prepare("SELECT max(rowid) FROM blocks");
    if (q->executeStep() && !q->getColumn(0).isNull()) last_rowid = q->getColumn(0).getInt64();
  }
  if (last_rowid <= 0) return {folded};
  // The code points of `n` trigrams from the `from`th.
  auto piece = [&](std::size_t from, std::size_t n) {
    return folded.substr(starts[from], starts[from + n + 2] - starts[from]);
  };
  auto probe =
      lease.Prepare("SELECT rowid FROM block_search WHERE block_search MATCH ? LIMIT " + std::to_string(kProbeRows));
  // A long text has its trigrams probed at even steps only (the others count as common), so
  // the probes cost a few dozen look-ups at most, however long the text.
  const std::size_t grams = runes - 2;
  const std::size_t step = (grams + kProbedTrigrams - 1) / kProbedTrigrams;
  std::vector<double> rows(grams, std::numeric_limits<double>::infinity());
  std::unordered_map<std::string, double> known;  // a trigram met twice is asked once
  for (std::size_t i = 0; i < grams; ++i) {
    if (i % step != 0 && i + 1 != grams) continue;
    const std::string g = piece(i, 1);
    auto [it, fresh] = known.try_emplace(g, 0.0);
    if (fresh) it->second = estimatedRows(*probe, phraseIn(columns, g), last_rowid);
    rows[i] = it->second;
  }
  const std::size_t rarest = static_cast<std::size_t>(std::ranges::min_element(rows) - rows.begin());
  std::size_t from = rarest;
  if (rarest + 1 == rows.size() || (rarest > 0 && rows[rarest - 1] < rows[rarest + 1])) from = rarest - 1;
  return {piece(from, 2), rows[rarest]};
}

// The queries whose rows together are those whose `columns` hold the folded text: one
// phrase of its trigrams (or of a cheap piece of them), or for a text of one or two code
// points the terms of either index that begin with it.
std::vector<TextQuery> textQueries(const IndexLease& lease, std::string_view columns, const std::string& folded) {
  if (core::RuneCount(folded) >= kBlockSearchMinRunes) {
    const std::string exact = phraseIn(columns, folded);
    const Piece piece = cheapestPiece(lease, columns, folded);
    if (piece.text == folded) return {{false, exact}};
    return {{false, phraseIn(columns, piece.text), exact, piece.rows}};
  }
  lease.db().exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.block_search_terms USING fts5vocab(main, block_search, 'row');"
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.block_search_tail_terms USING fts5vocab(main, block_search_tail, "
      "'row');");
  std::vector<TextQuery> out;
  for (const bool tail : {false, true}) {
    // Every term that begins with the text sorts from the text itself to the text followed
    // by a byte no UTF-8 text holds.
    auto terms = lease.Prepare(tail ? "SELECT term FROM temp.block_search_tail_terms WHERE term >= ? AND term < ?"
                                    : "SELECT term FROM temp.block_search_terms WHERE term >= ? AND term < ?");
    terms->bind(1, folded);
    terms->bind(2, folded + "\xff");
    std::string match;
    std::size_t n = 0;
    auto flush = [&] {
      if (n == 0) return;
      out.push_back({tail, "{" + std::string(columns) + "} : (" + match + ")"});
      match.clear();
      n = 0;
    };
    while (terms->executeStep()) {
      if (n > 0) match += " OR ";
      match += ftsQuoted(terms->getColumn(0).getString());
      if (++n == kTermsPerQuery) flush();
    }
    flush();
  }
  return out;
}

}  // namespace

void SetSearchPieceRowsAtMostForTest(std::optional<int> rows) {
  g_piece_rows_at_most.store(rows.value_or(0));
}

core::Result<std::vector<BlockLookupRecord>> FindIndexedBlockCandidates(std::string_view text, std::string_view piece,
                                                                        std::span<const std::string> docs) {
  for (std::string_view t : {text, piece}) {
    if (!t.empty() && !IndexCanFind(t)) return core::Fail("search text the text index can't look up");
  }
  static const std::string kMatch[] = {"SELECT rowid FROM block_search WHERE block_search MATCH ?",
                                       "SELECT rowid FROM block_search_tail WHERE block_search_tail MATCH ?"};
  static const std::string kPieceMatch = "SELECT rowid FROM block_search WHERE block_search MATCH ? LIMIT ?";
  static const std::string kPieceMatchAfter = "SELECT rowid FROM block_search WHERE block_search MATCH ? AND rowid > ?";
  static const std::string kExactInRange =
      "SELECT rowid FROM block_search WHERE block_search MATCH ? AND rowid >= ? AND rowid <= ?";
  // The rows alone: their documents are read once each.
  static constexpr const char* kRowColumns =
      "SELECT rowid, block_id, doc_id, parent_id, type, text, position, updated_at FROM blocks ";
  static const std::string kRows =
      std::string(kRowColumns) + "WHERE rowid IN (" + sqlPlaceholders(static_cast<int>(kChunk)) + ")";
  static const std::string kDocRows = std::string(kRowColumns) + "WHERE doc_id = ?";
  struct Doc {
    bool live = false;
    std::string title;
  };
  std::unordered_map<std::string, Doc> doc_of;
  // CROSS JOIN keeps the blocks found outside: each is looked up among the parents, never
  // the other way round.
  static const std::string kBelow =
      "WITH RECURSIVE sub(rid, id) AS (SELECT rowid, block_id FROM blocks WHERE parent_id IN (" +
      sqlPlaceholders(static_cast<int>(kChunk)) +
      ") UNION SELECT c.rowid, c.block_id FROM sub CROSS JOIN blocks c ON c.parent_id = sub.id) SELECT rid FROM sub";
  // The index holds folded texts, compared as they are.
  const std::string folded_text = core::ToLower(text), folded_piece = core::ToLower(piece);
  // When the piece is the text, one look-up over every column finds both kinds; the piece's
  // own rows are then told apart by their ids.
  const bool one_lookup = !text.empty() && folded_piece == folded_text;
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<BlockLookupRecord> out;
  auto st = Guard([&]() -> core::Status {
    // One read transaction: the rows found are the rows read, whatever commits meanwhile.
    lease->db().exec("BEGIN");
    const ExecAtEnd ended{lease->db(), "COMMIT"};
    auto collect = [&](SQLite::Statement& q, std::vector<int64_t>& into) {
      while (q.executeStep()) into.push_back(q.getColumn(0).getInt64());
    };
    auto find = [&](std::string_view columns, const std::string& what, std::vector<int64_t>& into) {
      for (const TextQuery& t : textQueries(*lease, columns, what)) {
        if (!t.exact.empty()) {
          const int64_t at_most = pieceRowsAtMost(t.expected);
          auto q = lease->Prepare(kPieceMatch);
          q->bind(1, t.match);
          q->bind(2, at_most);
          const std::size_t before = into.size();
          collect(*q, into);
          const std::size_t got = into.size() - before;
          if (got < static_cast<std::size_t>(at_most)) continue;
          // More rows than the estimate said. Over the row numbers its first rows span, the
          // piece and the whole text are both counted: when at least half the piece's rows
          // hold the text, the piece is read on (the text is as common), else the text is
          // looked up whole.
          const std::size_t sample = std::min<std::size_t>(got, kPieceSample);
          auto exact = lease->Prepare(kExactInRange);
          exact->bind(1, t.exact);
          exact->bind(2, into[before]);
          exact->bind(3, into[before + sample - 1]);
          std::size_t holding = 0;
          while (exact->executeStep()) ++holding;
          if (2 * holding >= sample) {
            auto rest = lease->Prepare(kPieceMatchAfter);
            rest->bind(1, t.match);
            rest->bind(2, into.back());
            collect(*rest, into);
            continue;
          }
          into.resize(before);
        }
        auto q = lease->Prepare(kMatch[t.tail ? 1 : 0]);
        q->bind(1, t.exact.empty() ? t.match : t.exact);
        collect(*q, into);
      }
    };
    // Each row is read once, however many ways it is found; `at` holds each read row's number.
    boost::unordered_flat_map<int64_t, std::size_t> at;
    auto dq = lease->Prepare("SELECT title FROM documents WHERE id = ? AND COALESCE(deleted, 0) = 0");
    // Rows mostly come a document at a time: the last one's is at hand.
    const Doc* last = nullptr;
    std::string_view last_id;
    // Takes the rows of a statement of kRowColumns not read yet.
    auto take = [&](SQLite::Statement& q) {
      while (q.executeStep()) {
        const int64_t rowid = q.getColumn(0).getInt64();
        if (at.contains(rowid)) continue;
        const std::string_view doc_id = columnView(q, 2);
        if (!last || doc_id != last_id) {
          auto [d, fresh] = doc_of.try_emplace(std::string(doc_id));
          if (fresh) {
            dq->reset();
            dq->bind(1, d->first);
            if ((d->second.live = dq->executeStep())) d->second.title = columnText(*dq, 0);
          }
          last = &d->second;
          last_id = d->first;
        }
        if (!last->live) continue;
        at.emplace(rowid, out.size());
        BlockLookupRecord& r = out.emplace_back();
        r.BlockID = columnView(q, 1);
        r.DocID = last_id;
        r.ParentID = columnView(q, 3);
        r.Type = columnView(q, 4);
        r.Text = columnView(q, 5);
        r.Position = q.getColumn(6).getInt64();
        r.UpdatedAt = columnView(q, 7);
        r.DocTitle = last->title;
      }
    };
    auto fetch = [&](std::vector<int64_t> rowids) {
      // Each look-up gives its rows in rowid order already.
      if (!std::ranges::is_sorted(rowids)) std::ranges::sort(rowids);
      rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
      std::erase_if(rowids, [&](int64_t r) { return at.contains(r); });
      at.reserve(at.size() + rowids.size());
      out.reserve(out.size() + rowids.size());
      auto q = lease->Prepare(kRows);
      for (std::size_t i = 0; i < rowids.size(); i += kChunk) {
        q->reset();
        // A short last chunk repeats its last number.
        for (std::size_t k = 0; k < kChunk; ++k) {
          q->bind(static_cast<int>(k) + 1, rowids[std::min(i + k, rowids.size() - 1)]);
        }
        take(*q);
      }
    };
    std::vector<int64_t> found, piece_rows;
    if (!text.empty()) find(one_lookup ? "block_id parent_id type text" : "block_id type text", folded_text, found);
    if (!piece.empty() && !one_lookup) find("block_id parent_id", folded_piece, piece_rows);
    if (one_lookup) {
      piece_rows = found;
    } else {
      found.insert(found.end(), piece_rows.begin(), piece_rows.end());
    }
    // The whole documents' rows first, read by document, so the rows found in them are not
    // looked up one by one.
    {
      auto q = lease->Prepare(kDocRows);
      for (const std::string& doc : docs) {
        q->reset();
        q->bind(1, doc);
        take(*q);
      }
    }
    const std::size_t whole_rows = out.size();  // the rows of `docs` lead `out`
    fetch(std::move(found));
    if (piece.empty()) return {};
    // The blocks below the piece's rows: those found whose own or parent's id holds it (a
    // look-up may find a few more). A row of no live document is not among those read,
    // but its blocks below may be live: its ids come from the row itself. The blocks below a
    // block of a document in `docs` are that document's, and so read already.
    auto ids = lease->Prepare("SELECT block_id, parent_id FROM blocks WHERE rowid = ?");
    auto holds = [&](const std::string& v) {
      if (std::ranges::all_of(v, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        // Lower-casing an ASCII text is ASCII's own.
        return !std::ranges::search(v, folded_piece, [](char a, char b) {
                  return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                }).empty();
      }
      return core::ToLower(v).find(folded_piece) != std::string::npos;
    };
    std::vector<std::string> seeds;
    if (!std::ranges::is_sorted(piece_rows)) std::ranges::sort(piece_rows);
    piece_rows.erase(std::unique(piece_rows.begin(), piece_rows.end()), piece_rows.end());
    for (int64_t r : piece_rows) {
      std::string id, parent;
      if (auto it = at.find(r); it != at.end()) {
        if (it->second < whole_rows) continue;
        const BlockLookupRecord& row = out[it->second];
        id = row.BlockID;
        parent = row.ParentID;
      } else {
        ids->bind(1, r);
        if (ids->executeStep()) {
          id = ids->getColumn(0).getString();
          parent = columnText(*ids, 1);
        }
        ids->reset();
      }
      if (id.empty() || (!holds(id) && !holds(parent))) continue;
      seeds.push_back(std::move(id));
    }
    std::vector<int64_t> below;
    auto q = lease->Prepare(kBelow);
    forEachPaddedChunk(seeds, kChunk, [&](const std::vector<std::string>& chunk) {
      q->reset();
      for (std::size_t k = 0; k < kChunk; ++k) q->bind(static_cast<int>(k) + 1, chunk[k]);
      collect(*q, below);
    });
    fetch(std::move(below));
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<BlockLookupRecord>> ScanIndexedBlockCandidates(
    const std::function<bool(std::string_view, std::string_view, std::string_view)>& text_hit,
    const std::function<bool(std::string_view, std::string_view)>& piece_hit) {
  // The rows are read in runs of rowids, each under a lease of its own, so that a save
  // waits for one run at most, not for the whole scan.
  constexpr int64_t kRun = 20000;
  std::vector<int64_t> hits;
  std::vector<std::string> seeds;
  for (int64_t after = -1, got = kRun; got == kRun;) {
    auto lease = UseIndexReader();
    if (!lease) return core::Fail(lease.error());
    got = 0;
    auto st = Guard([&]() -> core::Status {
      auto scan = lease->Prepare(
          "SELECT rowid, block_id, parent_id, type, text FROM blocks WHERE rowid > ? ORDER BY rowid LIMIT ?");
      scan->bind(1, after);
      scan->bind(2, kRun);
      auto text = [&](int i) { return columnView(*scan, i); };
      while (scan->executeStep()) {
        ++got;
        after = scan->getColumn(0).getInt64();
        const std::string_view id = text(1);
        if (text_hit(id, text(3), text(4))) hits.push_back(after);
        if (piece_hit(id, text(2))) seeds.emplace_back(id);
      }
      return {};
    });
    if (!st) return core::Fail(st.error());
  }
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<BlockLookupRecord> out;
  auto st = Guard([&]() -> core::Status {
    // The picks go to temporary tables of this connection, so that the lookups and the
    // walk down the subtrees stay in SQL. They are emptied before the lease ends.
    lease->db().exec(
        "CREATE TEMP TABLE IF NOT EXISTS block_scan_hits (rid INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS block_scan_seeds (id TEXT PRIMARY KEY);"
        "DELETE FROM temp.block_scan_hits; DELETE FROM temp.block_scan_seeds;");
    const ExecAtEnd cleared{lease->db(), "DELETE FROM temp.block_scan_hits; DELETE FROM temp.block_scan_seeds;"};
    {
      auto hit = lease->Prepare("INSERT OR IGNORE INTO temp.block_scan_hits (rid) VALUES (?)");
      for (int64_t rid : hits) {
        hit->bind(1, rid);
        hit->exec();
        hit->reset();
      }
      auto seed = lease->Prepare("INSERT OR IGNORE INTO temp.block_scan_seeds (id) VALUES (?)");
      for (const std::string& id : seeds) {
        seed->bind(1, id);
        seed->exec();
        seed->reset();
      }
    }
    std::unordered_set<std::string> seen;
    for (const std::string sql :
         {std::string(kLookupSelect) + " AND b.rowid IN (SELECT rid FROM temp.block_scan_hits)",
          "WITH RECURSIVE sub(id) AS (SELECT id FROM temp.block_scan_seeds UNION SELECT c.block_id FROM blocks c "
          "JOIN sub ON c.parent_id = sub.id) " +
              std::string(kLookupSelect) + " AND b.block_id IN sub"}) {
      auto q = lease->Prepare(sql);
      while (q->executeStep()) {
        BlockLookupRecord r = readBlockLookupRow(*q);
        if (seen.insert(r.BlockID).second) out.push_back(std::move(r));
      }
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

namespace {

// The trigrams a search asks the text index for: of each text, its last trigram and the one
// that ends where that begins (or its first), since the end of a title or an address tells
// it from others more often than its start. Every row holding the text holds them, and two
// cost a fraction of the whole phrase, whose common words' trigrams each list most rows.
// Empty when a text can't be looked up.
std::optional<std::vector<std::string>> searchTrigrams(const std::vector<std::string>& folded) {
  std::vector<std::string> out;
  for (const std::string& f : folded) {
    if (!IndexCanFind(f)) return std::nullopt;
    std::vector<std::size_t> starts;  // of each code point, then the end
    for (std::size_t at = 0, len = 0; at < f.size(); at += len) {
      starts.push_back(at);
      core::DecodeRune(f, at, &len);
      if (len == 0) len = 1;
    }
    if (starts.size() < kBlockSearchMinRunes) return std::nullopt;
    starts.push_back(f.size());
    const std::size_t last = starts.size() - 4;
    for (std::size_t i : {last, last >= 3 ? last - 3 : std::size_t{0}}) {
      std::string g = f.substr(starts[i], starts[i + 3] - starts[i]);
      if (std::ranges::find(out, g) == out.end()) out.push_back(std::move(g));
    }
  }
  return out;
}

}  // namespace

core::Status ForEachIndexedBlockRowHolding(std::span<const BlockTextSearch> searches,
                                           const std::function<void(std::size_t, const BlockRowView&)>& row) {
  struct Prepared {
    std::string match;
    std::vector<std::string> folded;  // the texts, then the opener
    std::string opener;
  };
  std::vector<Prepared> prepared;
  for (const BlockTextSearch& search : searches) {
    Prepared p;
    for (const std::string& t : search.texts) p.folded.push_back(core::ToLower(t));
    auto grams = searchTrigrams(p.folded);
    if (!grams || grams->empty()) return core::Fail("search text the text index can't look up");
    p.opener = core::ToLower(search.opener);
    if (!p.opener.empty()) {
      if (!IndexCanFind(p.opener)) return core::Fail("search text the text index can't look up");
      p.folded.push_back(p.opener);
    }
    for (const std::string& g : *grams) p.match += (p.match.empty() ? "{text} : (" : " AND ") + ftsQuoted(g);
    prepared.push_back(std::move(p));
  }
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    // The trigrams that begin with each opener, asked once: one with a code point after it
    // begins one of them. None means no row holds it; past kTermsPerQuery they would cost
    // more than they save, and the check on each row still holds.
    std::unordered_map<std::string, std::optional<std::string>> opened;
    auto terms_of = [&](const std::string& opener) -> const std::optional<std::string>& {
      auto [it, fresh] = opened.try_emplace(opener);
      if (!fresh) return it->second;
      lease->db().exec(
          "CREATE VIRTUAL TABLE IF NOT EXISTS temp.block_search_terms USING fts5vocab(main, block_search, 'row')");
      auto terms = lease->Prepare("SELECT term FROM temp.block_search_terms WHERE term >= ? AND term < ?");
      terms->bind(1, opener);
      terms->bind(2, opener + "\xff");
      std::string any;
      std::size_t n = 0;
      while (terms->executeStep() && ++n <= kTermsPerQuery) {
        any += any.empty() ? "(" : " OR ";
        any += ftsQuoted(terms->getColumn(0).getString());
      }
      if (n == 0) return it->second;
      it->second = n <= kTermsPerQuery ? " AND " + any + ")" : std::string();
      return it->second;
    };
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      Prepared& p = prepared[i];
      std::string match = p.match;
      if (!p.opener.empty()) {
        const std::optional<std::string>& any = terms_of(p.opener);
        if (!any) continue;
        match += *any;
      }
      match += ")";
      std::string sql =
          "SELECT b.block_id, b.doc_id, b.parent_id, b.type, b.text FROM block_search s JOIN blocks b ON "
          "b.rowid = s.rowid WHERE block_search MATCH ?1";
      for (std::size_t k = 0; k < p.folded.size(); ++k) {
        sql += " AND instr(coalesce(b.folded_text, b.text), ?" + std::to_string(k + 2) + ") > 0";
      }
      auto q = lease->Prepare(sql);
      q->bind(1, match);
      for (std::size_t k = 0; k < p.folded.size(); ++k) q->bind(static_cast<int>(k) + 2, p.folded[k]);
      while (q->executeStep()) {
        row(i, BlockRowView{columnView(*q, 0), columnView(*q, 1), columnView(*q, 2), columnView(*q, 3),
                            columnView(*q, 4)});
      }
    }
    return {};
  });
}

core::Result<std::vector<BlockLookupRecord>> GetIndexedBlockLookupRecords(std::span<const std::string> ids) {
  std::vector<BlockLookupRecord> out;
  if (ids.empty()) return out;
  static const std::string kSQL =
      std::string(kLookupSelect) + " AND b.block_id IN (" + sqlPlaceholders(static_cast<int>(kChunk)) + ")";
  std::vector<std::vector<std::string>> binds;
  forEachPaddedChunk(ids, kChunk, [&](std::vector<std::string>& chunk) { binds.push_back(std::move(chunk)); });
  std::unordered_set<std::string> seen;
  auto st = run(kSQL, binds, [&](SQLite::Statement& q) {
    BlockLookupRecord r = readBlockLookupRow(q);
    if (seen.insert(r.BlockID).second) out.push_back(std::move(r));
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace tarnwick::index
