#include "filesys/json_store.h"

#include <algorithm>
#include <future>

#include "core/atomic_write.h"
#include "core/beside.h"
#include "core/path.h"
#include "core/revision.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/block_change_journal.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_listing.h"
#include "filesys/document_hooks.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/notebooks.h"
#include "filesys/history/resource_history.h"
#include "filesys/safe_id.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/property_buckets.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;
using model::Block;

namespace {

core::Error invalidDocumentID() {
  return core::MakeError("invalid document id", std::string(core::kInvalid));
}

bool trimmedStartsWithDot(const model::Properties& props, const char* key) {
  if (!props.is_object()) return false;
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return false;
  return core::TrimSpace(it->get_ref<const std::string&>()).starts_with(".");
}

using SharedDocument = std::shared_ptr<const Block>;

core::Result<SharedDocument> readWholeFile(std::string_view id, const fs::path& path) {
  auto status = StatPath(path);
  if (!status) return core::Fail(status.error());
  if (auto hit = DocumentCache().GetShared(id, path, *status)) return hit;
  auto bytes = ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  auto doc = model::ParseBlock(*bytes);
  if (!doc) return core::Fail(doc.error());
  model::NormalizeLoadedDocument(&*doc);
  auto shared = std::make_shared<const Block>(std::move(*doc));
  DocumentCache().StoreShared(id, path, *status, shared);
  return shared;
}

// Caller holds the document's write lock, so no block-store write is in progress.
core::Result<SharedDocument> readDocumentLocked(std::string_view id) {
  if (auto st = RecoverBlockChangeJournalLocked(id); !st) return core::Fail(st.error());
  const fs::path whole_path = GetDocumentPath(id);
  const fs::path meta_path = noteDocumentMetaPath(id);
  auto meta = StatPath(meta_path);
  if (!blockStoreIsReadSource(whole_path, StatPath(whole_path), meta_path, meta)) {
    return readWholeFile(id, whole_path);
  }
  if (auto hit = DocumentCache().GetShared(id, meta_path, *meta)) return hit;
  auto assembled = readDocumentFromBlockStore(id);
  if (!assembled) return core::Fail(assembled.error());
  auto shared = std::make_shared<const Block>(std::move(assembled->doc));
  DocumentCache().StoreShared(id, meta_path, assembled->meta_status, shared);
  return shared;
}

// After a whole save the block store is what reads use; its cache entry is set to what
// they would assemble.
void refreshCacheAfterFullWrite(const Block& doc) {
  const fs::path meta_path = noteDocumentMetaPath(doc.ID);
  if (auto meta = StatPath(meta_path)) {
    DocumentCache().Store(doc.ID, meta_path, *meta, storedDocumentView(doc));
  } else {
    DocumentCache().Invalidate(doc.ID);
  }
}

}  // namespace

core::Result<std::shared_ptr<const Block>> ReadDocumentShared(std::string_view id) {
  if (!IsSafeDocumentID(id)) return core::Fail(invalidDocumentID());
  const fs::path whole_path = GetDocumentPath(id);
  const fs::path meta_path = noteDocumentMetaPath(id);
  auto meta = StatPath(meta_path);
  if (!blockStoreIsReadSource(whole_path, StatPath(whole_path), meta_path, meta)) {
    return readWholeFile(id, whole_path);
  }
  // A valid entry is a committed state; only assembling needs the writers kept out.
  if (!hasBlockChangeJournal(id)) {
    if (auto hit = DocumentCache().GetShared(id, meta_path, *meta)) return hit;
  }
  DocumentWriteLock lock = LockDocumentForAssembly(id);
  return readDocumentLocked(id);
}

namespace {

// The file a read of the document takes and its status now; nothing when none vouches.
std::optional<StoredDocumentStamp> currentStamp(std::string_view id) {
  StoredDocumentStamp s;
  s.whole_path = GetDocumentPath(id);
  const fs::path meta_path = noteDocumentMetaPath(id);
  auto meta = StatPath(meta_path);
  auto whole = StatPath(s.whole_path);
  if (blockStoreIsReadSource(s.whole_path, whole, meta_path, meta)) {
    if (hasBlockChangeJournal(id)) return std::nullopt;
    s.source = meta_path;
    s.status = *meta;
  } else {
    if (!whole) return std::nullopt;
    s.source = s.whole_path;
    s.status = *whole;
  }
  return s;
}

}  // namespace

