// The outline job's work files: what each stage found and decided, and the draft, under
// the data directory's "pdf-cache/<PDF hash>/outline" (keyed by content) and
// "pdf-index/<resource>" (keyed by resource). Every file is replaced atomically; a file
// that cannot be written is skipped by the job. Only the draft is ever read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "outline/locating.h"
#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr std::string_view kAutoOutlineDraftFile = "auto-outline-draft.json";

std::filesystem::path pdfAutoOutlineCacheDir(std::string_view pdf_hash);
std::filesystem::path pdfAutoOutlineIndexDir(std::string_view resource_id);
// Only "-", "_", ASCII letters and digits; every other code point one "_"; "_" trimmed
// from both ends; "unknown" when nothing is left.
std::string safePDFAutoOutlinePathSegment(std::string_view text);

// A blank key or file name writes nothing and is no error. Records keep their field
// order; the callers build maps with their keys in byte order.
core::Status writePDFAutoOutlineCacheJSON(std::string_view pdf_hash, std::string_view file_name,
                                          const core::OrderedJson& value);
core::Status writePDFAutoOutlineIndexJSON(std::string_view resource_id, std::string_view file_name,
                                          const core::OrderedJson& value);
// toc-lines.json and heading-candidates.json of the cache directory.
void writePDFAutoOutlineCandidateCaches(std::string_view pdf_hash, std::string_view cache_key,
                                        const std::vector<pdfAutoOutlineCandidateLine>& candidates);

struct pdfAutoOutlineTOCSource {
  std::string ResourceID;
  std::string Version{kAutoOutlineDetectorVersion};
  std::string Mode;
  int BuiltinCount = 0;
  std::vector<int> TOCPages;
  int TOCLineCount = 0;
  int HeadingCount = 0;
  pdfAutoOutlinePageNumberMap PageNumberMap;
  std::string SelectedSource;
  std::vector<std::string> Warnings;
};
void to_json(core::OrderedJson& j, const pdfAutoOutlineTOCSource& s);

struct pdfAutoOutlineIndex {
  std::string ResourceID;
  std::string Version{kAutoOutlineDetectorVersion};
  std::string Source;
  double Confidence = 0;
  std::vector<pdfAutoOutlineDraftItem> Outline;
  std::vector<std::string> Warnings;
  int LowConfidenceNodeCount = 0;
  std::string CreatedAt;
};
void to_json(core::OrderedJson& j, const pdfAutoOutlineIndex& index);
pdfAutoOutlineIndex buildPDFAutoOutlineIndex(std::string_view resource_id, std::string_view selected_source,
                                             const std::vector<pdfAutoOutlineDraftItem>& items,
                                             const std::vector<std::string>& warnings);

// The draft file of the PDF's content when it belongs to the resource and to this
// detector, prompt and OCR version; none for a missing, unreadable or foreign file.
std::optional<pdfAutoOutlineDraft> readPDFAutoOutlineDraftFile(std::string_view pdf_hash,
                                                               std::string_view resource_id);

}  // namespace tarnwick::outline
