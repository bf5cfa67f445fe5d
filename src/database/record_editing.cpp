/*
 * Turns an edit of one database row into a write to the store that owns the entity behind it, and
 * answers the row as it stands afterwards. The record id picks the path: the PDF state, the entity
 * properties or a note document. A patch with values writes them first, against the revision the
 * caller started from; the view's manual order follows only once that write succeeded, and the
 * index sync comes after both. Note edits travel as a transaction holding just the changed
 * properties, while creating and duplicating share one helper that stores a whole new document.
 */
#include "database/record_editing.h"

#include <charconv>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "database/computed_properties.h"
#include "database/database_snapshot.h"
#include "database/definitions_store.h"
#include "database/entity_patch.h"
#include "database/field_model.h"
#include "database/field_values.h"
#include "database/property_schema_sync.h"
#include "database/record_building.h"
#include "database/values.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/logged_ops.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/database_rows.h"
#include "model/block_tree.h"
#include "model/property_buckets.h"
#include "transaction/worker.h"
#include "trash/moves.h"

namespace tarnwick::database {

using core::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }
std::string nowText() { return core::FormatRFC3339(core::Now()); }

std::unexpected<databaseEditFailure> recordNotFound() {
  return failEditAs(databaseFailureKind::kNotFound, core::MakeError("record not found", std::string(core::kNotExist)));
}
// A stale base answers 409; anything else as `otherwise`.
std::unexpected<databaseEditFailure> failConflictOr(databaseFailureKind otherwise, core::Error e) {
  // A conflict is told from other errors by the revision it carries, so callees can return
  // conflicts and plain failures through the same Result.
  const bool conflict = entityRevisionConflictRevision(e).has_value();
  return failEditAs(conflict ? databaseFailureKind::kConflict : otherwise, std::move(e));
}

// The note record of a document, with the tallies of that document alone.
core::Result<databaseRecord> noteRecordOf(const model::Block& doc, const databaseTagCatalog& catalog,
                                          const databaseConfig& database) {
  const databaseComputedProperties computed = collectDatabaseComputedPropertiesFor({doc.ID}, {});
  auto record = buildDatabaseRecord(&doc, catalog, &computed, database);
  // The same decimal text patchNoteRecord compares with base_revision, so a caller can send it
  // back as the base of its next edit.
  if (record) record->Revision = std::to_string(doc.Revision);
  return record;
}

// Saves a new manual order into the definition; a failed save is the route's 500.
databaseEditResult<std::monostate> applyManualOrder(const databaseConfig& database, const databaseRecordPatch& patch) {
  // An empty order means the patch does not touch it, so the definition is not saved at all.
  if (patch.manual_order.empty()) return std::monostate{};
  // The change goes into a copy: callers keep building records with the config they were given.
  databaseConfig updated = updateViewManualOrder(patch.view_id, patch.manual_order, database);
  if (auto st = saveDatabaseConfig(updated); !st) return failEditAs(databaseFailureKind::kInternal, st.error());
  return std::monostate{};
}

databaseEditResult<databaseRecord> patchPDFRecord(const databaseConfig& database, const std::string& resource_id,
                                                const databaseRecordPatch& patch) {
  // Without values there is nothing to overwrite, so base_revision is not looked at and the record
  // is simply built afresh.
  if (patch.values.empty()) {
    if (auto st = applyManualOrder(database, patch); !st) return std::unexpected(st.error());
    auto record = buildPDFDatabaseRecordByResourceID(resource_id, database);
    if (!record) return recordNotFound();
    return std::move(*record);
  }
  // Taken from the store at the time of the edit; on a mismatch the error hands this revision back
  // to the caller.
  const std::string current = filesys::CurrentPDFStateRevision(resource_id);
  if (!databaseRevisionMatches(patch.base_revision, current)) {
    return failEditAs(databaseFailureKind::kConflict, entityRevisionConflictError(current));
  }
  auto record = updatePDFDatabaseRecord(resource_id, patch.values, loadDatabaseTagCatalog(), database);
  if (!record) return failEditAs(databaseFailureKind::kBadRequest, record.error());
  // Placed after the values so that a refused or conflicting edit leaves the view's order as it
  // was.
  if (auto st = applyManualOrder(database, patch); !st) return std::unexpected(st.error());
  // Read again after the write: `current` names the state before it, and the answered record must
  // carry the one that holds now.
  record->Revision = filesys::CurrentPDFStateRevision(resource_id);
  syncDatabaseRecordIndex(database, *record);
  (void)index::MarkDatabaseEntityDirty(database.ID, resource_id, "pdf", "property-write");
  return std::move(*record);
}

