/*
 * Carries one page from the queue to stored text: runPDFOCRJob checks the gate, prepares the page,
 * tries a stored result and only then recognizes and stores. Preparation goes through a single
 * slot shared by the process, so pages are indexed and rendered one at a time, while recognition
 * runs outside it. The metadata built from the image hash, engine, version and DPI serves both the
 * lookup and the store. An error goes back to the scheduler, whose handler records it; success can
 * also mean that nothing had to be done.
 */
#include "pdfocr/page_job.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "core/unicode.h"
#include "ocr/layout/ocr_regions.h"
#include "ocr/layout/page_layout.h"
#include "ocr/layout/paddle_layout.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_pipeline.h"
#include "pdfindex/cache.h"
#include "pdfindex/text_index_db.h"
#include "pdfocr/ocr_items.h"

namespace tarnwick::pdfocr {

namespace {

using namespace std::chrono_literals;

// The process's one page-preparation slot.
class preparationSlot {
 public:
  // Waits for the slot or for the context's end, whichever comes first.
  core::Status acquire(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!held_) {
      held_ = true;
      return {};
    }
    // The context's cancel wakes this waiter; the callback takes mu_, so it is removed
    // after the lock is given up.
    const uint64_t id = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cond_.notify_all();
    });
    cond_.wait(lock, [&] { return !held_ || ctx.Done(); });
    // A free slot counts even when the context has ended meanwhile: the caller then holds it and
    // must release it. Only a slot still held turns the wait into the context's error.
    const bool got = !held_;
    if (got) held_ = true;
    lock.unlock();
    ctx.RemoveCallback(id);
    if (got) return {};
    return core::Fail(ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled))));
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // One waiter is enough, since just one can take the slot; a waiter whose context ends is woken
    // by its own callback.
    cond_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;  // bound to mu_: the slot was freed or a waiter's context ended
  bool held_ = false;             // guarded by mu_
};

// Allocated once and never deleted, so a thread still preparing a page while the process destroys
// its statics finds a valid mutex.
preparationSlot& theSlot() {
  static preparationSlot* slot = new preparationSlot();
  return *slot;
}

std::mutex observer_mu;
std::shared_ptr<const std::function<void(std::chrono::nanoseconds)>> wait_observer;  // guarded by observer_mu

// Copies the shared pointer under the lock and calls the observer after it, so a slow observer, or
// one that replaces itself, does not block on observer_mu.
void noteWait(std::chrono::nanoseconds waited) {
  std::shared_ptr<const std::function<void(std::chrono::nanoseconds)>> fn;
  {
    std::lock_guard lock(observer_mu);
    fn = wait_observer;
  }
  if (fn) (*fn)(waited);
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// A job the automatic-OCR gate drops leaves no page marked queued for it (the schedule
// route marked it while the switch was on): the page waits again, as before it was queued.
void releaseQueuedMark(const OCRServices& svc, const core::Context& ctx, const Job& job) {
  auto meta = svc.text_index->EnsureDocument(ctx, job.ResourceID, job.PDFPath);
  if (!meta) return;
  auto db = pdfindex::openIndexDB(meta->PDFHash);
  if (!db) return;
  auto status = pdfindex::getPageStatus(ctx, **db, job.Page);
  // Only a page still marked queued is put back; one whose OCR status has moved on keeps it. A
  // failed lookup here or above leaves the page as it is, without an error for the job.
  if (!status || status->OCRStatus != "queued") return;
  status->Status = "pending";
  status->OCRStatus = "pending";
  status->Reason = "automatic ocr is off";
  status->UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  (void)pdfindex::updatePageStatusOnly(ctx, **db, *status);
}

}  // namespace

// An empty function becomes a null pointer, which switches the reporting off. A wait being
// reported keeps its own reference to the old observer, so replacing it here cannot destroy it in
// mid-call.
void SetPreparationSlotWaitObserver(std::function<void(std::chrono::nanoseconds)> observer) {
  auto next = observer ? std::make_shared<const std::function<void(std::chrono::nanoseconds)>>(std::move(observer))
                       : nullptr;
  std::lock_guard lock(observer_mu);
  wait_observer = std::move(next);
}

