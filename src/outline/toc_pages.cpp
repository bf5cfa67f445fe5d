/*
 * Turns a PDF's bookmarks and printed contents pages into outline candidates. The detector loads
 * the first pages together, scores each from its text lines, takes the first that scores high
 * enough and follows it through the pages right after. Scoring and extraction share one line
 * parser and one acceptance test, so a change to either moves both the choice of pages and the
 * candidates taken from them. Parsing peels off the page number first, then author names, then
 * general clutter. Pages count from 1 while scanning and from 0 in the results.
 */
#include "outline/toc_pages.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/unicode.h"
#include "outline/candidates.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/page_lines.h"
#include "outline/runes.h"
#include "outline/text_layer.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr int kTOCScanPages = 30;
// Counted after the first contents page: a run covers at most 5 pages, and one that starts on page
// 30 can reach page 34, beyond the scanned range.
constexpr int kTOCContinuationPages = 4;

const RE2& tocKeywordRE() {
  static const RE2 re(R"((?i)\b(contents?|table of contents|chapter|part)\b|目录|目次)");
  return re;
}
// The title matches lazily and the separators greedily, so "Intro ..... 12" gives "Intro" and "12"
// with no dots left on the title. One blank is separator enough, so ordinary text ending in a
// number matches too and is left to the acceptance test.
const RE2& tocLineRE() {
  static const RE2 re(R"(^(.{2,180}?)[\s.·•…_\-–—]{1,}\s*([0-9]{1,5}|[ivxlcdmIVXLCDM]{1,12})\s*$)");
  return re;
}
const RE2& tocNumberedLineRE() {
  static const RE2 re(
      R"(^((?:第\s*)?(?:[一二三四五六七八九十百千万]+|\d+(?:\.\d+)*)[章节编篇部]?\s+.{1,160}?)\s+([0-9]{1,5}|[ivxlcdmIVXLCDM]{1,12})\s*$)");
  return re;
}
// Needs two marks in a row, so "3.2 Scope" and "Self-test" contain no leader.
const RE2& leaderRE() {
  static const RE2 re(R"(\s*(?:\.{2,}|…{2,}|·{2,}|_{2,}|-{2,}|—{2,})\s*)");
  return re;
}
const RE2& creditTailRE() {
  static const RE2 re(R"(\s+(?:作者|Author[s]?|By)\s*[:：].*$)");
  return re;
}
const RE2& latinNamesTailRE() {
  static const RE2 re(R"(\s+[A-Z][A-Za-z-]+(?:\s+[A-Z][A-Za-z-]+)?(?:,\s*[A-Z][A-Za-z-]+){1,4}$)");
  return re;
}
const RE2& hanRE() {
  static const RE2 re(R"([\p{Han}])");
  return re;
}
const RE2& pageMarkerNameTailRE() {
  static const RE2 re(R"(\s+[:：.]?\s*(?:p{1,2}|P{1,2}|RN|rn|ee|EE)\s+(?:[一-龥]\s*){2,4}等?$)");
  return re;
}
// At least one comma or enumeration mark must stand between the names; a title ending in one short
// word, as "第三章 总结", is left alone.
const RE2& chineseNamesTailRE() {
  static const RE2 re(R"(\s+[一-龥]{2,4}(?:[、,，]+[一-龥]{2,4}){1,6}$)");
  return re;
}

// The search resumes behind the inserted text, so a replacement is never replaced again. `from`
// must not be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string removeMatch(std::string s, const RE2& re) {
  RE2::Replace(&s, re, "");
  return s;
}

// The contents-line candidate of one line of a contents page.
pdfAutoOutlineCandidateLine tocCandidate(const pdfAutoOutlineExtractedLine& line, std::string raw,
                                         const autoOutlineTOCEntry& entry, int page_index) {
  pdfAutoOutlineCandidateLine c = autoOutlineCandidateFromLine(line);
  c.RawText = std::move(raw);
  c.CleanTitle = entry.title;
  c.PrintedPage = entry.page;
  // The contents page the line stands on, not the page it points to; the target is known only as
  // PrintedPage.
  c.SourcePdfPageIndex = page_index;
  c.LevelHint = inferAutoOutlineLevelFromTitle(entry.title, 4);
  c.Source = std::string(kSourceTOCLine);
  return c;
}

}  // namespace

