/*
 * Turns notes, PDFs, mind maps, cards, annotations, audio blocks and calendar tasks into records
 * of one shape. Notes are filled field by field; PDFs and mind maps start from base values, then
 * take tallies, and PDFs their stored properties; the rest pass through an entity property model.
 * Later writes to the value map replace earlier ones, so the order of these steps decides which
 * value shows. The scan collects the computed tallies once, joins the lists and sorts the result.
 * A source that cannot be read adds no records to the scan, which goes on.
 */
#include "database/record_building.h"

#include <algorithm>
#include <set>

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
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "model/block_tree.h"

namespace tarnwick::database {

using core::Json;

namespace {

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The first non-blank of several texts, trimmed.
std::string firstText(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!blank(t)) return trimmed(t);
  }
  return {};
}

// Gives a pointer into the map, null when the key is missing; it holds only as long as the map
// does and the entry stays in it.
template <class V>
const V* lookup(const byKey<V>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
template <class V>
V valueOr(const byKey<V>& map, std::string_view key, V fallback) {
  const V* v = lookup(map, key);
  return v ? *v : fallback;
}

// The values a PDF or mind-map record sets for the tallies of its PDF.
void setPDFTallyValues(Json& values, const databaseComputedProperties& computed, std::string_view resource_id) {
  // "mindmapcards" and "cardcount" carry the same number. On a mind-map record it is the count for
  // the whole PDF, not for that one map.
  const int64_t cards = valueOr<int64_t>(computed.cardCountByResource, resource_id, 0);
  values["mindmapcards"] = cards;
  // These flags and the counts below have no tally for a PDF. They are set to false and 0 so that
  // the record holds a definite value instead of lacking the key.
  for (const char* flag : {"hasbacklinks", "hasblockrefs", "hascardrefs", "hastasks", "hasimages", "hascover"}) {
    values[flag] = false;
  }
  for (const char* count : {"backlinkcount", "blockrefcount", "taskcount", "imagecount"}) values[count] = 0;
  values["hascards"] = cards > 0;
  values["cardcount"] = cards;
  values["cardtags"] = jsonTextList(valueOr<std::vector<std::string>>(computed.cardTagsByResource, resource_id, {}));
  // Clears the tags. A PDF's stored tags arrive later through
  // applyPDFStatePropertiesToDatabaseValues, so this function has to run before that one.
  values["tags"] = Json::array();
}

// Ids a PDF record fills itself: its custom properties never overwrite them.
bool pdfRecordOwnsValue(std::string_view id) {
  // "title", "status", "created", "updated" and "tags" are not in the list, so a stored property
  // can replace those values when the database has a field of that id that is not read-only.
  static constexpr std::string_view kOwned[] = {
      "folder",       "filetype",      "path",         "excerpt",     "hasmindmap",  "mindmaps",
      "mindmapcount", "mindmapcards",  "hasbacklinks", "backlinkcount", "hasblockrefs", "blockrefcount",
      "hascardrefs",  "notelinks",     "backlinks",    "hascards",    "cardcount",   "cardtags",
      "hastasks",     "taskcount",     "hasimages",    "imagecount",  "hascover"};
  return std::find(std::begin(kOwned), std::end(kOwned), id) != std::end(kOwned);
}

// Whether the tree holds an audio block anywhere, so that documents without one are not
// flattened for nothing.
bool holdsAudioBlock(const model::Block& b) {
  // The root itself counts too, and the search stops at the first audio block found.
  if (core::EqualFold(b.Type, "audio")) return true;
  return std::any_of(b.Children.begin(), b.Children.end(), [](const model::Block& c) { return holdsAudioBlock(c); });
}

}  // namespace

// --- helpers ------------------------------------------------------------------------------

bool isMaterializedDatabaseBaseField(const databaseFieldConfig& field) {
  // Picks the fields that get a value in every base record: default ids, fields that cannot be
  // written and computed types. A writable user field is left out, so it stays absent from the
  // record until the entity has a value for it.
  if (blank(field.ID)) return false;
  if (isDefaultDatabaseFieldID(field.ID) || field.Readonly || !field.Writable) return true;
  static constexpr std::string_view kComputed[] = {"formula", "rollup", "created_time", "last_edited_time",
                                                   "created_by"};
  return std::find(std::begin(kComputed), std::end(kComputed), field.Type) != std::end(kComputed);
}

