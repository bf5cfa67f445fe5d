// The stored original of a resource, made sure of before it is served or opened: a file
// gone missing is copied back from the stored file of a twin row, a catalogue row of the
// same kind that holds the same document (the same normalised name and the same size).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/context.h"
#include "index/resources.h"

namespace tarnwick::api {

// Nothing when the row's original is there or was repaired; "resource not found" for no
// row; otherwise why it cannot be had.
core::Status ensureResourceFileAvailable(const core::Context& ctx, const index::Resource* row);
// The stored file of the first twin row, newest first ("resource file missing: <id>"
// when there is none). A twin must match the normalised name and an equal positive size:
// a row without a name or a size has no twin.
core::Result<std::filesystem::path> findRecoverableResourceFile(const index::Resource& row);
// The trimmed original name (else the trimmed name) without one trailing "（导入冲突）",
// lower-cased; empty for no row.
std::string normalizeRecoverableResourceName(const index::Resource* row);
// Streams the source into "<target's name>.repair.*" beside the target, then renames it.
core::Status copyResourceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// 404 {"ok": false, "code": "resource_file_missing", "error": text}.
void respondResourceFileMissing(http::Context& c, std::string_view text);

}  // namespace tarnwick::api
