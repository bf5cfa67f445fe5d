// The render job queue: at most maxConcurrent renders at a time plus one slot that only
// an urgent job (negative priority) may take while no urgent job runs, and at most one
// ordinary (not urgent) render per PDF at a time, so that another PDF always finds a
// slot. The waiting job that may start with the smallest priority number starts first,
// ties in arrival order. Jobs are
// tracked by their own identity: the key (hash:page:width:rotation) only finds jobs for
// Cancel and Reprioritize, so two jobs with one key each hold their own slot, and a
// caller that goes away cancels only the job it queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pdfium/records.h"

namespace tarnwick::pdfrender {

struct RenderJob {
  std::string ResourceHash;
  int Page = 0;
  int Width = 0;
  int Rotation = 0;
  int Priority = 0;  // smaller starts first; negative is urgent
  std::function<core::Result<pdfium::RenderedPagePtr>(const core::Context&)> Run;
};

// "<trimmed hash>:<page>:<width>:<rotation>"
std::string renderJobKey(const RenderJob& job);
// The page field of a key; 0 when there is none or it does not parse.
int renderJobKeyPage(std::string_view key);

// The priority a running job counts with once cancelled: it no longer holds the urgent slot.
inline constexpr int kCanceledRunningPriority = 1000;

class RenderJobQueue : public std::enable_shared_from_this<RenderJobQueue> {
 public:
  explicit RenderJobQueue(int max_concurrent);
  RenderJobQueue(const RenderJobQueue&) = delete;
  RenderJobQueue& operator=(const RenderJobQueue&) = delete;

  // Queues the job and waits for its outcome or for the caller's context to end (then
  // the job is cancelled and the context's error returned).
  core::Result<pdfium::RenderedPagePtr> Enqueue(const core::Context& ctx, RenderJob job);
  // Cancels the first waiting job with the key, else the first running one not yet
  // cancelled; whether one was.
  bool Cancel(std::string_view key);
  // Cancels the PDF's jobs of every page whose keepPages flag is not true; how many.
  int CancelResourceExcept(std::string_view hash, const std::map<int, bool>& keep_pages);
  // Lowers the priority number of the jobs with the key; whether any changed.
  bool Reprioritize(std::string_view key, int priority);

  int maxConcurrent() const { return maxConcurrent_; }
  // For tests: jobs in each state.
  int RunningCount() const;
  int PendingCount() const;

 private:
  struct queuedRenderJob;
  using JobPtr = std::shared_ptr<queuedRenderJob>;

  bool removePending(const JobPtr& j);
  // Cancels this very job, waiting or running; whether it was still live.
  bool cancelJob(const JobPtr& j);
  void pumpLocked();
  int nextPendingIndexLocked() const;
  bool canStartLocked(const queuedRenderJob& j) const;
  void markRunningCanceledLocked(queuedRenderJob& j);
  void runQueued(const JobPtr& j);

  const int maxConcurrent_;
  mutable std::mutex mu;
  std::vector<JobPtr> pending;  // guarded by mu; arrival order
  std::vector<JobPtr> running;  // guarded by mu; few, so a scan is one lookup
  uint64_t nextSeq = 0;         // guarded by mu
};

// A value of 0 or less gives 2 slots.
std::shared_ptr<RenderJobQueue> NewRenderJobQueue(int max_concurrent);

// Runs the job's work under the context; an ended context wins over the work's outcome.
core::Result<pdfium::RenderedPagePtr> runRenderJob(const core::Context& ctx, const RenderJob& job);

}  // namespace tarnwick::pdfrender