// The starting layer for records other than notes. List types start as [], numbers as 0 and
// checkboxes as false, whatever default the field is configured with; other types take that
// default, which may be null. "path" and "excerpt" are present even if the database has no such
// fields.
Json databaseRecordBaseValues(const databaseConfig& database) {
  Json values = Json::object();
  for (const databaseFieldConfig& f : database.Fields) {
    if (!isMaterializedDatabaseBaseField(f)) continue;
    const std::string& t = f.Type;
    if (t == "tags" || t == "files" || t == "relation" || t == "multi_select") {
      values[f.ID] = Json::array();
    } else if (t == "number") {
      values[f.ID] = 0;
    } else if (t == "checkbox") {
      values[f.ID] = false;
    } else {
      values[f.ID] = f.Default;
    }
  }
  values["path"] = "";
  values["excerpt"] = "";
  return values;
}

std::vector<std::string> entityTagsForDatabase(const Json& value) {
  // Annotation tags are objects with a "name"; [{"name": "a"}, {"name": ""}] gives just "a". The
  // check for an empty list is needed because all_of is true on one. A list mixing objects and
  // texts takes the plain path.
  const bool annotation_tags = value.is_array() && !value.empty() &&
                               std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); });
  if (!annotation_tags) return stringSliceFromInterface(value);
  std::vector<std::string> out;
  for (const Json& tag : value) {
    const Json* name = jsonMember(tag, "name");
    std::string n = name ? stringValue(*name) : std::string();
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// The locator is asked first, "docId" ahead of "docID". SourceID is used only when the source type
// contains "note" in any letter case, since otherwise it may be the id of something other than a
// document.
std::string cardSourceDocID(const cards::Card& card) {
  if (card.SourceLocator.is_object()) {
    const Json* a = jsonMember(card.SourceLocator, "docId");
    const Json* b = jsonMember(card.SourceLocator, "docID");
    std::string doc = firstStringValue({a, b});
    if (!doc.empty()) return doc;
  }
  if (core::ToLower(card.SourceType).find("note") != std::string::npos) return trimmed(card.SourceID);
  return {};
}

std::string calendarTaskSourceDocID(const calendar::CalendarTask& task) {
  const std::string id = trimmed(task.SourceID);
  if (id.empty()) return {};
  // The space keeps "note" from forming across the two texts: "no" and "te" are searched as "no
  // te", which does not match.
  if (core::ToLower(task.SourceType + " " + task.Source).find("note") == std::string::npos) return {};
  return id;
}

// Newest first, then by title; the stable sort keeps the incoming order for records equal in both.
// Times are compared as text, so they need one common sortable format to come out chronologically.
// A record with an empty time goes last.
void sortDatabaseRecords(std::vector<databaseRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const databaseRecord& a, const databaseRecord& b) {
    if (a.UpdatedAt == b.UpdatedAt) return a.Title < b.Title;
    return a.UpdatedAt > b.UpdatedAt;
  });
}

// --- notes ----------------------------------------------------------------------------------

