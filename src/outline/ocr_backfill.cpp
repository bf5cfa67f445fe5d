/*
 * Finds pages whose text is missing or unsuitable, hands them to the OCR scheduler and polls until
 * none is outstanding. The waiting routine runs the queueing walk first, then on each poll sets
 * the text index's page counts beside the scheduler's queue snapshot. Pages still waiting beside
 * an empty queue mean a stall, answered by re-queueing and in the end by marking pages as failed,
 * which counts as finished. The PDF hash ties jobs, snapshot and cancellation together. The
 * whole_page flag widens the work from filling gaps to pages that already have a text layer.
 */
#include "outline/ocr_backfill.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/unicode.h"
#include "pdfocr/ocr_need.h"

namespace tarnwick::outline {

namespace {

constexpr int kBackfillBasePriority = 20;
constexpr int kPendingPageLimit = 64;
constexpr int kProgressStart = 26;
constexpr int kProgressSpan = 30;
constexpr int kStallGiveUp = 6;

// These answers mean the scheduler holds a job for the page, including one that was there before;
// any other answer leaves the page uncounted.
bool accepted(std::string_view answer) {
  return answer == "queued" || answer == "reprioritized" || answer == "running";
}

bool textFromOCR(std::string_view source) { return source == "ocr" || source == "hybrid"; }

pdfocr::Job backfillJob(std::string_view resource_id, std::string_view path, const pdfindex::Meta& meta, int page,
                        int priority, bool whole_page) {
  pdfocr::Job job;
  job.ResourceID = std::string(resource_id);
  job.PDFPath = std::string(path);
  job.PDFHash = meta.PDFHash;
  job.Page = page;
  job.Priority = priority;
  job.Reason = std::string(whole_page ? kAutoOutlineOCRMixedReason : kAutoOutlineOCRReason);
  job.Force = whole_page;
  return job;
}

// Snapshots and cancellation go by the hash, so a document without one is treated like one without
// pages.
bool blankDocument(const pdfindex::Meta& meta) {
  return meta.PageCount <= 0 || core::TrimSpace(meta.PDFHash).empty();
}

// Maps finished pages onto the job's 26 to 56 range: 7 of 20 adds 10.5, cut to 10, and gives 36.
// Without a total the value stays at 26.
int progressOf(int done, int total) {
  int p = kProgressStart;
  if (total > 0) p += static_cast<int>(static_cast<double>(done) * kProgressSpan / total);
  return std::clamp(p, kProgressStart, kProgressStart + kProgressSpan);
}

}  // namespace

int schedulePDFAutoOutlineOCRBackfillWithOptions(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                                 std::string_view resource_id, std::string_view path,
                                                 int base_priority, bool mark_queued, bool whole_page,
                                                 const pdfindex::Meta& meta) {
  if (blankDocument(meta) || !svc.textIndex) return 0;
  const std::string rid(resource_id);
  const std::filesystem::path file(path);
  int count = 0;
  for (int page = 1; page <= meta.PageCount && !ctx.Done(); ++page) {
    bool needs;
    if (!svc.textIndex->ProcessPage(ctx, rid, file, meta.PDFHash, page)) {
      // A page the index could not process is queued only in whole-page mode; gap filling passes
      // over it.
      needs = whole_page;
    } else {
      auto read = svc.textIndex->ReadPageTextIndex(ctx, rid, file, page);
      if (read.err) {
        needs = true;
      } else if (whole_page) {
        // Ready text that already came from OCR is not recognised again, so a repeated whole-page
        // run queues just the remaining pages.
        needs = !(textFromOCR(read.status.FinalTextSource) && read.status.OCRStatus == "ready");
      } else {
        needs = pdfocr::pdfPageNeedsOCR(read.status, read.index, meta.PDFHash);
      }
    }
    if (!needs) continue;
    // The mark comes before the job, since a worker may start at once and a later mark could
    // overwrite the state it has set.
    if (mark_queued) svc.textIndex->MarkOCRQueued(ctx, rid, file, page);
    if (accepted(pdfocr::Enqueue(svc.ocrScheduler,
                                 backfillJob(resource_id, path, meta, page, base_priority + page, whole_page)))) {
      ++count;
    }
  }
  return count;
}

core::Result<pdfAutoOutlineOCRWaitStatus> collectPDFAutoOutlineOCRWaitStatus(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, const pdfindex::Meta& meta, pdfAutoOutlineOCRWaitStatus* partial) {
  pdfAutoOutlineOCRWaitStatus status;
  if (!svc.textIndex) return core::Fail("pdf text index is not available");
  pdfindex::Service::OCRStatusResult part;
  auto r = svc.textIndex->OCRStatus(ctx, std::string(resource_id), std::filesystem::path(path), &part);
  // When the call fails, the counts gathered up to then are taken from part, so that partial is
  // filled before the error is returned.
  const pdfindex::OCRStatusSummary& s = r ? r->summary : part.summary;
  status.Ready = s.Ready;
  status.Failed = s.Failed;
  status.Pending = s.Pending + s.Queued;
  status.Processing = s.Processing;
  // The sum of the four counts, not the PDF's page count; when it is 0 the wait ends on its first
  // poll.
  status.Total = status.Ready + status.Failed + status.Pending + status.Processing;
  status.Queue = pdfocr::Snapshot(svc.ocrScheduler, meta.PDFHash);
  if (partial) *partial = status;
  if (!r) return std::unexpected(r.error());
  return status;
}

// Offers at most 64 waiting pages again, with priorities by list position instead of page number:
// a base of 20 gives 20, 21, 22 and so on. A failed listing returns 0, just as an empty one does.
int reschedulePDFAutoOutlinePendingOCRPages(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                            std::string_view resource_id, std::string_view path, int base_priority,
                                            bool whole_page, const pdfindex::Meta& meta) {
  if (!svc.textIndex) return 0;
  auto pending =
      svc.textIndex->PendingOCRPages(ctx, std::string(resource_id), std::filesystem::path(path), kPendingPageLimit);
  if (!pending) return 0;
  int count = 0;
  for (std::size_t i = 0; i < pending->pages.size() && !ctx.Done(); ++i) {
    const int priority = base_priority + static_cast<int>(i);
    if (accepted(pdfocr::Enqueue(svc.ocrScheduler,
                                 backfillJob(resource_id, path, meta, pending->pages[i], priority, whole_page)))) {
      ++count;
    }
  }
  return count;
}

// Marks up to limit pages (32 when limit is 0 or less) with the stalled error and returns how many
// marks succeeded. The PDF's remaining jobs are cancelled only if at least one page was marked,
// and after the marking.
int skipStalledPDFAutoOutlinePendingOCRPages(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                             std::string_view resource_id, std::string_view path, int limit,
                                             const pdfindex::Meta& meta) {
  if (!svc.textIndex) return 0;
  const std::string rid(resource_id);
  const std::filesystem::path file(path);
  auto pending = svc.textIndex->PendingOCRPages(ctx, rid, file, limit <= 0 ? 32 : limit);
  if (!pending) return 0;
  int count = 0;
  for (int page : pending->pages) {
    if (ctx.Done()) break;
    if (!svc.textIndex->MarkOCRError(ctx, rid, file, page, kAutoOutlineOCRStalledError).err) ++count;
  }
  if (count > 0) pdfocr::Cancel(svc.ocrScheduler, meta.PDFHash);
  return count;
}

// Failed pages count as handled: 18 ready and 2 failed of 20 are reported as 20/20 with 2 failed.
std::string formatPDFAutoOutlineOCRCompletionWarning(bool whole_page, const pdfAutoOutlineOCRWaitStatus& s) {
  if (s.Total <= 0) return "逐页检查完成，已有文本层已直接复用，无需额外 OCR。";
  if (whole_page) {
    if (s.Failed <= 0) return fmt::format("标题候选不足后已执行视觉 OCR：{}/{} 页完成。", s.Ready, s.Total);
    return fmt::format("标题候选不足后已执行视觉 OCR：{}/{} 页完成或跳过，其中 {} 页失败已跳过。", s.Ready + s.Failed,
                       s.Total, s.Failed);
  }
  if (s.Failed <= 0) {
    return fmt::format("已有文本层已直接复用；仅对待补页执行 OCR 并合并结果：{}/{} 页完成。", s.Ready, s.Total);
  }
  return fmt::format("已有文本层已直接复用；仅对待补页执行 OCR 并合并结果：{}/{} 页完成或跳过，其中 {} 页失败已跳过。",
                     s.Ready + s.Failed, s.Total, s.Failed);
}

core::Result<pdfAutoOutlineOCRWaitStatus> runPDFAutoOutlineOCRBackfillAndWait(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, pdfAutoOutlineJob& job,
    std::string_view resource_id, std::string_view path, bool whole_page, const pdfindex::Meta& meta,
    pdfAutoOutlineOCRBackfillOptions options) {
  if (blankDocument(meta)) return pdfAutoOutlineOCRWaitStatus{};
  // Call this only once the context has ended, because it dereferences ctx.Err().
  const auto cancelled = [&]() -> core::Error {
    pdfocr::Cancel(svc.ocrScheduler, meta.PDFHash);
    return *ctx.Err();
  };
  job.setProgress("running-ocr", kProgressStart,
                  whole_page ? "标题候选不可靠，正在按页执行视觉 OCR..." : "正在逐页检查文本层，只对缺失页补充 OCR...");
  schedulePDFAutoOutlineOCRBackfillWithOptions(svc, ctx, resource_id, path, kBackfillBasePriority, true, whole_page,
                                               meta);
  auto nextTick = std::chrono::steady_clock::now() + options.poll;
  int stalls = 0;
  pdfAutoOutlineOCRWaitStatus latest;
  for (;;) {
    if (ctx.Done()) return std::unexpected(cancelled());
    auto collected = collectPDFAutoOutlineOCRWaitStatus(svc, ctx, resource_id, path, meta, &latest);
    // A read cut short by the context's end is that end, and leaves no OCR behind.
    if (!collected && ctx.Done()) return std::unexpected(cancelled());
    if (!collected) return std::unexpected(collected.error());
    latest = *collected;
    const int done = latest.Ready + latest.Failed;
    const int progress = progressOf(done, latest.Total);
    std::string message = latest.Failed > 0
                              ? fmt::format("正在按页补充 OCR：{}/{} 页完成或跳过，其中 {} 页失败已跳过", done,
                                            latest.Total, latest.Failed)
                              : fmt::format("正在按页补充 OCR：{}/{} 页完成或跳过", done, latest.Total);
    if (latest.Queue.MaxWorkers > 1) message += fmt::format("，{} 个并行线程", latest.Queue.MaxWorkers);
    job.setOCRProgress(progress, message, latest);

    // Pages are outstanding but the scheduler has nothing queued or running for this hash, so
    // polling alone would not finish them.
    const bool stalled = (latest.Pending > 0 || latest.Processing > 0) && latest.Queue.Queued == 0 &&
                         latest.Queue.Running == 0;
    if (!stalled) {
      stalls = 0;
    } else {
      // Re-queue on the 1st, 3rd and 6th stalled poll; give the pages up on the 6th.
      if (stalls == 0 || stalls % 3 == 2) {
        const int n =
            reschedulePDFAutoOutlinePendingOCRPages(svc, ctx, resource_id, path, kBackfillBasePriority, whole_page, meta);
        if (n > 0) job.setOCRProgress(progress, message + fmt::format("，已重新排队 {} 页", n), latest);
      }
      // A round gives up at most 64 pages and the count then starts again, so 150 stuck pages take
      // three rounds of six stalled polls.
      if (++stalls >= kStallGiveUp) {
        const int skipped = skipStalledPDFAutoOutlinePendingOCRPages(svc, ctx, resource_id, path, kPendingPageLimit, meta);
        if (skipped > 0) {
          if (auto again = collectPDFAutoOutlineOCRWaitStatus(svc, ctx, resource_id, path, meta)) latest = *again;
          job.setOCRProgress(progress, fmt::format("OCR 队列无进展，已跳过 {} 页并继续生成目录", skipped), latest);
        }
        stalls = 0;
      }
    }
    // done was taken before any skipping above, so pages given up in this pass are counted on the
    // next poll.
    if (latest.Total <= 0 || done >= latest.Total) break;
    // Ticks follow a fixed schedule, not the end of the work: with the default 850 ms, a poll that
    // took 300 ms waits 550 ms more, and one that overran goes on without waiting.
    const auto wait = nextTick - std::chrono::steady_clock::now();
    nextTick += options.poll;
    if (wait > wait.zero() && ctx.WaitFor(wait)) return std::unexpected(cancelled());
  }
  return latest;
}

}  // namespace tarnwick::outline
