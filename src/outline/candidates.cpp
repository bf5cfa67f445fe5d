/*
 * Turns a raw list of outline candidates into a shorter, better levelled one, and joins titles
 * that were broken over two lines. The post-processing pass first takes three facts from the whole
 * input: how often each comparable title occurs, the median body font size and the first page of
 * the collection section. Heading candidates are cleaned, rejected, re-levelled and boosted
 * against those facts, then thinned page by page. Candidates from other sources are only cleaned
 * and stripped of repeats. Joining wrapped titles is a separate pass that relies on the two halves
 * being neighbours in the list.
 */
#include "outline/candidates.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/layout_kinds.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/title_text.h"
#include "pdfindex/records.h"

namespace tarnwick::outline {

namespace {

// Wording alone makes a title strong. Such titles are kept out of the body font estimate and
// escape the score and size thresholds for plain headings.
bool strongTitle(std::string_view title) {
  return hasExplicitAutoOutlineHierarchyMarker(title) || hasAutoOutlineHeadingKeyword(title);
}

// Gives 0 when either size is unknown. A 0 fails every "at least" test, so callers that treat a
// small ratio as evidence against a heading have to ask for ratio > 0 first.
double fontRatio(double body, const pdfAutoOutlineCandidateLine& c) {
  return c.FontSize > 0 && body > 0 ? c.FontSize / body : 0;
}

// With min_runes at 0 the two CJK runes are the real lower bound.
bool shortCJKTitle(std::string_view title, std::size_t min_runes) {
  const std::size_t n = runeCount(title);
  return n >= min_runes && n <= 18 && countAutoOutlineRunes(title, isCJKRune) >= 2;
}

bool containsPrimaryCollectible(std::string_view title) {
  for (const std::string& name : autoOutlineFamilyVocabulary().primaryCollectibleNames) {
    // The empty name has to be skipped, because every title contains the empty string.
    if (!name.empty() && contains(title, name)) return true;
  }
  return false;
}

// Carries the position in the input, so that the order can be restored after candidates have been
// grouped and ranked by page.
struct indexedCandidate {
  pdfAutoOutlineCandidateLine c;
  std::size_t index = 0;
};

}  // namespace

pdfAutoOutlineCandidateLine autoOutlineCandidateFromLine(const pdfAutoOutlineExtractedLine& line) {
  pdfAutoOutlineCandidateLine c;
  c.X = line.X1;
  c.Indent = line.X1;
  c.Y = line.Y2;
  c.FontSize = line.FontSize;
  c.FontName = line.FontName;
  c.FontWeight = line.FontWeight;
  c.Color = line.Color;
  c.RotationAngle = line.Rotation;
  c.LineSpacing = line.LineSpacing;
  c.ParagraphSpacing = line.ParagraphSpacing;
  c.PagePosition = line.PagePosition;
  c.LayoutKind = line.LayoutKind;
  c.LayoutRegionID = line.LayoutRegionID;
  c.LayoutColumnID = line.LayoutColumnID;
  c.IsBold = line.IsBold;
  c.PageWidth = line.PageWidth;
  c.PageHeight = line.PageHeight;
  return c;
}

// A printed page below 1 is ignored. The PDF index counts from 0, so index 4 without a printed
// page gives 5.
int pdfAutoOutlineCandidatePage(const pdfAutoOutlineCandidateLine& c) {
  if (c.PrintedPage && *c.PrintedPage >= 1) return *c.PrintedPage;
  if (c.SourcePdfPageIndex >= 0) return c.SourcePdfPageIndex + 1;
  return 0;
}

// Takes the median over heading candidates whose wording is not strong, since those are the
// likeliest to be set in body type. Sizes outside 5 to 36 are left out so that specks and banners
// do not shift it.
double estimateAutoOutlineCandidateBodyFont(const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  std::vector<double> sizes;
  for (const auto& c : candidates) {
    if (c.Source != kSourceHeadingCandidate || c.FontSize < 5 || c.FontSize > 36) continue;
    const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    if (title.empty() || strongTitle(title)) continue;
    sizes.push_back(c.FontSize);
  }
  // When no plain heading candidate has a usable size, candidates of any source and wording count.
  if (sizes.empty()) {
    for (const auto& c : candidates) {
      if (c.FontSize >= 5 && c.FontSize <= 36) sizes.push_back(c.FontSize);
    }
  }
  return medianFloat64(std::move(sizes));
}

int detectAutoOutlineCollectionSectionStartPage(const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  int best = 0;
  for (const auto& c : candidates) {
    const int page = pdfAutoOutlineCandidatePage(c);
    // Only a page below the best so far can change the result, so the title check is skipped for
    // the others. A result of 0 means that no collection section was found.
    if (page <= 0 || (best > 0 && page >= best)) continue;
    if (isAutoOutlineCollectionSectionTitle(cleanAutoOutlineTitle(c.CleanTitle))) best = page;
  }
  return best;
}

bool isLowQualityAutoOutlineHeadingCandidate(const autoOutlineRepeatCounts& repeats, int page_count,
                                             int collection_start_page, double body_font_size,
                                             const pdfAutoOutlineCandidateLine& c) {
  const std::string& title = c.CleanTitle;
  if (title.empty()) return true;
  if (isAutoOutlineCollectionSectionTitle(title)) return false;
  // Past the start page only major collection sections survive, and no later test is consulted.
  // With a start page of 40, a candidate on page 40 still goes through the ordinary rules, while
  // one on page 41 does not.
  if (collection_start_page > 0 && pdfAutoOutlineCandidatePage(c) > collection_start_page) {
    return !isLikelyAutoOutlineCollectionMajorSectionTitle(title);
  }
  if (isLikelyAutoOutlineNoise(title, false, autoOutlineLineFromCandidate(title, c)) ||
      isDecorativeAutoOutlineTitle(title, &repeats) || looksLikeAutoOutlineInlineBodyFragment(title) ||
      looksLikeAutoOutlineNumberedListProse(title)) {
    return true;
  }
  const bool detail = isLikelyAutoOutlineDetailSectionTitle(title);
  if (looksLikeAutoOutlineCollectionEntry(title) && !detail) return true;
  const bool strong = strongTitle(title);
  const bool major = isLikelyAutoOutlineMajorSectionTitle(title);
  const double ratio = fontRatio(body_font_size, c);
  // A detail section needs just one of these signs to be kept, which also spares it the stricter
  // thresholds below.
  if (detail && (c.Score >= 3.25 || ratio >= 1.08 || c.FontSize >= 16 || strong || major)) return false;
  if (!strong) {
    // A plain title that is not major needs 5.2. A major one needs 3.75 or a ratio of 1.3, and
    // then 4.65 if its size is known and below 1.08 times the body. So a major title with score
    // 4.0 is dropped at ratio 1.05 but gets past these tests when its size is unknown.
    if (!major && c.Score < 5.2) return true;
    if (c.Score < 3.75 && ratio < 1.3) return true;
    if (ratio > 0 && ratio < 1.08 && c.Score < 4.65) return true;
  }
  // In documents of 20 pages or more, the first PDF page has to offer strong wording or a high
  // score. The test also catches candidates whose page index is negative.
  return page_count >= 20 && c.SourcePdfPageIndex <= 0 && !strong && c.Score < 5.8;
}

// Runs from the surest sign to the weakest, and the first match decides. Wording and layout
// therefore override font size, and the incoming hint is mostly a last resort.
int refineAutoOutlineHeadingCandidateLevel(double body_font_size, const pdfAutoOutlineCandidateLine& c) {
  const std::string& title = c.CleanTitle;
  if (title.empty()) return std::clamp(c.LevelHint, 1, 4);
  if (isAutoOutlineCollectionSectionTitle(title)) return 1;
  const std::string kind = normalizeAutoOutlineLayoutKind(c.LayoutKind);
  if (autoOutlineLayoutKindIsMajorTitle(kind)) return 1;
  if (autoOutlineLayoutKindIsSectionTitle(kind) && c.LevelHint <= 0) return 2;
  if (looksLikeAutoOutlineCollectionEntry(title) || containsPrimaryCollectible(title)) return 2;
  if (hasExplicitAutoOutlineHierarchyMarker(title)) return inferAutoOutlineLevelFromTitle(title, 4);
  if (hasAutoOutlineHeadingKeyword(title) || isLikelyAutoOutlineMajorSectionTitle(title)) return 1;
  if (isLikelyAutoOutlineDetailSectionTitle(title)) return 2;
  // With a body of 10, a size of 16 gives level 1 and 13 gives level 2. At 12 the hint decides,
  // but a hint of 1 becomes 2 because the size does not support a top level.
  const double ratio = fontRatio(body_font_size, c);
  if (ratio >= 1.55) return 1;
  if (ratio >= 1.28) return 2;
  if (c.LevelHint <= 0) return 3;
  return std::clamp(c.LevelHint, 2, 4);
}

// This boost becomes part of the stored score, unlike the pruning score below, which serves only
// for ranking. A strong title in a major-title layout, set at 14 over a body of 10, gains 1.1 +
// 0.5 + 0.35 = 1.95 before any bonus for position or a short CJK title.
double autoOutlineHeadingCandidateQualityBoost(double body_font_size, const pdfAutoOutlineCandidateLine& c) {
  const std::string kind = normalizeAutoOutlineLayoutKind(c.LayoutKind);
  double boost = 0;
  if (autoOutlineLayoutKindIsMajorTitle(kind)) boost = 1.1;
  else if (autoOutlineLayoutKindIsSectionTitle(kind)) boost = 0.8;
  else if (autoOutlineLayoutKindIsSuppressed(kind)) boost = -1.8;
  if (strongTitle(c.CleanTitle)) boost += 0.5;
  if (body_font_size > 0) {
    if (c.FontSize > 1.28 * body_font_size) boost += 0.35;
    if (contains(c.PagePosition, "top-") && c.FontSize > 1.15 * body_font_size) boost += 0.15;
  }
  if (shortCJKTitle(c.CleanTitle, 0)) boost += 0.15;
  return boost;
}

// Starts from the already boosted score, so layout and strong wording weigh in twice when a page
// is crowded.
double scoreAutoOutlineCandidateForPagePruning(double body_font_size, const pdfAutoOutlineCandidateLine& c) {
  const std::string kind = normalizeAutoOutlineLayoutKind(c.LayoutKind);
  double score = c.Score;
  if (autoOutlineLayoutKindIsMajorTitle(kind)) score += 1.6;
  else if (autoOutlineLayoutKindIsSectionTitle(kind)) score += 1.2;
  else if (autoOutlineLayoutKindIsSuppressed(kind)) score -= 2;
  if (strongTitle(c.CleanTitle)) score += 2.2;
  if (body_font_size > 0 && c.FontSize > 0) {
    // A size 1.5 times the body adds 1.1, and the cap of 2.4 is reached at about 2.09 times. Type
    // smaller than the body costs nothing.
    score += std::min(2.4, std::max(0.0, c.FontSize / body_font_size - 1) * 2.2);
  }
  if (contains(c.PagePosition, "top-")) score += 0.25;
  if (shortCJKTitle(c.CleanTitle, 3)) score += 0.35;
  // A detail section that resembles a collection entry can pass the quality check; this ranks it
  // behind the page's other titles.
  if (looksLikeAutoOutlineInlineBodyFragment(c.CleanTitle) || looksLikeAutoOutlineCollectionEntry(c.CleanTitle)) {
    score -= 3;
  }
  return score;
}

std::vector<pdfAutoOutlineCandidateLine> postProcessPDFAutoOutlineCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count, std::string_view source_mode) {
  std::vector<pdfAutoOutlineCandidateLine> out;
  if (candidates.empty()) return out;
  source_mode = core::TrimSpace(source_mode);

  autoOutlineRepeatCounts repeats;
  // Counts the whole input, repeats on one page included, because the decorative check needs to
  // know how often a title recurs.
  for (const auto& c : candidates) {
    std::string key = normalizeAutoOutlineComparable(c.CleanTitle);
    if (!key.empty()) ++repeats[key];
  }
  const double body = estimateAutoOutlineCandidateBodyFont(candidates);
  const int collectionStart = detectAutoOutlineCollectionSectionStartPage(candidates);

  std::unordered_set<std::string> seen;
  std::vector<indexedCandidate> kept;
  std::map<int, std::vector<indexedCandidate>> byPage;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    pdfAutoOutlineCandidateLine c = candidates[i];
    c.CleanTitle = cleanAutoOutlineTitle(c.CleanTitle);
    if (c.CleanTitle.empty()) continue;
    const std::string source = pdfindex::firstNonEmptyString({c.Source, "unknown"});
    const int page = pdfAutoOutlineCandidatePage(c);
    // The same title may stay on another page or from another source. Within one source and page
    // the first occurrence wins, even if a later one scores higher.
    if (!seen.insert(fmt::format("{}:{}:{}", source, page, normalizeAutoOutlineComparable(c.CleanTitle))).second) {
      continue;
    }
    if (c.Source != kSourceHeadingCandidate) {
      kept.push_back({std::move(c), i});
      continue;
    }
    if (isLowQualityAutoOutlineHeadingCandidate(repeats, page_count, collectionStart, body, c)) continue;
    c.LevelHint = refineAutoOutlineHeadingCandidateLevel(body, c);
    // The boost has to follow the quality check, or it would lift weak candidates over the
    // thresholds there.
    c.Score = roundFloat(c.Score + autoOutlineHeadingCandidateQualityBoost(body, c), 4);
    byPage[page].push_back({std::move(c), i});
  }

  const int limit = source_mode == kSelectedPageChunks ? 5 : 6;
  for (auto& [page, group] : byPage) {
    // The pointers refer to elements of group, which must not grow or shrink until the loop below
    // has moved them out.
    std::vector<std::pair<double, indexedCandidate*>> ranked;
    for (auto& ic : group) ranked.emplace_back(scoreAutoOutlineCandidateForPagePruning(body, ic.c), &ic);
    core::StableSort(ranked, [](const auto& a, const auto& b) { return a.first > b.first; });
    int count = 0;
    for (auto& [score, ic] : ranked) {
      const std::string& title = ic->c.CleanTitle;
      if (title.empty()) continue;
      // With a limit of 6, the six best titles are kept and places seven and eight are open only
      // to strong or detail titles. A plain title skipped here uses no place, so a strong one
      // ranked ninth can still get in.
      if (count >= limit && !strongTitle(title) && !isLikelyAutoOutlineDetailSectionTitle(title)) continue;
      if (count >= limit + 2) continue;
      ++count;
      kept.push_back(std::move(*ic));
    }
  }
  // Other sources were added first and headings page by page in score order, so the input order
  // has to be rebuilt from the indexes.
  core::StableSort(kept, [](const indexedCandidate& a, const indexedCandidate& b) { return a.index < b.index; });
  out.reserve(kept.size());
  for (auto& ic : kept) out.push_back(std::move(ic.c));
  return out;
}