core::Result<databaseRecord> buildDatabaseRecord(const model::Block* document, const databaseTagCatalog& catalog,
                                                 const databaseComputedProperties* computed,
                                                 const databaseConfig& database) {
  if (!document) return core::Fail("nil document", std::string(core::kInvalid));
  // Stands in when the caller passes no tallies, so the code below needs no null checks.
  static const databaseComputedProperties kNone;
  const databaseComputedProperties& tallies = computed ? *computed : kNone;
  const model::Block* doc = document;
  model::Block with_props;
  // The document is copied only when its properties are not an object, and the caller's note is
  // never changed. The copy is declared outside this block because `doc` points to it until the
  // function returns.
  if (!document->Properties.is_object()) {
    with_props = *document;
    with_props.Properties = Json::object();
    doc = &with_props;
  }
  const databaseDocumentStats stats = collectDatabaseDocumentStats(doc);
  Json values = Json::object();
  for (const databaseFieldConfig& f : database.Fields) {
    // A field that yields no value is left out of the map rather than stored as null.
    if (auto v = databaseRecordFieldValue(*doc, catalog, stats, f, tallies)) values[f.ID] = std::move(*v);
  }
  addDocumentSchemaPropertyValues(values, doc, database);
  // Path and excerpt are written after the fields and the schema properties, so they replace any
  // value of the same key set there.
  const std::string path = filesys::GetDocumentPath(doc->ID).string();
  values["path"] = path;
  values["excerpt"] = documentExcerpt(*doc);
  // Gives a list in either case: a document without links gets [] rather than a missing key.
  auto links = [&](const byKey<std::vector<databaseRelationLink>>& map) {
    Json list = Json::array();
    if (const auto* found = lookup(map, doc->ID)) {
      for (const databaseRelationLink& l : *found) list.push_back(Json{{"id", l.ID}, {"title", l.Title}});
    }
    return list;
  };
  values["notelinktargets"] = links(tallies.noteLinksByDoc);
  values["backlinktargets"] = links(tallies.backlinksByDoc);

  databaseRecord r;
  r.ID = doc->ID;
  // The record's title falls back from the field value to the raw property and then to "Untitled".
  // The fallback goes into r.Title alone; values["title"] is not filled in.
  const Json* title = jsonMember(values, "title");
  r.Title = title ? stringValue(*title) : std::string();
  if (r.Title.empty()) {
    const Json* prop = jsonMember(doc->Properties, "title");
    r.Title = prop ? stringValue(*prop) : std::string();
  }
  if (r.Title.empty()) r.Title = "Untitled";
  // Both times are read from the finished value map. Without an "updated" value the record's time
  // stays empty, and sortDatabaseRecords puts it after the dated ones.
  if (const Json* c = jsonMember(values, "created")) r.CreatedAt = stringValue(*c);
  if (const Json* u = jsonMember(values, "updated")) r.UpdatedAt = stringValue(*u);
  r.Revision = std::to_string(doc->Revision);
  r.Source.Kind = "note";
  r.Source.DocID = doc->ID;
  r.Source.Notebook = filesys::GetDocumentNotebookID(doc->ID);
  r.Source.FilePath = path;
  r.Source.JSONPath = "$.properties";
  // Moved last, as the title and the times above are still read from `values`.
  r.Values = std::move(values);
  return r;
}

// --- PDFs and their mind maps ------------------------------------------------------------

void applyPDFStatePropertiesToDatabaseValues(Json& values, const filesys::PDFState* state,
                                             const databaseTagCatalog& catalog, const databaseConfig& database) {
  if (!state || !values.is_object()) return;
  auto loaded = filesys::LoadPDFProperties(state->ResourceID);
  // The separately stored properties win, and the state's copy serves only when loading them
  // fails. A load that succeeds with an empty map ends here without consulting the state.
  const Json& props = loaded ? *loaded : state->Properties;
  if (!props.is_object() || props.empty()) return;
  for (const databaseFieldConfig& f : database.Fields) {
    // The loop goes over the database's fields, not over the stored properties, so a property
    // without a matching field never reaches the record.
    if (f.Readonly || pdfRecordOwnsValue(f.ID)) continue;
    const Json* v = jsonMember(props, f.ID);
    if (!v) continue;
    if (f.ID == "tags") {
      std::vector<std::string> tags = stringifyList(*v);
      // Ids become names before repeats are removed. With a tag "work" stored under the id "t1",
      // the list ["t1", "Work"] reads as "work" twice and ends as ["work"].
      for (std::string& t : tags) t = catalog.normalizeTagsForRead(t);
      values[f.ID] = jsonTextList(normalizeDatabaseTagValues(tags));
    } else {
      values[f.ID] = normalizeDatabaseFieldValueForRead(*v, f);
    }
  }
}

std::vector<databaseRecord> buildPDFResourceDatabaseRecords(const databaseTagCatalog& catalog,
                                                            const databaseConfig& database,
                                                            const databaseComputedProperties& computed) {
  std::vector<databaseRecord> out;
  for (const index::Resource& res : computed.pdfResources) {
    if (blank(res.ID)) continue;
    out.push_back(pdfResourceDatabaseRecord(res, catalog, database, computed));
  }
  return out;
}

