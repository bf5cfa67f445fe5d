#include "pdfocr/scheduler.h"

#include <algorithm>
#include <thread>

namespace tarnwick::pdfocr {

std::shared_ptr<Scheduler> newPDFOCRScheduler() {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  int workers = std::clamp(cpus / 2, 1, 8);
  return std::make_shared<Scheduler>(workers, std::chrono::seconds(90));
}

}  // namespace tarnwick::pdfocr
