#include "index/block_paths.h"

#include <set>

#include "core/unicode.h"
#include "index/block_search.h"

namespace tarnwick::index {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

void BlockPathResolver::Add(const BlockIndexRecord& row) {
  std::string id = trimmed(row.BlockID);
  if (id.empty()) return;
  absent_.erase(id);
  parent_[std::move(id)] = trimmed(row.ParentID);
}

core::Status BlockPathResolver::LoadAncestors() {
  std::vector<std::string> wanted;
  std::unordered_set<std::string> asked;
  auto want = [&](const std::string& parent) {
    if (!parent.empty() && !parent_.contains(parent) && !absent_.contains(parent) && asked.insert(parent).second) {
      wanted.push_back(parent);
    }
  };
  for (const auto& [id, parent] : parent_) want(parent);
  while (!wanted.empty()) {
    auto rows = GetIndexedBlockLookupRecords(wanted);
    if (!rows) return core::Fail(rows.error());
    for (const auto& r : *rows) Add(r);
    std::vector<std::string> level = std::move(wanted);
    wanted.clear();
    for (const std::string& id : level) {
      auto it = parent_.find(id);
      if (it == parent_.end()) {
        absent_.insert(id);
      } else {
        want(it->second);
      }
    }
  }
  return {};
}

std::string BlockPathResolver::Resolve(const std::string& start) {
  std::vector<std::string> chain;  // ids still to resolve, the start first
  std::set<std::string> on_walk;
  std::string id = start;
  std::string base;
  for (;;) {
    if (auto m = memo_.find(id); m != memo_.end()) {
      base = m->second;
      break;
    }
    auto row = parent_.find(id);
    if (row == parent_.end()) {
      base = id;  // not memorised
      break;
    }
    if (!on_walk.insert(id).second) {
      base.clear();
      break;
    }
    chain.push_back(id);
    const std::string& parent = row->second;
    if (parent.empty() || parent == id) break;
    id = parent;
  }
  // Unwind: the last id in the chain sits directly under base.
  std::string path = base;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path = path.empty() ? *it : path + "/" + *it;
    memo_[*it] = path;
  }
  return chain.empty() ? base : memo_[start];
}

}  // namespace tarnwick::index
