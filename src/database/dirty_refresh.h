// Bringing a ready row cache up to date before it is read: each pending dirty mark names
// an entity (and through it the entities whose records show it: a card's note and PDF, an
// audio block's document, an annotation's PDF and note), and only those records are built
// again and written, or their rows deleted. A mark that cannot be narrowed down (an
// unknown type, a card that is gone) rebuilds the whole database instead.
//
// A refresh holds its database's refresh guard (database_reindex.h) from the stamp to the
// end, and does nothing while a rebuild of the database is under way: the rebuild's stamp
// then decides which marks stay pending.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"
#include "database/computed_properties.h"
#include "database/field_values.h"
#include "database/records.h"
#include "index/database_rows.h"

namespace tarnwick::database {

struct databaseEntityRef {
  std::string ID;
  std::string Type;
  bool operator==(const databaseEntityRef&) const = default;
};

struct databaseImpact {
  std::vector<databaseEntityRef> Entities;
  bool FullRebuild = false;
};

// The entities one mark asks to refresh, by the mark's entity type (compared exactly).
databaseImpact impactedDatabaseRecordEntities(const index::DirtyEntity& mark);
// The note and PDF entities a card's source names: by its source type, then its locator.
std::vector<databaseEntityRef> databaseCardImpactedEntities(const cards::Card& card);

// Builds the entity's record again and writes its row, or deletes the row of an entity
// that is gone, outside the database's notebooks or of a type the database does not cover.
core::Status refreshDirtyDatabaseRecordEntity(const databaseTagCatalog& catalog,
                                              const std::set<std::string>& allowed_notebooks,
                                              const databaseConfig& database, const databaseEntityRef& entity,
                                              const databaseComputedProperties& computed);

// The row of the annotation under each id it may be cached as; never fails.
core::Status deleteAnnotationDatabaseRows(std::string_view database_id, std::string_view entity_id);
// The row of the audio block: one delete for a scoped id, else one per document.
core::Status deleteAudioDatabaseRows(std::string_view database_id, std::string_view entity_id);

// Applies the pending marks of the database, oldest first, then stamps it with the time
// taken before they were listed. A failure stamps nothing: the same marks are tried again.
core::Status refreshDirtyDatabaseRecords(const databaseConfig& database);
// The same; false when a rebuild of the database was under way and the marks were left
// for later (the rows read now may miss them).
core::Result<bool> refreshDirtyDatabaseRecordsUnlessRebuilding(const databaseConfig& database);

}  // namespace tarnwick::database
