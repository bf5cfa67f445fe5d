#include "pdfindex/service.h"

namespace tarnwick::pdfindex {

Service::Service(std::shared_ptr<pdfium::Service> engine, Config cfg)
    : engine_(std::move(engine)), cfg_(cfg) {
  if (cfg_.IndexVersion <= 0) cfg_.IndexVersion = 20;
  if (cfg_.DPI <= 0) cfg_.DPI = 180;
  if (cfg_.MaxTextCacheMB <= 0) cfg_.MaxTextCacheMB = 128;
}

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg) {
  return std::make_shared<Service>(std::move(engine), cfg);
}

}  // namespace tarnwick::pdfindex
