// One PDF's SQLite text index, "index.sqlite" in its cache directory: a status row per
// page, a row per text line and a full-text table over the lines. Every operation opens
// its own connection and closes it when done; write-ahead logging lets the page worker,
// the OCR workers and the routes share the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "pdfindex/cache.h"
#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::pdfindex {

// The defaults applied before every write and after every read.
PageStatus normalizePageStatusDecision(PageStatus s);

struct IndexStatus {
  std::string ResourceID;
  std::string PDFHash;
  std::string Fingerprint;
  int PageCount = 0;
  bool Ready = false;
  bool Partial = false;
  int ReadyPages = 0, PendingPages = 0, ProcessingPages = 0, ErrorPages = 0;
  int64_t UpdatedAt = 0;
};
core::OrderedJson ToJSON(const IndexStatus& s);

struct OCRStatusSummary {
  std::string ResourceID;
  std::string PDFHash;
  int PageCount = 0;
  int Ready = 0, NotRequired = 0, Pending = 0, Queued = 0, Processing = 0, Failed = 0;
  int64_t UpdatedAt = 0;
};

struct SearchHit {
  int Page = 0;
  double Width = 0, Height = 0;
  std::string Text;
  BBox Box{};
  std::string Source;
  int64_t Row = 0;  // the line's row: joins the two searches' hits; not in the reply
};
core::OrderedJson ToJSON(const SearchHit& h);

// The error of getPageStatus for a page without a row.
inline constexpr std::string_view kNoRows = "no_rows";

// Closes the connection, then lets go of the hash directory it kept in use.
struct IndexDBCloser {
  std::shared_ptr<const void> hold;  // holdCacheDir
  void operator()(SQLite::Database* db) const noexcept;
};
// An open connection; while it lives the PDF's cache directory is in use, so that no
// prune or clean-up removes the database under it (the writes that follow would be lost).
using IndexDB = std::unique_ptr<SQLite::Database, IndexDBCloser>;

core::Result<IndexDB> openIndexDB(std::string_view hash);
core::Status ensureSchema(SQLite::Database& db);
// The page's status row and text rows, replaced in one transaction; lines with empty
// text are skipped. The rows keep each line whole (boxes to hundredths of a point, native
// lines without their characters), for readPageLines; ids must differ within the page.
core::Status replacePageIndex(const core::Context& ctx, SQLite::Database& db, const std::vector<TextItem>& lines,
                              const PageStatus& status);
// The page's lines as the last replacePageIndex left them, in its order.
core::Result<std::vector<TextItem>> readPageLines(const core::Context& ctx, SQLite::Database& db, int page);
core::Status updatePageStatusOnly(const core::Context& ctx, SQLite::Database& db, const PageStatus& status);
// Inside a transaction the caller owns.
core::Status upsertPageStatus(const core::Context& ctx, SQLite::Database& db, const PageStatus& status);
// What becomes of one page's status row: the stored row (nullopt when the page has none)
// in, the row to write out (nullopt leaves the page as it is).
using PageStatusChange = std::function<std::optional<PageStatus>(int page, std::optional<PageStatus> stored)>;
// Many pages' status rows read and written in one write transaction, the statements
// prepared once: the work per page is one indexed read and one write, and one commit
// covers them all. A failure rolls every page back.
core::Status updatePageStatuses(const core::Context& ctx, SQLite::Database& db, std::span<const int> pages,
                                const PageStatusChange& change);
// Fails with code kNoRows ("sql: no rows in result set") for a page without a row.
core::Result<PageStatus> getPageStatus(const core::Context& ctx, SQLite::Database& db, int page);
core::Result<int> countPendingPages(const core::Context& ctx, SQLite::Database& db, int page_count);
// On failure the error comes with the status as far as it was filled in `out`.
core::Status readIndexStatus(const core::Context& ctx, SQLite::Database& db, std::string_view resource_id,
                             const Meta& meta, IndexStatus& out);
core::Status readOCRStatusSummary(const core::Context& ctx, SQLite::Database& db, std::string_view resource_id,
                                  const Meta& meta, OCRStatusSummary& out);

// The query as one FTS5 phrase: quoted, inner quotes doubled.
std::string quoteFTSQuery(std::string_view query);
// The query as a LIKE pattern under the escape character "\": "%", "_" and "\" literal.
std::string likeContainsPattern(std::string_view query);
core::Result<std::vector<SearchHit>> searchFTS(const core::Context& ctx, SQLite::Database& db, std::string_view query);
core::Result<std::vector<SearchHit>> searchLike(const core::Context& ctx, SQLite::Database& db, std::string_view query);
// Both searches together: the full-text hits in rank order, then the substring hits that
// the tokenizer cannot see (a word inside a run of Han characters, or glued to one), up to
// kMaxSearchHits. A full-text failure is forgotten when the substring search finds lines.
inline constexpr std::size_t kMaxSearchHits = 80;
core::Result<std::vector<SearchHit>> searchLines(const core::Context& ctx, SQLite::Database& db, std::string_view query);

}  // namespace tarnwick::pdfindex
