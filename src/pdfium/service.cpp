#include "pdfium/service.h"

#include <thread>

namespace tarnwick::pdfium {

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(); }

void Service::WarmUp() {
  std::thread([this] {
    std::lock_guard lock(mu_);
    // Engine instances are created with the PDF engine itself; until then warming up
    // only marks the pool as wanted.
    pool_ready_ = true;
  }).detach();
}

bool Service::PoolReady() const {
  std::lock_guard lock(mu_);
  return pool_ready_;
}

}  // namespace tarnwick::pdfium
