/*
 * Keeps the notebooks in one JSON registry and matches them to folders under the data directory.
 * Reads go through a cache and a strict parser; listNotebookRecordsFrom then puts the built-in
 * notebooks first and filters the custom records. A writer takes g_registry_mu, loads the
 * registry, edits its own copy and saves the whole list before letting go. Folders are created or
 * removed only after that save, so a failed save leaves them as they were.
 */
#include "filesys/notebooks.h"

#include <algorithm>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/path.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/safe_id.h"
#include "observability/logger.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Titles for the built-in notebooks when no stored record gives them a non-blank one.
constexpr std::string_view kDefaultTitle = "我的笔记本";
constexpr std::string_view kImportsTitle = "导入";

// g_registry_mu serialises every read-modify-write of notebooks.json (create, rename,
// delete, replace), so that no writer replaces a registry another has just changed.
std::mutex g_registry_mu;

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string nowText() { return core::FormatRFC3339(core::Now()); }

core::Error invalidRegistry(const core::Error& cause) {
  return core::Wrap(cause, "notebook registry is unreadable");
}

bool isBuiltin(std::string_view id) { return id == kDefaultNotebookID || id == kImportsNotebookID; }

// A stored record of a built-in id lends its title and times; the parent is cleared.
NotebookRecord resolveBuiltinNotebookRecord(std::string_view id, std::string_view default_title,
                                            const NotebookRecord* stored) {
  NotebookRecord r;
  if (stored) r = *stored;
  r.ID = std::string(id);
  r.ParentID.clear();
  // Only a blank title falls back to the default; a stored title with spaces around it is kept as
  // it is.
  if (core::TrimSpace(r.Title).empty()) r.Title = std::string(default_title);
  return r;
}

// "imports" is listed with a live record, or without any record while its folder holds
// document files; a record with the deletion mark keeps it out.
std::optional<NotebookRecord> resolveOptionalBuiltinNotebookRecord(const NotebookRecord* stored) {
  // The record decides first, so the folder is looked into only when there is no record at all.
  if (stored) {
    if (stored->Deleted) return std::nullopt;
    return resolveBuiltinNotebookRecord(kImportsNotebookID, kImportsTitle, stored);
  }
  if (!notebookHasDocumentFiles(kImportsNotebookID)) return std::nullopt;
  NotebookRecord r;
  r.ID = std::string(kImportsNotebookID);
  r.Title = std::string(kImportsTitle);
  return r;
}

// The name rule for document files, shared by the listing and the "has documents" check. A file
// named just ".json" fails, because std::filesystem gives such a name no extension. The stem is
// written only on success, and a caller that needs no stem passes null.
bool isDocumentFileName(const fs::directory_entry& e, std::string* stem) {
  std::error_code ec;
  if (e.is_directory(ec)) return false;
  const fs::path name = e.path().filename();
  if (name.extension() != ".json") return false;
  const std::string s = name.stem().string();
  if (!IsSafeDocumentID(s)) return false;
  if (stem) *stem = s;
  return true;
}

}  // namespace

// Empty parents and false deletion marks are left out; the reader's defaults restore them, so a
// record survives the round trip.
core::OrderedJson NotebookRecordToJSON(const NotebookRecord& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  if (!r.ParentID.empty()) j["parentId"] = r.ParentID;
  j["created"] = r.Created;
  j["updated"] = r.Updated;
  if (r.Deleted) j["deleted"] = true;
  return j;
}

// Null gives an empty record, and a missing or null field keeps its default. A field of the wrong
// type fails the record, and with it the load of the whole registry.
core::Result<NotebookRecord> NotebookRecordFromJSON(const core::Json& j) {
  NotebookRecord r;
  if (j.is_null()) return r;
  if (!j.is_object()) return core::Fail("invalid notebook record: not an object", std::string(core::kInvalid));
  for (auto [key, out] : {std::pair{"id", &r.ID}, std::pair{"title", &r.Title},
                          std::pair{"parentId", &r.ParentID}, std::pair{"created", &r.Created},
                          std::pair{"updated", &r.Updated}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Fail(fmt::format("invalid notebook record: field \"{}\" is not a string", key),
                        std::string(core::kInvalid));
    }
    *out = it->get<std::string>();
  }
  if (auto it = j.find("deleted"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return core::Fail("invalid notebook record: field \"deleted\" is not a boolean",
                        std::string(core::kInvalid));
    }
    r.Deleted = it->get<bool>();
  }
  return r;
}

