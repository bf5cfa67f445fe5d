// Restarting OCR of a PDF's pending pages near the page being read once its queue has
// gone idle: the OCR status route and the index-open route call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::api {

// The pages whose OCR was queued, re-prioritised or found running; none (JSON null) when
// automatic OCR is off, the Meta is empty or nothing is pending.
std::optional<std::vector<int>> resumePDFOCRProgress(const core::Context& ctx, const std::string& resource_id,
                                                     const std::filesystem::path& file, int page,
                                                     const pdfindex::Meta& meta);

}  // namespace tarnwick::api
