// Storage operations that log one line per call (module "storage", stage "finish") with
// the request's trace data, the resource and the elapsed time. Request handlers and the
// transaction worker call these instead of the bare operations. Each returns exactly what
// the wrapped operation returned.
#pragma once

#include <istream>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "model/block.h"

namespace tarnwick::filesys {

// "fs.document.write"; a save slower than 500 ms logs a warning, reason "slow_write".
core::Status WriteDocumentWithContext(const core::Context& ctx, model::Block& doc);
// "fs.pdf_state.load".
core::Result<PDFState> LoadPDFStateWithContext(const core::Context& ctx,
                                               std::string_view resource_id);
// "fs.pdf_state.save".
core::Status SavePDFCoreStateWithContext(const core::Context& ctx, const PDFState& state);
// "fs.resource.save"; a file above 20 MiB logs a warning, reason "large_file".
core::Result<StoredResourceFile> SaveResourceFileWithContext(const core::Context& ctx,
                                                             std::string_view kind,
                                                             std::string_view resource_id,
                                                             std::string_view uploaded_name,
                                                             std::istream& data);
// "fs.resource.delete".
core::Status DeleteResourceFileWithContext(const core::Context& ctx, std::string_view kind,
                                           std::string_view stored_name);

}  // namespace tarnwick::filesys
