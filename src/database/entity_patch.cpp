/*
 * Turns a patch of property values into one checked write per entity and answers the entity as it
 * stands afterwards. The public entry points choose a patch function by entity type; that function
 * compares the client's base revision, refuses keys its kind does not accept, saves, and marks the
 * entity dirty. What counts as a revision differs: the document number for notes and audio blocks,
 * an update stamp for cards and annotations, a number for calendar tasks. Early checks only save
 * work; the check that counts runs in the step that also writes. The last part writes database
 * field values into a PDF's properties under the same state lock as PDF patches.
 */
#include "database/entity_patch.h"

#include "calendar/store.h"
#include "cards/decks.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "database/default_database.h"
#include "database/definitions_store.h"
#include "database/property_schema_sync.h"
#include "database/record_building.h"
#include "database/values.h"
#include "filesys/json_store.h"
#include "filesys/logged_ops.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "index/database_rows.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "pdfannot/state_store.h"
#include "transaction/worker.h"

namespace tarnwick::database {

using core::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The kInvalid code makes this a refusal of the request and not a failure of the store. The
// callers return it at the first such key, so one bad key refuses the whole patch.
core::Error readonlyKey(std::string_view key) {
  return core::MakeError("property is readonly: " + std::string(key), std::string(core::kInvalid));
}

// A failed mark only delays a refresh: the next full rebuild sees the change anyway.
void markDirty(std::initializer_list<std::pair<std::string_view, std::string_view>> entities) {
  std::vector<index::DatabaseEntityMark> marks;
  for (auto [type, id] : entities) {
    marks.push_back({"", std::string(id), std::string(type), "entity-property-write"});
  }
  (void)index::MarkDatabaseEntitiesDirty(marks);
}

// Used both for the "updated" attribute of blocks and for the PDF state's UpdatedAt, so these
// stamps share one text form.
std::string nowText() { return core::FormatRFC3339(core::Now()); }

// A patch split for a block transaction: the keys to set, the keys to remove (each true),
// and the client's operation id taken out.
struct blockPatch {
  // Keys with a non-null value, kept as sent. The callers add "updated" here after the split, so a
  // set that is empty right after the split means the client set nothing.
  Json set = Json::object();
  // Only the keys carry meaning; the value true is a filler for the delete operation.
  Json remove = Json::object();
  // Trimmed; empty when the client sent none, and the caller then makes up an id of its own.
  std::string operation_id;
};

// With a and b allowed, {"operationId": "op1", "a": 1, "b": null} gives set {"a": 1}, remove {"b":
// true} and operation_id "op1". The rule for allowed keys is passed in because notes and audio
// blocks accept different ones.
template <class Allowed>
core::Result<blockPatch> splitBlockPatch(const Json& patch, Allowed allowed) {
  blockPatch out;
  // A patch that is not an object counts as an empty one: the callers see nothing to set or remove
  // and answer the entity unchanged.
  if (!patch.is_object()) return out;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // Taken out before the allowed test, which would otherwise refuse it as a readonly key.
    if (it.key() == "operationId") {
      out.operation_id = trimmed(plainText(it.value()));
      continue;
    }
    // Nothing has been submitted at this point, so a refusal here leaves the document untouched.
    if (!allowed(it.key())) return core::Fail(readonlyKey(it.key()));
    // Null is the client's way to remove a property, so it can never be stored as a value through
    // this path.
    if (it.value().is_null()) {
      out.remove[it.key()] = true;
    } else {
      out.set[it.key()] = it.value();
    }
  }
  return out;
}

// Submits the operations on the document as one transaction; a conflict carries the
// revision the caller checked.
core::Status submitBlockPatch(const core::Context& ctx, const model::Block& document, std::vector<model::Operation> ops,
                              std::string_view checked_revision) {
  model::TransactionResult r =
      transaction::EnqueueTransactionWithContext(ctx, databaseDocumentTransaction(document, std::move(ops)));
  if (r.OK) return {};
  // Tested before the general failure so that a conflict keeps its own error, which the client can
  // answer by reloading, and is not flattened into the text below.
  if (r.Conflict) return core::Fail(entityRevisionConflictError(checked_revision));
  return core::Fail("transaction failed: " + r.Error);
}

