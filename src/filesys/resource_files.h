// The stored originals of imported PDF and slide files, as far as the document store's
// wrappers need them. The resource file store itself is not part of this module yet:
// both operations answer an error (code "unimplemented") until it is.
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

core::Result<StoredResourceFile> SaveResourceFile(std::string_view kind,
                                                  std::string_view resource_id,
                                                  std::string_view uploaded_name,
                                                  std::istream& data);
core::Status DeleteResourceFile(std::string_view kind, std::string_view stored_name);

// The one way to find a stored original: resources/<kind>/ under the data directory,
// joined with the last path element of the stored name, so that a name holding
// separators never leads out of the kind's folder. Never fails.
std::filesystem::path GetResourcePath(std::string_view kind, std::string_view stored_name);

}  // namespace tarnwick::filesys