// --- wrapped titles ---

std::string joinAutoOutlineTitleFragments(std::string_view first, std::string_view second) {
  first = core::TrimSpace(first);
  second = core::TrimSpace(second);
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const std::vector<char32_t> a = toRunes(first);
  char32_t b0 = 0;
  // Returning false stops the walk after the first rune, the only one needed. The early returns
  // above ensure that neither fragment is empty here.
  forEachRune(second, [&](char32_t r) {
    b0 = r;
    return false;
  });
  std::string out(first);
  if (!(isCJKRune(a.back()) && isCJKRune(b0))) out += ' ';
  out += second;
  return out;
}

// First come the vetoes, then two separate grounds for joining. Passing every veto is not enough
// by itself.
bool canMergeAutoOutlineCandidateWithNext(const pdfAutoOutlineCandidateLine& a, const pdfAutoOutlineCandidateLine& b) {
  if (a.Source != b.Source || a.Source == kSourceBuiltinOutline) return false;
  if (a.SourcePdfPageIndex != b.SourcePdfPageIndex) return false;
  if (a.PrintedPage && b.PrintedPage && *a.PrintedPage != *b.PrintedPage) return false;
  const std::string ta = cleanAutoOutlineTitle(a.CleanTitle), tb = cleanAutoOutlineTitle(b.CleanTitle);
  if (ta.empty() || tb.empty()) return false;
  if (runeCount(ta) + runeCount(tb) > 180) return false;
  // The difference is measured against the larger size: 12 and 10 differ by 0.17 and may join, 12
  // and 9.5 differ by 0.21 and may not.
  if (a.FontSize > 0 && b.FontSize > 0 &&
      std::abs(a.FontSize - b.FontSize) / std::max(a.FontSize, b.FontSize) > 0.18) {
    return false;
  }
  const double dy = std::abs(a.Y - b.Y);
  // At size 10 the lines may lie up to 24 apart. The floor of 18 takes over below size 7.5.
  if (a.FontSize > 0 && dy > std::max(18.0, 2.4 * a.FontSize)) return false;
  const bool heading = a.Source == kSourceHeadingCandidate;
  // Two headings at nearly the same height but far apart sideways belong to different columns. On
  // pages 600 wide, far apart means more than 132.
  if (heading && a.PageWidth > 0 && b.PageWidth > 0 && std::abs(a.X - b.X) > 0.22 * std::min(a.PageWidth, b.PageWidth) &&
      dy <= std::max(28.0, 1.4 * std::max(a.FontSize, b.FontSize))) {
    return false;
  }
  if (heading && isLikelyAutoOutlineMajorSectionTitle(ta) && isLikelyAutoOutlineMajorSectionTitle(tb)) return false;
  // A first line without a printed page, followed by one that has it, reads as a single entry with
  // its page number at the end. This ground applies to sources other than headings too.
  if (!a.PrintedPage && b.PrintedPage) return true;
  return heading && !ta.ends_with(".") && !ta.ends_with("。") && !isAutoOutlineNumberedHeading(tb) &&
         a.ParagraphSpacing <= std::max(18.0, 2.5 * a.FontSize);
}

