// The workspace package routes: the export as a file download, and the preview and the
// import of an uploaded package. Every temporary file they make is gone when the request
// ends, whatever its outcome.
#pragma once

#include <cstdint>

#include "http/context.h"

namespace tarnwick::api {

// The most of an upload kept; a form around it may add a little.
inline constexpr uint64_t kMaxWorkspacePackageUploadBytes = 8ull << 30;
inline constexpr uint64_t kWorkspacePackageImportBodyLimit = kMaxWorkspacePackageUploadBytes + (1ull << 20);

void handleWorkspacePackageExport(http::Context& c);
void handleWorkspacePackagePreview(http::Context& c);
void handleWorkspacePackageImport(http::Context& c);

}  // namespace tarnwick::api
