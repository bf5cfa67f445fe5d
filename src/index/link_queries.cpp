/*
 * Reads relations and link data from the index through a reader lease, in two ways.
 * ReadWorkspaceLinkRows pulls whole tables through the raw SQLite interface into flat arrays,
 * where columnText borrows a column's bytes and keep copies them into a shared buffer as an offset
 * and size. It works inside one transaction and tells its caller midway that the first half is
 * finished, so the order of its steps matters. ListRelationsTouching instead looks up a small set
 * of ids in fixed-size chunks, then removes duplicates and sorts in memory.
 */
#include "index/link_queries.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "index/block_search.h"
#include "index/connection.h"

namespace tarnwick::index {

namespace {

// Ids bound per run of the touching query. The SQL text is built for exactly this many, so the
// placeholder list and the bind loop must both use it.
constexpr int kChunk = 100;

// "?1,?2,…": every side of the query names the same bound ids.
std::string numberedPlaceholders(int count) {
  // A count of 3 gives "?1,?2,?3".
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out;
}

// Steps a statement through the C interface, handing each row to `row`: the rows of a
// whole-workspace read are too many for a wrapper object per column. The statement is
// prepared once per reader connection and reset when the rows are read.
template <class Row>
void eachRow(const IndexLease& lease, const std::string& sql, Row&& row) {
  // Owns the use of the statement for the whole loop; st is only borrowed from it.
  const RawStatementUse use = lease.PrepareRaw(sql);
  sqlite3_stmt* st = use.get();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return;
    // Any result other than a row or the end is thrown, so a read cut short cannot pass for a
    // complete one.
    if (rc != SQLITE_ROW) throw SQLite::Exception(lease.db().getHandle(), rc);
    row(st);
  }
}

// A text column's bytes: null for NULL. Each column call takes the connection's lock, so
// a column is asked for its type only when it has no text.
struct ColumnText {
  // Memory owned by SQLite, valid only until the statement steps on; the bytes must be copied
  // before the row callback returns.
  const char* p;
  uint32_t n;
  bool null;
};
ColumnText columnText(sqlite3_stmt* st, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  // SQLite also gives a null pointer when it runs out of memory, so the type decides whether the
  // value really was NULL.
  if (p == nullptr) return {nullptr, 0, sqlite3_column_type(st, column) == SQLITE_NULL};
  // The size is asked for after the text, so that it counts the bytes of the UTF-8 form just
  // fetched.
  return {p, static_cast<uint32_t>(sqlite3_column_bytes(st, column)), false};
}

WorkspaceLinkRows::Text keep(std::string& bytes, const ColumnText& c) {
  // An offset stays right when the buffer grows and moves, which a pointer would not. With 10
  // bytes already kept, "abc" becomes {10, 3}; a NULL becomes an empty slice at the current end.
  WorkspaceLinkRows::Text t{static_cast<uint32_t>(bytes.size()), c.n};
  if (c.p != nullptr) bytes.append(c.p, c.n);
  return t;
}
WorkspaceLinkRows::Text keep(std::string& bytes, sqlite3_stmt* st, int column) {
  return keep(bytes, columnText(st, column));
}

}  // namespace