// The set operation, then the delete operation when keys are removed, on block `block_id`.
void appendBlockPatchOperations(std::vector<model::Operation>& ops, const model::Block& document,
                                std::string_view block_id, const std::string& op_base, blockPatch& p) {
  // Both ids are pointed at the block, so one builder serves a note, where block_id is the
  // document's own id, and an audio block inside a document.
  auto on_block = [&](model::Operation op) {
    op.TargetID = std::string(block_id);
    op.ID = std::string(block_id);
    return op;
  };
  // Pushed without a test for emptiness, because both callers have put "updated" into the set by
  // now. The patch is used up here: set and remove are moved from and must not be read afterwards.
  ops.push_back(on_block(databaseAttrsOperation(document, op_base + "-set", "set_attrs", std::move(p.set))));
  if (!p.remove.empty()) {
    ops.push_back(on_block(databaseAttrsOperation(document, op_base + "-delete", "delete_attrs", std::move(p.remove))));
  }
}

// Reads the document, checks the base against it, submits the change as a transaction and reads
// the document again for the answer.
core::Result<entityPropertyModel> patchNote(const core::Context& ctx, const std::string& id, const Json& base,
                                            const Json& patch) {
  auto doc = filesys::ReadDocument(id);
  if (!doc) return core::Fail(doc.error());
  const std::string current = std::to_string(doc->Revision);
  if (!databaseRevisionMatches(base, current)) return core::Fail(entityRevisionConflictError(current));
  auto split = splitBlockPatch(patch, [](std::string_view k) { return isEntityUserPropertyKey(k); });
  if (!split) return core::Fail(split.error());
  // Has to come before the stamp below, which would make the set non-empty. An empty patch
  // therefore costs no transaction, no new revision and no dirty mark.
  if (split->set.empty() && split->remove.empty()) return entityPropertyModelFromDocument(*doc);
  // Written after the split, so it replaces any "updated" value the client may have sent.
  split->set["updated"] = nowText();
  // The operation ids are built on this base: "op1" gives "op1-set" and "op1-delete". A client
  // that repeats its id repeats these ids too, while the generated base differs on each call.
  const std::string op_base = split->operation_id.empty()
                                  ? "entity-note-props-" + doc->ID + "-" + core::GenerateID()
                                  : split->operation_id;
  std::vector<model::Operation> ops;
  appendBlockPatchOperations(ops, *doc, doc->ID, op_base, *split);
  if (auto st = submitBlockPatch(ctx, *doc, std::move(ops), current); !st) return core::Fail(st.error());
  // The copy read earlier still holds the old values and revision; the model must show what the
  // transaction stored.
  auto fresh = filesys::ReadDocument(id);
  if (!fresh) return core::Fail(fresh.error());
  markDirty({{"note", fresh->ID}});
  return entityPropertyModelFromDocument(*fresh);
}

// The patch on the document as read and checked: its operations name that revision, so an
// edit that lands after the check turns into a conflict instead of passing unseen.
core::Result<entityAudioBlock> patchAudioBlockOf(const core::Context& ctx, const model::Block& read,
                                                 std::string_view block_id, const Json& patch) {
  const std::string doc_id = read.ID;
  const model::Block* doc = &read;
  const model::Block* block = model::FindBlockByID(*doc, block_id);
  // A missing block and a block of another type get the same answer. The type is compared without
  // regard to case, so "Audio" passes.
  if (!block || !core::EqualFold(block->Type, "audio")) {
    return core::Fail("audio entity not found", std::string(core::kNotExist));
  }
  // Audio blocks accept two keys beyond the user properties: the source and the caption.
  auto split = splitBlockPatch(patch, [](std::string_view k) {
    const std::string_view t = core::TrimSpace(k);
    return isEntityUserPropertyKey(k) || t == "audio_src" || t == "caption";
  });
  if (!split) return core::Fail(split.error());
  if (split->set.empty() && split->remove.empty()) return collectAudioBlockFromDocument(*doc, block_id);
  // One stamp for the block and its document, so the two "updated" values written by this edit are
  // equal.
  const std::string now = nowText();
  split->set["updated"] = now;
  const std::string op_base = split->operation_id.empty()
                                  ? "entity-audio-props-" + std::string(block_id) + "-" + core::GenerateID()
                                  : split->operation_id;
  std::vector<model::Operation> ops;
  appendBlockPatchOperations(ops, *doc, block_id, op_base, *split);
  // Not redirected to the block: this operation stays on the document, whose own "updated" moves
  // with that of the block. It is in the same transaction as the block's operations.
  ops.push_back(databaseAttrsOperation(*doc, op_base + "-doc-updated", "set_attrs", Json{{"updated", now}}));
  if (auto st = submitBlockPatch(ctx, *doc, std::move(ops), std::to_string(doc->Revision)); !st) {
    return core::Fail(st.error());
  }
  auto fresh = filesys::ReadDocument(doc_id);
  if (!fresh) return core::Fail(fresh.error());
  return collectAudioBlockFromDocument(*fresh, block_id);
}


