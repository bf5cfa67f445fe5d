/*
 * Runs page renders on detached threads, a limited number at once, while each caller blocks until
 * its own outcome arrives. A job moves from pending to running when pumpLocked finds it a slot,
 * and leaves running when its work returns, even if it was cancelled before. Outcomes travel
 * through the job's own resultMu, which is taken only after mu is released. The first outcome
 * wins, so a cancellation can reach the caller while the work still runs.
 */
#include "pdfrender/job_queue.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/core.h>

#include "core/unicode.h"

namespace tarnwick::pdfrender {

using pdfium::RenderedPagePtr;
using Outcome = core::Result<RenderedPagePtr>;

struct RenderJobQueue::queuedRenderJob {
  RenderJob job;  // Priority guarded by the queue's mu
  std::string key;
  std::string hash;  // the trimmed ResourceHash
  core::Context ctx;  // derived from the caller's; cancelled when the job is
  uint64_t seq = 0;
  bool canceled = false;     // guarded by the queue's mu
  int runningPriority = 0;   // guarded by the queue's mu; meaningful while running

  std::mutex resultMu;
  std::condition_variable resultCv;  // bound to resultMu
  std::optional<Outcome> result;     // guarded by resultMu; set once

  // Delivers the outcome the first time; later calls do nothing. Never blocks long.
  void complete(Outcome r) {
    {
      // A cancelled job may still finish its work later; that late outcome is dropped here.
      std::lock_guard lock(resultMu);
      if (result) return;
      result = std::move(r);
    }
    resultCv.notify_all();
  }
  void cancelAndComplete() {
    ctx.Cancel();
    complete(core::Fail(*ctx.Err()));
  }
};

namespace {

core::Error invalidJob() { return core::MakeError("invalid render job"); }

}  // namespace

std::string renderJobKey(const RenderJob& job) {
  return fmt::format("{}:{}:{}:{}", core::TrimSpace(job.ResourceHash), job.Page, job.Width, job.Rotation);
}

// The page is the text between the first two colons and must parse as a whole: "ab:12:800:0" gives
// 12, "ab:1x:800:0" and "ab" give 0. This relies on a hash without colons.
int renderJobKeyPage(std::string_view key) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = key.substr(first + 1);
  rest = rest.substr(0, rest.find(':'));
  int v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, 10);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return v;
}

RenderJobQueue::RenderJobQueue(int max_concurrent) : maxConcurrent_(max_concurrent > 0 ? max_concurrent : 2) {}

std::shared_ptr<RenderJobQueue> NewRenderJobQueue(int max_concurrent) {
  return std::make_shared<RenderJobQueue>(max_concurrent);
}

Outcome runRenderJob(const core::Context& ctx, const RenderJob& job) {
  if (!job.Run || job.Page <= 0) return core::Fail(invalidJob());
  if (auto err = ctx.Err()) return core::Fail(*err);
  Outcome r = core::Fail("render failed");
  try {
    r = job.Run(ctx);
  } catch (const std::exception& e) {
    // The work runs on a task of its own, where a throw would end the process.
    return core::Fail(std::string("render failed: ") + e.what());
  }
  // A failure keeps its own error even if the context ended meanwhile; only a success is replaced
  // by the context's error.
  if (!r) return r;
  if (auto err = ctx.Err()) return core::Fail(*err);
  return r;
}

