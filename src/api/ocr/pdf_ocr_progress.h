// What the PDF index routes ask of page OCR: resuming pending OCR when a PDF opens, the
// stale-OCR check of a page's text index, and the automatic-OCR switch of a PDF. These
// are the OCR engine module's; until it lands they answer as a PDF without automatic OCR
// and without stored OCR results would.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::api {

// The PDF's viewer-state switch for automatic OCR; off while no viewer state is kept.
bool isPDFAutoOCREnabled(const std::string& resource_id);
// The pages whose OCR was queued, re-prioritised or found running; none (JSON null) when
// automatic OCR is off, the Meta is empty or nothing is pending.
std::optional<std::vector<int>> resumePDFOCRProgress(const core::Context& ctx, const std::string& resource_id,
                                                     const std::filesystem::path& file, int page,
                                                     const pdfindex::Meta& meta);
// Whether a new OCR of the page was queued because its stored OCR is out of date, and the
// status to show. No stored OCR result is out of date while none is kept.
std::pair<bool, pdfindex::PageStatus> queueStalePDFOCRPageIfNeeded(const core::Context& ctx,
                                                                   const std::string& resource_id,
                                                                   const std::filesystem::path& file, int page,
                                                                   const pdfindex::Meta& meta,
                                                                   const pdfindex::PageStatus& status);

}  // namespace tarnwick::api
