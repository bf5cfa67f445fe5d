// The links written in block texts, and the rows the index keeps of them.
//
// A block's text can name documents ([[title|alias#anchor]]), PDFs (pdf:// addresses and
// [[….pdf]] links) and blocks (((block id))). The parsers here find them as written; the
// graph resolves what they name.
//
// Each block row keeps the keys of its text's document links and PDF references in two
// columns, written with the row by the indexer (writtenLinksSQL). The table block_links
// holds them for each block row that has any, with the block's depth in its document
// (blocks from the document down to it, itself included; 0 for the document's own row);
// document_block_counts holds each document's number of block rows other than its own.
// Triggers on blocks keep both in step with every road that writes block rows, in the same
// transaction; the depth of a block row depends on its ancestors' rows, so the document
// indexer sets it (refreshLinkDepthsTx) once a document's rows are written. A graph call
// then reads these rows (ReadWorkspaceLinkRows) instead of every block's text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/schema.h"

namespace tarnwick::index {

class IndexLease;

// Each ((block id)) of the text, in order, repeats included.
void ForEachWrittenBlockRef(std::string_view text, const std::function<void(std::string_view)>& fn);
// The title of each [[…]] link of the text that is not a PDF link, in order: the inner
// text trimmed, cut at its first "|" and then at its first "#", not trimmed again.
void ForEachWrittenDocLink(std::string_view text, const std::function<void(std::string_view)>& fn);

// A PDF named in text: by its pdf:// address (`target` the id as written) or by a
// [[….pdf]] link (`target` the title before any "#", trimmed); `query` is the address's
// query or the link's text after "#", and empty when there is none.
struct WrittenPDFRef {
  bool address = false;
  std::string_view target;
  std::string_view query;
};
// pdf:// addresses first, then [[….pdf]] links, each in order.
void ForEachWrittenPDFRef(std::string_view text, const std::function<void(const WrittenPDFRef&)>& fn);

// The row values of a text, none when it names no document or no PDF: the lower-cased
// titles of its document links, and its PDF references as "a" + address id or "t" +
// lower-cased link title, each list in order and joined with "\n" (which no title holds).
std::optional<std::string> DocLinkKeys(std::string_view text);
std::optional<std::string> PDFRefKeys(std::string_view text);
// Splits a row value back into its keys.
template <class Fn>
void ForEachLinkKey(std::string_view keys, Fn&& fn) {
  for (;;) {
    const size_t end = keys.find('\n');
    fn(keys.substr(0, end));
    if (end == std::string_view::npos) return;
    keys.remove_prefix(end + 1);
  }
}

// Installs doc_link_keys(text) and pdf_ref_keys(text), the two row values, on a
// connection (installIndexFunctions calls it).
core::Status installBlockLinkFunctions(SQLite::Database& db);
// The SQL value of the written_doc_links (or, with `pdf_refs`, written_pdf_refs) column for
// the text value `text`: the indexer's statements write the columns with it.
std::string writtenLinksSQL(std::string_view text, bool pdf_refs);

inline constexpr std::string_view kBlockLinksMigrationID = "20261218_block_links";
// The two columns, the two tables, their triggers, and their first fill from the stored
// block rows.
const WorkspaceMigration& BlockLinksMigration();
const std::vector<std::string>& BlockLinkTableNames();

// Sets the depth of the document's rows that name a PDF (the only ones whose count uses
// it): of all of them, or of those of the blocks `subtrees` and everything below them
// and of the blocks `selves`. Inside the caller's write transaction; throws what SQLite
// throws.
void refreshLinkDepthsTx(const IndexLease& lease, const std::string& doc_id);
void refreshLinkDepthsTx(const IndexLease& lease, const std::string& doc_id, std::span<const std::string> subtrees,
                         std::span<const std::string> selves);

}  // namespace tarnwick::index
