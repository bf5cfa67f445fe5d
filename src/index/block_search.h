// The query side of the block index for the lookup, search and link routes: blocks by
// id, the documents with their block counts, and the block text index.
//
// The text index is an FTS5 table of case-sensitive trigrams over the blocks table's id,
// parent, type and text, each lower-cased code point by code point (core::ToLower, the
// search's own rule): a row keeps the folded copies in its folded_* columns (NULL where
// folding changes nothing), which the indexer writes with the row. Triggers on blocks
// copy them into the index, so every road that writes block rows (a change set, a whole
// re-index, the rebuild, a deletion) brings it up to date in the same transaction.
// Trigrams find a substring anywhere, not only whole words, so a folded query of three or
// more code points finds exactly the rows whose folded columns hold it; callers still
// check each candidate with their own rules (which column, the document's live state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/error.h"
#include "index/document_queries.h"
#include "index/schema.h"

namespace tarnwick::index {

inline constexpr std::string_view kBlockSearchMigrationID = "20261216_block_search";
// The first text index (folded by SQLite's own rule), its triggers, its first fill from
// the stored rows, and the relation indexes the link queries look targets up by.
const WorkspaceMigration& BlockSearchMigration();
inline constexpr std::string_view kBlockSearchFoldedMigrationID = "20261217_block_search_folded";
// The first index replaced by the folded one: the folded columns added to blocks and
// filled (search_fold, installIndexFunctions), the index and its triggers made again and
// filled once.
const WorkspaceMigration& BlockSearchFoldedMigration();
// The SQL value of a folded column for the row value `expr`: NULL where folding changes
// nothing. The indexer's statements write folded_<column> with it.
std::string foldedValueSQL(std::string_view expr);
// The text index tables, the four tables FTS5 keeps each in, and the table of the
// documents' rows versions the short queries' counts are kept under (block_char_counts.h).
const std::vector<std::string>& BlockSearchTableNames();
// Fills the text index again from every block row's folded columns. VACUUM may renumber
// the rows the index points at, so it follows every VACUUM.
void rebuildBlockSearch(SQLite::Database& db);

inline constexpr std::string_view kBlockSearchTailMigrationID = "20261217_block_search_tail";
// A second text index beside the first, of the last two code points of each indexed value
// followed by two end marks (U+0001): together with the first it finds texts of one or two
// code points. Every place such a text occurs begins a trigram of the first index, unless
// it lies in the value's last two code points, where it begins one of the second.
const WorkspaceMigration& BlockSearchTailMigration();

// Texts of fewer code points than this are found through the prefixes of the indexes'
// trigrams (their terms), longer ones as a phrase of trigrams.
inline constexpr std::size_t kBlockSearchMinRunes = 3;

// Whether the text indexes can look up this text: any non-empty text without the end mark.
bool IndexCanFind(std::string_view text);

// Blocks of live documents whose id, type or text, lower-cased, contains `text` lower-cased,
// plus every block whose id or parent id contains `piece` so, with all the blocks below
// those, plus every block of the documents `docs`. Either text is skipped when empty; a
// non-empty one must pass IndexCanFind. Each block once, in no particular order, read from
// one state of the index. A long text is looked up by a rare piece of it, so some blocks
// that hold only the piece come too: callers check every block. The rows carry their
// document's title, not its path or time.
core::Result<std::vector<BlockLookupRecord>> FindIndexedBlockCandidates(std::string_view text, std::string_view piece,
                                                                        std::span<const std::string> docs = {});

// The same two kinds of candidate for texts the index can't look up, by reading the id,
// parent id, type and text of every block row once (in runs, so saves are not held up
// behind the whole scan): `text_hit(id, type, text)` picks the
// first kind and `piece_hit(id, parent_id)` the blocks whose subtrees are the second.
core::Result<std::vector<BlockLookupRecord>> ScanIndexedBlockCandidates(
    const std::function<bool(std::string_view, std::string_view, std::string_view)>& text_hit,
    const std::function<bool(std::string_view, std::string_view)>& piece_hit);

// One search of ForEachIndexedBlockRowHolding: the rows whose text lower-cased holds each
// of the texts lower-cased (each of at least kBlockSearchMinRunes code points), and, with an
// opener (a text of one or two code points), holds it too with a code point after it.
struct BlockTextSearch {
  std::vector<std::string> texts;
  std::string opener;
};
// Every blocks row, deleted documents' too, that each search finds, one call per search and
// row with the search's number, each row once per search, in no particular order. Fails,
// finding nothing, when a text can't be looked up (IndexCanFind, or too short).
core::Status ForEachIndexedBlockRowHolding(std::span<const BlockTextSearch> searches,
                                           const std::function<void(std::size_t, const BlockRowView&)>& row);

// The rows a rare piece's look-up may find before the whole text is looked up instead
// (nullopt: the default).
void SetSearchPieceRowsAtMostForTest(std::optional<int> rows);

// The blocks of live documents with these ids, each once, in no particular order.
core::Result<std::vector<BlockLookupRecord>> GetIndexedBlockLookupRecords(std::span<const std::string> ids);

// Runs `fn(chunk)` over the ids in chunks of at most `size`; a short last chunk is padded
// with its last id, so one prepared statement serves every chunk.
template <class F>
void forEachPaddedChunk(std::span<const std::string> ids, std::size_t size, F&& fn) {
  for (std::size_t i = 0; i < ids.size(); i += size) {
    std::vector<std::string> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + size));
    chunk.resize(size, chunk.back());
    fn(chunk);
  }
}

}  // namespace tarnwick::index
