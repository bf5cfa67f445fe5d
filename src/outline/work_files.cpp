/*
 * Stores the outline job's intermediate results as indented JSON and reads the draft back. Both
 * directory writers turn a key into a single path segment and share one helper, which encodes the
 * whole value before it touches the disk, so a value that cannot be encoded leaves an existing
 * file as it was. The index builder condenses the items' confidences into one figure, and the JSON
 * converters fix the field order of the records. A draft is returned only if its resource and
 * versions match; every failure on the way looks the same to the caller: no draft.
 */
#include "outline/work_files.h"

#include <fstream>
#include <sstream>

#include "core/atomic_write.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "outline/output_titles.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace fs = std::filesystem;

namespace {

bool isHeadingLikeSource(std::string_view s) {
  return s == kSourcePageChunkTopic || s == kSourceHeadingCandidate || s == kSourcePageSummaryTopic ||
         s == kSourcePageSummaryDetail;
}

core::Status writeInto(const fs::path& dir, std::string_view file_name, const core::OrderedJson& value) {
  auto text = core::TryEncodeJSONIndent(value);
  if (!text) return core::Fail(text.error());
  // Only the last element of the name: nothing lands outside the directory.
  const std::string base = fs::path(std::string(core::TrimSpace(file_name))).filename().string();
  // "x/lines.json" is written as "lines.json". "a/" has an empty last element and "a/.." ends in
  // "..", so both are skipped with a success status.
  if (base.empty() || base == "." || base == "..") return {};
  return core::AtomicWriteFile(dir / base, *text, 0644);
}

core::OrderedJson candidateList(const std::vector<const pdfAutoOutlineCandidateLine*>& list) {
  // Created as an array up front, so an empty list is written as [] and not as null.
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto* c : list) out.push_back(*c);
  return out;
}

}  // namespace

std::string safePDFAutoOutlinePathSegment(std::string_view text) {
  std::string out;
  forEachRune(core::TrimSpace(text), [&](char32_t r) {
    // The range test must come before the casts: U+0161 cut down to one byte would be 0x61, the
    // letter "a", and pass as ASCII.
    const bool keep = r == '-' || r == '_' || (r < 0x80 && (isASCIIDigit(static_cast<char>(r)) ||
                                                            isASCIILetterByte(static_cast<char>(r))));
    out += keep ? static_cast<char>(r) : '_';
  });
  // "报告 v2.pdf" becomes "___v2_pdf" and then "v2_pdf". No dot or slash survives, so the result is
  // one directory name and cannot climb out of its parent.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  return out;
}

fs::path pdfAutoOutlineCacheDir(std::string_view pdf_hash) {
  // The hash is the engine's hex digest; the segment rule keeps any other text inside.
  return filesys::DataDir() / "pdf-cache" / safePDFAutoOutlinePathSegment(pdf_hash) / "outline";
}

fs::path pdfAutoOutlineIndexDir(std::string_view resource_id) {
  return filesys::DataDir() / "pdf-index" / safePDFAutoOutlinePathSegment(resource_id);
}

core::Status writePDFAutoOutlineCacheJSON(std::string_view pdf_hash, std::string_view file_name,
                                          const core::OrderedJson& value) {
  // Without this test a blank hash would become the segment "unknown", and unrelated documents
  // would share that directory.
  if (core::TrimSpace(pdf_hash).empty() || core::TrimSpace(file_name).empty()) return {};
  return writeInto(pdfAutoOutlineCacheDir(pdf_hash), file_name, value);
}

core::Status writePDFAutoOutlineIndexJSON(std::string_view resource_id, std::string_view file_name,
                                          const core::OrderedJson& value) {
  if (core::TrimSpace(resource_id).empty() || core::TrimSpace(file_name).empty()) return {};
  return writeInto(pdfAutoOutlineIndexDir(resource_id), file_name, value);
}

// The status of both writes is ignored, so a failure of the first does not keep the second from
// running. The cache key is stored inside each file, next to its list.
void writePDFAutoOutlineCandidateCaches(std::string_view pdf_hash, std::string_view cache_key,
                                        const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  // Pointers into `candidates`, valid because the vector does not change during the call; the
  // records are only copied into the JSON.
  std::vector<const pdfAutoOutlineCandidateLine*> toc, headings;
  for (const auto& c : candidates) {
    if (c.Source == kSourceTOCLine) toc.push_back(&c);
    if (isHeadingLikeSource(c.Source)) headings.push_back(&c);
  }
  core::OrderedJson lines = core::OrderedJson::object();
  lines["cacheKey"] = std::string(cache_key);
  lines["lines"] = candidateList(toc);
  (void)writePDFAutoOutlineCacheJSON(pdf_hash, "toc-lines.json", lines);
  core::OrderedJson items = core::OrderedJson::object();
  items["cacheKey"] = std::string(cache_key);
  items["items"] = candidateList(headings);
  (void)writePDFAutoOutlineCacheJSON(pdf_hash, "heading-candidates.json", items);
}