std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromBookmarks(
    const std::vector<pdfium::OutlineItem>& bookmarks, int page_count) {
  std::vector<pdfAutoOutlineCandidateLine> out;
  for (const auto& b : bookmarks) {
    std::string title = cleanAutoOutlineTitle(b.Title);
    if (title.empty()) continue;
    pdfAutoOutlineCandidateLine c;
    c.RawText = b.Title;
    c.CleanTitle = std::move(title);
    // A bookmark with an unusable target stays a candidate, without a page and with index -1. In a
    // document of 10 pages, page 7 gives index 6.
    if (b.PageNumber && *b.PageNumber >= 1 && *b.PageNumber <= page_count) c.PrintedPage = *b.PageNumber;
    c.SourcePdfPageIndex = c.PrintedPage ? *c.PrintedPage - 1 : -1;
    c.LevelHint = std::clamp(b.Level, 1, 4);
    c.Source = std::string(kSourceBuiltinOutline);
    out.push_back(std::move(c));
  }
  return out;
}

std::string stripCompactChineseEtAlTail(std::string_view text) {
  const std::string t(core::TrimSpace(text));
  std::vector<char32_t> runes = toRunes(t);
  if (runes.size() < 11 || runes.back() != U'等') return t;
  // k counts the Chinese characters directly before the final 等, up to 4. At least 2 must be there
  // for a name, and at least 8 characters must remain in front of them, so that short titles
  // survive.
  std::size_t k = 0;
  while (k < 4 && k + 1 < runes.size() && isCJKRune(runes[runes.size() - 2 - k])) ++k;
  if (k < 2 || runes.size() - 1 - k < 8) return t;
  // No blank marks where the name starts, so at most 3 characters go with the 等: 15 Chinese
  // characters ending in 等 give k = 4 and keep 15 - 1 - 3 = 11.
  runes.resize(runes.size() - 1 - std::min<std::size_t>(k, 3));
  std::string out;
  for (char32_t r : runes) core::AppendRune(out, r);
  return std::string(core::TrimSpace(out));
}

std::string stripAutoOutlineTOCAuthorTail(std::string_view title) {
  std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return t;
  re2::StringPiece m;
  // Everything from the first leader on is cut, names behind it included. A leader at the very
  // start has no title before it, so the text goes on to the tail patterns.
  if (leaderRE().Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t at = static_cast<std::size_t>(m.data() - t.data());
    const std::string_view before = core::TrimSpace(std::string_view(t).substr(0, at));
    if (at >= 2 && !before.empty()) return std::string(before);
  }
  t = removeMatch(std::move(t), creditTailRE());
  t = removeMatch(std::move(t), latinNamesTailRE());
  if (!matches(hanRE(), t)) return t;
  t = removeMatch(std::move(t), pageMarkerNameTailRE());
  t = removeMatch(std::move(t), chineseNamesTailRE());
  return stripCompactChineseEtAlTail(t);
}

std::optional<autoOutlineTOCEntry> parseAutoOutlineTOCLine(std::string_view text) {
  std::string line = normalizeAutoOutlineWhitespace(text);
  line = replaceAll(std::move(line), "……", "...");
  line = replaceAll(std::move(line), "····", "...");
  for (const RE2* re : {&tocLineRE(), &tocNumberedLineRE()}) {
    std::string title, page;
    if (!RE2::FullMatch(line, *re, &title, &page)) continue;
    const int64_t n = parsePrintedPageNumber(page);
    // A number outside the range only rules out this pattern; the next one still gets its turn.
    // The upper bound also keeps the cast to int lossless.
    if (n <= 0 || n > 1'000'000) continue;
    std::string clean = cleanAutoOutlineTitle(stripAutoOutlineTOCAuthorTail(title));
    if (clean.empty()) continue;
    return autoOutlineTOCEntry{std::move(clean), static_cast<int>(n)};
  }
  return std::nullopt;
}

bool isAcceptablePDFAutoOutlineTOCLine(std::string_view title, int printed_page, int page_count,
                                       const pdfAutoOutlineExtractedLine& line) {
  if (printed_page <= 0 || (page_count > 0 && printed_page > page_count)) return false;
  if (isLikelyAutoOutlineNoise(title, true, line)) return false;
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (autoOutlineMeaningfulRuneRatio(t) < 0.58) return false;
  if (hasAutoOutlineHeadingKeyword(t) || isAutoOutlineNumberedHeading(t)) return true;
  // Without a keyword or numbering the comparison key needs at least 4 characters, which keeps out
  // scraps that happen to end in a number.
  return runeCount(normalizeAutoOutlineComparable(t)) > 3;
}

