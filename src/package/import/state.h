// The record of past imports, "storage/sync-import-state.json": per source workspace and
// entity, the package's hash at its last import and the local record's hash right after
// it. The plan compares against it; only the apply writes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::package {

struct syncImportRecord {
  std::string Hash;        // "hash"
  std::string LocalHash;   // "localHash", left out when empty
  std::string ImportedAt;  // "importedAt"
};

struct syncImportState {
  int64_t SchemaVersion = 1;                         // "schemaVersion"
  std::map<std::string, syncImportRecord> Entries;  // "entries", by import key
};

core::OrderedJson ToJSON(const syncImportState& s);

// A missing, unreadable or invalid file reads as no import at all; never fails.
syncImportState loadSyncImportState();
// Writes the file with schema version 1, two-space indented, atomically.
core::Status saveSyncImportState(const std::map<std::string, syncImportRecord>& entries);

}  // namespace tarnwick::package
