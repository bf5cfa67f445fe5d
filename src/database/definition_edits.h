// Changes of one database definition from the database routes: a whole definition sent
// by the client, a field hidden in a view, a field deleted (with its values, on request).
// There is no revision check: the last writer wins.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "database/edit_failure.h"
#include "database/records.h"

namespace tarnwick::database {

// The definition sent (the "database" member of the request body) saved under the path
// id as the definition rules sanitise it. A source without notebookIds or entityTypes
// keeps the stored lists. The documents' property schemas follow its fields before the
// save. Answers the saved definition.
databaseEditResult<databaseConfig> updateDatabaseDefinition(const core::Context& ctx, std::string_view path_id,
                                                            const core::Json& sent);

// The field id of a hide or delete route: the database id rule, "" when nothing is left.
std::string databaseFieldIDFromPath(std::string_view field_id);

// Appends the field to the hidden fields of the view (blank: the default view) and saves.
// kNotFound "view not found"; kBadRequest "field id is required".
databaseEditResult<databaseConfig> hideDatabaseField(databaseConfig database, std::string_view view_id,
                                                     std::string_view field_id);

// Removes the field from the definition and every view's order, lists it as deleted and
// hidden, and (with `delete_values`, which needs `confirmed`) removes its values from the
// entities before the save.
databaseEditResult<databaseConfig> deleteDatabaseField(const core::Context& ctx, databaseConfig database,
                                                       std::string_view field_id, bool delete_values, bool confirmed);

}  // namespace tarnwick::database
