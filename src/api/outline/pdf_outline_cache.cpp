#include "api/outline/pdf_outline_cache.h"

namespace tarnwick::api {

core::Status persistPDFOutlineCacheForDocument(const core::Context&, pdfium::DocumentInfo*,
                                               const index::Resource&) {
  return {};
}

}  // namespace tarnwick::api
