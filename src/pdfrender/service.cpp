#include "pdfrender/service.h"

namespace tarnwick::pdfrender {

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine,
                                    std::shared_ptr<pdfindex::Service> index, Config cfg) {
  return std::make_shared<Service>(std::move(engine), std::move(index), std::move(cfg));
}

}  // namespace tarnwick::pdfrender