// Fails at once on an ended context, before any wait is measured. After that each wait is
// reported, including one that ended without the slot. The slot is not re-entrant: work that
// called this function again would wait for itself.
core::Status withPDFOCRPagePreparationSlot(const core::Context& ctx, const std::function<core::Status()>& work) {
  if (ctx.Done()) return core::Fail(*ctx.Err());
  const auto t0 = std::chrono::steady_clock::now();
  auto got = theSlot().acquire(ctx);
  noteWait(std::chrono::steady_clock::now() - t0);
  if (!got) return got;
  // Built only after acquire succeeded, so a failed wait never frees another thread's slot.
  struct releaser {
    ~releaser() { theSlot().release(); }
  } release_on_exit;
  // A standard exception becomes an ordinary failed status, so it reaches the job's error path
  // instead of unwinding through the worker thread.
  try {
    return work();
  } catch (const std::exception& e) {
    return core::Fail(std::string("page preparation failed: ") + e.what());
  }
}

// Does all its work inside the slot and hands the results out through the captured out. Success
// with ready false means the page needs no OCR or the renderer gave no image path; callers must
// test ready before using the image.
core::Result<PreparedPDFOCRPage> preparePDFPageForOCR(const OCRServices& svc, const core::Context& ctx,
                                                      const Job& job) {
  PreparedPDFOCRPage out;
  const std::filesystem::path file(job.PDFPath);
  auto st = withPDFOCRPagePreparationSlot(ctx, [&]() -> core::Status {
    auto meta = svc.text_index->EnsureDocument(ctx, job.ResourceID, file);
    if (!meta) return core::Fail(meta.error());
    out.meta = *meta;
    if (auto ok = svc.text_index->ProcessPage(ctx, job.ResourceID, file, meta->PDFHash, job.Page); !ok) return ok;
    auto read = svc.text_index->ReadPageTextIndex(ctx, job.ResourceID, file, job.Page);
    pdfindex::PageStatus status;
    pdfindex::PageTextIndex index;
    // A failed read is not fatal: the need check below then sees a default status and an empty
    // index.
    if (!read.err) {
      status = std::move(read.status);
      index = std::move(read.index);
    }
    out.status = status;
    // Any one of three grounds is enough: the page itself needs OCR, a mixed-page job finds that
    // it needs mixed OCR, or the job forces recognition. Otherwise the image stays empty, which
    // makes ready false.
    if (!pdfPageNeedsOCR(status, index, meta->PDFHash) &&
        !(pdfOCRJobRequestsMixedPageRecognition(job) &&
          pdfPageNeedsMixedPageOCR(svc.engine.get(), job.ResourceID, file, job.Page, status, index)) &&
        !pdfOCRJobForcesRecognition(job)) {
      return {};
    }
    // Marked before the render, and the status that comes back replaces the one read above, so
    // later steps see the queued state.
    auto mark = svc.text_index->MarkOCRQueued(ctx, job.ResourceID, file, job.Page);
    if (mark.err) return core::Fail(*mark.err);
    out.status = std::move(mark.status);
    auto image = svc.renderer->GetOCRPageImage(ctx, job.ResourceID, file, job.Page, pdfrender::kOCRPageImageWidth);
    if (image.Err) return core::Fail(*image.Err);
    out.image = std::move(image.Image);
    return {};
  });
  if (!st) return core::Fail(st.error());
  out.ready = !out.image.Path.empty();
  return out;
}

