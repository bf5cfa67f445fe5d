// The OCR page scheduler: page OCR jobs by priority over a bounded set of workers.
#pragma once

#include <chrono>
#include <memory>

namespace tarnwick::pdfocr {

class Scheduler {
 public:
  explicit Scheduler(int workers, std::chrono::seconds job_timeout)
      : workers_(workers), job_timeout_(job_timeout) {}
  int Workers() const { return workers_; }

 private:
  int workers_;
  std::chrono::seconds job_timeout_;
};

// One to eight workers by CPU count, 90-second job time-out.
std::shared_ptr<Scheduler> newPDFOCRScheduler();

}  // namespace tarnwick::pdfocr
