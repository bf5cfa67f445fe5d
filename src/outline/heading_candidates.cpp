/*
 * Finds headings in a PDF's own text layer by scoring each line on layout, type, wording and
 * position. A sample of pages is tested first; if their text is unusable, the work ends with
 * needOCR set and, when the caller allows it, OCR queued. Otherwise every page is loaded, and
 * together they supply the median font size and the margin lines that repeat. A line has to pass
 * the margin, noise, score and evidence checks in turn to become a candidate. The result is sorted
 * by page and from top to bottom.
 */
#include "outline/heading_candidates.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/candidates.h"
#include "outline/family_vocabulary.h"
#include "outline/layout_kinds.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/ocr_backfill.h"
#include "outline/page_lines.h"
#include "outline/runes.h"
#include "outline/text_layer.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr int kSampleLeadingPages = 12;
constexpr int kHeadingOCRBasePriority = 90;

// Below four pages with lines, one reliable page is enough; from four on, a third must be
// reliable. Ten pages with lines need four, since 3 * 3 falls short of 10. The sample and the full
// scan share this rule.
bool usableTextLayer(int pages_with_lines, int reliable) {
  return pages_with_lines > 0 && reliable > 0 && (pages_with_lines < 4 || reliable * 3 >= pages_with_lines);
}

int cjkRunes(std::string_view s) { return countAutoOutlineRunes(s, isCJKRune); }

pdfAutoOutlineCandidateLine headingCandidate(const pdfAutoOutlinePageLines& page,
                                             const pdfAutoOutlineExtractedLine& line, std::string title,
                                             double score, double body) {
  pdfAutoOutlineCandidateLine c = autoOutlineCandidateFromLine(line);
  c.RawText = line.Text;
  c.CleanTitle = std::move(title);
  c.PrintedPage = page.PageNumber;
  c.SourcePdfPageIndex = page.PageIndex;
  // The title was moved into c.CleanTitle above, so the level has to be inferred from there and
  // not from the parameter.
  c.LevelHint = inferAutoOutlineHeadingLevel(c.CleanTitle, line.FontSize, body);
  c.Score = score;
  c.Source = std::string(kSourceHeadingCandidate);
  return c;
}

void queueHeadingOCR(const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
                     std::string_view path, const pdfindex::Meta& meta) {
  // Under the job's own context: a job cancelled meanwhile queues nothing more.
  schedulePDFAutoOutlineOCRBackfillWithOptions(svc, ctx, resource_id, path, kHeadingOCRBasePriority, false, false,
                                               meta);
}

}  // namespace

bool pdfAutoOutlineTextLayerSample::usable() const { return usableTextLayer(sampled, reliable); }

// Cuts a line down to a listed word only if a blank or colon and further text follow it. For a
// listed word W, "W: more" gives "W", while "W" alone and "Wmore" come back whole, with only their
// whitespace normalised.
std::string extractAutoOutlineStandaloneLeadingTitle(std::string_view text) {
  std::string t = normalizeAutoOutlineWhitespace(text);
  for (const std::string& w : autoOutlineFamilyVocabulary().standaloneTitleWords) {
    if (w.empty() || !t.starts_with(w)) continue;
    std::string_view rest = std::string_view(t).substr(w.size());
    std::size_t sep = 0;
    while (sep < rest.size()) {
      if (rest[sep] == ' ' || rest[sep] == ':') {
        ++sep;
      } else if (rest.substr(sep).starts_with("：")) {
        // The full-width colon takes several bytes in UTF-8, so it is matched as a prefix and
        // skipped by its full length.
        sep += std::string_view("：").size();
      } else {
        break;
      }
    }
    if (sep > 0 && sep < rest.size()) return w;
  }
  return t;
}

std::string autoOutlineRepeatedMarginKey(const pdfAutoOutlineExtractedLine& line) {
  std::string key = normalizeAutoOutlineComparable(line.Text);
  // The length is in bytes, so a two-digit page number gets no key while a single Han character,
  // three bytes long, does.
  if (key.size() < 3) return "";
  std::string position(core::TrimSpace(line.PagePosition));
  if (position.empty()) position = classifyPDFAutoOutlinePagePosition(line);
  // With the position in the key, the same text at the top of one page and the bottom of another
  // is counted separately.
  key += ':';
  key += position;
  return key;
}

std::set<std::string> detectAutoOutlineRepeatedMarginLines(const std::vector<const pdfAutoOutlinePageLines*>& pages) {
  std::map<std::string, int> counts;
  for (const auto* page : pages) {
    if (!page || page->Height <= 0) continue;
    // The set makes each key count once per page, so a text repeated within one margin does not
    // pass for a running head.
    std::set<std::string> onPage;
    for (const auto& line : page->Lines) {
      // On a page 800 high, a line counts as margin when its top lies above 720 or its bottom
      // below 80.
      if (!(line.Y2 > 0.9 * page->Height || line.Y1 < 0.1 * page->Height)) continue;
      std::string key = autoOutlineRepeatedMarginKey(line);
      if (!key.empty()) onPage.insert(std::move(key));
    }
    for (const auto& key : onPage) ++counts[key];
  }
  std::set<std::string> out;
  for (auto& [key, n] : counts) {
    // A key has to occur on at least three pages.
    if (n > 2) out.insert(key);
  }
  return out;
}

