/*
 * Passes the API's outline cache calls to the outline module, adding the engine from Services()
 * and turning the resource row into the record that module takes; its status is returned
 * unchanged.
 */
#include "api/outline/pdf_outline_cache.h"

#include "api/shell/routes.h"
#include "filesys/resource_files.h"
#include "outline/pdf_outline_cache.h"

namespace tarnwick::api {

namespace {

outline::pdfOutlineCacheResource cacheResource(const index::Resource& r) {
  // Filled by position, so the order must follow the fields of pdfOutlineCacheResource.
  return {r.ID, r.Kind, r.Name, r.OriginalName, r.FileName, r.Size, r.UpdatedAt,
          filesys::GetResourcePath(r.Kind, r.FileName)};
}

}  // namespace

core::Status persistPDFOutlineCacheForDocument(const core::Context& ctx, pdfium::DocumentInfo* info,
                                               const index::Resource& resource) {
  return outline::persistPDFOutlineCacheForDocument(ctx, *Services().engine, info, cacheResource(resource));
}

core::Status preparePDFOutlineCacheForResource(const core::Context& ctx, const index::Resource& resource) {
  return outline::preparePDFOutlineCacheForResource(ctx, *Services().engine, cacheResource(resource));
}

}  // namespace tarnwick::api