Outcome RenderJobQueue::Enqueue(const core::Context& ctx, RenderJob job) {
  if (!job.Run || job.Page <= 0) return core::Fail(invalidJob());
  auto j = std::make_shared<queuedRenderJob>();
  j->key = renderJobKey(job);
  j->hash = std::string(core::TrimSpace(job.ResourceHash));
  j->job = std::move(job);
  j->ctx = ctx.WithCancel();
  {
    std::lock_guard lock(mu);
    j->seq = ++nextSeq;
    pending.push_back(j);
    pumpLocked();
  }
  // Taking resultMu before notifying keeps the wake from falling between the waiter's test and its
  // sleep, where it would be lost.
  const uint64_t wake = ctx.OnCancel([j] {
    std::lock_guard lock(j->resultMu);
    j->resultCv.notify_all();
  });
  std::optional<Outcome> out;
  {
    std::unique_lock lock(j->resultMu);
    j->resultCv.wait(lock, [&] { return j->result.has_value() || ctx.Done(); });
    if (j->result) out = std::move(*j->result);
  }
  ctx.RemoveCallback(wake);
  j->ctx.Cancel();  // releases the derived context either way
  if (out) return std::move(*out);
  // The caller went away first: only its own job is cancelled.
  removePending(j);
  // Finds nothing if the job was still pending a moment ago. A running one is marked, which may
  // free the urgent slot before its work returns.
  cancelJob(j);
  return core::Fail(*ctx.Err());
}

bool RenderJobQueue::removePending(const JobPtr& j) {
  std::lock_guard lock(mu);
  auto it = std::find(pending.begin(), pending.end(), j);
  if (it == pending.end()) return false;
  pending.erase(it);
  return true;
}

// The job stays in running, since its work still occupies a slot; only the priority it counts with
// changes.
void RenderJobQueue::markRunningCanceledLocked(queuedRenderJob& j) {
  j.canceled = true;
  j.runningPriority = kCanceledRunningPriority;
}

bool RenderJobQueue::cancelJob(const JobPtr& j) {
  {
    std::lock_guard lock(mu);
    if (auto it = std::find(pending.begin(), pending.end(), j); it != pending.end()) {
      pending.erase(it);
    } else if (std::find(running.begin(), running.end(), j) != running.end() && !j->canceled) {
      markRunningCanceledLocked(*j);
      pumpLocked();
    } else {
      return false;
    }
  }
  // Done after mu is released, as cancelling can run callbacks and completing wakes the caller.
  j->cancelAndComplete();
  return true;
}

bool RenderJobQueue::Cancel(std::string_view raw_key) {
  const std::string_view key = core::TrimSpace(raw_key);
  if (key.empty()) return false;
  JobPtr found;
  {
    std::lock_guard lock(mu);
    for (const auto& j : pending) {
      if (j->key == key) {
        found = j;
        break;
      }
    }
    if (!found) {
      for (const auto& j : running) {
        if (j->key == key && !j->canceled) {
          found = j;
          break;
        }
      }
    }
  }
  return found && cancelJob(found);
}

int RenderJobQueue::CancelResourceExcept(std::string_view raw_hash, const std::map<int, bool>& keep_pages) {
  const std::string_view hash = core::TrimSpace(raw_hash);
  if (hash.empty()) return 0;
  // The colon keeps hash "ab" from matching the jobs of "abc".
  const std::string prefix = std::string(hash) + ":";
  auto kept = [&](int page) {
    auto it = keep_pages.find(page);
    return it != keep_pages.end() && it->second;
  };
  std::vector<JobPtr> taken, marked;
  {
    // Both lists are scanned under one lock, so a job cannot move from pending to running between
    // the scans and escape.
    std::lock_guard lock(mu);
    std::vector<JobPtr> rest;
    for (auto& j : pending) {
      if (j->key.starts_with(prefix) && !kept(j->job.Page)) {
        taken.push_back(std::move(j));
      } else {
        rest.push_back(std::move(j));
      }
    }
    pending = std::move(rest);
    for (const auto& j : running) {
      if (j->key.starts_with(prefix) && !kept(renderJobKeyPage(j->key)) && !j->canceled) {
        markRunningCanceledLocked(*j);
        marked.push_back(j);
      }
    }
    if (!taken.empty() || !marked.empty()) pumpLocked();
  }
  for (const auto& j : taken) j->cancelAndComplete();
  for (const auto& j : marked) j->cancelAndComplete();
  return static_cast<int>(taken.size() + marked.size());
}

