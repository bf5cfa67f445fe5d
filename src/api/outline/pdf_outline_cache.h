// The outline cache of a PDF's reading state as the document route and the upload refresh
// it (the outline module makes it).
#pragma once

#include "core/context.h"
#include "index/resources.h"
#include "pdfium/records.h"

namespace tarnwick::api {

// Fills an empty outline of `info` from the cache or a contents scan and stores the cache
// when it changed.
core::Status persistPDFOutlineCacheForDocument(const core::Context& ctx, pdfium::DocumentInfo* info,
                                               const index::Resource& resource);
// The same right after a PDF is imported.
core::Status preparePDFOutlineCacheForResource(const core::Context& ctx, const index::Resource& resource);

}  // namespace tarnwick::api
