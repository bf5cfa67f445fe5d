// A page's files in its PDF's cache directory: the "native", "ocr" and "merged" items
// ("pages/%04d.<kind>.json", stored compactly: pdfindex/page_storage.h, the lines of the
// page's index rows kept only there) and the compact
// text copy ("text/%d.json", gzipped likewise) that nothing reads back but that counts
// toward the cache's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

struct TextCachePageItem {
  std::string Text;
  double X = 0, Y = 0, Width = 0, Height = 0, FontSize = 0;
  std::string Source;  // left out when empty
};

struct TextCachePage {
  int PageIndex = 0;
  double Width = 0, Height = 0;
  std::vector<TextCachePageItem> Items;  // an empty list rather than null
  int64_t UpdatedAt = 0;
};
core::OrderedJson ToJSON(const TextCachePage& p);

// The items with text and a box of positive width and height; flow breaks never qualify.
TextCachePage textCachePageFromPageItems(const PageItems& page);

// Atomic writes after ensureCacheDirs.
core::Status writePageItems(std::string_view hash, std::string_view kind, const PageItems& page);
// A page file whose lines are the page's index rows, which replacePageIndex writes with
// the same lines (text_index_db.h): the lines are stored once. readPageItems answers them
// from the rows; valid while the rows are this kind's lines.
core::Status writePageItemsInIndex(std::string_view hash, std::string_view kind, const PageItems& page);
bool pageItemsInIndex(std::string_view hash, int page, std::string_view kind);
// A "merged" file naming the "native" one, for a page whose merged lines are its native
// lines: one copy on disk; readPageItems answers the native lines with this file's time.
core::Status writeMergedSameAsNative(std::string_view hash, int page, int64_t updated_at);
core::Status writeTextCachePage(std::string_view hash, const PageItems& page);
// The file system's error for a missing file, the JSON error for a bad one.
core::Result<PageItems> readPageItems(std::string_view hash, int page, std::string_view kind);
// The page file is there and parses as a JSON object, checked without building records
// and remembered by the file's identity, so that the "already indexed" test of a repeated
// request costs a stat once the file was written or read here.
bool pageItemsFileParses(std::string_view hash, int page, std::string_view kind);

}  // namespace tarnwick::pdfindex