// `type` and `id` are the two halves of `record_id`. The revision is not compared here:
// base_revision is handed on with the values, and a conflict found there comes back as an error
// that failConflictOr recognises.
databaseEditResult<databaseRecord> patchEntityRecord(const core::Context& ctx, const databaseConfig& database,
                                                   const std::string& record_id, const std::string& type,
                                                   const std::string& id, const databaseRecordPatch& patch) {
  core::Result<entityPropertyModel> model;
  if (patch.values.empty()) {
    model = loadEntityPropertyModel(type, id);
    if (!model) return recordNotFound();
  } else {
    Json values = patch.values;
    // The operation id travels as one more key among the values, so it is added to a copy and the
    // caller's patch stays unchanged.
    if (!blank(patch.operation_id)) values["operationId"] = trimmed(patch.operation_id);
    model = patchEntityUserProperties(ctx, type, id, patch.base_revision, values);
    if (!model) return failConflictOr(databaseFailureKind::kBadRequest, model.error());
  }
  if (auto st = applyManualOrder(database, patch); !st) return std::unexpected(st.error());
  // Built from the model that the load or the patch returned, so the entity is not read a second
  // time.
  databaseRecord record = databaseRecordFromPatchedEntityModel(record_id, database, *model);
  syncDatabaseRecordIndex(database, record);
  return record;
}

databaseEditResult<databaseRecord> patchNoteRecord(const core::Context& ctx, const databaseConfig& database,
                                                 const std::string& doc_id, const databaseRecordPatch& patch) {
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return recordNotFound();
  const databaseTagCatalog catalog = loadDatabaseTagCatalog();
  // Stands for the document as stored: the one just read when only the order changes, replaced
  // below by the submitted one. The record and its revision come from it in both cases.
  model::Block written = *doc;
  if (!patch.values.empty()) {
    const std::string current = std::to_string(doc->Revision);
    if (!databaseRevisionMatches(patch.base_revision, current)) {
      return failEditAs(databaseFailureKind::kConflict, entityRevisionConflictError(current));
    }
    // The values are applied to a clone because the submit step needs the untouched document
    // beside the edited one to work out the difference.
    model::Block edited = model::CloneBlock(*doc);
    if (auto st = applyDatabaseValues(edited, patch.values, catalog, database); !st) {
      return failEditAs(databaseFailureKind::kBadRequest, st.error());
    }
    // Passes the revision read above rather than the caller's text, so the check here and the
    // transaction speak of the same state of the document.
    auto submitted = submitDatabaseRecordNotePatch(ctx, &*doc, edited, current, trimmed(patch.operation_id));
    if (!submitted) return failConflictOr(databaseFailureKind::kInternal, submitted.error());
    written = std::move(*submitted);
  }
  if (auto st = applyManualOrder(database, patch); !st) return std::unexpected(st.error());
  auto record = noteRecordOf(written, catalog, database);
  if (!record) return failEditAs(databaseFailureKind::kInternal, record.error());
  syncDatabaseRecordIndex(database, *record);
  (void)index::MarkDatabaseEntityDirty(database.ID, written.ID, "note", "property-write");
  return std::move(*record);
}

// Writes a new document and answers its record.
databaseEditResult<databaseRecord> writeNewRecordDocument(const core::Context& ctx, const databaseConfig& database,
                                                        model::Block& doc, const databaseTagCatalog& catalog) {
  // From here on the document is stored; its record is built from the same block, not from a
  // second read.
  if (auto st = filesys::WriteDocumentWithContext(ctx, doc); !st) return failEditAs(databaseFailureKind::kInternal, st.error());
  auto record = noteRecordOf(doc, catalog, database);
  if (!record) return failEditAs(databaseFailureKind::kInternal, record.error());
  syncDatabaseRecordIndex(database, *record);
  return std::move(*record);
}

}  // namespace

