// Outline jobs: the record a client starts, polls, may cancel and finally confirms, and
// the process-wide registry that holds them. The registry also ends jobs (a newer job for
// the same PDF, a client that stopped polling), removes ended ones after a while and
// returns the engine's memory after each. Every timer reads the registry's clock, which
// tests replace; the registry's threads are all joined by Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/time_format.h"
#include "outline/records.h"
#include "pdfocr/scheduler.h"

namespace tarnwick::outline {

inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobNeedsOCR = "needs_ocr";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";

inline constexpr std::chrono::seconds kAutoOutlineMonitorTick{10};
inline constexpr std::chrono::seconds kAutoOutlineClientTimeout{75};
inline constexpr std::chrono::seconds kAutoOutlineJobRetention{600};
inline constexpr std::chrono::milliseconds kAutoOutlineTrimDelay{250};

// The clock of the registry's timers.
class pdfAutoOutlineClock {
 public:
  virtual ~pdfAutoOutlineClock() = default;
  virtual core::TimePoint Now() = 0;
  // How long, in real time, a timer may sleep before it looks at Now() again while it
  // waits for `until`.
  virtual std::chrono::milliseconds RealWaitFor(core::TimePoint until) = 0;
};
std::shared_ptr<pdfAutoOutlineClock> systemPDFAutoOutlineClock();

// A clock that moves only when told (tests).
class manualPDFAutoOutlineClock final : public pdfAutoOutlineClock {
 public:
  explicit manualPDFAutoOutlineClock(core::TimePoint start) : now_(start) {}
  core::TimePoint Now() override;
  std::chrono::milliseconds RealWaitFor(core::TimePoint) override { return std::chrono::milliseconds(1); }
  void Advance(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  core::TimePoint now_;  // guarded by mu_
};

struct pdfAutoOutlineJobSnapshot {
  std::string JobID;
  std::string Status;
  std::string Step;
  int Progress = 0;
  std::string Message;
  std::string Error;
  bool NeedOCR = false;
  int OCRTotal = 0, OCRReady = 0, OCRErrors = 0;
  std::optional<pdfocr::QueueSnapshot> OCRQueue;
  // Shared by every copy; never changed once set.
  std::shared_ptr<const pdfAutoOutlineDraft> Draft;
  std::vector<std::string> Warnings;
  std::string StartedAt, UpdatedAt;
};
void to_json(core::OrderedJson& j, const pdfAutoOutlineJobSnapshot& s);

class pdfAutoOutlineJob {
 public:
  pdfAutoOutlineJob(std::string id, std::string resource_id, core::Context ctx,
                    std::shared_ptr<pdfAutoOutlineClock> clock);
  pdfAutoOutlineJob(const pdfAutoOutlineJob&) = delete;
  pdfAutoOutlineJob& operator=(const pdfAutoOutlineJob&) = delete;

  // "running" at 3 % on "preparing-outline-title".
  void start(std::string_view message);

  const std::string& id() const { return id_; }
  const std::string& resourceID() const { return resourceID_; }
  // The job's cancellation context; the pipeline runs under it.
  const core::Context& context() const { return ctx_; }
  void cancel() const { ctx_.Cancel(); }

  // Only while "running".
  void setProgress(std::string_view step, int percent, std::string_view message);
  void setOCRProgress(int percent, std::string_view message, const pdfAutoOutlineOCRWaitStatus& status);
  // "canceled" is replaced only by "canceled".
  void setTerminal(std::string_view status, std::string_view step, int percent, std::string_view message,
                   std::shared_ptr<const pdfAutoOutlineDraft> draft, std::optional<std::string> error);
  pdfAutoOutlineJobSnapshot snapshotForResponse() const;
  void setPDFHash(std::string_view hash);
  std::string currentPDFHash() const;
  void markClientSeen();
  core::TimePoint lastClientSeen() const;

