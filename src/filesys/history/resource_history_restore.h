// Putting a history resource back to the content of an earlier revision. The restored
// state is written where the resource lives and recorded as a "snapshot" entry with the
// reason "restore". Revisions are not checked here; the caller checks the base revision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::filesys {

// Returns the JSON of the restored state. Holds the document's write lock (notes) and the
// resource's history lock (resource_history.h) for the whole restore.
core::Result<std::string> RestoreResourceRevision(std::string_view resource_id,
                                                  int64_t history_revision);

}  // namespace tarnwick::filesys
