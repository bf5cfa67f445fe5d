/*
 * Checks the trash store for damage and, when asked, repairs it, all under the trash mutex. It
 * first migrates the legacy layout, then loads the index and compares it with the entry files, the
 * trashed resource files and the operation journal, collecting one issue per finding. Repair moves
 * orphaned folders into quarantine rather than deleting them, and finally rebuilds the index from
 * the entry files on disk. The entry files thus outrank the index, which can be recreated from
 * them.
 */
#include "trash/check.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "trash/files.h"
#include "trash/journal.h"
#include "trash/paths.h"
#include "trash/store.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

namespace {

// The names in a folder, sorted: plain files ending in ".json" (without it), or folders.
std::vector<std::string> listNames(const fs::path& dir, bool folders) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives an empty list, because the error code ends
  // the loop instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    std::string name = it->path().filename().string();
    if (folders) {
      // The length test skips a file named just ".json", whose id would be empty; "a.json" gives
      // "a".
      if (it->is_directory(type_ec)) out.push_back(std::move(name));
    } else if (it->is_regular_file(type_ec) && name.size() > 5 && name.ends_with(".json")) {
      out.push_back(name.substr(0, name.size() - 5));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Moves an orphaned folder of trashed files into the quarantine folder, under a name of
// its own when one of that name is there already.
core::Status quarantineLocked(const fs::path& dir) {
  if (auto st = filesys::MakeDirs(TrashQuarantineDir(), 0755); !st) return st;
  fs::path target = TrashQuarantineDir() / dir.filename();
  // The generated suffix keeps folders quarantined earlier under the same name from colliding with
  // this one.
  if (filesys::PathExists(target)) target += "-" + core::GenerateID();
  std::error_code ec;
  fs::rename(dir, target, ec);
  if (ec) return core::Fail(core::SystemError("rename " + dir.string(), ec.value()));
  return {};
}

// Only the key "trashFileName" of a resource payload; empty when it does not decode.
std::string trashFileNameOf(const TrashEntry& e) {
  core::Json payload;
  if (!DecodeTrashSnapshot(e, payload) || !payload.is_object()) return {};
  const core::Json* v = findKeyFold(payload, "trashFileName");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::vector<TrashIndexItem> rebuildTrashIndexItemsLocked() {
  std::vector<TrashIndexItem> items;
  for (const std::string& id : listNames(TrashEntriesDir(), false)) {
    // An entry that fails to load is left out, so one damaged file does not stop the rebuild.
    if (auto e = loadTrashEntryLocked(id)) items.push_back(trashIndexItemFromEntry(*e));
  }
  sortTrashIndexItemsByDeletedAt(items);
  return items;
}

TrashCheckResult CheckAndRepairTrash(bool repair) {
  TrashCheckResult r;
  // The returned reference points into the vector, so it must be used before the next issue is
  // added, which may reallocate it.
  auto issue = [&](std::string code, std::string path, std::string entry_id, std::string message) -> TrashCheckIssue& {
    r.Issues.push_back({std::move(code), std::move(path), std::move(entry_id), std::move(message), false});
    return r.Issues.back();
  };
  std::lock_guard lock(trashMutex());
  // Runs even when repair is false, and before the index is loaded. A failure ends the check at
  // once.
  if (auto st = migrateLegacyTrashLocked(); !st) {
    issue("index_migration_failed", "", "", st.error().message);
    r.Err = st.error();
    return r;
  }

  TrashIndex index;
  if (auto loaded = loadTrashIndexLocked()) {
    index = std::move(*loaded);
  } else {
    TrashCheckIssue& damaged = issue("damaged_index", TrashIndexPath().string(), "", loaded.error().message);
    if (!repair) return r;
    damaged.Fixed = true;
    // With an empty index the item loop below finds nothing to compare; the entry files still
    // supply the contents at the rebuild.
    index = TrashIndex{};
    index.Version = kTrashIndexVersion;
  }

  std::set<std::string, std::less<>> known;
  for (const TrashIndexItem& item : index.Items) {
    // Recorded before the entry is loaded, so the files of an item whose snapshot is missing or
    // unreadable are not taken for orphans below.
    known.insert(item.ID);
    auto e = loadTrashEntryLocked(item.ID);
    if (!e) {
      issue("missing_snapshot", TrashEntryPath(item.ID).string(), item.ID, e.error().message);
      continue;
    }
    if (e->Kind != "resource") continue;
    const std::string name = trashFileNameOf(*e);
    if (!core::TrimSpace(name).empty() && !TrashResourceFileExists(name)) {
      issue("missing_resource_file", "", item.ID, "trash resource file is missing");
    }
  }

  const std::vector<std::string> entry_files = listNames(TrashEntriesDir(), false);
  const std::set<std::string, std::less<>> entry_names(entry_files.begin(), entry_files.end());
  for (const std::string& name : listNames(TrashResourceDir(), true)) {
    // Either an index item or an entry file is enough to claim the folder, so files of an entry
    // the index has lost stay in place.
    if (known.contains(name) || entry_names.contains(name)) continue;
    const fs::path dir = TrashResourceDir() / name;
    TrashCheckIssue& orphan = issue("orphan_files", dir.string(), name, "trash file directory has no snapshot entry");
    // Marked fixed when the move succeeded; a failed move leaves the issue open and the check goes
    // on.
    if (repair) orphan.Fixed = static_cast<bool>(quarantineLocked(dir));
  }

  if (auto ops = loadTrashOperationsLocked()) {
    for (const TrashOperation& op : *ops) {
      if (op.Status == kTrashOpPending) {
        // Pending operations are reported but not completed or undone here, even with repair on.
        issue("pending_operation", TrashOperationPath(op.ID).string(), "", "trash operation is pending");
      }
    }
  }

  if (repair) {
    TrashIndex rebuilt;
    rebuilt.Version = index.Version == 0 ? kTrashIndexVersion : index.Version;
    // Built from the entry files, so index items without a loadable snapshot drop out and entries
    // the index lacked come back.
    rebuilt.Items = rebuildTrashIndexItemsLocked();
    if (auto st = saveTrashIndexLocked(std::move(rebuilt)); !st) r.Err = st.error();
  }
  // Fixed issues count as well: a run that repairs one orphan returns false, and a following run
  // can return true.
  r.OK = r.Issues.empty();
  return r;
}

}  // namespace tarnwick::trash