// Adds up independent signs, none of which decides alone. A bold, short line at 14 over a body of
// 10 gets 1.7 + 1.0 + 1.3 + 0.6 = 4.6 before position and wording, well over the 3.2 the
// extraction asks for.
double scoreAutoOutlineHeadingLine(std::string_view title, int line_index, double body_font_size,
                                   const pdfAutoOutlineExtractedLine& line) {
  const std::string kind = normalizeAutoOutlineLayoutKind(line.LayoutKind);
  double score = 0;
  if (autoOutlineLayoutKindIsMajorTitle(kind)) score = 2.4;
  else if (autoOutlineLayoutKindIsSectionTitle(kind)) score = 1.8;
  else if (autoOutlineLayoutKindIsSuppressed(kind)) score = -2.4;
  else if (kind == "abstract") score = -0.4;

  const double f = line.FontSize, b = body_font_size, w = line.PageWidth, h = line.PageHeight;
  if (b > 0 && f >= 1.18 * b) score += 1.7;
  if (b > 0 && f >= 1.38 * b) score += 1.0;
  if (line.IsBold) score += 1.3;
  const bool numbered = isAutoOutlineNumberedHeading(title);
  const bool keyword = hasAutoOutlineHeadingKeyword(title);
  if (numbered) score += 1.7;
  if (keyword) score += 1.2;
  if (runeCount(title) <= 90) score += 0.6;
  if (h > 0 && line.Y2 > 0.54 * h) score += 0.5;
  if (w > 0 && std::abs((line.X1 + line.X2) / 2 - w / 2) <= 0.13 * w) score += 0.7;
  // A line that fills more than 86% of the page width looks like running text, unless its
  // numbering or a keyword says otherwise.
  if (w > 0 && line.X2 - line.X1 > 0.86 * w && !numbered && !keyword) score -= 1.0;
  if (line.ParagraphSpacing > std::max(4.0, 0.75 * f)) score += 0.8;
  if (std::abs(line.Rotation) > 3) score -= 1.2;
  if (line_index == 0 || line_index == 1) score += 0.4;
  // More than 22 blanks means at least 24 words, too long for a usual title.
  if (std::count(title.begin(), title.end(), ' ') > 22) score -= 1.0;
  // A closing comma or semicolon suggests that the sentence goes on in the next line.
  if (title.ends_with(",") || title.ends_with(";") || title.ends_with("，") || title.ends_with("；")) score -= 0.8;
  return score;
}

// A second gate after the score, so that position and spacing alone cannot make a heading. A
// suppressed layout kind is a veto even for numbered titles; otherwise numbering or a keyword is
// enough whatever the score.
bool hasStrongAutoOutlineHeadingEvidence(std::string_view title, double body_font_size, double score,
                                         const pdfAutoOutlineExtractedLine& line) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return false;
  const std::string kind = normalizeAutoOutlineLayoutKind(line.LayoutKind);
  if (autoOutlineLayoutKindIsSuppressed(kind)) return false;
  if (isAutoOutlineNumberedHeading(t) || hasAutoOutlineHeadingKeyword(t)) return true;
  // The remaining routes are open only to text shaped like a title: title case, mostly capitals,
  // or at least two CJK runes.
  if (!looksLikeAutoOutlineTitleCase(t) && !isMostlyAutoOutlineUppercaseLetters(t) && cjkRunes(t) < 2) return false;
  if (autoOutlineLayoutKindIsMajorTitle(kind) && score >= 2.6) return true;
  if (autoOutlineLayoutKindIsSectionTitle(kind) && score >= 3) return true;
  const double f = line.FontSize;
  const double r = body_font_size > 0 ? f / body_font_size : 0;
  // This route uses the absolute size and so works without a body size. The ones below need the
  // ratio, which is 0 when the body is unknown.
  if (f >= 12 && score >= 3.5) return true;
  if (r >= 1.18 && score >= 3.4) return true;
  if (line.IsBold && r >= 1.08 && score >= 3.8) return true;
  return line.IsBold && r >= 1 && score >= 4.2 && runeCount(t) <= 42;
}

std::vector<int> pdfAutoOutlineTextLayerSamplePages(int page_count) {
  std::vector<int> pages;
  if (page_count < 1) return pages;
  for (int p = 1; p <= std::min(page_count, kSampleLeadingPages); ++p) pages.push_back(p);
  // A 100-page document adds pages 25, 50, 75 and 100 to the first twelve. With 20 pages, 5 and 10
  // are already present and only 15 and 20 are added. For fewer than four pages a quarter rounds
  // down to 0, which the range test drops.
  for (int p : {page_count / 4, page_count / 2, page_count * 3 / 4, page_count}) {
    if (p >= 1 && p <= page_count && std::find(pages.begin(), pages.end(), p) == pages.end()) pages.push_back(p);
  }
  return pages;
}