fs::path notebooksRegistryPath() { return DataDir() / "storage" / "notebooks.json"; }

namespace {

// The registry as last read: every document lookup asks for the notebooks, and parsing
// the file each time was most of a listing of many documents.
using RegistryCache = FileIdentityCache<std::vector<NotebookRecord>>;
// The static is created on first use, which C++ makes thread-safe, so no start-up order has to be
// kept.
RegistryCache& registryCache() {
  static auto* c = new RegistryCache;  // outlives request threads still running at exit
  return *c;
}

core::Result<std::vector<NotebookRecord>> readCustomNotebooks(const fs::path& path);

}  // namespace

// The caller gets its own vector. Writers change it freely, and nothing is stored until they pass
// it to saveCustomNotebooksLocked.
core::Result<std::vector<NotebookRecord>> loadCustomNotebooks() {
  // No registry (most workspaces): what reading it would answer, without the read.
  return registryCache().Get(
      notebooksRegistryPath(), [] { return std::vector<NotebookRecord>{}; }, readCustomNotebooks);
}

namespace {

core::Result<std::vector<NotebookRecord>> readCustomNotebooks(const fs::path& path) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) {
    // A file that is gone by the time it is read gives the same empty list as one that was absent
    // from the start.
    if (bytes.error().Has(core::kNotExist)) return std::vector<NotebookRecord>{};
    return core::Fail(invalidRegistry(bytes.error()));
  }
  auto parsed = core::ParseJSON(*bytes);
  if (!parsed) return core::Fail(invalidRegistry(parsed.error()));
  std::vector<NotebookRecord> records;
  // A registry holding just null counts as an empty list, not as damage.
  if (parsed->is_null()) return records;
  if (!parsed->is_array()) {
    return core::Fail(invalidRegistry(core::MakeError("not a list", std::string(core::kInvalid))));
  }
  records.reserve(parsed->size());
  for (const core::Json& item : *parsed) {
    auto r = NotebookRecordFromJSON(item);
    // One bad record fails the whole load. Skipping it instead would let the next writer save a
    // list without it and lose the record for good.
    if (!r) return core::Fail(invalidRegistry(r.error()));
    records.push_back(std::move(*r));
  }
  return records;
}

}  // namespace

core::Status saveCustomNotebooksLocked(const std::vector<NotebookRecord>& records) {
  // Runs before any step that can fail, so the cached list is dropped whatever the outcome of the
  // write.
  registryCache().Clear();
  const fs::path path = notebooksRegistryPath();
  // A workspace without a registry may also lack the "storage" folder, so it is made before the
  // write.
  if (auto st = MakeDirs(path.parent_path(), 0755); !st) return st;
  core::OrderedJson list = core::OrderedJson::array();
  for (const NotebookRecord& r : records) list.push_back(NotebookRecordToJSON(r));
  return core::AtomicWriteJSON(path, list, 0644);
}

// Works on the given records, so a writer holding the lock can see the list its own copy would
// produce. The two pointers refer into the given vector, which stays unchanged here.
std::vector<NotebookRecord> listNotebookRecordsFrom(const std::vector<NotebookRecord>& stored) {
  const NotebookRecord* default_record = nullptr;
  const NotebookRecord* imports_record = nullptr;
  for (const NotebookRecord& r : stored) {
    // When a built-in id occurs more than once, the last record counts. A live "imports" record
    // appended after a deletion mark therefore brings the notebook back into the list.
    if (r.ID == kDefaultNotebookID) default_record = &r;
    if (r.ID == kImportsNotebookID) imports_record = &r;
  }
  std::vector<NotebookRecord> out;
  // Added even with no record stored, so the list has at least this one entry.
  out.push_back(resolveBuiltinNotebookRecord(kDefaultNotebookID, kDefaultTitle, default_record));
  if (auto imports = resolveOptionalBuiltinNotebookRecord(imports_record)) {
    out.push_back(std::move(*imports));
  }
  for (const NotebookRecord& r : stored) {
    // The built-ins were placed above; letting their records through here would list them twice.
    if (isBuiltin(r.ID)) continue;
    // The id becomes a folder under the data directory that a delete removes whole.
    if (!IsSafeNotebookID(r.ID)) continue;
    out.push_back(r);
  }
  return out;
}

