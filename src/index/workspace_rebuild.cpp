#include "index/workspace_rebuild.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/document_index.h"
#include "index/document_index_state.h"
#include "index/pdf_relations.h"
#include "index/document_relations.h"
#include "index/workspace_index.h"
#include "observability/logger.h"

namespace tarnwick::index {

namespace {

// A batch ends at whichever comes first; the connection is held while a batch is written.
constexpr std::size_t kBatchDocuments = 256;
constexpr std::size_t kBatchBlocks = 50'000;

void logSkipped(const char* action, const std::string& id, const core::Error& err) {
  observability::Warn(core::Context::Background(), "index", action, "finish",
                      observability::FieldsWithError(
                          {{"resourceType", core::Json("note")}, {"resourceId", core::Json(id)}}, err),
                      "重建索引时跳过失败的文档");
}

core::Status exec(const IndexLease& lease, const char* sql) {
  return Guard([&]() -> core::Status {
    lease.Prepare(sql)->exec();
    return {};
  });
}

using Prepared = std::shared_ptr<PreparedDocumentIndex>;

// One listed document as the reader hands it over: passed over (its stored rows are
// current), or prepared with the record to store once its rows are written.
struct ListedRead {
  std::optional<DocumentRowsFingerprint> unchanged;
  core::Result<Prepared> prepared = core::Fail("unread document");
  std::optional<DocumentIndexStateRecord> record;
};

// Reads and prepares one document, with what its record would hold when the files it
// was read from had settled before the read.
ListedRead readAndPrepare(const std::string& id, RelationLookups& lookups,
                            const std::optional<std::string>& catalog_digest) {
  ListedRead out;
  const auto files = documentFilesIdentity(id, filesys::GetDocumentPath(id).string());
  LookupAnswers answers;
  try {
    LookupRecording recording(answers);
    auto doc = filesys::ReadDocument(id);
    out.prepared = doc ? core::Result<Prepared>(prepareDocumentIndex(std::move(*doc), lookups)) : core::Fail(doc.error());
  } catch (const std::exception& e) {
    out.prepared = core::Fail(std::string("read document: ") + e.what());  // skipped like a read failure
    return out;
  }
  if (!out.prepared || !files || !files->settled) return out;
  const PreparedRowsSummary summary = preparedRowsSummary(**out.prepared);
  if (!summary.recordable || (summary.uses_tags && !catalog_digest)) return out;
  out.record = DocumentIndexStateRecord{preparedDocumentID(**out.prepared), files->text, summary.path,
                                        summary.notebook, std::move(answers),
                                        summary.uses_tags ? *catalog_digest : std::string(),
                                        summary.fingerprint};
  return out;
}

// Reads the listed documents and computes their wanted rows on a few threads ahead of the
// writer, handing them over in list order, at most `window` ahead, so that reading (the
// larger part of a rebuild of an unchanged workspace) overlaps writing without holding the
// whole workspace in memory.
class DocumentReader {
 public:
  DocumentReader(const std::vector<std::string>& ids, std::size_t threads, std::size_t window,
                 RelationLookups& lookups, const std::optional<std::string>& catalog_digest,
                 const UnchangedDocuments* unchanged)
      : ids_(ids), window_(window), lookups_(lookups), catalog_digest_(catalog_digest), unchanged_(unchanged),
        slots_(ids.size()), locations_(filesys::ListDocumentLocations()) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~DocumentReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // The read of the i-th id; each index is taken once, in order.
  ListedRead Take(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].has_value(); });
    ListedRead out = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    cv_.notify_all();
    return out;
  }

 private:
  void run() {
    filesys::DocumentLocationScope located(locations_);
    while (true) {
      std::size_t i;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ >= ids_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= ids_.size()) return;
        i = next_++;
      }
      ListedRead prepared;
      if (unchanged_) prepared.unchanged = unchanged_->Check(ids_[i], lookups_);
      if (!prepared.unchanged) prepared = readAndPrepare(ids_[i], lookups_, catalog_digest_);
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(prepared);
      }
      cv_.notify_all();
    }
  }

  const std::vector<std::string>& ids_;
  const std::size_t window_;
  RelationLookups& lookups_;
  const std::optional<std::string>& catalog_digest_;
  const UnchangedDocuments* const unchanged_;  // null: every document is read
  std::mutex mu_;  // guards next_, taken_, slots_ and stop_
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::vector<std::optional<ListedRead>> slots_;
  bool stop_ = false;
  const std::shared_ptr<const filesys::DocumentLocationMap> locations_;
  std::vector<std::thread> threads_;  // last: started once the rest is set up
};

// Frees written batches on a thread of its own: the documents were parsed on the reader
// threads, and freeing their many small allocations back to those threads' heaps would
// otherwise take a good part of the writer's time.
class BatchDisposer {
 public:
  BatchDisposer() : thread_([this] { run(); }) {}
  ~BatchDisposer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  BatchDisposer(const BatchDisposer&) = delete;
  BatchDisposer& operator=(const BatchDisposer&) = delete;

  void Dispose(std::vector<Prepared>&& batch) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(batch));
    }
    cv_.notify_one();
    batch.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped with nothing left
      std::vector<std::vector<Prepared>> taken;
      taken.swap(queue_);
      lock.unlock();
      taken.clear();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_ and stop_
  std::condition_variable cv_;
  std::vector<std::vector<Prepared>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is set up
};

