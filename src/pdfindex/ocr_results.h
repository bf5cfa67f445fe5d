// The durable record of a page's OCR: the result file "page-<n>.json" (schema 6) kept in
// the PDF's cache ("ocr" folder) and, per resource, under "pdf-ocr". A stored result
// stands in for a new OCR run of the same image and engine; one the user corrected is
// never replaced by an automatic result and never removed as stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

inline constexpr int kOCRPageResultSchemaVersion = 6;

// Fields every stored block, line, word and box shares.
struct OCRPlacement {
  int Page = 0;
  int DPI = 0;
  int Rotation = 0;
  std::string RegionID;
  std::string ColumnID;
  std::optional<CropOffset> Crop;  // not written for blocks
};

struct OCRTextBlock {
  std::string ID;
  std::string Text;
  BBox Box{};
  std::vector<std::string> LineIDs;
  OCRPlacement At;
};

struct OCRTextLine {
  std::string ID;
  std::string Text;
  BBox Box{};
  double Confidence = 0;
  std::vector<std::string> WordIDs;
  std::string BlockID;
  OCRPlacement At;
};

struct OCRTextWord {
  std::string ID;
  std::string Text;
  BBox Box{};
  double Confidence = 0;
  std::string LineID;
  std::string WordID;
  std::string BlockID;
  OCRPlacement At;
};

// One stored OCR item.
struct OCRPageBox {
  std::string Text;
  BBox Box{};
  double Confidence = 0;
  std::string LineID;
  std::string WordID;
  std::string BlockID;
  OCRPlacement At;
};

struct OCRPageResult {
  int SchemaVersion = 0;
  std::string ResourceID;
  int PageNumber = 0;
  std::string PageHash;
  double Width = 0, Height = 0;
  int DPI = 0;
  int Rotation = 0;
  std::optional<LayoutAnalysis> Layout;
  std::vector<OCRTextBlock> Blocks;
  std::vector<OCRTextLine> Lines;
  std::vector<OCRTextWord> Words;
  std::vector<OCRPageBox> Boxes;
  std::string Text;
  double Confidence = 0;
  std::string SourceImageHash;
  std::string OCREngine;
  std::string OCREngineVersion;
  bool UserCorrected = false;
  bool MixedPage = false;  // recognised as a mixed page ("mixedPage", left out when false)
  int64_t CreatedAt = 0;
};

core::OrderedJson ToJSON(const OCRPageResult& r);
core::Result<OCRPageResult> OCRPageResultFromJSON(const core::Json& j);

// The result file of the OCR page (its items are the OCR lines) with the metadata.
OCRPageResult ocrPageResultFromPageItems(const PageItems& page, const OCRPageMetadata& meta);

// Both files of the page; a stored user correction is written again in place of an
// automatic result.
core::Status writeOCRCachePage(std::string_view hash, const PageItems& page, const OCRPageMetadata& meta);
core::Result<OCRPageResult> readOCRCachePage(std::string_view hash, int page);
core::Result<OCRPageResult> readOCRCacheFile(const std::filesystem::path& path);
// Removes the stored result from the PDF's cache and the resource's copy, unless the
// user corrected it. A missing file is no error.
core::Status removeStaleOCRCachePage(std::string_view hash, std::string_view resource_id, int page,
                                     const OCRPageResult& stored);
// The stored result may stand for a new OCR run described by the metadata.
bool ocrPageCacheMatches(const OCRPageResult& stored, const OCRPageMetadata& meta);
// Deletes the resource's copy of the page when it no longer matches and is not a user
// correction.
void pruneResourceOCRPageVersions(std::string_view resource_id, int page, const OCRPageMetadata& meta);
// The stored page result is stale for the metadata (no file, a broken one or a user
// correction is never stale).
bool ocrCachePageNeedsRefresh(std::string_view hash, int page, const OCRPageMetadata& meta);

// OCR items from a stored result: its boxes, or its words when no box is usable.
std::vector<TextItem> textItemsFromOCRPageResult(const OCRPageResult& r);
// The area of the two rectangles' intersection, 0 unless both extents are positive; the
// rectangles as given (callers normalise them).
double rectIntersectionArea(const BBox& a, const BBox& b);
// The OCR lines that no native item repeats (same comparable text, boxes overlapping at
// least 0.65 of the smaller one), in their order.
std::vector<TextItem> filterDuplicateOCRLines(const std::vector<TextItem>& native, const std::vector<TextItem>& ocr);

}  // namespace tarnwick::pdfindex
