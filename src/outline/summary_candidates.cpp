/*
 * Turns page summaries into extra outline candidates in two passes. The topic pass looks for one
 * major title per summary; the detail pass takes short section titles from the keywords and the
 * possible title. The topic results are meant to be handed to the detail pass, which then does not
 * repeat them on the same page. Duplicates are found by comparable form: across the whole document
 * for topics, per page for details. Both passes keep their state in local sets and leave their
 * inputs unchanged.
 */
#include "outline/summary_candidates.h"

#include <re2/re2.h>

#include <set>
#include <unordered_set>

#include "core/unicode.h"
#include "outline/candidates.h"
#include "outline/output_titles.h"
#include "outline/rule_outline.h"
#include "outline/runes.h"
#include "outline/section_titles.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// The range check also keeps the zero-based index made from the page, page - 1, within the
// document.
bool usable(const pdfAutoOutlinePageSummary& s, int page_count) {
  return s.Source == "ai_page_summary" && s.Page >= 1 && s.Page <= page_count;
}

// All three signals must agree; a score of exactly 0.78 passes.
bool strongTopicShift(const pdfAutoOutlinePageSummary& s) {
  return s.StartsNewTopic && !s.ContinuesPreviousPage && s.TopicShiftScore >= 0.78;
}

// The summary's page fills both page fields: page 12 gives printed page 12 and PDF index 11.
pdfAutoOutlineCandidateLine summaryCandidate(std::string_view title, int page, std::string_view source, double score,
                                             int level_hint, std::string_view warning) {
  pdfAutoOutlineCandidateLine c;
  c.Source = std::string(source);
  c.RawText = c.CleanTitle = std::string(title);
  c.PrintedPage = page;
  c.SourcePdfPageIndex = page - 1;
  c.Score = score;
  c.LevelHint = level_hint;
  c.Warnings = {std::string(warning)};
  return c;
}

}  // namespace

// The patterns run from specific to general over the whole text. In "法国,动物王国" the first pattern
// finds "动物王国", while the last alone would offer "法国" first. Matches are judged by the collection
// rules whatever mode the caller is in, so a caller with other rules must check the result again.
std::string extractAutoOutlineMajorTopicFromText(std::string_view text) {
  static const RE2 patterns[] = {RE2(R"([\p{Han}A-Za-z·&]{1,12}王国)"), RE2(R"([\p{Han}A-Za-z·&]{1,12}之国)"),
                                 RE2(R"([\p{Han}A-Za-z·&]{1,12}国)")};
  const std::string t = normalizeAutoOutlineWhitespace(text);
  if (t.empty()) return {};
  for (const RE2& re : patterns) {
    for (std::string_view match : allMatches(re, t)) {
      std::string title = cleanAutoOutlineTitle(match);
      if (isLikelyAutoOutlineSummaryMajorTopicTitle(title, true)) return title;
    }
  }
  return {};
}

// Returns the first text that passes, so the order is the preference: keywords lead in a
// collection, the possible title leads elsewhere. The views point into the summary, which outlives
// them.
std::string deriveAutoOutlineMajorSummaryTopicTitle(const pdfAutoOutlinePageSummary& summary, bool collection_mode) {
  std::vector<std::string_view> texts;
  if (collection_mode) {
    for (const auto& k : summary.Keywords) texts.push_back(k);
    texts.push_back(summary.Summary);
    texts.push_back(summary.PossibleTitle);
  } else {
    texts.push_back(summary.PossibleTitle);
    for (const auto& k : summary.Keywords) texts.push_back(k);
    texts.push_back(summary.Summary);
  }
  for (std::string_view text : texts) {
    std::string title = extractAutoOutlineMajorTopicFromText(text);
    // The whole text is tried only when nothing was extracted. An extracted title that fails the
    // check below moves the search on to the next text.
    if (title.empty()) title = cleanAutoOutlineTitle(text);
    if (isLikelyAutoOutlineSummaryMajorTopicTitle(title, collection_mode)) return title;
  }
  return {};
}

// For "动物与植物世界" with the keywords "动物" and "植物世界", the first is too short at two runes; the second
// is returned if it passes the topic check. With no confirming keyword the cleaned title comes
// back whole.
std::string refineAutoOutlineSummaryCandidateTitle(std::string_view title, const pdfAutoOutlinePageSummary& summary) {
  const std::string t = cleanAutoOutlineTitle(title);
  if (t.empty()) return t;
  static constexpr std::string_view kJoins[] = {"与", "和", "及", "、", "/"};
  bool compound = false;
  for (auto j : kJoins) compound = compound || contains(t, j);
  if (!compound) return t;
  const std::size_t runes = core::RuneCount(t);
  for (const auto& k : summary.Keywords) {
    const std::string kw = cleanAutoOutlineTitle(k);
    if (kw.empty() || kw == t) continue;
    const std::size_t n = core::RuneCount(kw);
    if (contains(t, kw) && n < runes && n >= 3 && isLikelyAutoOutlineSummaryMajorTopicTitle(kw, false)) return kw;
  }
  return t;
}