// A scoped id already names the document and the block; a bare block id has to be searched for to
// learn which document holds it.
core::Result<entityPropertyModel> patchAudio(const core::Context& ctx, const std::string& id, const Json& base,
                                             const Json& patch) {
  auto [scope, inner] = splitScopedEntityID(id);
  std::string doc_id = scope, block_id = inner;
  if (scope.empty()) {
    auto found = findEntityAudioBlock(id);
    if (!found) return core::Fail(found.error());
    doc_id = found->document.ID;
    block_id = plainText(found->entry.value("id", Json()));
  }
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return core::Fail(doc.error());
  // The revision is that of the whole document, so an edit to another block of it also makes the
  // client's base stale.
  const std::string current = std::to_string(doc->Revision);
  if (!databaseRevisionMatches(base, current)) return core::Fail(entityRevisionConflictError(current));
  // Gets the very document that was checked above. Reading it again here would let an edit slip in
  // between the check and the operations.
  auto entry = patchAudioBlockOf(ctx, *doc, block_id, patch);
  if (!entry) return core::Fail(entry.error());
  // The write also changed the document's "updated" attribute, so the note's record is out of date
  // as well.
  markDirty({{"audio", block_id}, {"note", doc_id}});
  return entityPropertyModelFromAudioBlock(entry->entry, entry->document);
}

// The check and both saves under the PDF's state lock: two edits from one base cannot both
// pass. The state as saved, or the failure.
core::Result<filesys::PDFState> savePDFPatch(const core::Context& ctx, const std::string& id, const Json& base,
                                             const Json& patch) {
  // Held until the function returns. The revision must be read after this line, or another edit
  // could save between the reading and the check.
  filesys::PDFStateLock lock = filesys::LockPDFState(id);
  const std::string current = filesys::CurrentPDFStateRevision(id);
  if (!databaseRevisionMatches(base, current)) return core::Fail(entityRevisionConflictError(current));
  auto state = filesys::LoadPDFState(id);
  if (!state) return core::Fail(state.error());
  auto loaded = filesys::LoadPDFProperties(id);
  Json props = loaded && loaded->is_object() ? *loaded : Json::object();
  if (patch.is_object()) {
    // All keys are checked before the first one is applied. The changes below touch only the local
    // copy until the saves.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() != "operationId" && !isEntityUserPropertyKey(it.key())) return core::Fail(readonlyKey(it.key()));
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() == "operationId") continue;
      if (it.value().is_null()) {
        // Erasing a key that is not there does nothing, so removing a property twice is no error.
        props.erase(it.key());
      } else {
        props[it.key()] = it.value();
      }
    }
  }
  // The properties live in two places, the state and their own store, and both get the same
  // object.
  state->Properties = props;
  state->UpdatedAt = nowText();
  // The properties go first: if this save fails, the core state with its new UpdatedAt is not
  // written.
  if (auto st = filesys::SavePDFProperties(id, props); !st) return core::Fail(st.error());
  if (auto st = filesys::SavePDFCoreStateWithContext(ctx, *state); !st) return core::Fail(st.error());
  return std::move(*state);
}

