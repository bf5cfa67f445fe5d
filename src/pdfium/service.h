// The PDF engine service: the one place the system talks to PDFium. Documents open in
// sessions, each on an engine instance of its own (a child process, see
// engine_process.h), under a budget of open documents; idle sessions close after a
// time-out. Document information and rendered pages are cached on disk under
// cache/pdfium, keyed by the source key of one version of one file.
//
// poolMu is never held while an engine starts, loads or closes a document, each of which
// can take up to its deadline: a slot is reserved (or a session taken out) under the
// lock and the engine work done after it is let go, so that one stuck PDF holds up no
// other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "pdfium/engine_process.h"
#include "pdfium/page_analysis.h"
#include "pdfium/records.h"
#include "pdfium/rules.h"

namespace tarnwick::pdfium {

// "<sanitised id or pdf>-<16 hex of the cleaned path's SHA-256>-<size>-<mtime ns>".
core::Result<std::string> pdfSourceCacheKey(std::string_view resource_id, const std::filesystem::path& file);
// <data directory>/cache/pdfium ("data" when the data directory is blank).
std::filesystem::path pdfiumCacheRoot();
std::filesystem::path documentInfoCachePath(const std::string& source_key);
std::filesystem::path fastDocumentInfoCachePath(const std::string& source_key);
struct RenderedPageCachePaths {
  std::filesystem::path meta;
  std::filesystem::path data;
};
RenderedPageCachePaths renderedPageCachePaths(const std::string& source_key, int page, int width);
// <cache root>/analysis/v4/<source key>/p<page>.json
std::filesystem::path pageAnalysisCachePath(const std::string& source_key, int page);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  core::Result<DocumentInfo> GetDocumentInfo(const std::string& resource_id, const std::filesystem::path& file);
  core::Result<DocumentInfo> GetDocumentInfoFast(const std::string& resource_id, const std::filesystem::path& file);
  core::Result<PageText> GetPageText(const std::string& resource_id, const std::filesystem::path& file,
                                     int page_number, int width);
  // Closes the PDF's sessions in the background; never fails.
  void ReleaseDocument(const std::string& resource_id, const std::filesystem::path& file);
  core::Result<RenderedPagePtr> RenderPage(const std::string& resource_id, const std::filesystem::path& file,
                                           int page_number, int width);
  // The page's object analysis, computed once per source key and page and then read
  // from its cache file.
  core::Result<PageAnalysis> AnalyzePage(const std::string& resource_id, const std::filesystem::path& file,
                                         int page_number);
  // Creates the engine pool in the background when there is none; returns at once.
  void WarmUp();

  // For tests and benchmarks.
  void SetBudgetForTest(MemoryBudgetConfig b);
  void SetEngineSettingsForTest(EnginePoolSettings s);
  bool PoolActive() const;
  int OpenSessions() const;
  int LiveEngines() const;
  // The process ids of the engines that hold a session.
  std::vector<int> SessionEnginePids() const;
  // Engine renders (not cache hits or joins) since the service was made.
  int EngineRenders() const;
  // Blocks until no document release task is running.
  void WaitForReleasesForTest() const;

 private:
  // A session is listed from the moment its slot is reserved: until its document has
  // loaded it is in use and has no instance.
  struct Session {
    std::string resourceID;
    std::string filePath;
    std::string sourceKey;
    std::unique_ptr<EngineInstance> instance;
    std::shared_ptr<EnginePool> pool;  // the pool the instance came from and goes back to
    int file = -1;
    std::chrono::steady_clock::time_point lastUsed;
    bool inUse = false;
  };
  // Sessions taken out of the table under poolMu, to be closed after it is let go.
  using Closing = std::vector<std::unique_ptr<Session>>;
  struct OpenedDocument {
    std::unique_ptr<EngineInstance> instance;
    int fd = -1;
  };
  struct RenderInflight {
    std::mutex mu;
    std::condition_variable cv;  // bound to mu
    bool done = false;           // guarded by mu
    RenderedPagePtr rendered;    // guarded by mu
    std::optional<core::Error> err;
  };
  using Clock = std::chrono::steady_clock;

  template <class T>
  core::Result<T> withDocument(const std::string& resource_id, const std::filesystem::path& file,
                               const std::function<core::Result<T>(EngineInstance&)>& op);
  core::Result<DocumentInfo> getDocumentInfo(const std::string& resource_id, const std::filesystem::path& file,
                                             bool with_outline);
  core::Result<std::pair<RenderedPagePtr, int>> renderPageUncached(const std::string& resource_id,
                                                                   const std::filesystem::path& file,
                                                                   const std::string& key, int page, int width);

  core::Result<Session*> acquireDocumentSession(const std::string& resource_id, const std::string& file,
                                                const std::string& key);
  void releaseDocumentSession(Session* s);
  core::Status ensurePoolLocked();
  // Takes an engine and loads the file into it; called without poolMu.
  core::Result<OpenedDocument> openDocumentSession(EnginePool& from, const std::string& file);
  // Out of the table, counted in `closing` until finishClosing has closed it.
  void closeDocumentSessionLocked(Session* s, Closing& out);
  std::unique_ptr<Session> detachSessionLocked(Session* s);
  // Closes the documents and gives their engines back; called without poolMu.
  void finishClosing(Closing& sessions);
  void enforceDocumentSessionBudgetLocked(const std::string& key, Clock::time_point now, Closing& out);
  void closeExpiredDocumentSessionsLocked(Clock::time_point now, Closing& out);
  void closeIdleDocumentSessionsExceptLocked(const std::string& key, Closing& out);
  void closeLeastRecentlyUsedDocumentSessionsLocked(const std::string& key, Closing& out);
  bool roomLocked(const std::string& key) const;
  int listedSessionsLocked() const;
  // Listed sessions and those being closed: all hold a document, or will.
  int totalSessionsLocked() const;
  void closeExpiredDocumentSessionsAfter(std::chrono::seconds d);
  void releasePoolIfNoDocuments();
  bool closeDocumentSessionsLocked(const std::string& key, const std::string& resource_id, Closing& out);

  void schedulePersistentCachePrune();
  void pruneRenderedPageCache();
  void prunePersistentCache();

  mutable std::mutex poolMu;
  std::condition_variable poolCond;                              // bound to poolMu
  std::shared_ptr<EnginePool> pool;                              // guarded by poolMu
  std::map<std::string, std::vector<std::unique_ptr<Session>>> documents;  // guarded by poolMu
  int closing = 0;                                               // guarded by poolMu: taken out, not yet closed
  bool idleCleanupRunning = false;                               // guarded by poolMu
  MemoryBudgetConfig budget;                                     // guarded by poolMu
  EnginePoolSettings engineSettings;                             // guarded by poolMu

  std::mutex cacheMu;
  std::optional<Clock::time_point> lastPrune;  // guarded by cacheMu

  std::mutex renderMu;
  std::map<std::string, std::shared_ptr<RenderInflight>> pageRenderInflight;  // guarded by renderMu

  std::atomic<int> engineRenders{0};
  mutable std::mutex releaseMu;
  mutable std::condition_variable releaseCond;  // bound to releaseMu
  int releasesRunning = 0;                      // guarded by releaseMu
};

// The service with the default budget, no pool and no sessions.
std::shared_ptr<Service> NewService();

}  // namespace tarnwick::pdfium
