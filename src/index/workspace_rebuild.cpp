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

// Reads the listed documents and computes their wanted rows on a few threads ahead of the
// writer, handing them over in list order, at most `window` ahead, so that reading (the
// larger part of a rebuild of an unchanged workspace) overlaps writing without holding the
// whole workspace in memory.
class DocumentReader {
 public:
  DocumentReader(const std::vector<std::string>& ids, std::size_t threads, std::size_t window,
                 RelationLookups& lookups)
      : ids_(ids), window_(window), lookups_(lookups), slots_(ids.size()),
        locations_(filesys::ListDocumentLocations()) {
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
  core::Result<Prepared> Take(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].has_value(); });
    core::Result<Prepared> out = std::move(*slots_[i]);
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
      core::Result<Prepared> prepared = core::Fail("unreadable document");
      try {
        auto doc = filesys::ReadDocument(ids_[i]);
        prepared = doc ? core::Result<Prepared>(prepareDocumentIndex(std::move(*doc), lookups_)) : core::Fail(doc.error());
      } catch (const std::exception& e) {
        prepared = core::Fail(std::string("read document: ") + e.what());  // skipped like a read failure
      }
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
  std::mutex mu_;  // guards next_, taken_, slots_ and stop_
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::vector<std::optional<core::Result<Prepared>>> slots_;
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

// Writes the batch in one transaction, each document under its own savepoint.
core::Status writeBatch(const std::vector<Prepared>& batch) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  for (const Prepared& doc : batch) {
    if (auto st = exec(*lease, "SAVEPOINT reindex_document"); !st) {
      dropIndexedStates(*lease);
      return st;
    }
    auto st = reindexPreparedTx(*lease, *doc);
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

}  // namespace

core::Status ReindexWorkspaceRelations() {
  if (!IndexOpen()) return core::Fail(notInitialized());
  std::set<std::string> active;
  std::vector<std::string> ids;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    std::string id(core::TrimSpace(s.ID));
    if (id.empty()) continue;
    active.insert(id);
    ids.push_back(std::move(id));
  }
  std::vector<Prepared> batch;
  std::size_t batch_blocks = 0;
  // Documents are read without the connection held: reading takes document locks that a
  // transaction's writer may hold while it waits for the index.
  // One set of look-ups for the whole rebuild, so that wiki titles, referenced documents
  // and the tag catalogue are read once, not once per document.
  RelationLookups lookups(RelationLookups::Titles::kDocumentList);
  BatchDisposer disposer;  // outlives the reader, whose slots it may free last
  DocumentReader reader(ids, std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4),
                        kBatchDocuments * 2, lookups);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto doc = reader.Take(i);
    if (!doc) continue;  // unreadable: its rows stay, and it is not retired
    batch_blocks += preparedBlockCount(**doc);
    batch.push_back(std::move(*doc));
    if (batch.size() >= kBatchDocuments || batch_blocks >= kBatchBlocks) {
      if (auto st = writeBatch(batch); !st) return st;
      disposer.Dispose(std::move(batch));
      batch_blocks = 0;
    }
  }
  if (!batch.empty()) {
    if (auto st = writeBatch(batch); !st) return st;
  }
  if (auto st = markDocumentsOutsideActiveSetDeleted(active); !st) {
    logSkipped("workspace_index.retire_document", "", st.error());
  }
  if (auto st = ReindexStoredPDFAnnotationRelations(); !st) return st;
  return ClearLegacyNoteMindmapRelations();
}

}  // namespace tarnwick::index
