// The page-image renderer over the engine, with its priority render queue.
#pragma once

#include <memory>
#include <string>

#include "pdfindex/service.h"
#include "pdfium/service.h"

namespace tarnwick::pdfrender {

struct Config {
  int DPI = 180;
  std::string RendererVersion = "pdfium-v1";
  int MaxConcurrentRenderJobs = 2;
};

class Service {
 public:
  Service(std::shared_ptr<pdfium::Service> engine, std::shared_ptr<pdfindex::Service> index, Config cfg)
      : engine_(std::move(engine)), index_(std::move(index)), cfg_(std::move(cfg)) {}
  const Config& config() const { return cfg_; }

 private:
  std::shared_ptr<pdfium::Service> engine_;
  std::shared_ptr<pdfindex::Service> index_;
  Config cfg_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine,
                                    std::shared_ptr<pdfindex::Service> index, Config cfg);

}  // namespace tarnwick::pdfrender
