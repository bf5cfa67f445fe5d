/*
 * Condenses the text of PDF pages into short per-page summaries and folds those into the outline
 * items. A pool of threads takes page numbers from a shared counter, loads each page, filters its
 * lines and stores the result under one mutex; the list is sorted by page once the threads have
 * joined. An AI callback may then replace the whole list. Attaching summaries to sections comes
 * last and relies on the items being in outline order, because a section's end is found by looking
 * forward. The page loader is called from several threads at once, so it has to allow that.
 */
#include "outline/page_summaries.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/ai_concurrency.h"
#include "outline/layout_kinds.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/output_titles.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr int kSummaryWorkers = 8;
constexpr std::size_t kSummaryLines = 8;
constexpr std::size_t kAIInputLines = 28;

// Works on bytes: the bytes of a multi-byte UTF-8 character are 0x80 or above, so they cannot
// match here. Tab, line feed and carriage return pass.
bool hasControlRune(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || b == 0x0C || b == 0x0E || b == 0x0F) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The page an item's section starts on: its PDF page number, else its index + 1, else
// its printed page; 0 when it has none.
int sectionItemPage(const pdfAutoOutlineDraftItem& item) {
  if (item.PageNumber > 0) return item.PageNumber;
  // An index of 0 already counts as page 1, so the printed page is reached only when the index is
  // negative.
  if (item.PDFPageIndex + 1 > 0) return item.PDFPageIndex + 1;
  if (item.PrintedPage > 0) return item.PrintedPage;
  return 0;
}

}  // namespace

// An n of 0 or less means no limit. The second trim is needed because the cut can fall just after
// a space.
std::string truncateAutoOutlineText(std::string_view text, int n) {
  std::string_view t = core::TrimSpace(text);
  if (n <= 0 || core::RuneCount(t) <= static_cast<std::size_t>(n)) return std::string(t);
  const std::string cut = core::TruncateRunes(t, static_cast<std::size_t>(n));
  return std::string(core::TrimSpace(cut));
}

std::string friendlyPDFAutoOutlineAIError(const core::Error& err) {
  // Secrets go before the text is classified or cut; a key sliced by the 120-rune cut might no
  // longer be recognised as one.
  const std::string text(core::TrimSpace(redactPDFAutoOutlineAISecrets(err.text())));
  const std::string lower = core::ToLower(text);
  if (core::ContainsNumber(lower, "401") || contains(lower, "api key") || contains(lower, "authorization")) {
    return "AI 鉴权失败，请检查 API Key";
  }
  if (contains(lower, "context is too long")) return "候选目录上下文过长";
  if (text.empty()) return "未知错误";
  if (core::RuneCount(text) <= 120) return text;
  return core::TruncateRunes(text, 120) + "...";
}

std::string sanitizePDFAutoOutlineDocumentLine(const pdfAutoOutlineExtractedLine& line) {
  std::string text = normalizeAutoOutlineWhitespace(line.Text);
  if (text.empty() || autoOutlineLayoutKindIsSuppressed(line.LayoutKind) || isLikelyPrintedPageNumberLine(line)) {
    return {};
  }
  // Only short lines are dropped for parsing as a page number; one of 7 runes or more stays, since
  // it may carry real text.
  if (parsePrintedPageNumber(text) > 0 && runeCount(text) <= 6) return {};
  if (hasControlRune(text) || autoOutlineMeaningfulRuneRatio(text) < 0.42 || looksLikeCorruptAutoOutlineText(text)) {
    return {};
  }
  return text;
}

// Keywords are unbroken runs of Han characters, ASCII letters and digits, in text order. A run
// outside 2 to 18 runes is skipped, not cut, so a 20-character Chinese clause without punctuation
// gives nothing. Repeats are found case-insensitively and the first spelling is kept.
std::vector<std::string> extractPDFAutoOutlineSummaryKeywords(std::string_view text, int max_count) {
  // Compiled once and shared by the summary threads; matching does not change an RE2 object.
  static const RE2 piece(R"([\p{Han}A-Za-z0-9]+)");
  const std::string t = normalizeAutoOutlineWhitespace(text);
  std::vector<std::string> out;
  if (t.empty() || max_count <= 0) return out;
  std::unordered_set<std::string> seen;
  for (const std::string_view p : allMatches(piece, t)) {
    const std::string_view w = core::TrimSpace(p);
    const std::size_t n = core::RuneCount(w);
    if (n < 2 || n > 18 || !seen.insert(core::ToLower(w)).second) continue;
    out.emplace_back(w);
    if (static_cast<int>(out.size()) >= max_count) break;
  }
  return out;
}

