// Where the text of a rendered PDF page lies, as the page OCR job asks for it: the
// external layout model first ("paddle-doclayout"), else the own pixel rules
// ("layout-panels", "layout-columns" or "full-page"). Never fails.
#pragma once

#include <filesystem>

#include "core/context.h"
#include "ocr/layout/ocr_regions.h"

struct Pix;

namespace tarnwick::ocr {

// `image_path` is the page image file the layout program reads; `decoded` the same image
// decoded (may be null: then the pixel rules give the whole page).
pdfindex::LayoutAnalysis findPDFOCRPageLayout(const core::Context& ctx, const std::filesystem::path& image_path,
                                              const Pix* decoded, const pdfindex::PageStatus& status,
                                              const pdfrender::CachedPageImage& record);

}  // namespace tarnwick::ocr
