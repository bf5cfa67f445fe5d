// The OCR page scheduler: PDF pages waiting for OCR, handed best first to a fixed set of
// background workers. It does no OCR itself: a runner does one job, an error handler
// records a failure. Workers live as long as the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::pdfocr {

struct Job {
  std::string ResourceID;
  std::string PDFPath;  // not written
  std::string PDFHash;
  int Page = 0;
  int Priority = 0;  // lower runs earlier
  std::string Reason;
  bool Force = false;  // read by the runner: recognise even when no OCR seems needed
  // Internal bookkeeping, not written.
  uint64_t seq = 0;        // admission number; lower runs earlier at equal priority
  int index = -1;          // place in the heap array, -1 once taken off
  uint64_t cancelGen = 0;  // the hash's cancel generation at admission
  // Keeps the PDF's cache directory in use while the job waits or runs, so that no cache
  // prune or clean-up removes it first.
  std::shared_ptr<const void> workHold;

  // "resource:hash:page"; at most one job per key waits or runs.
  std::string key() const;
};
void to_json(core::OrderedJson& j, const Job& job);

struct QueueSnapshot {
  int Queued = 0;
  int Running = 0;
  int MaxWorkers = 0;
  int ActiveWorkers = 0;
  bool Paused = false;
  std::string PauseReason;
  std::string ThrottleReason;
  int64_t InteractiveUntil = 0;  // Unix seconds, only while paused
  std::vector<int> Pages;
  std::vector<std::string> Reasons;
  std::vector<int> RetryablePages;  // never filled here
};
// Keys in declared order, the optional ones left out when empty.
void to_json(core::OrderedJson& j, const QueueSnapshot& s);

using Runner = std::function<core::Status(const core::Context&, const Job&)>;
using ErrorHandler = std::function<void(const core::Context&, const Job&, const core::Error&)>;

// What the scheduler reads from its surroundings; tests replace them.
struct Environment {
  std::function<std::chrono::system_clock::time_point()> now;
  // Bytes the process has allocated on its heap.
  std::function<size_t()> heap_bytes;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The real clock, mallinfo2 and thread sleep.
Environment SystemEnvironment();

class Scheduler {
 public:
  static constexpr size_t kMemoryThrottleBytes = size_t{1610612736};  // 1.5 GiB

  Scheduler(int workers, Runner runner, ErrorHandler on_error,
            std::chrono::milliseconds job_timeout, Environment env);
  // Stops and joins the workers (the process's scheduler is never destroyed; tests are).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // "queued", "reprioritized", "running" or "ignored".
  std::string Enqueue(Job job);
  // Drops the hash's waiting jobs and cancels its running ones; the number of both.
  int Cancel(std::string_view pdf_hash);
  // The hash's jobs, or all jobs for an empty hash.
  QueueSnapshot Snapshot(std::string_view pdf_hash);
  // Pauses every worker for the duration (1.2 s when none, at most 10 s); only ever
  // pushes the pause's end later.
  QueueSnapshot MarkInteractive(std::string_view reason, std::chrono::milliseconds duration);

  int Workers() const { return workers_; }

  // Starts one worker thread per worker number.
  void startWorkers();

 private:
  struct Limit {
    int limit = 0;
    std::string reason;
    std::chrono::milliseconds wait{0};
  };
  Limit activeWorkerLimit();
  // The wait before worker w may look again; zero when it may work now.
  std::chrono::milliseconds workerAllowed(int w);
  void workerLoop(int w);
  void runJob(const Job& job, const core::Context& job_ctx);
  bool isCancelled(const Job& job);
  void finish(const std::string& key, const core::Context& job_ctx);
  size_t heapBytesThrottled();

  // Heap of the waiting jobs (owned by queued_), ordered by priority, then seq.
  static bool before(const Job* a, const Job* b);
  void heapPushLocked(Job* job);
  void heapFixLocked(int i);
  void heapRemoveAtLocked(int i);
  void heapRebuildLocked();
  void siftUpLocked(int i);
  bool siftDownLocked(int i);
  void heapSetLocked(int i, Job* job);
  Job* popNextJobForWorkerLocked(int w);
  // The ordered sets of outline and foreground jobs beside the heap, so that choosing
  // for them never walks the whole queue.
  void classifyLocked(Job* job);
  void unclassifyLocked(Job* job);

  std::mutex mu_;
  std::condition_variable cond_;  // bound to mu_: jobs admitted or cancelled
  // All below guarded by mu_.
  std::vector<Job*> jobs_;
  std::unordered_map<std::string, std::unique_ptr<Job>> queued_;
  std::unordered_map<std::string, Job> running_;
  std::unordered_map<std::string, core::Context> runningCancels_;
  std::unordered_map<std::string, uint64_t> cancelGeneration_;
  std::chrono::system_clock::time_point interactiveUntil_{};
  std::string interactiveReason_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  struct ByOrder {
    bool operator()(const Job* a, const Job* b) const { return before(a, b); }
  };
  // The waiting outline jobs and the waiting foreground jobs (worker 0's share), each in
  // run order; a job's priority and seq change only while it is out of them.
  std::set<Job*, ByOrder> outline_;
  std::set<Job*, ByOrder> foreground_;

  const int workers_;
  const Runner runner_;
  const ErrorHandler onError_;
  const std::chrono::milliseconds jobTimeout_;
  const Environment env_;

  // The heap probe is costly; read it at most once a second. Guarded by memMu_.
  std::mutex memMu_;
  std::chrono::system_clock::time_point memReadAt_{};
  bool memRead_ = false;
  size_t memBytes_ = 0;
};

// workers <= 0 takes DefaultWorkerCount, a time-out <= 0 becomes 90 s. Workers start when
// a runner is given or `start` is on.
std::shared_ptr<Scheduler> NewScheduler(int workers, Runner runner, ErrorHandler on_error,
                                        std::chrono::milliseconds job_timeout, bool start,
                                        Environment env = SystemEnvironment());

// Snapshot of an absent scheduler: nothing queued, one worker.
QueueSnapshot Snapshot(const std::shared_ptr<Scheduler>& s, std::string_view pdf_hash);
std::string Enqueue(const std::shared_ptr<Scheduler>& s, Job job);
int Cancel(const std::shared_ptr<Scheduler>& s, std::string_view pdf_hash);
QueueSnapshot MarkInteractive(const std::shared_ptr<Scheduler>& s, std::string_view reason,
                              std::chrono::milliseconds duration);

// From the processors this process may run on, TARNWICK_PDF_OCR_WORKERS and
// TARNWICK_PDF_OCR_JOBS.
int DefaultWorkerCount();
// The rule itself: an env value (trimmed, a decimal integer above 0) caps at the CPU count;
// otherwise a table by CPU count.
int WorkerCountFor(int cpus, std::string_view workers_env, std::string_view jobs_env);

// The process's scheduler, with the page OCR job and its error recorder, is made by
// newPDFOCRScheduler (page_job.h).

}  // namespace tarnwick::pdfocr
