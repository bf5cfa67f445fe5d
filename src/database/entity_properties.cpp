/*
 * Reads an entity from its own store and reshapes it into one model of system, user, computed and
 * relation properties. loadEntityPropertyModel is the entry by type and id: it normalises both,
 * fetches the record through a store call or one of the find functions, then hands it to the
 * builder for that type. Audio blocks and annotations may be asked for as scope:id, which limits
 * the search to one document or PDF. Builders set the revision as text, the form
 * databaseRevisionMatches compares with an edit's base. The converters near the end read loosely
 * typed JSON. The only state kept between calls is a table of default field ids, built on first
 * use.
 */
#include "database/entity_properties.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "calendar/store.h"
#include "cards/decks.h"
#include "core/unicode.h"
#include "database/default_database.h"
#include "database/definitions_store.h"
#include "database/values.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/document_queries.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "model/block_tree.h"
#include "model/property_buckets.h"

namespace tarnwick::database {

using core::Json;

namespace {

// Returns an owned copy, so the result may outlive the text the view points into.
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The entry of a JSON map as text ("" when absent or no text form).
std::string textOf(const Json& map, std::string_view key) {
  const Json* v = jsonMember(map, key);
  return v ? plainText(*v) : std::string();
}

// An unset list gives an empty array, not null, so readers of "tags" always find a list.
Json tagsJSON(const filesys::List<filesys::PDFAnnotationTag>& tags) {
  Json out = Json::array();
  if (tags) {
    for (const auto& t : *tags) out.push_back(Json{{"name", t.Name}, {"color", t.Color}});
  }
  return out;
}

// Reads a decimal 64-bit integer, a single leading "+" allowed (leading zeros are).
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading "-" but refuses "+", so the plus is cut off by hand.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without the sign check "+-5" would lose its plus and then read as -5. A lone "+" is refused
    // here too.
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a" stops at the "a" and gives nothing. A number outside the
  // 64-bit range sets ec and gives nothing either, while "007" reads as 7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The user-editable state of each default field id, worked out once: the default fields
// never change while the process runs.
const std::map<std::string, bool, std::less<>>& defaultFieldUserKeys() {
  // The map is allocated once and never freed, so code that runs during process shutdown can still
  // read it. The language makes the first initialisation of a function static thread-safe, and the
  // map is only read afterwards. The std::less<> comparator lets find take a string_view without
  // building a string.
  static const auto* keys = [] {
    auto* m = new std::map<std::string, bool, std::less<>>();
    for (const databaseFieldConfig& f : defaultDatabaseFields()) {
      (*m)[f.ID] = f.Origin == "user" && f.Writable && !f.Readonly;
    }
    return m;
  }();
  return *keys;
}

}  // namespace

core::OrderedJson ToJSON(const entityPropertyModel& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["entityId"] = m.EntityID;
  j["entityType"] = m.EntityType;
  j["schemaVersion"] = m.SchemaVersion;
  j["revision"] = m.Revision;
  // A bucket that is not an object, for example one set to null, is written as {}, so the four
  // bucket keys always hold objects in the output.
  j["systemProps"] = m.SystemProps.is_object() ? m.SystemProps : Json::object();
  j["userProps"] = m.UserProps.is_object() ? m.UserProps : Json::object();
  j["computedProps"] = m.ComputedProps.is_object() ? m.ComputedProps : Json::object();
  j["relationProps"] = m.RelationProps.is_object() ? m.RelationProps : Json::object();
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

namespace {
// The type is local to this file, so other code cannot name it and reads the revision through
// entityRevisionConflictRevision.
struct entityRevisionConflictDetail {
  std::string current;
};
}  // namespace

core::Error entityRevisionConflictError(std::string_view current_revision) {
  core::Error e = core::MakeError("entity revision conflict", std::string(kEntityRevisionConflictCode));
  e.detail = entityRevisionConflictDetail{std::string(current_revision)};
  return e;
}

// Finds the detail by its type, not by the error's code or message. An error without that detail
// gives nullopt, which callers can use to tell a conflict from other failures.
std::optional<std::string> entityRevisionConflictRevision(const core::Error& e) {
  if (const auto* d = core::FindDetail<entityRevisionConflictDetail>(e)) return d->current;
  return std::nullopt;
}

// --- builders ----------------------------------------------------------------------------

entityPropertyModel entityPropertyModelFromDocument(const model::Block& document) {
  entityPropertyModel m;
  m.EntityID = document.ID;
  m.EntityType = "note";
  const Json& props = document.Properties;
  // The path and the notebook are looked up from the id; only the dates come from the document's
  // own properties.
  const std::filesystem::path path = filesys::GetDocumentPath(document.ID);
  m.SystemProps = Json{{"id", document.ID},
                       {"path", path.string()},
                       {"fileName", path.filename().string()},
                       {"fileType", "note"},
                       {"notebook", filesys::GetDocumentNotebookID(document.ID)},
                       {"folder", path.parent_path().string()},
                       {"createdAt", textOf(props, "created")},
                       {"updatedAt", textOf(props, "updated")}};
  // Properties that are not an object leave UserProps as the empty object it starts as.
  if (props.is_object()) {
    for (auto it = props.begin(); it != props.end(); ++it) {
      // The test trims the key, but the entry is stored under the key exactly as the document
      // spells it. Keys refused here, such as "_x", are left out of the model altogether.
      if (isEntityUserPropertyKey(it.key())) m.UserProps[it.key()] = it.value();
    }
  }
  // The numeric revision becomes decimal text, which databaseRevisionMatches can turn back into an
  // integer.
  m.Revision = std::to_string(document.Revision);
  m.UpdatedAt = textOf(props, "updated");
  return m;
}

entityPropertyModel entityPropertyModelFromPDF(const filesys::PDFState& state) {
  entityPropertyModel m;
  m.EntityID = state.ResourceID;
  m.EntityType = "pdf";
  // firstStringValue takes pointers to JSON values, so both names need locals with an address.
  // FileName is listed ahead of Name.
  const Json file_name = state.FileName, name = state.Name;
  m.SystemProps = Json{{"id", state.ResourceID},       {"path", ""},
                       {"fileName", firstStringValue({&file_name, &name})},
                       {"fileType", "pdf"},            {"createdAt", ""},
                       {"updatedAt", state.UpdatedAt}};
  // The separately loaded properties take precedence, and the state's own are used only when that
  // load fails. The result stays in a named local because props may refer into it until the loop
  // ends.
  auto loaded = filesys::LoadPDFProperties(state.ResourceID);
  const Json& props = loaded ? *loaded : state.Properties;
  if (props.is_object()) {
    for (auto it = props.begin(); it != props.end(); ++it) {
      if (isEntityUserPropertyKey(it.key())) m.UserProps[it.key()] = it.value();
    }
  }
  // The annotation index is the one source of a PDF's annotations (the core file keeps
  // none); the state's own list counts only while the index cannot answer.
  size_t annotations = state.Annotations ? state.Annotations->size() : 0;
  // An answer from the index replaces the count even when it is lower: with 3 annotations in the
  // state and 0 index rows the count is 0. Only a failed query leaves the 3 in place.
  if (auto rows = index::ListPDFAnnotationRows(state.ResourceID)) annotations = (*rows)->size();
  m.ComputedProps = Json{{"pdfAnnotationCount", annotations}};
  // The revision is asked for by resource id and not taken from the state passed in, unlike
  // UpdatedAt on the next line.
  m.Revision = filesys::CurrentPDFStateRevision(state.ResourceID);
  m.UpdatedAt = state.UpdatedAt;
  return m;
}

entityPropertyModel entityPropertyModelFromCard(const cards::Card& card) {
  entityPropertyModel m;
  m.EntityID = card.ID;
  m.EntityType = "card";
  m.SystemProps = Json{{"id", card.ID},
                       {"fileType", "card"},
                       {"createdAt", card.CreatedAt},
                       {"updatedAt", card.UpdatedAt},
                       {"sourceType", card.SourceType},
                       {"sourceId", card.SourceID},
                       {"sourceTitle", card.SourceTitle},
                       {"deckIds", jsonTextList(card.DeckIDs)}};
  // Compacting drops blank texts and an empty tag list, so an unused "clozeText" has no key at
  // all. A false "suspended" stays, because only nulls, blank texts and empty arrays are removed.
  m.UserProps = compactPropertyMap(Json{{"type", card.Type},
                                        {"front", card.Front},
                                        {"back", card.Back},
                                        {"clozeText", card.ClozeText},
                                        {"originText", card.OriginText},
                                        {"tags", jsonTextList(card.Tags)},
                                        {"color", card.Color},
                                        {"suspended", card.Suspended}});
  m.ComputedProps = Json{
      {"reviewStatus", card.Memory.Status}, {"reviewCount", card.Memory.Reviews}, {"dueAt", card.Memory.DueAt}};
  m.RelationProps = Json{{"sourceLocator", card.SourceLocator}};
  // A card's revision is its update time as text. When such text does not read as an integer,
  // databaseRevisionMatches compares it byte for byte, so an edit has to send it back unchanged.
  m.Revision = card.UpdatedAt;
  m.UpdatedAt = card.UpdatedAt;
  return m;
}

entityPropertyModel entityPropertyModelFromCalendarTask(const calendar::CalendarTask& task) {
  entityPropertyModel m;
  m.EntityID = task.ID;
  m.EntityType = "calendarEvent";
  // The repeat rule and reminders in the form the calendar itself writes them.
  const core::OrderedJson written = calendar::ToJSON(task);
  // Picks one member out of the calendar's own JSON and converts it to the JSON type the buckets
  // use. An absent key or a failed conversion yields null, which compactPropertyMap then removes,
  // so the property is missing rather than null.
  auto member = [&](const char* key) -> Json {
    auto it = written.find(key);
    if (it == written.end()) return nullptr;
    auto sorted = core::ToSortedJSON(*it);
    return sorted ? *sorted : Json(nullptr);
  };
  m.SystemProps = Json{{"id", task.ID},
                       {"fileType", "calendarEvent"},
                       {"entityType", task.EntityType},
                       {"sourceType", task.SourceType},
                       {"sourceId", task.SourceID},
                       {"createdAt", task.CreatedAt},
                       {"updatedAt", task.UpdatedAt},
                       {"readonly", task.Readonly},
                       {"deleted", task.Deleted}};
  // As with cards, false and zero values survive the compacting, while blank texts and empty lists
  // vanish.
  m.UserProps = compactPropertyMap(Json{{"title", task.Title},
                                        {"date", task.Date},
                                        {"endDate", task.EndDate},
                                        {"time", task.Time},
                                        {"endTime", task.EndTime},
                                        {"isAllDay", task.IsAllDay},
                                        {"durationMinutes", task.DurationMinutes},
                                        {"repeatRule", member("repeatRule")},
                                        {"reminders", member("reminders")},
                                        {"reminderOffsetMinutes", task.ReminderOffsetMinutes},
                                        {"color", task.Color},
                                        {"type", task.Type},
                                        {"status", task.Status},
                                        {"completed", task.Completed},
                                        {"tags", jsonTextList(task.Tags)},
                                        {"pinned", task.Pinned}});
  m.ComputedProps = Json{{"pomodoroCount", task.PomodoroCount}, {"pomodoroDayCount", task.PomodoroDayCount}};
  m.RelationProps = Json{{"parentId", task.ParentID}, {"source", task.Source}};
  // Tasks carry a numeric revision; calendarBaseRevision reads an edit's base back into the same
  // integer form.
  m.Revision = std::to_string(task.Revision);
  m.UpdatedAt = task.UpdatedAt;
  return m;
}

entityPropertyModel entityPropertyModelFromPDFAnnotation(const filesys::PDFAnnotation& a) {
  entityPropertyModel m;
  m.EntityID = a.ID;
  m.EntityType = "annotation";
  m.SystemProps = Json{{"id", a.ID},
                       {"fileType", "annotation"},
                       {"resourceId", a.ResourceID},
                       {"layerId", a.LayerID},
                       {"kind", a.Kind},
                       {"pageNumber", a.PageNumber},
                       {"createdAt", a.CreatedAt},
                       {"updatedAt", a.UpdatedAt}};
  // This map is not compacted, so an annotation without a title still has "title" as an empty text
  // and one without tags still has an empty "tags" array.
  m.UserProps = Json{{"title", a.Title}, {"excerpt", a.Excerpt},   {"note", a.Note},
                     {"translation", a.Translation}, {"tags", tagsJSON(a.Tags)}, {"color", a.Color}};
  m.ComputedProps = Json{{"commentCount", a.Comments ? a.Comments->size() : 0}};
  // An unset SummaryFor is read as an empty list, so no separate case is needed for it.
  m.RelationProps = Json{{"noteDocId", a.NoteDocID},
                         {"parentId", a.ParentID},
                         {"summaryFor", jsonTextList(a.SummaryFor.value_or(std::vector<std::string>{}))}};
  m.Revision = a.UpdatedAt;
  m.UpdatedAt = a.UpdatedAt;
  return m;
}

// The block supplies the id and the user properties, and the containing document supplies the
// revision and any missing dates.
entityPropertyModel entityPropertyModelFromAudioBlock(const Json& entry, const model::Block& document) {
  entityPropertyModel m;
  m.EntityID = textOf(entry, "id");
  m.EntityType = "audio";
  const Json created = textOf(entry, "created"), updated = textOf(entry, "updated");
  // Each date falls back on its own: a block with a creation date but no update date keeps the
  // first and takes the document's date for the second.
  const std::string created_at = firstStringValue({&created}).empty() ? textOf(document.Properties, "created")
                                                                       : textOf(entry, "created");
  const std::string updated_at = firstStringValue({&updated}).empty() ? textOf(document.Properties, "updated")
                                                                       : textOf(entry, "updated");
  m.SystemProps = Json{{"id", m.EntityID},
                       {"fileType", "audio"},
                       {"docId", document.ID},
                       {"createdAt", created_at},
                       {"updatedAt", updated_at}};
  // The block's properties are copied whole, without the isEntityUserPropertyKey filter that notes
  // and PDFs go through. If they are absent or not an object, UserProps stays empty.
  if (auto it = entry.find("properties"); it != entry.end() && it->is_object()) m.UserProps = *it;
  m.RelationProps = Json{{"docId", document.ID}};
  // The block has no revision of its own here, so an edit to it must name the document's revision
  // as its base.
  m.Revision = std::to_string(document.Revision);
  m.UpdatedAt = updated_at;
  return m;
}

entityPropertyModel entityPropertyModelFromMindmap(const index::Mindmap& mm) {
  entityPropertyModel m;
  m.EntityID = mm.ID;
  m.EntityType = "mindmap";
  m.SystemProps = Json{{"id", mm.ID},
                       {"fileType", "mindmap"},
                       {"sourceType", "pdf"},
                       {"resourceId", mm.ResourceID},
                       {"layerId", mm.LayerID},
                       {"createdAt", mm.CreatedAt},
                       {"updatedAt", mm.UpdatedAt}};
  m.UserProps = Json{{"name", mm.Name}};
  m.ComputedProps = Json{{"nodeCount", mm.NodeCount}};
  // A mind map with no update time uses its creation time as revision, because
  // databaseRevisionMatches never accepts a blank base. UpdatedAt itself stays blank in that case.
  m.Revision = mm.UpdatedAt.empty() ? mm.CreatedAt : mm.UpdatedAt;
  m.UpdatedAt = mm.UpdatedAt;
  return m;
}

// --- lookups -----------------------------------------------------------------------------

core::Result<entityPropertyModel> loadEntityPropertyModel(std::string_view entity_type, std::string_view entity_id) {
  const std::string id = trimmed(entity_id);
  if (id.empty()) return core::Fail("entity id is required", std::string(core::kInvalid));
  // The branches below compare against exact spellings, so the normalised type must be used there;
  // the type as passed in serves only the final error text.
  const std::string type = normalizeEntityType(entity_type);
  if (type == "note") {
    auto doc = filesys::ReadDocument(id);
    if (!doc) return core::Fail(doc.error());
    return entityPropertyModelFromDocument(*doc);
  }
  if (type == "pdf") {
    auto state = filesys::LoadPDFState(id);
    // The names are filled in before the builder runs, since it takes "fileName" from the state.
    // Only empty names are replaced, and a failed catalogue lookup is not an error: the PDF is
    // still returned with the names it has.
    if (!state) return core::Fail(state.error());
    // The core file may carry no names: the catalogue row gives them, as the PDF routes do.
    if (auto row = index::GetResource(id)) {
      if (state->Name.empty()) state->Name = row->Name;
      if (state->FileName.empty()) state->FileName = row->FileName;
      if (state->OriginalName.empty()) state->OriginalName = row->OriginalName;
    }
    return entityPropertyModelFromPDF(*state);
  }
  if (type == "card") {
    auto card = cards::GetCard(id);
    if (!card) return core::Fail(card.error());
    return entityPropertyModelFromCard(*card);
  }
  if (type == "audio") {
    // The id may be scoped, as in "doc1:blk7". The model's EntityID then comes from the block
    // entry, so it is the inner id without the scope.
    auto audio = findEntityAudioBlock(id);
    if (!audio) return core::Fail(audio.error());
    return entityPropertyModelFromAudioBlock(audio->entry, audio->document);
  }
  if (type == "mindmap") {
    auto mm = findEntityPDFMindmap(id);
    if (!mm) return core::Fail(mm.error());
    return entityPropertyModelFromMindmap(*mm);
  }
  if (type == "annotation") {
    // This id may also carry a scope, which here names the PDF resource that holds the annotation.
    auto a = findEntityPDFAnnotation(id);
    if (!a) return core::Fail(a.error());
    return entityPropertyModelFromPDFAnnotation(*a);
  }
  if (type == "calendarEvent") {
    auto task = calendar::GetCalendarTask(id);
    if (!task) return core::Fail(task.error());
    return entityPropertyModelFromCalendarTask(*task);
  }
  return core::Fail("unsupported entity type: " + std::string(entity_type), std::string(core::kInvalid));
}

// Walks the full list of mind maps, so the cost grows with their number. The id is compared as
// given: loadEntityPropertyModel has trimmed it, and other callers must pass the exact id.
core::Result<index::Mindmap> findEntityPDFMindmap(std::string_view mindmap_id) {
  auto all = index::ListAllMindmaps();
  if (!all) return core::Fail(all.error());
  for (index::Mindmap& m : *all) {
    // The list belongs to this call, so the match can be moved out of it instead of copied.
    if (m.ID == mindmap_id) return std::move(m);
  }
  return core::Fail("mindmap not found", std::string(core::kNotExist));
}

core::Result<filesys::PDFAnnotation> findPDFAnnotationInResource(std::string_view resource_id,
                                                                std::string_view annotation_id) {
  auto rows = index::ListPDFAnnotationRows(resource_id);
  // A failed query is passed on with its own error, so a caller that names the resource can tell
  // it from a missing annotation.
  if (!rows) return core::Fail(rows.error());
  for (const auto& a : **rows) {
    // Returns a copy of the row, so the caller's annotation does not depend on the list it came
    // from.
    if (a->ID == annotation_id) return *a;
  }
  return core::Fail("annotation not found", std::string(core::kNotExist));
}

core::Result<filesys::PDFAnnotation> findEntityPDFAnnotation(std::string_view id) {
  auto [scope, inner] = splitScopedEntityID(id);
  // With a scope only that resource is searched: "res1:a7" looks for a7 among the rows of res1 and
  // does not go on to other PDFs.
  if (!scope.empty()) return findPDFAnnotationInResource(scope, inner);
  auto resources = index::ListResources("pdf");
  if (resources) {
    for (const index::Resource& r : *resources) {
      // Without a scope the PDFs are tried in list order and the first match wins. A resource
      // whose rows cannot be read counts as a miss, so one failure does not stop the search.
      if (auto a = findPDFAnnotationInResource(r.ID, inner)) return a;
    }
  }
  return core::Fail("annotation not found", std::string(core::kNotExist));
}

// Searches a document the caller already holds, without reading from disk. It matches on the id
// alone, whereas audioBlockIn also asks for the type "audio".
core::Result<entityAudioBlock> collectAudioBlockFromDocument(const model::Block& document, std::string_view block_id) {
  for (Json& entry : model::CollectAllBlocks(document, document.ID, "", "")) {
    // The entry is moved out of the temporary list, while the document has to be copied because
    // the caller keeps its own.
    if (textOf(entry, "id") == block_id) return entityAudioBlock{std::move(entry), document};
  }
  return core::Fail("audio entity not found", std::string(core::kNotExist));
}

namespace {

std::optional<entityAudioBlock> audioBlockIn(std::string_view doc_id, std::string_view block_id) {
  auto doc = filesys::ReadDocument(doc_id);
  // An unreadable document counts as one without the block, which lets the scan in
  // findEntityAudioBlock carry on with the next.
  if (!doc) return std::nullopt;
  for (Json& entry : model::CollectAllBlocks(*doc, doc->ID, "", "")) {
    // Both the id and the type must match. The type is compared without regard to case, so "Audio"
    // passes too.
    if (textOf(entry, "id") == block_id && core::EqualFold(textOf(entry, "type"), "audio")) {
      // Both parts can be moved because the function returns at once and reads neither again.
      return entityAudioBlock{std::move(entry), std::move(*doc)};
    }
  }
  return std::nullopt;
}

}  // namespace

core::Result<entityAudioBlock> findEntityAudioBlock(std::string_view id) {
  auto [scope, inner] = splitScopedEntityID(id);
  if (!scope.empty()) {
    // A scope is binding: if the named document lacks the block, the lookup fails instead of
    // trying others.
    if (auto found = audioBlockIn(scope, inner)) return std::move(*found);
    return core::Fail("audio entity not found", std::string(core::kNotExist));
  }
  // An unscoped id: the block index names the one document that holds the block, so the
  // lookup reads that document instead of every document of the workspace. Only while the
  // index cannot answer are the documents read in list order.
  if (auto hit = index::GetIndexedBlockLookupRecord(inner)) {
    // Any answer from the index is final. If it knows no such block, or the document it names does
    // not hold it as an audio block, the result is "not found" and the full scan below is not
    // started.
    if (hit->found) {
      if (auto found = audioBlockIn(hit->record.DocID, inner)) return std::move(*found);
    }
    return core::Fail("audio entity not found", std::string(core::kNotExist));
  }
  // The slow path reads documents one by one until the first that holds the block.
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    if (auto found = audioBlockIn(d.ID, inner)) return std::move(*found);
  }
  return core::Fail("audio entity not found", std::string(core::kNotExist));
}

std::pair<std::string, std::string> splitScopedEntityID(std::string_view id) {
  std::string_view t = core::TrimSpace(id);
  // Later colons stay in the inner id: "doc1:a:b" becomes "doc1" and "a:b". An id such as ":a"
  // gives an empty scope, which the lookups here treat as unscoped.
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(t)};
  return {trimmed(t.substr(0, colon)), trimmed(t.substr(colon + 1))};
}

