/*
 * Judges heading candidates before an outline is built from them, and checks organised items
 * against the candidates they name. The first gate weighs the number of candidates, the pages they
 * cover and their chapter signs, with demands that depend on document length. The second looks up
 * each item's candidate, then settles title, page and level in that order and drops mass repeats.
 * Once an out-of-range confidence has been reset, repairs only lower it through a minimum, so the
 * weakest step decides the final value.
 */
#include "outline/validation.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/quote.h"
#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/numbering.h"
#include "outline/output_titles.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

pdfAutoOutlineSetAssessment assessPDFAutoOutlineHeadingCandidateSet(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count) {
  auto refused = [](std::string reason) { return pdfAutoOutlineSetAssessment{false, {std::move(reason)}}; };
  if (candidates.empty()) return refused("未提取到可用标题候选。");
  // A twentieth of the document, held between 2 and 4 pages: 30 pages give 2, 60 give 3, 200 give
  // 4.
  const int front_bound = std::clamp(page_count / 20, 2, 4);
  std::set<int> pages;
  int front = 0, marked = 0, strong = 0;
  for (const auto& c : candidates) {
    if (c.SourcePdfPageIndex >= 0) pages.insert(c.SourcePdfPageIndex + 1);
    // A candidate without a page index adds to neither page count, so a single one keeps `front ==
    // n` below from holding.
    if (c.SourcePdfPageIndex >= 0 && c.SourcePdfPageIndex + 1 <= front_bound) ++front;
    const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    const bool marker = hasExplicitAutoOutlineHierarchyMarker(title);
    if (marker || hasAutoOutlineHeadingKeyword(title)) ++marked;
    if (c.Score >= 5.2 || marker) ++strong;
  }
  const int n = static_cast<int>(candidates.size());
  const int distinct = static_cast<int>(pages.size());
  if (page_count > 6) {
    if (n < 3) return refused(fmt::format("标题候选只有 {} 条，低于可靠目录所需数量。", n));
    // From 7 to 19 pages three candidates are enough; the stricter checks below start at 20 pages.
    if (page_count < 20) return {true, {}};
    if (distinct <= 1 && marked == 0) {
      return refused("标题候选集中在单页且没有章节编号/目录关键词，疑似封面或图片说明。");
    }
    if (front == n && marked < 2) return refused("标题候选全部位于文档前几页，疑似封面/版权页噪声。");
    // With 40 pages, 5 candidates on 2 pages are refused when 2 titles are marked and accepted
    // when 3 are.
    if (page_count >= 40 && n <= 5 && distinct <= 2 && marked <= 2) {
      return refused(fmt::format("长文档标题候选覆盖不足：{} 条候选、{} 个页面。", n, distinct));
    }
    return {true, {}};
  }
  if (marked > 0 || strong > 0 || distinct > 1) return {true, {}};
  return refused("短文档标题候选缺少明确层级信号。");
}

