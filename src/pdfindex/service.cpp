/*
 * Keeps one cached index per PDF content hash up to date and answers reads from it. The public
 * reads and OpenDocument go through EnsureDocument first, which accepts the stored index, builds
 * it, or waits for a build of the same hash already running; they then use the hash it returns to
 * find the files or the database. Builds are shared through documentInflight_ under mu_, while
 * each running build has its own mutex and condition variable for its waiters. The engine call
 * counters have a separate lock, statsMu_.
 */
#include "pdfindex/service.h"

#include "core/unicode.h"
#include "filesys/storage_cleanup.h"
#include "pdfindex/cache_prune.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

// These three methods pass straight through to the engine; they exist so that the service can work
// against the PDFRenderer interface.
core::Result<pdfium::DocumentInfo> EngineRenderer::GetDocumentInfo(const std::string& resource_id,
                                                                   const fs::path& file) {
  return engine_->GetDocumentInfo(resource_id, file);
}

core::Result<pdfium::PageText> EngineRenderer::GetPageText(const std::string& resource_id, const fs::path& file,
                                                           int page, int width) {
  return engine_->GetPageText(resource_id, file, page, width);
}

core::Result<pdfium::PageAnalysis> EngineRenderer::AnalyzePage(const std::string& resource_id, const fs::path& file,
                                                                int page) {
  return engine_->AnalyzePage(resource_id, file, page);
}

Config DefaultConfig() { return Config{}; }

// Settings of zero or less are replaced by defaults. The queue is made last because it receives
// this service and may use it, so the renderer and settings have to be in place by then.
Service::Service(std::shared_ptr<PDFRenderer> renderer, Config cfg) : renderer_(std::move(renderer)), cfg_(cfg) {
  if (cfg_.IndexVersion <= 0) cfg_.IndexVersion = kIndexVersion;
  if (cfg_.DPI <= 0) cfg_.DPI = kIndexDPI;
  if (cfg_.MaxTextCacheMB <= 0) cfg_.MaxTextCacheMB = 128;
  queue_ = NewTaskQueue(*this);
}

// The worker may be inside ProcessPage: stop it while every member is still whole.
Service::~Service() { queue_.reset(); }

std::shared_ptr<Service> NewService(std::shared_ptr<PDFRenderer> renderer, Config cfg) {
  return std::make_shared<Service>(std::move(renderer), cfg);
}

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg) {
  return NewService(std::make_shared<EngineRenderer>(std::move(engine)), cfg);
}

// The count is raised before the engine is called, so failed calls are included.
int Service::DocumentInfoCalls() const {
  std::lock_guard lock(statsMu_);
  return documentInfoCalls_;
}

int Service::PageTextCalls() const {
  std::lock_guard lock(statsMu_);
  return pageTextCalls_;
}

// Returns the stored Meta when it still describes this file under the current index version and
// DPI, and has pages. A missing or unreadable manifest also counts as not current, which sends the
// caller to buildDocument to have it written again.
std::optional<Meta> Service::currentMeta(const std::string& hash, const FileStamp& stamp) const {
  auto meta = readMeta(hash);
  if (!meta || !meta->MatchesFile(hash, stamp.Size, stamp.ModifiedTimeNs, cfg_.IndexVersion, cfg_.DPI) ||
      meta->PageCount <= 0) {
    return std::nullopt;
  }
  if (!readManifest(hash)) return std::nullopt;
  return *meta;
}

// Hashes the file, takes the quick way out if the stored index is current, and otherwise lets one
// caller per hash build while the others wait. Two paths with the same content share a hash and so
// a single build.
core::Result<Meta> Service::EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                           const fs::path& file) {
  auto hash = GetPdfHash(file, false);
  if (!hash) return core::Fail(hash.error());
  // Its destructor runs on every return below, failures included, so each path marks the directory
  // as opened and then schedules a prune. It holds references, so it must stay declared after
  // hash, which it then never outlives.
  struct PruneOnReturn {
    Service* s;
    const std::string& id;
    const std::string& hash;
    ~PruneOnReturn() {
      markCacheDirOpened(hash);
      s->scheduleCachePrune(id, hash);
    }
  } prune{this, resource_id, *hash};

  auto stamp = statFile(file);
  if (!stamp) return core::Fail(stamp.error());
  if (auto meta = currentMeta(*hash, *stamp)) return *meta;

  std::shared_ptr<InflightCall> call;
  bool leader = false;
  {
    // Looking up and inserting under one lock is what makes exactly one caller the leader for an
    // entry.
    std::lock_guard lock(mu_);
    auto it = documentInflight_.find(*hash);
    if (it != documentInflight_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<InflightCall>();
      documentInflight_.emplace(*hash, call);
      leader = true;
    }
  }
  if (!leader) return waitForBuild(ctx, call);

  // The leader's work does not watch its context: followers depend on its result. The
  // directory is in use meanwhile, so that no prune removes it under the build.
  core::Result<Meta> result = [&]() -> core::Result<Meta> {
    filesys::StoragePathInUse building(cacheRoot() / *hash);
    // Checked again because an earlier leader may have finished and removed its entry between this
    // caller's first check and its taking the lead; without this the document would be built
    // twice.
    if (auto meta = currentMeta(*hash, *stamp)) return *meta;
    return buildDocument(resource_id, file, *hash, *stamp);
  }();
  {
    // The entry goes before the result is announced. Waiters already hold the call through their
    // shared pointer, while a later caller starts afresh: it finds the new index on disk, or tries
    // again after a failure.
    std::lock_guard lock(mu_);
    auto it = documentInflight_.find(*hash);
    if (it != documentInflight_.end() && it->second == call) documentInflight_.erase(it);
  }
  {
    // The result and done are set under the mutex the waiters test them with, so a waiter that
    // sees done also sees the Meta or the error.
    std::lock_guard lock(call->mu);
    if (result) {
      call->meta = *result;
    } else {
      call->err = result.error();
    }
    call->done = true;
  }
  call->cv.notify_all();
  return result;
}

