/*
 * Brings the stored rows of one database up to date from its list of dirty marks. A mark is first
 * expanded to the entities whose rows it can affect, the lists are merged without duplicates, and
 * the tallies those rows need are collected once. Then the entities are built again one by one and
 * their rows written, or deleted when the entity is gone or the database's source does not cover
 * its type. A mark that cannot be expanded turns the whole refresh into a full rebuild. The index
 * stamp is read before the marks are listed and stored after the last row succeeds, so a refresh
 * that fails midway leaves its marks to the next one.
 */
#include "database/dirty_refresh.h"

#include <algorithm>

#include "calendar/store.h"
#include "cards/decks.h"
#include "core/unicode.h"
#include "database/database_reindex.h"
#include "database/definitions_store.h"
#include "database/entity_properties.h"
#include "database/record_building.h"
#include "database/values.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "index/resources.h"

namespace tarnwick::database {

using core::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

core::Status writeRow(const databaseConfig& database, const databaseRecord& record) {
  return index::UpsertDatabaseRow(database.ID, databasePropertiesToIndex(database),
                                  databaseRowToIndex(database.ID, record));
}

// Takes the full row key: the bare document id for a note, and for the other kinds the id behind a
// prefix, such as "pdf:r1" or "card:c1".
core::Status deleteRow(const databaseConfig& database, std::string_view row_id) {
  return index::DeleteDatabaseRow(database.ID, row_id);
}

// Keeps the order of first appearance. The search is linear, which suits the short lists built
// from marks.
void addOnce(std::vector<databaseEntityRef>& list, databaseEntityRef e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
}

// The first non-blank text among the locator's entries under these keys.
std::string locatorText(const Json& locator, std::initializer_list<const char*> keys) {
  if (!locator.is_object()) return {};
  for (const char* key : keys) {
    if (const Json* v = jsonMember(locator, key)) {
      if (std::string t = stringValue(*v); !t.empty()) return t;
    }
  }
  return {};
}

// A document that cannot be read, or that lies outside the allowed notebooks, loses its row. A
// record that fails to build is an error instead and leaves the old row in place.
core::Status refreshNote(const databaseTagCatalog& catalog, const std::set<std::string>& allowed,
                         const databaseConfig& database, const std::string& id,
                         const databaseComputedProperties& computed) {
  auto doc = filesys::ReadDocument(id);
  if (!doc) return deleteRow(database, id);
  // An empty set means no restriction by notebook, not that nothing is allowed.
  if (!allowed.empty() && !allowed.contains(filesys::GetDocumentNotebookID(doc->ID))) {
    return deleteRow(database, doc->ID);
  }
  auto record = buildDatabaseRecord(&*doc, catalog, &computed, database);
  if (!record) return core::Fail(record.error());
  return writeRow(database, *record);
}

core::Status refreshMindmap(const databaseConfig& database, const std::string& id) {
  // Its PDF's tallies anew: the mind map may belong to a PDF no mark named.
  std::vector<std::string> resources;
  if (auto mm = findEntityPDFMindmap(id)) resources.push_back(mm->ResourceID);
  const databaseComputedProperties computed = collectDatabaseComputedPropertiesFor({}, resources);
  // There is no builder for a single mind map here, so the records of the whole database are built
  // and the one whose source names this id is picked. When none does, the row is deleted.
  for (const databaseRecord& r : buildMindmapDatabaseRecords(database, computed)) {
    if (r.Source.MindmapID == id) return writeRow(database, r);
  }
  return deleteRow(database, "mindmap:" + id);
}

}  // namespace

// Lists the note and PDF a card hangs on, since their rows may change with it. Source types other
// than those tested add nothing by SourceID, but the locator is still read. Example: type
// "pdf_annotation", SourceID "r1" and a locator with docId "d1" and resourceId "r1" give r1 as pdf
// and d1 as note; the second r1 is dropped.
std::vector<databaseEntityRef> databaseCardImpactedEntities(const cards::Card& card) {
  std::vector<databaseEntityRef> out;
  const std::string source = trimmed(card.SourceID);
  if (!source.empty()) {
    const std::string type = core::TrimLower(card.SourceType);
    if (type == "pdf" || type == "pdf_mindmap" || type == "pdf_annotation") {
      out.push_back({source, "pdf"});
    } else if (type == "note" || type == "document" || type == "note_selection") {
      out.push_back({source, "note"});
    }
  }
  if (card.SourceLocator.is_object()) {
    if (std::string doc = locatorText(card.SourceLocator, {"docId", "docID"}); !doc.empty()) addOnce(out, {doc, "note"});
    if (std::string res = locatorText(card.SourceLocator, {"resourceId", "resourceID"}); !res.empty()) {
      addOnce(out, {res, "pdf"});
    }
  }
  return out;
}

