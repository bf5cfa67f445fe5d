// The PDF text index service: one per process, over the PDF engine. Every operation on
// one PDF first calls EnsureDocument, which finds or builds the PDF's cache directory
// (cache.h) and returns its Meta; the work then happens in that directory. The page image
// service sees it as a DocumentIndex (text_index_contract.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pdfindex/cache.h"
#include "pdfindex/page_files.h"
#include "pdfindex/task_queue.h"
#include "pdfindex/text_index_contract.h"
#include "pdfindex/text_index_db.h"
#include "pdfium/page_analysis.h"
#include "pdfium/records.h"
#include "pdfium/service.h"

namespace tarnwick::pdfindex {

struct Config {
  int IndexVersion = kIndexVersion;
  int DPI = kIndexDPI;
  int MaxOpenDocuments = 3;
  int MaxTextCacheMB = 128;
  int DocumentSessionTimeoutSec = 900;
};
Config DefaultConfig();

// What the service needs of the PDF engine. The engine itself is adapted by
// EngineRenderer; tests script a fake.
class PDFRenderer {
 public:
  virtual ~PDFRenderer() = default;
  virtual core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& resource_id,
                                                             const std::filesystem::path& file) = 0;
  virtual core::Result<pdfium::PageText> GetPageText(const std::string& resource_id,
                                                     const std::filesystem::path& file, int page, int width) = 0;
};

// Offered by renderers that can analyse a page's objects; page indexing asks for it at
// each use and goes without when the renderer lacks it.
class PDFPageAnalyzer {
 public:
  virtual ~PDFPageAnalyzer() = default;
  virtual core::Result<pdfium::PageAnalysis> AnalyzePage(const std::string& resource_id,
                                                         const std::filesystem::path& file, int page) = 0;
};

// The engine service seen as a PDFRenderer and a PDFPageAnalyzer.
class EngineRenderer final : public PDFRenderer, public PDFPageAnalyzer {
 public:
  explicit EngineRenderer(std::shared_ptr<pdfium::Service> engine) : engine_(std::move(engine)) {}
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& resource_id,
                                                     const std::filesystem::path& file) override;
  core::Result<pdfium::PageText> GetPageText(const std::string& resource_id, const std::filesystem::path& file,
                                             int page, int width) override;
  core::Result<pdfium::PageAnalysis> AnalyzePage(const std::string& resource_id, const std::filesystem::path& file,
                                                 int page) override;

 private:
  std::shared_ptr<pdfium::Service> engine_;
};

// A page's merged items with its status; on failure `err` is set and the status (and the
// Meta) are given as far as they were read.
struct MergedPageRead {
  Meta meta;
  PageItems page;
  PageStatus status;
  std::optional<core::Error> err;
  bool queued = false;  // err only says the page is not indexed yet and is now queued
};

