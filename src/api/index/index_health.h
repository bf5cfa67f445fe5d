// The index health report: the data stores compared with the index database and with each
// other (documents and blocks, tags, PDF and slide files, relations, PDF mind maps, the
// databases' row caches, the knowledge graph), as eight summary counters, a list of issues
// and a grade. It changes nothing of its own, and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::api {

struct indexHealthIssueItem {
  std::string ID, Title, Detail;  // each left out when empty
};

struct indexHealthIssue {
  std::string ID;
  std::string Severity;  // "error" or "warning"
  std::string Category;
  std::string Message;
  int64_t Count = 0;
  std::vector<indexHealthIssueItem> Items;  // at most 20; left out when empty
};

struct indexHealthSummary {
  std::string ID, Label;
  int64_t Value = 0;
  std::string Detail;  // left out when empty
  std::string Status;  // "ok", "warning" or "error"
};

struct indexHealthResponse {
  bool OK = true;
  std::string Status = "healthy";  // "healthy", "warning" or "error"
  std::string CheckedAt;
  bool Repairable = false;
  bool Repaired = false;               // left out when false
  std::vector<std::string> Repairs;    // left out when empty
  std::vector<indexHealthSummary> Summary;
  std::vector<indexHealthIssue> Issues;
};

inline constexpr std::size_t kIndexIssueItemLimit = 20;

core::OrderedJson ToJSON(const indexHealthResponse& r);

// Appends an issue whose count is the number of its items, keeping the first 20 of them.
void addIndexIssue(indexHealthResponse& r, std::string id, std::string severity, std::string category,
                   std::string message, std::vector<indexHealthIssueItem> items);
// Appends an issue with a count of its own (0 for a failed source, 1 for one finding).
void addIndexIssue(indexHealthResponse& r, std::string id, std::string severity, std::string category,
                   std::string message, int64_t count, std::vector<indexHealthIssueItem> items = {});

// Runs every comparison; each failing source becomes an issue. Never fails.
indexHealthResponse buildIndexHealth();

}  // namespace tarnwick::api

namespace tarnwick::api {

// The repair: the full rebuild, the retiring of document rows whose document is gone, the
// rebuild of every database's row cache, the removal of uncatalogued copies of catalogued
// resource files and the compaction, each step adding its line; then a fresh report with
// "repaired" and those lines. The first failing step stops it (what ran before stays).
// `on_step`, when given, hears the name of each step as it begins ("rebuild", "retire",
// "databases", "duplicates", "compaction", "report"): for measurements.
core::Result<indexHealthResponse> repairIndex(const std::function<void(std::string_view)>& on_step = {});

// "%.2f MB" of the bytes divided by 1024 twice.
std::string formatFreedMegabytes(int64_t bytes);

}  // namespace tarnwick::api
