/*
 * Runs one automatic outline job for a PDF, from reading the document's hash to handing a draft to
 * the job. Candidate lines come from the bookmarks, else from contents pages, else from headings;
 * a thin heading set can be helped by OCR, page summaries and page chunks. Rules turn the lines
 * into outline items, AI results are merged in where AI is configured, and the items are then
 * validated, refined and located. The stages share the members of one run object, where
 * candidates_ and source_ decide which stage comes next. Apart from the heading assessment, a step
 * that returns false has already set the job's terminal state, so its caller just returns.
 */
#include "outline/pipeline.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>

#include "core/time_format.h"
#include "core/unicode.h"
#include "outline/ai_correction.h"
#include "outline/ai_page_summaries.h"
#include "outline/ai_title_list.h"
#include "outline/build_plan.h"
#include "outline/candidates.h"
#include "outline/heading_candidates.h"
#include "outline/locating.h"
#include "outline/ocr_backfill.h"
#include "outline/output_titles.h"
#include "outline/page_lines.h"
#include "outline/page_chunks.h"
#include "outline/page_summaries.h"
#include "outline/refinement.h"
#include "outline/rule_outline.h"
#include "outline/style_profile.h"
#include "outline/summary_candidates.h"
#include "outline/toc_pages.h"
#include "outline/validation.h"
#include "outline/work_files.h"

namespace tarnwick::outline {

namespace {

using Candidates = std::vector<pdfAutoOutlineCandidateLine>;

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Pages 3 and 4 give "pages": [3, 4]; no pages give an empty array, so the key is there either
// way.
core::OrderedJson tocPagesFile(std::string_view cache_key, const std::vector<int>& pages) {
  core::OrderedJson j = core::OrderedJson::object();
  j["cacheKey"] = std::string(cache_key);
  j["pages"] = pages.empty() ? core::OrderedJson::array() : core::OrderedJson(pages);
  return j;
}

// list_key names the array: "lines" for contents lines, "items" for heading candidates.
core::OrderedJson candidatesFile(const char* list_key, std::string_view cache_key, const Candidates& list) {
  core::OrderedJson j = core::OrderedJson::object();
  j["cacheKey"] = std::string(cache_key);
  // Set before the loop so that an empty list still leaves an array; pushing alone would leave the
  // key out.
  j[list_key] = core::OrderedJson::array();
  for (const auto& c : list) j[list_key].push_back(c);
  return j;
}

// {"items", "resourceId", "version"}: a map, its keys in byte order.
template <class T>
core::OrderedJson versionedList(std::string_view resource_id, const std::vector<T>& items) {
  core::OrderedJson j = core::OrderedJson::object();
  // The order of the keys is the order of these assignments, so a new key has to be inserted at
  // its sorted place, not added at the end.
  j["items"] = core::OrderedJson::array();
  for (const auto& item : items) j["items"].push_back(item);
  j["resourceId"] = std::string(resource_id);
  j["version"] = std::string(kAutoOutlineDetectorVersion);
  return j;
}

// T needs a to_json overload for this JSON type that argument-dependent lookup can find.
template <class T>
core::OrderedJson asJSON(const T& value) {
  core::OrderedJson j;
  to_json(j, value);
  return j;
}

// Takes the services by value: the caller's copy keeps its own pageLines, and the run gets a
// fresh, empty cache in its place.
pdfAutoOutlineServices withPageCache(pdfAutoOutlineServices svc) {
  svc.pageLines = std::make_shared<pdfAutoOutlinePageLinesCache>();
  return svc;
}

// One run's state; the steps below follow the job's stages in order.
class outlineRun {
 public:
  // job, request and ai are kept as references and must outlive the run. Members are initialised
  // in the order they are declared, so svc_ has its page cache before loader_ is built from it;
  // moving loader_ above svc_ would break that.
  outlineRun(const pdfAutoOutlineServices& svc, pdfAutoOutlineJob& job, std::string_view resource_id,
             const std::filesystem::path& file, const pdfAutoOutlineGenerateRequest& request,
             const pdfAutoOutlineAIStages& ai)
      : svc_(withPageCache(svc)),
        job_(job),
        ctx_(job.context()),
        rid_(resource_id),
        path_(file.string()),
        req_(request),
        ai_(ai),
        loader_(pdfAutoOutlinePageLinesLoaderFor(svc_)) {}

