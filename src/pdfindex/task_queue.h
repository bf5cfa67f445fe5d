// The page-indexing queue: one per process, owned by the text index service. Requests to
// index pages of a PDF become page jobs, run one at a time, best first, on a single
// background worker. Each PDF has at most one indexing session (a cancellable context);
// reopening a PDF replaces it, and cancelling a PDF ends it and drops its waiting jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnwick::pdfindex {

struct PageJob {
  std::string ResourceID;
  std::filesystem::path PDFPath;
  std::string PDFHash;  // all jobs of one PDF share it
  int Page = 0;         // from 1
  int Priority = 0;     // lower runs earlier: the page's place in its caller's page order
  int64_t seq = 0;      // admission number given by the queue; a value passed in is ignored
  // Set by the queue: keeps the PDF's cache directory in use while the job waits or runs.
  std::shared_ptr<const void> workHold;
};

// What runs a job: the text index service's ProcessPage.
class PageProcessor {
 public:
  virtual ~PageProcessor() = default;
  virtual core::Status ProcessPage(const core::Context& ctx, const std::string& resource_id,
                                   const std::filesystem::path& file, const std::string& pdf_hash, int page) = 0;
};

class TaskQueue {
 public:
  // Starts the worker.
  explicit TaskQueue(PageProcessor& service);
  // Stops and joins the worker after the job it is running (the process's queue lives as
  // long as the process; services made by tests do not).
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Replaces the PDF's session (cancelling the old one) and queues the page and its near
  // neighbours (at most five pages) under it.
  void OpenPDF(const std::string& resource_id, const std::filesystem::path& file, const std::string& pdf_hash,
               int page, int page_count);
  // Keeps the PDF's live session (a new one when it has none) and queues up to `limit`
  // pages: the page, its neighbours, then the rest from page 1 up. The pages offered,
  // including those that were already waiting.
  std::vector<int> SchedulePDFBatch(const std::string& resource_id, const std::filesystem::path& file,
                                    const std::string& pdf_hash, int page, int page_count, int limit);
  // Drops the job when its page is below 1, its hash is empty, `ctx` is cancelled or the
  // same page of the same PDF is already waiting (which keeps its own priority).
  void Enqueue(const core::Context& ctx, PageJob job);
  // Ends the PDF's session and drops its waiting jobs; a page being indexed sees its
  // context cancelled and is not waited for.
  void Cancel(const std::string& pdf_hash);
  // Jobs waiting.
  std::size_t Depth() const;

 private:
  struct Session {
    core::Context ctx;
  };
  // Min-heap order: lower priority, then lower admission number, first.
  static bool after(const PageJob& a, const PageJob& b);
  static std::string jobKey(const std::string& hash, int page);
  core::Context sessionForBatch(const std::string& pdf_hash);
  void workerLoop();

  PageProcessor& service_;
  mutable std::mutex mu_;
  std::condition_variable cond_;                   // bound to mu_: a job admitted, or stopping
  std::vector<PageJob> jobs_;                      // guarded by mu_; a heap under after()
  std::unordered_set<std::string> queued_;         // guarded by mu_; keys of the jobs in jobs_
  std::map<std::string, Session> session_;         // guarded by mu_; by PDF hash
  int64_t seq_ = 0;                                // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread worker_;
};

std::unique_ptr<TaskQueue> NewTaskQueue(PageProcessor& service);
// Jobs waiting; 0 without a queue.
std::size_t Depth(const TaskQueue* queue);

// The page order of OpenPDF and SchedulePDFBatch: the page (raised to 1), then page − 1,
// page + 1, page − 2, page + 2 within the document; with `fill`, then every other page
// from 1 up. A limit below 1 means none.
std::vector<int> priorityPagesLimited(int page, int page_count, bool fill, int limit);

}  // namespace tarnwick::pdfindex
