/*
 * Parses the links written in a text with RE2 and keeps the document links and PDF references of
 * each block in SQLite tables. The ForEachWritten parsers feed the key builders, which
 * installBlockLinkFunctions registers as SQL functions; the migration's first fill calls those
 * functions, so they must be installed on its connection beforehand. Its triggers then copy the
 * stored keys into block_links and adjust the block counts. A trigger can only give a row depth 0
 * or 1, so refreshLinkDepthsTx has to follow once the rows of a document are in place.
 */
#include "index/block_links.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

#include "core/unicode.h"
#include "index/connection.h"

namespace tarnwick::index {

namespace {

// The pattern is compiled on the first call and never freed, so it stays usable while other
// statics are being destroyed. The two patterns below are held the same way.
const RE2& blockRefPattern() {
  static const RE2* re = new RE2(R"(\(\(([a-zA-Z0-9_-]+)\)\))");
  return *re;
}
// The inner text can't hold a line break, which is what lets KeyList join titles with one. It may
// hold "[": "[[[x]]" gives "[x".
const RE2& linkPattern() {
  static const RE2* re = new RE2(R"(\[\[([^\]\n]+)\]\])");
  return *re;
}
const RE2& pdfAddressPattern() {
  static const RE2* re = new RE2(R"(pdf://([a-zA-Z0-9_.-]+)(?:\?([^\s\]\)]+))?)");
  return *re;
}

// Every match of `re` in `text`, each as its groups (missing groups empty).
template <int Groups, class Fn>
void eachMatch(std::string_view text, const RE2& re, Fn fn) {
  re2::StringPiece groups[Groups + 1];
  std::string_view views[Groups + 1];
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, Groups + 1)) {
    // The views point into `text`, not into copies, so a callback that keeps one must not outlive
    // the text. Group 0 is the whole match.
    for (int g = 0; g <= Groups; ++g) views[g] = std::string_view(groups[g].data(), groups[g].size());
    fn(views);
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match moves on by one byte, or the loop would find it at the same place forever.
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// The length test comes first because the subtraction would wrap round for a text shorter than the
// suffix.
bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && core::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view cutAt(std::string_view s, char c) {
  const size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// Keys joined with "\n"; none when there are none.
class KeyList {
 public:
  void add(std::string_view key) {
    // Tests the flag and not whether `out_` is empty, because a key can be empty itself:
    // "[[#top]]" has the title "". The keys "" and "b" must give "\nb", which splits back into
    // two.
    if (any_) out_.push_back('\n');
    out_.append(key);
    any_ = true;
  }
  // One empty key gives an empty string, not none, so its row still counts as having a link. The
  // text is moved out, so take it once.
  std::optional<std::string> take() { return any_ ? std::optional<std::string>(std::move(out_)) : std::nullopt; }

 private:
  std::string out_;
  bool any_ = false;
};

// The key builder is a template argument, so each instance is a plain function that SQLite can
// call without user data.
template <std::optional<std::string> (*Keys)(std::string_view)>
void keysFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The text is asked for before its byte count, so that the count is that of the UTF-8 form just
  // made.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto keys = Keys(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  if (!keys) return sqlite3_result_null(ctx);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `keys` is gone when this returns.
  sqlite3_result_text(ctx, keys->data(), static_cast<int>(keys->size()), SQLITE_TRANSIENT);
}

// The depth of the block_links row being updated, from the block rows: each step up goes
// to a parent row of the same document that stands before its child and is not a
// document's row, as the graph's reading of a document's rows places blocks.
constexpr const char* kDepthOfRow =
    "(WITH RECURSIVE up(cur, pos, n) AS ("
    "SELECT b.parent_id, b.position, 1 FROM blocks b WHERE b.block_id = block_links.block_id AND "
    "b.doc_id = block_links.doc_id AND b.type <> 'doc' AND b.block_id <> b.doc_id "
    "UNION ALL SELECT p.parent_id, p.position, up.n + 1 FROM up JOIN blocks p ON p.block_id = up.cur "
    "WHERE p.doc_id = block_links.doc_id AND p.position < up.pos AND p.type <> 'doc' AND "
    "p.block_id <> block_links.doc_id) SELECT COALESCE(MAX(n), 0) FROM up)";

// A block row's link row, for the trigger of `row` ("new"), from the row's written-link
// columns; the depth is set afterwards.
std::string insertLinkRow(const std::string& row) {
  const std::string links = row + ".written_doc_links", refs = row + ".written_pdf_refs";
  // The SELECT has no FROM, so it gives one row, or none when both link columns are NULL: a block
  // without links gets no row here.
  return "INSERT OR REPLACE INTO block_links (block_id, doc_id, depth, doc_links, pdf_refs) SELECT " + row +
         ".block_id, " + row + ".doc_id, CASE WHEN " + row + ".type = 'doc' OR " + row + ".block_id = " + row +
         ".doc_id THEN 0 ELSE 1 END, " + links + ", " + refs + " WHERE " + links + " IS NOT NULL OR " + refs +
         " IS NOT NULL;";
}

// Whether a block row of `row` counts as one of its document's blocks.
std::string countedRow(const std::string& row) {
  // The brackets keep the test whole where it is joined with AND or compared through IS NOT.
  return "(" + row + ".type <> 'doc' AND " + row + ".block_id <> " + row + ".doc_id)";
}
std::string countUp(const std::string& row) {
  return "INSERT INTO document_block_counts (doc_id, block_count) SELECT " + row + ".doc_id, 1 WHERE " +
         countedRow(row) + " ON CONFLICT(doc_id) DO UPDATE SET block_count = block_count + 1;";
}
// Both statements are needed: taking away the last block brings the count from 1 to 0, and the
// DELETE then removes the row.
std::string countDown(const std::string& row) {
  // A document without blocks keeps no row.
  return "UPDATE document_block_counts SET block_count = block_count - 1 WHERE doc_id = " + row +
         ".doc_id AND " + countedRow(row) + "; DELETE FROM document_block_counts WHERE doc_id = " + row +
         ".doc_id AND block_count <= 0;";
}

}  // namespace

void ForEachWrittenBlockRef(std::string_view text, const std::function<void(std::string_view)>& fn) {
  // A plain search first spares the regular expression on texts that can't match.
  if (text.find("((") == std::string_view::npos) return;
  eachMatch<1>(text, blockRefPattern(), [&](const std::string_view* g) { fn(g[1]); });
}

void ForEachWrittenDocLink(std::string_view text, const std::function<void(std::string_view)>& fn) {
  if (text.find("[[") == std::string_view::npos) return;
  eachMatch<1>(text, linkPattern(), [&](const std::string_view* g) {
    // The alias goes before the anchor: "[[Plan#Goals|see]]" becomes "Plan#Goals", then "Plan".
    // The .pdf test below looks at what is left.
    const std::string_view title = cutAt(cutAt(core::TrimSpace(g[1]), '|'), '#');
    if (!hasSuffixFold(title, ".pdf")) fn(title);
  });
}

void ForEachWrittenPDFRef(std::string_view text, const std::function<void(const WrittenPDFRef&)>& fn) {
  // No early return here, since a text without an address can still hold PDF links for the second
  // pass.
  if (text.find("pdf://") != std::string_view::npos) {
    eachMatch<2>(text, pdfAddressPattern(), [&](const std::string_view* g) {
      fn(WrittenPDFRef{.address = true, .target = core::TrimSpace(g[1]), .query = g[2]});
    });
  }
  if (text.find("[[") == std::string_view::npos) return;
  eachMatch<1>(text, linkPattern(), [&](const std::string_view* g) {
    if (core::ToLower(core::TrimSpace(g[1])).find(".pdf") == std::string::npos) return;
    // Cutting the alias first keeps a "#" in it from being read as a query.
    // "[[Spec.pdf#page=3|see]]" gives the target "Spec.pdf" and the query "page=3".
    const std::string_view target = cutAt(g[1], '|');
    const size_t hash = target.find('#');
    fn(WrittenPDFRef{.address = false,
                     .target = core::TrimSpace(target.substr(0, hash)),
                     .query = hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1)});
  });
}