 private:
  const std::string id_;
  const std::string resourceID_;
  const core::Context ctx_;
  const std::shared_ptr<pdfAutoOutlineClock> clock_;
  mutable std::shared_mutex mu_;
  pdfAutoOutlineJobSnapshot snapshot_;  // guarded by mu_
  std::string pdfHash_;                 // guarded by mu_
  core::TimePoint clientSeen_;          // guarded by mu_
};

// "pdf-outline-job-<Unix ns>-<short id>".
std::string newPDFAutoOutlineJobID(core::TimePoint now);

class pdfAutoOutlineJobRegistry {
 public:
  using ReleaseDocument = std::function<void(const std::string& resource_id, const std::filesystem::path& file)>;
  using Pipeline = std::function<void(pdfAutoOutlineJob& job)>;

  pdfAutoOutlineJobRegistry(std::shared_ptr<pdfocr::Scheduler> ocr_scheduler, ReleaseDocument release,
                            std::shared_ptr<pdfAutoOutlineClock> clock = systemPDFAutoOutlineClock());
  // Shutdown.
  ~pdfAutoOutlineJobRegistry();
  pdfAutoOutlineJobRegistry(const pdfAutoOutlineJobRegistry&) = delete;
  pdfAutoOutlineJobRegistry& operator=(const pdfAutoOutlineJobRegistry&) = delete;

  // A registered job of the resource, "running" at 3 % on "preparing-outline-title".
  std::shared_ptr<pdfAutoOutlineJob> newPDFAutoOutlineJob(std::string_view resource_id, std::string_view message);
  std::shared_ptr<pdfAutoOutlineJob> getPDFAutoOutlineJob(std::string_view job_id, std::string_view resource_id) const;
  int cancelRunningPDFAutoOutlineJobsForResource(std::string_view resource_id, std::string_view new_job_id);
  // The cancel route's end of a job.
  void cancelPDFAutoOutlineJob(pdfAutoOutlineJob& job);
  // Removes the job 600 s from now unless it is still running then.
  void schedulePDFAutoOutlineJobCleanup(const std::shared_ptr<pdfAutoOutlineJob>& job);
  // The engine closes the PDF's document; 250 ms later free memory goes back to the system.
  void releasePDFAutoOutlineJobMemory(std::string_view resource_id, std::string_view file_path);
  // Every 10 s: cancels the job once its client has not polled for 75 s.
  void monitorPDFAutoOutlineClient(const std::shared_ptr<pdfAutoOutlineJob>& job);
  // Runs the pipeline on a thread of its own; whatever way it ends, the clean-up is armed
  // and the memory released, and a fault leaves the job "failed".
  void runPDFAutoOutlineJob(const std::shared_ptr<pdfAutoOutlineJob>& job, std::filesystem::path file_path,
                            Pipeline pipeline);

  std::size_t size() const;
  // Memory releases finished so far (tests).
  int memoryReleases() const;
  // No timer is due at the clock's present time and none is running (tests that move the
  // clock wait for this before they move it again).
  bool timersSettled() const;
  // Cancels every job, joins their pipelines and stops the timers; later calls do nothing.
  void Shutdown();

 private:
  void post(core::TimePoint at, std::function<void()> fn);
  void timerLoop();
  void monitorTick(std::weak_ptr<pdfAutoOutlineJob> job, core::TimePoint at);
  void endJob(pdfAutoOutlineJob& job, std::string_view message);
  void reapPipelinesLocked();

  const std::shared_ptr<pdfocr::Scheduler> scheduler_;
  const ReleaseDocument release_;
  const std::shared_ptr<pdfAutoOutlineClock> clock_;

  mutable std::mutex jobsMu_;
  std::map<std::string, std::shared_ptr<pdfAutoOutlineJob>, std::less<>> jobs_;  // guarded by jobsMu_

  mutable std::mutex timerMu_;
  std::condition_variable timerCond_;                                    // bound to timerMu_
  std::multimap<core::TimePoint, std::function<void()>> timers_;         // guarded by timerMu_
  bool closing_ = false;   // guarded by timerMu_: no more pipelines
  bool stopping_ = false;  // guarded by timerMu_: no more timers
  int releases_ = 0;                                                     // guarded by timerMu_
  bool firing_ = false;                                                  // guarded by timerMu_
  struct PipelineThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<PipelineThread> pipelines_;  // guarded by timerMu_
  std::thread timerThread_;
};

}  // namespace tarnwick::outline