// --- keys, revisions, converters -----------------------------------------------------------

Json compactPropertyMap(const Json& map) {
  Json out = Json::object();
  // Anything other than an object, null included, gives an empty object, so the result can always
  // be used as a bucket.
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) continue;
    // Trimming serves only the test; a text that is kept goes in with its spaces.
    if (v.is_string() && core::TrimSpace(v.get_ref<const std::string&>()).empty()) continue;
    if (v.is_array() && v.empty()) continue;
    // Only the top level is examined. For example {"a":" ","b":false,"c":[],"d":0} becomes
    // {"b":false,"d":0}, and an empty object as a value is kept.
    out[it.key()] = v;
  }
  return out;
}

bool isEntityUserPropertyKey(std::string_view key) {
  std::string_view k = core::TrimSpace(key);
  if (k.empty() || k.front() == '_') return false;
  // Default field ids are matched exactly after trimming, so a key that differs in case from a
  // default id counts as a user key.
  const auto& defaults = defaultFieldUserKeys();
  auto it = defaults.find(k);
  return it == defaults.end() || it->second;
}

bool databaseRevisionMatches(const Json& base, std::string_view current) {
  const std::string b = stringValue(base);
  // Without this a blank base would equal a blank current revision, and an edit that names no base
  // could pass as up to date.
  if (b.empty()) return false;
  const std::string c = trimmed(current);
  auto bi = parseInt64(b), ci = parseInt64(c);
  // The integer comparison makes different spellings of one number equal, such as "+7" or "07"
  // against "7". If only one side is an integer, the texts are compared instead.
  if (bi && ci) return *bi == *ci;
  return b == c;
}

