/*
 * Answers page questions about PDF files (document information, page text, rendered pages, page
 * analysis) from a disk cache where it can and from engine processes where it must. Each question
 * checks the source, derives a key from the file's identity, tries the cache, and on a miss runs
 * an operation through withDocument, which borrows a session: one engine with one open document.
 * Sessions live in a map under poolMu, are reused while idle, and are closed in two steps, taken
 * out under the lock and finished outside it. Results are written back to the cache, whose prunes
 * drop the oldest files first.
 */
#include "pdfium/service.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "pdfcache/cache.h"

namespace tarnwick::pdfium {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upper bound handed to the pool when a session asks it for an engine.
constexpr auto kInstanceWait = 45s;
// Least time between two background prunes of the whole cache; a request inside it is dropped, not
// queued.
constexpr auto kPrunePeriod = 5min;
// Fourteen days, counted from a file's last write time. Cache hits refresh that time through
// touch, so only files that go unused this long expire.
constexpr auto kCacheMaxAge = std::chrono::hours(24 * 14);

// An empty file yields an empty string, not nullopt; callers that need content must check for it,
// as the rendered page reader does.
std::optional<std::string> readWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Marks a cache file as just used, so that the prunes keep it longest.
void touch(const fs::path& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }

// Gives freed memory back to the system.
void reclaimMemory() { ::malloc_trim(0); }

// Trims the heap after a large page, at most once in about two seconds for the whole process,
// since the statics are shared by all services. A page of 2000 by 3000 is exactly 6000000 pixels
// and counts as large; the product is taken in 64 bits so that it cannot overflow an int.
void maybeFreeRenderedPageMemory(const RenderedPage* page) {
  if (!page || static_cast<int64_t>(page->Width) * page->Height < 6000000) return;
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mu
  {
    // The lock covers only the time check. The trim runs after it, so other renders do not queue
    // behind it.
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (last && now - *last <= 2s) return;
    last = now;
  }
  reclaimMemory();
}

// Any doubt about an entry makes it a miss: unreadable text, bad JSON, no pages or another version
// string. Changing the version constant is therefore enough to retire old entries.
std::optional<DocumentInfo> readInfoCache(const fs::path& path, const char* version) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  auto j = core::ParseJSON(*text);
  if (!j) return std::nullopt;
  auto info = DocumentInfoFromJSON(*j);
  if (!info || info->PageCount <= 0 || info->CacheVersion != version) return std::nullopt;
  touch(path);
  return info;
}

}  // namespace

// ---- paths and keys ----

core::Result<std::string> pdfSourceCacheKey(std::string_view resource_id, const fs::path& file) {
  // The key holds the file's size and modification time, so an edited file gets a new key and its
  // old entries are simply no longer looked up. Size 2048 and a time of 12 s and 5 ns end the key
  // with -2048-12000000005. A file that cannot be examined has no key.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return core::Fail(core::FileError("stat", file, errno));
  // Spellings of one path must give one hash: /a/./b/ becomes /a/b/ and then /a/b. The work is on
  // the text only, so symbolic links are not followed and a relative path stays relative.
  std::string cleaned = file.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::string id = sanitizeCachePart(resource_id);
  if (id.empty()) id = "pdf";
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}-{}-{}-{}", id, core::SHA256Hex(cleaned).substr(0, 16), static_cast<int64_t>(st.st_size),
                     mtime_ns);
}

fs::path pdfiumCacheRoot() { return pdfcache::CacheDir() / "pdfium"; }

// Full and fast entries live in separate directories, so that writing an entry without an outline
// never replaces one that has it.
fs::path documentInfoCachePath(const std::string& key) { return pdfiumCacheRoot() / "documents" / (key + ".json"); }

fs::path fastDocumentInfoCachePath(const std::string& key) {
  return pdfiumCacheRoot() / "documents-fast" / (key + ".json");
}

// Both files share one stem and differ only in the extension; the rendered page prune relies on
// this to find the data from the metadata. Page 3 at width 1440 gives names ending in
// -p3-w1440.json and -p3-w1440.bin.
RenderedPageCachePaths renderedPageCachePaths(const std::string& key, int page, int width) {
  const fs::path dir = pdfiumCacheRoot() / "pages" / "v2" / key;
  const std::string name = fmt::format("v2-{}-p{}-w{}", key, page, width);
  return {dir / (name + ".json"), dir / (name + ".bin")};
}

// The version is a directory level here, so entries of different versions never share a path.
fs::path pageAnalysisCachePath(const std::string& key, int page) {
  return pdfiumCacheRoot() / "analysis" / kPageAnalysisCacheVersion / key / fmt::format("p{}.json", page);
}

// ---- service ----

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(); }

// Sessions go before the pool. Their engines are dropped without the orderly document close that
// finishClosing does, and descriptors are closed only where one was opened.
Service::~Service() {
  std::lock_guard lock(poolMu);
  for (auto& [key, list] : documents) {
    for (auto& s : list) {
      if (s->file >= 0) ::close(s->file);
      s->instance.reset();
    }
  }
  documents.clear();
  pool.reset();
}

