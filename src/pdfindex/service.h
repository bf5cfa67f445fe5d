// The PDF text index service and its page-indexing queue.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "pdfindex/text_index_contract.h"
#include "pdfium/service.h"

namespace tarnwick::pdfindex {

struct Config {
  int IndexVersion = 20;
  int DPI = 180;
  int MaxOpenDocuments = 3;
  int MaxTextCacheMB = 128;
  int DocumentSessionTimeoutSec = 900;
};

// For now only the document identity of the contract: EnsureDocument hashes a file once
// per version of it (size and modification time) and keeps the Meta in memory; no text
// cache is built yet, so every page's text index reads as pending.
class Service : public DocumentIndex {
 public:
  Service(std::shared_ptr<pdfium::Service> engine, Config cfg);
  // Page-indexing jobs waiting.
  std::size_t Depth() const { return 0; }
  const Config& config() const { return cfg_; }
  // Prunes the text-index caches to a budget in MiB (below 1: 128) on the caller's
  // thread. No caches are kept yet, so there is nothing to prune.
  void RunCacheGC(int budget_mb) { (void)budget_mb; }

  core::Result<Meta> EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                    const std::filesystem::path& file) override;
  PageTextIndexRead ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                      const std::filesystem::path& file, int page) override;

 private:
  std::shared_ptr<pdfium::Service> engine_;
  Config cfg_;
  std::mutex mu_;
  std::map<std::string, Meta> known_;  // guarded by mu_; by file path
};

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg);

}  // namespace tarnwick::pdfindex
