/*
 * Builds block paths from a map of child to parent. Add fills the map, LoadAncestors widens it
 * from the index, and Resolve walks it upwards and remembers each path it builds. Remembered paths
 * are never dropped, so a row added after a Resolve doesn't change them.
 */
#include "index/block_paths.h"

#include <algorithm>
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
    // `asked` lets each parent be queued once in the whole call, so the loop ends even when
    // parents form a circle.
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
        // Remembered so that a later call doesn't ask for it again; Add takes the mark away if the
        // row turns up.
        absent_.insert(id);
      } else {
        want(it->second);
      }
    }
  }
  return {};
}

std::string BlockPathResolver::Resolve(const std::string& start) {
  if (auto m = memo_.find(start); m != memo_.end()) return m->second;
  // The ids still to resolve, the start first; held in parent_, which the walk leaves alone.
  std::vector<const std::string*> chain;
  const std::string* id = &start;
  std::string base;
  for (;;) {
    if (auto m = memo_.find(*id); m != memo_.end()) {
      base = m->second;
      break;
    }
    auto row = parent_.find(*id);
    if (row == parent_.end()) {
      base = *id;  // not memorised
      break;
    }
    if (std::ranges::any_of(chain, [&](const std::string* c) { return *c == *id; })) {
      // With a under b and b under a, resolving a stops on meeting a again and gives "b/a", with b
      // as the top.
      base.clear();
      break;
    }
    chain.push_back(&row->first);
    const std::string& parent = row->second;
    if (parent.empty() || parent == *id) break;
    id = &parent;
  }
  // Unwind: the last id in the chain sits directly under base.
  std::string path = base;
  // For c under b under a this stores "a", "a/b" and "a/b/c", so later walks stop at the first of
  // these they reach.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path = path.empty() ? **it : path + "/" + **it;
    memo_[**it] = path;
  }
  return chain.empty() ? base : path;
}

}  // namespace tarnwick::index