pdfAutoOutlineValidatedItems validatePDFAutoOutlineAIItems(const std::vector<pdfAutoOutlineAIItem>& items,
                                                           const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                           int max_level, int page_count, bool ai_rules) {
  pdfAutoOutlineValidatedItems out;
  std::unordered_map<int, const pdfAutoOutlineCandidateLine*> by_line;
  // When two candidates share a LineIndex, emplace keeps the first.
  for (const auto& c : candidates) by_line.emplace(c.LineIndex, &c);
  std::unordered_map<std::string, int> repeats;
  int previous_page = 0;
  for (const auto& item : items) {
    auto found = by_line.find(item.SourceLineIndex);
    if (found == by_line.end()) {
      out.warnings.push_back(fmt::format("丢弃无法追溯 sourceLineIndex={} 的目录项。", item.SourceLineIndex));
      continue;
    }
    const pdfAutoOutlineCandidateLine& c = *found->second;
    std::string title = cleanAutoOutlineTitle(item.Title);
    if (title.empty()) title = c.CleanTitle;
    double confidence = item.Confidence;
    if (confidence <= 0 || confidence > 1) confidence = 0.7;
    int page = item.Page;
    const bool group = ai_rules && (item.Source == "ai_group" || item.Source == "ai_merge");
    // A group title is not compared with its candidate's title, so the source page is what ties
    // the item down. An item without a page is no mismatch; it is filled in further below.
    if (group) {
      int source_page = 0;
      if (c.PrintedPage && *c.PrintedPage >= 1) {
        source_page = *c.PrintedPage;
      } else if (c.SourcePdfPageIndex >= 0) {
        source_page = c.SourcePdfPageIndex + 1;
      }
      if (page > 0 && source_page > 0 && page != source_page) {
        out.warnings.push_back(
            fmt::format("AI 分组目录项 {} 页码不匹配来源标题，已改回来源页码。", core::Quote(title)));
        page = source_page;
        confidence = std::min(confidence, 0.7);
      }
      confidence = std::min(confidence, 0.82);
    } else if (!titleAllowedByAutoOutlineCandidate(title, c)) {
      if (ai_rules && canUsePDFAutoOutlineAITitleRewrite(title, c)) {
        confidence = std::min(confidence, 0.72);
      } else {
        out.warnings.push_back(fmt::format("目录项 {} 不在候选行中，已回退为候选标题。", core::Quote(title)));
        title = c.CleanTitle;
        confidence = std::min(confidence, 0.55);
      }
    }
    if (!isAcceptableAutoOutlineOutputTitle(title, c)) {
      out.warnings.push_back(fmt::format("丢弃质量过低的目录项 {}。", core::Quote(title)));
      continue;
    }
    // The printed page is preferred, and the line's own page is used only if `page` is still below
    // 1. A rewritten title (0.72) that takes the printed page ends at 0.68.
    if (page < 1 && c.PrintedPage) {
      page = *c.PrintedPage;
      confidence = std::min(confidence, 0.68);
    }
    if (page < 1 && c.SourcePdfPageIndex >= 0) {
      page = c.SourcePdfPageIndex + 1;
      confidence = std::min(confidence, 0.62);
    }
    if (page < 1 || page > page_count) {
      out.warnings.push_back(fmt::format("丢弃页码无效的目录项 {}：{}。", core::Quote(title), page));
      continue;
    }
    int level = item.Level;
    const int bound = std::min(max_level, 4);
    if (level < 1 || level > max_level || level > 4) {
      out.warnings.push_back(fmt::format("目录项 {} 的层级越界，已限制到 1-{}。", core::Quote(title), bound));
      // With max_level 3, level 5 becomes 3 and level 0 becomes 1. The inner max keeps the level
      // at 1 even if max_level is below 1.
      level = level <= 0 ? 1 : std::max(bound, 1);
      confidence = std::min(confidence, 0.72);
    }
    // Going back up to 8 pages is tolerated: after page 30, page 22 passes and page 21 is capped
    // at 0.5. The item's page becomes the new reference either way, so one stray page affects no
    // more than itself and the next item.
    if (previous_page > 0 && page + 8 < previous_page) {
      out.warnings.push_back(fmt::format("目录项 {} 页码相对前项明显倒退，已降低置信度。", core::Quote(title)));
      confidence = std::min(confidence, 0.5);
    }
    previous_page = page;
    // Counted per page: a title every chapter repeats ("Exercises", "小结") is no mass repeat.
    const std::string key = core::ToLower(normalizeAutoOutlineComparable(title)) + ":" + std::to_string(level) +
                            ":" + std::to_string(page);
    // The count rises before the test: two equal entries stay, the third and later ones go.
    if (++repeats[key] > 2) {
      out.warnings.push_back(fmt::format("丢弃同级大量重复目录项 {}。", core::Quote(title)));
      continue;
    }
    pdfAutoOutlineAIItem kept;
    kept.Title = std::move(title);
    kept.Page = page;
    kept.Level = level;
    kept.SourceLineIndex = item.SourceLineIndex;
    kept.Confidence = roundFloat(confidence, 4);
    // For items outside the group rule the candidate's source replaces whatever the item claims.
    kept.Source = group ? item.Source : c.Source;
    out.items.push_back(std::move(kept));
  }
  // Sorting has to wait until here, because the backward-page check depends on the incoming order.
  core::StableSort(out.items, [](const auto& a, const auto& b) {
    if (a.Page != b.Page) return a.Page < b.Page;
    return a.SourceLineIndex < b.SourceLineIndex;
  });
  return out;
}

}  // namespace tarnwick::outline
