/*
 * Copies a database's field definitions into the property schema of documents, and strips values
 * and entries out again when fields are deleted. Both jobs list the covered document ids, read the
 * heads in parallel, keep those that need a change and submit one transaction per kept head, in
 * list order. Deletion then goes on to PDFs, rewritten one at a time under their lock. A failed
 * write does not end a run: the first failure is kept and returned, while a cancelled context
 * stops the loop over documents.
 */
#include "database/property_schema_sync.h"

#include <functional>
#include <optional>

#include "core/ids.h"
#include "core/parallel.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "database/default_database.h"
#include "database/definitions_store.h"
#include "database/field_model.h"
#include "database/values.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "index/resources.h"
#include "transaction/worker.h"

namespace tarnwick::database {

using core::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// A blank value leaves the key out instead of storing "", so an unset text adds nothing to the
// encoded entry that documentPropertySchemaEntriesEqual compares.
void putTrimmed(Json& obj, const char* key, std::string_view value) {
  if (!blank(value)) obj[key] = trimmed(value);
}

// The documents a database covers, in list order: none unless it covers notes, and only
// those of its notebooks when it names any.
std::vector<std::string> coveredDocumentIDs(const databaseConfig& database, bool require_note_type) {
  std::vector<std::string> out;
  if (require_note_type && !databaseSourceIncludesEntityType("note", database)) return out;
  // An empty set means no restriction, not that nothing is covered.
  const std::set<std::string> notebooks = databaseAllowedNotebookSet(database);
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    if (blank(d.ID)) continue;
    if (!notebooks.empty() && !notebooks.contains(d.Notebook)) continue;
    out.push_back(d.ID);
  }
  return out;
}

// The heads of the documents (in the order of `ids`) that `pick` keeps; it may change the
// head it keeps (it receives its own copy) and runs on several threads at once, as reading
// thousands of small files is the whole cost of an update that changes little. Read
// failures are passed to `failed`, on the caller's thread, in order.
template <class Pick>
std::vector<model::Block> pickDocumentHeads(const std::vector<std::string>& ids, Pick pick,
                                            const std::function<void(core::Error)>& failed) {
  // One slot per id, sized before the threads start: each call writes its own index k only, so the
  // results need no lock. `pick` gets no such protection and must only read what it captures.
  std::vector<std::optional<model::Block>> picked(ids.size());
  std::vector<std::optional<core::Error>> errors(ids.size());
  core::RunInParallel(ids.size(), 512, 4, [&](size_t k) {
    auto head = filesys::ReadDocumentHead(ids[k]);
    if (!head) {
      errors[k] = head.error();
      return;
    }
    if (pick(*head)) picked[k] = std::move(*head);
  });
  std::vector<model::Block> out;
  // Walking the slots by index gives the order of `ids`, whichever thread finished first. Without
  // a `failed` callback a read error is dropped and its document is simply not in the result.
  for (size_t k = 0; k < ids.size(); ++k) {
    if (errors[k] && failed) failed(std::move(*errors[k]));
    if (picked[k]) out.push_back(std::move(*picked[k]));
  }
  return out;
}

}  // namespace

Json readDocumentPropertySchemaMap(const Json& properties) {
  Json out = Json::object();
  if (!properties.is_object()) return out;
  auto it = properties.find(std::string(kPropertySchemaKey));
  if (it == properties.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!blank(e.key())) out[e.key()] = e.value();
  }
  return out;
}

bool removeDocumentPropertySchemaEntryFromProperties(Json& properties, std::string_view key) {
  if (!properties.is_object()) return false;
  // Works on the filtered copy, so writing it back also drops blank keys. When the key is not in
  // the schema, the properties are left exactly as they were.
  Json schema = readDocumentPropertySchemaMap(properties);
  auto it = schema.find(std::string(key));
  if (it == schema.end()) return false;
  schema.erase(it);
  if (schema.empty()) {
    properties.erase(std::string(kPropertySchemaKey));
  } else {
    properties[std::string(kPropertySchemaKey)] = std::move(schema);
  }
  return true;
}

// Folds the database's types into those a document property uses: "last_edited_time" gives "date",
// "rollup" gives "text". A type without a rule, such as "checkbox", passes through in its
// normalised form.
std::string documentPropertyTypeForDatabaseField(std::string_view type) {
  const std::string t = normalizeDatabaseFieldType(type);
  if (t == "tags") return "multi_select";
  if (t == "cover") return "files";
  if (t == "created_time" || t == "last_edited_time") return "date";
  if (t == "path" || t == "title" || t == "person" || t == "rollup" || t == "formula" || t == "created_by") {
    return "text";
  }
  return t;
}

