/*
 * Queues page jobs by priority and runs them on a fixed set of worker threads. A waiting job is
 * owned by queued_, while the heap jobs_ and the sets outline_ and foreground_ hold raw pointers
 * to it, so they must change together under mu_. A worker passes the pause and memory check, pops
 * a job, moves it to running_, runs it with a time limit and then clears it. Cancelling drops
 * waiting jobs and ends the contexts of running ones. Runner, error handler and context callbacks
 * are called without mu_, as they may call back into the scheduler.
 */
#include "pdfocr/scheduler.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/unicode.h"
#include "pdfindex/cache.h"

namespace tarnwick::pdfocr {

namespace {

using namespace std::chrono_literals;

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Outline jobs run first, on any worker; "auto-outline-mixed" is not one.
bool isHighConcurrencyOCRJob(const Job& job) {
  return core::TrimLower(job.Reason) == "auto-outline";
}

// Either the reason or the priority is enough: a job with another reason but priority 20 counts as
// foreground, one with priority 10 does not. Worker 0 depends on this test for what it may take.
bool isForegroundOCRJob(const Job& job) {
  std::string r = core::TrimLower(job.Reason);
  if (r == "manual" || r == "selection" || r == "page-request") return true;
  return job.Priority == 0 || job.Priority == 20;
}

std::string pauseReason(const std::string& stored) {
  std::string r(core::TrimSpace(stored));
  return r.empty() ? "interactive" : r;
}

}  // namespace

// Identifies a page of one document within one resource. The queued and running maps both use it,
// so the same page cannot wait twice.
std::string Job::key() const {
  return ResourceID + ":" + PDFHash + ":" + std::to_string(Page);
}

// The file path is left out of the report; reason and force appear only when set.
void to_json(core::OrderedJson& j, const Job& job) {
  j = core::OrderedJson::object();
  j["resourceId"] = job.ResourceID;
  j["pdfHash"] = job.PDFHash;
  j["page"] = job.Page;
  j["priority"] = job.Priority;
  if (!job.Reason.empty()) j["reason"] = job.Reason;
  if (job.Force) j["force"] = true;
}

// Empty or zero optional fields are omitted, so a reader must take a missing activeWorkers as 0,
// which is its value during a pause.
void to_json(core::OrderedJson& j, const QueueSnapshot& s) {
  j = core::OrderedJson::object();
  j["queued"] = s.Queued;
  j["running"] = s.Running;
  j["maxWorkers"] = s.MaxWorkers;
  if (s.ActiveWorkers != 0) j["activeWorkers"] = s.ActiveWorkers;
  j["paused"] = s.Paused;
  if (!s.PauseReason.empty()) j["pauseReason"] = s.PauseReason;
  if (!s.ThrottleReason.empty()) j["throttleReason"] = s.ThrottleReason;
  if (s.InteractiveUntil != 0) j["interactiveUntil"] = s.InteractiveUntil;
  if (!s.Pages.empty()) j["pages"] = s.Pages;
  if (!s.Reasons.empty()) j["reasons"] = s.Reasons;
  if (!s.RetryablePages.empty()) j["retryablePages"] = s.RetryablePages;
}

Environment SystemEnvironment() {
  Environment env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.heap_bytes = [] {
    struct mallinfo2 mi = mallinfo2();
    // Bytes in use in the allocator's arenas plus those it mapped directly; large blocks would be
    // missed without the second term.
    return mi.uordblks + mi.hblkhd;
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

// A worker count of zero or less falls back to the default, and a time limit of zero or less to 90
// s.
Scheduler::Scheduler(int workers, Runner runner, ErrorHandler on_error,
                     std::chrono::milliseconds job_timeout, Environment env)
    : workers_(workers > 0 ? workers : DefaultWorkerCount()),
      runner_(std::move(runner)),
      onError_(std::move(on_error)),
      jobTimeout_(job_timeout > 0ms ? job_timeout : std::chrono::milliseconds(90s)),
      env_(std::move(env)) {}

std::shared_ptr<Scheduler> NewScheduler(int workers, Runner runner, ErrorHandler on_error,
                                        std::chrono::milliseconds job_timeout, bool start,
                                        Environment env) {
  bool has_runner = static_cast<bool>(runner);
  auto s = std::make_shared<Scheduler>(workers, std::move(runner), std::move(on_error),
                                       job_timeout, std::move(env));
  // Threads start only once the object is fully built, since they use its members at once.
  if (has_runner || start) s->startWorkers();
  return s;
}

void Scheduler::startWorkers() {
  std::lock_guard lock(mu_);
  // A second call does nothing, so the number of threads stays at workers_.
  if (!threads_.empty()) return;
  for (int w = 0; w < workers_; ++w) threads_.emplace_back([this, w] { workerLoop(w); });
}

// Contexts are copied under the lock but cancelled after it, because their callbacks may need mu_.
// The joins also come after it: a worker takes mu_ to finish its job and to see stopping_.
Scheduler::~Scheduler() {
  std::vector<std::thread> threads;
  std::vector<core::Context> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (auto& [key, ctx] : runningCancels_) running.push_back(ctx);
  }
  for (auto& ctx : running) ctx.Cancel();
  cond_.notify_all();
  for (auto& t : threads) t.join();
}

// ---- heap -------------------------------------------------------------------------------

bool Scheduler::before(const Job* a, const Job* b) {
  if (a->Priority != b->Priority) return a->Priority < b->Priority;
  return a->seq < b->seq;
}

// Keeps job->index equal to the job's slot; removal and reprioritizing find the job through it
// without a search.
void Scheduler::heapSetLocked(int i, Job* job) {
  jobs_[i] = job;
  job->index = i;
}

void Scheduler::siftUpLocked(int i) {
  Job* job = jobs_[i];
  while (i > 0) {
    // Slot 4 has parent (4 - 1) / 2 = 1, and slot 1 has children 3 and 4.
    int parent = (i - 1) / 2;
    if (!before(job, jobs_[parent])) break;
    heapSetLocked(i, jobs_[parent]);
    i = parent;
  }
  heapSetLocked(i, job);
}

bool Scheduler::siftDownLocked(int i) {
  int start = i;
  int n = static_cast<int>(jobs_.size());
  Job* job = jobs_[i];
  for (;;) {
    int child = 2 * i + 1;
    if (child >= n) break;
    // The more urgent child must move up, or it would end up below its less urgent sibling.
    if (child + 1 < n && before(jobs_[child + 1], jobs_[child])) ++child;
    if (!before(jobs_[child], job)) break;
    heapSetLocked(i, jobs_[child]);
    i = child;
  }
  heapSetLocked(i, job);
  // Tells heapFixLocked whether the job moved; if it did not, it may have to go up instead.
  return i > start;
}

void Scheduler::heapPushLocked(Job* job) {
  jobs_.push_back(job);
  job->index = static_cast<int>(jobs_.size()) - 1;
  siftUpLocked(job->index);
}

void Scheduler::heapFixLocked(int i) {
  if (!siftDownLocked(i)) siftUpLocked(i);
}

void Scheduler::heapRemoveAtLocked(int i) {
  Job* removed = jobs_[i];
  int last = static_cast<int>(jobs_.size()) - 1;
  if (i != last) {
    // The last job fills the gap. It comes from another branch, so it may belong either above or
    // below this slot, which is why the fix tries both directions.
    heapSetLocked(i, jobs_[last]);
    jobs_.pop_back();
    heapFixLocked(i);
  } else {
    jobs_.pop_back();
  }
  removed->index = -1;
}

// Rebuilds the heap and both sets from queued_, reading none of the old pointers, which may belong
// to erased jobs.
void Scheduler::heapRebuildLocked() {
  jobs_.clear();
  outline_.clear();
  foreground_.clear();
  for (auto& [key, job] : queued_) {
    job->index = static_cast<int>(jobs_.size());
    jobs_.push_back(job.get());
    classifyLocked(job.get());
  }
  // Starts at the last slot that has a child: with 5 jobs that is 5 / 2 - 1 = 1, then 0.
  for (int i = static_cast<int>(jobs_.size()) / 2 - 1; i >= 0; --i) siftDownLocked(i);
}

// Membership follows from Reason and Priority, so a job must be unclassified before either changes
// and classified again afterwards. A job can be in both sets.
void Scheduler::classifyLocked(Job* job) {
  if (isHighConcurrencyOCRJob(*job)) outline_.insert(job);
  if (isForegroundOCRJob(*job)) foreground_.insert(job);
}

void Scheduler::unclassifyLocked(Job* job) {
  outline_.erase(job);
  foreground_.erase(job);
}

// Null does not mean an empty queue: with two or more workers, worker 0 gets nothing while only
// background jobs wait. A lone worker takes any job. The chosen job leaves the heap and the sets,
// but its owner in queued_ is still to be taken by the caller.
Job* Scheduler::popNextJobForWorkerLocked(int w) {
  if (jobs_.empty()) return nullptr;
  Job* chosen = nullptr;
  if (!outline_.empty()) {
    chosen = *outline_.begin();
  } else if (w >= 1 || workers_ < 2) {
    chosen = jobs_.front();
  } else if (!foreground_.empty()) {
    // Worker 0 keeps to foreground work.
    chosen = *foreground_.begin();
  }
  if (chosen == nullptr) return nullptr;
  unclassifyLocked(chosen);
  heapRemoveAtLocked(chosen->index);
  return chosen;
}

// ---- admission --------------------------------------------------------------------------

std::string Scheduler::Enqueue(Job job) {
  if (job.Page < 1 || isBlank(job.ResourceID) || isBlank(job.PDFPath) || isBlank(job.PDFHash)) {
    return "ignored";
  }
  std::string key = job.key();
  // Taken before the lock: a hold waits while a clean-up is removing the directory.
  auto hold = pdfindex::holdCacheDir(job.PDFHash);
  std::lock_guard lock(mu_);
  if (running_.contains(key)) return "running";
  if (auto it = queued_.find(key); it != queued_.end()) {
    Job& waiting = *it->second;
    // A duplicate that is no more urgent leaves the waiting job untouched. With 20 waiting, a new
    // 20 or 30 ends here, while a new 0 goes on to raise it.
    if (job.Priority >= waiting.Priority) return "queued";
    unclassifyLocked(&waiting);
    waiting.Priority = job.Priority;
    std::string_view reason = core::TrimSpace(job.Reason);
    waiting.Reason = std::string(reason.empty() ? core::TrimSpace(waiting.Reason) : reason);
    waiting.Force = waiting.Force || job.Force;
    // A fresh number places the job behind those already waiting at its new priority.
    waiting.seq = ++seq_;
    classifyLocked(&waiting);
    heapFixLocked(waiting.index);
    cond_.notify_all();
    return "reprioritized";
  }
  job.seq = ++seq_;
  job.workHold = std::move(hold);
  auto gen = cancelGeneration_.find(job.PDFHash);
  // Stamps the job with the document's current cancel count. If that is 2, the next Cancel makes
  // it 3 and 2 < 3 marks this job cancelled, while a job admitted later carries 3 and runs.
  job.cancelGen = gen == cancelGeneration_.end() ? 0 : gen->second;
  auto owned = std::make_unique<Job>(std::move(job));
  Job* raw = owned.get();
  classifyLocked(raw);
  queued_.emplace(std::move(key), std::move(owned));
  heapPushLocked(raw);
  // Wakes all workers, because a single wake-up could go to worker 0, which may not take this job.
  cond_.notify_all();
  return "queued";
}

int Scheduler::Cancel(std::string_view pdf_hash) {
  std::string hash(core::TrimSpace(pdf_hash));
  if (hash.empty()) return 0;
  // Cancelling runs the context's callbacks, which belong to the runner: after the lock.
  std::vector<core::Context> to_cancel;
  std::unique_lock lock(mu_);
  // Raised even when nothing is found, and before the scan, so a job already taken by a worker but
  // not yet started is seen as cancelled too.
  ++cancelGeneration_[hash];
  int count = 0;
  bool removed = false;
  for (auto it = queued_.begin(); it != queued_.end();) {
    if (it->second->PDFHash == hash) {
      // Destroys the job while the heap still points to it; the rebuild below must run before the
      // lock is given up.
      it = queued_.erase(it);
      ++count;
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) heapRebuildLocked();
  for (auto& [key, job] : running_) {
    if (job.PDFHash != hash) continue;
    if (auto c = runningCancels_.find(key); c != runningCancels_.end()) to_cancel.push_back(c->second);
    ++count;
  }
  cond_.notify_all();
  lock.unlock();
  for (auto& ctx : to_cancel) ctx.Cancel();
  return count;
}

// ---- limits -----------------------------------------------------------------------------

size_t Scheduler::heapBytesThrottled() {
  auto now = env_.now();
  std::lock_guard lock(memMu_);
  // The reading is kept for one second, so that many workers asking do not each query the
  // allocator. A clock set back also forces a new one, or the old reading could last for long.
  if (!memRead_ || now - memReadAt_ >= 1s || now < memReadAt_) {
    memBytes_ = env_.heap_bytes ? env_.heap_bytes() : 0;
    memReadAt_ = now;
    memRead_ = true;
  }
  return memBytes_;
}

Scheduler::Limit Scheduler::activeWorkerLimit() {
  auto now = env_.now();
  {
    std::lock_guard lock(mu_);
    // A pause outranks the memory limit and allows no worker at all.
    if (interactiveUntil_ > now) {
      // Rounded up, since 0.4 ms cut to 0 would make workerAllowed fall back to a sleep of 1200
      // ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(interactiveUntil_ - now);
      return Limit{0, pauseReason(interactiveReason_), left};
    }
  }
  // One worker stays allowed under memory pressure, so the queue can still move.
  if (heapBytesThrottled() >= kMemoryThrottleBytes) return Limit{1, "memory", 2s};
  return Limit{std::max(1, workers_), "", 0ms};
}

// Zero means go on; otherwise it is the time to sleep before asking again. Pauses longer than 2 s
// are slept in pieces: with 5 s left a worker sleeps 1.2 s three times, then about 1.4 s.
std::chrono::milliseconds Scheduler::workerAllowed(int w) {
  Limit l = activeWorkerLimit();
  if (l.limit <= 0) return l.wait > 0ms && l.wait <= 2s ? l.wait : 1200ms;
  if (w < l.limit) return 0ms;
  return l.wait > 0ms ? l.wait : 1500ms;
}

// ---- workers ----------------------------------------------------------------------------

void Scheduler::workerLoop(int w) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (auto wait = workerAllowed(w); wait > 0ms) {
      env_.sleep(wait);
      continue;
    }
    Job job;
    // Every job gets its own context, so cancelling one does not touch the others.
    core::Context job_ctx = core::Context::Background().WithCancel();
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // A pause that began while this worker waited holds it too: back to the top, where
      // it waits the pause out.
      if (interactiveUntil_ > env_.now()) continue;
      Job* chosen = popNextJobForWorkerLocked(w);
      if (chosen == nullptr) {
        // A plain wait, because the condition above is already true with background jobs queued
        // and worker 0 would spin on it.
        cond_.wait(lock);  // until the next admission or cancel
        continue;
      }
      std::string key = chosen->key();
      // Taking the job out of queued_ and entering it in both running maps happens under one lock,
      // so Enqueue and Cancel find it in one place or the other.
      auto node = queued_.extract(key);
      job = std::move(*node.mapped());
      running_.emplace(key, job);
      runningCancels_.emplace(key, job_ctx);
    }
    // Catches a cancel that came between the pop and this point. finish runs either way, or the
    // key would stay in running_ and block the page.
    if (!isCancelled(job)) runJob(job, job_ctx);
    finish(job.key(), job_ctx);
  }
}

