// The two automatic OCR switches of a PDF, which the reader sets in the viewer state.
// Whoever schedules, runs or resumes page OCR of a PDF reads them afresh each time (saving
// the viewer state notifies nobody).
#pragma once

#include <string_view>

namespace tarnwick::filesys {

struct PDFAutoOCRSwitches {
  bool AutoOCR = false;     // automatic page OCR: "autoOcrEnabled" true
  bool MixedPages = false;  // OCR of mixed pages: both switches true
};
// Unset switches and a missing or unreadable viewer sidecar count as off.
PDFAutoOCRSwitches LoadPDFAutoOCRSwitches(std::string_view resource_id);

}  // namespace tarnwick::filesys
