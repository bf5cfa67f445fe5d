// Page summaries by fixed rules: for every page its first usable lines, a few keywords, a
// possible title and whether it opens a new topic. They are the later stages' only view
// of the body text (the build plan, the section summaries, the AI stages' input). Also the
// section summaries that the located outline items take from them, and the small text and
// list helpers these stages share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr std::string_view kNoReliableSummaryText = "未提取到可靠文本";

struct pdfAutoOutlinePageSummaries {
  std::vector<pdfAutoOutlinePageSummary> summaries;  // ascending page
  std::vector<std::string> warnings;
};

// Every page once, on at most 8 workers; a page that cannot be read only adds a warning,
// and the context's end stops the feeding (pages already taken still count).
pdfAutoOutlinePageSummaries buildPDFAutoOutlineRulePageSummaries(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, int page_count,
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, const pdfAutoOutlinePageLinesLoader& loader);
// `candidates`: the page's own, topmost first.
pdfAutoOutlinePageSummary buildPDFAutoOutlineRulePageSummary(
    int page_number, const pdfAutoOutlinePageLines& page,
    const std::vector<const pdfAutoOutlineCandidateLine*>& candidates);
// (context, rule summaries, request) -> the summaries an AI stage rewrote, its warnings.
using pdfAutoOutlinePageSummaryAI = std::function<pdfAutoOutlinePageSummaries(
    const core::Context&, const std::vector<pdfAutoOutlinePageSummary>&, const pdfAutoOutlineGenerateRequest&)>;
// The job's page summaries: the rule summaries, rewritten by `ai` (when given) for a
// request that asks for AI and has usable AI settings.
pdfAutoOutlinePageSummaries buildPDFAutoOutlinePageSummaries(const core::Context& ctx, std::string_view resource_id,
                                                             std::string_view path, int page_count,
                                                             const pdfAutoOutlineGenerateRequest& request,
                                                             const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                             const pdfAutoOutlinePageLinesLoader& loader,
                                                             const pdfAutoOutlinePageSummaryAI& ai = {});

std::vector<std::string> extractPDFAutoOutlineSummaryKeywords(std::string_view text, int max_count);
// White space collapsed, blanks and case-insensitive repeats dropped, each cut to
// `max_runes`; at most `max_count` when that is above 0.
std::vector<std::string> limitAutoOutlineStrings(const std::vector<std::string>& values, int max_count,
                                                 int max_runes);
// The line's text fit to stand in a summary, or "" (page furniture, page numbers, control
// characters, unreadable text).
std::string sanitizePDFAutoOutlineDocumentLine(const pdfAutoOutlineExtractedLine& line);
// Trimmed, at most n runes (n above 0), trimmed again; no ellipsis.
std::string truncateAutoOutlineText(std::string_view text, int n);
// The short text a user sees for an AI failure, key-like strings removed.
std::string friendlyPDFAutoOutlineAIError(const core::Error& err);

// A copy of the items (outline order) with each section's summary and keywords, taken
// from the pages from the item's page to the page before the next item of its level.
std::vector<pdfAutoOutlineDraftItem> attachPDFAutoOutlineSectionSummaries(
    const std::vector<pdfAutoOutlineDraftItem>& items, const std::vector<pdfAutoOutlinePageSummary>& summaries);

}  // namespace tarnwick::outline