// Runs op on a borrowed session and returns its result. The engine reference is valid only during
// op. An op must not call back into withDocument: with a budget of one open document, the inner
// call would wait for the session that the outer one holds.
template <class T>
core::Result<T> Service::withDocument(const std::string& resource_id, const fs::path& file,
                                      const std::function<core::Result<T>(EngineInstance&)>& op) {
  auto key = pdfSourceCacheKey(resource_id, file);
  if (!key) return core::Fail(key.error());
  // An engine that ended while idle (killed from outside, say) can still look alive when a
  // request is given to it; the request then finds it gone before it took anything in, and
  // goes once more to another engine: renders and the other reads change nothing. A request
  // that ends its engine itself is answered with that failure.
  for (int attempt = 0;; ++attempt) {
    // Loading the document can meet a dead engine too, so an unread failure here also earns the
    // one second try.
    auto session = acquireDocumentSession(resource_id, file.string(), *key);
    if (!session) {
      if (attempt == 0 && session.error().Has(engine::kUnreadCode)) continue;
      return core::Fail(session.error());
    }
    // The session goes back on every way out, a thrown one included.
    struct Release {
      Service* svc;
      Session* s;
      ~Release() { svc->releaseDocumentSession(s); }
    } release{this, *session};
    EngineInstance& engine = *(*session)->instance;
    // Taken before op runs: if the count has moved afterwards, the engine answered something
    // during this request, and the failure is not one of an engine that was already gone.
    const uint64_t answered = engine.Answers();
    auto r = op(engine);
    // A second try needs all of these: a failed first attempt, no answer during it, a dead engine
    // and the unread code. Leaving the loop body then runs the release, which closes the dead
    // session before the next attempt acquires one. The second attempt returns whatever comes, so
    // the loop ends.
    if (r || attempt > 0 || engine.Answers() != answered || !engine.Dead() ||
        !r.error().Has(engine::kUnreadCode)) {
      return r;
    }
  }
}

// Creates the pool on first need and again after releasePoolIfNoDocuments dropped it. The caller
// holds poolMu and must call this again after each time it let go of that lock.
core::Status Service::ensurePoolLocked() {
  if (pool) return {};
  auto p = EnginePool::Create(engineSettings);
  if (!p) return core::Fail(EngineUnavailable(p.error()));
  pool = std::move(*p);
  return {};
}

int Service::listedSessionsLocked() const {
  int n = 0;
  for (const auto& [k, list] : documents) n += static_cast<int>(list.size());
  return n;
}

// Sessions being closed still hold an engine, so they count against the budget until finishClosing
// is done with them.
int Service::totalSessionsLocked() const { return listedSessionsLocked() + closing; }

// Two limits apply: at most three sessions for one document, and MaxOpenDocuments over all. With a
// maximum of 2, a document with one session gets a second only if nothing else is listed or
// closing.
bool Service::roomLocked(const std::string& key) const {
  auto it = documents.find(key);
  const int mine = it == documents.end() ? 0 : static_cast<int>(it->second.size());
  return mine < std::min(budget.MaxOpenDocuments, 3) && totalSessionsLocked() < budget.MaxOpenDocuments;
}

// Hands out a session marked in use, which the caller must give back through
// releaseDocumentSession. It prefers an idle session of the same key, then opens a new one if the
// budget has room, and otherwise waits. The session stays owned by the map; the returned pointer
// is borrowed.
core::Result<Service::Session*> Service::acquireDocumentSession(const std::string& resource_id,
                                                                const std::string& file, const std::string& key) {
  std::unique_lock lock(poolMu);
  // The budget may have been replaced since the last call, and the counts below need normalized
  // values.
  budget = normalizeMemoryBudgetConfig(budget);
  if (auto st = ensurePoolLocked(); !st) return core::Fail(st.error());
  Closing to_close;
  enforceDocumentSessionBudgetLocked(key, Clock::now(), to_close);
  while (true) {
    if (!to_close.empty()) {
      // Closing can take an engine up to its close deadline: never under poolMu.
      lock.unlock();
      finishClosing(to_close);
      lock.lock();
      // While the lock was open, a sweep may have found no documents and detached the pool, so it
      // is checked anew.
      if (auto st = ensurePoolLocked(); !st) return core::Fail(st.error());
    }
    if (auto it = documents.find(key); it != documents.end()) {
      // An idle session whose engine ended meanwhile is closed, not handed out.
      std::vector<Session*> ended;
      for (auto& s : it->second) {
        // The inUse test must come first: a reserved session has no engine yet, and it is always
        // in use.
        if (!s->inUse && !s->instance->CheckAlive()) ended.push_back(s.get());
      }
      for (Session* s : ended) closeDocumentSessionLocked(s, to_close);
    }
    // Looked up again, because closing the last ended session erases the key's list from the map.
    if (auto it = documents.find(key); it != documents.end()) {
      for (auto& s : it->second) {
        if (!s->inUse) {
          s->inUse = true;
          s->lastUsed = Clock::now();
          // The chosen session is already marked in use, so nobody can take or close it while the
          // lock is open.
          if (!to_close.empty()) {
            lock.unlock();
            finishClosing(to_close);
          }
          return s.get();
        }
      }
    }
    bool room = roomLocked(key);
    if (!room) {
      enforceDocumentSessionBudgetLocked(key, Clock::now(), to_close);
      // Sessions just taken out still count until they are closed: close them first.
      if (!to_close.empty()) continue;
      room = roomLocked(key);
    }
    if (room) {
      // The slot is reserved under the lock by a session that is listed in use and has
      // no engine yet; the engine is taken and the document loaded outside the lock.
      auto reserved = std::make_unique<Session>();
      reserved->resourceID = resource_id;
      reserved->filePath = file;
      reserved->sourceKey = key;
      reserved->inUse = true;
      reserved->lastUsed = Clock::now();
      // The session keeps its own share of the pool, so its engine can go back there even after
      // the service has let go of that pool.
      reserved->pool = pool;
      Session* raw = reserved.get();
      documents[key].push_back(std::move(reserved));
      lock.unlock();
      if (!to_close.empty()) finishClosing(to_close);
      auto opened = openDocumentSession(*raw->pool, file);
      // The engine and descriptor are stored under the lock, because other threads walk the listed
      // sessions.
      lock.lock();
      if (!opened) {
        // The slot goes back; the engine, when one was taken, went back already (a hung
        // one stopped, so that the pool starts another).
        detachSessionLocked(raw);
        poolCond.notify_all();
        return core::Fail(opened.error());
      }
      raw->instance = std::move(opened->instance);
      raw->file = opened->fd;
      raw->lastUsed = Clock::now();
      return raw;
    }
    // Reached only with nothing left to close. Releases and finished closings wake it; the loop
    // then checks everything again, so a needless wakeup does no harm. The wait itself has no time
    // limit.
    poolCond.wait(lock);
    if (auto st = ensurePoolLocked(); !st) return core::Fail(st.error());
  }
}

