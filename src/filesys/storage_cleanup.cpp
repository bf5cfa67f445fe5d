/*
 * Sizes up the data directory by category, frees what a plan lists as removable, and converts
 * options and reports to and from JSON. Each category builder collects targets with their sizes;
 * buildStorageCleanupPlan joins the categories, applies the caller's filter and sums the figures.
 * A run carries out such a plan and then builds a second one for the report. Deletions go through
 * withTargetReserved, which shares one mutex-guarded registry with the StoragePathInUse holders,
 * so that a hold and a deletion on overlapping paths exclude each other. The mutex is free while
 * files are being removed, so unrelated holds need not wait.
 */
#include "filesys/storage_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/path.h"
#include "core/stable_sort.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

// --- paths in use --------------------------------------------------------------------------

namespace {

// The two lists block each other: a new hold waits while an overlapping path is in `deleting`, and
// a deletion is refused while an overlapping path is in `in_use`. This works because each side
// checks the other's list and adds its own entry in one locked section.
struct InUseRegistry {
  std::mutex mu;
  std::condition_variable deleted;  // signalled when a run finishes deleting a target
  // Starts at 1 because id 0 marks a holder that was moved from.
  uint64_t next_id = 1;                  // guarded by mu
  std::map<uint64_t, fs::path> in_use;   // guarded by mu: holds by id
  std::vector<fs::path> deleting;        // guarded by mu: targets a run is removing now
};

InUseRegistry& registry() {
  static InUseRegistry* r = new InUseRegistry();  // never destroyed: holders may outlive main
  return *r;
}

// Paths are compared by their text, so both sides need the same form: "/d/cache/../logs" becomes
// "/d/logs". Symbolic links are not resolved here. A path that cannot be made absolute is used as
// given.
fs::path absoluteNormal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Works in both directions: a hold on /d/cache/pdf blocks deleting /d/cache, and a hold on
// /d/cache blocks deleting /d/cache/pdf.
bool overlaps(const fs::path& a, const fs::path& b) {
  return core::IsWithin(a, b) || core::IsWithin(b, a);
}

// Expects registry().mu held.
bool inUseLocked(const InUseRegistry& r, const fs::path& p) {
  return std::any_of(r.in_use.begin(), r.in_use.end(),
                     [&](const auto& entry) { return overlaps(entry.second, p); });
}

bool deletingLocked(const InUseRegistry& r, const fs::path& p) {
  return std::any_of(r.deleting.begin(), r.deleting.end(),
                     [&](const fs::path& d) { return overlaps(d, p); });
}

}  // namespace

StoragePathInUse::StoragePathInUse(fs::path path) {
  InUseRegistry& r = registry();
  const fs::path p = absoluteNormal(path);
  std::unique_lock lock(r.mu);
  // The wait gives up the lock while asleep and tests again after each signal, since the finished
  // deletion may have been for some other path. On return the lock is held, so no deletion can
  // slip in before the hold is entered below.
  r.deleted.wait(lock, [&] { return !deletingLocked(r, p); });
  id_ = r.next_id++;
  r.in_use.emplace(id_, p);
}

StoragePathInUse::~StoragePathInUse() {
  // A moved-from holder owns no entry. Ending a hold signals nobody, because the clean-up skips
  // held paths instead of waiting for them.
  if (id_ == 0) return;
  InUseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.in_use.erase(id_);
}

// The registry entry stays as it is under the same id, so the path remains held throughout the
// move and no lock is needed.
StoragePathInUse::StoragePathInUse(StoragePathInUse&& other) noexcept : id_(other.id_) {
  other.id_ = 0;
}

// The answer can be out of date as soon as the lock is released. Code that goes on to delete
// should use withTargetReserved, which checks and reserves in one step.
bool IsStoragePathInUse(const fs::path& path) {
  InUseRegistry& r = registry();
  const fs::path p = absoluteNormal(path);
  std::lock_guard lock(r.mu);
  return inUseLocked(r, p);
}

