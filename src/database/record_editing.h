// Editing a database's records: a new note, a patch of any record (written to the entity
// it stands for: a note through a block transaction, a PDF through its custom properties,
// the other kinds through their entity patch), a copy of a note and its removal to the
// trash. After each edit the record's row is written through to the row cache.
//
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "database/database_record.h"
#include "database/edit_failure.h"
#include "database/entity_properties.h"
#include "database/records.h"
#include "model/block.h"

namespace tarnwick::database {

// The entity a record id names by its prefix ("mindmap:", "card:", "annotation:", "audio:",
// "calendarEvent:", in that order, letter case as written): (type, id); none for other ids
// and for a prefix with nothing after it.
std::optional<std::pair<std::string, std::string>> databaseRecordEntityTarget(std::string_view record_id);

// The keys a note's merged properties gain or change (set) and lose (remove, each true).
struct documentPropertyDiff {
  core::Json set = core::Json::object();
  core::Json remove = core::Json::object();
};
documentPropertyDiff diffDocumentPropertiesForTransaction(const model::Block& before, const model::Block& after);

// Writes the difference between the two documents as one transaction checked against
// `revision` (a whole number of at least 1, else "invalid note revision: %s"); the document
// read again, or `before` when nothing differs. A stale revision fails with
// entityRevisionConflictError of `revision`, any other refusal with "transaction failed: %s".
core::Result<model::Block> submitDatabaseRecordNotePatch(const core::Context& ctx, const model::Block* before,
                                                         const model::Block& after, std::string_view revision,
                                                         std::string_view operation_id);

// The record of an entity edited through its property model.
databaseRecord databaseRecordFromPatchedEntityModel(std::string_view record_id, const databaseConfig& database,
                                                    const entityPropertyModel& model);

// A new note in the database: the title ("新笔记" when blank) in the notebook named when it
// exists, else the database's first existing source notebook, else "notebook-1", with
// the values applied (refused values: kBadRequest).
databaseEditResult<databaseRecord> createDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                      std::string_view title, std::string_view notebook,
                                                      const core::Json& values);

struct databaseRecordPatch {
  core::Json values = core::Json::object();  // field ids (notes, PDFs) or property keys (entities)
  core::Json base_revision;                  // null when absent
  std::vector<std::string> manual_order;
  std::string view_id;
  std::string operation_id;
};
// Patches one record and answers it with its revision after the write.
databaseEditResult<databaseRecord> patchDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                     std::string_view record_id, const databaseRecordPatch& patch);

// A copy of a note record's document with fresh block ids, titled "<title> 副本"
// ("Untitled 副本" for an untitled one), in the same notebook. kNotFound unless the id
// names a readable document.
databaseEditResult<databaseRecord> duplicateDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                         std::string_view record_id);

// Moves the note record's document to the trash and drops its row. kNotFound when it
// cannot be moved (PDF and entity records cannot).
databaseEditResult<std::monostate> deleteDatabaseRecord(const databaseConfig& database, std::string_view record_id);

// Where each field of a note record is read from.
databaseEditResult<core::OrderedJson> databaseRecordDebug(const databaseConfig& database, std::string_view record_id);

}  // namespace tarnwick::database
