/*
 * Places outline items on PDF pages and turns confirmed drafts into stored outline records.
 * buildPDFAutoOutlinePageNumberMap first relates printed page numbers to PDF pages;
 * locatePDFAutoOutlineItems then resolves each item through that map, looks for its title in the
 * text of nearby pages, and sorts and repairs the result. Page indexes count from 0, while the
 * line loader and the PageNumber fields count from 1. Page texts are cached for the length of one
 * locating call. When the context is cancelled, the loops end early and what was gathered so far
 * is returned.
 */
#include "outline/locating.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/stable_sort.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "outline/numbering.h"
#include "outline/output_titles.h"
#include "outline/refinement.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// Limits how many pages are loaded to read printed numbers, which keeps long documents affordable.
constexpr int kHeaderFooterScanPages = 120;
// Given to an item whose page was worked out but whose title was not found there.
constexpr double kUnplacedLocateConfidence = 0.35;

bool inPages(int index, int page_count) { return index >= 0 && index < page_count; }

// A program group keeps its own label whether or not AI was used. With AI on, the item's own
// source comes first and the candidate's is the fallback, so an item without a source that points
// to a contents line gives "ai_from_toc".
std::string nodeSource(const pdfAutoOutlineAIItem& item, const pdfAutoOutlineCandidateLine& c,
                       std::string_view selected_source, bool use_ai) {
  const std::string own(core::TrimSpace(item.Source));
  if (own == kSourceProgramGroup) return "program_group_from_" + std::string(selected_source);
  if (!use_ai) return "program_from_" + std::string(selected_source);
  std::string s = own.empty() ? std::string(core::TrimSpace(c.Source)) : own;
  if (s == "ai_group") return "ai_group_from_title_list";
  if (s == "ai_merge") return "ai_merge_from_title_list";
  if (s == kSourceTOCLine) return "ai_from_toc";
  if (s == kSourceBuiltinOutline) return "ai_from_builtin_outline";
  if (s == kSourceHeadingCandidate) return "ai_from_headings";
  return "ai_from_candidates";
}

}  // namespace

void to_json(core::OrderedJson& j, const pdfAutoOutlinePageNumberMapItem& item) {
  j = core::OrderedJson::object();
  j["printedPage"] = item.PrintedPage;
  j["pdfPageIndex"] = item.PDFPageIndex;
  j["source"] = item.Source;
  j["confidence"] = item.Confidence;
  // Zero means "not set" for both source fields and is left out, so readers must treat a missing
  // key as 0.
  if (item.SourceLineIndex != 0) j["sourceLineIndex"] = item.SourceLineIndex;
  if (item.SourcePdfPageIndex != 0) j["sourcePdfPageIndex"] = item.SourcePdfPageIndex;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlinePageNumberMap& map) {
  j = core::OrderedJson::object();
  j["cacheKey"] = map.CacheKey;
  j["items"] = core::OrderedJson::array();
  for (const auto& item : map.Items) j["items"].push_back(item);
  if (map.Offset) j["offset"] = *map.Offset;
}

