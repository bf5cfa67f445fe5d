// How a database field meets a note's properties: the value of a field read for a note
// record (the computed fields included), named properties for formulas, formula
// evaluation, the per-type normalisation on read and on write, writing edited values back
// onto a note in memory, the tag catalogue (ids to names on read, names to ids on write),
// a note's image statistics, and the document properties a scan reports as discovered.
//
// Nothing here keeps state between calls or takes a lock; reading never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "database/computed_properties.h"
#include "database/records.h"
#include "filesys/tags.h"
#include "model/block.h"

namespace tarnwick::database {

struct databaseTagCatalog {
  std::unordered_map<std::string, filesys::Tag> byID;    // id as stored
  std::unordered_map<std::string, filesys::Tag> byName;  // name trimmed and lower-cased

  // An id reads as its tag's name, a name in another letter case as the catalogue writes it.
  std::string normalizeTagsForRead(std::string_view item) const;
  // A name is stored as its tag's id; a tag the catalogue lacks as typed.
  std::string normalizeTagsForWrite(std::string_view item) const;
};
// From the live tags; a later tag replaces an earlier one under the same key.
databaseTagCatalog loadDatabaseTagCatalog();
databaseTagCatalog databaseTagCatalogFromTags(const std::vector<filesys::Tag>& tags);

using databaseTagMapping = std::function<std::string(std::string_view)>;
// Each item mapped (when a mapping is given) and trimmed; blank ones and repeats ignoring
// letter case left out, the first form kept.
std::vector<std::string> normalizeDatabaseTagValues(const std::vector<std::string>& items,
                                                    const databaseTagMapping& mapping = nullptr);

struct databaseDocumentStats {
  int64_t ImageCount = 0;
  bool HasExplicitCover = false;
  std::string FirstImage;
};
databaseDocumentStats collectDatabaseDocumentStats(const model::Block* document);
std::string explicitDatabaseCoverValue(const model::Block& document);

std::string normalizeDatabaseImageValue(std::string_view text);
bool isDatabaseImageValue(std::string_view text);
bool isDatabaseImageSourceValue(std::string_view text);
std::string firstDatabaseImageValue(std::initializer_list<const core::Json*> values);
std::string firstDatabaseImageSourceValue(std::initializer_list<const core::Json*> values);
std::string firstDatabaseInlineImage(const core::Json& content);
std::string firstDatabaseMarkdownImage(std::string_view text);

// The value of one field for a note record; none when the record leaves it out.
std::optional<core::Json> databaseRecordFieldValue(const model::Block& document, const databaseTagCatalog& catalog,
                                                   const databaseDocumentStats& stats,
                                                   const databaseFieldConfig& field,
                                                   const databaseComputedProperties& computed);
// A named property of a note for formulas and the record debug view; none when not found.
std::optional<core::Json> readNoteProperty(const model::Block* document, std::string_view name,
                                           const databaseComputedProperties& computed);
// A formula is a property name, or a text whose "{name}" placeholders are replaced by the
// properties' texts. Substitution runs once over the text: text a placeholder brings in is
// never searched again, so every formula ends and no value grows past its inputs.
core::Json evaluateDatabaseFormula(const model::Block& document, const databaseFieldConfig& field,
                                   const databaseComputedProperties& computed);

core::Json normalizeDatabaseFieldValueForRead(const core::Json& value, const databaseFieldConfig& field);
// "field %s expects number" and "field is readonly: %s", with the field id.
core::Result<core::Json> normalizeDatabaseFieldValueForWrite(const core::Json& value,
                                                             const databaseFieldConfig& field);
// A number, or a text that reads as a finite decimal number; none otherwise.
std::optional<double> databaseNumberValue(const core::Json& value);
bool databaseBoolValue(const core::Json& value);

// Writes the values (field id to value) onto the note in memory, stopping at the first
// bad entry with "unknown field: %s", "field is readonly: %s" or "field %s expects
// number"; entries before it stay applied. The caller saves the document.
core::Status applyDatabaseValues(model::Block& document, const core::Json& values, const databaseTagCatalog& catalog,
                                 const databaseConfig& database);

// Adds the note's own schema-described properties that are no fields of the database.
void addDocumentSchemaPropertyValues(core::Json& values, const model::Block* document,
                                     const databaseConfig& database);

struct databaseDiscoveredPath {
  std::string Path;
  std::string Name;
  int64_t Count = 0;
  std::string Type;
  std::string Icon;
  core::Json Sample;  // null: none
  std::vector<std::string> SampleDocs;
};
core::OrderedJson ToJSON(const databaseDiscoveredPath& p);
inline constexpr size_t kMaxDiscoveredSampleDocs = 4;
inline constexpr size_t kMaxDiscoveredPaths = 80;
void collectDiscoveredProperties(const model::Block* document, std::map<std::string, databaseDiscoveredPath>& paths);
// The most common paths first (equal counts by path), at most 80.
std::vector<databaseDiscoveredPath> sortedDiscoveredPaths(const std::map<std::string, databaseDiscoveredPath>& paths);

databaseFieldConfig databaseFieldForDocumentPropertySchema(std::string_view key, const core::Json& entry);
std::string databaseFieldTypeFromDocumentPropertyType(const core::Json& value);
bool isReservedDocumentPropertyKey(std::string_view key);

}  // namespace tarnwick::database