void Scheduler::runJob(const Job& job, const core::Context& job_ctx) {
  if (!runner_) return;
  core::Context ctx = job_ctx.WithTimeout(jobTimeout_);
  core::Status st = runner_(ctx, job);
  // Ending the time limit here releases its timer with the context.
  ctx.Cancel();
  if (st) return;
  // The time limit sits on the child context, so running out of time does not end job_ctx and is
  // still reported; a job ended by Cancel is not.
  bool cancelled_by_user = job_ctx.Done() && job_ctx.Err() && job_ctx.Err()->Has(core::kCancelled);
  if (isCancelled(job) || cancelled_by_user) return;
  // Gets a fresh context, as the job's own has just been ended.
  if (onError_) onError_(core::Context::Background(), job, st.error());
}

bool Scheduler::isCancelled(const Job& job) {
  std::lock_guard lock(mu_);
  auto it = cancelGeneration_.find(job.PDFHash);
  return it != cancelGeneration_.end() && job.cancelGen < it->second;
}

void Scheduler::finish(const std::string& key, const core::Context& job_ctx) {
  {
    std::lock_guard lock(mu_);
    runningCancels_.erase(key);
    // From here on Enqueue accepts the same page again.
    running_.erase(key);
  }
  job_ctx.Cancel();  // releases whatever still waits on the job's context
}