// Builds in layers: base values, facts of the resource, tallies, then the stored properties.
// r.Title is taken from the resource beforehand, so a stored "title" can change values["title"]
// but not the record's title.
databaseRecord pdfResourceDatabaseRecord(const index::Resource& res, const databaseTagCatalog& catalog,
                                         const databaseConfig& database, const databaseComputedProperties& computed) {
  const std::string id = trimmed(res.ID);
  databaseRecord r;
  r.ID = "pdf:" + res.ID;
  r.Title = firstText({res.Name, res.OriginalName, res.FileName});
  if (r.Title.empty()) r.Title = "未命名 PDF";
  const std::string path = databaseResourcePath(res);
  const int64_t mindmaps = valueOr<int64_t>(computed.mindmapCountByResource, res.ID, 0);
  Json values = databaseRecordBaseValues(database);
  values["title"] = r.Title;
  values["filetype"] = "PDF";
  values["folder"] = computed.pdfFolder(res.FolderID);
  values["status"] = "PDF";
  values["hasmindmap"] = mindmaps > 0;
  values["mindmaps"] = jsonTextList(valueOr<std::vector<std::string>>(computed.mindmapNamesByResource, res.ID, {}));
  values["mindmapcount"] = mindmaps;
  // Has to come before the stored properties are applied, because it resets "tags" to an empty
  // list.
  setPDFTallyValues(values, computed, res.ID);
  values["created"] = res.CreatedAt;
  values["updated"] = res.UpdatedAt;
  values["path"] = path;
  values["excerpt"] = "PDF 文档";
  const filesys::PDFState* state = lookup(computed.pdfStates, id);
  applyPDFStatePropertiesToDatabaseValues(values, state, catalog, database);
  r.UpdatedAt = res.UpdatedAt;
  // A non-blank time in the state replaces the resource's, in the record and in the value map
  // alike. As this follows the stored properties, it also wins over a stored "updated".
  if (state && !blank(state->UpdatedAt)) {
    r.UpdatedAt = state->UpdatedAt;
    values["updated"] = state->UpdatedAt;
  }
  r.Revision = filesys::CurrentPDFStateRevision(res.ID);
  r.CreatedAt = res.CreatedAt;
  r.Source.Kind = "pdf";
  r.Source.DocID = res.DocID;
  r.Source.ResourceID = res.ID;
  r.Source.FilePath = path;
  r.Source.JSONPath = "$.resources";
  r.Values = std::move(values);
  return r;
}

core::Result<databaseRecord> buildPDFDatabaseRecordByResourceID(std::string_view resource_id,
                                                               const databaseConfig& database) {
  // Collects the tallies for this one resource instead of for the whole library.
  return buildPDFDatabaseRecordByResourceID(resource_id, database, loadDatabaseTagCatalog(),
                                            collectDatabaseComputedPropertiesFor({}, {std::string(resource_id)}));
}

// Searches the resources already held in `computed`, so the caller must have collected them with
// this id included. The match is exact; a missing id gives "record not found".
core::Result<databaseRecord> buildPDFDatabaseRecordByResourceID(std::string_view resource_id,
                                                               const databaseConfig& database,
                                                               const databaseTagCatalog& catalog,
                                                               const databaseComputedProperties& computed) {
  for (const index::Resource& r : computed.pdfResources) {
    if (!blank(r.ID) && r.ID == resource_id) return pdfResourceDatabaseRecord(r, catalog, database, computed);
  }
  return core::Fail("record not found", std::string(core::kNotExist));
}

