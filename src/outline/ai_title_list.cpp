/*
 * Turns candidate lines into two capped JSON lists, sends them to the model in one request and
 * hands back the items it answers with. Both lists are cut from the same candidates: the framework
 * list admits a line only on evidence that it is a large title, while the full list takes each
 * line with a title and gets choosy only above its cap. Both go through one serializer, so an
 * entry looks the same in either list and can be matched by its line index. Truncation warnings
 * are collected before the request and put in front of those it brings back.
 */
#include "outline/ai_title_list.h"

#include <fmt/core.h>

#include <unordered_set>

#include "core/unicode.h"
#include "outline/ai_correction.h"
#include "outline/layout_kinds.h"
#include "outline/numbering.h"
#include "outline/refinement.h"
#include "outline/rule_outline.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr int kFrameworkMax = 180;
constexpr int kTitleListMax = 900;

// Sent as plain text under outputSchema to show the model the shape wanted. The reply is read by
// parsePDFAutoOutlineAIResponse, not checked against this string, so a renamed key has to change
// in both places.
constexpr std::string_view kTitleListSchema =
    R"({"items":[{"title":"...","page":5,"level":1,"sourceLineIndex":123,"confidence":0.82,"source":"ai_group|ai_merge|toc_line|heading_candidate|page_summary_topic|page_summary_detail|page_chunk_topic|builtin_outline"}],"warnings":[]})";

const std::vector<std::string_view> kTitleListRules = {
    "First build the high-level framework from frameworkTitleList. Treat it as layout-derived large titles with page "
    "numbers.",
    "Then fill child/details from titleList only when they clearly belong under that framework.",
    "Process titleList in given order; never reorder surviving entries.",
    "Create a readable hierarchical TOC from extracted titles only.",
    "If frameworkTitleList is non-empty, do not let low-confidence page_summary_detail or generic keyword titles become "
    "top-level nodes.",
    "Treat layoutRole, fontSize, indent, pagePosition, and levelHint as evidence; prefer stable "
    "display-heading/numbered-heading/toc-line items over dense page-local fragments.",
    "Skip minor, repeated, exercise, example, header/footer, or body-fragment titles.",
    "Merge only adjacent similar titles. Use the first merged title's lineIndex and page.",
    "Grouping nodes are allowed when they help readability. They must use the first child lineIndex and page.",
    "When language is zh/zh-CN, output concise Chinese TOC labels for grouping nodes and cleaned ordinary titles.",
    "Every item must reference an existing sourceLineIndex from frameworkTitleList or titleList.",
    "Page values must be ascending except same-page siblings.",
    "Use source='ai_group' only for inserted grouping nodes, source='ai_merge' only for adjacent merged titles, "
    "otherwise preserve the candidate source.",
};

// These lines become the system message, while the English rules above travel inside the user
// payload. The two overlap on sources, grouping and merging, so a change to one usually needs the
// same change in the other.
const std::vector<std::string_view> kTitleListSystem = {
    "你是 PDF 自动目录生成器，但你不能读取全文，也不能凭空补正文内容。",
    "输入包含两个列表：frameworkTitleList 是版面拆解得到的大标题和页码；titleList 是全部可追溯标题候选。",
    "先用 frameworkTitleList 总结大框架，再只从 titleList 填充明确属于该框架的细节。",
    "你的任务类似图书编辑：先建立章节骨架，再按页序筛掉噪声和过细项，合并相邻相似标题，必要时插入第一部分/第 1 "
    "章这类分组节点，生成清晰目录。",
    "版式信号优先级：builtin-outline/toc-line/numbered-heading > display-heading > subheading > 普通 "
    "candidate；同一页候选过密时优先保留章节名、国家/章标题、显著大字号标题。",
    "严禁创造没有来源的知识点；每个输出项必须追溯到 frameworkTitleList 或 titleList 中已有 sourceLineIndex。",
    "frameworkTitleList 非空时，普通 page_summary_detail 只能作为子级细节，不能抢成大标题。",
    "如果插入分组节点，source 必须是 ai_group，sourceLineIndex/page 必须取该组第一个子标题。",
    "如果合并相邻标题，source 必须是 ai_merge，sourceLineIndex/page 必须取被合并标题中的第一个。",
    "普通目录项 source 使用候选原 source；title 可以做必要清洗；当 language 为 zh/zh-CN "
    "时，允许把英文标题翻译成简洁中文目录名，但必须仍然引用原候选 sourceLineIndex。",
    "输出必须是严格 JSON，不要 Markdown，不要解释。",
};