// Optional parts are written only when they hold something, so an unchanged field encodes the same
// each time. A field with id "f1", a blank name, type "tags" and nothing else set gives {"name":
// "f1", "type": "multi_select"}.
Json documentPropertySchemaEntryForDatabaseField(const databaseFieldConfig& field) {
  Json entry = Json::object();
  entry["name"] = blank(field.Name) ? field.ID : trimmed(field.Name);
  entry["type"] = documentPropertyTypeForDatabaseField(field.Type);
  putTrimmed(entry, "icon", field.Icon);
  Json options = Json::array();
  for (const databaseFieldOption& o : field.Options) {
    if (blank(o.Name)) continue;
    Json opt{{"name", trimmed(o.Name)}};
    putTrimmed(opt, "color", o.Color);
    putTrimmed(opt, "group", o.Group);
    options.push_back(std::move(opt));
  }
  if (!options.empty()) entry["options"] = std::move(options);
  Json settings = Json::object();
  putTrimmed(settings, "dateFormat", field.DateFormat);
  putTrimmed(settings, "timeFormat", field.TimeFormat);
  putTrimmed(settings, "notification", field.Notification);
  putTrimmed(settings, "numberFormat", field.NumberFormat);
  putTrimmed(settings, "decimalPlaces", field.DecimalPlaces);
  putTrimmed(settings, "numberDisplay", field.NumberDisplay);
  // A checkbox has settings in either state, since the unticked default is spelled out too. A
  // Default that is not a boolean, such as null or the text "true", counts as unticked here,
  // though a non-null one is still copied as it is into "default" below.
  if (normalizeDatabaseFieldType(field.Type) == "checkbox") {
    settings["checkboxDefault"] = field.Default.is_boolean() && field.Default.get<bool>() ? "勾选" : "未勾选";
  }
  if (!settings.empty()) entry["settings"] = std::move(settings);
  if (!field.Default.is_null()) entry["default"] = field.Default;
  return entry;
}

// The comparison covers the whole entry, so the same options in another order count as a
// difference. A value that cannot be encoded equals nothing, not even itself, and the sync then
// treats the entry as changed.
bool documentPropertySchemaEntriesEqual(const Json& a, const Json& b) {
  auto ea = core::TryEncodeJSON(a);
  auto eb = core::TryEncodeJSON(b);
  return ea && eb && *ea == *eb;
}

// Decides which fields are mirrored. The type is tested as well as the flags, so a "formula" or
// "created_time" field stays out even if its configuration marks it writable.
bool shouldSyncDatabaseFieldToDocumentSchema(const databaseFieldConfig& field) {
  if (blank(field.ID) || isDefaultDatabaseFieldID(field.ID)) return false;
  if (field.Readonly || !field.Writable) return false;
  const std::string t = normalizeDatabaseFieldType(field.Type);
  static constexpr std::string_view kDerived[] = {"path",    "cover",      "title",        "rollup",
                                                  "formula", "created_by", "created_time", "last_edited_time"};
  return std::find(std::begin(kDerived), std::end(kDerived), t) == std::end(kDerived);
}

void syncDocumentPropertySchemaForDatabaseField(model::Block& document, const databaseFieldConfig& field) {
  // Only default ids and a missing property map are turned away here. Read-only and derived fields
  // are not, so a caller that wants just the mirrored ones asks
  // shouldSyncDatabaseFieldToDocumentSchema first.
  if (!document.Properties.is_object() || isDefaultDatabaseFieldID(field.ID)) return;
  Json schema = readDocumentPropertySchemaMap(document.Properties);
  schema[field.ID] = documentPropertySchemaEntryForDatabaseField(field);
  const std::string key(kPropertySchemaKey);
  // Copied here because the same map is moved into UserProps two steps later.
  document.Properties[key] = schema;
  if (!document.UserProps.is_object()) document.UserProps = Json::object();
  document.UserProps[key] = std::move(schema);
  // The schema counts as a user property. The other buckets lose the key so that no older copy
  // there can disagree with the one just written.
  for (Json* bucket : {&document.SystemProps, &document.ComputedProps, &document.RelationProps}) {
    if (bucket->is_object()) bucket->erase(key);
  }
}

// The operation addresses the document itself: DocID, TargetID and ID all hold its id. The
// timestamp stays unset until databaseDocumentTransaction stamps it.
model::Operation databaseAttrsOperation(const model::Block& document, std::string op_id, std::string_view action,
                                        Json attrs) {
  model::Operation op;
  op.OpID = std::move(op_id);
  op.ActorID = "api-database";
  op.DocID = document.ID;
  op.TargetID = document.ID;
  op.ID = document.ID;
  op.BaseRevision = document.Revision;
  op.Type = std::string(action);
  op.Action = std::string(action);
  op.Attrs = std::move(attrs);
  return op;
}