// Sources are added from the most to the least trusted: manual calibration, built-in outline, then
// page headers and footers. Each printed page keeps its first entry, so a later source cannot
// override an earlier one.
pdfAutoOutlinePageNumberMapResult buildPDFAutoOutlinePageNumberMap(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, int page_count,
    const std::optional<pdfAutoOutlinePageCalibration>& calibration,
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, std::string_view cache_key,
    const pdfAutoOutlinePageLinesLoader& loader) {
  pdfAutoOutlinePageNumberMapResult out;
  out.map.CacheKey = std::string(cache_key);
  std::unordered_set<int> claimed;
  auto add = [&](pdfAutoOutlinePageNumberMapItem item) {
    if (claimed.insert(item.PrintedPage).second) out.map.Items.push_back(std::move(item));
  };
  if (calibration && calibration->PrintedPage > 0) {
    std::optional<int64_t> target;
    if (calibration->PDFPageIndex) {
      target = *calibration->PDFPageIndex;
    } else if (calibration->PDFPageNumber) {
      // Widened before the subtraction so that the smallest int cannot overflow; the range check
      // below then rejects it.
      target = int64_t{*calibration->PDFPageNumber} - 1;
    }
    if (!target || *target < 0 || *target >= page_count) {
      out.warnings.push_back("页码校准值超出 PDF 页数，已忽略。");
    } else {
      const int index = static_cast<int>(*target);
      // Both within int: the index is below the page count, the printed page above 0.
      out.map.Offset = static_cast<int>(int64_t{index} - calibration->PrintedPage + 1);
      add({calibration->PrintedPage, index, "manual_calibration", 1, 0, 0});
    }
  }
  for (const auto& c : candidates) {
    if (c.Source != kSourceBuiltinOutline || !c.PrintedPage || c.SourcePdfPageIndex < 0) continue;
    add({*c.PrintedPage, c.SourcePdfPageIndex, "builtin_outline", 0.96, c.LineIndex, c.SourcePdfPageIndex});
  }
  const bool has_toc = std::any_of(candidates.begin(), candidates.end(),
                                   [](const auto& c) { return c.Source == kSourceTOCLine; });
  // Loading pages is costly, so the scan runs only when no calibration gave an offset and there
  // are contents lines whose printed numbers need resolving.
  if (!out.map.Offset && has_toc) {
    const int last = std::min(page_count, kHeaderFooterScanPages);
    for (int page = 1; page <= last && !ctx.Done(); ++page) {
      auto lines = loader(ctx, resource_id, path, page);
      // A page that fails to load is skipped; the remaining pages can still supply numbers.
      if (!lines) continue;
      for (const auto& line : lines->Lines) {
        if (!isLikelyPrintedPageNumberLine(line)) continue;
        const int64_t n = parsePrintedPageNumber(normalizeAutoOutlineWhitespace(line.Text));
        if (n > 0 && n <= std::numeric_limits<int>::max()) {
          // The loop counts pages from 1 for the loader, and the map stores the index from 0.
          add({static_cast<int>(n), page - 1, "page_header_footer", 0.82, 0, 0});
        }
      }
    }
  }
  core::StableSort(out.map.Items, [](const auto& a, const auto& b) { return a.PrintedPage < b.PrintedPage; });
  return out;
}

// Goes from the surest knowledge to a guess: the built-in outline's own page, an exact map entry,
// the calibration offset, then the page of the heading candidate. An answer from the first three
// that lies outside the document is passed over for the next.
int resolvePDFAutoOutlinePDFPageIndex(int page, const pdfAutoOutlinePageNumberMap& map, int page_count,
                                      const pdfAutoOutlineCandidateLine& candidate) {
  if (candidate.Source == kSourceBuiltinOutline && inPages(candidate.SourcePdfPageIndex, page_count)) {
    return candidate.SourcePdfPageIndex;
  }
  for (const auto& item : map.Items) {
    if (item.PrintedPage == page && inPages(item.PDFPageIndex, page_count)) return item.PDFPageIndex;
  }
  if (map.Offset) {
    const int64_t index = int64_t{page} + *map.Offset - 1;
    if (index >= 0 && index < page_count) return static_cast<int>(index);
  }
  if (candidate.Source.starts_with(kHeadingSourcePrefix) && candidate.SourcePdfPageIndex >= 0) {
    return candidate.SourcePdfPageIndex;
  }
  // As a last resort the printed number is taken as the PDF page number and forced into range. The
  // inner max keeps the upper bound at 0 for an empty document, since clamp needs bounds in order.
  return static_cast<int>(std::clamp<int64_t>(int64_t{page} - 1, 0, std::max(page_count - 1, 0)));
}