int countParseableTOCLines(const pdfAutoOutlinePageLines& page, int page_count) {
  int n = 0;
  for (const auto& line : page.Lines) {
    auto entry = parseAutoOutlineTOCLine(line.Text);
    if (entry && isAcceptablePDFAutoOutlineTOCLine(entry->title, entry->page, page_count, line)) ++n;
  }
  return n;
}

// Parseable lines give 2 points each, up to 8. A contents heading near the top reaches the
// detector's threshold of 5 alone; without it, three parseable lines (6) do, or two and a keyword
// line (4 + 1).
int scorePDFAutoOutlineTOCPage(const pdfAutoOutlinePageLines& page, int page_count) {
  int score = 0;
  for (std::size_t i = 0; i < page.Lines.size(); ++i) {
    const std::string text = normalizeAutoOutlineWhitespace(page.Lines[i].Text);
    if (i < 15 && isAutoOutlineTOCHeading(text)) score += 7;
    if (matches(tocKeywordRE(), text)) score += 1;
  }
  return score + std::min(8, 2 * countParseableTOCLines(page, page_count));
}

core::Result<pdfAutoOutlineTOCDetection> detectPDFAutoOutlineTOCPages(const pdfAutoOutlineServices& svc,
                                                                      const core::Context& ctx,
                                                                      std::string_view resource_id,
                                                                      std::string_view path, int page_count) {
  pdfAutoOutlineTOCDetection out;
  const int scanned = std::min(page_count, kTOCScanPages);
  std::vector<int> pages;
  for (int p = 1; p <= scanned; ++p) pages.push_back(p);
  const auto loader = pdfAutoOutlineTOCPageLinesLoaderFor(svc);
  auto loaded = loadPDFAutoOutlinePagesConcurrently(ctx, resource_id, path, pages,
                                                    configuredPDFAutoOutlineScanWorkerCount(), loader);
  if (!loaded) return std::unexpected(loaded.error());

  int first = 0;
  for (int p : pages) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    auto it = loaded->find(p);
    if (it == loaded->end() || !hasReliablePDFAutoOutlineTextLayer(it->second)) continue;
    if (scorePDFAutoOutlineTOCPage(it->second, page_count) >= 5) {
      first = p;
      break;  // only the lowest contents page matters
    }
  }
  if (first == 0) return out;

  int last = first;
  for (int p = first + 1; p <= std::min(page_count, first + kTOCContinuationPages); ++p) {
    auto it = loaded->find(p);
    if (it == loaded->end()) {
      // Reached for pages past the scanned range and for pages the concurrent load left out. A
      // failure here ends the run but keeps the pages found so far.
      auto more = loader(ctx, resource_id, path, p);
      if (!more) break;
      it = loaded->emplace(p, std::move(*more)).first;
    }
    const auto& lines = it->second;
    if (!hasReliablePDFAutoOutlineTextLayer(lines)) break;
    // Following pages rarely repeat the heading, so less is asked: two parseable lines (4) or one
    // with a keyword (2 + 1) continue the run, one alone (2) ends it.
    if (scorePDFAutoOutlineTOCPage(lines, page_count) < 3 && countParseableTOCLines(lines, page_count) < 2) break;
    last = p;
  }

  for (int p = first; p <= last; ++p) {
    out.pages.push_back(p - 1);
    // at() cannot miss: `last` only moves to pages that are already in the map.
    for (const auto& line : loaded->at(p).Lines) {
      std::string raw = normalizeAutoOutlineWhitespace(line.Text);
      if (raw.empty() || isAutoOutlineTOCHeading(raw)) continue;
      auto entry = parseAutoOutlineTOCLine(raw);
      if (!entry || !isAcceptablePDFAutoOutlineTOCLine(entry->title, entry->page, page_count, line)) continue;
      out.candidates.push_back(tocCandidate(line, std::move(raw), *entry, p - 1));
    }
  }
  return out;
}

}  // namespace tarnwick::outline