core::Result<entityPropertyModel> patchPDF(const core::Context& ctx, const std::string& id, const Json& base,
                                           const Json& patch) {
  // The state lock is already released when this returns; marking and loading the model run
  // outside it.
  auto state = savePDFPatch(ctx, id, base, patch);
  if (!state) return core::Fail(state.error());
  markDirty({{"pdf", id}});
  // The write has succeeded by now, so a model that fails to load must not turn the answer into a
  // failure. The state just saved serves instead.
  if (auto model = loadEntityPropertyModel("pdf", id)) return model;
  return entityPropertyModelFromPDF(*state);
}

// The check and the changes run inside the callback on the card that EditCard hands over, so the
// base is compared with that card and not with a copy read earlier.
core::Result<entityPropertyModel> patchCard(const std::string& id, const Json& base, const Json& patch) {
  auto saved = cards::EditCard(id, [&](cards::Card& card) -> core::Status {
    // A card has no revision number; its UpdatedAt text takes that part.
    if (!databaseRevisionMatches(base, card.UpdatedAt)) return core::Fail(entityRevisionConflictError(card.UpdatedAt));
    if (!patch.is_object()) return {};
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      const std::string& k = it.key();
      const Json& v = it.value();
      // A card has a fixed set of fields, so null does not remove anything here: it is converted
      // like any other value.
      if (k == "front") card.Front = trimmed(plainText(v));
      else if (k == "back") card.Back = trimmed(plainText(v));
      else if (k == "clozeText") card.ClozeText = trimmed(plainText(v));
      else if (k == "originText") card.OriginText = trimmed(plainText(v));
      else if (k == "color") card.Color = trimmed(plainText(v));
      else if (k == "tags") card.Tags = stringSliceFromInterface(v);
      else if (k == "suspended") card.Suspended = truthyInterface(v);
      else if (k != "operationId") return core::Fail(readonlyKey(k));
    }
    return {};
  });
  if (!saved) return core::Fail(saved.error());
  markDirty({{"card", saved->ID}});
  return entityPropertyModelFromCard(*saved);
}

core::Result<entityPropertyModel> patchMindmap(const std::string& id, const Json& base, const Json& patch) {
  auto found = findEntityPDFMindmap(id);
  if (!found) return core::Fail(found.error());
  // An early refusal on the row as found. The check that decides is the one in the callback below.
  if (!databaseRevisionMatches(base, index::mindmapRevision(*found))) {
    return core::Fail(entityRevisionConflictError(index::mindmapRevision(*found)));
  }
  // Left unset when the patch does not name them, which keeps a missing name apart from a name
  // that was sent as empty text.
  std::optional<std::string> name;
  std::optional<int64_t> node_count;
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() == "name") {
        name = trimmed(plainText(it.value()));
      } else if (it.key() == "nodeCount") {
        // A value that cannot be read as an integer refuses the patch; nothing has been written
        // yet, not even a valid name sent with it.
        auto n = intFromInterface(it.value());
        if (!n) return core::Fail("invalid nodeCount", std::string(core::kInvalid));
        node_count = *n;
      } else if (it.key() != "operationId") {
        return core::Fail(readonlyKey(it.key()));
      }
    }
  }
  // Checked again on the catalogue connection, so a write in between turns into a conflict.
  auto updated = index::UpdateMindmapChecked(
      found->ID,
      [&](const index::Mindmap& stored) -> core::Status {
        // Computed from the stored row handed in, not from the one found above, which may be out
        // of date by now.
        const std::string rev = index::mindmapRevision(stored);
        if (!databaseRevisionMatches(base, rev)) return core::Fail(entityRevisionConflictError(rev));
        return {};
      },
      name, node_count);
  if (!updated) return core::Fail(updated.error());
  // A mind map that belongs to a resource also marks that PDF; one without a resource marks only
  // itself.
  if (trimmed(updated->ResourceID).empty()) {
    markDirty({{"mindmap", updated->ID}});
  } else {
    markDirty({{"mindmap", updated->ID}, {"pdf", updated->ResourceID}});
  }
  return entityPropertyModelFromMindmap(*updated);
}

