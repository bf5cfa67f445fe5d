// The page layout found by fixed pixel rules on the rendered page image alone: separate
// text panels ("layout-panels"), several columns ("layout-columns"), or text that fills
// the page ("full-page"), with the text block, rules and table found on the way.
#pragma once

#include "ocr/layout/layout_pixels.h"
#include "ocr/layout/ocr_regions.h"

namespace tarnwick::ocr {

// Never fails: without a usable image or page size, or with (almost) no ink, the result
// is the whole page as one "page" region of confidence 1.
pdfindex::LayoutAnalysis analyzePDFOCRLayout(const pdfOCRLayoutImage* image, const pdfrender::CachedPageImage& record,
                                             const pdfindex::PageStatus& status);

// The smallest rectangle around every ink pixel; (0, 0, 0, 0) when there is none.
imageRect detectPDFOCRTextInkBounds(const pdfOCRLayoutImage& image);

// "column-<j>".
std::string pdfOCRColumnID(int j);

}  // namespace tarnwick::ocr
