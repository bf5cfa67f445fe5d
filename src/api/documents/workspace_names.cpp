/*
 * Picks names that do not clash with their siblings and repairs clashes already stored. Documents,
 * notebooks and resources are gathered into one list, cut down to a folder's set of name keys, and
 * a wanted name is counted up until its key is free. Allocation for a single item and the repair
 * of the whole workspace share that last step. The repair runs under the naming mutex and
 * remembers the data directory it finished, so that later calls return at once.
 */
#include "api/documents/workspace_names.h"

#include <charconv>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "index/resources.h"

namespace tarnwick::api {

namespace {

struct item {
  std::string kind;
  std::string id;
  std::string folderID;
  std::string name;
  std::string createdAt;
};

// The data directory last repaired; guarded by workspaceNamingMutex().
std::string& repairedDataDir() {
  static std::string dir;
  return dir;
}

// Documents, notebooks (all but "notebook-1") and resources, in that order. `resources_ok`
// tells whether the catalogue could be listed.
std::vector<item> collectSiblingItems(bool* resources_ok) {
  std::vector<item> out;
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    out.push_back({"document", d.ID, d.Notebook, d.Title, d.Created});
  }
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
    // The default notebook stands for the top level itself, since a blank folder id is normalised
    // to its id, so it is not an item inside a folder.
    if (r.ID == filesys::kDefaultNotebookID) continue;
    out.push_back({"notebook", r.ID, r.ParentID, r.Title, r.Created});
  }
  auto resources = index::ListResources();
  if (resources_ok) *resources_ok = resources.has_value();
  if (resources) {
    for (const index::Resource& r : *resources) {
      out.push_back({"resource", r.ID, r.FolderID, r.Name, r.CreatedAt});
    }
  }
  return out;
}

}  // namespace

WorkspaceNamingMutex& workspaceNamingMutex() {
  static WorkspaceNamingMutex mu;
  return mu;
}

std::string normalizedWorkspaceSiblingName(std::string_view name) { return core::TrimLower(name); }

std::string normalizedWorkspaceFolderID(std::string_view folder_id) {
  std::string f(core::TrimSpace(folder_id));
  return f.empty() ? std::string(filesys::kDefaultNotebookID) : f;
}

std::set<std::string> workspaceSiblingNames(std::string_view folder_id, std::string_view skip_kind,
                                            std::string_view skip_id) {
  const std::string folder = normalizedWorkspaceFolderID(folder_id);
  std::set<std::string> used;
  for (const item& it : collectSiblingItems(nullptr)) {
    // Kind and id must both match, so an item's own present name does not count against it, while
    // an item of another kind with the same id still does.
    if (it.kind == skip_kind && it.id == skip_id) continue;
    if (normalizedWorkspaceFolderID(it.folderID) != folder) continue;
    if (std::string key = normalizedWorkspaceSiblingName(it.name); !key.empty()) used.insert(key);
  }
  return used;
}

std::string uniqueWorkspaceSiblingNameFromUsed(const std::set<std::string>& used,
                                               std::string_view wanted) {
  std::string name(core::TrimSpace(wanted));
  if (name.empty()) name = "未命名";
  if (!used.contains(normalizedWorkspaceSiblingName(name))) return name;

  // With "a.txt" and "a(1).txt" used, "A.txt" splits into "A" and ".txt"; "A(1).txt" is taken once
  // lower-cased, so the answer is "A(2).txt".
  std::string stem = name, ext;
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  // The dot must come after the last separator and not open the name: ".env" has no extension and
  // becomes ".env(1)".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep) && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  static const re2::RE2 kCounted(R"(^(.*)\((\d+)\)$)");
  std::string head, digits;
  uint64_t count = 1;
  // A name that already ends in a counter is counted on instead of getting a second one: a taken
  // "Plan(3)" tries "Plan(4)" next.
  if (re2::RE2::FullMatch(stem, kCounted, &head, &digits)) {
    stem = head;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits too large for 64 bits start again at 1, and the maximum itself is left out because
    // adding one would wrap to 0.
    count = (ec == std::errc() && n < UINT64_MAX) ? n + 1 : 1;
  }
  for (;; ++count) {
    std::string candidate = stem + "(" + std::to_string(count) + ")" + ext;
    if (!used.contains(normalizedWorkspaceSiblingName(candidate))) return candidate;
  }
}

std::string allocateUniqueWorkspaceSiblingNameLocked(std::string_view folder_id,
                                                     std::string_view wanted,
                                                     std::string_view skip_kind,
                                                     std::string_view skip_id) {
  return uniqueWorkspaceSiblingNameFromUsed(workspaceSiblingNames(folder_id, skip_kind, skip_id),
                                            wanted);
}

bool renameWorkspaceSibling(std::string_view kind, std::string_view id, std::string_view name) {
  if (kind == "document") return filesys::RenameDocument(id, name).has_value();
  if (kind == "notebook") return filesys::RenameNotebook(id, name).has_value();
  if (kind == "resource") return index::RenameResource(id, name).has_value();
  return false;
}

void repairDuplicateWorkspaceSiblingNames() {
  std::lock_guard lock(workspaceNamingMutex());
  const std::string dir = filesys::DataDir().string();
  if (repairedDataDir() == dir) return;
  bool resources_ok = false;
  std::vector<item> items = collectSiblingItems(&resources_ok);
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (item& it : items) it.folderID = normalizedWorkspaceFolderID(it.folderID);
  // The earliest created item of a folder comes first and so keeps its name; the id settles equal
  // times.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.folderID != b.folderID) return a.folderID < b.folderID;
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.id < b.id;
  });
  std::map<std::string, std::set<std::string>> used;
  for (const item& it : items) {
    std::set<std::string>& set = used[it.folderID];
    std::string in_force = it.name;
    // The result is trimmed and never blank, so a name with outer spaces or no text is renamed
    // even without a clash.
    const std::string free = uniqueWorkspaceSiblingNameFromUsed(set, it.name);
    if (free != it.name && renameWorkspaceSibling(it.kind, it.id, free)) in_force = free;
    // The name actually in force is recorded, so after a failed rename later items still avoid the
    // old one. "Plan", "Plan", "Plan(1)" in order of age end as "Plan", "Plan(1)", "Plan(2)".
    set.insert(normalizedWorkspaceSiblingName(in_force));
  }
  // If the resources could not be listed, the directory stays unmarked and the next call repeats
  // the repair.
  if (resources_ok) repairedDataDir() = dir;
}

void ResetWorkspaceNameRepairForTest() {
  std::lock_guard lock(workspaceNamingMutex());
  repairedDataDir().clear();
}

}  // namespace tarnwick::api
