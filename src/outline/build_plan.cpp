/*
 * Plans how a document's outline is to be built from its candidate lines. The candidates become a
 * flat list of sections with page ranges, and the same candidates are judged for coverage to
 * decide whether the body text must be read in page chunks as well. Only if so is the document
 * divided into equal runs of pages, each with counts of the usable summaries and candidates in it.
 * The JSON writers turn the finished plan into its output form.
 */
#include "outline/build_plan.h"

#include <algorithm>
#include <map>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/numbering.h"
#include "outline/page_summaries.h"
#include "outline/title_text.h"
#include "outline/validation.h"

namespace tarnwick::outline {

namespace {

// A size of 0 or less means 10, and others are held to 4 through 20: 3 gives 4 and 50 gives 20.
// Applying it twice changes nothing, so a plan's own chunk size can be passed through it again.
int chunkSizeOf(int size) { return std::clamp(size <= 0 ? 10 : size, 4, 20); }

// The printed page when there is one, else the PDF page number, else 0.
int planCandidatePage(const pdfAutoOutlineCandidateLine& c) {
  if (c.PrintedPage && *c.PrintedPage >= 1) return *c.PrintedPage;
  if (c.SourcePdfPageIndex >= 0) return c.SourcePdfPageIndex + 1;
  return 0;
}

}  // namespace

void to_json(core::OrderedJson& j, const pdfAutoOutlinePlanSection& s) {
  j = core::OrderedJson::object();
  j["title"] = s.Title;
  j["level"] = s.Level;
  j["startPage"] = s.StartPage;
  j["endPage"] = s.EndPage;
  j["sourceLineIndex"] = s.SourceLineIndex;
  j["source"] = s.Source;
  j["confidence"] = s.Confidence;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlinePlanPageChunk& c) {
  j = core::OrderedJson::object();
  j["index"] = c.Index;
  j["startPage"] = c.StartPage;
  j["endPage"] = c.EndPage;
  j["summaryCount"] = c.SummaryCount;
  j["candidateCount"] = c.CandidateCount;
  j["reason"] = c.Reason;
}

// An empty resource id or warning list leaves its key out, while sections and fallbackChunks are
// written even when empty, so a reader can count on finding both arrays.
void to_json(core::OrderedJson& j, const pdfAutoOutlineBuildPlan& p) {
  j = core::OrderedJson::object();
  if (!p.ResourceID.empty()) j["resourceId"] = p.ResourceID;
  j["version"] = p.Version;
  j["sourceMode"] = p.SourceMode;
  j["pageCount"] = p.PageCount;
  j["candidateCount"] = p.CandidateCount;
  j["sectionCount"] = p.SectionCount;
  j["chunkSize"] = p.ChunkSize;
  j["needsPageChunkFallback"] = p.NeedsPageChunkFallback;
  j["sections"] = core::OrderedJson::array();
  for (const auto& s : p.Sections) j["sections"].push_back(s);
  j["fallbackChunks"] = core::OrderedJson::array();
  for (const auto& c : p.FallbackChunks) j["fallbackChunks"].push_back(c);
  if (!p.Warnings.empty()) j["warnings"] = p.Warnings;
}

std::vector<pdfAutoOutlinePlanSection> buildPDFAutoOutlinePlanSections(
    int page_count, const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  std::vector<pdfAutoOutlinePlanSection> out;
  if (page_count < 1 || candidates.empty()) return out;
  std::vector<const pdfAutoOutlineCandidateLine*> sorted;
  sorted.reserve(candidates.size());
  for (const auto& c : candidates) sorted.push_back(&c);
  // Sorts pointers, leaving the caller's candidates as they are. Lines on one page follow their
  // line index, and full ties keep their input order. The end pages computed below need the start
  // pages to be ascending.
  core::StableSort(sorted, [](const auto* a, const auto* b) {
    const int pa = planCandidatePage(*a), pb = planCandidatePage(*b);
    if (pa != pb) return pa < pb;
    return a->LineIndex < b->LineIndex;
  });
  for (const auto* c : sorted) {
    std::string title = cleanAutoOutlineTitle(c->CleanTitle);
    const int page = planCandidatePage(*c);
    // Pages outside 1 to page_count are dropped, which keeps the range valid for the clamp that
    // sets EndPage.
    if (title.empty() || page < 1 || page > page_count) continue;
    pdfAutoOutlinePlanSection s;
    // A hint of 1 or more wins over the level inferred from the title, and a deeper one is cut to
    // 4, so a hint of 6 becomes 4.
    s.Level = std::clamp(c->LevelHint >= 1 ? c->LevelHint : inferAutoOutlineLevelFromTitle(title, 4), 1, 4);
    // The score is scaled by 7 and kept between 0.48 and 0.86: 4.2 gives 0.6, 2 gives 0.48 and 7
    // gives 0.86. A built-in outline line gets 0.94 whatever its score, and a contents line gets
    // at least 0.82.
    double confidence = std::clamp(c->Score / 7, 0.48, 0.86);
    if (c->Source == kSourceBuiltinOutline) confidence = 0.94;
    if (c->Source == kSourceTOCLine) confidence = std::max(confidence, 0.82);
    s.Confidence = roundFloat(confidence, 4);
    std::string source(core::TrimSpace(c->Source));
    s.Source = source.empty() ? "unknown" : std::move(source);
    s.Title = std::move(title);
    s.StartPage = page;
    s.SourceLineIndex = c->LineIndex;
    out.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    int end = page_count;
    // A section ends on the page before the next one when that starts on a later page, and the
    // last runs to the end of the document. Starts 3 and 8 in 20 pages give 3 to 7 and 8 to 20.
    if (i + 1 < out.size() && out[i + 1].StartPage > out[i].StartPage) end = out[i + 1].StartPage - 1;
    out[i].EndPage = std::clamp(end, out[i].StartPage, page_count);
  }
  return out;
}

// Only the three modes tested here can ask for the fallback. No candidates at all ask for it
// directly; otherwise the heading assessment decides, and its reasons come ahead of the closing
// message in the warnings.
pdfAutoOutlineFallbackDecision shouldRunPDFAutoOutlinePageChunkFallback(
    std::string_view source_mode, const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count) {
  if (page_count <= 0) return {};
  const std::string_view mode = core::TrimSpace(source_mode);
  if (mode != kSelectedHeadings && mode != kSelectedPageChunks && mode != kSelectedHeadingsPageChunks) return {};
  if (candidates.empty()) return {true, {"标题候选为空，已准备按页块读取正文并提取章节起点。"}};
  auto assessed = assessPDFAutoOutlineHeadingCandidateSet(candidates, page_count);
  if (assessed.accepted) return {};
  assessed.reasons.push_back("标题候选覆盖不足，已准备按页块读取正文并提取章节起点。");
  return {true, std::move(assessed.reasons)};
}

// A page counts if it has AI input or a summary other than the placeholder for pages without a
// reliable one.
bool pdfAutoOutlineSummaryHasUsableChunkText(const pdfAutoOutlinePageSummary& summary) {
  if (!core::TrimSpace(summary.AIInput).empty()) return true;
  const std::string s = normalizeAutoOutlineWhitespace(summary.Summary);
  return !s.empty() && s != kNoReliableSummaryText;
}

std::vector<pdfAutoOutlinePlanPageChunk> buildPDFAutoOutlineSequentialPageChunks(
    int page_count, int chunk_size, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const std::vector<pdfAutoOutlinePageSummary>& summaries, std::string_view reason) {
  std::vector<pdfAutoOutlinePlanPageChunk> out;
  if (page_count <= 0) return out;
  const int size = chunkSizeOf(chunk_size);
  std::map<int, const pdfAutoOutlinePageSummary*> by_page;
  for (const auto& s : summaries) {
    // If several summaries name the same page, the last one counts.
    if (s.Page >= 1) by_page[s.Page] = &s;
  }
  std::map<int, int> per_page;
  for (const auto& c : candidates) {
    if (const int p = planCandidatePage(c); p >= 1) ++per_page[p];
  }
  std::string why(core::TrimSpace(reason));
  if (why.empty()) why = "fallback";
  int index = 1;
  // The 64-bit start keeps the last step from overflowing when page_count is near the int limit.
  // For 23 pages and a size of 10 the chunks are 1 to 10, 11 to 20 and 21 to 23.
  for (int64_t start = 1; start <= page_count; start += size, ++index) {
    pdfAutoOutlinePlanPageChunk chunk;
    chunk.Index = index;
    chunk.StartPage = static_cast<int>(start);
    chunk.EndPage = static_cast<int>(std::min<int64_t>(page_count, start + size - 1));
    for (auto it = by_page.lower_bound(chunk.StartPage); it != by_page.end() && it->first <= chunk.EndPage; ++it) {
      chunk.SummaryCount += pdfAutoOutlineSummaryHasUsableChunkText(*it->second) ? 1 : 0;
    }
    for (auto it = per_page.lower_bound(chunk.StartPage); it != per_page.end() && it->first <= chunk.EndPage; ++it) {
      chunk.CandidateCount += it->second;
    }
    chunk.Reason = why;
    out.push_back(std::move(chunk));
  }
  return out;
}

pdfAutoOutlineBuildPlan buildPDFAutoOutlineBuildPlan(int page_count, std::string_view source_mode,
                                                     const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                     const std::vector<pdfAutoOutlinePageSummary>& summaries,
                                                     int chunk_size) {
  pdfAutoOutlineBuildPlan plan;
  plan.ChunkSize = chunkSizeOf(chunk_size);
  plan.Sections = buildPDFAutoOutlinePlanSections(page_count, candidates);
  auto decision = shouldRunPDFAutoOutlinePageChunkFallback(source_mode, candidates, page_count);
  std::string mode(core::TrimSpace(source_mode));
  plan.SourceMode = mode.empty() ? "unknown" : std::move(mode);
  plan.PageCount = page_count;
  // This counts the whole input, while the section count leaves out lines dropped for their title
  // or page, so the two can differ.
  plan.CandidateCount = static_cast<int>(candidates.size());
  plan.SectionCount = static_cast<int>(plan.Sections.size());
  plan.NeedsPageChunkFallback = decision.needed;
  plan.Warnings = std::move(decision.warnings);
  if (plan.NeedsPageChunkFallback) {
    plan.FallbackChunks = buildPDFAutoOutlineSequentialPageChunks(page_count, plan.ChunkSize, candidates, summaries,
                                                                   "candidate_coverage_low");
  }
  return plan;
}

}  // namespace tarnwick::outline
