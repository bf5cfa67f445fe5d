/*
 * Runs each outline job's pipeline on a thread of its own, while one timer thread does the delayed
 * work: expiry of ended jobs, the check for silent clients and the return of memory. A pipeline
 * reports through the setters of its job, which change one snapshot under the job's lock, and
 * pollers get copies of that snapshot. The registry keeps two locks apart: jobsMu_ for the map of
 * jobs, timerMu_ for timers, pipeline threads and the shutdown flags. Timer callbacks may post
 * further timers, so they run with timerMu_ released. Shutdown joins the pipelines before it stops
 * the timers.
 */
#include "outline/jobs.h"

#include <fmt/core.h>
#include <malloc.h>

#include <exception>

#include "core/unicode.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

class systemClock final : public pdfAutoOutlineClock {
 public:
  core::TimePoint Now() override { return core::Now(); }
  std::chrono::milliseconds RealWaitFor(core::TimePoint until) override {
    // Rounded up, so a timer due in 0.4 ms sleeps 1 ms instead of spinning on a zero wait; the
    // minimum of 1 ms covers a deadline that passed since the loop compared the times.
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(until - core::Now());
    return std::max(d, std::chrono::milliseconds(1));
  }
};

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

std::shared_ptr<pdfAutoOutlineClock> systemPDFAutoOutlineClock() {
  static const auto clock = std::make_shared<systemClock>();
  return clock;
}

core::TimePoint manualPDFAutoOutlineClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}
void manualPDFAutoOutlineClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Nobody is notified: a timer loop waiting on this clock wakes every millisecond of real time
  // and so notices the jump by itself.
  now_ += d;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlineJobSnapshot& s) {
  j = core::OrderedJson::object();
  j["jobId"] = s.JobID;
  j["status"] = s.Status;
  j["step"] = s.Step;
  j["progress"] = s.Progress;
  j["message"] = s.Message;
  // From here on a key is left out when its value is empty, zero or false, so a reader takes
  // absence as that value: with 0 of 12 pages ready, ocrTotal is sent and ocrReady is not.
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.NeedOCR) j["needOCR"] = true;
  if (s.OCRTotal) j["ocrTotal"] = s.OCRTotal;
  if (s.OCRReady) j["ocrReady"] = s.OCRReady;
  if (s.OCRErrors) j["ocrErrors"] = s.OCRErrors;
  if (s.OCRQueue) j["ocrQueue"] = *s.OCRQueue;
  if (s.Draft) j["draft"] = *s.Draft;
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  if (!s.StartedAt.empty()) j["startedAt"] = s.StartedAt;
  if (!s.UpdatedAt.empty()) j["updatedAt"] = s.UpdatedAt;
}

std::string newPDFAutoOutlineJobID(core::TimePoint now) {
  // The random part keeps ids apart when two jobs start at the same clock reading, as happens with
  // a clock that stands still.
  return fmt::format("pdf-outline-job-{}-{}", core::UnixNanos(now), randomShortID());
}

// --- the job ---

pdfAutoOutlineJob::pdfAutoOutlineJob(std::string id, std::string resource_id, core::Context ctx,
                                     std::shared_ptr<pdfAutoOutlineClock> clock)
    : id_(std::move(id)), resourceID_(std::move(resource_id)), ctx_(std::move(ctx)), clock_(std::move(clock)) {
  // Creation counts as the first sign of the client, so one that never polls still gets the full
  // timeout.
  clientSeen_ = clock_->Now();
  snapshot_.JobID = id_;
}

void pdfAutoOutlineJob::setProgress(std::string_view step, int percent, std::string_view message) {
  const std::string now = core::FormatRFC3339Nano(clock_->Now(), true);
  std::unique_lock lock(mu_);
  // A pipeline may report once more after its job was ended from another thread; that late report
  // must not overwrite the final record.
  if (snapshot_.Status != kJobRunning) return;
  snapshot_.Step = step;
  snapshot_.Progress = percent;
  snapshot_.Message = message;
  snapshot_.UpdatedAt = now;
}

void pdfAutoOutlineJob::setOCRProgress(int percent, std::string_view message,
                                       const pdfAutoOutlineOCRWaitStatus& status) {
  const std::string now = core::FormatRFC3339Nano(clock_->Now(), true);
  std::unique_lock lock(mu_);
  if (snapshot_.Status != kJobRunning) return;
  snapshot_.Step = "running-ocr";
  snapshot_.Progress = percent;
  snapshot_.Message = message;
  // Stays set through later progress reports; only a draft handed to setTerminal replaces it.
  snapshot_.NeedOCR = true;
  snapshot_.OCRTotal = status.Total;
  snapshot_.OCRReady = status.Ready;
  snapshot_.OCRErrors = status.Failed;
  snapshot_.OCRQueue = status.Queue;
  snapshot_.UpdatedAt = now;
}