// ---- reports ----------------------------------------------------------------------------

QueueSnapshot Scheduler::MarkInteractive(std::string_view reason,
                                         std::chrono::milliseconds duration) {
  if (duration <= 0ms) duration = 1200ms;
  if (duration > 10s) duration = 10s;
  {
    std::lock_guard lock(mu_);
    auto until = env_.now() + duration;
    // A pause is only ever lengthened: with 8 s left, a request for 3 s changes neither the end
    // nor the reason.
    if (until > interactiveUntil_) {
      interactiveUntil_ = until;
      interactiveReason_ = std::string(core::TrimSpace(reason));
    }
  }
  // Called after the lock's scope, since Snapshot takes mu_ itself.
  return Snapshot("");
}

QueueSnapshot Scheduler::Snapshot(std::string_view pdf_hash) {
  QueueSnapshot s;
  s.MaxWorkers = std::max(1, workers_);
  // Asked before the lock below, because it takes mu_ too and the mutex is not recursive.
  Limit l = activeWorkerLimit();
  s.ActiveWorkers = l.limit;
  // With one worker the memory limit of 1 takes nothing away, so no reason is shown.
  if (!l.reason.empty() && l.limit < s.MaxWorkers) s.ThrottleReason = l.reason;
  auto now = env_.now();
  std::set<std::string_view> reasons;
  std::lock_guard lock(mu_);
  if (interactiveUntil_ > now) {
    s.Paused = true;
    s.PauseReason = pauseReason(interactiveReason_);
    s.InteractiveUntil =
        std::chrono::duration_cast<std::chrono::seconds>(interactiveUntil_.time_since_epoch()).count();
  }
  auto count = [&](const Job& j) {
    // An empty hash counts every document; otherwise pages, reasons and both counts cover just the
    // one.
    if (!pdf_hash.empty() && j.PDFHash != pdf_hash) return false;
    s.Pages.push_back(j.Page);
    if (!j.Reason.empty()) reasons.insert(j.Reason);
    return true;
  };
  for (const Job* j : jobs_) s.Queued += count(*j);
  for (const auto& [key, j] : running_) s.Running += count(j);
  std::sort(s.Pages.begin(), s.Pages.end());
  // The views point into the jobs, so they are copied to strings while the lock still holds the
  // jobs in place.
  s.Reasons.assign(reasons.begin(), reasons.end());
  return s;
}

