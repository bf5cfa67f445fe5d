/*
 * Picks the doubtful items of an outline, asks the AI about them in one payload and works its
 * answers back in. The selection yields source line indexes; the payload carries every item as
 * context and the selected ones again as targets. The reply's items go back to the caller
 * unmerged, and the merge is a separate step that matches them by source line index. A second
 * merge adds whole items that the list lacks. The input lists are left unchanged throughout.
 */
#include "outline/ai_correction.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "ai/agent_relay.h"
#include "core/unicode.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr std::string_view kCorrectionSchema =
    R"({"items":[{"title":"...","page":5,"level":2,"sourceLineIndex":123,"confidence":0.78,"source":"heading_candidate"}],"warnings":[]})";

// The prompt asks for page and source to stay the same; the merge below reads neither from a
// correction, so an item's own values stand whatever comes back.
const std::vector<std::string_view> kCorrectionSystem = {
    "你是 PDF 自动目录的全局修正 Agent，不是目录生成器。",
    "输入里的 contextItems 是规则已经生成的全局目录骨架，targets 是低置信、重复、过密或层级可疑的节点。",
    "你只能返回 targets 中需要修正的节点；不需要返回全部目录。",
    "只允许做三件事：修正明显错误的 level；合并重复或过细节点时复用原 sourceLineIndex 并给出更稳的 "
    "title/level；对已有候选且页摘要显示明显新主题的项提高置信度。",
    "当 language 为 zh/zh-CN 时，修正后的 title 使用简洁中文目录名；必须仍然复用原 sourceLineIndex/page/source。",
    "禁止创造不在候选中的新标题；禁止改变 page 顺序；禁止把普通页摘要随意提升为一级目录。",
    "每个输出项必须保留输入中的 sourceLineIndex 和 source；page 必须等于对应 target 的 page。",
    "输出必须是严格 JSON，不要 Markdown，不要解释。",
};

std::string titleKey(std::string_view title) { return core::ToLower(normalizeAutoOutlineComparable(title)); }

std::unordered_map<int, const pdfAutoOutlineCandidateLine*> byLineIndex(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  std::unordered_map<int, const pdfAutoOutlineCandidateLine*> out;
  // emplace keeps the first candidate of a repeated line index. The map points into the vector,
  // which must outlive it and not be resized.
  for (const auto& c : candidates) out.emplace(c.LineIndex, &c);
  return out;
}

core::Json candidateObject(const pdfAutoOutlineCandidateLine& c) {
  core::Json j = core::Json::object();
  j["cleanTitle"] = c.CleanTitle;
  j["source"] = c.Source;
  j["score"] = roundFloat(c.Score, 3);
  j["fontSize"] = roundFloat(c.FontSize, 2);
  j["indent"] = roundFloat(c.Indent, 2);
  j["isBold"] = c.IsBold;
  j["levelHint"] = c.LevelHint;
  return j;
}

}  // namespace

core::Result<pdfAutoOutlineAIResponse> parsePDFAutoOutlineAIResponse(std::string_view reply) {
  return parsePDFAutoOutlineAIReply<pdfAutoOutlineAIItem>(reply, "AI output is not strict JSON: ",
                                                          readPDFAutoOutlineAIItem);
}

std::set<int> selectPDFAutoOutlineAgentReviewLineIndexes(const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                        const std::vector<pdfAutoOutlineAIItem>& items) {
  std::unordered_map<std::string, int> titles;
  std::unordered_map<int, int> per_page;
  // Counted in a pass of its own, so that the first of two equal titles is already known as
  // repeated when it is judged.
  for (const auto& item : items) {
    ++titles[titleKey(item.Title)];
    ++per_page[item.Page];
  }
  const auto index = byLineIndex(candidates);
  std::set<int> out;
  const pdfAutoOutlineCandidateLine none;
  for (const auto& item : items) {
    auto it = index.find(item.SourceLineIndex);
    const auto& c = it == index.end() ? none : *it->second;
    // One sign is enough. 0.68 and 4.2 themselves pass, and a score of 0 or less is not read as
    // low. Five items on a page select all five, however confident; a heading candidate without a
    // level hint is selected too.
    if (item.Confidence < 0.68 || (c.Score > 0 && c.Score < 4.2) || titles[titleKey(item.Title)] > 1 ||
        per_page[item.Page] > 4 || (c.Source == kSourceHeadingCandidate && c.LevelHint <= 0)) {
      out.insert(item.SourceLineIndex);
    }
  }
  return out;
}

pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> runPDFAutoOutlineAgentCorrection(
    const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const pdfAutoOutlineGenerateRequest& request,
    const std::vector<pdfAutoOutlineAIItem>& items, pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> out;
  const auto review = selectPDFAutoOutlineAgentReviewLineIndexes(candidates, items);
  if (review.empty()) return out;
  const auto index = byLineIndex(candidates);
  std::map<int, const pdfAutoOutlinePageSummary*> pages;
  for (const auto& s : summaries) pages.emplace(s.Page, &s);  // the first summary of a page

  core::Json context = core::Json::array();
  core::Json targets = core::Json::array();
  const pdfAutoOutlineCandidateLine none;
  for (const auto& item : items) {
    core::Json j = core::Json::object();
    j["title"] = item.Title;
    j["page"] = item.Page;
    j["level"] = item.Level;
    j["sourceLineIndex"] = item.SourceLineIndex;
    j["confidence"] = item.Confidence;
    j["source"] = item.Source;
    auto c = index.find(item.SourceLineIndex);
    // An item whose line is unknown still gets a candidate object, filled from a default
    // candidate; pageSummary, in contrast, is left out when the page has none.
    j["candidate"] = candidateObject(c == index.end() ? none : *c->second);
    if (auto p = pages.find(item.Page); p != pages.end()) {
      const auto& s = *p->second;
      core::Json ps = core::Json::object();
      ps["summary"] = s.Summary;
      ps["possibleTitle"] = s.PossibleTitle;
      ps["startsNewTopic"] = s.StartsNewTopic;
      ps["continuesPreviousPage"] = s.ContinuesPreviousPage;
      ps["topicShiftScore"] = s.TopicShiftScore;
      ps["evidence"] = s.Evidence;
      j["pageSummary"] = std::move(ps);
    }
    // The copy for targets must come before the move into context, which gives j away.
    if (review.contains(item.SourceLineIndex)) targets.push_back(j);
    context.push_back(std::move(j));
  }
  if (targets.empty()) return out;
  core::Json payload = core::Json::object();
  payload["allowedActions"] = {"fix_level", "merge_duplicate_or_too_fine_node",
                               "promote_candidate_when_page_summary_shows_new_topic"};
  payload["contextItems"] = std::move(context);
  payload["language"] = request.Language;
  payload["maxLevel"] = request.MaxLevel;
  payload["mode"] = "outline-agent-correction";
  payload["outputSchema"] = std::string(kCorrectionSchema);
  payload["targets"] = std::move(targets);
  out = sendPDFAutoOutlineAIStagePayload<pdfAutoOutlineAIItem>(ctx, request, payload, kCorrectionSystem, 0, limiters,
                                                              parsePDFAutoOutlineAIResponse);
  // A failed correction reports only its error.
  if (out.error) out.warnings.clear();
  return out;
}

std::vector<pdfAutoOutlineAIItem> mergePDFAutoOutlineAgentCorrections(const std::vector<pdfAutoOutlineAIItem>& items,
                                                                      const std::vector<pdfAutoOutlineAIItem>& corrections) {
  if (corrections.empty()) return items;
  std::unordered_map<int, const pdfAutoOutlineAIItem*> by_index;
  for (const auto& c : corrections) {
    // The last correction of a line wins. Corrections with an index of 0 or below are dropped, so
    // items without a line index are never matched.
    if (c.SourceLineIndex > 0) by_index.insert_or_assign(c.SourceLineIndex, &c);
  }
  std::vector<pdfAutoOutlineAIItem> out = items;
  for (auto& item : out) {
    auto it = by_index.find(item.SourceLineIndex);
    if (it == by_index.end()) continue;
    const auto& c = *it->second;
    // A title that is empty after cleaning leaves the old one in place.
    if (std::string title = cleanAutoOutlineTitle(c.Title); !title.empty()) item.Title = std::move(title);
    // 6 becomes 4; 0 or a negative level keeps the item's own.
    if (c.Level > 0) item.Level = std::min(c.Level, 4);
    // Confidence only rises: 0.6 with a correction of 0.78 gives 0.78, while 0.9 stays 0.9.
    // Corrections of 0 or less, or above 1, are ignored.
    if (c.Confidence > 0 && c.Confidence <= 1) item.Confidence = std::max(item.Confidence, c.Confidence);
  }
  return out;
}

std::vector<pdfAutoOutlineAIItem> appendMissingPDFAutoOutlineAIItems(const std::vector<pdfAutoOutlineAIItem>& items,
                                                                     const std::vector<pdfAutoOutlineAIItem>& more) {
  if (more.empty()) return items;
  std::vector<pdfAutoOutlineAIItem> out = items;
  std::unordered_set<int> indexes;
  std::unordered_set<std::string> keys;
  // The page is part of the key, so the same title on another page counts as a different item.
  auto key = [](const pdfAutoOutlineAIItem& i) {
    return normalizeAutoOutlineComparable(i.Title) + ":" + std::to_string(i.Page);
  };
  for (const auto& i : items) {
    if (i.SourceLineIndex > 0) indexes.insert(i.SourceLineIndex);
    keys.insert(key(i));
  }
  for (const auto& i : more) {
    if ((i.SourceLineIndex > 0 && indexes.contains(i.SourceLineIndex)) || keys.contains(key(i))) continue;
    out.push_back(i);
    // Recorded as they are added, so repeats within more are dropped as well.
    if (i.SourceLineIndex > 0) indexes.insert(i.SourceLineIndex);
    keys.insert(key(i));
  }
  return out;
}

}  // namespace tarnwick::outline