std::vector<NotebookRecord> ListNotebookRecords() {
  auto stored = loadCustomNotebooks();
  return listNotebookRecordsFrom(stored ? *stored : std::vector<NotebookRecord>{});
}

// Goes by the resolved list, not the raw registry, so a built-in id can match without a record.
// While the registry is unreadable, custom ids do not match.
bool IsListedNotebook(std::string_view id) {
  for (const NotebookRecord& r : ListNotebookRecords()) {
    if (r.ID == id) return true;
  }
  return false;
}

bool IsReservedDocumentID(std::string_view id) {
  if (IsReservedDataFolderName(id) || IsListedNotebook(id)) return true;
  if (!IsSafeDocumentID(id)) return false;  // never a name under the data directory
  std::error_code ec;
  // symlink_status looks at a link itself and not its target, so a dangling link still takes the
  // name. If the status cannot be read, the id counts as free.
  return fs::exists(fs::symlink_status(DataDir() / std::string(id), ec)) && !ec;
}

// Stops at the first document file found. A folder that is missing or cannot be opened counts as
// having none.
bool notebookHasDocumentFiles(std::string_view notebook_id) {
  std::error_code ec;
  fs::directory_iterator it(DataDir() / std::string(notebook_id), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (isDocumentFileName(*it, nullptr)) return true;
  }
  return false;
}

// Tolerant of its input: a blank title gets a default and an unlisted parent puts the notebook at
// the root. Nesting that is too deep and an unreadable registry are errors. The record is saved
// under the lock, and the folder is made after the lock is released.
core::Result<DocTreeItem> CreateNotebook(std::string_view title, std::string_view parent_id) {
  std::string name = trimmed(title);
  if (name.empty()) name = "New Folder";
  std::string parent = trimmed(parent_id);

  NotebookRecord record;
  record.ID = "notebook-" + core::GenerateID();
  record.Title = name;
  record.Created = record.Updated = nowText();
  {
    // Held from load to save; a second writer in between would otherwise have its change
    // overwritten by this one.
    std::lock_guard lock(g_registry_mu);
    auto stored = loadCustomNotebooks();
    if (!stored) return core::Fail(stored.error());
    if (!parent.empty()) {
      bool listed = false;
      std::unordered_map<std::string, std::string> parent_of;
      // One pass over the list answers whether the parent is listed and collects the parent links
      // for the depth check below.
      for (const NotebookRecord& r : listNotebookRecordsFrom(*stored)) {
        listed |= r.ID == parent;
        parent_of.emplace(r.ID, trimmed(r.ParentID));
      }
      // With the parent cleared the walk below does not run, and the depth stays 1.
      if (!listed) parent.clear();
      // The tree is walked recursively, so it never grows deeper than a block tree may.
      int depth = 1;
      // Climbs from the parent to the root, counting the new notebook as level 1 and adding one
      // for each ancestor. For a parent B inside a root notebook A, the depth goes 1, 2, 3. The
      // limit in the condition also ends the walk when parents form a loop; the depth then comes
      // out one over the limit and the creation is refused.
      for (std::string at = parent; !at.empty() && depth <= core::kMaxBlockDepth; ++depth) {
        auto it = parent_of.find(at);
        at = it == parent_of.end() ? std::string() : it->second;
      }
      if (depth > core::kMaxBlockDepth) {
        return core::Fail(fmt::format("notebooks nested deeper than {} levels", core::kMaxBlockDepth),
                          std::string(core::kInvalid));
      }
    }
    record.ParentID = parent;
    stored->push_back(record);
    if (auto st = saveCustomNotebooksLocked(*stored); !st) return core::Fail(st.error());
  }
  if (auto st = MakeDirs(DataDir() / record.ID, 0755); !st) return core::Fail(st.error());
  DocTreeItem node = buildNotebookTree(record.ID, record.Title);
  // buildNotebookTree is given only the id and title, so the parent is filled in here.
  node.ParentID = record.ParentID;
  return node;
}

