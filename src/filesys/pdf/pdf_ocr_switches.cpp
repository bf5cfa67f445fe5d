/*
 * Reduces the optional settings in a PDF's viewer state to two plain booleans.
 */
#include "filesys/pdf/pdf_ocr_switches.h"

#include "filesys/pdf_state/pdf_sidecars.h"

namespace tarnwick::filesys {

PDFAutoOCRSwitches LoadPDFAutoOCRSwitches(std::string_view resource_id) {
  PDFAutoOCRSwitches out;
  auto viewer = LoadPDFViewerState(resource_id);
  if (!viewer) return out;
  out.AutoOCR = viewer->AutoOCREnabled.value_or(false);
  // A stored true for mixed pages still gives false while AutoOCR is false.
  out.MixedPages = out.AutoOCR && viewer->OCRMixedPagesEnabled.value_or(false);
  return out;
}

}  // namespace tarnwick::filesys