// Tries the expected page first, then the one before and the one after, and returns the first line
// that fits. An empty result means not found, which the caller recognises by its negative
// pageIndex.
pdfAutoOutlineTitleHit findAutoOutlineTitleNearPage(const core::Context& ctx, std::string_view resource_id,
                                                    std::string_view path, int page_index, int page_count,
                                                    pdfAutoOutlinePageTextCache& cache, std::string_view title,
                                                    const pdfAutoOutlinePageLinesLoader& loader,
                                                    const std::set<int>& skip) {
  const std::string key = normalizeAutoOutlineComparable(title);
  // Must come before the search, because an empty key is contained in every line and would match
  // the first one.
  if (key.empty()) return {};
  for (const int h : {page_index, page_index - 1, page_index + 1}) {
    if (!inPages(h, page_count) || skip.contains(h)) continue;
    if (ctx.Done()) return {};
    auto it = cache.find(h);
    if (it == cache.end()) {
      auto lines = loader(ctx, resource_id, path, h + 1);
      // A failed load is not cached, so a later item near the same page tries it again.
      if (!lines) continue;
      it = cache.emplace(h, std::move(*lines)).first;
    }
    for (const auto& line : it->second.Lines) {
      const std::string form = normalizeAutoOutlineComparable(line.Text);
      if (form.empty()) continue;
      const bool exact = form == key;
      // Containment is accepted both ways: the line may carry a page number after the title, or
      // hold only part of a title broken over two lines.
      if (!exact && !contains(form, key) && !contains(key, form)) continue;
      double confidence = exact ? 0.94 : 0.88;
      // An exact match scores 0.94 on the expected page and 0.82 on a neighbour; a partial one
      // scores 0.88 or 0.76.
      if (h != page_index) confidence -= 0.12;
      return {h, line.Y2, confidence};
    }
  }
  return {};
}

// Sorting has to come first, since the level repair depends on which item precedes which. On one
// page the higher level goes first, then the earlier source line, then the larger Y.
std::vector<pdfAutoOutlineDraftItem> sortAndRepairPDFAutoOutlineDraftItems(std::vector<pdfAutoOutlineDraftItem> items) {
  core::StableSort(items, [](const auto& a, const auto& b) {
    if (a.PDFPageIndex != b.PDFPageIndex) return a.PDFPageIndex < b.PDFPageIndex;
    if (a.Level != b.Level) return a.Level < b.Level;
    if (a.SourceLineIndex != b.SourceLineIndex) return a.SourceLineIndex < b.SourceLineIndex;
    if (a.Y != b.Y) return a.Y > b.Y;
    return a.Title < b.Title;
  });
  int previous = 0;
  for (auto& item : items) {
    int level = std::clamp(item.Level, 1, 4);
    // An item may be at most one level deeper than the repaired level before it: 1, 4, 2 becomes
    // 1, 2, 2. The first item keeps its clamped level because previous is still 0.
    if (previous > 0 && level > previous + 1) level = previous + 1;
    item.Level = level;
    previous = level;
  }
  return items;
}

