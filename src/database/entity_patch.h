// Writing user properties back to the entity that owns them. A patch (property key to new
// value) is routed to the entity's own store and checked against the revision the client
// started from: notes and audio blocks through block transactions on the single worker,
// PDFs through their custom properties and core state, cards through the card store,
// mind maps through their catalogue rows, annotations through the PDF's annotation rows,
// calendar tasks through the calendar store.
//
// Every store compares the base revision inside its own write (the worker, the card-store
// lock, the catalogue connection, the PDF's state lock, the calendar transaction), so of
// two edits from one base exactly one passes. After a successful write the entity is marked
// dirty for every database and its fresh property model is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "database/database_record.h"
#include "database/entity_properties.h"
#include "database/field_values.h"
#include "database/records.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "model/block.h"

namespace tarnwick::database {

// The patch's "operationId" is never a property: notes, audio blocks and calendar tasks
// use it as the idempotency id of their write, the other kinds skip it. A stale base gives
// entityRevisionConflictError with the current revision.
core::Result<entityPropertyModel> patchEntityUserProperties(const core::Context& ctx, std::string_view entity_type,
                                                            std::string_view entity_id, const core::Json& base_revision,
                                                            const core::Json& patch);

core::Result<filesys::PDFAnnotation> patchPDFAnnotationUserProperties(const core::Context& ctx,
                                                                      std::string_view resource_id,
                                                                      std::string_view annotation_id,
                                                                      const core::Json& patch);
core::Result<entityAudioBlock> patchAudioBlockUserProperties(const core::Context& ctx, std::string_view doc_id,
                                                             std::string_view block_id, const core::Json& patch);

// "pdf:" + a non-empty resource id (after trimming); none otherwise.
std::optional<std::string> pdfDatabaseRecordResourceID(std::string_view record_id);
// Writes database field values (field id to value) into the PDF's custom properties (the
// title renames the resource), then answers the PDF's record.
core::Result<databaseRecord> updatePDFDatabaseRecord(std::string_view resource_id, const core::Json& values,
                                                     const databaseTagCatalog& catalog,
                                                     const databaseConfig& database);

}  // namespace tarnwick::database