bool RenderJobQueue::Reprioritize(std::string_view raw_key, int priority) {
  const std::string_view key = core::TrimSpace(raw_key);
  if (key.empty()) return false;
  std::lock_guard lock(mu);
  bool changed = false;
  for (const auto& j : pending) {
    // Changes go one way: from 5 to 0 is taken, from 0 to 5 is ignored.
    if (j->key == key && j->job.Priority > priority) {
      j->job.Priority = priority;
      changed = true;
    }
  }
  for (const auto& j : running) {
    if (j->key == key && j->runningPriority > priority) {
      j->runningPriority = priority;
      changed = true;
    }
  }
  // A waiting job that turned negative may now take the extra slot or start beside its PDF's
  // ordinary render.
  if (changed) pumpLocked();
  return changed;
}

bool RenderJobQueue::canStartLocked(const queuedRenderJob& j) const {
  // The ordinary renders of one PDF run one at a time, so that slow pages of one
  // document never hold every slot; a cancelled render still holds its slot and counts.
  if (j.job.Priority >= 0 && std::any_of(running.begin(), running.end(), [&](const JobPtr& r) {
        return r->runningPriority >= 0 && r->hash == j.hash;
      })) {
    return false;
  }
  // With maxConcurrent_ 2 and two ordinary renders running, a job of priority 0 waits and one of
  // -1 starts as the third. Another -1 is then refused, as n is 3.
  const int n = static_cast<int>(running.size());
  if (n < maxConcurrent_) return true;
  if (j.job.Priority >= 0 || n >= maxConcurrent_ + 1) return false;
  return std::none_of(running.begin(), running.end(), [](const JobPtr& r) { return r->runningPriority < 0; });
}

// Passes over jobs that may not start now, so a busy PDF does not hold up those behind it. Of
// priorities 5, 0 and 0 admitted in that order, all able to start, the second is chosen.
int RenderJobQueue::nextPendingIndexLocked() const {
  int best = -1;
  for (int i = 0; i < static_cast<int>(pending.size()); ++i) {
    const auto& j = *pending[static_cast<std::size_t>(i)];
    if (j.ctx.Done() || !canStartLocked(j)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const auto& b = *pending[static_cast<std::size_t>(best)];
    if (j.job.Priority < b.job.Priority || (j.job.Priority == b.job.Priority && j.seq < b.seq)) best = i;
  }
  return best;
}

void RenderJobQueue::pumpLocked() {
  while (!pending.empty()) {
    // Each start changes running and with it who may start next, so the choice is made afresh
    // every round.
    const int i = nextPendingIndexLocked();
    if (i < 0) return;
    JobPtr j = pending[static_cast<std::size_t>(i)];
    if (!canStartLocked(*j)) return;
    pending.erase(pending.begin() + i);
    j->runningPriority = j->job.Priority;
    running.push_back(j);
    // The captured shared pointers keep queue and job alive while the detached thread runs;
    // shared_from_this needs a queue owned by a shared_ptr, as NewRenderJobQueue makes it.
    std::thread([self = shared_from_this(), j] { self->runQueued(j); }).detach();
  }
}

void RenderJobQueue::runQueued(const JobPtr& j) {
  Outcome out = runRenderJob(j->ctx, j->job);
  {
    std::lock_guard lock(mu);
    // The slot is given back before the outcome is delivered, so whatever the caller does next
    // with the page no longer occupies it.
    if (auto it = std::find(running.begin(), running.end(), j); it != running.end()) running.erase(it);
    pumpLocked();
  }
  j->complete(std::move(out));
}

int RenderJobQueue::RunningCount() const {
  std::lock_guard lock(mu);
  return static_cast<int>(running.size());
}

int RenderJobQueue::PendingCount() const {
  std::lock_guard lock(mu);
  return static_cast<int>(pending.size());
}

}  // namespace tarnwick::pdfrender