// Waits until the leader is done or this caller's own context ends; giving up here does not stop
// the build.
core::Result<Meta> Service::waitForBuild(const core::Context& ctx, const std::shared_ptr<InflightCall>& call) {
  // Registered before the lock is taken, since the callback takes it too and may run at once.
  // Taking it there means the wake-up cannot slip in between a waiter's test and its sleep. The
  // callback holds its own pointer to the call.
  const uint64_t cb = ctx.OnCancel([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
  const bool done = call->done;
  // Unlocked before the callback is removed, because a callback running at this moment needs the
  // mutex.
  lock.unlock();
  ctx.RemoveCallback(cb);
  // A finished build wins over a cancelled context: its result is returned even when both have
  // happened.
  if (!done) {
    auto err = ctx.Err();
    return core::Fail(err ? *err : core::MakeError("context canceled", std::string(core::kCancelled)));
  }
  if (call->err) return core::Fail(*call->err);
  return call->meta;
}

// Run by the leader alone. It always asks the engine for the document's information, then either
// keeps the stored index or clears the cache and starts a new one.
core::Result<Meta> Service::buildDocument(const std::string& resource_id, const fs::path& file,
                                          const std::string& hash, const FileStamp& stamp) {
  {
    std::lock_guard lock(statsMu_);
    ++documentInfoCalls_;
  }
  auto info = renderer_->GetDocumentInfo(resource_id, file);
  if (!info) return core::Fail(info.error());

  Meta fresh;
  fresh.IndexVersion = cfg_.IndexVersion;
  fresh.PDFHash = hash;
  fresh.FileSize = stamp.Size;
  fresh.ModifiedTime = stamp.ModifiedTimeNs;
  fresh.PageCount = info->PageCount;
  fresh.DPI = cfg_.DPI;
  fresh.CoordSystem = kCoordSystem;
  fresh.CreatedAt = unixNow();
  fresh.UpdatedAt = fresh.CreatedAt;

  // Reached, for example, when just the manifest was lost: the indexed pages are kept, and the
  // stored Meta is returned so that its creation time lives on.
  if (auto stored = readMeta(hash); stored && stored->Matches(fresh)) {
    // The index is usable as it stands: only the manifest and outline are written again.
    if (auto ok = writeDocumentArtifacts(resource_id, file, &*info, *stored); !ok) return core::Fail(ok.error());
    return *stored;
  }
  // The old cache is cleared before the new Meta is written, so that the Meta cannot vouch for
  // pages of an earlier index. The manifest follows the Meta; a stop between the two leaves no
  // manifest, and currentMeta then refuses the index.
  if (auto ok = resetCache(hash); !ok) return core::Fail(ok.error());
  if (auto ok = writeMeta(fresh); !ok) return core::Fail(ok.error());
  (void)ClearIndexDirty(hash);
  if (auto ok = writeDocumentArtifacts(resource_id, file, &*info, fresh); !ok) return core::Fail(ok.error());
  // The handle is not kept. Opening it here makes a database that cannot be opened fail the build
  // and not the first read.
  auto db = openIndexDB(hash);
  if (!db) return core::Fail(db.error());
  return fresh;
}

core::Status Service::writeDocumentArtifacts(const std::string& resource_id, const fs::path& file,
                                             const pdfium::DocumentInfo* info, const Meta& meta) {
  Manifest m;
  // The engine's resource ID is used unless it is blank; then the caller's is.
  m.ResourceID = info && !core::TrimSpace(info->ResourceID).empty() ? info->ResourceID : resource_id;
  m.Fingerprint = meta.PDFHash;
  m.PDFHash = meta.PDFHash;
  m.PageCount = meta.PageCount;
  // A path ending in a slash has an empty filename, so the last directory is used: "/a/b/" gives
  // "b", "/a/b.pdf" gives "b.pdf".
  m.Title = file.filename().empty() ? file.parent_path().filename().string() : file.filename().string();
  m.CreatedAt = meta.CreatedAt;
  m.UpdatedAt = meta.UpdatedAt;
  m.IndexVersion = meta.IndexVersion;
  m.DPI = meta.DPI;
  m.CoordSystem = meta.CoordSystem;
  if (auto ok = writeManifest(meta.PDFHash, m); !ok) return ok;
  std::vector<OutlineItem> items;
  if (info) {
    for (const auto& b : info->Outline) {
      std::string title(core::TrimSpace(b.Title));
      // Entries with a blank title are dropped, while the others keep their level and page number
      // as given.
      if (title.empty()) continue;
      OutlineItem it;
      it.ID = std::string(core::TrimSpace(b.ID));
      it.Title = std::move(title);
      it.PageNumber = b.PageNumber;
      it.Level = b.Level;
      items.push_back(std::move(it));
    }
  }
  // Written even when there are no entries, so an outline from before does not stay behind.
  return writeOutline(meta.PDFHash, items);
}

core::Result<Meta> Service::OpenDocument(const core::Context& ctx, const std::string& resource_id,
                                         const fs::path& file, int page) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return meta;
  // The queue needs the hash and page count, so it hears of the document only once the index is
  // known to be there.
  queue_->OpenPDF(resource_id, file, meta->PDFHash, page, meta->PageCount);
  return meta;
}

core::Result<Manifest> Service::ReadManifest(const core::Context& ctx, const std::string& resource_id,
                                             const fs::path& file) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  return readManifest(meta->PDFHash);
}