// A custom notebook needs a stored record to be renamed. "imports" may be listed without one, so
// its branch creates the record when needed. The default notebook is refused.
core::Result<DocTreeItem> RenameNotebook(std::string_view id_in, std::string_view title) {
  const std::string id = trimmed(id_in);
  if (id.empty() || id == kDefaultNotebookID) return core::Fail("notebook cannot be renamed");
  std::string name = trimmed(title);
  if (name.empty()) name = "新文件夹";
  if (!IsSafeNotebookID(id)) return core::Fail("invalid notebook id");

  // Held until the function returns, so the trees below are built under it too. std::mutex is not
  // recursive: nothing called from here may take this lock again.
  std::lock_guard lock(g_registry_mu);
  auto stored = loadCustomNotebooks();
  if (!stored) return core::Fail(stored.error());
  const std::string now = nowText();
  if (id == kImportsNotebookID) {
    auto it = std::find_if(stored->begin(), stored->end(),
                           [&](const NotebookRecord& r) { return r.ID == id; });
    if (it != stored->end()) {
      it->Title = name;
      // The first creation time is kept; only a blank one is filled in.
      if (core::TrimSpace(it->Created).empty()) it->Created = now;
      it->Updated = now;
      // Renaming revives a deleted "imports": without the mark, the listing admits its record
      // again.
      it->Deleted = false;
    } else {
      // The values follow the field order of NotebookRecord: id, title, parent, created, updated,
      // deleted. Reordering the struct's text fields would still compile but mix them up here.
      stored->push_back(NotebookRecord{id, name, "", now, now, false});
    }
    if (auto st = saveCustomNotebooksLocked(*stored); !st) return core::Fail(st.error());
    return buildNotebookTree(id, name);
  }
  auto it = std::find_if(stored->begin(), stored->end(),
                         [&](const NotebookRecord& r) { return r.ID == id; });
  if (it == stored->end()) return core::Fail("notebook not found");
  it->Title = name;
  it->Updated = now;
  if (auto st = saveCustomNotebooksLocked(*stored); !st) return core::Fail(st.error());
  // The save dropped the cached list, so this load answers with what was actually stored. The lock
  // is still held, so no other writer of this process can have changed it in between.
  auto reread = loadCustomNotebooks();
  if (!reread) return core::Fail(reread.error());
  for (const NotebookRecord& r : *reread) {
    if (r.ID != id) continue;
    DocTreeItem node = buildNotebookTree(r.ID, r.Title);
    node.ParentID = r.ParentID;
    return node;
  }
  return core::Fail("notebook not found");
}

namespace {

// Turns the child-to-parent links into child lists, then walks them from the given id, which is
// not itself in the result. If A has children B and C, and B has child D, the result for A is B,
// D, C.
std::vector<std::string> descendantsOf(const std::vector<NotebookRecord>& records,
                                       std::string_view id) {
  std::unordered_map<std::string, std::vector<std::string>> children;
  // Parents are trimmed so that stray spaces in the file do not break a link; root records gather
  // under the empty key.
  for (const NotebookRecord& r : records) children[trimmed(r.ParentID)].push_back(r.ID);
  std::vector<std::string> out;
  // Starting with the id itself stops a parent loop from reporting it as its own descendant.
  // Entries seen before are skipped, which also bounds the walk.
  std::unordered_set<std::string> seen{std::string(id)};
  // Depth first; each child is added before its own children are visited. An explicit
  // stack, since a registry edited outside can chain parents arbitrarily deep.
  std::vector<std::pair<const std::vector<std::string>*, std::size_t>> stack;
  // Stores a pointer to the child list and the position in it. The pointers stay valid because the
  // map is not changed once it is filled.
  auto enter = [&](const std::string& parent) {
    if (auto it = children.find(parent); it != children.end()) stack.emplace_back(&it->second, 0);
  };
  enter(std::string(id));
  while (!stack.empty()) {
    // These refer into the top stack entry and must not be used after enter(), which may grow the
    // stack and move its entries.
    auto& [list, next] = stack.back();
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before the descent, so the walk resumes at the next sibling. The
    // child's text lives in the map, not on the stack, so it stays valid through enter().
    const std::string& child = (*list)[next++];
    if (!seen.insert(child).second) continue;
    out.push_back(child);
    enter(child);
  }
  return out;
}

}  // namespace