std::optional<pdfindex::LayoutAnalysis> analyzePDFPageLayoutForOCR(const core::Context& ctx,
                                                                   const std::filesystem::path& image_path,
                                                                   const pdfindex::PageStatus& status,
                                                                   const pdfrender::CachedPageImage& image) {
  // The pixel rules read the decoded image; without one there is no layout to tell.
  auto decoded = ocr::decodePDFOCRSourceImage(image_path);
  // A failed decode rules out only findPDFOCRPageLayout, which takes the pixels. The Paddle
  // analysis works from the path and is still tried; just its Analysis part is kept.
  if (!decoded) return ocr::analyzePaddlePDFOCRLayout(ctx, image_path, status, image).transform(
                    [](ocr::paddleLayoutOCRLayout&& l) { return std::move(l.Analysis); });
  return ocr::findPDFOCRPageLayout(ctx, image_path, decoded->get(), status, image);
}

core::Result<RecognizedPDFOCRPage> recognizePDFPageForOCR(const core::Context& ctx,
                                                          const pdfrender::CachedPageImage& image, const Job& job,
                                                          const pdfindex::Meta& meta,
                                                          const pdfindex::PageStatus& status) {
  const ocr::pdfOCRRegion region = ocr::fullPDFOCRRegion(status, image);
  ocr::ocrPipelineOptions options;
  options.Lang = "ch";
  options.Page = job.Page;
  options.DPI = meta.DPI;
  // The contrast fallback is forced for mixed-page jobs only.
  options.ForceContrastFallback = pdfOCRJobRequestsMixedPageRecognition(job);
  auto result = ocr::runPDFOCRRegionPipeline(ctx, image.Path, options);
  if (!result) return core::Fail(result.error());

  RecognizedPDFOCRPage out;
  // A missing layout does not fail the recognition: the items are then annotated with a null
  // layout.
  out.layout = analyzePDFPageLayoutForOCR(ctx, image.Path, status, image);
  std::vector<ocrResultItem> items;
  items.reserve(result->Items.size());
  for (const auto& item : result->Items) items.push_back(ocrResultItemFromCore(item));
  // The core items are converted and normalized first, then turned into page text items using the
  // image size, the page status and the full-page region.
  auto text_items = pdfOCRTextItemsFromResultInRegion(job.Page, image.Width, image.Height, 0, status,
                                                      normalizeOCRItems(std::move(items)), region);
  out.items = ocr::annotatePDFOCRTextItemsWithLayout(text_items, out.layout ? &*out.layout : nullptr);
  for (auto& item : out.items) {
    item.DPI = meta.DPI;
    item.Rotation = 0;
  }
  out.engine = std::move(result->Engine);
  out.version = std::move(result->Version);
  return out;
}

void cleanupPDFOCRSourceImage(pdfrender::Service* renderer, const std::string& pdf_hash, int page) {
  // Without a renderer, a document hash or a positive page number there is no image to name, so
  // the call does nothing.
  if (!renderer || core::TrimSpace(pdf_hash).empty() || page <= 0) return;
  (void)renderer->RemoveOCRPageImage(pdf_hash, page, pdfrender::kOCRPageImageWidth);
}

