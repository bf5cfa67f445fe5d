// The recently opened documents: "storage/recent.json", newest first, at most 20 entries,
// one per id, hidden documents kept off. Changes are serialised by one process-wide lock
// (see recent.cpp), so concurrent additions never drop each other's entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

struct RecentDoc {
  std::string ID;
  std::string Title;
  std::string OpenedAt;
};

inline constexpr std::size_t kMaxRecentDocs = 20;

core::OrderedJson RecentDocToJSON(const RecentDoc& d);
// A missing, unreadable or corrupt file is an empty list; never fails.
core::Result<std::vector<RecentDoc>> LoadRecentDocs();
core::Result<std::vector<RecentDoc>> LoadVisibleRecentDocs();
// Drops only entries whose document reads and is hidden; unreadable ones stay.
std::vector<RecentDoc> FilterVisibleRecentDocs(const std::vector<RecentDoc>& docs);
core::Status SaveRecentDocs(const std::vector<RecentDoc>& docs);
core::Status AddRecentDoc(std::string_view id, std::string_view title, std::string_view opened_at);

}  // namespace tarnwick::filesys
