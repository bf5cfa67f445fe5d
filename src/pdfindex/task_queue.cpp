/*
 * Queues page jobs and runs them one after another on the thread that the TaskQueue constructor
 * starts. OpenPDF and SchedulePDFBatch take a page order from priorityPagesLimited and pass it to
 * Enqueue, a page's place in that order being its priority. The heap, the set of waiting keys and
 * the session map change together under mu_, while ProcessPage and the cancelling of contexts run
 * outside it. A job carries no context of its own: the worker looks up the PDF's session when it
 * takes the job.
 */
#include "pdfindex/task_queue.h"

#include <algorithm>

#include "pdfindex/cache.h"

namespace tarnwick::pdfindex {

// Page 7 of 9 without fill gives 7, 6, 8, 5, 9; page 3 of 10 with fill and a limit of 6 gives 3,
// 2, 4, 1, 5, 6. A page past the end is left out, but its neighbours inside the document still
// count: page 12 of 10 starts with 10.
std::vector<int> priorityPagesLimited(int page, int page_count, bool fill, int limit) {
  if (page < 1) page = 1;
  std::vector<int> out;
  std::vector<bool> added(page_count > 0 ? static_cast<std::size_t>(page_count) + 1 : 1, false);
  const auto room = [&] { return limit < 1 || static_cast<int>(out.size()) < limit; };
  const auto add = [&](int p) {
    if (p < 1 || p > page_count || added[static_cast<std::size_t>(p)] || !room()) return;
    added[static_cast<std::size_t>(p)] = true;
    out.push_back(p);
  };
  add(page);
  for (int d = 1; d <= 2; ++d) {
    // page − d and page + d without overflow at the integer limits
    if (page > 1 + (d - 1)) add(page - d);
    if (page <= page_count - d) add(page + d);
  }
  if (!fill) return out;
  for (int p = 1; p <= page_count && room(); ++p) add(p);
  return out;
}

TaskQueue::TaskQueue(PageProcessor& service) : service_(service) {
  worker_ = std::thread([this] { workerLoop(); });
}

TaskQueue::~TaskQueue() {
  {
    // The flag changes under the lock so that the worker cannot test its old value and then sleep
    // through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cond_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<TaskQueue> NewTaskQueue(PageProcessor& service) { return std::make_unique<TaskQueue>(service); }

std::size_t Depth(const TaskQueue* queue) { return queue ? queue->Depth() : 0; }

bool TaskQueue::after(const PageJob& a, const PageJob& b) {
  // The standard heap algorithms keep the greatest element in front, so comparing with > brings
  // the lowest priority there, and among equals the job admitted first.
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  return a.seq > b.seq;
}

std::string TaskQueue::jobKey(const std::string& hash, int page) { return hash + ":" + std::to_string(page); }

void TaskQueue::OpenPDF(const std::string& resource_id, const std::filesystem::path& file,
                        const std::string& pdf_hash, int page, int page_count) {
  core::Context ctx = core::Context::Background().WithCancel();
  std::optional<core::Context> old;
  {
    std::lock_guard lock(mu_);
    auto it = session_.find(pdf_hash);
    if (it != session_.end()) old = it->second.ctx;
    // Jobs still waiting from the old session stay queued and will run under this one.
    session_[pdf_hash] = Session{ctx};
  }
  // Cancelling runs the context's callbacks: never under our lock.
  if (old) old->Cancel();
  const auto pages = priorityPagesLimited(page, page_count, false, 0);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Enqueue(ctx, PageJob{resource_id, file, pdf_hash, pages[i], static_cast<int>(i), 0});
  }
}

core::Context TaskQueue::sessionForBatch(const std::string& pdf_hash) {
  std::lock_guard lock(mu_);
  auto it = session_.find(pdf_hash);
  // An ended session is replaced, not reused, because Enqueue refuses pages offered under an ended
  // context.
  if (it != session_.end() && !it->second.ctx.Done()) return it->second.ctx;
  core::Context ctx = core::Context::Background().WithCancel();
  session_[pdf_hash] = Session{ctx};
  return ctx;
}

std::vector<int> TaskQueue::SchedulePDFBatch(const std::string& resource_id, const std::filesystem::path& file,
                                             const std::string& pdf_hash, int page, int page_count, int limit) {
  core::Context ctx = sessionForBatch(pdf_hash);
  auto pages = priorityPagesLimited(page, page_count, true, limit);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Enqueue(ctx, PageJob{resource_id, file, pdf_hash, pages[i], static_cast<int>(i), 0});
  }
  return pages;
}

void TaskQueue::Enqueue(const core::Context& ctx, PageJob job) {
  if (job.Page < 1 || job.PDFHash.empty() || ctx.Done()) return;
  std::string key = jobKey(job.PDFHash, job.Page);
  auto hold = holdCacheDir(job.PDFHash);  // before the lock: it may wait for a removal
  {
    std::lock_guard lock(mu_);
    // The context is asked again because it may have ended while holdCacheDir waited. On this
    // return the lock is released before the hold, which was declared outside its scope.
    if (ctx.Done() || queued_.contains(key)) return;
    job.seq = ++seq_;
    job.workHold = std::move(hold);
    queued_.insert(std::move(key));
    jobs_.push_back(std::move(job));
    std::push_heap(jobs_.begin(), jobs_.end(), after);
  }
  cond_.notify_one();
}

void TaskQueue::Cancel(const std::string& pdf_hash) {
  std::optional<core::Context> cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = session_.find(pdf_hash);
    if (it != session_.end()) {
      cancelled = it->second.ctx;
      session_.erase(it);
    }
    if (!pdf_hash.empty() && !jobs_.empty()) {
      // Heap order is kept among the jobs that stay: the rebuilt heap holds the same
      // (priority, seq) keys, which are unique.
      std::vector<PageJob> kept;
      kept.reserve(jobs_.size());
      for (auto& job : jobs_) {
        if (job.PDFHash == pdf_hash) {
          // The key has to go with its job, or Enqueue would take the page as still waiting and
          // refuse it.
          queued_.erase(jobKey(job.PDFHash, job.Page));
        } else {
          kept.push_back(std::move(job));
        }
      }
      jobs_ = std::move(kept);
      std::make_heap(jobs_.begin(), jobs_.end(), after);
    }
  }
  if (cancelled) cancelled->Cancel();
}

std::size_t TaskQueue::Depth() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void TaskQueue::workerLoop() {
  for (;;) {
    // Declared outside the locked block so that its workHold lasts until ProcessPage has returned.
    PageJob job;
    core::Context ctx = core::Context::Background();
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping is tested before the heap is touched, so jobs still waiting are dropped.
      if (stopping_) return;
      std::pop_heap(jobs_.begin(), jobs_.end(), after);
      job = std::move(jobs_.back());
      jobs_.pop_back();
      // The key is freed before the job runs, so a request that arrives during ProcessPage can
      // queue the page again.
      queued_.erase(jobKey(job.PDFHash, job.Page));
      // The session at the moment the job is taken: a page queued by a read still runs
      // under its PDF's session, so that cancelling the PDF stops it.
      if (auto it = session_.find(job.PDFHash); it != session_.end()) ctx = it->second.ctx;
    }
    if (ctx.Done()) continue;
    // A failure ends the job; the page keeps its own state and can be queued again.
    (void)service_.ProcessPage(ctx, job.ResourceID, job.PDFPath, job.PDFHash, job.Page);
  }
}

}  // namespace tarnwick::pdfindex