model::Transaction databaseDocumentTransaction(const model::Block& document, std::vector<model::Operation> ops) {
  model::Transaction tx;
  tx.ID = core::GenerateID();
  tx.Session = "api-database";
  tx.App = "api";
  tx.Timestamp = core::UnixMillis(core::Now());
  tx.DocID = document.ID;
  // Operations share the transaction's time, so `ops` must be stamped before being moved into it.
  for (model::Operation& op : ops) op.Timestamp = tx.Timestamp;
  tx.DoOperations = std::move(ops);
  return tx;
}

namespace {

// Submits the operations as one transaction and waits for it; a result that is not ok is
// "<what> failed for <document id>: <error>".
core::Status submitDatabaseDocumentOperations(const core::Context& ctx, const model::Block& document,
                                              std::vector<model::Operation> ops, std::string_view what) {
  model::TransactionResult r =
      transaction::EnqueueTransactionWithContext(ctx, databaseDocumentTransaction(document, std::move(ops)));
  if (r.OK) return {};
  // A conflict is told apart by the code "conflict"; any other failure has an empty code and gives
  // its cause in the text alone.
  return core::Fail(std::string(what) + " failed for " + document.ID + ": " + r.Error, r.Conflict ? "conflict" : "");
}

}  // namespace

// `schema` is the complete map the document is to hold, not just the changed entries, because it
// is sent as the single value of "_property_schema".
core::Status submitDatabaseFieldSchemaDocumentSync(const core::Context& ctx, const model::Block& document,
                                                   const Json& schema) {
  std::vector<model::Operation> ops;
  ops.push_back(databaseAttrsOperation(document, "database-schema-sync-" + document.ID + "-" + core::GenerateID(),
                                       "set_attrs", Json{{std::string(kPropertySchemaKey), schema}}));
  return submitDatabaseDocumentOperations(ctx, document, std::move(ops), "database schema sync transaction");
}

core::Status syncDatabaseFieldSchemasToDocuments(const core::Context& ctx, const databaseConfig& database) {
  std::vector<const databaseFieldConfig*> fields;
  for (const databaseFieldConfig& f : database.Fields) {
    if (shouldSyncDatabaseFieldToDocumentSchema(f)) fields.push_back(&f);
  }
  if (fields.empty()) return {};
  std::vector<std::pair<std::string, Json>> entries;
  // Entries depend on the fields alone, so they are built once before any document is read. The
  // worker threads then share them read-only.
  for (const databaseFieldConfig* f : fields) entries.emplace_back(f->ID, documentPropertySchemaEntryForDatabaseField(*f));

  core::Status first;
  // The note type is not consulted here: a field shows in the documents of the database's
  // notebooks whatever kinds of entity it lists.
  // Each kept head carries the schema to write in place of its properties.
  auto changed = pickDocumentHeads(
      coveredDocumentIDs(database, false),
      [&](model::Block& head) {
        // Starts from the document's own schema, so entries for keys outside this database
        // survive. An entry that differs is replaced whole: with {"a": old, "x": own} and a new
        // entry for "a", the result is {"a": new, "x": own}.
        Json schema = readDocumentPropertySchemaMap(head.Properties);
        bool differs = false;
        for (const auto& [key, entry] : entries) {
          auto it = schema.find(key);
          if (it != schema.end() && documentPropertySchemaEntriesEqual(*it, entry)) continue;
          schema[key] = entry;
          differs = true;
        }
        if (differs) head.Properties = std::move(schema);
        return differs;
      },
      nullptr);
  for (const model::Block& head : changed) {
    // On cancellation an earlier failure wins over the context's error, so the caller learns what
    // went wrong first.
    if (ctx.Done()) return first ? core::Fail(*ctx.Err()) : first;
    if (auto s = submitDatabaseFieldSchemaDocumentSync(ctx, head, head.Properties); !s && first) first = s;
  }
  return first;
}