std::vector<std::string> limitAutoOutlineStrings(const std::vector<std::string>& values, int max_count,
                                                 int max_runes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& v : values) {
    std::string s = normalizeAutoOutlineWhitespace(v);
    if (s.empty()) continue;
    s = truncateAutoOutlineText(s, max_runes);
    // Repeats are checked after the cut, so two strings that differ only beyond max_runes count as
    // one.
    if (!seen.insert(core::ToLower(s)).second) continue;
    out.push_back(std::move(s));
    if (max_count > 0 && static_cast<int>(out.size()) >= max_count) break;
  }
  return out;
}

pdfAutoOutlinePageSummary buildPDFAutoOutlineRulePageSummary(
    int page_number, const pdfAutoOutlinePageLines& page,
    const std::vector<const pdfAutoOutlineCandidateLine*>& candidates) {
  std::vector<std::string> summary_lines, ai_lines;
  for (const auto& line : page.Lines) {
    // Both lists take the same usable lines, so the summary is made of the first 8 of the up to 28
    // lines kept for the AI input.
    if (summary_lines.size() >= kSummaryLines && ai_lines.size() >= kAIInputLines) break;
    std::string t = sanitizePDFAutoOutlineDocumentLine(line);
    if (t.empty()) continue;
    // This copy has to come before the next line, which moves the string away.
    if (summary_lines.size() < kSummaryLines) summary_lines.push_back(t);
    if (ai_lines.size() < kAIInputLines) ai_lines.push_back(std::move(t));
  }
  const std::string summary_text = joined(summary_lines, " ");

  pdfAutoOutlinePageSummary s;
  s.Page = page_number;
  s.AIInput = truncateAutoOutlineText(joined(ai_lines, "\n"), 1400);
  if (!candidates.empty()) {
    // The front candidate is the topmost on the page. If its title cleans to nothing, the scan
    // below still looks for one, but the page counts as a new topic either way.
    s.PossibleTitle = cleanAutoOutlineTitle(candidates.front()->CleanTitle);
    s.Evidence.push_back("命中目录候选：" + s.PossibleTitle);
  }
  bool title_line = false;
  if (s.PossibleTitle.empty()) {
    // The scan goes over the page's raw lines, not the filtered ones, and stops at the first that
    // is numbered or holds a heading keyword.
    for (const auto& line : page.Lines) {
      std::string t = cleanAutoOutlineTitle(line.Text);
      if (t.empty() || !(isAutoOutlineNumberedHeading(t) || hasAutoOutlineHeadingKeyword(t))) continue;
      s.PossibleTitle = std::move(t);
      s.Evidence.push_back("页面文本包含标题特征");
      title_line = true;
      break;
    }
  }
  s.StartsNewTopic = !candidates.empty() || title_line;
  // Page 1 has nothing before it, so without a title it neither starts a topic nor continues one.
  s.ContinuesPreviousPage = !s.StartsNewTopic && page_number > 1;
  s.TopicShiftScore = s.StartsNewTopic ? 0.82 : 0.18;
  s.Summary = truncateAutoOutlineText(summary_text, 220);
  // Keeps the summary from being blank on a page without usable text.
  if (s.Summary.empty()) s.Summary = std::string(kNoReliableSummaryText);
  // The title is preferred as the keyword source; the first lines stand in only when it is blank.
  const std::string_view keyword_text =
      !core::TrimSpace(s.PossibleTitle).empty() ? std::string_view(s.PossibleTitle) : std::string_view(summary_text);
  s.Keywords = extractPDFAutoOutlineSummaryKeywords(keyword_text, 6);
  if (s.Evidence.empty()) s.Evidence.push_back("规则摘要：基于本页可用文本和目录候选生成");
  s.Source = "rule";
  return s;
}