// On success the caller owns both the engine and the open descriptor. On each failure the engine
// has gone back to the pool and the descriptor is closed, so the caller has only its slot to undo.
core::Result<Service::OpenedDocument> Service::openDocumentSession(EnginePool& from, const std::string& file) {
  auto inst = from.Take(kInstanceWait);
  if (!inst) return core::Fail(inst.error());
  // Close-on-exec keeps the descriptor out of programs that this process starts later.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because giving the engine back may change errno before the message is built.
    const int err = errno;
    from.Give(std::move(*inst));
    return core::Fail(core::FileError("open", file, err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    from.Give(std::move(*inst));
    return core::Fail(core::FileError("stat", file, err));
  }
  // The size comes from the open descriptor, not from the path, so it belongs to the very file
  // that the engine reads. An unread failure is passed on unwrapped; withDocument looks for that
  // code to decide on its second try.
  if (auto loaded = (*inst)->OpenDocument(fd, st.st_size); !loaded) {
    ::close(fd);
    // An engine stopped for not answering is dead, and Give ends it.
    const bool dead = (*inst)->Dead();
    from.Give(std::move(*inst));
    return core::Fail(dead && !loaded.error().Has(engine::kUnreadCode) ? core::Wrap(loaded.error(), "load pdf")
                                                                        : loaded.error());
  }
  return OpenedDocument{std::move(*inst), fd};
}

// Moves ownership out of the map; null means the session was not listed. It touches neither the
// closing count nor the engine, so a caller that drops the result destroys the session there and
// then, which suits a reservation whose opening failed.
std::unique_ptr<Service::Session> Service::detachSessionLocked(Session* s) {
  auto it = documents.find(s->sourceKey);
  if (it == documents.end()) return nullptr;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == s; });
  if (pos == list.end()) return nullptr;
  std::unique_ptr<Session> owned = std::move(*pos);
  list.erase(pos);
  // No empty list may stay behind: releasePoolIfNoDocuments takes an empty map as the sign that no
  // session is listed.
  if (list.empty()) documents.erase(it);
  return owned;
}

// First half of a close. The session leaves the map but goes on counting in closing, so what is
// put in out must reach finishClosing, or its place in the budget is never freed.
void Service::closeDocumentSessionLocked(Session* s, Closing& out) {
  auto owned = detachSessionLocked(s);
  if (!owned) return;
  ++closing;
  out.push_back(std::move(owned));
}

// Second half of a close. It must be called without poolMu, since it takes that lock itself at the
// end and the engine work before may be slow. Only after that work does the budget see the places
// as free.
void Service::finishClosing(Closing& sessions) {
  if (sessions.empty()) return;
  for (auto& s : sessions) {
    // Within the close deadline; an engine that misses it is stopped.
    if (s->instance && !s->instance->Dead()) (void)s->instance->CloseDocument();
    if (s->file >= 0) ::close(s->file);
    s->file = -1;
    // The engine goes back to the pool it came from, which ends it when that pool has
    // been closed meanwhile.
    if (s->pool) s->pool->Give(std::move(s->instance));
    s->instance.reset();
  }
  // Counted before the list is emptied, so that exactly what closeDocumentSessionLocked added is
  // taken off.
  const int n = static_cast<int>(sessions.size());
  sessions.clear();
  std::lock_guard lock(poolMu);
  closing -= n;
  poolCond.notify_all();
}

void Service::closeExpiredDocumentSessionsLocked(Clock::time_point now, Closing& out) {
  // A timeout of zero or less switches expiry off.
  if (budget.DocumentSessionTimeoutSec <= 0) return;
  const auto timeout = std::chrono::seconds(budget.DocumentSessionTimeoutSec);
  // Candidates are gathered first and closed afterwards, because closing erases from the very
  // lists and map that the loop walks.
  std::vector<Session*> expired;
  for (auto& [k, list] : documents) {
    for (auto& s : list) {
      if (!s->inUse && now - s->lastUsed >= timeout) expired.push_back(s.get());
    }
  }
  for (Session* s : expired) closeDocumentSessionLocked(s, out);
}

// Asking for one document gives up the idle sessions of all others, whatever their age; sessions
// in use are left alone.
void Service::closeIdleDocumentSessionsExceptLocked(const std::string& key, Closing& out) {
  std::vector<Session*> idle;
  for (auto& [k, list] : documents) {
    if (k == key) continue;
    for (auto& s : list) {
      if (!s->inUse) idle.push_back(s.get());
    }
  }
  for (Session* s : idle) closeDocumentSessionLocked(s, out);
}

// Makes place for one more session by closing the one idle longest, until the listed count is
// below the maximum. With a maximum of 2 and two idle sessions of the requested document, the
// older one goes and the other stays.
void Service::closeLeastRecentlyUsedDocumentSessionsLocked(const std::string& key, Closing& out) {
  // Counts the listed sessions: one taken out here is as good as closed for this rule.
  while (listedSessionsLocked() >= budget.MaxOpenDocuments) {
    Session* pick = nullptr;
    for (auto& [k, list] : documents) {
      // The requested document keeps its last session, since closing it would only force the same
      // file to be loaded again.
      if (k == key && list.size() <= 1) continue;
      for (auto& s : list) {
        if (s->inUse) continue;
        if (!pick || s->lastUsed < pick->lastUsed) pick = s.get();
      }
    }
    // All that remains is in use or kept, so the count may still be at the limit; the acquiring
    // caller then waits.
    if (!pick) return;
    closeDocumentSessionLocked(pick, out);
  }
}