// ---- free functions ---------------------------------------------------------------------

QueueSnapshot Snapshot(const std::shared_ptr<Scheduler>& s, std::string_view pdf_hash) {
  // These wrappers accept a null scheduler and answer as an idle one would: an empty snapshot,
  // "ignored" or 0.
  return s ? s->Snapshot(pdf_hash) : QueueSnapshot{};
}
std::string Enqueue(const std::shared_ptr<Scheduler>& s, Job job) {
  return s ? s->Enqueue(std::move(job)) : "ignored";
}
int Cancel(const std::shared_ptr<Scheduler>& s, std::string_view pdf_hash) {
  return s ? s->Cancel(pdf_hash) : 0;
}
QueueSnapshot MarkInteractive(const std::shared_ptr<Scheduler>& s, std::string_view reason,
                              std::chrono::milliseconds duration) {
  return s ? s->MarkInteractive(reason, duration) : QueueSnapshot{};
}

namespace {

int positiveInt(std::string_view text) {
  text = core::TrimSpace(text);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number above zero: "4" gives 4, while "4x", "0", an empty value and
  // one too large for int all give 0, meaning not set.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return 0;
  return v;
}

int availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has. The fallback
  // may report 0, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

int WorkerCountFor(int cpus, std::string_view workers_env, std::string_view jobs_env) {
  cpus = std::max(1, cpus);
  // The first valid setting wins and is capped at the CPU count: 16 on 8 CPUs gives 8. An invalid
  // one falls through to the next, then to the table, where 6 CPUs give 3 workers and 16 give 8.
  if (int v = positiveInt(workers_env); v > 0) return std::min(v, cpus);
  if (int v = positiveInt(jobs_env); v > 0) return std::min(v, cpus);
  if (cpus <= 2) return 1;
  if (cpus <= 4) return 2;
  if (cpus <= 6) return 3;
  if (cpus == 7) return 4;
  if (cpus == 8) return 5;
  if (cpus <= 12) return 6;
  return 8;
}

int DefaultWorkerCount() {
  return WorkerCountFor(availableCPUs(), envOrEmpty("TARNWICK_PDF_OCR_WORKERS"),
                        envOrEmpty("TARNWICK_PDF_OCR_JOBS"));
}

}  // namespace tarnwick::pdfocr