pdfAutoOutlinePageSummaries buildPDFAutoOutlineRulePageSummaries(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, int page_count,
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, const pdfAutoOutlinePageLinesLoader& loader) {
  pdfAutoOutlinePageSummaries out;
  if (page_count < 1) return out;
  // Built before the workers start; only read by them.
  std::map<int, std::vector<const pdfAutoOutlineCandidateLine*>> by_page;
  for (const auto& c : candidates) {
    // Candidates carry a 0-based page index while the summaries count from 1; a negative index
    // means no page. The stored pointers refer to the caller's vector, which must stay unchanged
    // until the threads have joined.
    if (c.SourcePdfPageIndex >= 0) by_page[c.SourcePdfPageIndex + 1].push_back(&c);
  }
  for (auto& [page, list] : by_page) {
    core::StableSort(list, [](const auto* a, const auto* b) { return a->Y > b->Y; });
  }
  static const std::vector<const pdfAutoOutlineCandidateLine*> kNone;

  // Pages are handed out one at a time while the context lasts; a page taken is finished.
  std::atomic<int> next{1};
  std::mutex mu;
  std::vector<pdfAutoOutlinePageSummary> summaries;  // guarded by mu
  std::vector<std::string> warnings;                 // guarded by mu
  auto work = [&] {
    for (;;) {
      // Checked before a number is taken, so a cancelled run leaves no page claimed but
      // unprocessed by this check.
      if (ctx.Done()) return;
      const int page = next.fetch_add(1);
      if (page > page_count) return;
      auto lines = loader(ctx, resource_id, path, page);
      if (!lines) {
        std::lock_guard lock(mu);
        warnings.push_back(fmt::format("读取第 {} 页摘要文本失败：{}", page, lines.error().text()));
        continue;
      }
      // Uses find, since operator[] could insert into a map that other threads are reading without
      // a lock.
      auto it = by_page.find(page);
      auto s = buildPDFAutoOutlineRulePageSummary(page, *lines, it == by_page.end() ? kNone : it->second);
      std::lock_guard lock(mu);
      summaries.push_back(std::move(s));
    }
  };
  // At least one thread, as page_count is 1 or more here: 3 pages get 3 threads, 200 pages get 8.
  const int workers = std::min(page_count, kSummaryWorkers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  // Threads finish in no fixed order, so page order is restored here; after the joins no lock is
  // needed.
  core::StableSort(summaries, [](const auto& a, const auto& b) { return a.Page < b.Page; });
  if (ctx.Done()) {
    const auto err = ctx.Err();
    warnings.push_back("页摘要生成已取消：" + (err ? err->text() : std::string("context canceled")));
  }
  out.summaries = std::move(summaries);
  out.warnings = dedupeStrings(warnings);
  return out;
}

pdfAutoOutlinePageSummaries buildPDFAutoOutlinePageSummaries(const core::Context& ctx, std::string_view resource_id,
                                                             std::string_view path, int page_count,
                                                             const pdfAutoOutlineGenerateRequest& request,
                                                             const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                             const pdfAutoOutlinePageLinesLoader& loader,
                                                             const pdfAutoOutlinePageSummaryAI& ai) {
  auto rule = buildPDFAutoOutlineRulePageSummaries(ctx, resource_id, path, page_count, candidates, loader);
  if (rule.summaries.empty() || !request.UseAI || !ai || !pdfAutoOutlineAIConfigured(request.AI)) return rule;
  auto enhanced = ai(ctx, rule.summaries, request);
  // Rule warnings stay in front of the AI's own, while the summaries returned are entirely those
  // of the callback.
  rule.warnings.insert(rule.warnings.end(), enhanced.warnings.begin(), enhanced.warnings.end());
  enhanced.warnings = dedupeStrings(rule.warnings);
  return enhanced;
}

std::vector<pdfAutoOutlineDraftItem> attachPDFAutoOutlineSectionSummaries(
    const std::vector<pdfAutoOutlineDraftItem>& items, const std::vector<pdfAutoOutlinePageSummary>& summaries) {
  if (items.empty() || summaries.empty()) return items;
  std::map<int, const pdfAutoOutlinePageSummary*> by_page;
  int last_page = 0;
  for (const auto& s : summaries) {
    if (s.Page <= 0) continue;
    // If two summaries name the same page, the later one wins.
    by_page[s.Page] = &s;
    last_page = std::max(last_page, s.Page);
  }
  std::vector<pdfAutoOutlineDraftItem> out = items;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& item = out[i];
    const int start = sectionItemPage(item);
    if (start <= 0) continue;
    int end = last_page;
    // The section ends before the next item of the same or a higher rank that has a page; deeper
    // items stay inside it. Starting on page 3 with the next such item on page 7, it covers 3 to
    // 6. If that item is also on page 3, the max keeps the section at page 3 instead of ending at
    // 2.
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      if (out[j].Level > item.Level) continue;
      const int p = sectionItemPage(out[j]);
      if (p <= 0) continue;
      end = std::max(p - 1, start);
      break;
    }
    std::vector<std::string> texts, keywords;
    // No page past the last summarised one has a summary.
    end = std::min(end, last_page);
    for (int page = start; page <= end; ++page) {
      auto it = by_page.find(page);
      if (it == by_page.end() || core::TrimSpace(it->second->Summary).empty()) continue;
      const auto& s = *it->second;
      // The first page's text is taken whenever it has one; later pages add theirs only if they
      // open a topic or were rewritten by the AI, up to 5 texts. Keywords are gathered from the
      // other pages too.
      if (texts.size() < 5 && (page == start || s.StartsNewTopic || s.Source == "ai_page_summary")) {
        texts.push_back(s.Summary);
      }
      keywords.insert(keywords.end(), s.Keywords.begin(), s.Keywords.end());
    }
    // An item whose pages gave no text keeps the summary it came with, whereas its keywords are
    // replaced even by an empty list.
    if (!texts.empty()) item.Summary = truncateAutoOutlineText(joined(texts, " "), 520);
    item.Keywords = limitAutoOutlineStrings(keywords, 10, 18);
  }
  return out;
}

}  // namespace tarnwick::outline