bool markedOrKeyword(std::string_view title) {
  return hasExplicitAutoOutlineHierarchyMarker(title) || hasAutoOutlineHeadingKeyword(title);
}

}  // namespace

// The first match wins, from the strongest evidence to the weakest: where the line came from, then
// its layout kind, then the wording of its title, then font size. A contents line whose layout
// kind is a major title is therefore still toc-line, and a numbered title inside a suppressed
// layout block is layout-noise.
std::string inferAutoOutlineCandidateLayoutRole(const pdfAutoOutlineCandidateLine& c) {
  const std::string kind = normalizeAutoOutlineLayoutKind(c.LayoutKind);
  const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
  if (c.Source == kSourceBuiltinOutline) return "builtin-outline";
  if (c.Source == kSourceTOCLine) return "toc-line";
  if (autoOutlineLayoutKindIsTOC(kind)) return "layout-toc";
  if (autoOutlineLayoutKindIsMajorTitle(kind)) return "layout-title";
  if (autoOutlineLayoutKindIsSectionTitle(kind)) return "layout-subheading";
  if (autoOutlineLayoutKindIsSuppressed(kind)) return "layout-noise";
  if (hasExplicitAutoOutlineHierarchyMarker(title)) return "numbered-heading";
  if (hasAutoOutlineHeadingKeyword(title)) return "semantic-heading";
  if (c.LevelHint == 1 && c.FontSize >= 20) return "display-heading";
  // Each size test is tied to its own level hint: a line with hint 1 and size 18 misses the 20
  // needed above and is not tried here as a subheading, so it ends as candidate.
  if (c.LevelHint == 2 && c.FontSize >= 14) return "subheading";
  return "candidate";
}

// Decides whether a title may stand in the framework list. Any one of the tests after the first is
// enough, but an empty or generic title is turned down before its source is looked at, even when
// it comes from the built-in outline.
bool isPDFAutoOutlineFrameworkCandidate(std::string_view raw_title, const pdfAutoOutlineCandidateLine& c) {
  const std::string title = cleanAutoOutlineTitle(raw_title);
  if (title.empty() || isGenericPDFAutoOutlineFinalTitle(title)) return false;
  if (c.Source == kSourceBuiltinOutline || c.Source == kSourceTOCLine) return true;
  const std::string kind = normalizeAutoOutlineLayoutKind(c.LayoutKind);
  if (autoOutlineLayoutKindIsMajorTitle(kind) || autoOutlineLayoutKindIsSectionTitle(kind)) return true;
  if (markedOrKeyword(title)) return true;
  // A hint of 0 or less passes as well as 1, so a heading without a level is judged by its score
  // alone: 4 gets in, 3.9 does not.
  if (c.Source == kSourceHeadingCandidate && c.LevelHint <= 1 && c.Score >= 4) return true;
  return c.Source == kSourcePageSummaryTopic && isPDFAutoOutlineFinalMajorTopicTitle(title);
}

// Entries keep the order of the candidates, but a line without a page is left out, so the array
// can be shorter than the input. Counts for the payload must be taken from the result. The
// pointers must not be null.
core::Json pdfAutoOutlineCandidatesToAIPayload(const std::vector<const pdfAutoOutlineCandidateLine*>& candidates) {
  core::Json out = core::Json::array();
  for (const auto* c : candidates) {
    const int page = pdfAutoOutlineRuleItemPage(*c);
    if (page <= 0) continue;
    const std::string_view source = core::TrimSpace(c->Source);
    core::Json j = core::Json::object();
    j["lineIndex"] = c->LineIndex;
    j["title"] = cleanAutoOutlineTitle(c->CleanTitle);
    j["page"] = page;
    // A blank source is reported as a heading candidate, so the model has a source name to hand
    // back.
    j["source"] = source.empty() ? std::string(kSourceHeadingCandidate) : std::string(source);
    j["levelHint"] = c->LevelHint;
    j["score"] = roundFloat(c->Score, 3);
    j["fontSize"] = roundFloat(c->FontSize, 2);
    j["indent"] = roundFloat(c->Indent, 2);
    j["isBold"] = c->IsBold;
    j["pagePosition"] = c->PagePosition;
    j["layoutKind"] = normalizeAutoOutlineLayoutKind(c->LayoutKind);
    j["layoutRole"] = inferAutoOutlineCandidateLayoutRole(*c);
    out.push_back(std::move(j));
  }
  return out;
}

