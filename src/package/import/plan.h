// The import plan: for every entity of a package, whether the import creates it, updates
// the local record, skips it or treats it as a conflict, decided from three hashes: the
// package's, the local record's and the one the last import from the same source left.
// The plan reads the stores and writes nothing of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "package/records.h"

namespace tarnwick::package {

inline constexpr std::string_view kStatusCreate = "create";
inline constexpr std::string_view kStatusUpdate = "update";
inline constexpr std::string_view kStatusSkip = "skip";
inline constexpr std::string_view kStatusConflict = "conflict";

struct workspacePackageImportItem {
  std::string Key;     // "key"
  std::string Kind;    // "kind"
  std::string ID;      // "id"
  std::string Status;  // "status"
  std::string Reason;  // "reason", left out when empty
  std::string Target;  // "target": the conflict copy's id, left out when empty
};

struct workspacePackageImportReport {
  std::string SourceWorkspaceID;  // "sourceWorkspaceId"
  std::string CreatedAt;          // "createdAt"
  bool IncludePDF = false;        // "includePdf"
  std::map<std::string, int64_t> Counts;           // "counts", statuses that occur
  std::vector<workspacePackageImportItem> Items;   // "items", null when none
  std::vector<std::string> Warnings;               // "warnings", never null
};

core::OrderedJson ToJSON(const workspacePackageImportItem& item);
core::OrderedJson ToJSON(const workspacePackageImportReport& report);

// The local records' hashes under their entity keys, both flavours from one reading of
// the stores: `canonical` (canonicalHash) and `sync` (canonicalWorkspaceEntityHash). The
// records are assembled as the package collection assembles them, so that a local hash
// compares with a package's. A store that cannot be read contributes nothing.
struct localEntityHashes {
  std::map<std::string, std::string> canonical;
  std::map<std::string, std::string> sync;
};
localEntityHashes collectLocalEntityHashes(bool include_pdf);

// Whether the local workspace holds nothing of its own yet: no document, tag, resource,
// calendar entry, pomodoro session or card, only the built-in notebooks and deck, and no
// settings file.
bool workspacePackageTargetIsEmpty();
// Whether the package carries the resource's original while the local copy is missing.
bool workspacePackageResourceFileMissingLocally(std::string_view resource_id, const workspacePackageData& data);

// Plans a read and validated package. Never fails.
workspacePackageImportReport planWorkspacePackageImport(const workspacePackageData& data);

}  // namespace tarnwick::package
