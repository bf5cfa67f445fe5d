#include "pdfindex/service.h"

namespace tarnwick::pdfindex {

core::Status Service::ProcessPage(const core::Context& ctx, const std::string& resource_id,
                                  const std::filesystem::path& file, const std::string& pdf_hash, int page) {
  (void)ctx;
  (void)resource_id;
  (void)file;
  (void)pdf_hash;
  if (page < 1) return core::Fail("page must be >= 1");
  return core::Fail("page indexing is not available");
}

}  // namespace tarnwick::pdfindex
