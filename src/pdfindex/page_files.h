// The page files of a PDF's cache directory: "pages/%04d.<kind>.json" (PageItems of kind
// "native", "ocr" or "merged") and the compact text cache copy "text/%d.json".
#pragma once

#include <string_view>

#include "core/error.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

core::Status writePageItems(std::string_view hash, std::string_view kind, const PageItems& page);
// The file system's error for a missing file, the JSON error for a bad one.
core::Result<PageItems> readPageItems(std::string_view hash, int page, std::string_view kind);
// The page's merged items as its text cache page.
core::Status writeTextCachePage(std::string_view hash, const PageItems& page);

}  // namespace tarnwick::pdfindex