void pdfAutoOutlineJob::setTerminal(std::string_view status, std::string_view step, int percent,
                                    std::string_view message, std::shared_ptr<const pdfAutoOutlineDraft> draft,
                                    std::optional<std::string> error) {
  const std::string now = core::FormatRFC3339Nano(clock_->Now(), true);
  std::unique_lock lock(mu_);
  // A cancelled job keeps the record of its cancel: the job's own way out after it
  // (seeing its context end) must not turn "superseded" into a plain cancel.
  if (snapshot_.Status == kJobCanceled) return;
  // Other ended states can still be replaced, so a fault after "completed" turns the job into
  // "failed".
  snapshot_.Status = status;
  snapshot_.Step = step;
  snapshot_.Progress = percent;
  snapshot_.Message = message;
  if (draft) {
    snapshot_.NeedOCR = draft->NeedOCR;
    snapshot_.Warnings = draft->Warnings;
  }
  // Moved only after its fields were read above. A null draft clears an earlier one but leaves
  // NeedOCR and Warnings as they were.
  snapshot_.Draft = std::move(draft);
  if (error) snapshot_.Error = std::move(*error);
  snapshot_.OCRQueue.reset();
  snapshot_.UpdatedAt = now;
}

void pdfAutoOutlineJob::start(std::string_view message) {
  const std::string now = core::FormatRFC3339Nano(clock_->Now(), true);
  std::unique_lock lock(mu_);
  snapshot_.Status = kJobRunning;
  snapshot_.Step = "preparing-outline-title";
  snapshot_.Progress = 3;
  snapshot_.Message = message;
  snapshot_.StartedAt = now;
  snapshot_.UpdatedAt = now;
}

pdfAutoOutlineJobSnapshot pdfAutoOutlineJob::snapshotForResponse() const {
  std::shared_lock lock(mu_);
  // The copy is made under the lock, so its fields belong to one moment; the draft is shared by
  // pointer and not duplicated.
  return snapshot_;
}

void pdfAutoOutlineJob::setPDFHash(std::string_view hash) {
  std::unique_lock lock(mu_);
  // endJob reads this to find the OCR work to cancel; until it is set, ending the job leaves the
  // scheduler alone.
  pdfHash_ = trimmed(hash);
}
std::string pdfAutoOutlineJob::currentPDFHash() const {
  std::shared_lock lock(mu_);
  return pdfHash_;
}
void pdfAutoOutlineJob::markClientSeen() {
  const auto now = clock_->Now();
  std::unique_lock lock(mu_);
  clientSeen_ = now;
}
core::TimePoint pdfAutoOutlineJob::lastClientSeen() const {
  std::shared_lock lock(mu_);
  return clientSeen_;
}

// --- the registry ---

pdfAutoOutlineJobRegistry::pdfAutoOutlineJobRegistry(std::shared_ptr<pdfocr::Scheduler> ocr_scheduler,
                                                     ReleaseDocument release,
                                                     std::shared_ptr<pdfAutoOutlineClock> clock)
    : scheduler_(std::move(ocr_scheduler)), release_(std::move(release)), clock_(std::move(clock)) {
  // Started in the body, when the mutex, condition and timer map that the loop uses are already
  // constructed.
  timerThread_ = std::thread([this] { timerLoop(); });
}

pdfAutoOutlineJobRegistry::~pdfAutoOutlineJobRegistry() { Shutdown(); }