std::vector<databaseRecord> buildMindmapDatabaseRecords(const databaseConfig& database,
                                                        const databaseComputedProperties& computed) {
  std::vector<databaseRecord> out;
  for (const index::Mindmap& mm : computed.pdfMindmaps) {
    if (blank(mm.ID)) continue;
    const index::Resource* resource = lookup(computed.resourcesByID, mm.ResourceID);
    static const index::Resource kEmpty;
    // A map whose resource is unknown still gets a record, with the empty resource supplying blank
    // fields. The helpers below receive the original pointer, which is null in that case.
    const index::Resource& res = resource ? *resource : kEmpty;
    const filesys::PDFState* state = lookup(computed.pdfStates, trimmed(mm.ResourceID));
    databaseRecord r;
    r.ID = "mindmap:" + mm.ID;
    r.Title = trimmed(mm.Name);
    // A map without a name of its own takes the layer's name, then the root title from the state,
    // then the name of its source. If all are blank, the fixed label below is used.
    if (r.Title.empty()) {
      r.Title = firstText({databasePDFMindmapLayerName(state, mm.LayerID), stateValue(state, "mindmapRootTitle"),
                           databasePDFMindmapSourceName(state, resource)});
    }
    if (r.Title.empty()) r.Title = "PDF 思维导图";
    const std::string path = databasePDFMindmapPathFromState(state, resource, mm);
    Json values = databaseRecordBaseValues(database);
    values["title"] = r.Title;
    values["filetype"] = "思维导图";
    values["folder"] = computed.pdfFolder(res.FolderID);
    values["status"] = "思维导图";
    // The record is itself one mind map, so these are constants and not tallies of the PDF.
    values["hasmindmap"] = true;
    values["mindmapcount"] = 1;
    // The PDF's stored properties are not applied to its mind maps, so the empty "tags" list set
    // here stays empty.
    setPDFTallyValues(values, computed, mm.ResourceID);
    values["created"] = mm.CreatedAt;
    values["updated"] = mm.UpdatedAt;
    values["path"] = path;
    values["excerpt"] = "PDF 思维导图";
    // The update time doubles as the revision, or the creation time when the map has no update
    // time.
    r.Revision = firstText({mm.UpdatedAt, mm.CreatedAt});
    r.CreatedAt = mm.CreatedAt;
    r.UpdatedAt = mm.UpdatedAt;
    r.Source.Kind = "mindmap";
    r.Source.DocID = firstText({res.DocID, stateValue(state, "docId")});
    r.Source.ResourceID = mm.ResourceID;
    r.Source.MindmapID = mm.ID;
    r.Source.LayerID = mm.LayerID;
    r.Source.FilePath = path;
    r.Source.JSONPath = "$.mindmaps";
    r.Values = std::move(values);
    out.push_back(std::move(r));
  }
  return out;
}

// --- entities seen through their property models --------------------------------------------

databaseRecord databaseRecordFromEntityPropertyModel(std::string record_id, const databaseConfig& database,
                                                     const entityPropertyModel& model, databaseRecordSource source) {
  // Buckets are merged in the order system, user, computed, relation, and a later one replaces a
  // key of an earlier one. A "status" in both the system and the user bucket therefore shows the
  // user's value, unless a later bucket holds it too.
  Json merged = Json::object();
  for (const Json* bucket : {&model.SystemProps, &model.UserProps, &model.ComputedProps, &model.RelationProps}) {
    if (!bucket->is_object()) continue;
    for (auto it = bucket->begin(); it != bucket->end(); ++it) merged[it.key()] = it.value();
  }
  auto m = [&](std::string_view key) { return jsonMember(merged, key); };
  // These texts are copied into Json so that pointers to them can stand in the lists below beside
  // the entity's own properties. The file path must be taken before `source` is moved into the
  // record.
  const Json entity_id = model.EntityID, entity_type = model.EntityType, updated_at = model.UpdatedAt,
             file_path = source.FilePath;

  Json values = databaseRecordBaseValues(database);
  // The entity's id closes the list, so an entity without title, name, front or excerpt still
  // shows something.
  const std::string title = firstStringValue({m("title"), m("name"), m("front"), m("excerpt"), &entity_id});
  values["title"] = title;
  values["filetype"] = firstStringValue({m("fileType"), &entity_type});
  values["created"] = firstStringValue({m("createdAt"), m("created")});
  // The model's own time comes before any property, whereas "created" has properties alone to draw
  // on.
  values["updated"] = firstStringValue({&updated_at, m("updatedAt"), m("updated")});
  values["path"] = firstStringValue({m("path"), &file_path});
  values["excerpt"] = firstStringValue({m("excerpt"), m("note"), m("back"), m("originText")});
  if (const Json* tags = m("tags")) values["tags"] = jsonTextList(entityTagsForDatabase(*tags));
  for (const databaseFieldConfig& f : database.Fields) {
    // Default fields keep what was set above or their base value. The other fields take the
    // entity's property, normalised for the field's type; a user field the entity lacks stays
    // absent.
    if (values.contains(f.ID) && isDefaultDatabaseFieldID(f.ID)) continue;
    if (const Json* v = m(f.ID)) values[f.ID] = normalizeDatabaseFieldValueForRead(*v, f);
  }

  databaseRecord r;
  r.ID = std::move(record_id);
  r.Title = title;
  r.Source = std::move(source);
  r.Revision = model.Revision;
  r.CreatedAt = plainText(values["created"]);
  r.UpdatedAt = plainText(values["updated"]);
  r.Values = std::move(values);
  return r;
}

