/*
 * Moves notes and tags into the trash by describing each move as a TrashInSteps: a build step that
 * snapshots the item into a TrashEntry, and a remove step that deletes it from its store.
 * runTrashIn or runTrashInBatch then drives those steps. For notes the write locks are taken
 * before the steps run and kept until they return. A single note and a batch share
 * noteTrashInSteps, so both store the same snapshot form.
 */
#include "trash/moves.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/unicode.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/safe_id.h"
#include "filesys/tags.h"
#include "model/normalize.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::trash {

namespace {

// A title that is missing, not a string or blank after trimming falls back to a fixed one, so the
// entry has a title to show in any case.
std::string documentTitle(const model::Block& doc) {
  if (doc.Properties.is_object()) {
    if (auto it = doc.Properties.find("title"); it != doc.Properties.end() && it->is_string()) {
      std::string title(core::TrimSpace(it->get<std::string>()));
      if (!title.empty()) return title;
    }
  }
  return "未命名笔记";
}

// The steps of one document's move; the caller holds the document's write lock from the
// read to the deletion.
TrashInSteps noteTrashInSteps(const std::string& id) {
  TrashInSteps steps;
  steps.kind = "note";
  steps.source_id = id;
  // The id is captured by value: the steps are returned and run later, when the parameter's
  // reference may no longer be valid.
  steps.build = [id]() -> core::Result<TrashEntry> {
    auto doc = filesys::ReadDocument(id);
    if (!doc) return core::Fail(doc.error());
    core::OrderedJson payload = core::OrderedJson::object();
    payload["notebookId"] = filesys::GetDocumentNotebookID(id);
    payload["document"] = model::BlockToJSON(*doc);
    // An encoding failure is returned here, as part of building the entry, so it is not mistaken
    // for a failed deletion.
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    TrashEntry e;
    e.Kind = "note";
    e.Title = documentTitle(*doc);
    e.SourceID = id;
    e.SearchText = std::string(core::TrimSpace(e.Title + " " + id));
    e.Snapshot = std::move(*encoded);
    return e;
  };
  steps.remove = [id](const TrashEntry&) -> core::Status {
    if (!filesys::DeleteDocument(id)) return core::Fail("document not found: " + id, std::string(core::kNotExist));
    return {};
  };
  return steps;
}

}  // namespace

core::Result<TrashEntry> trashDocumentWithEntry(std::string_view doc_id) {
  if (!filesys::IsSafeDocumentID(doc_id)) return core::Fail("invalid document id", std::string(core::kInvalid));
  // Held from the snapshot's read through the deletion; the trash lock ranks below it.
  filesys::DocumentWriteLock doc_lock = filesys::LockDocumentForWrite(doc_id);
  return runTrashIn(noteTrashInSteps(std::string(doc_id)));
}

core::Status trashDocumentsWithEntries(const std::vector<std::string>& doc_ids, std::vector<TrashEntry>& moved) {
  // All ids are checked before the first move, so one bad id fails the call with nothing moved.
  for (const std::string& id : doc_ids) {
    if (!filesys::IsSafeDocumentID(id)) return core::Fail("invalid document id", std::string(core::kInvalid));
  }
  const std::vector<std::string> ids = cleanStringList(doc_ids);
  // Each batch's index write would carry the whole index: it is written once, at the end.
  TrashIndexWriteLater index_later;
  // With 150 ids and a batch of 64 the ranges are 0-64, 64-128 and 128-150. The locks live inside
  // the loop body, so at most one batch of documents is locked at a time.
  for (std::size_t from = 0; from < ids.size(); from += kTrashDocumentBatch) {
    const std::size_t to = std::min(ids.size(), from + kTrashDocumentBatch);
    std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(to));
    // Held from the reads through the deletions, as for one document.
    std::vector<filesys::DocumentWriteLock> locks = filesys::LockDocumentsForWrite(batch);
    std::vector<TrashInSteps> steps;
    steps.reserve(batch.size());
    for (const std::string& id : batch) steps.push_back(noteTrashInSteps(id));
    // The documents go together, so that their histories are marked deleted in one write.
    auto remove_all = [&batch](const std::vector<TrashEntry>&) {
      TrashBatchRemoval r;
      r.removed = filesys::DeleteDocuments(batch);
      // The count is read as a prefix of the batch: if 10 documents were deleted, batch[10] is the
      // first still in place and is the one named in the error.
      if (r.removed < batch.size()) {
        r.status = core::Fail("document not found: " + batch[r.removed], std::string(core::kNotExist));
      }
      return r;
    };
    if (auto st = runTrashInBatch(steps, moved, remove_all); !st) {
      // Batches already moved still need their index write after an ordinary failure, so only a
      // kTrashStopped error gives it up.
      if (st.error().Has(kTrashStopped)) index_later.Abandon();
      return st;
    }
  }
  return index_later.Write();
}

core::Status trashTag(std::string_view tag_id) {
  const std::string id(tag_id);
  TrashInSteps steps;
  steps.kind = "tag";
  steps.source_id = id;
  // Capturing by reference is enough here, because runTrashIn uses the steps before this function
  // returns.
  steps.build = [&]() -> core::Result<TrashEntry> {
    auto tag = filesys::GetTag(id);
    if (!tag) return core::Fail(tag.error());
    core::OrderedJson payload = core::OrderedJson::object();
    payload["tag"] = filesys::TagToJSON(*tag);
    auto encoded = core::TryEncodeJSON(payload);
    if (!encoded) return core::Fail(encoded.error());
    TrashEntry e;
    e.Kind = "tag";
    e.Subtype = tag->Style;
    e.Title = tag->Name;
    e.SourceID = tag->ID;
    e.SearchText = std::string(core::TrimSpace(tag->Name + " " + tag->ID));
    e.Snapshot = std::move(*encoded);
    return e;
  };
  // The deletion goes by the id stored in the entry, which build took from the tag record it read.
  steps.remove = [](const TrashEntry& e) { return filesys::DeleteTag(e.SourceID); };
  auto entry = runTrashIn(steps);
  if (!entry) return core::Fail(entry.error());
  return {};
}

}  // namespace tarnwick::trash
