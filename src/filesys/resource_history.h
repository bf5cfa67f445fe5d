// Recording revisions of notes, settings and PDF state domains. The stores call these
// entry points on every save; they do nothing yet and report success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "model/block.h"

namespace tarnwick::filesys {

// One stored history entry.
struct ResourceHistoryEntry {
  std::string ID;  // resource id ":" history revision
  std::string ResourceID;
  std::string ResourceType;
  int64_t CurrentRevision = 0;
  int64_t HistoryRevision = 0;
  int64_t Revision = 0;
  std::string Kind;  // "snapshot" or "patch"
  std::string Path;  // relative to the data directory, "/" separators
  int64_t Size = 0;
  std::string Hash;
  std::string CreatedAt;
  std::string Reason;
};

// Records a save of a note: `previous` is the content before the save (empty when there
// was none), `doc` the document as written.
core::Status RecordDocumentHistory(std::string_view previous, const model::Block& doc,
                                   std::string_view reason);
// Records a JSON resource's new value against its previous content.
core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view previous, const core::Json& value, std::string_view reason);
// Stores the value as a snapshot entry, without comparison or throttling.
core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view reason, const core::Json& value);
// Stamps the resource's history as deleted.
core::Status MarkResourceHistoryDeleted(std::string_view resource_id);

}  // namespace tarnwick::filesys