void to_json(core::OrderedJson& j, const pdfAutoOutlineTOCSource& s) {
  j = core::OrderedJson::object();
  j["resourceId"] = s.ResourceID;
  j["version"] = s.Version;
  j["mode"] = s.Mode;
  j["builtinCount"] = s.BuiltinCount;
  // An empty page list still appears as [], whereas empty warnings are left out of this record
  // altogether. The index record below writes its warnings even when empty.
  j["tocPages"] = s.TOCPages.empty() ? core::OrderedJson::array() : core::OrderedJson(s.TOCPages);
  j["tocLineCount"] = s.TOCLineCount;
  j["headingCount"] = s.HeadingCount;
  j["pageNumberMap"] = s.PageNumberMap;
  j["selectedSource"] = s.SelectedSource;
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlineIndex& index) {
  j = core::OrderedJson::object();
  j["resourceId"] = index.ResourceID;
  j["version"] = index.Version;
  j["source"] = index.Source;
  j["confidence"] = index.Confidence;
  j["outline"] = core::OrderedJson::array();
  for (const auto& item : index.Outline) j["outline"].push_back(item);
  j["warnings"] = index.Warnings.empty() ? core::OrderedJson::array() : core::OrderedJson(index.Warnings);
  j["lowConfidenceNodeCount"] = index.LowConfidenceNodeCount;
  j["createdAt"] = index.CreatedAt;
}

// Version is not set here and keeps the record's default, the current detector version.
pdfAutoOutlineIndex buildPDFAutoOutlineIndex(std::string_view resource_id, std::string_view selected_source,
                                             const std::vector<pdfAutoOutlineDraftItem>& items,
                                             const std::vector<std::string>& warnings) {
  pdfAutoOutlineIndex out;
  out.ResourceID = std::string(resource_id);
  double sum = 0;
  for (const auto& item : items) {
    // The weaker of the two confidences counts: 0.8 and 0.5 give 0.5. If that is zero or less, as
    // for an item with no locating confidence, the item's own value is used: 0.8 and 0 give 0.8.
    double effective = std::min(item.Confidence, item.LocateConfidence);
    if (effective <= 0) effective = item.Confidence;
    sum += effective;
    // 0.5 counts as low and 0.62 does not. An item with no confidence at all is not counted here,
    // yet its zero still pulls the average down.
    if (effective > 0 && effective < 0.62) ++out.LowConfidenceNodeCount;
  }
  // The empty case is split off to avoid dividing by zero. The two items above average (0.5 + 0.8)
  // / 2 = 0.65.
  out.Confidence = items.empty() ? 0 : roundFloat(sum / static_cast<double>(items.size()), 4);
  std::string source(core::TrimSpace(selected_source));
  out.Source = source.empty() ? "unknown" : std::move(source);
  out.Outline = items;
  out.Warnings = dedupeStrings(warnings);
  out.CreatedAt = core::FormatRFC3339Nano(core::Now(), /*utc=*/true);
  return out;
}

std::optional<pdfAutoOutlineDraft> readPDFAutoOutlineDraftFile(std::string_view pdf_hash,
                                                               std::string_view resource_id) {
  if (core::TrimSpace(pdf_hash).empty()) return std::nullopt;
  std::ifstream in(pdfAutoOutlineCacheDir(pdf_hash) / std::string(kAutoOutlineDraftFile), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto j = core::ParseJSON(text.str());
  if (!j) return std::nullopt;
  auto draft = readPDFAutoOutlineDraft(*j);
  // The path depends on the content hash alone, so two resources with the same PDF share one draft
  // file; the resource test keeps one from taking over the other's draft. Changing any of the
  // three version constants makes stored drafts count as absent.
  if (!draft || draft->ResourceID != resource_id || draft->DetectorVersion != kAutoOutlineDetectorVersion ||
      draft->AIPromptVersion != kAutoOutlineAIPromptVersion || draft->OCRVersion != kAutoOutlineOCRVersion) {
    return std::nullopt;
  }
  return std::move(*draft);
}

}  // namespace tarnwick::outline