class Service final : public DocumentIndex, public PageProcessor {
 public:
  // Starts the page-indexing worker.
  Service(std::shared_ptr<PDFRenderer> renderer, Config cfg);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The PDF's current Meta, its cache directory built or repaired when needed. One build
  // runs per PDF hash; callers arriving meanwhile wait for it until their own context
  // ends. On error the Meta is all zero.
  core::Result<Meta> EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                    const std::filesystem::path& file) override;
  // The page's stored status, "pending" for a page without a row, with what of its text
  // index can be told without the page's items: its number, its size from the status and
  // its status. A failed read comes back in `err` with whatever was read before it.
  PageTextIndexRead ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                      const std::filesystem::path& file, int page) override;
  // Indexes one page from the engine's text layer: page files, status row and text rows.
  // A page already "ready" with its merged file costs one row read and one file read.
  core::Status ProcessPage(const core::Context& ctx, const std::string& resource_id,
                           const std::filesystem::path& file, const std::string& pdf_hash, int page) override;
  // The page's merged items and status; a page whose merged file cannot be read is queued
  // for indexing and answered with the read error and its status ("pending" without row).
  MergedPageRead ReadMergedPage(const core::Context& ctx, const std::string& resource_id,
                                const std::filesystem::path& file, int page);
  // Queues up to `limit` pages (0 or less: 24; at most 100) around `page` for indexing
  // under the PDF's live session; the pages offered.
  core::Result<std::vector<int>> ScheduleSearchIndexBackfill(const core::Context& ctx, const std::string& resource_id,
                                                             const std::filesystem::path& file, int page, int limit,
                                                             Meta* meta_out = nullptr);
  // EnsureDocument, then the page and its neighbours go to the page-indexing queue.
  core::Result<Meta> OpenDocument(const core::Context& ctx, const std::string& resource_id,
                                  const std::filesystem::path& file, int page);
  core::Result<Manifest> ReadManifest(const core::Context& ctx, const std::string& resource_id,
                                      const std::filesystem::path& file);
  core::Result<std::vector<OutlineItem>> ReadOutline(const core::Context& ctx, const std::string& resource_id,
                                                     const std::filesystem::path& file);

  struct IndexStatusResult {
    Meta meta;
    pdfindex::IndexStatus status;
  };
  // On failure after EnsureDocument the Meta (and the status as far as it was read) come
  // back through `partial` when given.
  core::Result<IndexStatusResult> IndexStatus(const core::Context& ctx, const std::string& resource_id,
                                              const std::filesystem::path& file,
                                              IndexStatusResult* partial = nullptr);
  struct OCRStatusResult {
    Meta meta;
    OCRStatusSummary summary;
  };
  core::Result<OCRStatusResult> OCRStatus(const core::Context& ctx, const std::string& resource_id,
                                          const std::filesystem::path& file, OCRStatusResult* partial = nullptr);
  struct SearchResult {
    std::vector<SearchHit> hits;
    bool partial = false;
    int pendingPages = 0;
    Meta meta;
  };
  // Phrase search over the full-text table; a substring search of the lines when that
  // fails or finds nothing. `meta_out` receives the Meta whenever EnsureDocument succeeded.
  core::Result<SearchResult> Search(const core::Context& ctx, const std::string& resource_id,
                                    const std::filesystem::path& file, const std::string& query,
                                    Meta* meta_out = nullptr);

  // Ends the PDF's indexing session and drops its waiting page jobs.
  void Cancel(const std::string& pdf_hash) { queue_->Cancel(pdf_hash); }
  // Page-indexing jobs waiting.
  std::size_t Depth() const { return pdfindex::Depth(queue_.get()); }
  std::size_t QueueDepth() const { return Depth(); }
  // No page job waits and no page is being written (indexed or stored from OCR).
  bool Idle();
  TaskQueue& queue() { return *queue_; }
  const Config& config() const { return cfg_; }
  // Prunes the text-index caches to a budget in MiB (below 1: 128) on the caller's
  // thread (cache_prune.h).
  void RunCacheGC(int budget_mb);
  // Scheduled prunes started so far, and the clock they are spaced by (tests).
  int CachePrunesStarted() const;
  void SetPruneClockForTest(std::function<std::chrono::system_clock::time_point()> now);

  // --- OCR results (ocr_store.cpp, ocr_page_states.cpp) ---

  struct StoredOCRPage {
    Meta meta;
    PageItems page;  // the page's OCR items as written to its "ocr" file
  };
  // Stores one page's OCR items and makes the page's final text of them and its native
  // text. A width or height of 0 or less is looked up. On failure after EnsureDocument
  // the Meta comes back through `meta_out` when given.
  core::Result<StoredOCRPage> StoreOCRPageWithMetadata(const core::Context& ctx, const std::string& resource_id,
                                                       const std::filesystem::path& file, int page, double width,
                                                       double height, const std::vector<TextItem>& items,
                                                       OCRPageMetadata meta, Meta* meta_out = nullptr);
  struct ReusedOCRPage {
    Meta meta;
    PageItems page;
    bool used = false;
  };
  // Stores the page's stored OCR result again when it matches the metadata; a stale one
  // is removed (unless the user corrected it).
  core::Result<ReusedOCRPage> StoreCachedOCRPageIfValid(const core::Context& ctx, const std::string& resource_id,
                                                        const std::filesystem::path& file, int page,
                                                        OCRPageMetadata meta);
  bool CachedOCRPageNeedsRefresh(const std::string& hash, int page, const OCRPageMetadata& meta) const;

  struct StatusMark {
    Meta meta;
    PageStatus status;
    std::optional<core::Error> err;
  };
  StatusMark MarkOCRQueued(const core::Context& ctx, const std::string& resource_id, const std::filesystem::path& file,
                           int page);
  // MarkOCRQueued for many pages, a write transaction per 1,024 of them: `admit` is asked
  // for each page in order and only the pages it takes are marked. It is asked from inside
  // the transaction, so that an OCR job it hands to a worker cannot write the page's result
  // before the mark and be hidden by it; it is asked for every page even when the marks
  // cannot be written, whose error comes back after.
  core::Status MarkOCRQueuedPages(const core::Context& ctx, const std::string& resource_id,
                                  const std::filesystem::path& file, std::span<const int> pages,
                                  const std::function<bool(int page)>& admit);
  StatusMark MarkOCRError(const core::Context& ctx, const std::string& resource_id, const std::filesystem::path& file,
                          int page, std::string_view message);
  struct PageList {
    Meta meta;
    std::vector<int> pages;
  };
  // Pages still waiting for OCR (limit 1 … 200, 32 when 0 or less).
  core::Result<PageList> PendingOCRPages(const core::Context& ctx, const std::string& resource_id,
                                         const std::filesystem::path& file, int limit);
  struct OCRSelectionCorrection {
    BBox Rect{};
    std::string Text;
    OCRPageMetadata Metadata;
  };
  // The user's text for a rectangle of the page replaces the lines under it.
  core::Result<StoredOCRPage> StoreOCRSelectionCorrection(const core::Context& ctx, const std::string& resource_id,
                                                          const std::filesystem::path& file, int page,
                                                          OCRSelectionCorrection correction,
                                                          Meta* meta_out = nullptr);

  // Calls to the engine's GetDocumentInfo made by builds and its GetPageText made by page
  // indexing (tests and benchmarks).
  int DocumentInfoCalls() const;
  int PageTextCalls() const;

 private:
  struct InflightCall {
    std::mutex mu;
    std::condition_variable cv;  // bound to mu
    bool done = false;           // guarded by mu
    Meta meta;                   // written before done, read after
    std::optional<core::Error> err;
  };

  core::Result<Meta> buildDocument(const std::string& resource_id, const std::filesystem::path& file,
                                   const std::string& hash, const FileStamp& stamp);
  // Reads meta.json and manifest.json; the stored Meta when both parse and it is current.
  std::optional<Meta> currentMeta(const std::string& hash, const FileStamp& stamp) const;
  core::Status writeDocumentArtifacts(const std::string& resource_id, const std::filesystem::path& file,
                                      const pdfium::DocumentInfo* info, const Meta& meta);
  core::Result<Meta> waitForBuild(const core::Context& ctx, const std::shared_ptr<InflightCall>& call);
  // Starts a background prune of the caches at most once per 300 seconds (cache_prune.h);
  // asked after every EnsureDocument past the hash and every stored OCR page.
  void scheduleCachePrune(const std::string& resource_id, const std::string& hash, int page = 0);
  struct MergeBase {
    PageItems merged;
    PageStatus status;
  };
  // A user's correction of the page, from the cache directory or else from the resource's
  // own OCR copy, stored again over freshly indexed native lines so that it is never lost
  // to a prune or a rebuild. Nothing to restore is success.
  core::Status restoreUserCorrection(const core::Context& ctx, const std::string& resource_id,
                                     const std::filesystem::path& file, const std::string& pdf_hash, int page);
  // Gives the page's native lines that lack them their characters, as the line builder
  // makes them from the engine's text, stored-rounded; lines the engine no longer gives
  // alike stay without.
  void restoreNativeChars(const std::string& resource_id, const std::filesystem::path& file, PageItems& page);
  // The page's merged items (empty when unreadable) and its status row.
  core::Result<MergeBase> readPageForOCRMerge(const core::Context& ctx, const std::string& hash, int page);
  // One writer of a page's rows and files at a time — its indexing or an OCR store —
  // from what it reads of the page to its last write: a second caller waits for the first
  // (or for its own context's end) and then finds the page as the first left it, so that
  // no writer's page is overwritten by another's half-way mark or older lines, and a
  // reader that finds a page half-written can wait for its writer.
  class PageWriteHold {
   public:
    PageWriteHold(Service* svc, std::string key) : svc_(svc), key_(std::move(key)) {}
    PageWriteHold(PageWriteHold&& o) noexcept : svc_(std::exchange(o.svc_, nullptr)), key_(std::move(o.key_)) {}
    PageWriteHold& operator=(PageWriteHold&&) = delete;
    ~PageWriteHold() { release(); }
    void release() {
      if (svc_ != nullptr) std::exchange(svc_, nullptr)->endPageWrite(key_);
    }

   private:
    Service* svc_;
    std::string key_;
  };
  core::Result<PageWriteHold> holdPageWrites(const core::Context& ctx, std::string_view pdf_hash, int page);
  core::Status beginPageWrite(const core::Context& ctx, const std::string& key);
  void endPageWrite(const std::string& key);

  std::shared_ptr<PDFRenderer> renderer_;
  Config cfg_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<InflightCall>> documentInflight_;  // guarded by mu_
  std::mutex pagesMu_;
  std::condition_variable pagesCv_;      // bound to pagesMu_: a page's write or a waiter's context ended
  std::set<std::string> pagesWriting_;  // guarded by pagesMu_: "hash:page" keys being written
  mutable std::mutex statsMu_;
  int documentInfoCalls_ = 0;  // guarded by statsMu_
  int pageTextCalls_ = 0;      // guarded by statsMu_
  mutable std::mutex cachePruneMu_;
  std::chrono::system_clock::time_point lastCachePrune_{};             // guarded by cachePruneMu_
  std::function<std::chrono::system_clock::time_point()> pruneClock_;  // guarded by cachePruneMu_
  int cachePrunesStarted_ = 0;                                         // guarded by cachePruneMu_
  // Last, so that its worker starts after everything it may touch and is stopped first.
  std::unique_ptr<TaskQueue> queue_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<PDFRenderer> renderer, Config cfg);
// Over the engine service itself.
std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg);

}  // namespace tarnwick::pdfindex