// An unreadable registry gives an empty list, which a caller cannot tell from a notebook with
// nothing below it.
std::vector<std::string> NotebookDescendantIDs(std::string_view id) {
  auto stored = loadCustomNotebooks();
  if (!stored) return {};
  return descendantsOf(*stored, id);
}

// Works in two stages: under the lock it finds the whole subtree and saves the registry without
// it, then it removes the folders. The id is compared as given, without trimming.
core::Status DeleteNotebook(std::string_view id_in) {
  const std::string id(id_in);
  if (id == kDefaultNotebookID) return core::Fail("cannot delete built-in notebook");
  if (!IsSafeNotebookID(id)) return core::Fail("invalid notebook id");

  std::vector<std::string> removal;
  {
    std::lock_guard lock(g_registry_mu);
    auto stored = loadCustomNotebooks();
    if (!stored) return core::Fail(stored.error());
    removal.push_back(id);
    for (std::string& d : descendantsOf(*stored, id)) {
      // The built-in notebooks always sit at the root; a stale parent in their record
      // must not take their folders with a custom notebook.
      if (!isBuiltin(d)) removal.push_back(std::move(d));
    }
    std::unordered_set<std::string> removing(removal.begin(), removal.end());
    std::vector<NotebookRecord> kept;
    bool found = false;
    // Points into the loaded list, which must stay untouched until the mark below has copied the
    // title and creation time.
    const NotebookRecord* imports_record = nullptr;
    for (const NotebookRecord& r : *stored) {
      if (r.ID == id) {
        found = true;
        if (r.ID == kImportsNotebookID) imports_record = &r;
      }
      if (!removing.contains(r.ID)) kept.push_back(r);
    }
    // Dropping the record is not enough for "imports": with no record, document files in its
    // folder would list it again. A record with the deletion mark is stored instead.
    if (id == kImportsNotebookID) {
      NotebookRecord mark;
      mark.ID = id;
      mark.Title = imports_record ? trimmed(imports_record->Title) : "";
      if (mark.Title.empty()) mark.Title = std::string(kImportsTitle);
      mark.Created = imports_record ? trimmed(imports_record->Created) : "";
      const std::string now = nowText();
      if (mark.Created.empty()) mark.Created = now;
      mark.Updated = now;
      mark.Deleted = true;
      kept.push_back(std::move(mark));
      // "imports" can be deleted without ever having had a record, so it counts as found here.
      found = true;
    }
    if (!found) return core::Fail("notebook not found");
    // Saved before any folder is removed, so a failed save costs no documents.
    if (auto st = saveCustomNotebooksLocked(kept); !st) return st;
  }
  for (const std::string& nb : removal) {
    // Only the requested id was checked above; the descendants' ids come straight from the
    // registry file.
    if (!IsSafeNotebookID(nb)) {
      // Never join an id like "../x" or "storage" to the data directory for a removal.
      observability::Warn(core::Context::Background(), "storage", "fs.notebook.delete", "finish",
                          {{"resourceType", core::Json("notebook")}, {"resourceId", core::Json(nb)}},
                          "跳过不安全的笔记本目录");
      continue;
    }
    std::error_code ec;
    // A missing folder is no error for remove_all, so a notebook that has only a record can be
    // deleted too.
    fs::remove_all(DataDir() / nb, ec);
    if (ec) {
      return core::Fail(core::FileError("remove", (DataDir() / nb), ec.value()));
    }
  }
  return {};
}