// Expiry comes first and spares no key, so even an idle session of the requested document goes
// when its time is up. The last step then finds only idle sessions of that document.
void Service::enforceDocumentSessionBudgetLocked(const std::string& key, Clock::time_point now, Closing& out) {
  closeExpiredDocumentSessionsLocked(now, out);
  closeIdleDocumentSessionsExceptLocked(key, out);
  closeLeastRecentlyUsedDocumentSessionsLocked(key, out);
}

// Makes the session available again and wakes the waiting callers. A session with a dead engine is
// closed instead. The first release with a timeout set also starts the chain of sweeps that later
// closes idle sessions.
void Service::releaseDocumentSession(Session* s) {
  if (!s) return;
  bool start_sweep = false;
  int timeout = 0;
  Closing to_close;
  {
    std::lock_guard lock(poolMu);
    budget = normalizeMemoryBudgetConfig(budget);
    s->inUse = false;
    s->lastUsed = Clock::now();
    // An engine that died serves no one again: its session goes now.
    if (!s->instance || s->instance->Dead()) closeDocumentSessionLocked(s, to_close);
    timeout = budget.DocumentSessionTimeoutSec;
    // The flag keeps one chain of sweeps at a time; it is cleared, under the same lock, by the
    // sweep that finds no idle session left.
    if (timeout > 0 && !idleCleanupRunning) {
      idleCleanupRunning = true;
      start_sweep = true;
    }
    poolCond.notify_all();
  }
  finishClosing(to_close);
  if (start_sweep) {
    // A weak reference, so that a sleeping sweep does not keep the service alive; if the service
    // is gone on waking, nothing happens.
    std::weak_ptr<Service> self = weak_from_this();
    std::thread([self, timeout] {
      std::this_thread::sleep_for(std::chrono::seconds(timeout));
      if (auto svc = self.lock()) svc->closeExpiredDocumentSessionsAfter(std::chrono::seconds(timeout));
    }).detach();
  }
}

// One sweep, which starts the next while idle sessions remain. The wait d is fixed when the chain
// starts, while expiry follows the current budget. With 60 s for both, a session released 10 s
// into a wait has been idle 50 s at the next sweep and stays until the one after.
void Service::closeExpiredDocumentSessionsAfter(std::chrono::seconds d) {
  bool again = false;
  Closing to_close;
  {
    std::lock_guard lock(poolMu);
    closeExpiredDocumentSessionsLocked(Clock::now(), to_close);
    // Sessions in use do not keep the chain going: their release starts a new one.
    for (auto& [k, list] : documents) {
      for (auto& s : list) again = again || !s->inUse;
    }
    if (!again) idleCleanupRunning = false;
    poolCond.notify_all();
  }
  finishClosing(to_close);
  if (again) {
    std::weak_ptr<Service> self = weak_from_this();
    std::thread([self, d] {
      std::this_thread::sleep_for(d);
      if (auto svc = self.lock()) svc->closeExpiredDocumentSessionsAfter(d);
    }).detach();
  }
  releasePoolIfNoDocuments();
}

// Lets the engines go once no session is listed. A reservation counts as listed, so the pool is
// not taken away from a document that is being opened. The next acquisition creates a new pool.
void Service::releasePoolIfNoDocuments() {
  std::lock_guard lock(poolMu);
  if (!documents.empty() || !pool) return;
  std::shared_ptr<EnginePool> detached = std::move(pool);
  poolCond.notify_all();
  // Ends only idle engines, which hold no document; engines still out (a session
  // being closed) are ended when they come back.
  (void)detached->Close();
}

// An empty key or resource_id matches everything; when both are given, both must match. Matching
// sessions in use are left alone and reported by the result, so that the caller can try again.
bool Service::closeDocumentSessionsLocked(const std::string& key, const std::string& resource_id, Closing& out) {
  bool busy = false;
  std::vector<Session*> idle;
  for (auto& [k, list] : documents) {
    if (!key.empty() && k != key) continue;
    for (auto& s : list) {
      if (!resource_id.empty() && s->resourceID != resource_id) continue;
      if (s->inUse) {
        busy = true;
      } else {
        idle.push_back(s.get());
      }
    }
  }
  for (Session* s : idle) closeDocumentSessionLocked(s, out);
  poolCond.notify_all();
  return busy;
}

// Returns at once and closes the matching sessions in the background. Busy ones are tried up to 20
// times with 100 ms between, about two seconds plus the closing time; a session still in use after
// that stays open.
void Service::ReleaseDocument(const std::string& resource_id, const fs::path& file) {
  std::string key;
  if (auto k = pdfSourceCacheKey(resource_id, file)) key = *k;  // a missing file matches every source
  {
    // Counted before the thread starts, so that a wait begun right after this call already sees
    // the release.
    std::lock_guard lock(releaseMu);
    ++releasesRunning;
  }
  // A strong reference, unlike the sweeps: the service must outlive the release and its final
  // notification.
  std::thread([self = shared_from_this(), key, resource_id] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      bool busy;
      Closing to_close;
      {
        std::lock_guard lock(self->poolMu);
        busy = self->closeDocumentSessionsLocked(key, resource_id, to_close);
      }
      self->finishClosing(to_close);
      if (!busy) break;
      std::this_thread::sleep_for(100ms);
    }
    self->releasePoolIfNoDocuments();
    reclaimMemory();
    std::lock_guard lock(self->releaseMu);
    --self->releasesRunning;
    self->releaseCond.notify_all();
  }).detach();
}

// Creates only the pool, ahead of the first request; no document is opened. A service that is gone
// before the thread runs is left alone.
void Service::WarmUp() {
  std::weak_ptr<Service> self = weak_from_this();
  std::thread([self] {
    if (auto svc = self.lock()) {
      std::lock_guard lock(svc->poolMu);
      (void)svc->ensurePoolLocked();  // a failure is tried again by the next acquisition
    }
  }).detach();
}

// ---- document information ----

core::Result<DocumentInfo> Service::GetDocumentInfo(const std::string& resource_id, const fs::path& file) {
  return getDocumentInfo(resource_id, file, true);
}