  void run();

 private:
  // True only if the request asks for AI and its settings are complete. Whether a particular stage
  // function is set is tested separately where it is called.
  bool aiUsable() const { return req_.UseAI && pdfAutoOutlineAIConfigured(req_.AI); }
  // Either sign is enough: a stage may report some other error because the context ended under it,
  // and that should still end the job as cancelled, not as failed.
  bool cancelled(const core::Error& err) const { return ctx_.Done() || err.Has(core::kCancelled); }
  // Like failed(), this only records the outcome; the caller still has to leave the run itself.
  void canceled() { job_.setTerminal(kJobCanceled, kJobCanceled, 100, "已取消", nullptr, std::nullopt); }
  void failed(std::string_view message, std::string error) {
    job_.setTerminal(kJobFailed, kJobFailed, 100, message, nullptr, std::move(error));
  }
  // Has to follow every change to the list: it joins wrapped lines, post-processes the result for
  // the current source_ and numbers it anew.
  void refresh() {
    candidates_ = postProcessPDFAutoOutlineCandidates(mergePDFAutoOutlineWrappedCandidates(candidates_), pageCount_,
                                                      source_);
    // LineIndex is the position plus one, so the first candidate is 1 and the numbers have no gaps
    // after lines were joined or dropped.
    for (std::size_t i = 0; i < candidates_.size(); ++i) candidates_[i].LineIndex = static_cast<int>(i) + 1;
  }
  void writeCandidateCaches() { writePDFAutoOutlineCandidateCaches(hash_, cacheKey_, candidates_); }
  // Refreshes the list and writes its caches; a heading set is then assessed (its reasons
  // become warnings). False when a heading set was refused.
  bool refreshAndAssess() {
    refresh();
    // Written before the assessment, so the caches hold the list even when it is then refused.
    writeCandidateCaches();
    // Bookmarks and contents lines are taken as they are, even when the list is empty; only
    // headings can be refused.
    if (source_ != kSelectedHeadings) return true;
    auto assessed = assessPDFAutoOutlineHeadingCandidateSet(candidates_, pageCount_);
    append(warnings_, assessed.reasons);
    return assessed.accepted;
  }
  // Contents pages; false when the job ended (cancelled).
  bool detectContents(std::string_view failure_prefix) {
    auto toc = detectPDFAutoOutlineTOCPages(svc_, ctx_, rid_, path_, pageCount_);
    // Stays empty when detection fails for a reason other than cancellation: the job goes on with
    // a warning, both files are written with empty lists, and the caller falls through to
    // headings. A true result therefore doesn't mean that contents pages were found; callers test
    // tocLines_.
    pdfAutoOutlineTOCDetection found;
    if (toc) {
      found = std::move(*toc);
    } else if (cancelled(toc.error())) {
      canceled();
      return false;
    } else {
      warnings_.push_back(std::string(failure_prefix) + toc.error().text());
    }
    // Replaced on failure too, so the second call, after OCR, leaves nothing of the first.
    tocPages_ = found.pages;
    tocLines_ = std::move(found.candidates);
    (void)writePDFAutoOutlineCacheJSON(hash_, "toc-pages.json", tocPagesFile(cacheKey_, tocPages_));
    (void)writePDFAutoOutlineCacheJSON(hash_, "toc-lines.json", candidatesFile("lines", cacheKey_, tocLines_));
    return true;
  }
  // Heading candidates; false when the job ended.
  bool extractHeadings(bool allow_ocr, std::string_view failure_message) {
    auto headings = extractPDFAutoOutlineHeadingCandidates(svc_, ctx_, rid_, path_, allow_ocr, meta_);
    // Unlike a failed contents scan, a failed heading scan ends the job.
    if (!headings) {
      if (cancelled(headings.error())) {
        canceled();
      } else {
        failed(failure_message, headings.error().text());
      }
      return false;
    }
    (void)writePDFAutoOutlineCacheJSON(hash_, "heading-candidates.json",
                                       candidatesFile("items", cacheKey_, headings->candidates));
    // Moved only after the cache file above was made from it.
    candidates_ = std::move(headings->candidates);
    source_ = std::string(kSelectedHeadings);
    needsOCR_ = headings->needOCR;
    return true;
  }
  // Depends on source_, candidates_ and summaries_, so it is called again once page chunks have
  // changed the first two. The same JSON goes to the index files, kept by resource, and the cache
  // files, kept by document hash.
  void writeBuildPlan() {
    plan_ = buildPDFAutoOutlineBuildPlan(pageCount_, source_, candidates_, summaries_, 10);
    plan_.ResourceID = rid_;
    const auto j = asJSON(plan_);
    (void)writePDFAutoOutlineIndexJSON(rid_, "build-plan.json", j);
    (void)writePDFAutoOutlineCacheJSON(hash_, "build-plan.json", j);
  }
  // index is null for the draft that asks for OCR; its confidence and low-confidence count then
  // keep their defaults. The pointer is used only during the call.
  std::shared_ptr<pdfAutoOutlineDraft> draft(bool need_ocr, std::vector<pdfAutoOutlineDraftItem> items,
                                             std::vector<std::string> warnings, const pdfAutoOutlineIndex* index) {
    auto d = std::make_shared<pdfAutoOutlineDraft>();
    d->CacheKey = cacheKey_;
    d->ResourceID = rid_;
    d->DocHash = d->PDFRevision = hash_;
    d->PageCount = pageCount_;
    d->NeedOCR = need_ocr;
    d->Source = source_;
    if (index) {
      d->Confidence = index->Confidence;
      d->LowConfidenceNodeCount = index->LowConfidenceNodeCount;
    }
    d->Items = std::move(items);
    d->Warnings = std::move(warnings);
    d->CreatedAt = core::FormatRFC3339Nano(core::Now(), /*utc=*/true);
    return d;
  }
  bool backfill();
  void topUpFromSummaries();
  bool pageChunkFallback();
  std::vector<pdfAutoOutlineAIItem> organise();