namespace {

// Runs `remove` on the target unless a subsystem holds a path overlapping it; while it
// runs, new holds on overlapping paths wait. False when skipped.
template <class Fn>
bool withTargetReserved(const fs::path& target, Fn&& remove) {
  InUseRegistry& r = registry();
  const fs::path p = absoluteNormal(target);
  {
    std::lock_guard lock(r.mu);
    if (inUseLocked(r, p)) return false;
    // Entered under the same lock as the check above; otherwise a hold could start between the two
    // and have its files deleted.
    r.deleting.push_back(p);
  }
  // Runs without the mutex, as removing a large tree takes time. `remove` has to report failure
  // through its captures and not by throwing, because the reservation is dropped only after a
  // normal return.
  remove();
  {
    std::lock_guard lock(r.mu);
    // Takes out a single entry. When two runs reserve the same path, it is listed twice, and
    // waiting holds go on only after both have finished.
    r.deleting.erase(std::find(r.deleting.begin(), r.deleting.end(), p));
  }
  // Wakes every waiter, since each waits for its own path; a single wake-up could reach one that
  // is still blocked.
  r.deleted.notify_all();
  return true;
}

}  // namespace

RemoveOutcome RemoveStoragePathUnlessInUse(const fs::path& path) {
  std::error_code ec;
  // When the target is skipped the lambda does not run and ec stays clear, so `ran` has to be
  // tested before ec. A failed removal may already have deleted part of the tree.
  const bool ran = withTargetReserved(path, [&] { fs::remove_all(path, ec); });
  if (!ran) return RemoveOutcome::InUse;
  return ec ? RemoveOutcome::Failed : RemoveOutcome::Removed;
}

