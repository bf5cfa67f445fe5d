/*
 * Asks the AI for section starts in chunks of pages and turns its answers into scored candidate
 * lines. The runner maps usable summaries by page number, picks the fallback chunks that contain
 * such a page and hands them to workers, which send a request, parse the JSON reply and filter the
 * items. Filtering works chunk by chunk, so a second pass over the joined results applies the page
 * limit again and drops repeated titles. Workers share the summary map, whose pointers lead into
 * the caller's summaries, so these must stay in place until the workers finish.
 */
#include "outline/page_chunks.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ai/agent_relay.h"
#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/numbering.h"
#include "outline/output_titles.h"
#include "outline/page_lines.h"
#include "outline/page_summaries.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// The keys shown to the model are the ones readChunkItem looks up. A key renamed on one side only
// would raise no error: the field would just keep its default.
constexpr std::string_view kChunkSchema =
    R"({"items":[{"title":"...","page":12,"levelHint":2,"confidence":0.7,"evidence":"exact text from the same page","reason":"..."}],"warnings":[]})";

// The limits of 6 per chunk and 2 per page are enforced again in
// pdfAutoOutlineCandidatesFromChunkAIItems, so change both places together.
const std::vector<std::string_view> kChunkRules = {
    "Extract only likely section starts inside this page chunk.",
    "Prefer explicit headings, numbered sections, chapter titles, or pages that clearly start a new topic.",
    "Every title must be traceable to the page text, possibleTitle, or evidence supplied for that same page.",
    "Do not build a full TOC tree here; return candidate starts only.",
    "Return at most 6 candidates for this chunk and at most 2 candidates per page.",
};

const std::vector<std::string_view> kChunkSystem = {
    "你是 PDF 自动目录的页块候选提取 Agent。",
    "输入是一个固定页块内的页面文本片段和页摘要；你的任务只是找出该页块里明显的新章节/小节起点。",
    "标题必须能追溯到同页输入文本、possibleTitle 或 evidence；不要凭常识补写标题，不要总结出正文里没有出现的目录项。",
    "如果只是正文延续、例题、页眉页脚、参考文献、图片说明或广告语，不要输出。",
    "levelHint 只是局部提示：章/Part/Chapter/第X章用 1，编号小节如 1.1 用 2，更细用 3；不确定填 0。",
    "输出必须是严格 JSON，不要 Markdown，不要解释。",
};

constexpr std::string_view kChunkWarning = "来自页块正文回退的新主题候选，需要人工复核。";

// A missing or null field keeps the item's default, while a field of the wrong type fails the item
// with the name of the key.
core::Result<pdfAutoOutlineAIChunkCandidateItem> readChunkItem(const core::Json& j) {
  pdfAutoOutlineAIChunkCandidateItem item;
  if (!j.is_object()) return core::Fail(ai::jsonTypeError("items", "a list of objects"));
  auto number = [&](std::string_view key, auto& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number()) return core::Fail(ai::jsonTypeError(key, "a number"));
    using T = std::remove_reference_t<decltype(out)>;
    // The type of the target picks the branch: page and levelHint must be JSON integers, so 12.0
    // is refused, while confidence takes any number, 1 included.
    if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return core::Fail(ai::jsonTypeError(key, "an integer"));
      const auto v = it->get<long long>();
      // The range is tested before the narrowing cast; otherwise 4294967308 would wrap round to
      // page 12.
      if (v < INT32_MIN || v > INT32_MAX) return core::Fail(ai::jsonTypeError(key, "a 32-bit integer"));
      out = static_cast<int>(v);
    } else {
      out = it->get<double>();
    }
    return {};
  };
  auto text = [&](std::string_view key, std::string& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return core::Fail(ai::jsonTypeError(key, "a string"));
    out = it->get<std::string>();
    return {};
  };
  // The braced list runs all six reads, left to right, before the loop looks at a result, so the
  // error returned is the first in this order.
  for (auto s : {text("title", item.Title), number("page", item.Page), number("levelHint", item.LevelHint),
                 number("confidence", item.Confidence), text("evidence", item.Evidence), text("reason", item.Reason)}) {
    if (!s) return core::Fail(s.error());
  }
  return item;
}

}  // namespace

