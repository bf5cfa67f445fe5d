// Per-document counts of the texts of one or two code points the search can match.
//
// A query of one or two code points matches a large share of a big workspace, yet its total
// must count every block that holds it, and its page needs only the best-scored few. For
// each document the blocks are summed up once per state of its rows: for every code point
// and every pair of adjacent ones its lower-cased values hold, how many blocks hold it in
// their id, in their text (at the start or anywhere) and in their type or path. A query then adds up counts document by
// document instead of reading every block, and reads the blocks of the few documents
// whose blocks can reach the page.
//
// A document's counts are kept under its rows' version: the table block_doc_versions,
// whose number for a document triggers raise in the same transaction as any write to its
// blocks rows, by whatever connection. Counts of a document whose paths reach blocks of
// another document are never kept (another document's change would change them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/document_queries.h"
#include "index/schema.h"

namespace tarnwick::index {

inline constexpr std::string_view kBlockDocVersionsMigrationID = "20261218_block_doc_versions";
const WorkspaceMigration& BlockDocVersionsMigration();

// A block as the search matches it: trimmed id, type and text, and its path.
struct BlockCharValues {
  std::string_view id, type, text, path;
};

// Where a block holds a text of one or two code points.
struct CharPlace {
  bool in_id = false;
  int in_text = 0;  // 0 no, 1 inside only, 2 at the start
  bool in_other = false;  // in the type or the path
};

class DocumentCharCounts {
 public:
  static DocumentCharCounts Of(std::span<const BlockCharValues> blocks);
  // Calls fn(place, count) for each place where blocks hold the (lower-cased) text of one or
  // two code points; not at all when no block holds it.
  template <class F>
  void ForEachPlace(std::u32string_view text, F&& fn) const {
    const uint64_t from = gramKey(text) << 4;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), from);
    for (; it != keys_.end() && (*it >> 4) == (from >> 4); ++it) {
      const unsigned place = static_cast<unsigned>(*it & 15);
      fn(CharPlace{place / 6 == 1, static_cast<int>(place / 2 % 3), place % 2 == 1},
         counts_[static_cast<std::size_t>(it - keys_.begin())]);
    }
  }
  // The blocks counted.
  int64_t blocks() const { return blocks_; }
  std::size_t bytes() const;
  // One or two code points as one number.
  static uint64_t gramKey(std::u32string_view text) {
    return (uint64_t{text[0]} + 1) << 22 | (text.size() > 1 ? uint64_t{text[1]} + 1 : 0);
  }

 private:
  std::vector<uint64_t> keys_;  // gram << 4 | place, sorted
  std::vector<uint32_t> counts_;
  int64_t blocks_ = 0;
};

// The counts of one document's lookup rows, as the search sees them: ids, types and texts
// trimmed, rows without an id or document left out, paths resolved through the index.
// `own` tells whether they stand for its rows alone: every block's parent is none, itself
// or one of its blocks.
struct CountedDocument {
  DocumentCharCounts counts;
  bool own = true;
};
core::Result<CountedDocument> CountDocumentBlocks(std::vector<BlockLookupRecord>&& rows);

// A live document with its rows' version.
struct VersionedDocument {
  std::string id, title;
  int64_t version = 0;
};
core::Result<std::vector<VersionedDocument>> ListLiveDocumentVersions();

// The kept counts of a document at this version, if any.
std::shared_ptr<const DocumentCharCounts> KeptDocumentCharCounts(const std::string& doc_id, int64_t version);
// Keeps the counts of a document at a version, within the byte budget (the least recently
// used go first).
void KeepDocumentCharCounts(const std::string& doc_id, int64_t version,
                            std::shared_ptr<const DocumentCharCounts> counts);
void ForgetDocumentCharCounts();
// Counts every live document of a workspace of at least `min_blocks` blocks on threads of
// its own, so that the first short query does not count them all; the index start calls it
// once the rows are current. A one-off of a few seconds at a million blocks, run at the
// requests' own priority: at a lower one a loaded machine starves it for most of a minute,
// and short queries meanwhile count what is missing themselves. Stopped and waited for by
// StopCountingDocuments.
void StartCountingDocuments(int64_t min_blocks = 20000);
void StopCountingDocuments();
// The budget in bytes, TARNWICK_SEARCH_CHAR_COUNTS_MB (default 64).
std::size_t DocumentCharCountsBudget();

}  // namespace tarnwick::index