// Sorts the work into keys to delete and a schema to set, sent in one transaction. Deleting "a"
// from a document with the value "a" and schema entries "a" and "c" deletes "a" and sets a schema
// with "c" alone. Were "a" the sole entry, "_property_schema" would join the deleted keys and
// nothing would be set.
core::Status submitDatabaseDeletedFieldDocumentCleanup(const core::Context& ctx, const model::Block& document,
                                                       const std::vector<std::string>& deleted_keys) {
  if (deleted_keys.empty()) return {};
  const Json& props = document.Properties;
  Json to_delete = Json::object();
  Json to_set = Json::object();
  for (const std::string& key : deleted_keys) {
    if (props.is_object() && props.contains(key)) to_delete[key] = true;
  }
  Json schema = readDocumentPropertySchemaMap(props);
  if (!schema.empty()) {
    bool removed = false;
    // The erase stands left of the "or" so that it runs for each key. The other way round, the
    // first hit would short-circuit the rest and leave their entries behind.
    for (const std::string& key : deleted_keys) removed = schema.erase(key) > 0 || removed;
    if (removed) {
      if (schema.empty()) {
        to_delete[std::string(kPropertySchemaKey)] = true;
      } else {
        to_set[std::string(kPropertySchemaKey)] = std::move(schema);
      }
    }
  }
  // A document holding neither values nor entries of these keys costs no transaction, even when a
  // caller has not filtered beforehand.
  if (to_delete.empty() && to_set.empty()) return {};
  const std::string base = "database-field-cleanup-" + document.ID + "-" + core::GenerateID();
  std::vector<model::Operation> ops;
  if (!to_delete.empty()) ops.push_back(databaseAttrsOperation(document, base + "-delete", "delete_attrs", to_delete));
  if (!to_set.empty()) ops.push_back(databaseAttrsOperation(document, base + "-set", "set_attrs", to_set));
  return submitDatabaseDocumentOperations(ctx, document, std::move(ops), "field cleanup transaction");
}

core::Status cleanupDatabaseDeletedFieldValues(const core::Context& ctx, const std::vector<std::string>& field_ids,
                                               const databaseConfig& database) {
  std::vector<std::string> keys;
  for (const std::string& id : field_ids) {
    // Duplicates are looked for after sanitising, so two ids that come out as the same key are
    // handled once.
    std::string key = sanitizeDatabaseID(id, "field");
    if (key != "title" && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  if (keys.empty()) return {};
  core::Status first;
  auto remember = [&](core::Status s) {
    if (!s && first) first = std::move(s);
  };

  // Only the entities the database covers lose the keys: another database's field, or a
  // document's own property, of the same name stays.
  auto holding = pickDocumentHeads(
      coveredDocumentIDs(database, true),
      [&](const model::Block& head) {
        // Either trace is enough to keep the head: a value without a schema entry, or an entry
        // left without a value.
        const Json& props = head.Properties;
        if (!props.is_object()) return false;
        const Json schema = readDocumentPropertySchemaMap(props);
        return std::any_of(keys.begin(), keys.end(),
                           [&](const std::string& k) { return props.contains(k) || schema.contains(k); });
      },
      [&](core::Error e) { remember(core::Fail(std::move(e))); });
  for (const model::Block& head : holding) {
    // Cancelling here also skips the PDFs; documents already submitted keep their change.
    if (ctx.Done()) {
      remember(core::Fail(*ctx.Err()));
      return first;
    }
    remember(submitDatabaseDeletedFieldDocumentCleanup(ctx, head, keys));
  }

  // The notebook list does not narrow this part: once the database admits "pdf", all listed PDFs
  // are visited.
  if (!databaseSourceIncludesEntityType("pdf", database)) return first;
  auto resources = index::ListResources("pdf");
  if (!resources) {
    // An index that is not initialised counts as having no PDFs, not as a failure. The case is
    // recognised by its message text, so rewording that message would make the cleanup report it.
    if (resources.error().message.find("index not initialized") == std::string::npos) {
      remember(core::Fail(resources.error()));
    }
    return first;
  }
  for (const index::Resource& r : *resources) {
    // From the read to the last write, so that no other writer of the PDF slips between.
    auto lock = filesys::LockPDFState(r.ID);
    auto state = filesys::LoadPDFState(r.ID);
    if (!state) {
      // A PDF without a stored state has nothing to clean; any other load error is remembered and
      // the next PDF is tried.
      if (state.error().code != core::kNotExist) remember(core::Fail(state.error()));
      continue;
    }
    auto loaded = filesys::LoadPDFProperties(r.ID);
    if (!loaded || !loaded->is_object()) continue;
    Json props = *loaded;
    bool removed = false;
    for (const std::string& key : keys) {
      // As with documents, both removals stand left of the "or" so that neither is skipped after a
      // first hit.
      removed = props.erase(key) > 0 || removed;
      removed = removeDocumentPropertySchemaEntryFromProperties(props, key) || removed;
    }
    if (!removed) continue;
    // The state takes the cleaned map as well, because applyPDFStatePropertiesToDatabaseValues
    // falls back to the state's copy when the separately stored properties cannot be loaded. An
    // old map left there could bring the deleted values back.
    state->Properties = props;
    remember(filesys::SavePDFProperties(r.ID, props));
    remember(filesys::SavePDFCoreState(*state));
  }
  return first;
}

}  // namespace tarnwick::database