core::Result<DocumentInfo> Service::GetDocumentInfoFast(const std::string& resource_id, const fs::path& file) {
  return getDocumentInfo(resource_id, file, false);
}

// A fast request accepts a full entry, which holds all it needs and more, but a full request never
// accepts a fast one, since that has no outline.
core::Result<DocumentInfo> Service::getDocumentInfo(const std::string& resource_id, const fs::path& file,
                                                    bool with_outline) {
  // Checked before the cache, so that a source over the budget is refused even when an answer is
  // on disk.
  if (auto st = checkPDFSourceBudget(file); !st) return core::Fail(st.error());
  auto key = pdfSourceCacheKey(resource_id, file);
  if (key) {
    if (auto hit = readInfoCache(documentInfoCachePath(*key), kFullInfoVersion)) return *hit;
    if (!with_outline) {
      if (auto hit = readInfoCache(fastDocumentInfoCachePath(*key), kFastInfoVersion)) return *hit;
    }
  }
  auto info = withDocument<DocumentInfo>(resource_id, file, [&](EngineInstance& engine) -> core::Result<DocumentInfo> {
    // The first page supplies the default size for the whole document, along with the page count.
    auto g = engine.Geometry(0);
    if (!g) return core::Fail(g.error());
    if (g->PageCount <= 0) return core::Fail("pdf has no pages");
    DocumentInfo out;
    out.ResourceID = resource_id;
    out.PageCount = g->PageCount;
    out.DefaultWidth = g->Width;
    out.DefaultHeight = g->Height;
    out.CacheVersion = with_outline ? kFullInfoVersion : kFastInfoVersion;
    if (with_outline) {
      auto marks = engine.Bookmarks();
      // A broken bookmark tree leaves the outline empty; an engine that died fails the
      // call, so that no outline-less entry is cached for a document that has one.
      if (!marks && engine.Dead()) return core::Fail(marks.error());
      // Counts every bookmark, so that the IDs stay unique and follow the order of the outline,
      // whatever the titles are.
      int n = 0;
      for (const auto& b : marks ? *marks : std::vector<RawBookmark>{}) {
        ++n;
        OutlineItem item;
        item.ID = fmt::format("pdf-outline-bookmark-{}", n);
        item.Title = cleanOutlineTitle(b.Title, n);
        if (b.PageIndex) {
          // The engine counts pages from 0 and callers from 1: index 4 becomes page 5. In a
          // document of four pages that target is out of range, and the item keeps its title
          // without a page number.
          const int p = *b.PageIndex + 1;
          if (p >= 1 && (out.PageCount <= 0 || p <= out.PageCount)) item.PageNumber = p;
        }
        item.Level = b.Level;
        out.Outline.push_back(std::move(item));
      }
    }
    return out;
  });
  // Failures are returned before the store below, so they are never cached and the next call asks
  // the engine again.
  if (!info) return info;
  if (auto k = pdfSourceCacheKey(resource_id, file)) {
    DocumentInfo stored = *info;
    const fs::path path = with_outline ? documentInfoCachePath(*k) : fastDocumentInfoCachePath(*k);
    if (auto text = core::TryEncodeJSON(ToJSON(stored))) {
      (void)core::AtomicWriteFile(path, *text, 0644);
      schedulePersistentCachePrune();
    }
  }
  return info;
}

// ---- page text ----

core::Result<PageText> Service::GetPageText(const std::string& resource_id, const fs::path& file, int page_number,
                                            int width) {
  if (auto st = checkPDFSourceBudget(file); !st) return core::Fail(st.error());
  if (page_number < 1) return core::Fail("pageNumber must be >= 1");
  width = normalizeRenderWidth(width);
  return withDocument<PageText>(resource_id, file, [&](EngineInstance& engine) -> core::Result<PageText> {
    auto g = engine.Geometry(page_number - 1);
    if (!g) return core::Fail(g.error());
    // The page count is known only after the geometry call. Page 5 of a four-page document has
    // index 4, which is not below 4 and is refused.
    if (page_number - 1 >= g->PageCount) return core::Fail(fmt::format("page {} out of range", page_number));
    // The pixel size only sets the frame handed to the engine for the characters; the result's
    // Width and Height are those of the page geometry.
    const auto [w, h] = clampRenderDimensions(width, g->Width, g->Height);
    auto table = engine.PageChars(page_number - 1, w, h);
    if (!table) return core::Fail(table.error());
    PageText out;
    out.ResourceID = resource_id;
    out.PageNumber = page_number;
    out.Width = g->Width;
    out.Height = g->Height;
    out.PointToPixelRatio = table->ratio;
    out.Rects.reserve(table->chars.size());
    for (const auto& c : table->chars) {
      std::string ch;
      // The engine marks a hyphen that ends a line with U+0002; it is a hyphen.
      const char32_t code = c.code_point == 2 ? U'-' : static_cast<char32_t>(c.code_point);
      // Code 0 adds no text, yet such a character can still have a rectangle, whose text is then
      // empty.
      if (code != 0) core::AppendRune(ch, code);
      out.Text += ch;
      // The character is already in the text at this point. Rects can thus be shorter than the
      // text, and an index into one is no index into the other.
      if (!(c.flags & engine::kCharHasBox)) continue;
      PageTextRect r;
      r.Text = std::move(ch);
      r.PointRect = {c.left, c.top, c.right, c.bottom};
      // PointRect keeps the edges as the engine gave them, while BBox orders them, smaller value
      // first on each axis, so that readers need not know which way the page's y axis runs.
      r.BBox = std::array<double, 4>{std::min(c.left, c.right), std::min(c.top, c.bottom), std::max(c.left, c.right),
                                     std::max(c.top, c.bottom)};
      r.RotationAngle = c.angle > 0 ? c.angle : 0;
      if (c.flags & engine::kCharHasLooseBox) {
        r.LooseBox = std::array<double, 4>{std::min(c.loose_left, c.loose_right), std::min(c.loose_bottom, c.loose_top),
                                           std::max(c.loose_left, c.loose_right), std::max(c.loose_bottom, c.loose_top)};
      }
      if (c.flags & engine::kCharHasFont) {
        double size = c.font_size;
        if (c.flags & engine::kCharHasMatrix) {
          // The matrix scales the nominal size by the length of its (c, d) column: a size of 2
          // with c = 3 and d = 4 gives 2 * 5 = 10. A product that is not positive leaves the
          // nominal size in place.
          const double scaled = c.font_size * std::sqrt(double(c.matrix_c) * c.matrix_c + double(c.matrix_d) * c.matrix_d);
          if (scaled > 0) size = scaled;
        }
        r.FontSize = size;
        // All font names of the page share one string; each character points at its own name by
        // offset and length.
        r.FontName = std::string(core::TrimSpace(std::string_view(table->font_names).substr(c.font_offset, c.font_length)));
        r.FontWeight = c.weight;
        r.IsBold = isBoldFont(c.weight, r.FontName);
      }
      if (c.flags & engine::kCharHasColor) r.TextColor = formatPDFiumTextColor(c.r, c.g, c.b, c.a);
      r.IsGenerated = (c.flags & engine::kCharGenerated) != 0;
      out.Rects.push_back(std::move(r));
    }
    // Runs after the loop, since it judges the complete text together with all rectangles.
    out.TextStatus = classifyNativePageText(out.Text, out.Rects);
    return out;
  });
}

