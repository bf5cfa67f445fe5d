/*
 * Keeps, per vault, a record of what this device last synced, and uses it to decide which local
 * documents a remote tombstone may take away. The two saveWorkspaceSyncStateFrom… functions turn a
 * finished run's objects into base objects and pass through SaveFrom to saveWorkspaceSyncState,
 * which reads the file, swaps in one vault and writes it all back. Saves must therefore follow one
 * another, since each starts from its own read. applyWorkspaceSyncTombstones writes no state; it
 * compares the loaded base with the local view.
 */
#include "sync/state.h"

#include <algorithm>

#include "core/atomic_write.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "sync/checks.h"
#include "sync/keys.h"
#include "sync/remote_store.h"
#include "trash/moves.h"

namespace tarnwick::sync {

namespace {

// Decodes into a second object, so a decode that fails halfway returns the untouched default and
// not a partly filled one.
workspaceSyncStateFile ReadStateFile() {
  workspaceSyncStateFile file;
  auto json = readWorkspaceSyncJSONFile(workspaceSyncStatePath());
  if (!json) return file;
  workspaceSyncStateFile read;
  if (!FromJSON(*json, read)) return file;
  return read;
}

// The initialiser is positional, so its order must match the members of workspaceSyncStateObject.
workspaceSyncStateObject BaseObject(const workspaceSyncObject& o, std::string object_key) {
  return workspaceSyncStateObject{o.Path, o.Kind, o.ID, o.Hash, std::move(object_key)};
}

// Builds the state from nothing: base objects or tombstones that the vault held before and the
// arguments lack are gone after the save. Two tombstones with one path leave the later one.
core::Status SaveFrom(std::string_view vault_key, std::string_view last_manifest_id,
                      std::map<std::string, workspaceSyncStateObject> base,
                      const std::vector<workspaceSyncTombstone>& tombstones) {
  workspaceSyncState state;
  state.VaultKey = std::string(vault_key);
  state.LastManifestID = std::string(last_manifest_id);
  state.BaseObjects = std::move(base);
  for (const workspaceSyncTombstone& t : tombstones) state.Tombstones[t.Path] = t;
  return saveWorkspaceSyncState(state);
}

}  // namespace

std::filesystem::path workspaceSyncStatePath() { return filesys::DataDir() / "storage" / kSyncStateFileName; }

workspaceSyncState loadWorkspaceSyncState(std::string_view vault_key) {
  workspaceSyncState state;
  workspaceSyncStateFile file = ReadStateFile();
  if (auto it = file.Vaults.find(std::string(vault_key)); it != file.Vaults.end()) state = std::move(it->second);
  // Set after the move, which would otherwise overwrite both with the stored values. An unknown
  // vault thus comes back with its key and no base objects, and then no tombstone can delete
  // anything.
  state.SchemaVersion = kSyncStateSchemaVersion;
  state.VaultKey = std::string(vault_key);
  return state;
}

core::Status saveWorkspaceSyncState(const workspaceSyncState& state) {
  workspaceSyncStateFile file = ReadStateFile();
  file.SchemaVersion = kSyncStateSchemaVersion;
  workspaceSyncState& kept = file.Vaults[state.VaultKey];
  kept = state;
  // Stamped again because the copy brings the caller's version along, and SaveFrom does not set
  // one.
  kept.SchemaVersion = kSyncStateSchemaVersion;
  auto text = core::TryEncodeJSONIndent(ToJSON(file));
  // Returning here leaves the file on disk as it was.
  if (!text) return core::Fail(text.error());
  // The folder is made with 0755 by the atomic write when missing.
  return core::AtomicWriteFile(workspaceSyncStatePath(), *text, 0644);
}

core::Status saveWorkspaceSyncStateFromObjects(std::string_view vault_key, std::string_view last_manifest_id,
                                               const std::vector<workspaceSyncObject>& objects,
                                               const std::vector<workspaceSyncTombstone>& tombstones) {
  std::map<std::string, workspaceSyncStateObject> base;
  for (const workspaceSyncObject& o : objects) base[o.Path] = BaseObject(o, workspaceSyncObjectRemoteName(o));
  return SaveFrom(vault_key, last_manifest_id, std::move(base), tombstones);
}

core::Status saveWorkspaceSyncStateFromLocalMap(std::string_view vault_key, std::string_view last_manifest_id,
                                                const std::vector<workspaceSyncTombstone>& tombstones,
                                                const std::map<std::string, workspaceSyncLocalObject>& local) {
  std::map<std::string, workspaceSyncStateObject> base;
  // Keyed by the object's own path, not the map's key, because applyWorkspaceSyncTombstones looks
  // base objects up by path. The object key comes from the hash alone here, while the variant
  // above asks for the object's remote name.
  for (const auto& [path, l] : local) base[l.Object.Path] = BaseObject(l.Object, workspaceSyncObjectKey(l.Object.Hash));
  return SaveFrom(vault_key, last_manifest_id, std::move(base), tombstones);
}

std::vector<workspaceSyncTombstone> workspaceSyncSortedTombstones(
    const std::map<std::string, workspaceSyncTombstone>& tombstones) {
  std::vector<workspaceSyncTombstone> out;
  for (const auto& [key, t] : tombstones) {
    if (!core::TrimSpace(t.Path).empty()) out.push_back(t);
  }
  // The map's order follows its keys, which need not equal the paths, hence the sort. It compares
  // bytes, so "B.md" comes before "a.md".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

core::Status trashSyncDocument(std::string_view doc_id) {
  auto entry = trash::trashDocumentWithEntry(doc_id);
  if (!entry) return core::Fail(entry.error());
  return {};
}

// Adds to deleted_files without resetting it, and leaves `local` and `state` as they are, so both
// still list a document after it was moved away.
core::Status applyWorkspaceSyncTombstones(const std::vector<workspaceSyncTombstone>& tombstones,
                                          const std::map<std::string, workspaceSyncLocalObject>& local,
                                          int64_t& deleted_files, const workspaceSyncState& state,
                                          const DeleteSyncDocumentFn& delete_document) {
  for (const workspaceSyncTombstone& t : tombstones) {
    if (auto st = validateWorkspaceSyncTombstone(t); !st) return st;
    const auto found = local.find(t.Path);
    if (found == local.end()) continue;
    const workspaceSyncObject& here = found->second.Object;
    // The tombstone must name the very document that lies at its path.
    if (t.Kind != "document" || t.ID.empty() || here.Kind != t.Kind || here.ID != t.ID) continue;
    if (!t.PreviousHash.empty() && t.PreviousHash != here.Hash) continue;
    // Only a file that is still what this device last synced: one never synced from this
    // vault, or changed since, stays.
    const auto base = state.BaseObjects.find(t.Path);
    // With local hash "h2" and base "h1" the document was edited here and stays, even when the
    // tombstone gave no previous hash. An empty base hash proves nothing, so it never counts as a
    // match.
    if (base == state.BaseObjects.end() || base->second.Hash.empty() || base->second.Hash != here.Hash) continue;
    if (delete_document(t.ID)) ++deleted_files;
  }
  return {};
}

}  // namespace tarnwick::sync
