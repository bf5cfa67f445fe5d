/*
 * Keeps the hash directories and the per-resource OCR files within one shared byte budget. A pass
 * measures everything, drops what is outdated whatever the budget, and then removes the least
 * recently modified entries until the total fits. Directories in use and user-corrected OCR
 * results are counted but not removed. The service starts passes on a background thread, spaced by
 * an interval, or runs one directly through RunCacheGC.
 */
#include "pdfindex/cache_prune.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/storage_cleanup.h"
#include "pdfindex/cache.h"
#include "pdfindex/json_fields.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/service.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

namespace {

// Does not follow symbolic links, so a link counts as itself and its target outside the cache is
// neither measured nor entered.
std::optional<struct stat> lstatOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

PruneClock::time_point mtimeOf(const struct stat& st) {
  return PruneClock::time_point(std::chrono::duration_cast<PruneClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// An entry the budget step may remove; size is what the running total loses when it goes.
struct pdfCacheCandidate {
  fs::path path;
  int64_t size = 0;
  PruneClock::time_point modified;
  bool directory = false;
};

// The generation a hash directory's "meta.json" records; none when it does not read.
struct Generation {
  int version = 0, dpi = 0;
  std::string coord;
};
// A missing file, bad JSON and a bad field all give none, which leaves shouldRemovePDFCacheDir to
// judge the directory by its age.
std::optional<Generation> readGeneration(const fs::path& dir) {
  auto j = readJSONFile(dir / "meta.json");
  if (!j) return std::nullopt;
  JSONFields f(*j);
  Generation g;
  f.get("indexVersion", g.version);
  f.get("dpi", g.dpi);
  f.get("coordSystem", g.coord);
  if (!f.ok()) return std::nullopt;
  return g;
}

bool endsWithJSON(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

}  // namespace

// Adds up file lengths, leaving out the directories' own sizes. Newest stays unset when the path
// is missing or holds no files. An error during the walk ends it, and the sums so far are
// returned.
PathUsage pathSizeAndNewestModTime(const fs::path& path) {
  PathUsage u;
  const auto add = [&](const struct stat& st) {
    u.Size += st.st_size;
    const auto t = mtimeOf(st);
    if (!u.Newest || t > *u.Newest) u.Newest = t;
  };
  auto top = lstatOf(path);
  if (!top) return u;
  if (!S_ISDIR(top->st_mode)) {
    add(*top);
    return u;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = lstatOf(it->path());
    if (st && !S_ISDIR(st->st_mode)) add(*st);
  }
  return u;
}

// Another generation goes at any age, and so does a directory without files. Otherwise the newest
// file decides, so one recent write keeps the whole directory.
bool shouldRemovePDFCacheDir(const fs::path& dir, PruneClock::time_point now) {
  if (auto g = readGeneration(dir)) {
    if (g->version != 20 || g->dpi != 180 || g->coord != kCoordSystem) return true;
  }
  const PathUsage u = pathSizeAndNewestModTime(dir);
  if (!u.Newest) return true;
  return now - *u.Newest > kStaleCacheAge;
}

// Renews the time of meta.json, which makes the directory newer both for the age limit and for the
// eviction order. Nothing is created when the file is absent, and a time less than a minute old is
// left alone to spare writes.
void markCacheDirOpened(std::string_view hash) {
  auto dir = CacheDir(hash);
  if (!dir) return;
  const fs::path meta = *dir / "meta.json";
  auto st = lstatOf(meta);
  if (!st || !S_ISREG(st->st_mode) || PruneClock::now() - mtimeOf(*st) < std::chrono::minutes(1)) return;
  (void)::utimensat(AT_FDCWD, meta.c_str(), nullptr, 0);  // best effort: the order is a hint
}

void removeEmptyDirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = lstatOf(it->path());
    if (st && S_ISDIR(st->st_mode)) dirs.push_back(it->path());
  }
  // A child's path is longer than its parent's, so longest first empties the inner folders before
  // rmdir reaches the outer ones. The root is not in the list and stays.
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& d : dirs) (void)::rmdir(d.c_str());  // fails while it still holds something
}

PruneRoots currentPruneRoots(std::string_view keep_resource_id, int keep_page) {
  PruneRoots r;
  r.CacheRoot = cacheRoot();
  // The resource and page are placeholders: going up twice from pdf-ocr/_/page-1.json leaves the
  // pdf-ocr folder.
  r.OCRRoot = resourceOCRCachePath("_", 1).parent_path().parent_path();
  // The page file the OCR store just wrote (none without a resource or a page).
  if (!core::TrimSpace(keep_resource_id).empty() && keep_page > 0) {
    r.KeepOCRFile = resourceOCRCachePath(keep_resource_id, keep_page).lexically_normal();
  }
  return r;
}

void prunePDFIndexCaches(std::string_view keep_hash, std::string_view keep_resource_id, int keep_page,
                         int64_t budget_bytes) {
  prunePDFIndexCachesIn(currentPruneRoots(keep_resource_id, keep_page), keep_hash, budget_bytes);
}