// Splits a prefixed record id into entity type and entity id. "card:abc" gives {"card", "abc"};
// only the leading prefix is cut, so "audio:a:b" keeps "a:b" as its id. A bare prefix such as
// "card:" gives nothing, just like an id with no listed prefix, and patchDatabaseRecord then takes
// it for a document id.
std::optional<std::pair<std::string, std::string>> databaseRecordEntityTarget(std::string_view record_id) {
  const std::string id = trimmed(record_id);
  for (std::string_view prefix : {"mindmap:", "card:", "annotation:", "audio:", "calendarEvent:"}) {
    if (!std::string_view(id).starts_with(prefix)) continue;
    std::string rest = id.substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    return std::make_pair(std::string(prefix.substr(0, prefix.size() - 1)), std::move(rest));
  }
  return std::nullopt;
}

// Compares the merged property buckets of both blocks and keeps only what differs. With {title: A,
// tags: x} before and {title: B} after, `set` holds title B and `remove` holds tags; a property
// equal on both sides appears in neither.
documentPropertyDiff diffDocumentPropertiesForTransaction(const model::Block& before, const model::Block& after) {
  const model::Properties a = model::MergePropertyBuckets(before);
  const model::Properties b = model::MergePropertyBuckets(after);
  documentPropertyDiff out;
  if (b.is_object()) {
    for (auto it = b.begin(); it != b.end(); ++it) {
      // When the old side is not an object every new property counts as changed.
      const Json* old = a.is_object() ? jsonMember(a, it.key()) : nullptr;
      if (!old || *old != it.value()) out.set[it.key()] = it.value();
    }
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.is_object() || !b.contains(it.key())) out.remove[it.key()] = true;
    }
  }
  return out;
}

// Sends the difference between two states of a note as one transaction and answers the document
// read back afterwards. `before` must be the document at `revision`, since the difference is only
// meaningful against that state.
core::Result<model::Block> submitDatabaseRecordNotePatch(const core::Context& ctx, const model::Block* before,
                                                         const model::Block& after, std::string_view revision,
                                                         std::string_view operation_id) {
  if (!before) return core::Fail("record document is nil", std::string(core::kInvalid));
  const std::string rev = trimmed(revision);
  int64_t checked = 0;
  const auto [end, ec] = std::from_chars(rev.data(), rev.data() + rev.size(), checked);
  // The whole text has to be a number from 1 up. "7" passes; "7a" stops before its end, "0" and
  // "-3" fall below 1, and a number too large for 64 bits sets `ec`.
  if (rev.empty() || ec != std::errc() || end != rev.data() + rev.size() || checked < 1) {
    return core::Fail("invalid note revision: " + rev, std::string(core::kInvalid));
  }
  documentPropertyDiff diff = diffDocumentPropertiesForTransaction(*before, after);
  // Must come before `updated` is set, or the difference would never be empty. An edit that
  // changes nothing sends no transaction and keeps the old time.
  if (diff.set.empty() && diff.remove.empty()) return *before;
  diff.set["updated"] = nowText();
  // Both operations derive their ids from this base: "op1" gives "op1-set" and "op1-delete", so
  // they stay distinct. Without an id from the caller a generated part keeps separate edits of one
  // note apart.
  const std::string op_base =
      blank(operation_id) ? "database-record-note-" + before->ID + "-" + core::GenerateID() : trimmed(operation_id);
  // The transaction names the revision checked, so an edit landing after the check is a
  // conflict rather than a lost update.
  model::Block base = *before;
  base.Revision = checked;
  std::vector<model::Operation> ops;
  // Needs no emptiness check, unlike the deletion below: `set` holds at least `updated` by now.
  ops.push_back(databaseAttrsOperation(base, op_base + "-set", "set_attrs", std::move(diff.set)));
  if (!diff.remove.empty()) {
    ops.push_back(databaseAttrsOperation(base, op_base + "-delete", "delete_attrs", std::move(diff.remove)));
  }
  model::TransactionResult r =
      transaction::EnqueueTransactionWithContext(ctx, databaseDocumentTransaction(base, std::move(ops)));
  // Raised as a revision error so that failConflictOr answers a conflict here instead of an
  // internal failure.
  if (r.Conflict) return core::Fail(entityRevisionConflictError(rev));
  if (!r.OK) return core::Fail("transaction failed: " + r.Error);
  // The transaction result is used only for its outcome; the document with its new revision comes
  // from the store.
  auto fresh = filesys::ReadDocument(before->ID);
  if (!fresh) return core::Fail(fresh.error());
  return std::move(*fresh);
}