  // The caller's services with a page-lines cache of this run: every stage after the first
  // reads a page's lines from memory.
  const pdfAutoOutlineServices svc_;
  pdfAutoOutlineJob& job_;
  const core::Context ctx_;
  const std::string rid_;
  const std::string path_;
  const pdfAutoOutlineGenerateRequest& req_;
  const pdfAutoOutlineAIStages& ai_;
  const pdfAutoOutlinePageLinesLoader loader_;

  pdfindex::Meta meta_;
  // Selects the cache files, while the index files go by rid_.
  std::string hash_;
  int pageCount_ = 0;
  std::string cacheKey_;
  // Bookmark candidates before refresh() joins or drops any; 0 when the PDF has none.
  int builtinCount_ = 0;
  std::vector<int> tocPages_;
  Candidates tocLines_;
  // The working list. Empty means that there is nothing to build from: first a reason to try OCR,
  // later the end of the job.
  Candidates candidates_;
  // Where the list came from. It keeps its value when the list is refused and cleared, and that is
  // how later steps still know they are on the heading path.
  std::string source_;
  // Set by the heading scan, or when a heading set is refused and OCR is allowed. If it still
  // holds when no candidates are left, the job ends asking for OCR instead of failing.
  bool needsOCR_ = false;
  bool ocrRan_ = false;
  // Grows through all stages and may hold repeats; the contents source record and the finished
  // draft get a deduplicated copy.
  std::vector<std::string> warnings_;
  std::vector<pdfAutoOutlinePageSummary> summaries_;
  pdfAutoOutlineBuildPlan plan_;
};

// The OCR back-fill and the second look at the document after it; false when the job ended.
bool outlineRun::backfill() {
  // needsOCR_ becomes true only on the heading path, so source_ is the heading source on entry and
  // this is true.
  const bool whole_page = source_ == kSelectedHeadings;
  auto status = runPDFAutoOutlineOCRBackfillAndWait(svc_, ctx_, job_, rid_, path_, whole_page, meta_);
  if (!status) {
    if (cancelled(status.error())) {
      // The scheduler is told to cancel this document's OCR only when the job was cancelled, not
      // when OCR failed.
      pdfocr::Cancel(svc_.ocrScheduler, hash_);
      canceled();
    } else {
      failed("自动 OCR 失败", status.error().text());
    }
    return false;
  }
  warnings_.push_back(formatPDFAutoOutlineOCRCompletionWarning(whole_page, *status));
  // Single failed pages don't end the job; 2 failed pages just add a warning with that number.
  if (status->Failed > 0) warnings_.push_back(fmt::format("{} 页 OCR 失败；生成目录时已跳过这些页面。", status->Failed));
  ocrRan_ = true;
  // The recognised text replaces what was read before.
  svc_.pageLines->clear();
  job_.setProgress("detecting-toc-pages", 58, "OCR 完成，重新检测目录页...");
  candidates_.clear();
  if (!detectContents("OCR 后检测目录页失败：")) return false;
  if (!tocLines_.empty()) {
    job_.setProgress("extracting-candidate-lines", 62, "提取 OCR 目录行...");
    candidates_ = tocLines_;
    source_ = std::string(kSelectedTOC);
    // The contents lines now serve as the source, so a list that ends up empty later is a failure
    // and not another request for OCR.
    needsOCR_ = false;
  } else {
    job_.setProgress("extracting-candidate-lines", 62, "提取 OCR 标题候选...");
    // OCR has just run, so the scan is told not to use it. Its needOCR answer replaces the one
    // from before.
    if (!extractHeadings(false, "OCR 后提取标题候选失败")) return false;
  }
  // There is no second retry: a set refused here is cleared, and the result is still true so that
  // summaries and page chunks get their turn.
  if (!refreshAndAssess()) {
    warnings_.push_back("OCR 后标题候选仍不足以构建可靠目录，继续尝试页摘要/页块回退。");
    candidates_.clear();
  }
  return true;
}

// New topics and details that the AI page summaries name and the headings missed.
void outlineRun::topUpFromSummaries() {
  auto topics = pdfAutoOutlineCandidatesFromPageSummaries(summaries_, candidates_, pageCount_);
  // Needs the topics found just before, so the two calls can't be swapped.
  auto details = pdfAutoOutlineDetailCandidatesFromPageSummaries(summaries_, candidates_, topics, pageCount_);
  // Leaves the list, its numbering and its caches untouched.
  if (topics.empty() && details.empty()) return;
  candidates_.insert(candidates_.end(), topics.begin(), topics.end());
  candidates_.insert(candidates_.end(), details.begin(), details.end());
  refresh();
  // The counts in these two warnings are those of the added lines, taken before refresh() joined
  // or dropped any.
  if (!topics.empty()) {
    warnings_.push_back(fmt::format(
        "页摘要补充了 {} 个新主题候选；这些候选会以低置信度进入草稿，需人工复核。", topics.size()));
  }
  if (!details.empty()) {
    warnings_.push_back(fmt::format(
        "页摘要补充了 {} 个细分目录候选；这些候选会作为子级目录进入草稿，需人工复核。", details.size()));
  }
  writeCandidateCaches();
  auto assessed = assessPDFAutoOutlineHeadingCandidateSet(candidates_, pageCount_);
  append(warnings_, assessed.reasons);
  // Unlike the earlier assessments, a refusal here doesn't clear the list; the build plan made
  // next decides whether page chunks are needed.
  if (!assessed.accepted) warnings_.push_back("页摘要补充后候选覆盖仍不足，继续进入页块正文回退。");
}

// The page-chunk fallback of a thin heading set; false when the job ended.
bool outlineRun::pageChunkFallback() {
  if (aiUsable() && ai_.pageChunks) {
    job_.setProgress("extracting-page-chunks", 64, "按页块提取章节起点...");
    auto r = ai_.pageChunks(ctx_, summaries_, req_, plan_);
    append(warnings_, r.warnings);
    // An error and items can come together: unless the job was cancelled, the error becomes a
    // warning and the items are still used.
    if (r.error) {
      if (cancelled(*r.error)) {
        canceled();
        return false;
      }
      warnings_.push_back("AI 页块候选提取失败，已保留现有候选：" + friendlyPDFAutoOutlineAIError(*r.error));
    }
    if (!r.items.empty()) {
      const std::size_t added = r.items.size();
      candidates_.insert(candidates_.end(), r.items.begin(), r.items.end());
      refresh();
      auto has = [&](std::string_view s) {
        return std::any_of(candidates_.begin(), candidates_.end(), [&](const auto& c) { return c.Source == s; });
      };
      // Judged on the refreshed list. One heading, contents line or bookmark left beside the chunk
      // lines gives the combined source; summary topics don't count, so 3 of them plus 5 chunk
      // lines give the page-chunk source alone.
      source_ = has(kSourceHeadingCandidate) || has(kSourceTOCLine) || has(kSourceBuiltinOutline)
                    ? std::string(kSelectedHeadingsPageChunks)
                    : std::string(kSelectedPageChunks);
      warnings_.push_back(fmt::format("页块正文回退补充了 {} 个可追溯章节候选。", added));
      writeCandidateCaches();
      // The plan made before the fallback describes the old list and source.
      writeBuildPlan();
    }
  } else if (req_.UseAI && !pdfAutoOutlineAIConfigured(req_.AI)) {
    warnings_.push_back("标题候选覆盖不足，但未配置可用 AI 参数，无法执行页块正文回退。");
  }
  // Asked even if the AI stage didn't run. If the list is still too thin, it and its caches are
  // emptied, and run() then ends with a request for OCR or a failure.
  auto again = shouldRunPDFAutoOutlinePageChunkFallback(source_, candidates_, pageCount_);
  if (again.needed) {
    append(warnings_, again.warnings);
    warnings_.push_back("页块回退后候选覆盖仍不足，已停止生成低质量目录。");
    writePDFAutoOutlineCandidateCaches(hash_, cacheKey_, {});
    candidates_.clear();
  }
  return true;
}

// The rule outline with the title-list AI merged in.
std::vector<pdfAutoOutlineAIItem> outlineRun::organise() {
  // The rule items are the base that stays in place whenever the AI stage fails or nothing of its
  // answer passes validation.
  auto rules = organizePDFAutoOutlineByRules(candidates_, req_.MaxLevel);
  std::vector<pdfAutoOutlineAIItem> items = rules.items;
  if (aiUsable() && ai_.titleList) {
    auto r = ai_.titleList(ctx_, candidates_, req_);
    if (r.error) {
      warnings_.push_back("AI 标题列表组织失败，已保留规则目录骨架：" + friendlyPDFAutoOutlineAIError(*r.error));
    } else {
      auto valid = validatePDFAutoOutlineAIItems(r.items, candidates_, req_.MaxLevel, pageCount_, true);
      append(warnings_, valid.warnings);
      if (!valid.items.empty()) {
        // Valid AI items first correct the rule items; those the merge left out are then appended,
        // and levels are repaired last, over the whole list.
        items = appendMissingPDFAutoOutlineAIItems(mergePDFAutoOutlineAgentCorrections(rules.items, valid.items),
                                                   valid.items);
        items = repairPDFAutoOutlineAIItemLevelsByGlobalSignals(items, req_.MaxLevel);
        // The stage's own warnings are kept only when its items were used; those from validation
        // are kept in either case.
        append(warnings_, r.warnings);
      } else {
        warnings_.push_back("AI 标题列表结果校验为空，已保留规则目录骨架。");
      }
    }
  } else if (req_.UseAI && !pdfAutoOutlineAIConfigured(req_.AI)) {
    warnings_.push_back("未配置可用 AI 参数，已使用程序规则整理候选行。");
  }
  append(warnings_, rules.warnings);
  return items;
}

// Each early return comes after a terminal state was set, here or in the step that returned false;
// a new exit has to do the same or the job would stay unfinished.
void outlineRun::run() {
  job_.setProgress("preparing-outline-title", 6, "准备目录标题...");
  if (!svc_.textIndex || !svc_.engine) return failed("读取 PDF 信息失败", "pdf services unavailable");
  auto meta = svc_.textIndex->EnsureDocument(ctx_, rid_, path_);
  if (!meta) return failed("读取 PDF 信息失败", meta.error().text());
  meta_ = std::move(*meta);
  hash_ = meta_.PDFHash;
  pageCount_ = meta_.PageCount;
  job_.setPDFHash(hash_);
  auto info = svc_.engine->GetDocumentInfo(rid_, path_);
  if (!info) return failed("读取 PDF 信息失败", info.error().text());
  // Must be set before the first cache file is written, since those files carry it.
  cacheKey_ = pdfAutoOutlineCacheKey(hash_);

  candidates_ = pdfAutoOutlineCandidatesFromBookmarks(info->Outline, pageCount_);
  builtinCount_ = static_cast<int>(candidates_.size());
  if (!candidates_.empty()) {
    warnings_.push_back(
        "检测到 PDF 内置目录，已优先作为自动目录候选；生成结果只写入草稿，不覆盖 PDF 原始目录或用户自定义目录。");
    // Bookmarks make the contents scan unnecessary, but its two files are still written, with
    // empty lists, under this run's key.
    job_.setProgress("extracting-candidate-lines", 25, "清洗内置目录...");
    (void)writePDFAutoOutlineCacheJSON(hash_, "toc-pages.json", tocPagesFile(cacheKey_, {}));
    (void)writePDFAutoOutlineCacheJSON(hash_, "toc-lines.json", candidatesFile("lines", cacheKey_, {}));
    source_ = std::string(kSelectedBuiltinOutline);
  } else {
    job_.setProgress("detecting-toc-pages", 14, "检测目录页...");
    if (!detectContents("检测目录页失败：")) return;
    if (!tocLines_.empty()) {
      job_.setProgress("extracting-candidate-lines", 25, "提取候选目录行...");
      candidates_ = tocLines_;
      source_ = std::string(kSelectedTOC);
    } else {
      job_.setProgress("extracting-candidate-lines", 25, "提取标题候选...");
      if (!extractHeadings(req_.UseOCRIfNeeded, "提取标题候选失败")) return;
    }
  }
  if (!refreshAndAssess()) {
    if (req_.UseOCRIfNeeded) {
      warnings_.push_back("标题候选质量不足，疑似只命中封面、页眉或局部图片文字，已转入整页视觉 OCR 后重试。");
      // Forces the back-fill below even if the heading scan itself didn't ask for OCR. Without
      // permission for OCR the scan's own answer stands.
      needsOCR_ = true;
    } else {
      warnings_.push_back("标题候选质量不足且未启用 OCR，已暂停使用低质量标题候选，继续尝试页摘要/页块回退。");
    }
    candidates_.clear();
  }
  // backfill() comes last in the test, so it runs only when the list is empty and OCR is both
  // needed and allowed; a return here means that it ended the job.
  if (candidates_.empty() && needsOCR_ && req_.UseOCRIfNeeded && !backfill()) return;

  auto summaries =
      buildPDFAutoOutlinePageSummaries(ctx_, rid_, path_, pageCount_, req_, candidates_, loader_, ai_.pageSummaries);
  summaries_ = std::move(summaries.summaries);
  append(warnings_, summaries.warnings);
  // Bookmarks and contents lines are not topped up.
  if (source_ == kSelectedHeadings) topUpFromSummaries();

  // Comes before the fallback, which is chosen by the plan and hands it to the AI stage.
  writeBuildPlan();
  if (plan_.NeedsPageChunkFallback && !pageChunkFallback()) return;

  (void)writePDFAutoOutlineIndexJSON(rid_, "heading-candidates.json", versionedList(rid_, candidates_));
  (void)writePDFAutoOutlineIndexJSON(rid_, "style-profile.json",
                                     asJSON(buildPDFAutoOutlineStyleProfile(rid_, candidates_)));
  (void)writePDFAutoOutlineIndexJSON(rid_, "page-summaries.json", versionedList(rid_, summaries_));

  // An empty list ends in one of two ways: with needsOCR_ the job gets an empty draft marked as
  // needing OCR, otherwise it fails, and ocrRan_ only picks the wording.
  if (candidates_.empty()) {
    if (!needsOCR_) {
      return failed(ocrRan_ ? "OCR 完成后仍没有提取到候选目录行" : "没有提取到候选目录行",
                    "no outline candidates found");
    }
    warnings_.push_back("PDF 没有可用文字层，需要先 OCR；未伪造目录。");
    auto d = draft(true, {}, warnings_, nullptr);
    (void)writePDFAutoOutlineCacheJSON(hash_, kAutoOutlineDraftFile, asJSON(*d));
    const auto index = buildPDFAutoOutlineIndex(rid_, source_, {}, warnings_);
    (void)writePDFAutoOutlineIndexJSON(rid_, "outline.json", asJSON(index));
    job_.setTerminal(kJobNeedsOCR, kJobCompleted, 100, "需要 OCR 后才能生成目录", std::move(d), std::nullopt);
    return;
  }

  job_.setProgress("creating-outline-framework", 68, "创建大纲框架...");
  std::vector<pdfAutoOutlineAIItem> items = organise();

  job_.setProgress("filling-outline-details", 76, "填充详细内容...");
  auto valid = validatePDFAutoOutlineAIItems(items, candidates_, req_.MaxLevel, pageCount_, req_.UseAI);
  append(warnings_, valid.warnings);
  if (valid.items.empty()) return failed("候选目录校验后为空", "validated outline is empty");
  items = std::move(valid.items);

  if (aiUsable() && ai_.agentCorrection) {
    auto r = ai_.agentCorrection(ctx_, candidates_, summaries_, req_, items);
    if (r.error) {
      warnings_.push_back("AI 全局修正失败，已保留当前目录骨架：" + friendlyPDFAutoOutlineAIError(*r.error));
    } else {
      auto corrected = validatePDFAutoOutlineAIItems(r.items, candidates_, req_.MaxLevel, pageCount_, true);
      append(warnings_, corrected.warnings);
      append(warnings_, r.warnings);
      // If nothing passes validation, items stays as it was before the correction.
      if (!corrected.items.empty()) {
        items = repairPDFAutoOutlineAIItemLevelsByGlobalSignals(mergePDFAutoOutlineAgentCorrections(items, corrected.items),
                                                                req_.MaxLevel);
      }
    }
  }

  items = restorePDFAutoOutlineProgramSkeleton(items, candidates_, req_.MaxLevel);
  items = applyPDFAutoOutlineDocumentTreeStrategy(items, candidates_, pageCount_, req_.Language, req_.MaxLevel);
  // Taken after the skeleton and tree steps, so only what the refinement removes is reported: 42
  // items before and 39 after give 3. The comparison below also keeps the unsigned subtraction
  // from wrapping.
  const std::size_t before = items.size();
  items = refinePDFAutoOutlineFinalAIItems(items, candidates_, req_.MaxLevel);
  if (items.empty()) return failed("最终目录过滤后为空", "refined outline is empty");
  if (items.size() < before) {
    warnings_.push_back(fmt::format("已过滤 {} 个重复、泛化或过细的目录项。", before - items.size()));
  }

  job_.setProgress("validating-page-numbers", 84, "校验页码...");
  auto map = buildPDFAutoOutlinePageNumberMap(ctx_, rid_, path_, pageCount_, req_.PageCalibration, candidates_,
                                              cacheKey_, loader_);
  append(warnings_, map.warnings);
  (void)writePDFAutoOutlineCacheJSON(hash_, "page-number-map.json", asJSON(map.map));

  pdfAutoOutlineTOCSource toc;
  toc.ResourceID = rid_;
  toc.Mode = req_.Mode;
  toc.BuiltinCount = builtinCount_;
  toc.TOCPages = tocPages_;
  // Counts the lines that survived in candidates_, not those first found. Summary topics, summary
  // details and chunk topics count as headings: 5 headings, 2 topics and 1 chunk topic give 8.
  // Bookmarks are left to BuiltinCount.
  for (const auto& c : candidates_) {
    if (c.Source == kSourceTOCLine) ++toc.TOCLineCount;
    if (c.Source == kSourceHeadingCandidate || c.Source == kSourcePageSummaryTopic ||
        c.Source == kSourcePageSummaryDetail || c.Source == kSourcePageChunkTopic) {
      ++toc.HeadingCount;
    }
  }
  toc.PageNumberMap = map.map;
  toc.SelectedSource = source_;
  toc.Warnings = dedupeStrings(warnings_);
  (void)writePDFAutoOutlineIndexJSON(rid_, "toc-source.json", asJSON(toc));

  job_.setProgress("locating-heading-position", 92, "定位标题位置...");
  // Takes items and the page map by move, so the map's file and the copy in the contents source
  // record have to be made before this.
  pdfAutoOutlineLocateInput input{std::move(items), candidates_, std::move(map.map), req_.UseAI};
  auto located = attachPDFAutoOutlineSectionSummaries(
      locatePDFAutoOutlineItems(ctx_, rid_, path_, pageCount_, source_, input, loader_), summaries_);
  if (located.empty()) return failed("定位后目录为空", "located outline is empty");

  const auto warnings = dedupeStrings(warnings_);
  // Built while located still holds the items; the next line moves them into the draft, which also
  // reads its confidence from this index.
  const auto index = buildPDFAutoOutlineIndex(rid_, source_, located, warnings);
  auto d = draft(false, std::move(located), warnings, &index);
  (void)writePDFAutoOutlineCacheJSON(hash_, kAutoOutlineDraftFile, asJSON(*d));
  (void)writePDFAutoOutlineIndexJSON(rid_, "outline.json", asJSON(index));
  // Comes after the draft and index files are written, so whoever sees the job completed doesn't
  // get ahead of them. Errors from those writes are ignored; the job gets the draft in memory
  // regardless.
  job_.setTerminal(kJobCompleted, kJobCompleted, 100, "完成", std::move(d), std::nullopt);
}

}  // namespace

// The hash "ab" gives "ab:ab:" followed by the detector, prompt and OCR versions. A change to any
// of them gives a new key, so files made under the old versions can be told apart.
std::string pdfAutoOutlineCacheKey(std::string_view pdf_hash) {
  return fmt::format("{}:{}:{}:{}:{}", pdf_hash, pdf_hash, kAutoOutlineDetectorVersion, kAutoOutlineAIPromptVersion,
                     kAutoOutlineOCRVersion);
}

// The functions keep a reference to the registry, which must outlive them and every copy of them;
// all four stages share its limiters.
pdfAutoOutlineAIStages pdfAutoOutlineAIStagesFor(pdfAutoOutlineAILimiterRegistry& limiters) {
  pdfAutoOutlineAIStages s;
  s.pageSummaries = [&limiters](const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& rule,
                                const pdfAutoOutlineGenerateRequest& request) {
    return enhancePDFAutoOutlinePageSummariesWithAI(ctx, rule, request, limiters);
  };
  s.pageChunks = [&limiters](const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& summaries,
                             const pdfAutoOutlineGenerateRequest& request, const pdfAutoOutlineBuildPlan& plan) {
    return runPDFAutoOutlinePageChunkCandidateAI(ctx, summaries, request, plan, limiters);
  };
  s.titleList = [&limiters](const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                            const pdfAutoOutlineGenerateRequest& request) {
    return runPDFAutoOutlineTitleListAI(ctx, candidates, request, limiters);
  };
  s.agentCorrection = [&limiters](const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                  const std::vector<pdfAutoOutlinePageSummary>& summaries,
                                  const pdfAutoOutlineGenerateRequest& request,
                                  const std::vector<pdfAutoOutlineAIItem>& items) {
    return runPDFAutoOutlineAgentCorrection(ctx, candidates, summaries, request, items, limiters);
  };
  return s;
}

// Runs the whole job before returning and reports only through job. An empty pageChunks, titleList
// or agentCorrection function in ai just skips that stage.
void runPDFAutoOutlineJob(const pdfAutoOutlineServices& svc, pdfAutoOutlineJob& job, std::string_view resource_id,
                          const std::filesystem::path& file, const pdfAutoOutlineGenerateRequest& request,
                          const pdfAutoOutlineAIStages& ai) {
  outlineRun(svc, job, resource_id, file, request, ai).run();
}

}  // namespace tarnwick::outline