// Answers the marked entity together with the owners whose rows depend on it. For a card, audio
// block, mind map or annotation that can no longer be found, the owner cannot be learned from the
// mark, so a full rebuild is asked for.
databaseImpact impactedDatabaseRecordEntities(const index::DirtyEntity& mark) {
  databaseImpact out;
  const std::string& type = mark.EntityType;
  const std::string& id = mark.EntityID;
  if (type == "note" || type == "pdf" || type.empty()) {
    out.Entities.push_back({id, type});
  } else if (type == "card") {
    auto card = cards::GetCard(id);
    if (!card) {
      out.FullRebuild = true;
    } else {
      out.Entities.push_back({card->ID, "card"});
      for (databaseEntityRef& e : databaseCardImpactedEntities(*card)) out.Entities.push_back(std::move(e));
    }
  } else if (type == "audio") {
    auto audio = findEntityAudioBlock(id);
    if (!audio || blank(audio->document.ID)) {
      out.FullRebuild = true;
    } else {
      out.Entities.push_back({id, "audio"});
      // The id as marked and its inner block part are both listed, and the refresh looks each up
      // separately. If they are equal, addOnce drops the second.
      out.Entities.push_back({splitScopedEntityID(id).second, "audio"});
      out.Entities.push_back({audio->document.ID, "note"});
    }
  } else if (type == "mindmap") {
    auto mm = findEntityPDFMindmap(id);
    if (!mm || blank(mm->ResourceID)) {
      out.FullRebuild = true;
    } else {
      out.Entities.push_back({mm->ID, "mindmap"});
      out.Entities.push_back({mm->ResourceID, "pdf"});
    }
  } else if (type == "annotation") {
    auto a = findEntityPDFAnnotation(id);
    if (!a) {
      out.FullRebuild = true;
    } else {
      out.Entities.push_back({a->ID, "annotation"});
      out.Entities.push_back({a->ResourceID, "pdf"});
      if (!blank(a->NoteDocID)) out.Entities.push_back({a->NoteDocID, "note"});
    }
  } else if (type == "calendarEvent") {
    // A task that is gone leaves the expansion empty: the mark itself deletes its row.
    if (auto task = calendar::GetCalendarTask(id)) {
      out.Entities.push_back({task->ID, "calendarEvent"});
      // Both fields are joined and lowercased so that "note" in either one, even inside a longer
      // word such as "note_selection", ties the task to a note.
      const std::string kinds = core::ToLower(task->SourceType + " " + task->Source);
      if (!blank(task->SourceID) && kinds.find("note") != std::string::npos) {
        out.Entities.push_back({task->SourceID, "note"});
      }
    }
  } else {
    out.FullRebuild = true;
  }
  return out;
}

// The annotation's PDF is not known at this point, so its key is tried under each PDF resource.
// For "a1" with resources r1 and r2 the keys are "a1", "annotation:a1", "annotation:r1:a1" and
// "annotation:r2:a1". The answers of the single deletes are dropped, and a failed listing skips
// the loop.
core::Status deleteAnnotationDatabaseRows(std::string_view database_id, std::string_view entity_id) {
  const std::string id = trimmed(entity_id);
  const std::string inner = splitScopedEntityID(id).second;
  (void)index::DeleteDatabaseRow(database_id, id);
  (void)index::DeleteDatabaseRow(database_id, "annotation:" + id);
  if (auto resources = index::ListResources("pdf")) {
    for (const index::Resource& r : *resources) {
      (void)index::DeleteDatabaseRow(database_id, "annotation:" + r.ID + ":" + (inner.empty() ? id : inner));
    }
  }
  return {};
}

// With both parts known, as in "d1" and "b1", the one row "audio:d1:b1" is deleted and its status
// returned. Otherwise the block is tried under each listed document.
core::Status deleteAudioDatabaseRows(std::string_view database_id, std::string_view entity_id) {
  const auto [doc, block] = splitScopedEntityID(entity_id);
  if (!doc.empty() && !block.empty()) return index::DeleteDatabaseRow(database_id, "audio:" + doc + ":" + block);
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    (void)index::DeleteDatabaseRow(database_id, "audio:" + d.ID + ":" + block);
  }
  return {};
}