// Works out where a patched entity lives from its own properties, then leaves the record's values
// to the shared model builder. A type without a branch below gets a source with nothing but its
// Kind.
databaseRecord databaseRecordFromPatchedEntityModel(std::string_view record_id, const databaseConfig& database,
                                                    const entityPropertyModel& model) {
  // Relation properties are laid over a copy of the system ones, so for a key found in both the
  // relation value wins.
  Json props = model.SystemProps.is_object() ? model.SystemProps : Json::object();
  if (model.RelationProps.is_object()) {
    for (auto it = model.RelationProps.begin(); it != model.RelationProps.end(); ++it) props[it.key()] = it.value();
  }
  auto text = [&](const char* key) {
    const Json* v = jsonMember(props, key);
    return v ? firstStringValue({v}) : std::string();
  };
  // Takes the first text that is not empty, which lets a source without a title fall back to its
  // id.
  auto either = [&](const char* a, const char* b) {
    std::string t = text(a);
    return t.empty() ? text(b) : t;
  };
  databaseRecordSource s;
  const std::string& type = model.EntityType;
  s.Kind = type;
  if (type == "card") {
    s.DocID = text("sourceId");
    s.FilePath = either("sourceTitle", "sourceId");
    s.JSONPath = "$.cards";
  } else if (type == "audio") {
    s.DocID = text("docId");
    s.FilePath = filesys::GetDocumentPath(s.DocID).string();
    s.JSONPath = "$.blocks";
  } else if (type == "mindmap") {
    s.MindmapID = model.EntityID;
    s.JSONPath = "$.mindmaps";
    // A mind map belongs either to a PDF, named by its resource alone, or to a document, named by
    // id and title.
    if (text("sourceType") == "pdf") {
      s.ResourceID = text("resourceId");
    } else {
      s.DocID = text("sourceDocId");
      s.FilePath = either("sourceDocTitle", "sourceDocId");
    }
  } else if (type == "annotation") {
    // FilePath stays empty for an annotation, as the single-annotation refresh leaves it.
    s.DocID = text("noteDocId");
    s.ResourceID = text("resourceId");
    s.LayerID = text("layerId");
    s.JSONPath = "$.pdfAnnotations";
  } else if (type == "calendarEvent") {
    s.DocID = text("sourceId");
    s.FilePath = either("source", "sourceId");
    s.JSONPath = "$.calendarTasks";
  }
  return databaseRecordFromEntityPropertyModel(std::string(record_id), database, model, std::move(s));
}

databaseEditResult<databaseRecord> createDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                      std::string_view title, std::string_view notebook,
                                                      const Json& values) {
  std::string nb = trimmed(notebook);
  // A blank or unlisted notebook is replaced by one picked from the database's own source; a
  // source without a notebook list passes an empty list.
  if (nb.empty() || !filesys::IsListedNotebook(nb)) {
    nb = firstNotebookID(database.Source.NotebookIDs.value_or(std::vector<std::string>{}));
  }
  const std::string now = nowText();
  model::Block doc;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  const std::string t = trimmed(title);
  doc.Properties = Json{{"title", t.empty() ? std::string("新笔记") : t}, {"notebook", nb}, {"created", now}, {"updated", now}};
  // The new document starts with one empty paragraph rather than with no blocks.
  model::Block paragraph;
  paragraph.ID = core::GenerateID();
  paragraph.Type = "paragraph";
  paragraph.Properties = Json::object();
  doc.Children.push_back(std::move(paragraph));
  const databaseTagCatalog catalog = loadDatabaseTagCatalog();
  // Applied while the document exists only in memory, so a refused value ends the call with
  // nothing written.
  if (values.is_object() && !values.empty()) {
    if (auto st = applyDatabaseValues(doc, values, catalog, database); !st) {
      return failEditAs(databaseFailureKind::kBadRequest, st.error());
    }
  }
  return writeNewRecordDocument(ctx, database, doc, catalog);
}