// The annotation edit under the PDF's state lock: read, check the base (when given), change,
// save. Only the edited row changes, and its new stamp is later than the one checked.
core::Result<filesys::PDFAnnotation> editAnnotationUnderStateLock(std::string_view resource_id,
                                                           std::string_view annotation_id, const Json& patch,
                                                           const Json* base) {
  filesys::PDFStateLock lock = filesys::LockPDFState(resource_id);
  auto rows = index::ListPDFAnnotationRows(resource_id);
  if (!rows) return core::Fail(rows.error());
  const index::PDFAnnotationRows& list = **rows;
  // The id is compared exactly and without any scope; patchAnnotation passes the id of the row it
  // found, not the client's text.
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a->ID == annotation_id; });
  if (at == list.end()) return core::Fail("annotation not found", std::string(core::kNotExist));
  // A copy, because the rows in the list are shared and must not change under other readers.
  filesys::PDFAnnotation a = **at;
  // Without a base the edit applies to whatever is stored; patchPDFAnnotationUserProperties uses
  // it this way.
  if (base && !databaseRevisionMatches(*base, a.UpdatedAt)) return core::Fail(entityRevisionConflictError(a.UpdatedAt));
  // An annotation may have only its top-level fields. The content is filled from them first;
  // otherwise editing just the title would save a content whose excerpt, note and tags are blank.
  if (!a.Content) {
    filesys::PDFAnnotationContent c;
    c.Title = a.Title;
    c.Excerpt = a.Excerpt;
    c.Note = a.Note;
    c.NoteDocID = a.NoteDocID;
    c.NoteDocTitle = a.NoteDocTitle;
    c.Translation = a.Translation;
    c.Comments = a.Comments;
    c.Tags = a.Tags;
    c.Color = a.Color;
    c.ImageRef = a.ImageRef;
    c.ImageWidth = a.ImageWidth;
    c.ImageHeight = a.ImageHeight;
    c.ImageHash = a.ImageHash;
    c.ViewMode = a.ViewMode;
    a.Content = std::move(c);
  }
  // Refers into the copy, so it can be taken only once the content exists, and must not be used
  // after the copy is moved below.
  filesys::PDFAnnotationContent& c = *a.Content;
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      const std::string& k = it.key();
      const std::string text = trimmed(plainText(it.value()));
      // Every editable field is kept twice, on the annotation and in its content. Each branch
      // writes both, so they cannot drift apart; a new key has to do the same.
      if (k == "title") a.Title = c.Title = text;
      else if (k == "excerpt") a.Excerpt = c.Excerpt = text;
      else if (k == "note") a.Note = c.Note = text;
      else if (k == "translation") a.Translation = c.Translation = text;
      else if (k == "color") a.Color = c.Color = text;
      else if (k == "viewMode") a.ViewMode = c.ViewMode = text;
      else if (k == "tags") a.Tags = c.Tags = pdfAnnotationTagsFromInterface(it.value());
      else if (k != "operationId") return core::Fail(readonlyKey(k));
    }
  }
  // Taken before the move below. The save needs it to choose a stamp later than the one that was
  // checked, even when the clock has not moved on.
  const std::string previous = a.UpdatedAt;
  auto edited = std::make_shared<const filesys::PDFAnnotation>(std::move(a));
  // The edited row alone: the other rows of the PDF keep their stamps, and so their revisions.
  const core::Status saved = index::SavePDFAnnotationEditsAfter(resource_id, {edited}, previous);
  if (!saved) return core::Fail(saved.error());
  // Read back from the store so that the answer carries the new stamp, which the client needs as
  // the base of its next edit.
  return findPDFAnnotationInResource(resource_id, annotation_id);
}

// The check here refuses a stale base without taking the lock. The base is passed on and compared
// again under the lock, since the row may change in between.
core::Result<entityPropertyModel> patchAnnotation(const std::string& id, const Json& base, const Json& patch) {
  auto found = findEntityPDFAnnotation(id);
  if (!found) return core::Fail(found.error());
  if (!databaseRevisionMatches(base, found->UpdatedAt)) return core::Fail(entityRevisionConflictError(found->UpdatedAt));
  auto [scope, inner] = splitScopedEntityID(id);
  // The row's own resource id wins; the scope of the client's id stands in only when the row has
  // none.
  const std::string resource_id = found->ResourceID.empty() ? scope : found->ResourceID;
  auto saved = editAnnotationUnderStateLock(resource_id, found->ID, patch, &base);
  if (!saved) return core::Fail(saved.error());
  markDirty({{"annotation", saved->ID}, {"pdf", resource_id}});
  return entityPropertyModelFromPDFAnnotation(*saved);
}

