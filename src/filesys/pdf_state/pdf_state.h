// The PDF reading state as far as the document store's wrappers need it: the state
// record's identity, its load and core save, and the paths of a PDF's state files.
// The PDF state store itself is not part of this module yet: load and save answer an
// error (code "unimplemented") until it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::filesys {

inline constexpr std::string_view kUnimplemented = "unimplemented";

struct PDFState {
  int SchemaVersion = 0;
  std::string ResourceID;
};

core::Result<PDFState> LoadPDFState(std::string_view resource_id);
core::Status SavePDFCoreState(const PDFState& state);

// "pdfs" under the data directory, then the base name of the trimmed id. A base name that
// would leave that folder ("", ".", "..") gives the never-existing ".invalid" folder.
std::filesystem::path PDFRuntimeDir(std::string_view resource_id);
std::filesystem::path PDFMindmapStatePath(std::string_view resource_id);
std::filesystem::path PDFOutlineStatePath(std::string_view resource_id);
std::filesystem::path PDFPropertiesStatePath(std::string_view resource_id);
// The core file: "pdf" under the data directory, the id's base name and ".json".
std::filesystem::path PDFStatePath(std::string_view resource_id);

}  // namespace tarnwick::filesys