std::vector<pdfAutoOutlineDraftItem> locatePDFAutoOutlineItems(const core::Context& ctx, std::string_view resource_id,
                                                               std::string_view path, int page_count,
                                                               std::string_view selected_source,
                                                               const pdfAutoOutlineLocateInput& input,
                                                               const pdfAutoOutlinePageLinesLoader& loader) {
  std::unordered_map<int, const pdfAutoOutlineCandidateLine*> by_line;
  // A contents page names every title it lists: finding one there is no placement.
  std::set<int> contents_pages;
  for (const auto& c : input.candidates) {
    // The map holds pointers into input.candidates, which must stay unchanged during the call.
    // When two candidates share a line index, the first one is kept.
    by_line.emplace(c.LineIndex, &c);
    if (c.Source == kSourceTOCLine && c.SourcePdfPageIndex >= 0) contents_pages.insert(c.SourcePdfPageIndex);
  }
  static const pdfAutoOutlineCandidateLine kNoCandidate;
  pdfAutoOutlinePageTextCache cache;
  std::vector<pdfAutoOutlineDraftItem> nodes;
  nodes.reserve(input.items.size());
  for (std::size_t i = 0; i < input.items.size(); ++i) {
    if (ctx.Done()) break;
    const auto& item = input.items[i];
    auto it = by_line.find(item.SourceLineIndex);
    const pdfAutoOutlineCandidateLine& c = it == by_line.end() ? kNoCandidate : *it->second;
    int h = resolvePDFAutoOutlinePDFPageIndex(item.Page, input.map, page_count, c);
    double y = 0, locate = kUnplacedLocateConfidence;
    // The heading's own position is used only if the resolved page is still the page it was read
    // from. If the map moved the item elsewhere, that Y would belong to the wrong page and the
    // title is searched instead.
    if (c.Source.starts_with(kHeadingSourcePrefix) && h == c.SourcePdfPageIndex && c.Y > 0) {
      y = c.Y;
      locate = 0.9;
    } else if (inPages(h, page_count)) {
      const auto hit =
          findAutoOutlineTitleNearPage(ctx, resource_id, path, h, page_count, cache, item.Title, loader, contents_pages);
      // Without a hit the resolved page stays, with Y at 0 and the low default confidence.
      if (hit.pageIndex >= 0) {
        h = hit.pageIndex;
        y = hit.y;
        locate = hit.locateConfidence;
      }
    }
    pdfAutoOutlineDraftItem node;
    node.ID = fmt::format("outline_{}_{}", i + 1, randomShortID());
    node.Title = item.Title;
    node.Level = std::clamp(item.Level, 1, 4);
    node.PrintedPage = item.Page;
    node.PDFPageIndex = h;
    node.PageNumber = h + 1;
    node.Y = roundFloat(y, 2);
    node.Confidence = roundFloat(item.Confidence, 4);
    node.LocateConfidence = roundFloat(locate, 4);
    node.Source = nodeSource(item, c, selected_source, input.useAI);
    node.SourceLineIndex = item.SourceLineIndex;
    nodes.push_back(std::move(node));
  }
  return sortAndRepairPDFAutoOutlineDraftItems(std::move(nodes));
}

// Items whose title cleans to nothing or whose page lies outside the document are dropped without
// notice. Levels are only clamped to 1 to 4, not repaired as they are for drafts.
std::vector<filesys::PDFCustomOutlineItem> normalizeConfirmedAutoOutlineItems(
    const std::vector<pdfAutoOutlineDraftItem>& items, int page_count) {
  const std::string now = core::FormatRFC3339Nano(core::Now(), /*utc=*/true);
  std::unordered_set<std::string> ids;
  std::vector<filesys::PDFCustomOutlineItem> out;
  for (std::size_t n = 1; n <= items.size(); ++n) {
    const auto& node = items[n - 1];
    std::string title = cleanAutoOutlineTitle(node.Title);
    if (title.empty()) continue;
    int64_t index = node.PDFPageIndex;
    // The page number serves only when the index is negative: index -1 with page number 12 gives
    // 11.
    if (index < 0 && node.PageNumber > 0) index = int64_t{node.PageNumber} - 1;
    if (index < 0 || index >= page_count) continue;
    std::string id(core::TrimSpace(node.ID));
    if (id.empty()) id = fmt::format("outline_{}_{}", n, randomShortID());
    // A repeated ID gets the item's position in the input added: a second "a" in third place
    // becomes "a_3".
    if (ids.contains(id)) id = fmt::format("{}_{}", id, n);
    ids.insert(id);
    filesys::PDFCustomOutlineItem e;
    e.ID = std::move(id);
    e.Title = std::move(title);
    e.PageNumber = index + 1;
    e.Level = std::clamp(node.Level, 1, 4);
    e.PrintedPage = node.PrintedPage;
    e.PDFPageIndex = index;
    e.Y = node.Y;
    e.Confidence = std::clamp(node.Confidence, 0.0, 1.0);
    e.LocateConfidence = std::clamp(node.LocateConfidence, 0.0, 1.0);
    std::string source(core::TrimSpace(node.Source));
    e.Source = source.empty() ? "auto_outline" : std::move(source);
    e.SourceLineIndex = node.SourceLineIndex;
    e.Locked = node.Locked;
    e.CreatedAt = e.UpdatedAt = now;
    out.push_back(std::move(e));
  }
  // Items equal in page and level keep their input order, because the sort is stable.
  core::StableSort(out, [](const auto& a, const auto& b) {
    if (a.PageNumber != b.PageNumber) return a.PageNumber < b.PageNumber;
    return a.Level < b.Level;
  });
  return out;
}

}  // namespace tarnwick::outline
