/*
 * Replaces rule-made page summaries with the AI's where it gives a usable one. Pages that have
 * text are cut into batches, each batch is handed to a worker as one payload, and the replies are
 * gathered and merged by page number over the rule summaries. The rule list fixes which pages
 * appear and in what order, so a failed batch or a page missing from a reply costs detail but no
 * page. Problems come back as warnings, not as an error.
 */
#include "outline/ai_page_summaries.h"

#include <algorithm>
#include <map>

#include "ai/agent_relay.h"
#include "core/unicode.h"
#include "outline/output_titles.h"
#include "outline/page_lines.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr std::string_view kSummarySchema =
    R"({"items":[{"page":5,"summary":"...","keywords":["..."],"possibleTitle":"...","startsNewTopic":true,"continuesPreviousPage":false,"topicShiftScore":0.82,"evidence":["..."],"source":"ai_page_summary"}],"warnings":[]})";

const std::vector<std::string_view> kSummarySystem = {
    "你是 PDF 自动目录的页摘要 Agent，不是目录生成器。",
    "输入按 PDF 物理页给出短文本和规则摘要；你只能为每一页输出结构化 page summary。",
    "不要生成目录树，不要判断全书 H1/H2/H3，不要创造跨页目录项。",
    "possibleTitle 优先来自本页文本中明确出现的标题或规则候选；如果没有明确标题但本页确实开启新主题，可以给 4-18 "
    "字短主题名。",
    "当 language 为 zh/zh-CN 时，summary、keywords 和 possibleTitle "
    "使用简洁中文；英文专名可意译或保留常见译名，但不要输出长句。",
    "startsNewTopic 表示本页是否明显开启新主题；continuesPreviousPage 表示是否延续上一页。",
    "topicShiftScore 使用 0-1；证据必须来自输入文本或规则候选。",
    "输出必须是严格 JSON，不要 Markdown，不要解释。",
};

core::Json pageObject(const pdfAutoOutlinePageSummary& s) {
  core::Json j = core::Json::object();
  j["page"] = s.Page;
  // Only the page text is cut here, to 900, which bounds its share of the request. The rule's
  // findings go along under "rule" names, which keeps them apart from the reply fields of the same
  // meaning.
  j["text"] = truncateAutoOutlineText(s.AIInput, 900);
  j["ruleSummary"] = s.Summary;
  j["rulePossibleTitle"] = s.PossibleTitle;
  j["ruleStartsNewTopic"] = s.StartsNewTopic;
  j["ruleTopicShiftScore"] = s.TopicShiftScore;
  j["ruleEvidence"] = s.Evidence;
  j["requiredOutputPerPage"] = {"summary",        "keywords", "possibleTitle", "startsNewTopic", "continuesPreviousPage",
                                "topicShiftScore", "evidence"};
  return j;
}

}  // namespace

std::vector<std::vector<pdfAutoOutlinePageSummary>> buildPDFAutoOutlineAIPageSummaryBatches(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, int size) {
  if (size <= 0) size = kAutoOutlineAIPageSummaryBatchSize;
  std::vector<std::vector<pdfAutoOutlinePageSummary>> batches;
  for (const auto& s : summaries) {
    // Blank pages are left out before counting: of pages 1 to 7 with page 4 blank, size 3 gives 1,
    // 2, 3 and 5, 6, 7.
    if (core::TrimSpace(s.AIInput).empty()) continue;
    if (batches.empty() || static_cast<int>(batches.back().size()) >= size) batches.emplace_back();
    batches.back().push_back(s);
  }
  return batches;
}

pdfAutoOutlineAIStageOutput<pdfAutoOutlinePageSummary> runPDFAutoOutlineAIPageSummaryBatch(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& batch,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStageOutput<pdfAutoOutlinePageSummary> out;
  if (batch.empty()) return out;
  core::Json payload = core::Json::object();
  payload["mode"] = "page-summary-only";
  payload["language"] = request.Language;
  payload["pages"] = core::Json::array();
  for (const auto& s : batch) payload["pages"].push_back(pageObject(s));
  payload["outputSchema"] = std::string(kSummarySchema);
  return sendPDFAutoOutlineAIStagePayload<pdfAutoOutlinePageSummary>(ctx, request, payload, kSummarySystem, 0, limiters,
                                                                     parsePDFAutoOutlineAIPageSummaryResponse);
}