// A second call finds no pipelines and no joinable timer thread, so the destructor may follow an
// explicit call. It must not run on a pipeline or timer thread, which would then join itself.
void pdfAutoOutlineJobRegistry::Shutdown() {
  std::vector<PipelineThread> pipelines;
  {
    // No pipeline starts from here on; the ones running end with their jobs' contexts.
    std::lock_guard lock(timerMu_);
    closing_ = true;
    // Taken out of the member so the joins below run without timerMu_: a finishing pipeline needs
    // that lock to post its clean-up and would otherwise deadlock.
    pipelines.swap(pipelines_);
  }
  {
    std::lock_guard lock(jobsMu_);
    for (auto& [id, job] : jobs_) job->cancel();
  }
  for (auto& p : pipelines) {
    if (p.thread.joinable()) p.thread.join();
  }
  {
    std::lock_guard lock(timerMu_);
    // Set only after the joins, so the posts of ending pipelines are still accepted. Timers not
    // yet due, such as removals 600 s away, are dropped.
    stopping_ = true;
  }
  timerCond_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void pdfAutoOutlineJobRegistry::post(core::TimePoint at, std::function<void()> fn) {
  {
    std::lock_guard lock(timerMu_);
    if (stopping_) return;
    timers_.emplace(at, std::move(fn));
  }
  // The new timer may be due before the one the loop is sleeping for, so the loop has to look
  // again.
  timerCond_.notify_all();
}

void pdfAutoOutlineJobRegistry::timerLoop() {
  std::unique_lock lock(timerMu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timerCond_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    const core::TimePoint at = first->first;
    if (clock_->Now() < at) {
      // A wake-up proves nothing, since it can come from a new timer, a stop or the end of one
      // short sleep; the loop starts over and picks the earliest timer afresh.
      timerCond_.wait_for(lock, clock_->RealWaitFor(at));
      continue;
    }
    auto fn = std::move(first->second);
    timers_.erase(first);
    // Set before the lock is released, so timersSettled never sees the timer gone from the map
    // while its callback is still at work.
    firing_ = true;
    lock.unlock();
    fn();
    lock.lock();
    firing_ = false;
  }
}

std::shared_ptr<pdfAutoOutlineJob> pdfAutoOutlineJobRegistry::newPDFAutoOutlineJob(std::string_view resource_id,
                                                                                   std::string_view message) {
  const auto now = clock_->Now();
  auto job = std::make_shared<pdfAutoOutlineJob>(newPDFAutoOutlineJobID(now), trimmed(resource_id),
                                                 core::Context::Background().WithCancel(), clock_);
  // Started before it enters the map, so no lookup can return a job without a status.
  job->start(message);
  std::lock_guard lock(jobsMu_);
  jobs_.emplace(job->id(), job);
  return job;
}

std::shared_ptr<pdfAutoOutlineJob> pdfAutoOutlineJobRegistry::getPDFAutoOutlineJob(std::string_view job_id,
                                                                                   std::string_view resource_id) const {
  const std::string id = trimmed(job_id), rid = trimmed(resource_id);
  std::lock_guard lock(jobsMu_);
  auto it = jobs_.find(id);
  // A job id paired with another resource gets the same answer as an unknown id.
  if (it == jobs_.end() || it->second->resourceID() != rid) return nullptr;
  return it->second;
}

void pdfAutoOutlineJobRegistry::endJob(pdfAutoOutlineJob& job, std::string_view message) {
  // The record first: the job's thread, woken by the cancel, finds it already written.
  job.setTerminal(kJobCanceled, kJobCanceled, 100, message, nullptr, std::nullopt);
  job.cancel();
  // The context ends first, so work running under it is told to stop before its OCR requests are
  // cancelled.
  if (const std::string hash = job.currentPDFHash(); !hash.empty()) pdfocr::Cancel(scheduler_, hash);
}

int pdfAutoOutlineJobRegistry::cancelRunningPDFAutoOutlineJobsForResource(std::string_view resource_id,
                                                                          std::string_view new_job_id) {
  const std::string rid = trimmed(resource_id);
  if (rid.empty()) return 0;
  // Collected under jobsMu_ but ended after its release, so the map is not blocked while job
  // locks, the timer lock and the scheduler are used.
  std::vector<std::shared_ptr<pdfAutoOutlineJob>> older;
  {
    std::lock_guard lock(jobsMu_);
    for (auto& [id, job] : jobs_) {
      if (job->resourceID() == rid && id != new_job_id) older.push_back(job);
    }
  }
  int n = 0;
  for (auto& job : older) {
    // Ended jobs keep their result and are not counted: with one completed and two running, the
    // return value is 2.
    if (job->snapshotForResponse().Status != kJobRunning) continue;
    endJob(*job, "已取消旧的自动目录任务");
    schedulePDFAutoOutlineJobCleanup(job);
    ++n;
  }
  return n;
}

// Arms no removal itself; the pipeline's thread does that when it winds down.
void pdfAutoOutlineJobRegistry::cancelPDFAutoOutlineJob(pdfAutoOutlineJob& job) { endJob(job, "已取消"); }

void pdfAutoOutlineJobRegistry::schedulePDFAutoOutlineJobCleanup(const std::shared_ptr<pdfAutoOutlineJob>& job) {
  if (!job || trimmed(job->id()).empty()) return;
  // Weak, so a pending timer does not keep the job and its draft alive for 600 s. A job may have
  // several such timers, and those that come late find nothing to remove.
  std::weak_ptr<pdfAutoOutlineJob> weak = job;
  post(clock_->Now() + kAutoOutlineJobRetention, [this, weak] {
    auto job = weak.lock();
    if (!job || job->snapshotForResponse().Status == kJobRunning) return;
    std::lock_guard lock(jobsMu_);
    // The local reference is destroyed after the lock guard, so if it is the last one the job is
    // freed outside jobsMu_.
    auto it = jobs_.find(job->id());
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
  });
}

void pdfAutoOutlineJobRegistry::releasePDFAutoOutlineJobMemory(std::string_view resource_id,
                                                               std::string_view file_path) {
  std::string rid = trimmed(resource_id), path = trimmed(file_path);
  // Posted even though it is due at once: on the timer thread, documents are released one at a
  // time. A blank id or path skips the release but not the trim.
  post(clock_->Now(), [this, rid = std::move(rid), path = std::move(path)] {
    if (!rid.empty() && !path.empty() && release_) release_(rid, path);
    post(clock_->Now() + kAutoOutlineTrimDelay, [this] {
      ::malloc_trim(0);
      std::lock_guard lock(timerMu_);
      ++releases_;
    });
  });
}

int pdfAutoOutlineJobRegistry::memoryReleases() const {
  std::lock_guard lock(timerMu_);
  return releases_;
}

void pdfAutoOutlineJobRegistry::monitorTick(std::weak_ptr<pdfAutoOutlineJob> weak, core::TimePoint at) {
  post(at, [this, weak, at] {
    auto job = weak.lock();
    if (!job || job->snapshotForResponse().Status != kJobRunning) return;
    // With ticks at 10 s steps and a client last seen at 0, the check at 70 s passes and the one
    // at 80 s cancels.
    if (clock_->Now() - job->lastClientSeen() >= kAutoOutlineClientTimeout) {
      endJob(*job, "前端已离线，自动取消目录任务");
      schedulePDFAutoOutlineJobCleanup(job);
      return;
    }
    // Counted from the planned time, not from now, so delays do not add up. The chain ends by
    // itself once the job is gone or no longer running.
    monitorTick(weak, at + kAutoOutlineMonitorTick);
  });
}

void pdfAutoOutlineJobRegistry::monitorPDFAutoOutlineClient(const std::shared_ptr<pdfAutoOutlineJob>& job) {
  if (job) monitorTick(job, clock_->Now() + kAutoOutlineMonitorTick);
}

void pdfAutoOutlineJobRegistry::reapPipelinesLocked() {
  std::erase_if(pipelines_, [](PipelineThread& p) {
    // The flag is the last thing a pipeline thread sets, after its own use of timerMu_, so joining
    // it while the caller holds that lock cannot deadlock.
    if (!p.done->load()) return false;
    p.thread.join();
    return true;
  });
}

void pdfAutoOutlineJobRegistry::runPDFAutoOutlineJob(const std::shared_ptr<pdfAutoOutlineJob>& job,
                                                     std::filesystem::path file_path, Pipeline pipeline) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [this, job, path = std::move(file_path), pipeline = std::move(pipeline), done] {
    std::optional<std::string> fault;
    // An exception leaving a thread's function would terminate the process. A normal return sets
    // no status here, so the pipeline must have called setTerminal itself.
    try {
      pipeline(*job);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    schedulePDFAutoOutlineJobCleanup(job);
    releasePDFAutoOutlineJobMemory(job->resourceID(), path.string());
    if (fault) {
      // Has no effect on a job already cancelled, whose record stands.
      job->setTerminal(kJobFailed, kJobFailed, 100, "自动目录生成失败", nullptr, "panic: " + *fault);
    }
    done->store(true);
  };
  {
    std::lock_guard lock(timerMu_);
    reapPipelinesLocked();
    // Checked under the same lock as Shutdown's swap: a thread is either in the list that gets
    // joined or is never created.
    if (!closing_) {
      pipelines_.push_back(PipelineThread{std::thread(std::move(body)), done});
      return;
    }
  }
  // The registry is shutting down: the job never starts.
  job->cancel();
  job->setTerminal(kJobCanceled, kJobCanceled, 100, "已取消", nullptr, std::nullopt);
}

bool pdfAutoOutlineJobRegistry::timersSettled() const {
  std::lock_guard lock(timerMu_);
  // A timer due exactly now counts as unsettled, matching the loop, which waits only while the
  // clock is before the due time.
  return !firing_ && (timers_.empty() || timers_.begin()->first > clock_->Now());
}

std::size_t pdfAutoOutlineJobRegistry::size() const {
  std::lock_guard lock(jobsMu_);
  return jobs_.size();
}

}  // namespace tarnwick::outline
