/*
 * Answers the OCR progress questions with fixed results: automatic OCR is off for every PDF, no
 * page is reported as pending, and a page's status comes back as it was given. Nothing here reads
 * the file or keeps state, so the order of calls does not matter.
 */
#include "api/pdf_ocr_progress.h"

namespace tarnwick::api {

bool isPDFAutoOCREnabled(const std::string& resource_id) {
  (void)resource_id;
  return false;
}

std::optional<std::vector<int>> resumePDFOCRProgress(const core::Context& ctx, const std::string& resource_id,
                                                     const std::filesystem::path& file, int page,
                                                     const pdfindex::Meta& meta) {
  (void)ctx;
  (void)file;
  (void)page;
  if (meta.PDFHash.empty() || meta.PageCount <= 0 || !isPDFAutoOCREnabled(resource_id)) return std::nullopt;
  // Pending OCR pages come with the OCR result store; until then nothing is pending.
  return std::nullopt;
}

std::pair<bool, pdfindex::PageStatus> queueStalePDFOCRPageIfNeeded(const core::Context& ctx,
                                                                   const std::string& resource_id,
                                                                   const std::filesystem::path& file, int page,
                                                                   const pdfindex::Meta& meta,
                                                                   const pdfindex::PageStatus& status) {
  (void)ctx;
  (void)resource_id;
  (void)file;
  (void)page;
  (void)meta;
  // The second half is a copy of the caller's own status, so it can be used without looking at the
  // flag first.
  return {false, status};
}

}  // namespace tarnwick::api