core::Result<pdfAutoOutlineAIPageSummaryResponse> parsePDFAutoOutlineAIPageSummaryResponse(std::string_view reply) {
  return parsePDFAutoOutlineAIReply<pdfAutoOutlinePageSummary>(reply, "AI page summary output is not strict JSON: ",
                                                               readPDFAutoOutlinePageSummary);
}

std::vector<pdfAutoOutlinePageSummary> mergePDFAutoOutlineAIPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& rule, const std::vector<pdfAutoOutlinePageSummary>& ai) {
  std::map<int, pdfAutoOutlinePageSummary> by_page;
  for (const auto& s : ai) {
    // Without a positive page number or a summary the entry is dropped, and the page keeps its
    // rule summary.
    if (s.Page <= 0 || core::TrimSpace(s.Summary).empty()) continue;
    pdfAutoOutlinePageSummary n = s;
    n.Summary = truncateAutoOutlineText(normalizeAutoOutlineWhitespace(s.Summary), 260);
    n.PossibleTitle = cleanAutoOutlineTitle(s.PossibleTitle);
    n.TopicShiftScore = std::clamp(s.TopicShiftScore, 0.0, 1.0);
    n.Keywords = limitAutoOutlineStrings(s.Keywords, 8, 18);
    n.Evidence = limitAutoOutlineStrings(s.Evidence, 6, 80);
    n.Source = std::string(kSummarySourceAI);
    // If the AI names a page twice, the later usable entry wins.
    by_page.insert_or_assign(n.Page, std::move(n));
  }
  std::vector<pdfAutoOutlinePageSummary> out;
  out.reserve(rule.size());
  // AI summaries of pages the rule list lacks are not picked up.
  for (const auto& r : rule) {
    auto it = by_page.find(r.Page);
    if (it == by_page.end()) {
      out.push_back(r);
      continue;
    }
    // Copied, not moved, since two rule entries may have the same page.
    pdfAutoOutlinePageSummary s = it->second;
    // Empty lists and titles fall back to the rule's; the summary, the topic flags and the shift
    // score stay the AI's.
    if (s.Keywords.empty()) s.Keywords = r.Keywords;
    if (s.Evidence.empty()) s.Evidence = r.Evidence;
    if (s.PossibleTitle.empty()) s.PossibleTitle = r.PossibleTitle;
    // The rule's input text is carried over even if the reply filled this field.
    s.AIInput = r.AIInput;
    out.push_back(std::move(s));
  }
  return out;
}

pdfAutoOutlinePageSummaries enhancePDFAutoOutlinePageSummariesWithAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& rule,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlinePageSummaries out;
  const auto batches = buildPDFAutoOutlineAIPageSummaryBatches(rule, kAutoOutlineAIPageSummaryBatchSize);
  if (batches.empty()) {
    out.summaries = rule;
    return out;
  }
  using Output = pdfAutoOutlineAIStageOutput<pdfAutoOutlinePageSummary>;
  // The lambda refers to batches, request and limiters in this frame. The worker count is the same
  // setting that limiterFor uses for the window's ceiling, there clamped to 16.
  const auto results = runPDFAutoOutlineAIWorkers<Output>(
      ctx, batches.size(), configuredPDFAutoOutlineAIWorkerCount(),
      [&](std::size_t i) { return runPDFAutoOutlineAIPageSummaryBatch(ctx, batches[i], request, limiters); });
  std::vector<pdfAutoOutlinePageSummary> ai;
  for (const auto& r : results) {
    out.warnings.insert(out.warnings.end(), r.warnings.begin(), r.warnings.end());
    // One failed batch leaves the others' items in use; its own warnings are kept and its pages
    // fall back in the merge.
    if (r.error) {
      out.warnings.push_back("AI 页摘要失败，已保留规则摘要：" + friendlyPDFAutoOutlineAIError(*r.error));
      continue;
    }
    ai.insert(ai.end(), r.items.begin(), r.items.end());
  }
  // Cancelling adds a warning but still merges the batches that finished.
  if (ctx.Done()) {
    const auto err = ctx.Err();
    out.warnings.push_back("AI 页摘要已取消：" + (err ? err->text() : std::string("context canceled")));
  }
  out.summaries = mergePDFAutoOutlineAIPageSummaries(rule, ai);
  // Several batches can fail with the same text, which would otherwise be shown once for each.
  out.warnings = dedupeStrings(out.warnings);
  return out;
}

}  // namespace tarnwick::outline
