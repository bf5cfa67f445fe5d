// The journal of trash operations: one record per move into the trash, restore or purge,
// a file "ops/<id>.json" written "pending" before the operation changes anything and
// marked "committed" or "failed" when it ends. Records are never removed. Every call takes
// the trash lock (store.h) for its own run; the steps of one operation take it separately.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "trash/records.h"

namespace tarnwick::trash {

inline constexpr std::string_view kTrashOpPending = "pending";
inline constexpr std::string_view kTrashOpCommitted = "committed";
inline constexpr std::string_view kTrashOpFailed = "failed";

// Writes a new pending record; the payload (when given) is stored as its compact JSON.
core::Result<TrashOperation> BeginTrashOperation(std::string_view type, const std::vector<std::string>& entry_ids,
                                                 const std::optional<core::OrderedJson>& payload);
// Several pending records at once, one per payload, their files flushed side by side.
core::Result<std::vector<TrashOperation>> BeginTrashOperations(std::string_view type,
                                                              const std::vector<core::OrderedJson>& payloads);
// Gives each record its list of entry ids (entry_ids[i] to op_ids[i]), written together.
core::Status UpdateTrashOperationsEntries(const std::vector<std::string>& op_ids,
                                          const std::vector<std::vector<std::string>>& entry_ids);
// finishTrashOperation for several records, written together.
core::Status finishTrashOperations(const std::vector<std::string>& op_ids, std::string_view status,
                                   std::string_view error_text);
core::Status UpdateTrashOperationEntries(std::string_view op_id, const std::vector<std::string>& entry_ids);
// Replaces the record's payload by the compact JSON of `payload`.
core::Status UpdateTrashOperationPayload(std::string_view op_id, const core::OrderedJson& payload);
core::Status CommitTrashOperation(std::string_view op_id);
// With no error the record is failed without an error text.
core::Status FailTrashOperation(std::string_view op_id, const core::Error* err);
// Sets status and error text (an empty text removes "error") whatever the status was.
core::Status finishTrashOperation(std::string_view op_id, std::string_view status, std::string_view error_text);
// Oldest first; all records for a blank status, else those of exactly that status.
core::Result<std::vector<TrashOperation>> ListTrashOperations(std::string_view status);

// With the trash lock held:
core::Result<TrashOperation> loadTrashOperationLocked(std::string_view op_id);
core::Status saveTrashOperationLocked(TrashOperation& op);
// Every readable record, oldest first (file-name order among equal times). A missing
// folder gives none.
core::Result<std::vector<TrashOperation>> loadTrashOperationsLocked();

}  // namespace tarnwick::trash