std::vector<pdfAutoOutlineCandidateLine> mergePDFAutoOutlineWrappedCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  if (candidates.size() < 2) return candidates;
  std::vector<pdfAutoOutlineCandidateLine> out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size();) {
    const auto& a = candidates[i];
    if (i + 1 >= candidates.size() || !canMergeAutoOutlineCandidateWithNext(a, candidates[i + 1])) {
      out.push_back(a);
      ++i;
      continue;
    }
    const auto& b = candidates[i + 1];
    // Whatever is not set below, such as the source, the PDF page and the level hint, comes from
    // the first half.
    pdfAutoOutlineCandidateLine m = a;
    m.RawText = joinAutoOutlineTitleFragments(a.RawText, b.RawText);
    m.CleanTitle = cleanAutoOutlineTitle(joinAutoOutlineTitleFragments(a.CleanTitle, b.CleanTitle));
    // The joined title takes the leftmost edge and the upper top of the two, as larger Y is higher
    // on the page.
    m.X = std::min(a.X, b.X);
    m.Indent = std::min(a.Indent, b.Indent);
    m.Y = std::max(a.Y, b.Y);
    m.FontSize = std::max(a.FontSize, b.FontSize);
    m.LineSpacing = std::max(a.LineSpacing, b.LineSpacing);
    m.ParagraphSpacing = std::max(a.ParagraphSpacing, b.ParagraphSpacing);
    m.Score = std::max(a.Score, b.Score);
    m.FontWeight = std::max(a.FontWeight, b.FontWeight);
    if (m.FontName.empty()) m.FontName = b.FontName;
    if (m.Color.empty()) m.Color = b.Color;
    // Kind, region and column move together, so the ids always belong to the kind beside them. On
    // equal priority the first half's are kept.
    if (autoOutlineLayoutKindPriority(b.LayoutKind) > autoOutlineLayoutKindPriority(a.LayoutKind)) {
      m.LayoutKind = b.LayoutKind;
      m.LayoutRegionID = b.LayoutRegionID;
      m.LayoutColumnID = b.LayoutColumnID;
    }
    m.IsBold = a.IsBold || b.IsBold;
    if (!m.PrintedPage) m.PrintedPage = b.PrintedPage;
    m.Warnings.emplace_back(kMergedWrappedTitleWarning);
    out.push_back(std::move(m));
    // Both halves are used up, so a title broken over three lines yields the first two joined and
    // the third on its own.
    i += 2;
  }
  return out;
}

}  // namespace tarnwick::outline