// ---- rendering ----

namespace {

// Checks that the metadata names the same source, page and width that the path was built from,
// before reading the larger data file. Missing or empty data makes the whole entry a miss.
std::optional<RenderedPagePtr> readRenderedPageCache(const std::string& key, int page, int width) {
  const auto paths = renderedPageCachePaths(key, page, width);
  auto text = readWholeFile(paths.meta);
  if (!text) return std::nullopt;
  auto meta = core::ParseJSON(*text);
  if (!meta || !meta->is_object()) return std::nullopt;
  try {
    if (meta->value("sourceKey", "") != key || meta->value("pageNumber", 0) != page ||
        meta->value("requestWidth", 0) != width || meta->value("contentType", "").empty()) {
      return std::nullopt;
    }
    auto data = readWholeFile(paths.data);
    if (!data || data->empty()) return std::nullopt;
    // Both files are refreshed, because the prune dates an entry by the older of the two.
    touch(paths.data);
    touch(paths.meta);
    auto out = std::make_shared<RenderedPage>();
    out->ContentType = meta->value("contentType", "");
    out->Bytes = std::move(*data);
    out->Width = meta->value("width", 0);
    out->Height = meta->value("height", 0);
    out->PointToPixelRatio = meta->value("pointToPixelRatio", 0.0);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // a field of the wrong type: not an entry of ours
  }
}

}  // namespace

// Returns a page from the cache or has it drawn, with equal requests that overlap sharing one
// render. The first becomes the leader and does the work; the rest wait for its page or its error.
core::Result<RenderedPagePtr> Service::RenderPage(const std::string& resource_id, const fs::path& file,
                                                  int page_number, int width) {
  if (auto st = checkPDFSourceBudget(file); !st) return core::Fail(st.error());
  if (page_number < 1) return core::Fail("pageNumber must be >= 1");
  const int request_width = normalizeRenderWidth(width);
  auto key = pdfSourceCacheKey(resource_id, file);
  if (key) {
    if (auto hit = readRenderedPageCache(*key, page_number, request_width)) return *hit;
  }
  if (!key) return core::Fail(key.error());
  const std::string flight_key = fmt::format("{}:p{}:w{}", *key, page_number, request_width);
  std::shared_ptr<RenderInflight> entry;
  bool leader = false;
  {
    std::lock_guard lock(renderMu);
    // Indexing creates an empty slot for a new key, so an empty slot tells the first caller that
    // it leads. Test and fill happen under one lock, so there is a single leader per slot.
    auto& slot = pageRenderInflight[flight_key];
    if (!slot) {
      slot = std::make_shared<RenderInflight>();
      leader = true;
    }
    entry = slot;
  }
  if (!leader) {
    std::unique_lock lock(entry->mu);
    entry->cv.wait(lock, [&] { return entry->done; });
    if (entry->err) return core::Fail(*entry->err);
    // Followers share the leader's page object; no copy of the bytes is made.
    return entry->rendered;
  }
  auto r = renderPageUncached(resource_id, file, *key, page_number, request_width);
  if (r) {
    const RenderedPage& p = *r->first;
    // Filed under the width that was really used, which the engine may have lowered. If 4000 is
    // lowered to 3000, the entry is named -w3000; a later request for 4000 misses its first
    // lookup, and renderPageUncached then finds this entry without drawing.
    const auto paths = renderedPageCachePaths(*key, page_number, r->second);
    core::OrderedJson meta;
    meta["resourceId"] = resource_id;
    meta["sourceKey"] = *key;
    meta["pageNumber"] = page_number;
    // Must be the same width as in the file name, since the reader compares the two.
    meta["requestWidth"] = r->second;
    meta["contentType"] = p.ContentType;
    meta["width"] = p.Width;
    meta["height"] = p.Height;
    meta["pointToPixelRatio"] = p.PointToPixelRatio;
    meta["cachedAt"] = core::FormatRFC3339Nano(core::Now());
    if (!p.Bytes.empty()) {
      // The data is written before the metadata: readers start from the metadata, so they do not
      // find a new entry while its data is still being written. A failed write does not fail the
      // request, which has its page already.
      if (auto text = core::TryEncodeJSON(meta)) {
        (void)core::AtomicWriteFile(paths.data, p.Bytes, 0644);
        (void)core::AtomicWriteFile(paths.meta, *text, 0644);
        pruneRenderedPageCache();
        schedulePersistentCachePrune();
      }
    }
    maybeFreeRenderedPageMemory(&p);
  }
  {
    // Taken off the table only after the cache write, so that a request arriving later can find
    // the files instead of drawing again. Followers keep their own reference to the entry.
    std::lock_guard lock(renderMu);
    pageRenderInflight.erase(flight_key);
  }
  {
    // The outcome is stored before done is set, under the lock the followers wait with, so a woken
    // follower always finds a page or an error.
    std::lock_guard lock(entry->mu);
    if (r) {
      entry->rendered = r->first;
    } else {
      entry->err = r.error();
    }
    entry->done = true;
  }
  entry->cv.notify_all();
  if (!r) return core::Fail(r.error());
  return r->first;
}

