// The records of a database: one `databaseRecord` per entity its source admits (notes,
// PDFs, PDF mind maps, cards, PDF annotations, audio blocks and calendar tasks), built by
// one builder per kind. The full scan and the single-record paths (dirty refresh, record
// editing) call the same builders, so a record built alone equals the one a scan builds.
//
// Nothing here keeps state between calls or takes a lock of its own: the stores read
// guard themselves. A listing that fails gives no records of its kind and no error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/task.h"
#include "cards/records.h"
#include "core/error.h"
#include "core/json.h"
#include "database/computed_properties.h"
#include "database/database_record.h"
#include "database/entity_properties.h"
#include "database/field_values.h"
#include "database/records.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "model/block.h"

namespace tarnwick::database {

struct databaseScan {
  std::vector<databaseRecord> Records;               // in display order
  std::vector<databaseDiscoveredPath> Discovered;    // at most kMaxDiscoveredPaths
};
// Every record of the database, sorted (newest updatedAt text first, equal times by title
// in byte order, equal both in build order), and the document properties found in its notes.
databaseScan scanDatabaseRecords(const databaseTagCatalog& catalog, const databaseConfig& database);

// The note record of a document; "nil document" without one. Without computed properties
// every tally reads as empty.
core::Result<databaseRecord> buildDatabaseRecord(const model::Block* document, const databaseTagCatalog& catalog,
                                                 const databaseComputedProperties* computed,
                                                 const databaseConfig& database);

std::vector<databaseRecord> buildPDFResourceDatabaseRecords(const databaseTagCatalog& catalog,
                                                            const databaseConfig& database,
                                                            const databaseComputedProperties& computed);
databaseRecord pdfResourceDatabaseRecord(const index::Resource& resource, const databaseTagCatalog& catalog,
                                         const databaseConfig& database, const databaseComputedProperties& computed);
// The PDF record of one resource, from a fresh collection of that resource's tallies;
// "record not found".
core::Result<databaseRecord> buildPDFDatabaseRecordByResourceID(std::string_view resource_id,
                                                               const databaseConfig& database);
// The same from tallies collected already (they must cover the resource).
core::Result<databaseRecord> buildPDFDatabaseRecordByResourceID(std::string_view resource_id,
                                                               const databaseConfig& database,
                                                               const databaseTagCatalog& catalog,
                                                               const databaseComputedProperties& computed);
// Copies the PDF's custom properties (read fresh, else those the state holds) into the
// values of its record, for the database's fields that are not read-only and that the PDF
// record does not fill itself.
void applyPDFStatePropertiesToDatabaseValues(core::Json& values, const filesys::PDFState* state,
                                             const databaseTagCatalog& catalog, const databaseConfig& database);

std::vector<databaseRecord> buildMindmapDatabaseRecords(const databaseConfig& database,
                                                        const databaseComputedProperties& computed);
std::vector<databaseRecord> buildCardDatabaseRecords(const databaseConfig& database);
// One record of each kind, as the full scan builds it. `file_path` is the source's path:
// the PDF's for an annotation (a refresh of one annotation leaves it empty), the
// document's for an audio block.
databaseRecord cardDatabaseRecord(const cards::Card& card, const databaseConfig& database);
databaseRecord annotationDatabaseRecord(std::string_view resource_id, std::string_view file_path,
                                        const filesys::PDFAnnotation& annotation, const databaseConfig& database);
databaseRecord audioDatabaseRecord(const core::Json& block_entry, const model::Block& document,
                                   std::string_view file_path, const databaseConfig& database);
databaseRecord calendarEventDatabaseRecord(const calendar::CalendarTask& task, const databaseConfig& database);
std::vector<databaseRecord> buildAnnotationDatabaseRecords(const databaseConfig& database);
std::vector<databaseRecord> buildAudioDatabaseRecords(const databaseConfig& database);
// The audio records of one document read already, in tree order.
void appendAudioDatabaseRecords(std::vector<databaseRecord>& out, const model::Block& document,
                                const databaseConfig& database);
std::vector<databaseRecord> buildCalendarEventDatabaseRecords(const databaseConfig& database);

databaseRecord databaseRecordFromEntityPropertyModel(std::string record_id, const databaseConfig& database,
                                                     const entityPropertyModel& model, databaseRecordSource source);
core::Json databaseRecordBaseValues(const databaseConfig& database);
bool isMaterializedDatabaseBaseField(const databaseFieldConfig& field);

std::string cardSourceDocID(const cards::Card& card);
std::string calendarTaskSourceDocID(const calendar::CalendarTask& task);
std::vector<std::string> entityTagsForDatabase(const core::Json& value);

// Records with equal updatedAt texts by title, else the greater updatedAt text first; stable.
void sortDatabaseRecords(std::vector<databaseRecord>& records);

}  // namespace tarnwick::database
