// The PDF text index service and its page-indexing queue.
#pragma once

#include <cstddef>
#include <memory>

#include "pdfium/service.h"

namespace tarnwick::pdfindex {

struct Config {
  int IndexVersion = 20;
  int DPI = 180;
  int MaxOpenDocuments = 3;
  int MaxTextCacheMB = 128;
  int DocumentSessionTimeoutSec = 900;
};

class Service {
 public:
  Service(std::shared_ptr<pdfium::Service> engine, Config cfg);
  // Page-indexing jobs waiting.
  std::size_t Depth() const { return 0; }
  const Config& config() const { return cfg_; }
  // Prunes the text-index caches to a budget in MiB (below 1: 128) on the caller's
  // thread. No caches are kept yet, so there is nothing to prune.
  void RunCacheGC(int budget_mb) { (void)budget_mb; }

 private:
  std::shared_ptr<pdfium::Service> engine_;
  Config cfg_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg);

}  // namespace tarnwick::pdfindex
