// Keeping history bounded and reporting its size. A collection pass removes index rows
// that lost their resource or payload file, gzips payloads older than a week, thins old
// entries to one snapshot per day, ISO week or month, and applies the size caps per
// resource and for the workspace. Runs only when a client asks (history routes).
//
// No lock is taken: each step reads its rows first and then changes them by id, so an
// entry recorded during a pass is left alone. Passes themselves are serialised by a
// process-wide mutex (gcMutex in the .cpp), so two never move the same payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

struct ResourceHistoryStorage {
  int64_t ResourceCount = 0;
  int64_t EntryCount = 0;
  int64_t TotalBytes = 0;
  double TotalMB = 0;
  int64_t WorkspaceLimitMB = 0;
  int64_t PerResourceLimitMB = 0;
  int64_t CompressedEntryCount = 0;
  int64_t DeletedOrphanEntryCount = 0;          // left out of JSON when 0
  int64_t DeletedMissingPayloadEntryCount = 0;  // left out of JSON when 0
  int64_t DeletedEmptyResourceCount = 0;        // left out of JSON when 0
  int64_t DeletedPayloadBytes = 0;              // left out of JSON when 0
};
core::OrderedJson ResourceHistoryStorageToJSON(const ResourceHistoryStorage& s);

// One collection pass; the report with its deletion counts.
core::Result<ResourceHistoryStorage> RunResourceHistoryGC();
// The report without deletion counts.
core::Result<ResourceHistoryStorage> ResourceHistoryStorageUsage();

// A "snapshot" whose reason contains "manual", "import" or "restore" (trimmed, any case).
bool isProtectedHistoryEntry(std::string_view kind, std::string_view reason);

}  // namespace tarnwick::filesys