namespace {

// --- plan --------------------------------------------------------------------------------

double toMB(int64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

StorageCleanupCategory makeCategory(std::string id, std::string label, std::string description,
                                    const fs::path& path) {
  StorageCleanupCategory c;
  c.ID = std::move(id);
  c.Label = std::move(label);
  c.Description = std::move(description);
  c.Path = path.string();
  return c;
}

// Every item is a target: totals and removable figures are the same.
void fillFromTargets(StorageCleanupCategory& c) {
  // Uses the sizes measured when the targets were listed, so the list has to be complete before
  // this call.
  c.ItemCount = c.RemovableCount = static_cast<int64_t>(c.Targets.size());
  c.TotalBytes = 0;
  for (const auto& t : c.Targets) c.TotalBytes += t.Size;
  c.RemovableBytes = c.TotalBytes;
}

// Leaves TotalBytes and ItemCount alone, so the category still shows how much space it takes.
// Emptying Targets is what keeps a run away from it, because a run walks that list.
void clearRemovable(StorageCleanupCategory& c) {
  c.Targets.clear();
  c.RemovableBytes = 0;
  c.RemovableCount = 0;
}

bool lstatPath(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The folder targets named, each when it exists.
void addExistingTargets(StorageCleanupCategory& c, std::initializer_list<fs::path> paths) {
  for (const fs::path& p : paths) {
    struct stat st;
    // lstat looks at the link itself, so a link whose destination is gone still becomes a target,
    // with a size of 0 from dirSize.
    if (!lstatPath(p, st)) continue;
    c.Targets.push_back({p.string(), dirSize(p), false});
  }
}

// The entries of a folder, or none when it cannot be listed.
std::vector<fs::path> listFolder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through ends the listing but keeps the entries found so far.
    if (ec) break;
    out.push_back(it->path());
  }
  // The file system returns entries in no particular order; sorting gives targets a repeatable
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

// Links are not followed, so a link to a parent folder cannot cause endless recursion and data
// outside the tree is not counted. A folder that cannot be listed adds 0. The sum is of file
// lengths, not of disk blocks.
int64_t dirSizeRec(const fs::path& dir) {
  int64_t total = 0;
  for (const fs::path& p : listFolder(dir)) {
    struct stat st;
    if (!lstatPath(p, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      total += dirSizeRec(p);
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<int64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace

int64_t dirSize(const fs::path& path) {
  struct stat st;
  if (!lstatPath(path, st)) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  // Links, sockets and devices count as 0 when given as the path itself, just as they do inside a
  // folder.
  if (!S_ISDIR(st.st_mode)) return 0;
  return dirSizeRec(path);
}

// Keeps the first `keep` files in the order listWorkspaceJSONBackups returns them, so the latest
// survive only if that list starts with the newest. With 12 files and keep 10, indexes 10 and 11
// become targets: RemovableCount is 2 and RetainedCount 10.
StorageCleanupCategory buildWorkspaceBackupCleanupPlan(int64_t keep_latest) {
  StorageCleanupCategory c =
      makeCategory("workspace-backups", "工作区 JSON 备份",
                   "按设置保留最近的 JSON 历史备份，删除高频保存产生的旧副本。", WorkspaceBackupDir());
  const int64_t keep = workspaceJSONBackupKeepCount(keep_latest);
  const std::vector<BackupFile> files = listWorkspaceJSONBackups();
  c.ItemCount = static_cast<int64_t>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    c.TotalBytes += files[i].Size;
    if (static_cast<int64_t>(i) >= keep) {
      c.Targets.push_back({files[i].Path, files[i].Size, false});
      c.RemovableBytes += files[i].Size;
    }
  }
  // Sorting comes after the choice by index, so it affects the order of deletion but not which
  // files are kept.
  core::StableSort(c.Targets, [](const StorageCleanupTarget& a, const StorageCleanupTarget& b) {
    return a.Path < b.Path;
  });
  c.RemovableCount = static_cast<int64_t>(c.Targets.size());
  c.RetainedCount = c.ItemCount - c.RemovableCount;
  c.KeepLatest = keep;
  return c;
}

StorageCleanupCategory buildStalePDFCacheCleanupPlan() {
  const fs::path cache = DataDir() / "cache";
  StorageCleanupCategory c = makeCategory(
      "stale-pdf-cache", "旧 PDF 缓存", "删除已经停用的 PDF 缓存目录，内容可由后端重新生成。", cache);
  for (const fs::path& p : listFolder(cache)) {
    struct stat st;
    // Needs both the name prefix and a real folder; a plain file or a link with such a name is
    // left alone.
    if (!p.filename().string().starts_with("pdf.disabled-") || !lstatPath(p, st) ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    c.Targets.push_back({p.string(), dirSize(p), false});
  }
  fillFromTargets(c);
  return c;
}

StorageCleanupCategory buildRenderCacheCleanupPlan() {
  const fs::path data = DataDir();
  StorageCleanupCategory c =
      makeCategory("render-cache", "PDF 渲染缓存",
                   "删除 PDF 页面分析和渲染产物，不删除 PDF 原件、标注或导图。", data / "cache");
  // The second folder lies beside "cache", not inside it, so the category's Path does not cover
  // both targets.
  addExistingTargets(c, {data / "cache" / "pdfium", data / "pdf-cache"});
  fillFromTargets(c);
  return c;
}

StorageCleanupCategory buildLogCleanupPlan() {
  const fs::path logs = DataDir() / "logs";
  StorageCleanupCategory c = makeCategory(
      "logs", "后端日志", "截断超过 1 MB 的运行日志，保留日志文件本身供进程继续写入。", logs);
  for (const fs::path& p : listFolder(logs)) {
    struct stat st;
    if (!p.filename().string().ends_with(".log") || !lstatPath(p, st) || S_ISDIR(st.st_mode)) {
      continue;
    }
    // The limit is inclusive: 1048576 bytes is listed, 1048575 is not. Smaller logs are missing
    // from TotalBytes too, so the category shows less than the whole folder.
    if (static_cast<int64_t>(st.st_size) < kLogCleanupMinBytes) continue;
    c.Targets.push_back({p.string(), static_cast<int64_t>(st.st_size), true});
  }
  fillFromTargets(c);
  return c;
}

StorageCleanupCategory buildTextIndexCachePlan(bool selected) {
  const fs::path data = DataDir();
  StorageCleanupCategory c =
      makeCategory("pdf-text-cache", "PDF 文本/OCR 缓存",
                   "默认保留，避免误删 OCR 校正；需要深度清理时可单独启用。", data / "cache" / "pdf");
  addExistingTargets(c, {data / "cache" / "pdf", data / "pdf-ocr"});
  fillFromTargets(c);
  // Has to follow fillFromTargets, which needs the targets to work out the totals that remain
  // visible for a protected category.
  if (!selected) {
    c.Protected = true;
    clearRemovable(c);
  }
  return c;
}

// Adds no targets, so a run has nothing to delete here whatever the options say. ItemCount stays 0
// although TotalBytes is filled in.
StorageCleanupCategory buildResourcesPlan() {
  const fs::path resources = DataDir() / "resources";
  StorageCleanupCategory c = makeCategory(
      "resources", "导入资源原件",
      "PDF、PPT 等用户导入原件不在通用清理中删除；请在资源页按引用状态处理。", resources);
  c.TotalBytes = dirSize(resources);
  c.Protected = true;
  return c;
}

StorageCleanupReport buildStorageCleanupPlan(const StorageCleanupOptions& o) {
  // No set means no filter, while an empty set matches nothing: a Targets list holding only blank
  // texts leaves every category with nothing to remove.
  std::optional<std::set<std::string>> filter;
  if (o.Targets) {
    filter.emplace();
    for (const std::string& t : *o.Targets) {
      std::string id(core::TrimSpace(t));
      if (!id.empty()) filter->insert(std::move(id));
    }
  }
  // Either the flag or the category's name unlocks the text cache. The flag alone does not get
  // past a filter that leaves the category out, since the loop below then clears it.
  const bool textSelected =
      o.ClearTextIndexCache || (filter && filter->contains("pdf-text-cache"));

  StorageCleanupReport r;
  r.DataDir = DataDir().string();
  r.RanAt = core::FormatRFC3339(core::Now(), /*utc=*/true);
  r.Categories.push_back(buildWorkspaceBackupCleanupPlan(o.JSONBackupKeepLatest));
  r.Categories.push_back(buildStalePDFCacheCleanupPlan());
  r.Categories.push_back(buildRenderCacheCleanupPlan());
  r.Categories.push_back(buildLogCleanupPlan());
  r.Categories.push_back(buildTextIndexCachePlan(textSelected));
  r.Categories.push_back(buildResourcesPlan());
  for (StorageCleanupCategory& c : r.Categories) {
    if (filter && !filter->contains(c.ID)) clearRemovable(c);
    r.RemovableBytes += c.RemovableBytes;
  }
  // Measures the whole data directory instead of adding up the categories, so it includes files
  // that belong to no category.
  r.TotalBytes = dirSize(DataDir());
  return r;
}

StorageCleanupReport InspectStorageCleanup(const StorageCleanupOptions& options) {
  return buildStorageCleanupPlan(options);
}

StorageCleanupReport RunStorageCleanup(const StorageCleanupOptions& options) {
  StorageCleanupReport r = buildStorageCleanupPlan(options);
  for (const StorageCleanupCategory& c : r.Categories) {
    for (const StorageCleanupTarget& t : c.Targets) {
      // Set inside the lambda when the file system refuses. A target that vanished after the plan
      // was made is not a failure and is counted as deleted.
      std::optional<core::Error> failure;
      const bool ran = withTargetReserved(t.Path, [&] {
        if (t.Truncate) {
          // The logger appends to its open file; truncating keeps it writing at offset 0.
          if (::truncate(t.Path.c_str(), 0) != 0 && errno != ENOENT) {
            failure = core::FileError("truncate", t.Path, errno);
          }
          return;
        }
        std::error_code ec;
        fs::remove_all(t.Path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
          failure = core::FileError("remove", t.Path, ec.value());
        }
      });
      if (!ran) {
        // A skipped target is reported among the errors, and the run goes on with the next one.
        r.Errors.push_back("skip " + t.Path + ": in use");
        continue;
      }
      if (failure) {
        r.Errors.push_back(failure->text());
        continue;
      }
      // Adds the size from the plan, so a log that grew in the meantime counts with its earlier
      // size.
      r.DeletedBytes += t.Size;
      r.DeletedCount += 1;
    }
  }
  // Refigure every category as it stands now.
  StorageCleanupOptions after{options.ClearTextIndexCache, options.JSONBackupKeepLatest, std::nullopt};
  // Built without the filter, so RemovableBytes also covers categories this run left out. A text
  // cache chosen by name alone shows as protected again, because only the flag is carried over.
  // RanAt, Errors and the deleted figures stay those of the run.
  StorageCleanupReport now = buildStorageCleanupPlan(after);
  r.TotalBytes = now.TotalBytes;
  r.RemovableBytes = now.RemovableBytes;
  r.Categories = std::move(now.Categories);
  return r;
}

// --- JSON ----------------------------------------------------------------------------------

core::OrderedJson StorageCleanupReportToJSON(const StorageCleanupReport& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["dataDir"] = r.DataDir;
  j["ranAt"] = r.RanAt;
  j["totalBytes"] = r.TotalBytes;
  j["totalMB"] = toMB(r.TotalBytes);
  j["removableBytes"] = r.RemovableBytes;
  j["removableMB"] = toMB(r.RemovableBytes);
  // Zero figures are left out, so an inspection has no deleted entries; the same goes for
  // retainedCount and keepLatest below.
  if (r.DeletedBytes != 0) {
    j["deletedBytes"] = r.DeletedBytes;
    j["deletedMB"] = toMB(r.DeletedBytes);
  }
  if (r.DeletedCount != 0) j["deletedCount"] = r.DeletedCount;
  core::OrderedJson cats = core::OrderedJson::array();
  for (const StorageCleanupCategory& c : r.Categories) {
    core::OrderedJson cj = core::OrderedJson::object();
    cj["id"] = c.ID;
    cj["label"] = c.Label;
    cj["description"] = c.Description;
    cj["path"] = c.Path;
    cj["totalBytes"] = c.TotalBytes;
    cj["totalMB"] = toMB(c.TotalBytes);
    cj["itemCount"] = c.ItemCount;
    cj["removableBytes"] = c.RemovableBytes;
    cj["removableMB"] = toMB(c.RemovableBytes);
    cj["removableCount"] = c.RemovableCount;
    if (c.RetainedCount != 0) cj["retainedCount"] = c.RetainedCount;
    if (c.KeepLatest != 0) cj["keepLatest"] = c.KeepLatest;
    if (c.Protected) cj["protected"] = true;
    cats.push_back(std::move(cj));
  }
  j["categories"] = std::move(cats);
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  return j;
}

// Missing and null fields keep their defaults and unknown keys are ignored, but one field of the
// wrong type rejects the whole request.
core::Result<StorageCleanupOptions> StorageCleanupOptionsFromJSON(const core::Json& j) {
  StorageCleanupOptions o;
  if (j.is_null()) return o;
  auto invalid = [](std::string text) { return core::Fail(std::move(text), std::string(core::kInvalid)); };
  if (!j.is_object()) return invalid("cleanup options must be an object");
  if (auto it = j.find("clearTextIndexCache"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return invalid("\"clearTextIndexCache\" must be a boolean");
    o.ClearTextIndexCache = it->get<bool>();
  }
  if (auto it = j.find("jsonBackupKeepLatest"); it != j.end() && !it->is_null()) {
    // Unsigned values above the int64_t maximum are refused, as the conversion below would turn
    // them negative: 9223372036854775807 passes and 9223372036854775808 does not. A number with a
    // fraction part is refused as well.
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() ||
                       it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) return invalid("\"jsonBackupKeepLatest\" must be an integer");
    o.JSONBackupKeepLatest = it->get<int64_t>();
  }
  if (auto it = j.find("targets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return invalid("\"targets\" must be a list of texts");
    std::vector<std::string> targets;
    for (const auto& t : *it) {
      if (t.is_null()) {
        // Becomes a blank text, which the plan drops. A list of [null] is therefore still a
        // filter, one that selects nothing.
        targets.emplace_back();
      } else if (t.is_string()) {
        targets.push_back(t.get<std::string>());
      } else {
        return invalid("\"targets\" must be a list of texts");
      }
    }
    o.Targets = std::move(targets);
  }
  return o;
}

}  // namespace tarnwick::filesys
