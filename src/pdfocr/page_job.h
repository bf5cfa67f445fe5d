// What the process's OCR scheduler runs and how it records failures. The page OCR job
// and the page's OCR error record belong to the OCR engine and OCR result modules; until
// they exist the job is a stand-in that fails plainly and the recorder is injected.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pdfocr/scheduler.h"

namespace tarnwick::pdfocr {

// Records a page's OCR failure: resource id, PDF path, page, error text.
using MarkOCRErrorFunc =
    std::function<void(std::string_view, std::string_view, int, std::string_view)>;

// Installs the recorder the process's error handler calls; none is installed at first.
void SetMarkOCRError(MarkOCRErrorFunc fn);

// The page OCR job: until the OCR engine module provides it, fails with
// "page ocr is not available".
Runner PageOCRJobRunner();

// Calls the installed recorder with the job's resource id, path and page and the error's
// text; does nothing while none is installed.
ErrorHandler MarkOCRErrorHandler();

}  // namespace tarnwick::pdfocr