std::optional<std::string> DocLinkKeys(std::string_view text) {
  KeyList keys;
  // Repeats are kept: "[[Plan]] [[plan#Goals]]" gives "plan\nplan".
  ForEachWrittenDocLink(text, [&](std::string_view title) { keys.add(core::ToLower(title)); });
  return keys.take();
}

std::optional<std::string> PDFRefKeys(std::string_view text) {
  KeyList keys;
  ForEachWrittenPDFRef(text, [&](const WrittenPDFRef& r) {
    keys.add((r.address ? "a" : "t") + (r.address ? std::string(r.target) : core::ToLower(r.target)));
  });
  return keys.take();
}

core::Status installBlockLinkFunctions(SQLite::Database& db) {
  using Fn = void (*)(sqlite3_context*, int, sqlite3_value**);
  for (const auto& [name, fn] : {std::pair<const char*, Fn>{"doc_link_keys", keysFunction<DocLinkKeys>},
                                 std::pair<const char*, Fn>{"pdf_ref_keys", keysFunction<PDFRefKeys>}}) {
    // Functions belong to one connection, so each connection that runs statements built by
    // writtenLinksSQL needs its own. The result depends on the argument alone, as
    // SQLITE_DETERMINISTIC requires.
    const int rc = sqlite3_create_function_v2(db.getHandle(), name, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, fn,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return core::Fail(sqlError(SQLite::Exception(db.getHandle(), rc)));
  }
  return {};
}

// Like the text index's folded columns, the written links live in the blocks rows, written
// with the rows by the indexer (writtenLinksSQL), so the triggers copy columns and call no
// function: every connection can write blocks.
const WorkspaceMigration& BlockLinksMigration() {
  static const WorkspaceMigration m = [] {
    // Dropping the old row first covers an update that changes the block's id or leaves it without
    // links, where no new row would replace it.
    const std::string drop_old = "DELETE FROM block_links WHERE block_id = old.block_id;";
    // The order of the statements matters. The columns are filled before the triggers exist, so
    // that update fires none of them, and the two tables are then filled straight from blocks. The
    // update trigger doesn't watch parent_id or position, so moving a block leaves its depth as it
    // was until refreshLinkDepthsTx runs.
    return WorkspaceMigration{
        std::string(kBlockLinksMigrationID),
        {"ALTER TABLE blocks ADD COLUMN written_doc_links TEXT",
         "ALTER TABLE blocks ADD COLUMN written_pdf_refs TEXT",
         "UPDATE blocks SET written_doc_links = " + writtenLinksSQL("text", false) +
             ", written_pdf_refs = " + writtenLinksSQL("text", true),
         "CREATE TABLE block_links (block_id TEXT PRIMARY KEY, doc_id TEXT NOT NULL, "
         "depth INTEGER NOT NULL DEFAULT 1, doc_links TEXT, pdf_refs TEXT)",
         "CREATE INDEX idx_block_links_doc ON block_links(doc_id)",
         "CREATE TABLE document_block_counts (doc_id TEXT PRIMARY KEY, block_count INTEGER NOT NULL DEFAULT 0)",
         "CREATE TRIGGER block_links_insert AFTER INSERT ON blocks BEGIN " + insertLinkRow("new") + " " +
             countUp("new") + " END",
         "CREATE TRIGGER block_links_delete AFTER DELETE ON blocks BEGIN " + drop_old + " " + countDown("old") +
             " END",
         // A row written again with what it held is left alone.
         "CREATE TRIGGER block_links_update AFTER UPDATE OF block_id, doc_id, type, written_doc_links, "
         "written_pdf_refs ON blocks WHEN old.block_id IS NOT new.block_id OR old.doc_id IS NOT new.doc_id OR "
         "old.type IS NOT new.type OR old.written_doc_links IS NOT new.written_doc_links OR "
         "old.written_pdf_refs IS NOT new.written_pdf_refs BEGIN " +
             drop_old + " " + insertLinkRow("new") + " END",
         "CREATE TRIGGER block_links_count_update AFTER UPDATE OF block_id, doc_id, type ON blocks WHEN "
         "old.doc_id IS NOT new.doc_id OR " + countedRow("old") + " IS NOT " + countedRow("new") + " BEGIN " +
             countDown("old") + " " + countUp("new") + " END",
         "INSERT INTO block_links (block_id, doc_id, depth, doc_links, pdf_refs) SELECT block_id, doc_id, "
         "CASE WHEN type = 'doc' OR block_id = doc_id THEN 0 ELSE 1 END, written_doc_links, written_pdf_refs "
         "FROM blocks WHERE written_doc_links IS NOT NULL OR written_pdf_refs IS NOT NULL",
         std::string("UPDATE block_links SET depth = ") + kDepthOfRow + " WHERE pdf_refs IS NOT NULL",
         "INSERT INTO document_block_counts (doc_id, block_count) SELECT doc_id, COUNT(*) FROM blocks "
         "WHERE type <> 'doc' AND block_id <> doc_id GROUP BY doc_id"}};
  }();
  return m;
}

std::string writtenLinksSQL(std::string_view text, bool pdf_refs) {
  // `text` is pasted in as SQL, so it must be an expression such as a column name or a
  // placeholder, never the text itself.
  return std::string(pdf_refs ? "pdf_ref_keys(" : "doc_link_keys(") + std::string(text) + ")";
}

const std::vector<std::string>& BlockLinkTableNames() {
  static const std::vector<std::string> names = {"block_links", "document_block_counts"};
  return names;
}

void refreshLinkDepthsTx(const IndexLease& lease, const std::string& doc_id) {
  // The walk in kDepthOfRow runs once for each updated row. For c under b under a under the
  // document it counts c, b and a, giving 3; the document's own row starts no walk and gets 0.
  // Positions must fall at each step, so a circle of parents can't keep it going.
  auto q = lease.Prepare(std::string("UPDATE block_links SET depth = ") + kDepthOfRow +
                         " WHERE doc_id = ?1 AND pdf_refs IS NOT NULL");
  q->bind(1, doc_id);
  q->exec();
}

void refreshLinkDepthsTx(const IndexLease& lease, const std::string& doc_id, std::span<const std::string> subtrees,
                         std::span<const std::string> selves) {
  // Depths come from the blocks rows, never from another link row, so the ids may overlap or
  // repeat and the order of the updates makes no difference.
  for (const std::string& id : subtrees) {
    // UNION, not UNION ALL: rows whose parents run in a circle end the walk.
    auto q = lease.Prepare(std::string("WITH RECURSIVE sub(id) AS (SELECT ?2 UNION SELECT b.block_id FROM blocks b "
                                       "JOIN sub ON b.parent_id = sub.id WHERE b.doc_id = ?1) "
                                       "UPDATE block_links SET depth = ") +
                           kDepthOfRow + " WHERE doc_id = ?1 AND pdf_refs IS NOT NULL AND block_id IN sub");
    q->bind(1, doc_id);
    q->bind(2, id);
    q->exec();
  }
  // Only the row itself is set here; the blocks below it keep the depth they have.
  for (const std::string& id : selves) {
    auto q = lease.Prepare(std::string("UPDATE block_links SET depth = ") + kDepthOfRow +
                           " WHERE doc_id = ?1 AND block_id = ?2 AND pdf_refs IS NOT NULL");
    q->bind(1, doc_id);
    q->bind(2, id);
    q->exec();
  }
}

}  // namespace tarnwick::index