// Returns the page with the width it was made at, which the caller needs to file it.
core::Result<std::pair<RenderedPagePtr, int>> Service::renderPageUncached(const std::string& resource_id,
                                                                          const fs::path& file, const std::string& key,
                                                                          int page, int request_width) {
  using Out = std::pair<RenderedPagePtr, int>;
  return withDocument<Out>(resource_id, file, [&](EngineInstance& engine) -> core::Result<Out> {
    // The engine checks the page range and sizes the page (one round trip); when the
    // pixel cap lowered the width, the entry filed under that width may exist already.
    auto sized = engine.RenderAtWidth(page - 1, request_width, configuredRenderPixelCap());
    if (!sized) return core::Fail(sized.error());
    // No page here means that only a size came back, because the width was lowered. That size is
    // looked up in the cache first and drawn only on a miss.
    if (!sized->page) {
      if (auto hit = readRenderedPageCache(key, page, sized->w)) return Out{*hit, sized->w};
      auto drawn = engine.Render(page - 1, sized->w, sized->h);
      if (!drawn) return core::Fail(drawn.error());
      sized->page = std::move(*drawn);
    }
    // Not reached on the cache hit above, so the counter holds real renders only.
    engineRenders.fetch_add(1);
    return Out{std::make_shared<const RenderedPage>(std::move(*sized->page)), sized->w};
  });
}

// ---- page analysis ----

namespace {

std::optional<PageAnalysis> readPageAnalysisCache(const std::string& key, int page) {
  const fs::path path = pageAnalysisCachePath(key, page);
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  auto j = core::ParseJSON(*text);
  if (!j) return std::nullopt;
  auto a = PageAnalysisFromJSON(*j);
  // Written as a negated comparison so that a size that is not a number is refused along with zero
  // and negative ones.
  if (!a || a->CacheVersion != kPageAnalysisCacheVersion || a->SourceKey != key || a->PageNumber != page ||
      !(a->PageWidth > 0) || !(a->PageHeight > 0)) {
    return std::nullopt;
  }
  touch(path);
  return a;
}

// A failed write only costs a recomputation later.
void writePageAnalysisCache(const PageAnalysis& a) {
  // Without a source key or page number the entry would have no usable name, and the reader would
  // not accept it.
  if (a.SourceKey.empty() || a.PageNumber <= 0) return;
  (void)core::AtomicWriteJSON(pageAnalysisCachePath(a.SourceKey, a.PageNumber), ToJSON(a), 0644);
}

}  // namespace

// Combines two engine reads, the page's objects and its characters, into one cached result.
// Failing to read the objects fails the call; the text is optional.
core::Result<PageAnalysis> Service::AnalyzePage(const std::string& resource_id, const fs::path& file,
                                                int page_number) {
  if (auto st = checkPDFSourceBudget(file); !st) return core::Fail(st.error());
  if (page_number <= 0) return core::Fail("pageNumber must be >= 1");
  auto key = pdfSourceCacheKey(resource_id, file);
  if (key) {
    if (auto hit = readPageAnalysisCache(*key, page_number)) return *hit;
  }
  if (!key) return core::Fail(key.error());
  PageAnalysis a;
  a.ResourceID = resource_id;
  a.SourceKey = *key;
  a.PageNumber = page_number;
  a.CachedAt = core::FormatRFC3339Nano(core::Now());
  // This session is given back before GetPageText borrows its own. Nesting the two would need a
  // second session and could wait for ever under a budget of one.
  auto raw = withDocument<RawPageObjects>(resource_id, file, [&](EngineInstance& engine) {
    return engine.PageObjects(page_number - 1);
  });
  if (!raw) return core::Fail(raw.error());
  // Has to run before the text loop, which normalizes its regions against the page size held in a.
  populatePDFPageObjectAnalysis(*raw, a);
  // The text layer: one region per character with a box. A failing read only leaves
  // the page without native text.
  if (auto text = GetPageText(resource_id, file, page_number, 1440)) {
    a.Stats.HasNativeText = !core::TrimSpace(text->Text).empty();
    for (const auto& c : text->Rects) {
      if (!c.BBox) continue;
      PageRegion r;
      r.X1 = (*c.BBox)[0];
      r.Y1 = (*c.BBox)[1];
      r.X2 = (*c.BBox)[2];
      r.Y2 = (*c.BBox)[3];
      r.Kind = "text";
      r.Source = "text-layer";
      r.Confidence = 1;
      r = normalizePageRegion(r, a.PageWidth, a.PageHeight);
      // Boxes without area after normalizing are left out of the text regions, though their
      // characters still count for HasNativeText.
      if (regionArea(r) > 0) a.TextRects.push_back(std::move(r));
    }
  }
  // Follows both sources of regions, so that the totals include the text added just above.
  finishPageStats(a);
  a.Stats.AnalysisCompletedAtUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  writePageAnalysisCache(a);
  schedulePersistentCachePrune();
  return a;
}

// ---- prunes ----

