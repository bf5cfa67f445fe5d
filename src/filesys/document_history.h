// Dated document copies: verbatim copies of a document, each kept in a folder of
// "history" under the data directory named by the local moment it was taken
// (history/<date key>/<notebookId>/<docId>.json). A restore from a copy sets the current
// document aside as a new copy first, so the restore itself can be undone. Copies older
// than the history section's "retentionDays" go whenever any document's copies are listed.
//
// The revision-history folders that share "history" never have date-key names and are
// never touched here. No lock is held by the listing or expiry (removal failures are
// ignored); a restore holds the document's write lock (document_lock.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"
#include "model/block.h"

namespace tarnwick::filesys {

// One listed copy.
struct DocumentHistoryItem {
  std::string Date;       // the date key
  std::string Timestamp;  // the copy's modification time, whole seconds, local offset
  int64_t Size = 0;
};
// {"date", "size", "timestamp"} (a generic map: keys in byte order).
core::Json DocumentHistoryItemToJSON(const DocumentHistoryItem& item);

// Expires old copies, then lists this document's copies, newest key first. Never fails.
std::vector<DocumentHistoryItem> ListHistory(std::string_view doc_id);
// The copy as stored, not normalised; "file does not exist" when there is none.
core::Result<model::Block> ReadHistory(std::string_view doc_id, std::string_view date_key);
// Removes the copy file only (its folders stay).
core::Status DeleteHistory(std::string_view doc_id, std::string_view date_key);
// Saves the copy as the document (a whole save with history), after setting the current
// document aside as a new copy. A failed set-aside does not stop the restore.
core::Result<model::Block> RestoreHistory(std::string_view doc_id, std::string_view date_key);

// --- internals, reachable by tests -------------------------------------------------------

// "YYYY-MM-DDTHHMMSS.nnnnnnnnn" of the local time.
std::string historyDateKey(core::TimePoint t);
// The key's local time when `name` is a date key (optionally with "-NNN").
std::optional<core::TimePoint> parseHistoryKey(std::string_view name);
// The copy of the document under the key, in the first listed notebook that has one.
std::optional<std::filesystem::path> findHistoryPath(std::string_view date_key,
                                                     std::string_view doc_id);
// Creates a new, empty copy file for the document under a fresh key (exclusive create).
std::optional<std::filesystem::path> reserveHistoryPath(std::string_view doc_id);
// Removes every key folder older than `retention_days` before `now`.
void cleanupExpiredHistory(int64_t retention_days, core::TimePoint now);

}  // namespace tarnwick::filesys