// With a budget of 100 MiB, a total of 130 and candidates of 20, 15 and 40 from oldest to newest,
// the first two go, the total reaches 95 and the third stays.
void prunePDFIndexCachesIn(const PruneRoots& roots, std::string_view keep_hash, int64_t budget) {
  if (budget < 1) budget = kDefaultCacheBudgetBytes;
  const auto now = PruneClock::now();
  int64_t total = 0;
  std::vector<pdfCacheCandidate> candidates;

  // Hash directories, in name order.
  std::vector<fs::path> dirs;
  {
    std::error_code ec;
    for (fs::directory_iterator it(roots.CacheRoot, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = lstatOf(it->path());
      if (st && S_ISDIR(st->st_mode)) dirs.push_back(it->path());
    }
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    const PathUsage u = pathSizeAndNewestModTime(dir);
    // Counted before the directory is judged, so kept directories use up budget and can push out
    // others.
    total += u.Size;
    // A directory being built, with an open index or with queued work counts but stays.
    if (dir.filename() == keep_hash || filesys::IsStoragePathInUse(dir)) continue;
    if (shouldRemovePDFCacheDir(dir, now)) {
      if (filesys::RemoveStoragePathUnlessInUse(dir) != filesys::RemoveOutcome::InUse) total -= u.Size;
      continue;
    }
    candidates.push_back({dir, u.Size, u.Newest.value_or(PruneClock::time_point{}), true});
  }

  // Per-resource OCR page files.
  {
    // Paths are collected before any file is unlinked, so the walk does not run over folders that
    // are changing. Sorting also settles the order of entries with equal times, which the stable
    // sort below preserves.
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(roots.OCRRoot, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto st = lstatOf(f);
      if (!st || S_ISDIR(st->st_mode) || !endsWithJSON(f)) continue;
      total += st->st_size;
      auto result = readOCRCacheFile(f);
      // Results of another schema go even when the budget has room, unless a user corrected them.
      // A file that cannot be read is not dropped here but becomes a candidate.
      if (result && !result->UserCorrected && result->SchemaVersion != kOCRPageResultSchemaVersion) {
        (void)::unlink(f.c_str());
        total -= st->st_size;
        continue;
      }
      const bool kept = (!roots.KeepOCRFile.empty() && f.lexically_normal() == roots.KeepOCRFile) ||
                        (result && result->UserCorrected);
      if (!kept) candidates.push_back({f, st->st_size, mtimeOf(*st), false});
    }
  }

  // Within budget nothing more is removed, and empty OCR folders also wait for a later pass.
  if (total <= budget) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const pdfCacheCandidate& a, const pdfCacheCandidate& b) { return a.modified < b.modified; });
  for (const auto& c : candidates) {
    if (total <= budget) break;
    bool removed;
    if (c.directory) {
      // A directory taken into use since the first loop is not removed; its size stays in the
      // total and the loop goes on to the next candidate.
      removed = filesys::RemoveStoragePathUnlessInUse(c.path) == filesys::RemoveOutcome::Removed;
    } else {
      // A file already gone counts as removed, since its bytes no longer take up space.
      removed = ::unlink(c.path.c_str()) == 0 || errno == ENOENT;
    }
    if (removed) total -= c.size;
  }
  removeEmptyDirs(roots.OCRRoot);
}

// --- the service's triggers ---

void Service::scheduleCachePrune(const std::string& resource_id, const std::string& hash, int page) {
  {
    // The time is recorded under the same lock as the test, so of several simultaneous calls only
    // one starts a pass. The first call is not held back, because lastCachePrune_ still has its
    // initial value.
    std::lock_guard lock(cachePruneMu_);
    const auto now = pruneClock_ ? pruneClock_() : PruneClock::now();
    if (lastCachePrune_ != PruneClock::time_point{} && now - lastCachePrune_ < kCachePruneInterval) return;
    lastCachePrune_ = now;
    ++cachePrunesStarted_;
  }
  // The roots, hash and budget are copied in before the thread starts. It uses no member of the
  // service and may therefore outlive it.
  std::thread([roots = currentPruneRoots(resource_id, page), hash,
               budget = int64_t{cfg_.MaxTextCacheMB} * kMiB] { prunePDFIndexCachesIn(roots, hash, budget); })
      .detach();
}

// Runs on the calling thread and ignores the interval. The empty hash matches no directory name,
// so only directories in use are exempt.
void Service::RunCacheGC(int budget_mb) {
  if (budget_mb < 1) budget_mb = 128;
  prunePDFIndexCaches("", "", 0, int64_t{budget_mb} * kMiB);
}

int Service::CachePrunesStarted() const {
  std::lock_guard lock(cachePruneMu_);
  return cachePrunesStarted_;
}

// An empty function brings back the real clock. The clock affects only the interval test; file
// ages are still measured with PruneClock::now.
void Service::SetPruneClockForTest(std::function<PruneClock::time_point()> now) {
  std::lock_guard lock(cachePruneMu_);
  pruneClock_ = std::move(now);
}

}  // namespace tarnwick::pdfindex