core::Result<StampedDocument> ReadDocumentStamped(std::string_view id) {
  if (!IsSafeDocumentID(id)) return core::Fail(invalidDocumentID());
  StampedDocument out;
  out.stamp = currentStamp(id);
  auto doc = ReadDocumentShared(id);
  if (!doc) return core::Fail(doc.error());
  out.doc = std::move(*doc);
  return out;
}

std::optional<StoredContentMatch> StoredDocumentHoldsContent(std::string_view id, const Block& doc) {
  if (!IsSafeDocumentID(id)) return std::nullopt;
  auto stamp = currentStamp(id);
  if (!stamp || stamp->source == stamp->whole_path) return std::nullopt;
  auto revision = blockStoreHoldsContent(id, doc);
  if (!revision) return std::nullopt;
  return StoredContentMatch{std::move(*stamp), *revision};
}

bool DocumentUnchangedSinceLocked(std::string_view id, const StoredDocumentStamp& stamp) {
  if (!IsSafeDocumentID(id)) return false;
  auto now = currentStamp(id);
  return now && now->whole_path == stamp.whole_path && now->source == stamp.source &&
         now->status.SameFile(stamp.status);
}

core::Result<Block> ReadDocument(std::string_view id) {
  auto shared = ReadDocumentShared(id);
  if (!shared) return core::Fail(shared.error());
  return Block(**shared);
}

core::Result<model::Block> ReadDocumentHead(std::string_view id) {
  if (!IsSafeDocumentID(id)) return core::Fail(invalidDocumentID());
  const fs::path whole_path = GetDocumentPath(id);
  const fs::path meta_path = noteDocumentMetaPath(id);
  auto meta = StatPath(meta_path);
  if (blockStoreIsReadSource(whole_path, StatPath(whole_path), meta_path, meta) &&
      !hasBlockChangeJournal(id)) {
    if (auto m = readDocumentMetaFromBlockStore(id)) {
      // The head an assembled document gets: the stored buckets, normalised.
      Block view;
      view.ID = m->ID;
      view.Type = "doc";
      view.Properties = m->Properties.is_object() ? std::move(m->Properties) : model::EmptyProperties();
      view.SystemProps = std::move(m->SystemProps);
      view.UserProps = std::move(m->UserProps);
      view.ComputedProps = std::move(m->ComputedProps);
      view.RelationProps = std::move(m->RelationProps);
      view.Revision = m->Revision;
      model::NormalizePropertyBuckets(&view);
      return view;
    }
  }
  auto doc = ReadDocumentShared(id);
  if (!doc) return core::Fail(doc.error());
  Block head;
  model::AssignOwnFields(head, **doc);
  return head;
}

core::Result<model::Properties> ReadDocumentProperties(std::string_view id) {
  auto head = ReadDocumentHead(id);
  if (!head) return core::Fail(head.error());
  return std::move(head->Properties);
}

void preserveExistingDocumentCreatedAt(Block& doc, std::string_view previous) {
  if (doc.Properties.is_object()) {
    auto it = doc.Properties.find("created");
    if (it != doc.Properties.end() && it->is_string() &&
        !core::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      return;
    }
  }
  if (previous.empty()) return;
  auto parsed = core::ParseJSON(previous);
  if (!parsed || !parsed->is_object()) return;
  auto props = parsed->find("properties");
  if (props == parsed->end() || !props->is_object()) return;
  auto created = props->find("created");
  if (created == props->end() || !created->is_string()) return;
  std::string value(core::TrimSpace(created->get_ref<const std::string&>()));
  if (value.empty()) return;
  if (!doc.Properties.is_object()) doc.Properties = model::EmptyProperties();
  doc.Properties["created"] = std::move(value);
}

core::Status RaiseRevisionForWholeSaveLocked(Block& doc) {
  auto current = ReadDocument(doc.ID);
  if (!current) return {};  // a new document starts at the revision it carries
  auto next = core::NextSavedRevision(current->Revision, doc.Revision);
  if (!next) {
    return core::Fail("revision overflow: doc=" + doc.ID, std::string(core::kRevisionOverflow));
  }
  doc.Revision = *next;
  return {};
}

core::Status writeDocument(Block& doc, bool with_history, std::string_view reason) {
  return writeDocument(doc, with_history, reason, {});
}