core::Status ReadWorkspaceLinkRows(WorkspaceLinkRows& out, const std::function<void(bool)>& documents_read) {
  out.bytes.clear();
  out.documents.clear();
  out.tags.clear();
  out.link_bytes.clear();
  out.links.clear();
  out.counts.clear();
  // Called once, whichever way the read ends.
  struct Announce {
    // Cleared after the first call, which turns the destructor's call into a no-op once success
    // was announced. A failed lease or a throw before that point reaches the callback through the
    // destructor, so the callback must not throw there.
    const std::function<void(bool)>* fn;
    void operator()(bool whole) {
      if (fn != nullptr && *fn) (*fn)(whole);
      fn = nullptr;
    }
    ~Announce() { (*this)(false); }
  } announce{&documents_read};
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    // One transaction around the four reads makes them see the same state of the database, even if
    // a writer commits between them.
    lease->db().exec("BEGIN");
    const ExecAtEnd ended{lease->db(), "COMMIT"};
    std::string& b = out.bytes;
    b.reserve(1u << 20);
    static const std::string kDocuments =
        "SELECT id, title, notebook_id, created_at, updated_at FROM documents WHERE COALESCE(deleted, 0) = 0";
    static const std::string kTags =
        "SELECT target_id, source_id FROM relations WHERE COALESCE(deleted, 0) = 0 AND relation_type = 'tag_note' "
        "AND source_type = 'tag' AND target_type = 'document'";
    static const std::string kLinks = "SELECT doc_id, depth, doc_links, pdf_refs FROM block_links";
    static const std::string kCounts = "SELECT doc_id, block_count FROM document_block_counts";
    eachRow(*lease, kDocuments,
            [&](sqlite3_stmt* st) {
              auto& d = out.documents.emplace_back();
              d.id = keep(b, st, 0);
              d.title = keep(b, st, 1);
              d.notebook = keep(b, st, 2);
              d.created = keep(b, st, 3);
              d.updated = keep(b, st, 4);
            });
    eachRow(*lease, kTags, [&](sqlite3_stmt* st) {
              auto& t = out.tags.emplace_back();
              t.doc = keep(b, st, 0);
              t.tag = keep(b, st, 1);
            });
    // From here on another thread may be reading bytes, documents and tags, so nothing below may
    // touch them. A failure after this point shows only in the returned status.
    announce(true);
    // Links and counts get their own buffer because appending to bytes could move it under that
    // other thread.
    std::string& lb = out.link_bytes;
    lb.reserve(3u << 20);
    // A document's rows follow each other here; its id is kept once for all of them.
    WorkspaceLinkRows::Text doc;
    eachRow(*lease, kLinks, [&](sqlite3_stmt* st) {
      auto& l = out.links.emplace_back();
      const ColumnText id = columnText(st, 0);
      // Compares with the last id kept, not with all of them: rows for d1, d1, d2 store "d1" once
      // and "d2" once. An id that came back later would only be stored again.
      if (out.links.size() == 1 || std::string_view(id.p == nullptr ? "" : id.p, id.n) != out.linkText(doc)) {
        doc = keep(lb, id);
      }
      l.doc = doc;
      l.depth = sqlite3_column_int64(st, 1);
      const ColumnText doc_links = columnText(st, 2);
      // Keeps NULL apart from an empty text, since both would have size 0.
      l.has_doc_links = !doc_links.null;
      if (l.has_doc_links) l.doc_links = keep(lb, doc_links);
      const ColumnText pdf_refs = columnText(st, 3);
      l.has_pdf_refs = !pdf_refs.null;
      if (l.has_pdf_refs) l.pdf_refs = keep(lb, pdf_refs);
    });
    eachRow(*lease, kCounts, [&](sqlite3_stmt* st) {
      auto& c = out.counts.emplace_back();
      c.doc = keep(lb, st, 0);
      c.blocks = sqlite3_column_int64(st, 1);
    });
    return {};
  });
}

core::Result<std::vector<RelationRecord>> ListRelationsTouching(std::span<const std::string> ids,
                                                                bool every_wiki_ref) {
  // The six conditions share the numbers ?1 to ?100, so a chunk binds 100 values and not 600.
  static const std::string kList = "(" + numberedPlaceholders(kChunk) + ")";
  static const std::string kTouching = std::string("SELECT ") + kRelationColumns +
                                       " FROM relations WHERE COALESCE(deleted, 0) = 0 AND (source_block_id IN " +
                                       kList + " OR (source_type = 'block' AND source_id IN " + kList +
                                       ") OR source_doc_id IN " + kList + " OR target_block_id IN " + kList +
                                       " OR target_doc_id IN " + kList + " OR target_id IN " + kList + ")";
  static const std::string kWiki = std::string("SELECT ") + kRelationColumns +
                                   " FROM relations WHERE COALESCE(deleted, 0) = 0 AND relation_type = 'wiki_ref'";
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<RelationRecord> out;
  // One relation can turn up several times: its source in one chunk and its target in another, or
  // again in the wiki query.
  std::unordered_set<std::string> seen;
  auto st = Guard([&]() -> core::Status {
    auto keep = [&](SQLite::Statement& q) {
      RelationRecord r = scanRelation(q);
      // The id is copied into the set before the record is moved away.
      if (seen.insert(r.ID).second) out.push_back(std::move(r));
    };
    if (!ids.empty()) {
      auto q = lease->Prepare(kTouching);
      // The loop below reads kChunk entries whatever the number of ids left, so a short last chunk
      // has to arrive filled up. 250 ids take three runs.
      forEachPaddedChunk(ids, kChunk, [&](const std::vector<std::string>& chunk) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        q->reset();
        q->clearBindings();
        for (int i = 0; i < kChunk; ++i) q->bind(i + 1, chunk[i]);
        while (q->executeStep()) keep(*q);
      });
    }
    if (every_wiki_ref) {
      auto q = lease->Prepare(kWiki);
      while (q->executeStep()) keep(*q);
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  // Rows arrive chunk by chunk, so SQL could not order the whole. The id comes last as tie-breaker
  // and is unique here, which makes the order the same on each call.
  std::ranges::sort(out, [](const RelationRecord& a, const RelationRecord& b) {
    return std::tie(a.SourceDocID, a.SourceBlockID, a.RelationType, a.TargetType, a.TargetID, a.ID) <
           std::tie(b.SourceDocID, b.SourceBlockID, b.RelationType, b.TargetType, b.TargetID, b.ID);
  });
  return out;
}

}  // namespace tarnwick::index