void Service::pruneRenderedPageCache() {
  MemoryBudgetConfig b;
  {
    // The budget is copied so that the slow walk over the directory runs without poolMu.
    std::lock_guard lock(poolMu);
    b = normalizeMemoryBudgetConfig(budget);
  }
  struct Entry {
    fs::path meta, data;
    uintmax_t size;
    fs::file_time_type time;
  };
  std::vector<Entry> entries;
  uintmax_t total = 0;
  std::error_code ec;
  const fs::path dir = pdfiumCacheRoot() / "pages" / "v2";
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code for each file: a file that vanishes during the walk is skipped, while
    // ec alone ends the walk.
    std::error_code e2;
    // Entries are found by their metadata file. A data file without one is not counted here;
    // prunePersistentCache sees it, as it looks at every regular file.
    if (!it->is_regular_file(e2) || it->path().extension() != ".json") continue;
    Entry en{it->path(), it->path(), 0, {}};
    en.data.replace_extension(".bin");
    const auto ms = fs::file_size(en.meta, e2);
    if (e2) continue;
    const auto ds = fs::file_size(en.data, e2);
    if (e2) continue;
    const auto mt = fs::last_write_time(en.meta, e2);
    if (e2) continue;
    const auto dt = fs::last_write_time(en.data, e2);
    if (e2) continue;
    en.size = ms + ds;
    en.time = std::min(mt, dt);
    total += en.size;
    entries.push_back(std::move(en));
  }
  // Megabytes to bytes: 64 becomes 67108864. The image memory setting serves here as a limit for
  // the files on disk.
  const uintmax_t max_bytes = static_cast<uintmax_t>(b.MaxRenderedImageMemoryMB) << 20;
  std::size_t count = entries.size();
  if (count <= static_cast<std::size_t>(b.MaxRenderedPages) && total <= max_bytes) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& c) { return a.time < c.time; });
  for (const auto& en : entries) {
    // Checked before each deletion, so no more goes than needed: with three entries, a limit of 2
    // and the bytes within bounds, only the oldest is removed.
    if (count <= static_cast<std::size_t>(b.MaxRenderedPages) && total <= max_bytes) break;
    std::error_code e1, e2;
    const bool a = fs::remove(en.data, e1);
    const bool c = fs::remove(en.meta, e2);
    // Losing either file is enough to count the entry as gone, since the reader needs both.
    if (a || c) {
      total -= en.size;
      --count;
    }
  }
}

// Starts a prune of the whole cache in the background unless one was started within the period.
// Callers may call it after each write at little cost.
void Service::schedulePersistentCachePrune() {
  {
    std::lock_guard lock(cacheMu);
    const auto now = Clock::now();
    if (lastPrune && now - *lastPrune <= kPrunePeriod) return;
    // Set before the thread starts, so that two calls at the same moment cannot both start a
    // prune.
    lastPrune = now;
  }
  std::weak_ptr<Service> self = weak_from_this();
  std::thread([self] {
    if (auto svc = self.lock()) svc->prunePersistentCache();
  }).detach();
}

// Works on the whole cache tree in two passes: files past the age limit go during the walk, then
// the oldest of the rest until the total fits the byte limit.
void Service::prunePersistentCache() {
  MemoryBudgetConfig b;
  {
    std::lock_guard lock(poolMu);
    b = normalizeMemoryBudgetConfig(budget);
  }
  // File times have their own clock; ages are right only when now comes from the same one.
  const auto now = fs::file_time_type::clock::now();
  struct File {
    fs::path path;
    uintmax_t size;
    fs::file_time_type time;
  };
  std::vector<File> files;
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(pdfiumCacheRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    const auto size = fs::file_size(it->path(), e2);
    if (e2) continue;
    // Expired files are not added to the total, so they do not push younger files out in the
    // second pass.
    if (now - t > kCacheMaxAge) {
      fs::remove(it->path(), e2);
      continue;
    }
    total += size;
    files.push_back({it->path(), size, t});
  }
  const uintmax_t limit = static_cast<uintmax_t>(b.MaxRenderedImageMemoryMB) << 20;
  if (total <= limit) return;
  std::sort(files.begin(), files.end(), [](const File& a, const File& c) { return a.time < c.time; });
  // Files are removed singly, without regard to pairs; a rendered page that loses one of its two
  // files reads as a miss and is drawn again. Only a successful removal lowers the total.
  for (const auto& f : files) {
    if (total <= limit) break;
    std::error_code e2;
    if (fs::remove(f.path, e2)) total -= f.size;
  }
}

// ---- test hooks ----

void Service::SetBudgetForTest(MemoryBudgetConfig b) {
  std::lock_guard lock(poolMu);
  budget = b;
}

// Takes effect with the next pool that is created; a pool already running keeps the settings it
// started with.
void Service::SetEngineSettingsForTest(EnginePoolSettings s) {
  std::lock_guard lock(poolMu);
  engineSettings = s;
}

bool Service::PoolActive() const {
  std::lock_guard lock(poolMu);
  return pool != nullptr;
}

// Includes sessions still being closed, so the number can stay above the listed ones for a moment
// after a release.
int Service::OpenSessions() const {
  std::lock_guard lock(poolMu);
  return totalSessionsLocked();
}

int Service::LiveEngines() const {
  std::lock_guard lock(poolMu);
  return pool ? pool->Live() : 0;
}

std::vector<int> Service::SessionEnginePids() const {
  std::lock_guard lock(poolMu);
  std::vector<int> out;
  for (const auto& [k, list] : documents) {
    for (const auto& s : list) {
      // A reserved session has no engine until its document is loaded, so it is passed over.
      if (s->instance) out.push_back(s->instance->pid());
    }
  }
  return out;
}

int Service::EngineRenders() const { return engineRenders.load(); }

// Blocks until every release started by ReleaseDocument has finished its closing and its memory
// trim.
void Service::WaitForReleasesForTest() const {
  std::unique_lock lock(releaseMu);
  releaseCond.wait(lock, [&] { return releasesRunning == 0; });
}

}  // namespace tarnwick::pdfium
