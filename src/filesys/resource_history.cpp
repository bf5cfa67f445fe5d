/*
 * Satisfies the recording interface by returning success without looking at the arguments.
 */
#include "filesys/resource_history.h"

namespace tarnwick::filesys {

core::Status RecordDocumentHistory(std::string_view, const model::Block&, std::string_view) {
  return {};
}

// The empty optional means success with no entry made, so a caller must test the optional as well
// as the result before using an entry.
core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view, std::string_view, std::string_view, std::string_view, const core::Json&,
    std::string_view) {
  return std::optional<ResourceHistoryEntry>();
}

core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view, std::string_view, std::string_view, std::string_view, const core::Json&) {
  return std::optional<ResourceHistoryEntry>();
}

core::Status MarkResourceHistoryDeleted(std::string_view) { return {}; }

}  // namespace tarnwick::filesys
