// One property view for every entity a database covers (notes, PDFs, cards, audio blocks,
// PDF mind maps, PDF annotations and calendar tasks): its id and type, the revision an
// edit must name as its base, and four property buckets. Everything here reads; the
// models are built fresh on each call and own their maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/task.h"
#include "cards/records.h"
#include "core/error.h"
#include "core/json.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "index/mindmaps.h"
#include "model/block.h"

namespace tarnwick::database {

struct entityPropertyModel {
  std::string EntityID;
  std::string EntityType;
  int64_t SchemaVersion = 1;
  std::string Revision;
  core::Json SystemProps = core::Json::object();
  core::Json UserProps = core::Json::object();
  core::Json ComputedProps = core::Json::object();
  core::Json RelationProps = core::Json::object();
  std::string UpdatedAt;
};
core::OrderedJson ToJSON(const entityPropertyModel& m);

// The failure of an edit whose base revision is stale: "entity revision conflict", with
// the current revision as the error's detail (entityRevisionConflictRevision reads it).
inline constexpr std::string_view kEntityRevisionConflictCode = "entity_revision_conflict";
core::Error entityRevisionConflictError(std::string_view current_revision);
std::optional<std::string> entityRevisionConflictRevision(const core::Error& e);

// Trims the id ("entity id is required" when blank), normalises the type and reads the
// entity; a failed read passes its error on. "unsupported entity type: %s" names the type
// as passed in.
core::Result<entityPropertyModel> loadEntityPropertyModel(std::string_view entity_type, std::string_view entity_id);

entityPropertyModel entityPropertyModelFromDocument(const model::Block& document);
entityPropertyModel entityPropertyModelFromPDF(const filesys::PDFState& state);
entityPropertyModel entityPropertyModelFromCard(const cards::Card& card);
entityPropertyModel entityPropertyModelFromCalendarTask(const calendar::CalendarTask& task);
entityPropertyModel entityPropertyModelFromPDFAnnotation(const filesys::PDFAnnotation& annotation);
// `block_entry` is one entry of model::CollectAllBlocks.
entityPropertyModel entityPropertyModelFromAudioBlock(const core::Json& block_entry, const model::Block& document);
entityPropertyModel entityPropertyModelFromMindmap(const index::Mindmap& mindmap);

// Lookups. "mindmap not found", "annotation not found", "audio entity not found".
core::Result<index::Mindmap> findEntityPDFMindmap(std::string_view mindmap_id);
core::Result<filesys::PDFAnnotation> findEntityPDFAnnotation(std::string_view id);
core::Result<filesys::PDFAnnotation> findPDFAnnotationInResource(std::string_view resource_id,
                                                                std::string_view annotation_id);
struct entityAudioBlock {
  core::Json entry;  // the block's CollectAllBlocks entry
  model::Block document;
};
core::Result<entityAudioBlock> findEntityAudioBlock(std::string_view id);
core::Result<entityAudioBlock> collectAudioBlockFromDocument(const model::Block& document, std::string_view block_id);

// The trimmed id cut at its first ":" into (scope, inner id), both trimmed; without ":"
// the scope is empty and the whole trimmed id is the inner id.
std::pair<std::string, std::string> splitScopedEntityID(std::string_view id);

// Without the entries whose value is null, a blank text or an empty list of texts.
core::Json compactPropertyMap(const core::Json& map);

// False for a blank key or one beginning with "_"; a key naming a field of the default
// database is a user key only when that field is a writable user field; any other key is.
bool isEntityUserPropertyKey(std::string_view key);
// The base's trimmed text form against the trimmed current revision: never for a blank
// base; as 64-bit integers when both read as such; else byte for byte.
bool databaseRevisionMatches(const core::Json& base, std::string_view current);
// The base's trimmed text form as a 64-bit integer; none when blank or not a number.
std::optional<int64_t> calendarBaseRevision(const core::Json& base);

std::vector<std::string> stringSliceFromInterface(const core::Json& value);
std::vector<filesys::PDFAnnotationTag> pdfAnnotationTagsFromInterface(const core::Json& value);
// "invalid integer" for anything that does not read as one.
core::Result<int64_t> intFromInterface(const core::Json& value);
bool truthyInterface(const core::Json& value);

}  // namespace tarnwick::database
