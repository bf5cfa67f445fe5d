#include "index/workspace_rebuild.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "index/calendar_relations.h"
#include "index/pdf_relations.h"
#include "index/document_relations.h"
#include "index/workspace_index.h"
#include "observability/logger.h"
#include "runtimeflags/flags.h"

namespace tarnwick::index {

namespace {

// The families added by modules above the index, by name in the order added.
std::mutex g_families_mu;  // guards g_families; a rebuild runs a copy, outside it
std::vector<std::pair<std::string, std::function<core::Status()>>> g_families;

core::Status rebuildAddedFamilies() {
  std::vector<std::pair<std::string, std::function<core::Status()>>> families;
  {
    std::lock_guard lock(g_families_mu);
    families = g_families;
  }
  for (const auto& [name, rebuild] : families) {
    if (auto st = rebuild(); !st) return st;
  }
  return {};
}


// The nice value of a rebuild's reader threads while requests are served beside it.
constexpr int kYieldingNice = 10;

// A batch ends at whichever comes first; the connection is held while a batch is written,
// so saves made meanwhile wait for at most one batch.
constexpr std::size_t kBatchDocuments = 256;
constexpr std::size_t kBatchBlocks = 20'000;

// Set to stop a running rebuild at its next document (shutdown); cleared as the database
// opens.
std::atomic<bool> g_stop{false};

// How the last rebuild stands, for the index status. Guarded by g_status_mu; the progress
// counter is bumped without it.
std::mutex g_status_mu;
IndexBuildStatus g_status;
std::atomic<std::size_t> g_indexed{0};
// A rebuild finished since the database opened.
std::atomic<bool> g_completed{false};

core::Error stopped() { return core::MakeError("index rebuild stopped", std::string(core::kCancelled)); }

void logSkipped(const char* action, const std::string& id, const core::Error& err) {
  observability::Warn(core::Context::Background(), "index", action, "finish",
                      observability::FieldsWithError(
                          {{"resourceType", core::Json("note")}, {"resourceId", core::Json(id)}}, err),
                      "重建索引时跳过失败的文档");
}

using Prepared = std::shared_ptr<PreparedDocumentIndex>;

// One listed document as the reader hands it over: passed over (its stored rows are
// current), or prepared with the record to store once its rows are written.
struct ListedRead {
  uint64_t read_at = 0;  // documentWriteEpoch() before the document was looked at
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
  // `yield`: the threads run at a lower priority, so that requests served meanwhile come
  // first (the writer keeps its own, since saves wait for the connection it holds).
  DocumentReader(const std::vector<std::string>& ids, std::size_t threads, std::size_t window,
                 RelationLookups& lookups, const std::optional<std::string>& catalog_digest,
                 const UnchangedDocuments* unchanged, bool yield)
      : ids_(ids), window_(window), lookups_(lookups), catalog_digest_(catalog_digest), unchanged_(unchanged),
        yield_(yield),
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
    if (yield_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kYieldingNice);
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
      const uint64_t read_at = documentWriteEpoch();
      if (g_stop.load()) {
        prepared.prepared = core::Fail(stopped());
      } else {
        if (unchanged_) prepared.unchanged = unchanged_->Check(ids_[i], lookups_);
        if (!prepared.unchanged) prepared = readAndPrepare(ids_[i], lookups_, catalog_digest_);
      }
      prepared.read_at = read_at;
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
  const bool yield_;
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

// A batch of prepared documents, each with the record to store once its rows are written
// and the point its read started from.
struct Batch {
  std::vector<Prepared> docs;
  std::vector<std::optional<DocumentIndexStateRecord>> records;
  std::vector<uint64_t> read_at;
  std::size_t blocks = 0;
};

// One attempt at the batch in one transaction: the index of the document that failed, if
// one did (nothing of the batch is then kept), or the failure of the database itself.
// `skip` marks documents already found failing. No savepoint per document: inside one,
// every statement's own journal is cut back by walking the savepoint's whole journal,
// which made a large document's write grow with the square of its blocks.
core::Result<std::optional<std::size_t>> writeBatchOnce(const IndexLease& lease, const Batch& batch,
                                                        const std::vector<bool>& skip) {
  // The rows are derived from the files again by the next start, so the commit need not
  // wait for the disk.
  auto tx = WriteTransaction::Begin(lease, CommitFlush::kWithTheLog);
  if (!tx) return core::Fail(tx.error());
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    const std::string& id = preparedDocumentID(*batch.docs[i]);
    // A save wrote this document's rows after it was read here: those rows are the newer.
    if (skip[i] || documentWrittenSince(lease, id, batch.read_at[i])) continue;
    auto st = reindexPreparedTx(lease, *batch.docs[i]);
    // Last, so that the triggers of the row writes above do not remove it again.
    if (st && batch.records[i]) st = saveDocumentIndexStateTx(lease, *batch.records[i]);
    if (!st) {
      dropIndexedStates(lease);
      forgetIndexedState(lease, id);
      logSkipped("workspace_index.reindex_document", id, st.error());
      noteDocumentIndexed(id, false);
      return std::optional<std::size_t>(i);
    }
  }
  if (auto st = tx->Commit(); !st) {
    dropIndexedStates(lease);
    return core::Fail(st.error());
  }
  commitIndexedStates(lease);
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    if (!skip[i]) noteDocumentIndexed(preparedDocumentID(*batch.docs[i]), true);
  }
  return std::optional<std::size_t>();
}

// Writes the batch in one transaction. A document that fails is logged and left out, and
// the batch is written again without it; failures are rare, so this costs less than
// guarding every document on its own.
core::Status writeBatch(const Batch& batch) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  std::vector<bool> skip(batch.docs.size(), false);
  while (true) {
    auto failed = writeBatchOnce(*lease, batch, skip);
    if (!failed) return core::Fail(failed.error());
    if (!*failed) return {};
    skip[**failed] = true;
  }
}

