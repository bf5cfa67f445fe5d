// The stored originals of imported PDF and slide files: resources/<kind>/<id>-<safe name>
// under the data directory, one file per catalogue row. Every write goes to a temporary
// file beside its target and lands by one rename, so a reader sees the old file or the
// whole new one; the bytes pass as a stream, never held whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::filesys {

struct StoredResourceFile {
  std::string FileName;  // the stored file name
  int64_t Size = 0;      // bytes written
};

// Stores an upload as "<id>-<sanitizeResourceName(uploaded_name)>" in resources/<kind>.
// The kind must be "pdf" or "ppt" exactly, the id a safe resource id.
core::Result<StoredResourceFile> SaveResourceFile(std::string_view kind,
                                                  std::string_view resource_id,
                                                  std::string_view uploaded_name,
                                                  std::istream& data);
// Removes a stored original; an empty name or a file already gone is success.
core::Status DeleteResourceFile(std::string_view kind, std::string_view stored_name);

// The one way to find a stored original: resources/<kind>/ under the data directory,
// joined with the last path element of the stored name. A kind or name that would not
// name one entry of one kind folder ("", ".", "..", separators) gives a path inside
// "resources" that is never created, so no caller ever reaches outside it. Never fails.
std::filesystem::path GetResourcePath(std::string_view kind, std::string_view stored_name);
// The same join, failing (code kInvalid) where GetResourcePath gives the never-created
// path: writers use it so that they never create that path either.
core::Result<std::filesystem::path> checkedResourcePath(std::string_view kind,
                                                        std::string_view stored_name);

// A file name of ASCII letters, digits, ".", "_" and "-" made from an uploaded name;
// never empty, at most 120 characters unless the extension alone is longer.
std::string sanitizeResourceName(std::string_view name);

}  // namespace tarnwick::filesys