// A text such as "12.5" gives none, because parseInt64 must use up all of it.
std::optional<int64_t> calendarBaseRevision(const Json& base) { return parseInt64(stringValue(base)); }

std::vector<std::string> stringSliceFromInterface(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    // A list made up only of texts is copied as it is, blanks included: ["a",""] keeps both
    // entries. One entry of another kind sends the whole list to the loop below, which converts
    // each entry and drops the empty ones.
    if (std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); })) {
      for (const Json& e : value) out.push_back(e.get<std::string>());
      return out;
    }
    for (const Json& e : value) {
      std::string t = stringValue(e);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    size_t start = 0;
    // The "<=" lets the part after the last comma be handled. For "a, ,b" the starts are 0, 2 and
    // 4, giving "a", a blank that is dropped, and "b"; start then becomes 6, past the size of 5,
    // and the loop ends.
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      std::string part = trimmed(s.substr(start, comma - start));
      if (!part.empty()) out.push_back(std::move(part));
      start = comma + 1;
    }
  }
  return out;
}

namespace {
std::string tagName(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return trimmed(t);
}
}  // namespace

std::vector<filesys::PDFAnnotationTag> pdfAnnotationTagsFromInterface(const Json& value) {
  std::vector<filesys::PDFAnnotationTag> out;
  if (value.is_array()) {
    for (const Json& e : value) {
      // Array entries may be objects with a name and a colour or plain values, which get an empty
      // colour. A plain entry is not split at commas, so "a,b" inside an array is one tag.
      if (e.is_object()) {
        std::string name = tagName(textOf(e, "name"));
        if (name.empty()) continue;
        out.push_back({std::move(name), trimmed(textOf(e, "color"))});
      } else {
        std::string name = tagName(plainText(e));
        if (!name.empty()) out.push_back({std::move(name), ""});
      }
    }
    return out;
  }
  if (value.is_string()) {
    // A single text is a comma-separated list: "#a, #b" gives the tags "a" and "b". Repeated names
    // are kept.
    for (const std::string& part : stringSliceFromInterface(value)) {
      std::string name = tagName(part);
      if (!name.empty()) out.push_back({std::move(name), ""});
    }
  }
  return out;
}

core::Result<int64_t> intFromInterface(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (value.is_number_float()) {
    // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3. The upper bound of the range
    // test below is exclusive because 2^63 is exact as a double but one more than the largest
    // int64_t, and casting a value out of range is undefined.
    const double d = std::trunc(value.get<double>());
    // Beyond the 64-bit range the truncation has no integer to give.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  } else if (value.is_string()) {
    // Texts must be whole numbers, so "42.5" fails although the number 42.5 gives 42. Spaces are
    // trimmed first because parseInt64 accepts none.
    if (auto v = parseInt64(core::TrimSpace(value.get_ref<const std::string&>()))) return *v;
  }
  // Null, booleans, arrays and objects end here, as do floats and texts that have no 64-bit
  // integer value.
  return core::Fail("invalid integer", std::string(core::kInvalid));
}

bool truthyInterface(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) {
    // Case and outer spaces do not matter, so " Yes " is true. Texts outside this list are false,
    // so the text "2" is false where the number 2 is true.
    const std::string t = core::TrimLower(value.get_ref<const std::string&>());
    return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
  }
  // Null, arrays and objects are false, even when an array or object has content.
  return false;
}

}  // namespace tarnwick::database
