/*
 * Applies edits to a database definition: replacing it with a sent one, hiding a field in one
 * view, or deleting a field. Each edit checks its input, changes a copy in memory and saves as its
 * last step, so an edit refused on the way leaves the stored definition alone. Work on the
 * documents, the schema sync or the removal of values, comes before that save, and its failure
 * ends the edit.
 */
#include "database/definition_edits.h"

#include <algorithm>

#include "core/unicode.h"
#include "database/definitions_store.h"
#include "database/field_model.h"
#include "database/property_schema_sync.h"
#include "database/values.h"

namespace tarnwick::database {

namespace {

// Keeps the existing order, and makes hiding or deleting the same field again leave the list
// unchanged.
void appendOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

databaseEditResult<databaseConfig> saved(databaseConfig& database) {
  if (auto st = saveDatabaseConfig(database); !st) return failEditAs(databaseFailureKind::kInternal, st.error());
  return database;
}

}  // namespace

databaseEditResult<databaseConfig> updateDatabaseDefinition(const core::Context& ctx, std::string_view path_id,
                                                            const core::Json& sent) {
  // Without a definition there is nothing to save: an empty one would reset the fields
  // and views to the defaults.
  if (sent.is_null()) return failEditAs(databaseFailureKind::kBadRequest, "database is required");
  auto parsed = DatabaseFromJSON(sent);
  if (!parsed) return failEditAs(databaseFailureKind::kBadRequest, parsed.error());
  const std::string id(core::TrimSpace(path_id));
  if (id.empty()) return failEditAs(databaseFailureKind::kBadRequest, "database id is required");
  databaseConfig config = std::move(*parsed);
  // The id from the path replaces whatever id the sent JSON carried.
  config.ID = id;
  // Looked up as it is stored: under the id the definition rules make of the path's.
  if (auto stored = getDatabaseConfig(sanitizeDatabaseID(id, "database"))) {
    // Only a list that is absent is taken from the stored definition; one that is present but
    // empty stays empty. When the lookup fails, nothing is filled in and the edit goes on. This
    // precedes the normalisation so that it works on the completed source.
    if (!config.Source.NotebookIDs) config.Source.NotebookIDs = stored->Source.NotebookIDs;
    if (!config.Source.EntityTypes) config.Source.EntityTypes = stored->Source.EntityTypes;
  }
  normalizeDatabaseConfig(config);
  if (auto st = syncDatabaseFieldSchemasToDocuments(ctx, config); !st) {
    return failEditAs(databaseFailureKind::kInternal, st.error());
  }
  return saved(config);
}

std::string databaseFieldIDFromPath(std::string_view field_id) { return databaseIDText(field_id); }

// The definition is taken by value, so a failed edit leaves the caller's object untouched. A blank
// view id stands for the default view.
databaseEditResult<databaseConfig> hideDatabaseField(databaseConfig database, std::string_view view_id,
                                                     std::string_view field_id) {
  const std::string field = databaseFieldIDFromPath(field_id);
  if (field.empty()) return failEditAs(databaseFailureKind::kBadRequest, "field id is required");
  std::string view(core::TrimSpace(view_id));
  if (view.empty()) view = database.DefaultViewID;
  auto it = std::find_if(database.Views.begin(), database.Views.end(),
                         [&](const databaseViewConfig& v) { return v.ID == view; });
  if (it == database.Views.end()) return failEditAs(databaseFailureKind::kNotFound, "view not found");
  appendOnce(it->HiddenFields, field);
  const std::string now = databaseNow();
  it->UpdatedAt = now;
  database.UpdatedAt = now;
  return saved(database);
}

databaseEditResult<databaseConfig> deleteDatabaseField(const core::Context& ctx, databaseConfig database,
                                                       std::string_view field_id, bool delete_values, bool confirmed) {
  const std::string field = databaseFieldIDFromPath(field_id);
  if (field.empty() || field == "title") return failEditAs(databaseFailureKind::kBadRequest, "field cannot be deleted");
  // Checked before anything changes, so an unconfirmed request has no effect at all.
  if (delete_values && !confirmed) {
    return failEditAs(databaseFailureKind::kBadRequest, "confirm=true is required to delete entity userProps");
  }
  std::erase_if(database.Fields, [&](const databaseFieldConfig& f) { return f.ID == field; });
  appendOnce(database.DeletedFields, field);
  // With the order title, owner, tags, deleting "owner" leaves title, tags and adds "owner" to the
  // hidden list. A view without an order of its own only gets the hidden entry.
  for (databaseViewConfig& v : database.Views) {
    if (v.FieldOrder) std::erase(*v.FieldOrder, field);
    appendOnce(v.HiddenFields, field);
  }
  database.UpdatedAt = databaseNow();
  // Runs once the id is out of Fields and in DeletedFields, so the normalisation sees the
  // deletion.
  normalizeDatabaseConfig(database);
  // Done before the save: if it fails, the stored definition still has the field and the deletion
  // can be requested again.
  if (delete_values) {
    if (auto st = cleanupDatabaseDeletedFieldValues(ctx, {field}, database); !st) {
      return failEditAs(databaseFailureKind::kInternal, st.error());
    }
  }
  return saved(database);
}

}  // namespace tarnwick::database