core::Result<std::vector<OutlineItem>> Service::ReadOutline(const core::Context& ctx, const std::string& resource_id,
                                                            const fs::path& file) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  return readOutline(meta->PDFHash);
}

namespace {

// EnsureDocument, open the PDF's database, read one record of it; `partial` receives the
// Meta and the record as far as they were read.
template <class R, class Read>
core::Result<R> readWithDocument(Service& svc, const core::Context& ctx, const std::string& resource_id,
                                 const fs::path& file, R* partial, Read read) {
  // The partial result is copied out twice: first with the Meta alone, so the caller has it even
  // if the database does not open, then after the read whether or not that succeeded. When
  // EnsureDocument fails, partial is left untouched.
  R r;
  auto meta = svc.EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  r.meta = *meta;
  if (partial) *partial = r;
  auto db = openIndexDB(meta->PDFHash);
  if (!db) return core::Fail(db.error());
  auto ok = read(**db, *meta, r);
  if (partial) *partial = r;
  if (!ok) return core::Fail(ok.error());
  return r;
}

}  // namespace

core::Result<Service::IndexStatusResult> Service::IndexStatus(const core::Context& ctx,
                                                              const std::string& resource_id,
                                                              const fs::path& file, IndexStatusResult* partial) {
  return readWithDocument(*this, ctx, resource_id, file, partial,
                          [&](SQLite::Database& db, const Meta& meta, IndexStatusResult& r) {
                            return readIndexStatus(ctx, db, resource_id, meta, r.status);
                          });
}

core::Result<Service::OCRStatusResult> Service::OCRStatus(const core::Context& ctx, const std::string& resource_id,
                                                          const fs::path& file, OCRStatusResult* partial) {
  return readWithDocument(*this, ctx, resource_id, file, partial,
                          [&](SQLite::Database& db, const Meta& meta, OCRStatusResult& r) {
                            return readOCRStatusSummary(ctx, db, resource_id, meta, r.summary);
                          });
}

// Runs the query over the lines indexed so far and reports how many pages are still pending. With
// 3 pages pending the result is marked partial, telling the caller that more hits may come.
core::Result<Service::SearchResult> Service::Search(const core::Context& ctx, const std::string& resource_id,
                                                    const fs::path& file, const std::string& query,
                                                    Meta* meta_out) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  // Handed out before the database is opened, so the caller has the Meta even when the search
  // itself fails.
  if (meta_out) *meta_out = *meta;
  auto db = openIndexDB(meta->PDFHash);
  if (!db) return core::Fail(db.error());

  SearchResult r;
  r.meta = *meta;
  auto fts = searchLines(ctx, **db, query);
  if (!fts) return core::Fail(fts.error());
  auto pending = countPendingPages(ctx, **db, meta->PageCount);
  if (!pending) return core::Fail(pending.error());
  r.hits = std::move(*fts);
  r.pendingPages = *pending;
  r.partial = *pending > 0;
  return r;
}

}  // namespace tarnwick::pdfindex