namespace {

// `touch` false: the document comes from another copy of the workspace as it stands (a
// sync download); it keeps its own "updated" stamp, so that its stored bytes are the bytes
// it came with, and gets one only when it has none.
core::Status writeWholeDocument(Block& doc, bool with_history, std::string_view reason,
                                const std::function<void()>& stored, bool notify_index, bool touch = true) {
  if (!IsSafeDocumentID(doc.ID)) return core::Fail(invalidDocumentID());
  DocumentWriteLock lock = LockDocumentForWrite(doc.ID);
  auto prev_bytes = ReadFileBytes(GetDocumentPath(doc.ID));
  const std::string previous = prev_bytes ? std::move(*prev_bytes) : std::string();
  preserveExistingDocumentCreatedAt(doc, previous);
  const bool stamped = doc.Properties.is_object() && doc.Properties.contains("updated");
  if (!touch && stamped) {
    model::NormalizeLoadedDocument(&doc);
  } else {
    model::NormalizeDocument(&doc);
  }
  // Refused before anything is written: block ids become file names, and depth is bounded.
  if (auto st = validateStoredDocument(doc); !st) return st;
  auto text = model::TryEncodeBlockIndent(doc);
  if (!text) return core::Fail(text.error());

  const fs::path target = GetDocumentPathForWrite(doc);
  if (auto st = MakeDirs(target.parent_path(), 0755); !st) return st;
  if (auto st = core::AtomicWriteFile(target, *text, 0644); !st) return st;
  // From here reads find the new content: in the whole-document file until the block
  // store's document.json is replaced, then in the block store.
  if (stored) stored();
  if (auto st = prepareFullBlockStoreLocked(doc); !st) return st;
  // The history and then the index hook run while the block store is written: both only
  // read `doc`, which nothing changes any more, and wait on flushes and a database of
  // their own, so a long document's save costs about the longest of them, not their sum.
  // The history goes first since it writes to the same database as the index and would
  // otherwise wait behind the index's transaction. The index rows follow the whole-document
  // file, which is on disk. The history is done before the lock is given up, so the
  // recordings of one note keep the order of its writes; everything is done before this
  // returns, on every way out, since the task uses this frame.
  std::promise<void> history_done;
  std::future<void> recorded = history_done.get_future();
  std::future<void> task = core::RunBeside([&] {
    {
      struct Done {
        std::promise<void>& p;
        ~Done() { p.set_value(); }
      } done{history_done};
      if (with_history) (void)RecordDocumentHistory(previous, doc, reason);
    }
    if (notify_index) notifyDocumentWritten(doc);
  });
  struct WaitTask {
    std::future<void>& f;
    ~WaitTask() {
      if (f.valid()) f.wait();
    }
  } wait_task{task};
  core::Status st = writePreparedBlockStoreLocked(doc);
  if (st) refreshCacheAfterFullWrite(doc);
  recorded.wait();
  lock.Unlock();
  return st;
}

}  // namespace

core::Status writeDocument(Block& doc, bool with_history, std::string_view reason,
                           const std::function<void()>& stored) {
  return writeWholeDocument(doc, with_history, reason, stored, true);
}

core::Status writeDocumentLeavingIndex(Block& doc, bool with_history, std::string_view reason, bool touch) {
  return writeWholeDocument(doc, with_history, reason, {}, false, touch);
}

core::Status WriteDocument(Block& doc) { return writeDocument(doc, true, "save"); }

core::Status WriteDocumentWithoutHistory(Block& doc) { return writeDocument(doc, false, ""); }

bool DeleteDocument(std::string_view id) { return DeleteDocuments({std::string(id)}) == 1; }

std::size_t DeleteDocuments(const std::vector<std::string>& ids) {
  std::vector<std::string> safe;
  for (const std::string& id : ids) {
    if (!IsSafeDocumentID(id)) break;
    safe.push_back(id);
  }
  std::vector<std::string> deleted;
  {
    std::vector<DocumentWriteLock> locks = LockDocumentsForWrite(safe);
    for (const std::string& id : safe) {
      const fs::path path = GetDocumentPath(id);
      if (!PathExists(path)) break;
      std::error_code ec;
      if (!fs::remove(path, ec) || ec) break;
      fs::remove_all(noteDocumentDir(id), ec);
      DocumentCache().Invalidate(id);
      deleted.push_back(id);
    }
    (void)MarkResourceHistoriesDeleted(deleted);
  }
  for (const std::string& id : deleted) notifyDocumentDeleted(id);
  return deleted.size();
}

core::Status RenameDocument(std::string_view id, std::string_view title) {
  if (!IsSafeDocumentID(id)) return core::Fail(invalidDocumentID());
  DocumentWriteLock lock = LockDocumentForWrite(id);
  auto doc = ReadDocument(id);
  if (!doc) return core::Fail(doc.error());
  if (!doc->Properties.is_object()) doc->Properties = model::EmptyProperties();
  doc->Properties["title"] = std::string(title);
  return WriteDocument(*doc);
}