// A batch of prepared documents, each with the record to store once its rows are written.
struct Batch {
  std::vector<Prepared> docs;
  std::vector<std::optional<DocumentIndexStateRecord>> records;
  std::size_t blocks = 0;
};

// Writes the batch in one transaction, each document under its own savepoint.
core::Status writeBatch(const Batch& batch) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    const Prepared& doc = batch.docs[i];
    if (auto st = exec(*lease, "SAVEPOINT reindex_document"); !st) {
      dropIndexedStates(*lease);
      return st;
    }
    auto st = reindexPreparedTx(*lease, *doc);
    // Last, so that the triggers of the row writes above do not remove it again.
    if (st && batch.records[i]) st = saveDocumentIndexStateTx(*lease, *batch.records[i]);
    if (!st) {
      const std::string& id = preparedDocumentID(*doc);
      auto undone = exec(*lease, "ROLLBACK TO reindex_document");
      forgetIndexedState(*lease, id);
      logSkipped("workspace_index.reindex_document", id, st.error());
      if (!undone) {
        dropIndexedStates(*lease);
        return undone;
      }
    }
    if (auto released = exec(*lease, "RELEASE reindex_document"); !released) {
      dropIndexedStates(*lease);
      return released;
    }
  }
  if (auto st = tx->Commit(); !st) {
    dropIndexedStates(*lease);
    return st;
  }
  commitIndexedStates(*lease);
  return {};
}

// Re-indexes the listed documents in list order; with `unchanged`, documents whose record
// says their rows are current are passed over and returned with their fingerprints.
core::Result<std::vector<std::pair<std::string, DocumentRowsFingerprint>>> reindexListedDocuments(
    const std::vector<std::string>& ids, RelationLookups& lookups, const std::optional<std::string>& catalog_digest,
    const UnchangedDocuments* unchanged) {
  std::vector<std::pair<std::string, DocumentRowsFingerprint>> passed;
  Batch batch;
  // Documents are read without the connection held: reading takes document locks that a
  // transaction's writer may hold while it waits for the index.
  BatchDisposer disposer;  // outlives the reader, whose slots it may free last
  DocumentReader reader(ids, std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4),
                        kBatchDocuments * 2, lookups, catalog_digest, unchanged);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ListedRead read = reader.Take(i);
    if (read.unchanged) {
      passed.emplace_back(ids[i], std::move(*read.unchanged));
      continue;
    }
    if (!read.prepared) continue;  // unreadable: its rows stay, and it is not retired
    batch.blocks += preparedBlockCount(**read.prepared);
    batch.docs.push_back(std::move(*read.prepared));
    batch.records.push_back(std::move(read.record));
    if (batch.docs.size() >= kBatchDocuments || batch.blocks >= kBatchBlocks) {
      if (auto st = writeBatch(batch); !st) return core::Fail(st.error());
      disposer.Dispose(std::move(batch.docs));
      batch = Batch{};
    }
  }
  if (!batch.docs.empty()) {
    if (auto st = writeBatch(batch); !st) return core::Fail(st.error());
  }
  return passed;
}

core::Status reindexWorkspace(bool pass_over_unchanged) {
  if (!IndexOpen()) return core::Fail(notInitialized());
  std::set<std::string> active;
  std::vector<std::string> ids;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    std::string id(core::TrimSpace(s.ID));
    if (id.empty()) continue;
    active.insert(id);
    ids.push_back(std::move(id));
  }
  // One set of look-ups for the whole rebuild, so that wiki titles, referenced documents
  // and the tag catalogue are read once, not once per document.
  RelationLookups lookups(RelationLookups::Titles::kDocumentList);
  std::optional<std::string> catalog_digest;
  if (auto catalog = lookups.tagCatalog()) catalog_digest = tagCatalogDigest(*catalog);
  std::optional<UnchangedDocuments> unchanged;
  if (pass_over_unchanged) {
    auto lease = UseIndex();
    if (!lease) return core::Fail(lease.error());
    unchanged.emplace(*lease, catalog_digest);
  }
  auto passed = reindexListedDocuments(ids, lookups, catalog_digest, unchanged ? &*unchanged : nullptr);
  if (!passed) return core::Fail(passed.error());
  if (!passed->empty()) {
    // A document written meanwhile may have taken rows of one passed over (a block id
    // both hold), and its trigger then removed that one's record: list order decides who
    // holds such rows, so the whole pass is made again, reading every document.
    bool intact = false;
    {
      auto lease = UseIndex();
      if (!lease) return core::Fail(lease.error());
      auto recorded = documentIndexStateIDs(*lease);
      if (!recorded) return core::Fail(recorded.error());
      intact = std::all_of(passed->begin(), passed->end(), [&](const auto& p) { return recorded->contains(p.first); });
      if (intact) {
        for (const auto& [id, fp] : *passed) adoptIndexedState(*lease, id, fp);
      }
    }
    if (!intact) {
      if (auto again = reindexListedDocuments(ids, lookups, catalog_digest, nullptr); !again) {
        return core::Fail(again.error());
      }
    }
  }
  if (auto st = markDocumentsOutsideActiveSetDeleted(active); !st) {
    logSkipped("workspace_index.retire_document", "", st.error());
  }
  if (auto st = ReindexStoredPDFAnnotationRelations(); !st) return st;
  return ClearLegacyNoteMindmapRelations();
}

}  // namespace

core::Status ReindexWorkspaceRelations() { return reindexWorkspace(false); }

core::Status ReindexWorkspaceRelationsAtStartup() { return reindexWorkspace(true); }

}  // namespace tarnwick::index