// Picks the store by the shape of the id, PDF ids first, then the prefixed kinds. Whatever matches
// neither is taken for a document id, so an unknown id ends as "record not found" when no such
// document can be read.
databaseEditResult<databaseRecord> patchDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                     std::string_view record_id, const databaseRecordPatch& patch) {
  const std::string id = trimmed(record_id);
  if (auto rid = pdfDatabaseRecordResourceID(id)) return patchPDFRecord(database, *rid, patch);
  if (auto target = databaseRecordEntityTarget(id)) {
    return patchEntityRecord(ctx, database, id, target->first, target->second, patch);
  }
  return patchNoteRecord(ctx, database, id, patch);
}

// Copies a note with its blocks and properties into a new document. The id is read directly as a
// document id, without the choice by kind that patching makes.
databaseEditResult<databaseRecord> duplicateDatabaseRecord(const core::Context& ctx, const databaseConfig& database,
                                                         std::string_view record_id) {
  auto doc = filesys::ReadDocument(trimmed(record_id));
  if (!doc) return recordNotFound();
  model::Block copy = model::CloneBlock(*doc);
  // Has to happen before the write, which would otherwise address the original document by its ID.
  reassignBlockIDs(copy);
  // The title may be any JSON value, so it is reduced to plain text first. "Plan" becomes "Plan
  // 副本", and a blank or missing title becomes "Untitled 副本".
  std::string title = trimmed(plainText(copy.Properties.is_object() ? copy.Properties.value("title", Json()) : Json()));
  if (title.empty()) title = "Untitled";
  // The keyed assignments below need an object; other JSON kinds, such as an array, would throw on
  // a text key.
  if (!copy.Properties.is_object()) copy.Properties = Json::object();
  const std::string now = nowText();
  copy.Properties["title"] = title + " 副本";
  copy.Properties["created"] = now;
  copy.Properties["updated"] = now;
  // A new document: the store counts its revisions afresh.
  copy.Revision = 0;
  return writeNewRecordDocument(ctx, database, copy, loadDatabaseTagCatalog());
}

databaseEditResult<std::monostate> deleteDatabaseRecord(const databaseConfig& database, std::string_view record_id) {
  const std::string id = trimmed(record_id);
  // The document goes to the trash, and the index drops the record only after that worked.
  // Whatever the reason a move fails, the answer is "record not found".
  if (auto moved = trash::trashDocumentWithEntry(id); !moved) return recordNotFound();
  syncDatabaseRecordDeleted(database.ID, id);
  return std::monostate{};
}

// Shows for each field of the database how it reads from one note, next to the note's raw
// properties. It writes nothing, and the ordered JSON keeps keys in the order they are set here.
databaseEditResult<core::OrderedJson> databaseRecordDebug(const databaseConfig& database, std::string_view record_id) {
  auto doc = filesys::ReadDocument(trimmed(record_id));
  if (!doc) return recordNotFound();
  const databaseComputedProperties computed = collectDatabaseComputedPropertiesFor({doc->ID}, {});
  core::OrderedJson sources = core::OrderedJson::array();
  for (const databaseFieldConfig& f : database.Fields) {
    const std::string path = "note." + f.ID;
    core::OrderedJson s = core::OrderedJson::object();
    s["fieldId"] = f.ID;
    s["fieldName"] = f.Name;
    s["readPath"] = path;
    // Present only for a field that is writable and not read-only, so a missing writebackPath
    // means edits do not go back to the note.
    if (f.Writable && !f.Readonly) s["writebackPath"] = path;
    // An absent property leaves out rawValue and sets `found` to false, which tells it apart from
    // a property that is there but holds null.
    const std::optional<Json> raw = readNoteProperty(&*doc, f.ID, computed);
    if (raw) s["rawValue"] = core::OrderedJson(*raw);
    s["found"] = raw.has_value();
    s["attempted"] = core::OrderedJson::array({path});
    sources.push_back(std::move(s));
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["sources"] = std::move(sources);
  reply["raw"] = core::OrderedJson(doc->Properties.is_object() ? doc->Properties : Json::object());
  reply["filePath"] = filesys::GetDocumentPath(doc->ID).string();
  return reply;
}

}  // namespace tarnwick::database