core::Result<entityPropertyModel> patchCalendarTask(const std::string& id, const Json& base, const Json& patch) {
  auto task = calendar::GetCalendarTask(id);
  if (!task) return core::Fail(task.error());
  const std::optional<int64_t> rev = calendarBaseRevision(base);
  // A base that gives no number is a conflict. A stored revision below 1 accepts any number:
  // stored 0 passes with base 5, while stored 3 passes with 3 and conflicts with 2.
  if (!rev || !(task->Revision < 1 || task->Revision == *rev)) {
    return core::Fail(entityRevisionConflictError(std::to_string(task->Revision)));
  }
  // A copy, since the patch is const and "operationId" has to be taken out before the store sees
  // the properties.
  Json rest = patch.is_object() ? patch : Json::object();
  std::string operation_id;
  if (auto it = rest.find("operationId"); it != rest.end()) {
    operation_id = trimmed(plainText(*it));
    rest.erase(it);
  }
  // The base goes along, so the store can compare it again within its own write; the test above
  // looked at an earlier read.
  calendar::CalendarTaskWrite w = calendar::PatchCalendarTask(id, rest, operation_id, rev);
  if (!w.ok()) return core::Fail(*w.Error);
  // The id from the request stands in when the returned task carries none.
  markDirty({{"calendarEvent", w.Task.ID.empty() ? id : w.Task.ID}});
  return entityPropertyModelFromCalendarTask(w.Task);
}

}  // namespace

core::Result<entityPropertyModel> patchEntityUserProperties(const core::Context& ctx, std::string_view entity_type,
                                                            std::string_view entity_id, const Json& base_revision,
                                                            const Json& patch) {
  // The branches below compare exactly, so the type is normalized first. The error at the end
  // quotes the type as the client sent it.
  const std::string type = normalizeEntityType(entity_type);
  const std::string id = trimmed(entity_id);
  if (id.empty()) return core::Fail("entity id is required", std::string(core::kInvalid));
  if (type == "note") return patchNote(ctx, id, base_revision, patch);
  if (type == "audio") return patchAudio(ctx, id, base_revision, patch);
  if (type == "pdf") return patchPDF(ctx, id, base_revision, patch);
  if (type == "card") return patchCard(id, base_revision, patch);
  if (type == "mindmap") return patchMindmap(id, base_revision, patch);
  if (type == "annotation") return patchAnnotation(id, base_revision, patch);
  if (type == "calendarEvent") return patchCalendarTask(id, base_revision, patch);
  return core::Fail("unsupported entity type: " + std::string(entity_type), std::string(core::kInvalid));
}

core::Result<filesys::PDFAnnotation> patchPDFAnnotationUserProperties(const core::Context&,
                                                                      std::string_view resource_id,
                                                                      std::string_view annotation_id,
                                                                      const Json& patch) {
  // A null base means no revision check. Unlike patchAnnotation, this path does no dirty marking
  // of its own.
  return editAnnotationUnderStateLock(resource_id, annotation_id, patch, nullptr);
}

core::Result<entityAudioBlock> patchAudioBlockUserProperties(const core::Context& ctx, std::string_view doc_id,
                                                             std::string_view block_id, const Json& patch) {
  // The caller gives no base, so the revision read here takes its place: an edit that lands before
  // the transaction runs still ends in a conflict.
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return core::Fail(doc.error());
  return patchAudioBlockOf(ctx, *doc, block_id, patch);
}


// --- the PDF record write-back -------------------------------------------------------------