std::vector<databaseRecord> buildCardDatabaseRecords(const databaseConfig& database) {
  std::vector<databaseRecord> out;
  auto listed = cards::ListCards({});
  if (!listed) return out;
  // The listing gives one copy per deck; a card in several decks is still one entity.
  std::set<std::string, std::less<>> seen;
  for (const cards::Card& card : *listed) {
    // The insert doubles as the test for repeats: it fails for an id already seen, so the first
    // copy listed is the one that gives the record.
    if (blank(card.ID) || !seen.insert(card.ID).second) continue;
    out.push_back(cardDatabaseRecord(card, database));
  }
  return out;
}

databaseRecord cardDatabaseRecord(const cards::Card& card, const databaseConfig& database) {
  databaseRecordSource s;
  s.Kind = "card";
  s.DocID = cardSourceDocID(card);
  // A card has no file, so the title or id of its source stands here. It shows as "path" when the
  // card has no "path" property of its own.
  s.FilePath = firstText({card.SourceTitle, card.SourceID});
  s.JSONPath = "$.cards";
  return databaseRecordFromEntityPropertyModel("card:" + card.ID, database, entityPropertyModelFromCard(card),
                                               std::move(s));
}

databaseRecord annotationDatabaseRecord(std::string_view resource_id, std::string_view file_path,
                                        const filesys::PDFAnnotation& annotation, const databaseConfig& database) {
  databaseRecordSource s;
  s.Kind = "annotation";
  s.DocID = annotation.NoteDocID;
  s.ResourceID = std::string(resource_id);
  s.LayerID = annotation.LayerID;
  s.FilePath = std::string(file_path);
  s.JSONPath = "$.pdfAnnotations";
  // The resource id is part of the record id, for instance "annotation:r1:a7" for annotation "a7"
  // of PDF "r1". Equal annotation ids in two PDFs therefore stay two records.
  return databaseRecordFromEntityPropertyModel("annotation:" + std::string(resource_id) + ":" + annotation.ID,
                                               database, entityPropertyModelFromPDFAnnotation(annotation),
                                               std::move(s));
}

// `block_entry` is a flattened entry as CollectAllBlocks gives it. Block "b2" of document "d1"
// gets the id "audio:d1:b2"; an entry without an id would end in a bare colon, which
// appendAudioDatabaseRecords avoids by skipping such blocks.
databaseRecord audioDatabaseRecord(const Json& block_entry, const model::Block& document, std::string_view file_path,
                                   const databaseConfig& database) {
  const Json* id = jsonMember(block_entry, "id");
  const std::string block_id = id ? trimmed(plainText(*id)) : std::string();
  databaseRecordSource s;
  s.Kind = "audio";
  s.DocID = document.ID;
  s.FilePath = std::string(file_path);
  s.JSONPath = "$.blocks";
  return databaseRecordFromEntityPropertyModel("audio:" + document.ID + ":" + block_id, database,
                                               entityPropertyModelFromAudioBlock(block_entry, document), std::move(s));
}

databaseRecord calendarEventDatabaseRecord(const calendar::CalendarTask& task, const databaseConfig& database) {
  databaseRecordSource s;
  s.Kind = "calendarEvent";
  s.DocID = calendarTaskSourceDocID(task);
  // The first non-blank text stands in for a path, so a task with neither a source nor a source id
  // shows its date.
  s.FilePath = firstText({task.Source, task.SourceID, task.Date});
  s.JSONPath = "$.calendarTasks";
  return databaseRecordFromEntityPropertyModel("calendarEvent:" + task.ID, database,
                                               entityPropertyModelFromCalendarTask(task), std::move(s));
}

std::vector<databaseRecord> buildAnnotationDatabaseRecords(const databaseConfig& database) {
  std::vector<databaseRecord> out;
  auto resources = index::ListResources("pdf");
  if (!resources) return out;
  for (const index::Resource& res : *resources) {
    auto rows = index::ListPDFAnnotationRows(res.ID);
    // A PDF whose annotations cannot be listed is passed over and the others still give their
    // records.
    if (!rows) continue;
    const std::string path = databaseResourcePath(res);
    for (const auto& a : **rows) {
      if (blank(a->ID)) continue;
      out.push_back(annotationDatabaseRecord(res.ID, path, *a, database));
    }
  }
  return out;
}