// Compares normalised forms only. The page's input text, summary, possible title and evidence are
// joined into one string, and the title passes at once if it occurs there; otherwise the quoted
// evidence has to link the two.
bool pdfAutoOutlineChunkTitleIsTraceable(std::string_view title, std::string_view evidence,
                                         const pdfAutoOutlinePageSummary& page) {
  const std::string t = normalizeAutoOutlineComparable(title);
  // An empty key is found in every string, so without this test a title that normalises to nothing
  // would pass.
  if (t.empty()) return false;
  std::string hay = page.AIInput + " " + page.Summary + " " + page.PossibleTitle;
  for (const auto& e : page.Evidence) hay += " " + e;
  const std::string h = normalizeAutoOutlineComparable(hay);
  if (h.find(t) != std::string::npos) return true;
  const std::string e = normalizeAutoOutlineComparable(evidence);
  // The same holds for empty evidence, which would otherwise match the page text and let the title
  // through.
  if (e.empty()) return false;
  return h.find(e) != std::string::npos || e.find(t) != std::string::npos || t.find(e) != std::string::npos;
}

core::Result<pdfAutoOutlineAIChunkCandidateResponse> parsePDFAutoOutlineAIChunkCandidateResponse(
    std::string_view reply) {
  return parsePDFAutoOutlineAIReply<pdfAutoOutlineAIChunkCandidateItem>(
      reply, "AI page chunk output is not strict JSON: ", readChunkItem);
}

pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIChunkCandidateItem> runPDFAutoOutlinePageChunkCandidateBatch(
    const core::Context& ctx, const pdfAutoOutlinePlanPageChunk& chunk, const pdfAutoOutlineGenerateRequest& request,
    const pdfAutoOutlineUsableSummaries& usable, pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIChunkCandidateItem> out;
  core::Json pages = core::Json::array();
  // The map is ordered, so the walk starts at the first usable page at or after StartPage and
  // sends the pages in ascending order; pages without a usable summary are simply left out.
  for (auto it = usable.lower_bound(chunk.StartPage); it != usable.end() && it->first <= chunk.EndPage; ++it) {
    const auto& s = *it->second;
    core::Json p = core::Json::object();
    p["page"] = it->first;
    p["text"] = truncateAutoOutlineText(s.AIInput, 800);
    p["summary"] = s.Summary;
    p["possibleTitle"] = s.PossibleTitle;
    p["startsNewTopic"] = s.StartsNewTopic;
    p["continuesPreviousPage"] = s.ContinuesPreviousPage;
    p["topicShiftScore"] = s.TopicShiftScore;
    p["evidence"] = s.Evidence;
    pages.push_back(std::move(p));
  }
  // With no page to show, the result is empty, without an error, and no request is sent.
  if (pages.empty()) return out;
  core::Json payload = core::Json::object();
  payload["mode"] = "page-chunk-outline-candidate-extraction";
  payload["language"] = request.Language;
  payload["pages"] = std::move(pages);
  payload["rules"] = core::Json::array();
  for (auto r : kChunkRules) payload["rules"].push_back(r);
  payload["outputSchema"] = std::string(kChunkSchema);
  auto body = encodePDFAutoOutlineAIPayload(payload);
  if (!body) {
    out.error = body.error();
    return out;
  }
  // The chunk record keeps its declared key order inside the otherwise sorted payload:
  // "chunk" sorts first, so it opens the object.
  core::OrderedJson record;
  to_json(record, chunk);  // the plan's own form of the chunk
  // The substr drops the payload's opening brace, so {"language":...} becomes
  // {"chunk":{...},"language":...}. This relies on the payload being a non-empty object encoded
  // without leading white space.
  std::string text = "{\"chunk\":" + core::EncodeJSON(record) + "," + body->substr(1);
  return sendPDFAutoOutlineAIStageRequest<pdfAutoOutlineAIChunkCandidateItem>(
      ctx, request, pdfAutoOutlineAIChatRequest(request, kChunkSystem, std::move(text), 0), limiters,
      parsePDFAutoOutlineAIChunkCandidateResponse);
}