std::optional<std::string> pdfDatabaseRecordResourceID(std::string_view record_id) {
  // Trimmed before the prefix is tested: " pdf:abc " gives "abc", while "pdf:", "PDF:abc" and
  // "abc" give none.
  std::string_view t = core::TrimSpace(record_id);
  if (!t.starts_with("pdf:")) return std::nullopt;
  t.remove_prefix(4);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

core::Status writePDFRecordValues(const index::Resource& res, const Json& values,
                                        const databaseTagCatalog& catalog, const databaseConfig& database) {
  const index::Resource* resource = &res;
  // The same lock as for PDF patches. It covers loading, changing and saving, because the
  // properties are written back as a whole and a parallel edit would be overwritten.
  filesys::PDFStateLock lock = filesys::LockPDFState(resource->ID);
  auto loaded_state = filesys::LoadPDFState(resource->ID);
  // A PDF whose state cannot be loaded starts from one derived from its catalogue row.
  filesys::PDFState state = loaded_state ? std::move(*loaded_state) : pdfannot::pdfStateFromResource(*resource);
  auto loaded = filesys::LoadPDFProperties(resource->ID);
  Json props = loaded && loaded->is_object() ? *loaded : Json::object();
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      const std::string& id = it.key();
      const Json& v = it.value();
      const databaseFieldConfig* field = nullptr;
      for (const databaseFieldConfig& f : database.Fields) {
        if (f.ID == id) {
          field = &f;
          break;
        }
      }
      if (!field) return core::Fail("unknown field: " + id, std::string(core::kInvalid));
      // Of the default fields only the title and the tags can be written; the others are refused
      // here whatever their configuration says.
      if (isDefaultDatabaseFieldID(id) && id != "title" && id != "tags") {
        return core::Fail("indexed field is readonly: " + id, std::string(core::kInvalid));
      }
      // Both flags count: a field must be writable and also not readonly.
      if (field->Readonly || !field->Writable) {
        return core::Fail("field is readonly: " + id, std::string(core::kInvalid));
      }
      if (id == "title") {
        const std::string title = trimmed(plainText(v));
        if (title.empty()) return core::Fail("title cannot be empty", std::string(core::kInvalid));
        auto renamed = index::RenameResource(resource->ID, title);
        if (!renamed) return core::Fail(renamed.error());
        // The name in the state follows the renamed resource. The title is not put into the custom
        // properties.
        state.Name = title;
      } else if (id == "status") {
        std::string status = trimmed(plainText(v));
        // An empty status is never stored: a blank value falls back to the field's default, and a
        // blank default to the fixed text below.
        if (status.empty()) status = trimmed(plainText(field->Default));
        if (status.empty()) status = "未整理";
        props["status"] = status;
      } else if (id == "tags") {
        std::vector<std::string> tags = stringifyList(v);
        // Each tag goes through the catalogue first, then the list as a whole is normalized, so
        // that step sees the final spellings.
        for (std::string& t : tags) t = catalog.normalizeTagsForWrite(t);
        props["tags"] = jsonTextList(normalizeDatabaseTagValues(tags));
      } else {
        auto normalized = normalizeDatabaseFieldValueForWrite(v, *field);
        if (!normalized) return core::Fail(normalized.error());
        // Tested after normalizing, so a value that the field's rules turn into null removes the
        // key as well.
        if (normalized->is_null()) {
          props.erase(id);
        } else {
          props[id] = std::move(*normalized);
        }
      }
    }
  }
  state.Properties = props;
  if (auto st = filesys::SavePDFProperties(resource->ID, props); !st) return st;
  return filesys::SavePDFCoreState(state);
}

}  // namespace

core::Result<databaseRecord> updatePDFDatabaseRecord(std::string_view resource_id, const Json& values,
                                                     const databaseTagCatalog& catalog,
                                                     const databaseConfig& database) {
  auto resource = index::GetResource(resource_id);
  // A resource of another kind is answered like a missing one.
  if (!resource || resource->Kind != "pdf") return core::Fail("record not found", std::string(core::kNotExist));
  if (auto st = writePDFRecordValues(*resource, values, catalog, database); !st) return core::Fail(st.error());
  // Built from the id after the write has returned and its lock is released, so the record is not
  // assembled from the values sent.
  return buildPDFDatabaseRecordByResourceID(resource->ID, database);
}


}  // namespace tarnwick::database
