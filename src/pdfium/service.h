// The PDF engine service: a small pool of engine instances under a memory budget.
#pragma once

#include <memory>
#include <mutex>

namespace tarnwick::pdfium {

class Service {
 public:
  // Creates the instance pool in the background when none exists yet; returns at once.
  void WarmUp();
  bool PoolReady() const;

 private:
  mutable std::mutex mu_;
  bool pool_ready_ = false;  // guarded by mu_
};

// The engine service with its default budget; creates no instance yet.
std::shared_ptr<Service> NewService();

}  // namespace tarnwick::pdfium