// A document passed over: its stored rows' fingerprint, and when it was looked at.
struct PassedOver {
  std::string id;
  DocumentRowsFingerprint fingerprint;
  uint64_t read_at = 0;
};

// Re-indexes the listed documents in list order; with `unchanged`, documents whose record
// says their rows are current are passed over and returned with their fingerprints.
core::Result<std::vector<PassedOver>> reindexListedDocuments(
    const std::vector<std::string>& ids, RelationLookups& lookups, const std::optional<std::string>& catalog_digest,
    const UnchangedDocuments* unchanged, bool yield) {
  std::vector<PassedOver> passed;
  Batch batch;
  // Documents are read without the connection held: reading takes document locks that a
  // transaction's writer may hold while it waits for the index.
  BatchDisposer disposer;  // outlives the reader, whose slots it may free last
  DocumentReader reader(ids, std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4),
                        kBatchDocuments * 2, lookups, catalog_digest, unchanged, yield);
  std::size_t in_batch = 0;  // listed documents the batch stands for, unreadable ones included
  auto flush = [&]() -> core::Status {
    if (!batch.docs.empty()) {
      if (auto st = writeBatch(batch); !st) return st;
      disposer.Dispose(std::move(batch.docs));
      batch = Batch{};
    }
    g_indexed += in_batch;
    in_batch = 0;
    return {};
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (g_stop.load()) return core::Fail(stopped());
    ListedRead read = reader.Take(i);
    if (read.unchanged) {
      passed.push_back({ids[i], std::move(*read.unchanged), read.read_at});
      ++g_indexed;
      continue;
    }
    ++in_batch;
    if (!read.prepared) continue;  // unreadable: its rows stay, and it is not retired
    batch.blocks += preparedBlockCount(**read.prepared);
    batch.docs.push_back(std::move(*read.prepared));
    batch.records.push_back(std::move(read.record));
    batch.read_at.push_back(read.read_at);
    if (batch.docs.size() >= kBatchDocuments || batch.blocks >= kBatchBlocks) {
      if (auto st = flush(); !st) return core::Fail(st.error());
    }
  }
  if (auto st = flush(); !st) return core::Fail(st.error());
  return passed;
}