core::Status refreshDirtyDatabaseRecordEntity(const databaseTagCatalog& catalog,
                                              const std::set<std::string>& allowed_notebooks,
                                              const databaseConfig& database, const databaseEntityRef& entity,
                                              const databaseComputedProperties& computed) {
  const std::string& type = entity.Type;
  const std::string& id = entity.ID;
  const bool note = type == "note" || type.empty();
  // An empty type counts as a note and must be passed as "note": the list of covered types never
  // holds an empty string, so the row would be deleted instead.
  const bool covered = databaseSourceIncludesEntityType(note ? "note" : type, database);
  if (note) {
    if (!covered) return deleteRow(database, id);
    return refreshNote(catalog, allowed_notebooks, database, id, computed);
  }
  if (type == "pdf") {
    if (!covered) return deleteRow(database, "pdf:" + id);
    auto record = buildPDFDatabaseRecordByResourceID(id, database, catalog, computed);
    if (!record) return deleteRow(database, "pdf:" + id);
    return writeRow(database, *record);
  }
  if (type == "card") {
    // The made-up failure skips the lookup for a type the source does not cover and sends it down
    // the same path as a missing card: its row is deleted. The audio, annotation and calendar
    // branches do the same.
    auto card = covered ? cards::GetCard(id) : core::Result<cards::Card>(core::Fail("not covered"));
    if (!card) return deleteRow(database, "card:" + id);
    return writeRow(database, cardDatabaseRecord(*card, database));
  }
  if (type == "audio") {
    auto audio = covered ? findEntityAudioBlock(id) : core::Result<entityAudioBlock>(core::Fail("not covered"));
    if (!audio) return deleteAudioDatabaseRows(database.ID, id);
    const std::string path = filesys::GetDocumentPath(audio->document.ID).string();
    return writeRow(database, audioDatabaseRecord(audio->entry, audio->document, path, database));
  }
  if (type == "mindmap") {
    if (!covered) return deleteRow(database, "mindmap:" + id);
    return refreshMindmap(database, id);
  }
  if (type == "annotation") {
    auto a = covered ? findEntityPDFAnnotation(id) : core::Result<filesys::PDFAnnotation>(core::Fail("not covered"));
    if (!a) return deleteAnnotationDatabaseRows(database.ID, id);
    // The full scan fills in the PDF's path; one annotation alone does not look it up.
    return writeRow(database, annotationDatabaseRecord(a->ResourceID, "", *a, database));
  }
  if (type == "calendarEvent") {
    auto task = covered ? calendar::GetCalendarTask(id) : core::Result<calendar::CalendarTask>(core::Fail("not covered"));
    if (!task) return deleteRow(database, "calendarEvent:" + id);
    return writeRow(database, calendarEventDatabaseRecord(*task, database));
  }
  // Other types are left alone. The refresh does not pass them here, because their marks have
  // already asked for a full rebuild.
  return {};
}

// Success here does not promise fresh rows: the false that reports a rebuild under way is dropped.
core::Status refreshDirtyDatabaseRecords(const databaseConfig& database) {
  auto done = refreshDirtyDatabaseRecordsUnlessRebuilding(database);
  if (!done) return core::Fail(done.error());
  return {};
}

// Answers false when a rebuild is under way and nothing was done, true when the marks were handled
// or there were none. The guard's mutex is held until the return, through all row writes and a
// full rebuild.
core::Result<bool> refreshDirtyDatabaseRecordsUnlessRebuilding(const databaseConfig& database) {
  auto guard = databaseRefreshGuardFor(database.ID);
  std::lock_guard lock(guard->mu);
  // The rebuild under way stamps the marks it covers; its rows may be older than ours.
  if (guard->rebuilds > 0) return false;
  // Taken before the listing: a mark written from here on stays pending.
  const std::string stamp = index::databaseIndexStamp();
  auto marks = index::ListDatabaseDirtyEntities(database.ID);
  if (!marks) return core::Fail(marks.error());
  if (marks->empty()) return true;

  std::vector<databaseEntityRef> entities;
  for (const index::DirtyEntity& mark : *marks) {
    databaseImpact impact = impactedDatabaseRecordEntities(mark);
    if (impact.FullRebuild) {
      // One such mark is enough to drop the entities gathered so far. The mutex is already held,
      // hence the Locked call, and the stamp is taken anew just before the rebuild starts.
      auto rebuilt = reindexDatabaseRecordsLocked(database, index::databaseIndexStamp());
      if (!rebuilt) return core::Fail(rebuilt.error());
      return true;
    }
    // Happens for a calendar task that is gone: the mark's own id and type stand in, the later
    // lookup fails, and "calendarEvent:" plus the id is deleted.
    if (impact.Entities.empty()) impact.Entities.push_back({mark.EntityID, mark.EntityType});
    for (databaseEntityRef& e : impact.Entities) addOnce(entities, std::move(e));
  }

  // The tallies of the entities named, once for the whole refresh.
  std::vector<std::string> docs, resources;
  // Mind maps are left out because refreshMindmap collects the tallies of its own PDF.
  for (const databaseEntityRef& e : entities) {
    if (e.Type == "note" || e.Type.empty()) docs.push_back(e.ID);
    if (e.Type == "pdf") resources.push_back(e.ID);
  }
  const databaseComputedProperties computed = collectDatabaseComputedPropertiesFor(docs, resources);
  const databaseTagCatalog catalog = loadDatabaseTagCatalog();
  const std::set<std::string> allowed = databaseAllowedNotebookSet(database);
  for (const databaseEntityRef& e : entities) {
    if (auto st = refreshDirtyDatabaseRecordEntity(catalog, allowed, database, e, computed); !st) {
      return core::Fail(st.error());
    }
  }
  // Must stay last, and must use the stamp from before the listing: a newer one would also cover
  // marks written meanwhile that this pass never saw.
  if (auto st = index::TouchDatabaseIndexMeta(database.ID, stamp); !st) return core::Fail(st.error());
  return true;
}

}  // namespace tarnwick::database