std::string trimAutoOutlineDetailTopicTitle(std::string_view title) {
  static const RE2 digits(R"(^[0-9０-９]{1,3}\s*)");
  static const RE2 circled(R"(^[①-⑳⓪➀-➉]+\s*)");
  std::string t = cleanAutoOutlineTitle(title);
  if (t.empty()) return t;
  RE2::Replace(&t, digits, "");
  RE2::Replace(&t, circled, "");
  // Cleaned again because the cut can expose an edge mark: "3. 概述" becomes ". 概述" and then "概述".
  return cleanAutoOutlineTitle(t);
}

std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const std::vector<pdfAutoOutlineCandidateLine>& existing,
    int page_count) {
  std::unordered_set<std::string> seen;
  std::set<int> major_pages;
  for (const auto& c : existing) {
    const int page = pdfAutoOutlineCandidatePage(c);
    if (page <= 0) continue;
    const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    seen.insert(normalizeAutoOutlineComparable(title));
    // Only these three sources can mark a page as already having a major section. Other candidates
    // still block their own title through the set above.
    if ((c.Source == kSourceHeadingCandidate || c.Source == kSourceTOCLine || c.Source == kSourceBuiltinOutline) &&
        (isAutoOutlineCollectionSectionTitle(title) || isLikelyAutoOutlineMajorSectionTitle(title) ||
         isLikelyAutoOutlineCollectionMajorSectionTitle(title))) {
      major_pages.insert(page);
    }
  }
  const int collection_start = detectAutoOutlineCollectionSectionStartPage(existing);
  std::vector<pdfAutoOutlineCandidateLine> out;
  for (const auto& s : summaries) {
    if (!usable(s, page_count)) continue;
    // The page where the collection starts is itself still treated as an ordinary page.
    const bool collection = collection_start > 0 && s.Page > collection_start;
    const std::string possible = cleanAutoOutlineTitle(s.PossibleTitle);
    std::string title;
    if (collection) {
      title = deriveAutoOutlineMajorSummaryTopicTitle(s, true);
    } else {
      // Checked first so that an acceptable title stays whole; the derivation would start by
      // trying to extract a shorter name from it.
      title = !possible.empty() && isLikelyAutoOutlineSummaryMajorTopicTitle(possible, false)
                  ? possible
                  : deriveAutoOutlineMajorSummaryTopicTitle(s, false);
      title = refineAutoOutlineSummaryCandidateTitle(title, s);
    }
    if (title.empty() && strongTopicShift(s)) title = possible;
    if (title.empty()) continue;
    // Outside a collection, a page that already has a major section or a topic gets no further
    // one.
    if (!collection && major_pages.contains(s.Page)) continue;
    const std::string key = normalizeAutoOutlineComparable(title);
    if (key.empty() || seen.contains(key)) continue;
    if (!isLikelyAutoOutlineSummaryMajorTopicTitle(title, collection)) continue;
    // The output check wants a candidate as well as a title, so a temporary one carries the title
    // and page.
    pdfAutoOutlineCandidateLine probe;
    probe.CleanTitle = title;
    probe.PrintedPage = s.Page;
    probe.SourcePdfPageIndex = s.Page - 1;
    if (!isAcceptableAutoOutlineOutputTitle(title, probe)) continue;
    out.push_back(summaryCandidate(title, s.Page, kSourcePageSummaryTopic, collection ? 4.15 : 3.9, collection ? 2 : 0,
                                   "来自 AI 页摘要的新主题候选，需要人工复核。"));
    // Recording the accepted topic makes later summaries in this run obey the same limits, so the
    // first of two equal titles wins.
    seen.insert(key);
    major_pages.insert(s.Page);
  }
  return out;
}

std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineDetailCandidatesFromPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const std::vector<pdfAutoOutlineCandidateLine>& existing,
    const std::vector<pdfAutoOutlineCandidateLine>& topics, int page_count) {
  // Entries look like "气候:12", so the same title may still be added on another page.
  std::unordered_set<std::string> seen;
  for (const auto* list : {&existing, &topics}) {
    for (const auto& c : *list) {
      const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
      const int page = pdfAutoOutlineCandidatePage(c);
      if (title.empty() || page <= 0) continue;
      seen.insert(normalizeAutoOutlineComparable(title) + ":" + std::to_string(page));
    }
  }
  std::vector<pdfAutoOutlineCandidateLine> out;
  for (const auto& s : summaries) {
    if (!usable(s, page_count)) continue;
    // Keywords come first, so the possible title gets a place only if they leave one of the four
    // free.
    std::vector<std::string_view> topics_of = {s.Keywords.begin(), s.Keywords.end()};
    if (!s.PossibleTitle.empty()) topics_of.push_back(s.PossibleTitle);
    int emitted = 0;
    for (std::string_view topic : topics_of) {
      if (emitted >= 4) break;
      const std::string t = trimAutoOutlineDetailTopicTitle(cleanAutoOutlineTitle(topic));
      if (t.empty() || !isLikelyAutoOutlineDetailSectionTitle(t)) continue;
      const std::string key = normalizeAutoOutlineComparable(t) + ":" + std::to_string(s.Page);
      // Insertion tests and records in one step: the keywords "1 气候" and "气候" on one page give a
      // single candidate. Rejected and repeated topics do not count towards the limit.
      if (!seen.insert(key).second) continue;
      out.push_back(summaryCandidate(t, s.Page, kSourcePageSummaryDetail, 3.45, 2,
                                     "来自 AI 页摘要关键词的细分目录候选，需要人工复核。"));
      ++emitted;
    }
  }
  return out;
}

}  // namespace tarnwick::outline
