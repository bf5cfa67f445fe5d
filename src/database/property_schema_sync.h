// The documents' own property schema ("_property_schema": property key to an entry with
// "name", "type", "icon", "options", "settings" and "default") kept in line with the
// databases: a writable user field of a database shows among the properties of every
// document the database covers, and deleting a field with its values removes them and
// their schema entries from the entities the database covers.
//
// Documents change only through block transactions on the transaction queue, each under
// the revision read just before it; a document that already matches costs no transaction.
// PDF properties are rewritten through the PDF state store under the PDF's state lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "database/records.h"
#include "model/block.h"
#include "model/transaction.h"

namespace tarnwick::database {

inline constexpr std::string_view kPropertySchemaKey = "_property_schema";

// A copy of the schema of a property map, without blank keys; {} when there is none.
core::Json readDocumentPropertySchemaMap(const core::Json& properties);
// Removes one entry; when none remain "_property_schema" goes. False when there was none.
bool removeDocumentPropertySchemaEntryFromProperties(core::Json& properties, std::string_view key);
std::string documentPropertyTypeForDatabaseField(std::string_view type);
core::Json documentPropertySchemaEntryForDatabaseField(const databaseFieldConfig& field);
// Equal when both encode to the same bytes; a missing entry (null) equals no entry.
bool documentPropertySchemaEntriesEqual(const core::Json& a, const core::Json& b);
bool shouldSyncDatabaseFieldToDocumentSchema(const databaseFieldConfig& field);
// Puts the field's entry into the document's schema, in memory only.
void syncDocumentPropertySchemaForDatabaseField(model::Block& document, const databaseFieldConfig& field);

// Every document the database's notebooks hold (every document when it names none) gets
// the entries of the database's mirrored fields it lacks or holds otherwise. Gives the
// first failed transaction after trying every document.
core::Status syncDatabaseFieldSchemasToDocuments(const core::Context& ctx, const databaseConfig& database);
// `document` needs its id, revision and properties only.
core::Status submitDatabaseFieldSchemaDocumentSync(const core::Context& ctx, const model::Block& document,
                                                   const core::Json& schema);

// Removes the deleted fields' values and schema entries (ids as sanitizeDatabaseID gives
// them, "title" never) from the documents and PDFs the database covers. Gives the first
// failure after trying every entity; work done stays done.
core::Status cleanupDatabaseDeletedFieldValues(const core::Context& ctx, const std::vector<std::string>& field_ids,
                                               const databaseConfig& database);
core::Status submitDatabaseDeletedFieldDocumentCleanup(const core::Context& ctx, const model::Block& document,
                                                       const std::vector<std::string>& deleted_keys);

// The block transaction the database code submits for one document: session
// "api-database", app "api", the document's revision as each operation's base.
model::Transaction databaseDocumentTransaction(const model::Block& document, std::vector<model::Operation> ops);
model::Operation databaseAttrsOperation(const model::Block& document, std::string op_id, std::string_view action,
                                        core::Json attrs);

}  // namespace tarnwick::database
