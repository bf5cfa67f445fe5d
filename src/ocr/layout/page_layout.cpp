/*
 * Settles a page's text layout by asking the external model first and, when that gives nothing,
 * running the pixel rules on the decoded image or on none.
 */
#include "ocr/layout/page_layout.h"

#include "ocr/layout/layout_analysis.h"
#include "ocr/layout/layout_pixels.h"
#include "ocr/layout/paddle_layout.h"

namespace tarnwick::ocr {

pdfindex::LayoutAnalysis findPDFOCRPageLayout(const core::Context& ctx, const std::filesystem::path& image_path,
                                              const Pix* decoded, const pdfindex::PageStatus& status,
                                              const pdfrender::CachedPageImage& record) {
  // The OCR regions that come with the model's analysis are dropped here.
  if (auto external = analyzePaddlePDFOCRLayout(ctx, image_path, status, record)) return std::move(external->Analysis);
  if (!decoded) return analyzePDFOCRLayout(nullptr, record, status);
  const pdfOCRLayoutImage pixels = pdfOCRLayoutImage::FromPix(decoded);
  return analyzePDFOCRLayout(&pixels, record, status);
}

}  // namespace tarnwick::ocr