// Adds to the caller's list, so a scan can call it once per document it has already read. The
// search for an audio block comes first because flattening the whole tree costs more than looking
// for one.
void appendAudioDatabaseRecords(std::vector<databaseRecord>& out, const model::Block& document,
                                const databaseConfig& database) {
  if (!holdsAudioBlock(document)) return;
  const std::string path = filesys::GetDocumentPath(document.ID).string();
  for (const Json& entry : model::CollectAllBlocks(document, document.ID, "", "")) {
    const Json* id = jsonMember(entry, "id");
    const Json* type = jsonMember(entry, "type");
    const std::string block_id = id ? plainText(*id) : std::string();
    if (blank(block_id) || !type || !core::EqualFold(plainText(*type), "audio")) continue;
    out.push_back(audioDatabaseRecord(entry, document, path, database));
  }
}

// Reads each document just for its audio blocks, in all notebooks. The full scan calls
// appendAudioDatabaseRecords directly instead, to share one read with the notes.
std::vector<databaseRecord> buildAudioDatabaseRecords(const databaseConfig& database) {
  std::vector<databaseRecord> out;
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    if (auto doc = filesys::ReadDocument(d.ID)) appendAudioDatabaseRecords(out, *doc, database);
  }
  return out;
}

std::vector<databaseRecord> buildCalendarEventDatabaseRecords(const databaseConfig& database) {
  std::vector<databaseRecord> out;
  auto state = calendar::ListCalendarState();
  if (!state) return out;
  // Deleted tasks get records by the same path as live ones, and their record ids have the same
  // "calendarEvent:" form.
  for (const auto* list : {&state->Tasks, &state->DeletedTasks}) {
    for (const calendar::CalendarTask& task : *list) {
      if (blank(task.ID)) continue;
      out.push_back(calendarEventDatabaseRecord(task, database));
    }
  }
  return out;
}

// --- the full scan ------------------------------------------------------------------------

databaseScan scanDatabaseRecords(const databaseTagCatalog& catalog, const databaseConfig& database) {
  const databaseComputedProperties computed = collectDatabaseComputedProperties();
  std::set<std::string, std::less<>> notebooks;
  // Blank ids are ignored. An empty set later admits all notebooks, so a list of nothing but blank
  // ids restricts nothing.
  if (database.Source.NotebookIDs) {
    for (const std::string& id : *database.Source.NotebookIDs) {
      if (!blank(id)) notebooks.insert(id);
    }
  }
  auto admits = [&](std::string_view kind) { return databaseSourceIncludesEntityType(kind, database); };
  const bool notes = admits("note"), audio = admits("audio");

  databaseScan scan;
  std::map<std::string, databaseDiscoveredPath> discovered;
  // Notes and audio blocks come from the same documents: each is read once for both, and
  // the audio records wait for their place after the annotations.
  std::vector<databaseRecord> audio_records;
  if (notes || audio) {
    for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
      // The notebook list limits notes only. With "audio" admitted, a document outside those
      // notebooks is still read for its audio blocks, but gives no note record and no discovered
      // properties.
      const bool as_note = notes && (notebooks.empty() || notebooks.contains(d.Notebook));
      if (!as_note && !audio) continue;
      auto doc = filesys::ReadDocument(d.ID);
      if (!doc) continue;
      if (as_note) {
        if (auto r = buildDatabaseRecord(&*doc, catalog, &computed, database)) scan.Records.push_back(std::move(*r));
        collectDiscoveredProperties(&*doc, discovered);
      }
      if (audio) appendAudioDatabaseRecords(audio_records, *doc, database);
    }
  }
  auto append = [&](std::vector<databaseRecord> records) {
    for (databaseRecord& r : records) scan.Records.push_back(std::move(r));
  };
  if (admits("pdf")) append(buildPDFResourceDatabaseRecords(catalog, database, computed));
  if (admits("mindmap")) append(buildMindmapDatabaseRecords(database, computed));
  if (admits("card")) append(buildCardDatabaseRecords(database));
  if (admits("annotation")) append(buildAnnotationDatabaseRecords(database));
  if (audio) append(std::move(audio_records));
  if (admits("calendarEvent")) append(buildCalendarEventDatabaseRecords(database));

  // Sorting comes after all kinds are joined. The order in which they were appended matters only
  // between records with the same time and title, which the stable sort leaves as they were.
  sortDatabaseRecords(scan.Records);
  scan.Discovered = sortedDiscoveredPaths(discovered);
  return scan;
}

}  // namespace tarnwick::database
