/*
 * Keeps the recently opened documents in one JSON file that is rewritten whole on every change.
 * AddRecentDoc loads the list, edits it in memory and saves it, all under recentMutex;
 * SaveRecentDocs takes the same lock and replaces the list outright. The loaders take no lock, and
 * whether a document is hidden is looked up in its properties on each call, not stored in the
 * list.
 */
#include "filesys/recent.h"

#include <mutex>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"

namespace tarnwick::filesys {

namespace {

std::filesystem::path recentPath() { return DataDir() / "storage" / "recent.json"; }

// Guards recent.json from the read through the write of every change, so that two
// openings recorded at once both stay on the list.
std::mutex& recentMutex() {
  static std::mutex mu;
  return mu;
}

// The caller must already hold recentMutex. It is not recursive, so AddRecentDoc calls this and
// not SaveRecentDocs.
core::Status saveRecentDocsLocked(const std::vector<RecentDoc>& docs) {
  if (auto st = MakeDirs(DataDir() / "storage", 0755); !st) return st;
  core::OrderedJson arr = core::OrderedJson::array();
  for (const RecentDoc& d : docs) arr.push_back(RecentDocToJSON(d));
  return core::AtomicWriteJSON(recentPath(), arr, 0644);
}

bool documentIsHidden(std::string_view id) {
  auto props = ReadDocumentProperties(id);
  return props && IsHiddenDocumentProperties(*props);
}

}  // namespace

core::OrderedJson RecentDocToJSON(const RecentDoc& d) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = d.ID;
  j["title"] = d.Title;
  j["openedAt"] = d.OpenedAt;
  return j;
}

core::Result<std::vector<RecentDoc>> LoadRecentDocs() {
  std::vector<RecentDoc> out;
  auto bytes = ReadFileBytes(recentPath());
  if (!bytes) return out;
  auto parsed = core::ParseJSON(*bytes);
  if (!parsed || !parsed->is_array()) return out;
  const core::Json& j = *parsed;
  auto text = [](const core::Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    // A missing or null key reads as an empty string; nullopt marks a value of another type, which
    // empties the whole result below.
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const core::Json& e : j) {
    if (!e.is_object()) return std::vector<RecentDoc>{};
    auto id = text(e, "id");
    auto title = text(e, "title");
    auto at = text(e, "openedAt");
    // A record of the wrong shape makes the whole file undecodable, as a typed decode would.
    if (!id || !title || !at) return std::vector<RecentDoc>{};
    out.push_back({*id, *title, *at});
  }
  return out;
}

std::vector<RecentDoc> FilterVisibleRecentDocs(const std::vector<RecentDoc>& docs) {
  std::vector<RecentDoc> out;
  for (const RecentDoc& d : docs) {
    if (!documentIsHidden(d.ID)) out.push_back(d);
  }
  return out;
}

core::Result<std::vector<RecentDoc>> LoadVisibleRecentDocs() {
  auto docs = LoadRecentDocs();
  return FilterVisibleRecentDocs(*docs);
}

core::Status SaveRecentDocs(const std::vector<RecentDoc>& docs) {
  std::lock_guard lock(recentMutex());
  return saveRecentDocsLocked(docs);
}

core::Status AddRecentDoc(std::string_view id, std::string_view title, std::string_view opened_at) {
  // Read outside the lock: the document read may be slow and does not touch the list.
  const bool hidden = documentIsHidden(id);
  std::lock_guard lock(recentMutex());
  std::vector<RecentDoc> docs = *LoadRecentDocs();
  // Removing the earlier entry first keeps one per id and moves a reopened document to the front:
  // opening B in [A, B, C] gives [B, A, C].
  std::erase_if(docs, [&](const RecentDoc& d) { return d.ID == id; });
  // Still saved when hidden, so that an entry made before the document was hidden leaves the file.
  if (hidden) return saveRecentDocsLocked(docs);
  docs.insert(docs.begin(), RecentDoc{std::string(id), std::string(title), std::string(opened_at)});
  // A new id on a full list makes 21 entries, and the last one is cut.
  if (docs.size() > kMaxRecentDocs) docs.resize(kMaxRecentDocs);
  return saveRecentDocsLocked(docs);
}

}  // namespace tarnwick::filesys