core::Status MoveDocument(std::string_view id, std::string_view notebook_id) {
  if (!IsSafeDocumentID(id)) return core::Fail(invalidDocumentID());
  if (!IsListedNotebook(notebook_id)) return core::Fail("invalid notebook id");
  DocumentWriteLock lock = LockDocumentForWrite(id);
  const fs::path old_path = GetDocumentPath(id);
  if (auto st = StatPath(old_path); !st) return core::Fail(st.error());
  if (GetDocumentNotebookID(id) == notebook_id) return {};
  auto doc = ReadDocument(id);
  if (!doc) return core::Fail(doc.error());
  if (!doc->Properties.is_object()) doc->Properties = model::EmptyProperties();
  doc->Properties["notebook"] = std::string(notebook_id);
  doc->Properties["updated"] = core::FormatRFC3339(core::Now());

  const fs::path new_path = DataDir() / std::string(notebook_id) / (std::string(id) + ".json");
  if (auto st = MakeDirs(new_path.parent_path(), 0755); !st) return st;
  if (PathExists(new_path)) return core::Fail("target document already exists");
  auto text = model::TryEncodeBlockIndent(*doc);
  if (!text) return core::Fail(text.error());
  if (auto st = core::AtomicWriteFile(new_path, *text, 0644); !st) {
    return st;
  }
  // What a read of the moved file gives: the file decoded and normalised.
  model::NormalizeLoadedDocument(&*doc);
  // The block store keeps the same revision, so a read could still take it (its file no
  // older than the moved one, as within one clock tick): it gets the new notebook too.
  std::error_code ec;
  if (hasBlockStore(id)) {
    auto meta = EncodeStoredDocumentMeta(*doc);
    core::Status st = meta ? core::AtomicWriteFile(noteDocumentMetaPath(id), *meta, 0644)
                           : core::Fail(meta.error());
    if (!st) {
      fs::remove(new_path, ec);
      DocumentCache().Invalidate(id);
      return st;
    }
  }
  if (!fs::remove(old_path, ec) || ec) {
    DocumentCache().Invalidate(id);
    return core::Fail(core::FileError("remove", old_path,
                                        ec ? ec.value() : ENOENT));
  }
  if (hasBlockStore(id)) {
    refreshCacheAfterFullWrite(*doc);
  } else if (auto status = StatPath(new_path)) {
    DocumentCache().Store(id, new_path, *status, *doc);
  } else {
    DocumentCache().Invalidate(id);
  }
  return {};
}

core::Json DocumentSummaryToJSON(const DocumentSummary& s) {
  return core::Json{{"id", s.ID},
                    {"title", s.Title},
                    {"updated", s.Updated},
                    {"created", s.Created},
                    {"notebook", s.Notebook}};
}

namespace {

std::vector<DocumentSummary> listDocumentSummaries(bool with_hidden) {
  std::vector<DocumentSummary> out;
  for (const NotebookRecord& nb : ListNotebookRecords()) {
    for (const auto& f : ListNotebookDocumentFiles(nb.ID)) {
      if (!f->parsed || (f->full.hidden && !with_hidden)) continue;
      out.push_back({f->full.id, f->full.title, f->full.updated, f->full.created, nb.ID});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const DocumentSummary& a, const DocumentSummary& b) {
    return a.Updated > b.Updated;
  });
  return out;
}

}  // namespace

std::vector<DocumentSummary> ListDocuments() { return listDocumentSummaries(false); }
std::vector<DocumentSummary> ListAllDocuments() { return listDocumentSummaries(true); }

bool boolProperty(const model::Properties& props, std::string_view key) {
  if (!props.is_object()) return false;
  auto it = props.find(std::string(key));
  if (it == props.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return core::EqualFold(core::TrimSpace(it->get_ref<const std::string&>()), "true");
  return false;
}

bool IsHiddenDocumentProperties(const model::Properties& props) {
  if (!props.is_object()) return false;
  if (boolProperty(props, "hidden") || boolProperty(props, "systemHidden")) return true;
  if (trimmedStartsWithDot(props, "title") || trimmedStartsWithDot(props, "hiddenFileName")) {
    return true;
  }
  auto it = props.find("card_note_source_type");
  if (it != props.end() && it->is_string()) {
    const std::string_view t = core::TrimSpace(it->get_ref<const std::string&>());
    return t == "note_mindmap_card" || t == "pdf_mindmap_card";
  }
  return false;
}

}  // namespace tarnwick::filesys
