/*
 * Decides whether a PDF page should be read by OCR, and queues a page again when its stored result
 * no longer matches the current set-up. The decisions run from cheap to costly: status fields and
 * text index first, then the stored OCR result, and the PDF engine's page analysis last. A job's
 * reason word controls three things: whether it may run with automatic OCR off, whether it forces
 * recognition, and whether it counts as mixed-page work. The last of these also changes the
 * version text, so the re-queue has to settle the reason before it compares versions. The
 * functions keep no state of their own between calls.
 */
#include "pdfocr/ocr_need.h"

#include <initializer_list>

#include "core/unicode.h"
#include "filesys/pdf/pdf_ocr_switches.h"
#include "ocr/layout/paddle_layout.h"
#include "ocr/ocr_pipeline.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/page_indexing.h"

namespace tarnwick::pdfocr {

namespace {

constexpr std::string_view kMixedContrastTag = "mixed-contrast-v1";
constexpr std::string_view kPaddleStrategy = "paddle-doclayout";

// Compares exactly, so job reasons go through reasonWord first; page status words are matched as
// they stand.
bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

std::string reasonWord(const Job& job) { return core::TrimLower(job.Reason); }

bool ocrOrHybrid(std::string_view source) { return source == "ocr" || source == "hybrid"; }

}  // namespace

// Any other reason, a blank one included, depends on the resource's automatic-OCR switch.
bool pdfOCRJobAllowedWhenAutoOCRDisabled(const Job& job) {
  return oneOf(reasonWord(job), {"manual", "selection", "auto-outline", "page-request", "auto-outline-mixed"});
}

// The words are the same as in the gate above, but the Force flag counts only here: it does not
// get a job past a switched-off automatic OCR.
bool pdfOCRJobForcesRecognition(const Job& job) {
  return job.Force ||
         oneOf(reasonWord(job), {"manual", "selection", "auto-outline", "page-request", "auto-outline-mixed"});
}

// Only "auto-outline-mixed" is also in the two lists above; the other three words need automatic
// OCR switched on.
bool pdfOCRJobRequestsMixedPageRecognition(const Job& job) {
  return oneOf(reasonWord(job), {"auto-outline-mixed", "mixed-ocr", "image-text", "mixed-page"});
}

Job reasonOnlyJob(std::string_view reason) {
  Job job;
  job.Reason = std::string(reason);
  return job;
}

// The switches are loaded only when the reason alone does not settle it.
bool pdfOCRJobAllowedNow(const Job& job) {
  return pdfOCRJobAllowedWhenAutoOCRDisabled(job) || isPDFAutoOCREnabled(job.ResourceID);
}

bool isPDFAutoOCREnabled(std::string_view resource_id) {
  return filesys::LoadPDFAutoOCRSwitches(core::TrimSpace(resource_id)).AutoOCR;
}

bool isPDFMixedPageOCREnabled(std::string_view resource_id) {
  return filesys::LoadPDFAutoOCRSwitches(core::TrimSpace(resource_id)).MixedPages;
}

std::string pdfOCRPipelineVersionForJob(std::string_view version, const Job& job) {
  std::string v = ocr::pdfOCRVersionWithLayoutFromRoots(core::TrimSpace(version), {});
  // An empty version stays empty, so the tag never stands alone as a version.
  if (v.empty() || !pdfOCRJobRequestsMixedPageRecognition(job)) return v;
  // Keeps the tag from being added twice; the second test also accepts a version that is just the
  // tag, without the colon.
  if (v.find(":mixed-contrast-v1") != std::string::npos || v.ends_with(kMixedContrastTag)) return v;
  return v + ":" + std::string(kMixedContrastTag);
}

// A blank hash or a page below 1 gives the same answer as a page with nothing stored, which the
// layout test reads as not yet tried.
std::string storedPDFOCRVersion(std::string_view pdf_hash, int page) {
  if (core::TrimSpace(pdf_hash).empty() || page < 1) return "";
  auto stored = pdfindex::readOCRCachePage(pdf_hash, page);
  return stored ? std::string(core::TrimSpace(stored->OCREngineVersion)) : "";
}

bool pdfPageNeedsOCRLayoutRefreshWithVersion(std::string_view layout_version, const pdfindex::PageStatus& status,
                                             const pdfindex::PageTextIndex& index, std::string_view stored_version) {
  const std::string_view tag = core::TrimSpace(layout_version);
  if (tag.empty()) return false;
  if (!ocrOrHybrid(status.FinalTextSource) && !status.ScannedPage) return false;
  if (index.Layout && core::TrimSpace(index.Layout->Strategy) == kPaddleStrategy) return false;
  // The tag is only one part of the version text, hence a search rather than a comparison. An
  // empty stored version never contains it and so asks for a refresh.
  return stored_version.find(tag) == std::string_view::npos;
}

bool pdfPageNeedsOCRLayoutRefresh(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index,
                                  std::string_view pdf_hash) {
  const std::string tag = ocr::activePDFLayoutEngineVersionFromRoots({});
  // Called without a stored version, the rule gives its widest answer; the second call can only
  // turn a yes into a no. With no hash to look up, the yes stands.
  if (!pdfPageNeedsOCRLayoutRefreshWithVersion(tag, status, index)) return false;
  // Only now is the stored result read: most pages are settled by the rules above.
  return pdf_hash.empty() ||
         pdfPageNeedsOCRLayoutRefreshWithVersion(tag, status, index, storedPDFOCRVersion(pdf_hash, status.Page));
}

bool pdfPageNeedsOCR(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index,
                     std::string_view pdf_hash) {
  // Comes before the status tests, so a page marked "ready" can still be read again for its
  // layout.
  if (pdfPageNeedsOCRLayoutRefresh(status, index, pdf_hash)) return true;
  // Native text that has characters settles the page even when its final source is "ocr" or
  // "hybrid".
  if (status.HasNativeText && !index.Chars.empty()) return false;
  if (status.OCRStatus == "ready" || status.OCRStatus == "not_required") return false;
  if (ocrOrHybrid(status.FinalTextSource)) return true;
  if (status.ScannedPage) return true;
  if (!index.Chars.empty()) return false;
  // Reached only by unscanned pages without characters; a native status outside these three words
  // means no OCR.
  return oneOf(status.NativeTextStatus, {"empty", "sparse", "garbled"});
}

// The index's final source is asked before its plain source, and when both are blank the page
// counts as native.
bool pdfMixedPageHasNativeText(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index) {
  if (status.HasNativeText) return true;
  std::string source = core::TrimLower(index.FinalTextSource);
  if (core::TrimSpace(source).empty()) source = core::TrimLower(index.Source);
  return source.empty() || source == "native";
}

bool pdfPageNeedsMixedPageOCR(pdfium::Service* engine, const std::string& resource_id,
                              const std::filesystem::path& file, int page, const pdfindex::PageStatus& status,
                              const pdfindex::PageTextIndex& index) {
  if (!isPDFMixedPageOCREnabled(resource_id)) return false;
  if (!pdfMixedPageHasNativeText(status, index)) return false;
  if (ocrOrHybrid(status.FinalTextSource) || status.OCRStatus == "ready") return false;
  // "sparse" is let through, since such a page may hold its remaining text in images.
  if (status.NativeTextStatus == "empty" || status.NativeTextStatus == "garbled") return false;
  if (index.Chars.empty()) return false;
  if (!engine) return false;
  auto analysis = engine->AnalyzePage(resource_id, file, page);
  if (!analysis) return false;
  // On a 612 by 792 point page this share is about 7,271 square points, a square of some 85 points
  // a side. Pages below it still qualify through the region test.
  if (analysis->Stats.ImageCoverage >= 0.015) return true;
  return pdfindex::PageAnalysisHasOCRCandidateImageRegions(&*analysis);
}

std::pair<pdfindex::PageStatus, bool> queueStalePDFOCRPageIfNeeded(
    const core::Context& ctx, pdfindex::Service& index, const std::shared_ptr<Scheduler>& scheduler,
    const std::string& resource_id, const std::filesystem::path& file, int page, const pdfindex::Meta& meta,
    const pdfindex::PageStatus& status) {
  if (!ocrOrHybrid(status.FinalTextSource) && !status.ScannedPage) return {status, false};
  // A page with no stored result has nothing to compare and is left as it is.
  auto stored = pdfindex::readOCRCachePage(meta.PDFHash, page);
  if (!stored) return {status, false};
  // The stored result says how it was made; a whole page merged with native text is
  // "hybrid" too, and comparing it as a mixed page would re-queue it on every view.
  Job job = reasonOnlyJob(stored->MixedPage ? "mixed-page" : "page-request");
  // Must be set before the gate below, which looks up the switch by this id for a "mixed-page"
  // job.
  job.ResourceID = resource_id;
  // Marked queued only when the job will get past the automatic-OCR gate.
  if (!pdfOCRJobAllowedNow(job)) return {status, false};

  ocr::ocrPipelineOptions options;
  options.Lang = "ch";
  const auto provider = ocr::resolveOCRPipelineProvider(options);
  // Describes the result this job would produce now, to be held against the stored one.
  pdfindex::OCRPageMetadata want;
  want.ResourceID = resource_id;
  want.OCREngine = provider->ID();
  want.OCREngineVersion = pdfOCRPipelineVersionForJob(provider->Version(), job);
  want.DPI = meta.DPI;
  want.MixedPage = stored->MixedPage;
  if (!index.CachedOCRPageNeedsRefresh(meta.PDFHash, page, want)) return {status, false};

  // The page is marked before the job is queued, and if marking fails nothing is queued and the
  // old status is returned.
  auto mark = index.MarkOCRQueued(ctx, resource_id, file, page);
  if (mark.err) return {status, false};
  job.PDFPath = file.string();
  job.PDFHash = meta.PDFHash;
  job.Page = page;
  job.Priority = 0;
  // "mixed-page" does not force recognition by its reason, so the flag has to.
  job.Force = true;
  (void)Enqueue(scheduler, std::move(job));
  return {mark.status, true};
}

}  // namespace tarnwick::pdfocr