core::Result<std::vector<std::string>> ListNotebookDocumentIDs(std::string_view notebook_id) {
  // The id must be listed before it becomes part of a path.
  if (!IsListedNotebook(notebook_id)) return core::Fail("invalid notebook id");
  std::vector<std::string> ids;
  std::error_code ec;
  const fs::path dir = DataDir() / std::string(notebook_id);
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A listed notebook may have no folder yet, such as the default one in a new workspace; it
    // simply has no documents.
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return core::Fail(core::FileError("open", dir, ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::FileError("read", dir, ec.value()));
    std::string stem;
    if (isDocumentFileName(*it, &stem)) ids.push_back(std::move(stem));
  }
  // Directory order is unspecified, so sorting gives a stable answer. It compares text, not
  // numbers: "10" comes before "9".
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Cleans the records before taking the lock, since that needs no stored data; only the check of
// the present registry and the save are locked. Skipped records are not reported to the caller.
core::Status ReplaceNotebookRecords(const std::vector<NotebookRecord>& records) {
  const std::string now = nowText();
  std::vector<NotebookRecord> cleaned;
  std::unordered_set<std::string> taken;
  for (const NotebookRecord& in : records) {
    NotebookRecord r = in;
    r.ID = trimmed(r.ID);
    r.Title = trimmed(r.Title);
    r.ParentID = trimmed(r.ParentID);
    // The first record with a given id wins. The id check comes first, so a rejected id is not
    // entered in the set.
    if (!IsSafeNotebookID(r.ID) || !taken.insert(r.ID).second) continue;
    // The default notebook is kept at the root whatever parent the incoming record names.
    if (r.ID == kDefaultNotebookID || !IsSafeDocumentID(r.ParentID)) r.ParentID.clear();
    if (r.Title.empty()) r.Title = "未命名文件夹";
    if (r.Created.empty()) r.Created = now;
    if (r.Updated.empty()) r.Updated = now;
    cleaned.push_back(std::move(r));
  }
  std::lock_guard lock(g_registry_mu);
  // The caller merged what it listed; a registry that could not be read listed nothing,
  // so replacing it now would drop its records.
  if (auto stored = loadCustomNotebooks(); !stored) return core::Fail(stored.error());
  return saveCustomNotebooksLocked(cleaned);
}

// Appends the unlisted records, repairs their parents in a second pass, saves once, and makes the
// folders after the lock is released. An error while making folders leaves the saved records in
// place.
core::Result<std::vector<std::string>> AddMissingNotebookRecords(const std::vector<NotebookRecord>& records) {
  const std::string now = nowText();
  std::vector<std::string> added;
  {
    std::lock_guard lock(g_registry_mu);
    auto stored = loadCustomNotebooks();
    if (!stored) return core::Fail(stored.error());
    std::unordered_set<std::string> listed;
    for (const NotebookRecord& r : listNotebookRecordsFrom(*stored)) listed.insert(r.ID);
    // Marks where the new records begin: with 4 stored records they start at index 4. The parent
    // repair below leaves the earlier ones alone.
    const std::size_t first_new = stored->size();
    for (const NotebookRecord& in : records) {
      NotebookRecord r = in;
      r.ID = trimmed(r.ID);
      r.Title = trimmed(r.Title);
      r.ParentID = trimmed(r.ParentID);
      // An incoming deletion mark is dropped, since a marked "imports" would be stored but not
      // listed.
      r.Deleted = false;
      // The insert does two jobs: it skips notebooks already listed as well as repeats within the
      // input, and it makes the new id known to the parent check below.
      if (!IsSafeNotebookID(r.ID) || !listed.insert(r.ID).second) continue;
      if (r.Title.empty()) r.Title = r.ID;
      if (r.Created.empty()) r.Created = now;
      if (r.Updated.empty()) r.Updated = r.Created;
      stored->push_back(std::move(r));
      // The record was moved from on the line before, so its id is read back from the list.
      added.push_back(stored->back().ID);
    }
    // With nothing new, the registry file is not rewritten.
    if (added.empty()) return added;
    // Needs its own pass because a child may come before its parent in the input. If "b" names
    // parent "a" and "a" follows it, checking "b" at once would clear a valid parent.
    for (std::size_t i = first_new; i < stored->size(); ++i) {
      NotebookRecord& r = (*stored)[i];
      if (r.ID == kDefaultNotebookID || r.ParentID == r.ID || !listed.contains(r.ParentID)) r.ParentID.clear();
    }
    if (auto st = saveCustomNotebooksLocked(*stored); !st) return core::Fail(st.error());
  }
  for (const std::string& id : added) {
    if (auto st = MakeDirs(DataDir() / id, 0755); !st) return core::Fail(st.error());
  }
  return added;
}

}  // namespace tarnwick::filesys
