// The PDF outline cache kept in a PDF's reading state, as the document route refreshes it.
#pragma once

#include "core/context.h"
#include "index/resources.h"
#include "pdfium/records.h"

namespace tarnwick::api {

// Refreshes the outline cache of the PDF's reading state from the document information,
// filling an empty outline from a scan of the contents pages. The outline subsystem is
// not built yet: until then this changes nothing and succeeds.
core::Status persistPDFOutlineCacheForDocument(const core::Context& ctx, pdfium::DocumentInfo* info,
                                               const index::Resource& resource);

}  // namespace tarnwick::api