// Each return before the final one is either a success or an error from a step. The image is
// removed on the successful ends that had one; a failed job leaves it in place.
core::Status runPDFOCRJob(const OCRServices& svc, const core::Context& ctx, const Job& job) {
  if (!pdfOCRJobAllowedNow(job)) {
    releaseQueuedMark(svc, ctx, job);
    return {};
  }
  auto prepared = preparePDFPageForOCR(svc, ctx, job);
  if (!prepared) return core::Fail(prepared.error());
  if (!prepared->ready) return {};
  const auto& meta = prepared->meta;
  const auto& status = prepared->status;
  const std::filesystem::path file(job.PDFPath);
  auto cleanup = [&] { cleanupPDFOCRSourceImage(svc.renderer.get(), meta.PDFHash, job.Page); };

  // The lookup needs an engine and version before anything is recognized, so the provider is
  // resolved here with the same language that recognizePDFPageForOCR uses.
  ocr::ocrPipelineOptions choice;
  choice.Lang = "ch";
  const auto provider = ocr::resolveOCRPipelineProvider(choice);
  pdfindex::OCRPageMetadata md;
  md.ResourceID = job.ResourceID;
  md.SourceImageHash = hashFileForOCR(prepared->image.Path);
  md.OCREngine = provider->ID();
  md.OCREngineVersion = pdfOCRPipelineVersionForJob(provider->Version(), job);
  md.DPI = meta.DPI;
  md.MixedPage = pdfOCRJobRequestsMixedPageRecognition(job);

  auto reused = svc.text_index->StoreCachedOCRPageIfValid(ctx, job.ResourceID, file, job.Page, md);
  if (!reused) return core::Fail(reused.error());
  if (reused->used) {
    cleanup();
    return {};
  }

  auto recognized = recognizePDFPageForOCR(ctx, prepared->image, job, meta, status);
  if (!recognized) return core::Fail(recognized.error());
  // What the pipeline reports replaces the provider's values from above, so the stored record
  // names the engine that did the reading. A blank report keeps the earlier value.
  if (const std::string e = trimmed(recognized->engine); !e.empty()) md.OCREngine = e;
  if (const std::string v = trimmed(recognized->version); !v.empty()) {
    md.OCREngineVersion = pdfOCRPipelineVersionForJob(v, job);
  }
  if (recognized->layout) md.Layout = std::make_shared<const pdfindex::LayoutAnalysis>(std::move(*recognized->layout));

  if (!recognized->items.empty()) {
    auto stored = svc.text_index->StoreOCRPageWithMetadata(ctx, job.ResourceID, file, job.Page, status.Width,
                                                           status.Height, recognized->items, md);
    if (!stored) {
      (void)pdfindex::MarkIndexDirty(meta.PDFHash, "ocr-store-failed");
      return core::Fail(stored.error());
    }
    cleanup();
    return {};
  }
  // No text on a mixed page that has native text is a normal outcome: the job succeeds and stores
  // nothing.
  if (md.MixedPage && status.HasNativeText) {
    cleanup();
    return {};
  }
  // For a hybrid page outside a mixed job, an empty item list is stored, so the finished reading
  // is recorded with its metadata.
  if (status.HasNativeText && status.FinalTextSource == "hybrid") {
    auto stored = svc.text_index->StoreOCRPageWithMetadata(ctx, job.ResourceID, file, job.Page, status.Width,
                                                           status.Height, {}, md);
    if (!stored) return core::Fail(stored.error());
    cleanup();
    return {};
  }
  return core::Fail(fmt::format("OCR returned no text for page {}", job.Page));
}

std::chrono::milliseconds pdfOCRJobTimeout() {
  // The slot wait (every other worker's preparation before this one) and the render.
  constexpr std::chrono::milliseconds kPreparation = 60s;
  // With a command timeout of 30 s and a layout timeout of 20 s this gives 60 + 90 + 20 = 170 s.
  return kPreparation + 3 * ocr::configuredOCRCommandTimeout() + ocr::configuredPaddleLayoutTimeout();
}

Runner PageOCRJobRunner(OCRServices svc) {
  return [svc = std::move(svc)](const core::Context& ctx, const Job& job) { return runPDFOCRJob(svc, ctx, job); };
}

ErrorHandler MarkOCRErrorHandler(std::shared_ptr<pdfindex::Service> index) {
  return [index = std::move(index)](const core::Context& ctx, const Job& job, const core::Error& err) {
    if (index) (void)index->MarkOCRError(ctx, job.ResourceID, job.PDFPath, job.Page, err.text());
  };
}

std::shared_ptr<Scheduler> newPDFOCRScheduler(OCRServices svc) {
  // Taken before svc is moved into the runner; the error handler needs the index as well.
  auto index = svc.text_index;
  // The false start flag does not keep the workers idle: NewScheduler starts them whenever it is
  // given a runner.
  return NewScheduler(DefaultWorkerCount(), PageOCRJobRunner(std::move(svc)), MarkOCRErrorHandler(std::move(index)),
                      pdfOCRJobTimeout(), false);
}

}  // namespace tarnwick::pdfocr