// Items are taken in the order of the reply, and only accepted ones count towards the limits, so a
// rejected item never uses up a place. An item for a page outside the chunk, or without a usable
// summary, is dropped.
std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromChunkAIItems(
    const pdfAutoOutlinePlanPageChunk& chunk, const pdfAutoOutlineUsableSummaries& usable,
    const std::vector<pdfAutoOutlineAIChunkCandidateItem>& items) {
  std::vector<pdfAutoOutlineCandidateLine> out;
  std::unordered_map<int, int> per_page;
  int accepted = 0;
  for (const auto& item : items) {
    if (item.Page < chunk.StartPage || item.Page > chunk.EndPage) continue;
    if (accepted >= 6 || per_page[item.Page] >= 2) continue;
    auto page = usable.find(item.Page);
    if (page == usable.end()) continue;
    const std::string title = cleanAutoOutlineTitle(item.Title);
    const std::string evidence = normalizeAutoOutlineWhitespace(item.Evidence);
    if (title.empty() || !pdfAutoOutlineChunkTitleIsTraceable(title, evidence, *page->second)) continue;
    pdfAutoOutlineCandidateLine c;
    c.RawText = evidence.empty() ? title : evidence;
    c.CleanTitle = title;
    c.SourcePdfPageIndex = item.Page - 1;
    c.Source = std::string(kSourcePageChunkTopic);
    // The test needs the title and page set above, and it runs before scoring so that a refused
    // title costs no place.
    if (!isAcceptableAutoOutlineOutputTitle(title, c)) continue;
    // Anything outside (0, 1] counts as not given: 0 and 85 both become 0.62, and 85 is not read
    // as a percentage.
    double confidence = item.Confidence <= 0 || item.Confidence > 1 ? 0.62 : item.Confidence;
    // A title with a hierarchy marker or heading keyword is held between 0.70 and 0.82, others to
    // 0.74 at most. A reply of 0.9 thus gives 0.82 or 0.74.
    if (hasExplicitAutoOutlineHierarchyMarker(title) || hasAutoOutlineHeadingKeyword(title)) {
      confidence = std::min(0.82, std::max(confidence, 0.70));
    } else {
      confidence = std::min(confidence, 0.74);
    }
    // The default 0.62 gives 0.62 * 1.35 + 3.65 = 4.487. A numbered heading raised to 0.70 gets
    // 4.595 + 0.35 = 4.945. A plain title at 0.01 comes to 3.6635 and is lifted to 3.7.
    double score = confidence * 1.35 + 3.65;
    if (isAutoOutlineNumberedHeading(title)) score += 0.35;
    c.Score = roundFloat(std::clamp(score, 3.7, 5.35), 4);
    // This is the 1-based page of the PDF, one more than SourcePdfPageIndex: page 12 has index 11.
    c.PrintedPage = item.Page;
    c.LevelHint = std::clamp(item.LevelHint, 0, 4);
    c.Warnings = {std::string(kChunkWarning)};
    if (std::string reason = normalizeAutoOutlineWhitespace(item.Reason); !reason.empty()) {
      c.Warnings.push_back(truncateAutoOutlineText(reason, 80));
    }
    out.push_back(std::move(c));
    ++accepted;
    ++per_page[item.Page];
  }
  return out;
}