pdfAutoOutlineAIPayloadList buildPDFAutoOutlineAIFrameworkTitleCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int max) {
  if (max <= 0) max = kFrameworkMax;
  // These point into the caller's vector, which has to stay unchanged until the entries are built
  // below.
  std::vector<const pdfAutoOutlineCandidateLine*> kept;
  std::unordered_set<std::string> seen;
  for (const auto& c : candidates) {
    const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    const int page = pdfAutoOutlineRuleItemPage(c);
    if (title.empty() || page <= 0 || !isPDFAutoOutlineFrameworkCandidate(title, c)) continue;
    // The key joins page and normalized title, so a repeat on the same page is dropped in favour
    // of the first, while the same title on pages 3 and 9 gives two entries.
    if (!seen.insert(fmt::format("{}:{}", page, normalizeAutoOutlineComparable(title))).second) continue;
    kept.push_back(&c);
  }
  pdfAutoOutlineAIPayloadList out;
  if (static_cast<int>(kept.size()) > max) {
    // The cut follows candidate order, not score: what comes after the first max entries is lost.
    kept.resize(max);
    out.warnings.push_back(
        fmt::format("版面大标题候选超过 {} 条，已截断给 AI；程序校验仍只接受可追溯标题。", max));
  }
  out.entries = pdfAutoOutlineCandidatesToAIPayload(kept);
  return out;
}

pdfAutoOutlineAIPayloadList buildPDFAutoOutlineAITitleListCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int max) {
  if (max <= 0) max = kTitleListMax;
  std::vector<const pdfAutoOutlineCandidateLine*> kept;
  for (const auto& c : candidates) {
    if (!cleanAutoOutlineTitle(c.CleanTitle).empty()) kept.push_back(&c);
  }
  pdfAutoOutlineAIPayloadList out;
  if (static_cast<int>(kept.size()) > max) {
    // Over the cap, weak lines go first, so that a plain cut does not lose strong titles near the
    // end. The source and wording tests are repeated beside the framework test because that one
    // refuses generic titles, which may stay here.
    std::vector<const pdfAutoOutlineCandidateLine*> strong;
    for (const auto* c : kept) {
      const std::string title = cleanAutoOutlineTitle(c->CleanTitle);
      if (c->Source == kSourceBuiltinOutline || c->Source == kSourceTOCLine ||
          isPDFAutoOutlineFrameworkCandidate(title, *c) || c->Score >= 4.6 || markedOrKeyword(title)) {
        strong.push_back(c);
      }
    }
    // The strong lines replace the full set only if they fill at least a third of the cap. With a
    // max of 900 and 1200 lines, 350 strong ones are sent alone and without a warning; with 250,
    // all 1200 stay and the first 900 are sent.
    if (static_cast<int>(strong.size()) >= max / 3) kept = std::move(strong);
  }
  if (static_cast<int>(kept.size()) > max) {
    kept.resize(max);
    out.warnings.push_back(fmt::format("标题候选超过 {} 条，已截断给 AI；程序校验仍只接受可追溯标题。", max));
  }
  out.entries = pdfAutoOutlineCandidatesToAIPayload(kept);
  return out;
}

pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> runPDFAutoOutlineTitleListAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> out;
  auto titles = buildPDFAutoOutlineAITitleListCandidates(candidates, kTitleListMax);
  auto framework = buildPDFAutoOutlineAIFrameworkTitleCandidates(candidates, kFrameworkMax);
  std::vector<std::string> warnings = titles.warnings;
  warnings.insert(warnings.end(), framework.warnings.begin(), framework.warnings.end());
  // With nothing to organise no request is made: the result has no items and no error, only the
  // warnings gathered so far.
  if (titles.entries.empty()) {
    out.warnings = std::move(warnings);
    return out;
  }
  core::Json payload = core::Json::object();
  payload["mode"] = "layout-framework-first-outline-generation";
  payload["maxLevel"] = request.MaxLevel;
  payload["language"] = request.Language;
  // Each count is read before its list is moved into the payload, since the list can't be relied
  // on after the move. Keep these pairs in this order.
  payload["frameworkTitleCount"] = framework.entries.size();
  payload["frameworkTitleList"] = std::move(framework.entries);
  payload["titleCount"] = titles.entries.size();
  payload["titleList"] = std::move(titles.entries);
  payload["rules"] = core::Json::array();
  for (auto r : kTitleListRules) payload["rules"].push_back(r);
  payload["outputSchema"] = std::string(kTitleListSchema);
  out = sendPDFAutoOutlineAIStagePayload<pdfAutoOutlineAIItem>(ctx, request, payload, kTitleListSystem, 0.1, limiters,
                                                              parsePDFAutoOutlineAIResponse);
  if (out.error) {
    // A failed request reports only its error, not even the truncation warnings.
    out.warnings.clear();
    return out;
  }
  // The truncation warnings come first, then the limiter's, then the reply's.
  warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace tarnwick::outline
