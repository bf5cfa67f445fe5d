// Putting a history resource back to the content of an earlier revision. The restored
// state is written where the resource lives and recorded as a "snapshot" entry with the
// reason "restore". Revisions are not checked here; the caller checks the base revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "filesys/document_lock.h"
#include "filesys/pdf_state/pdf_state_lock.h"

namespace tarnwick::filesys {

// What serialises the writers of one history resource, for a caller that checks a base
// revision before the restore: a PDF domain's PDF state lock (which its writers take
// before any document's), otherwise the write lock under the resource's id.
struct ResourceWriteLock {
  std::optional<PDFStateLock> pdf;
  std::optional<DocumentWriteLock> doc;
};
[[nodiscard]] ResourceWriteLock LockResourceForWrite(std::string_view resource_id);

// Returns the JSON of the restored state. Holds the document's write lock (notes) and the
// resource's history lock (resource_history.h) for the whole restore.
core::Result<std::string> RestoreResourceRevision(std::string_view resource_id,
                                                  int64_t history_revision);

}  // namespace tarnwick::filesys
