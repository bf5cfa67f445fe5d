/*
 * Turns the remembered imports into JSON and back. Loading falls back to an empty state at the
 * first step that fails, from opening the file to finding its entries, so a caller can't tell a
 * damaged file from a first import. Saving starts from the caller's map alone and does not look at
 * what the file held.
 */
#include "package/import/state.h"

#include <fstream>
#include <sstream>

#include "core/atomic_write.h"
#include "core/json_fields.h"
#include "filesys/data_dir.h"

namespace tarnwick::package {

namespace {

std::filesystem::path syncImportStatePath() { return filesys::DataDir() / "storage" / "sync-import-state.json"; }

}  // namespace

core::OrderedJson ToJSON(const syncImportState& s) {
  core::OrderedJson j;
  j["schemaVersion"] = s.SchemaVersion;
  core::OrderedJson entries = core::OrderedJson::object();
  for (const auto& [key, r] : s.Entries) {
    core::OrderedJson e;
    e["hash"] = r.Hash;
    if (!r.LocalHash.empty()) e["localHash"] = r.LocalHash;
    e["importedAt"] = r.ImportedAt;
    entries[key] = std::move(e);
  }
  j["entries"] = std::move(entries);
  return j;
}

syncImportState loadSyncImportState() {
  syncImportState out;
  std::ifstream in(syncImportStatePath(), std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = core::ParseJSON(text.str());
  if (!parsed || !parsed->is_object()) return out;
  const core::Json* entries = core::FindKeyFold(*parsed, "entries");
  if (entries == nullptr || !entries->is_object()) return out;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    // An entry that is not an object is passed over by itself; the others still load.
    if (!it->is_object()) continue;
    syncImportRecord r;
    // A member of the wrong type reads as empty: the record then simply matches nothing.
    (void)core::ReadText(*it, "hash", r.Hash);
    (void)core::ReadText(*it, "localHash", r.LocalHash);
    (void)core::ReadText(*it, "importedAt", r.ImportedAt);
    out.Entries[it.key()] = std::move(r);
  }
  return out;
}

core::Status saveSyncImportState(const std::map<std::string, syncImportRecord>& entries) {
  syncImportState s;
  // The map becomes the whole file: an entry the caller leaves out is gone after the save, so
  // earlier records have to be passed along with new ones.
  s.Entries = entries;
  const auto path = syncImportStatePath();
  if (auto st = core::CreateDirectories(path.parent_path(), 0755); !st) return st;
  return core::AtomicWriteJSON(path, ToJSON(s), 0644);
}

}  // namespace tarnwick::package