std::vector<pdfAutoOutlineCandidateLine> dedupePDFAutoOutlineChunkCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  std::vector<pdfAutoOutlineCandidateLine> sorted = candidates;
  // Within a page the highest score comes first, so the limit of two below keeps the best; equal
  // scores stay in the order found.
  core::StableSort(sorted, [](const auto& a, const auto& b) {
    if (a.SourcePdfPageIndex != b.SourcePdfPageIndex) return a.SourcePdfPageIndex < b.SourcePdfPageIndex;
    return a.Score > b.Score;
  });
  std::vector<pdfAutoOutlineCandidateLine> out;
  std::unordered_map<int, int> per_page;
  std::unordered_set<std::string> keys;
  for (auto& c : sorted) {
    const std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    if (c.SourcePdfPageIndex < 0 || title.empty() || per_page[c.SourcePdfPageIndex] >= 2) continue;
    const std::string key =
        fmt::format("{}:{}", c.SourcePdfPageIndex + 1, core::ToLower(normalizeAutoOutlineComparable(title)));
    // A repeated title leaves before the page count grows, so it does not take the second place
    // from a different title. The key holds the page, so the same title may stand on two pages.
    if (!keys.insert(key).second) continue;
    ++per_page[c.SourcePdfPageIndex];
    out.push_back(std::move(c));
  }
  return out;
}

pdfAutoOutlineAIStageOutput<pdfAutoOutlineCandidateLine> runPDFAutoOutlinePageChunkCandidateAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& summaries,
    const pdfAutoOutlineGenerateRequest& request, const pdfAutoOutlineBuildPlan& plan,
    pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStageOutput<pdfAutoOutlineCandidateLine> out;
  if (plan.FallbackChunks.empty() || !request.UseAI || !pdfAutoOutlineAIConfigured(request.AI)) return out;
  pdfAutoOutlineUsableSummaries usable;
  for (const auto& s : summaries) {
    // If two summaries carry the same page number, emplace keeps the first.
    if (s.Page >= 1 && pdfAutoOutlineSummaryHasUsableChunkText(s)) usable.emplace(s.Page, &s);
  }
  std::vector<const pdfAutoOutlinePlanPageChunk*> chunks;
  for (const auto& c : plan.FallbackChunks) {
    auto it = usable.lower_bound(c.StartPage);
    if (it != usable.end() && it->first <= c.EndPage) chunks.push_back(&c);
  }
  // The cut comes after chunks without usable text are gone, so these do not count: 60 usable
  // chunks give 48 requests and a warning.
  if (static_cast<int>(chunks.size()) > kAutoOutlinePageChunkMaxBatches) {
    chunks.resize(kAutoOutlinePageChunkMaxBatches);
    out.warnings.push_back(fmt::format("页块回退超过 {} 批，已先处理前 {} 批；建议先 OCR 或使用内置目录。",
                                       kAutoOutlinePageChunkMaxBatches, kAutoOutlinePageChunkMaxBatches));
  }
  if (chunks.empty()) {
    out.warnings.push_back("页块回退没有可读正文，未生成目录候选。");
    return out;
  }
  using Output = pdfAutoOutlineAIStageOutput<pdfAutoOutlineCandidateLine>;
  const auto results =
      runPDFAutoOutlineAIWorkers<Output>(ctx, chunks.size(), configuredPDFAutoOutlineAIWorkerCount(), [&](std::size_t i) {
        Output r;
        auto batch = runPDFAutoOutlinePageChunkCandidateBatch(ctx, *chunks[i], request, usable, limiters);
        r.warnings = std::move(batch.warnings);
        if (batch.error) {
          r.error = std::move(batch.error);
          return r;
        }
        r.items = pdfAutoOutlineCandidatesFromChunkAIItems(*chunks[i], usable, batch.items);
        return r;
      });
  std::vector<pdfAutoOutlineCandidateLine> found;
  for (const auto& r : results) {
    out.warnings.insert(out.warnings.end(), r.warnings.begin(), r.warnings.end());
    if (r.error) {
      // Only the first error is kept, and the loop goes on so that candidates from the other
      // chunks survive.
      if (!out.error) out.error = r.error;
      continue;
    }
    found.insert(found.end(), r.items.begin(), r.items.end());
  }
  out.items = dedupePDFAutoOutlineChunkCandidates(found);
  // Cancellation replaces an earlier chunk error, but the candidates already found are still
  // returned with it.
  if (ctx.Done()) {
    out.error = ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled)));
    return out;
  }
  out.warnings = dedupeStrings(out.warnings);
  return out;
}

}  // namespace tarnwick::outline