core::Status reindexWorkspace(bool pass_over_unchanged, bool yield) {
  if (!IndexOpen()) return core::Fail(notInitialized());
  const uint64_t listed_at = documentWriteEpoch();
  std::set<std::string> active;
  std::vector<std::string> ids;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    std::string id(core::TrimSpace(s.ID));
    if (id.empty()) continue;
    active.insert(id);
    ids.push_back(std::move(id));
  }
  {
    std::lock_guard lock(g_status_mu);
    g_status.total = ids.size();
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
  auto passed = reindexListedDocuments(ids, lookups, catalog_digest, unchanged ? &*unchanged : nullptr, yield);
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
      intact = std::all_of(passed->begin(), passed->end(), [&](const PassedOver& p) { return recorded->contains(p.id); });
      if (intact) {
        for (const PassedOver& p : *passed) {
          if (!documentWrittenSince(*lease, p.id, p.read_at)) adoptIndexedState(*lease, p.id, p.fingerprint);
        }
      }
    }
    if (!intact) {
      g_indexed = 0;
      if (auto again = reindexListedDocuments(ids, lookups, catalog_digest, nullptr, yield); !again) {
        return core::Fail(again.error());
      }
    }
  }
  if (g_stop.load()) return core::Fail(stopped());
  if (auto st = markDocumentsOutsideActiveSetDeleted(active, listed_at); !st) {
    logSkipped("workspace_index.retire_document", "", st.error());
  }
  if (auto st = ReindexStoredPDFAnnotationRelations(); !st) return st;
  if (auto st = ReindexStoredCalendarRelations(); !st) return st;
  if (auto st = ClearLegacyNoteMindmapRelations(); !st) return st;
  return rebuildAddedFamilies();
}

}  // namespace

namespace {

// Runs one rebuild with the status saying so.
core::Status tracked(bool pass_over_unchanged, bool yield) {
  {
    std::lock_guard lock(g_status_mu);
    g_status = IndexBuildStatus{IndexBuildStatus::State::kBuilding, 0, 0, {}};
  }
  g_indexed = 0;
  core::Status st = reindexWorkspace(pass_over_unchanged, yield);
  std::lock_guard lock(g_status_mu);
  g_status.state = st ? IndexBuildStatus::State::kReady : IndexBuildStatus::State::kFailed;
  if (!st) g_status.error = st.error().message;
  if (st) g_completed = true;
  return st;
}

}  // namespace

core::Status ReindexWorkspaceRelations() { return tracked(false, false); }

core::Status ReindexWorkspaceRelationsAtStartup(bool beside_requests) { return tracked(true, beside_requests); }

void StopWorkspaceRebuild() { g_stop = true; }

void ResetIndexBuildStatus(IndexBuildStatus::State state) {
  std::lock_guard lock(g_status_mu);
  g_status = IndexBuildStatus{state, 0, 0, {}};
  g_completed = false;
  g_stop = false;
}

bool IndexRowsCurrent() { return g_completed.load() && IndexOpen() && !runtimeflags::DisableIndex(); }

IndexBuildStatus CurrentIndexBuildStatus() {
  std::lock_guard lock(g_status_mu);
  IndexBuildStatus out = g_status;
  out.indexed = std::min(g_indexed.load(), out.total);
  return out;
}

void AddRelationFamilyRebuild(std::string_view name, std::function<core::Status()> rebuild) {
  std::lock_guard lock(g_families_mu);
  for (auto& [n, r] : g_families) {
    if (n == name) {
      r = std::move(rebuild);
      return;
    }
  }
  g_families.emplace_back(std::string(name), std::move(rebuild));
}

}  // namespace tarnwick::index