core::Result<pdfAutoOutlineTextLayerSample> samplePDFAutoOutlineTextLayerReliability(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, int page_count) {
  pdfAutoOutlineTextLayerSample sample;
  const std::vector<int> pages = pdfAutoOutlineTextLayerSamplePages(page_count);
  if (pages.empty()) return sample;
  auto loaded = loadPDFAutoOutlinePagesConcurrently(ctx, resource_id, path, pages,
                                                    configuredPDFAutoOutlineScanWorkerCount(),
                                                    pdfAutoOutlinePageLinesLoaderFor(svc));
  if (!loaded) return std::unexpected(loaded.error());
  const int leadingEnd = std::min(page_count, kSampleLeadingPages);
  for (int p : pages) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    const auto& page = loaded->at(p);
    // Pages without lines count neither for nor against the text layer.
    if (page.Lines.empty()) continue;
    ++sample.sampled;
    if (hasReliablePDFAutoOutlineTextLayer(page)) ++sample.reliable;
    // If the last leading page has lines and no page so far was reliable, the sample ends here,
    // and a reliable count of 0 makes it unusable.
    if (p == leadingEnd && sample.reliable == 0) return sample;
    // Stops as soon as less than a third is reliable, for instance 1 of 4. The counts returned
    // fail usable() by the same rule, so later pages cannot change the verdict.
    if (sample.sampled >= 4 && sample.reliable * 3 < sample.sampled) return sample;
  }
  return sample;
}

core::Result<pdfAutoOutlineHeadingResult> extractPDFAutoOutlineHeadingCandidates(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, bool use_ocr_if_needed, const pdfindex::Meta& meta) {
  pdfAutoOutlineHeadingResult out;
  auto sample = samplePDFAutoOutlineTextLayerReliability(svc, ctx, resource_id, path, meta.PageCount);
  if (!sample) return std::unexpected(sample.error());
  if (!sample->usable()) {
    if (use_ocr_if_needed) queueHeadingOCR(svc, ctx, resource_id, path, meta);
    out.needOCR = true;
    return out;
  }

  std::vector<int> pages;
  for (int p = 1; p <= meta.PageCount; ++p) pages.push_back(p);
  auto loaded = loadPDFAutoOutlinePagesConcurrently(ctx, resource_id, path, pages,
                                                    configuredPDFAutoOutlineScanWorkerCount(),
                                                    pdfAutoOutlinePageLinesLoaderFor(svc));
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<double> sizes;
  // These pointers refer to pages inside loaded, which has to outlive them.
  std::vector<const pdfAutoOutlinePageLines*> ordered;
  int withLines = 0, reliable = 0;
  for (int p : pages) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    const auto& page = loaded->at(p);
    ordered.push_back(&page);
    for (const auto& line : page.Lines) {
      if (line.FontSize > 0) sizes.push_back(line.FontSize);
    }
    if (!page.Lines.empty()) ++withLines;
    if (hasReliablePDFAutoOutlineTextLayer(page)) ++reliable;
  }
  if ((withLines == 0 || reliable == 0) && use_ocr_if_needed) queueHeadingOCR(svc, ctx, resource_id, path, meta);
  // The whole document has to meet the rule as well, because the sample may have landed on its
  // better pages.
  if (!usableTextLayer(withLines, reliable)) {
    out.needOCR = true;
    return out;
  }

  double body = medianFloat64(std::move(sizes));
  // Keeps the body size above 0, which the font tests need in order to apply.
  if (body <= 0) body = 10;
  const std::set<std::string> margins = detectAutoOutlineRepeatedMarginLines(ordered);
  for (const auto* page : ordered) {
    for (std::size_t i = 0; i < page->Lines.size(); ++i) {
      const auto& line = page->Lines[i];
      std::string title = cleanAutoOutlineTitle(extractAutoOutlineStandaloneLeadingTitle(line.Text));
      if (title.empty()) continue;
      if (!margins.empty()) {
        // The key is built from the raw line, not the cleaned title, because the set of repeated
        // margins was built that way.
        const std::string key = autoOutlineRepeatedMarginKey(line);
        if (!key.empty() && margins.contains(key)) continue;
      }
      if (isLikelyAutoOutlineNoise(title, false, line)) continue;
      const double score = scoreAutoOutlineHeadingLine(title, static_cast<int>(i), body, line);
      // A keyword lets a title past the score threshold, but the evidence check can still refuse
      // it for its layout kind.
      if (!(score >= 3.2 || hasAutoOutlineHeadingKeyword(title))) continue;
      if (!hasStrongAutoOutlineHeadingEvidence(title, body, score, line)) continue;
      out.candidates.push_back(headingCandidate(*page, line, std::move(title), score, body));
    }
  }
  core::StableSort(out.candidates, [](const pdfAutoOutlineCandidateLine& a, const pdfAutoOutlineCandidateLine& b) {
    if (a.SourcePdfPageIndex != b.SourcePdfPageIndex) return a.SourcePdfPageIndex < b.SourcePdfPageIndex;
    // Larger Y is higher on the page, so descending order reads from top to bottom.
    return a.Y > b.Y;
  });
  return out;
}

}  // namespace tarnwick::outline
