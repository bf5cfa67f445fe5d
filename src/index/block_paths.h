// The paths of indexed blocks. A block's path is its parent's path, "/" and its own id; a
// block without a parent (or that is its own parent) is its own path, and a parent id
// that names no row of a live document starts the path as it is. Rows are added as they
// are read; ancestors still unknown are read from the index by id, a level at a time, so
// the work follows the blocks asked about, not the workspace.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "index/document_queries.h"

namespace tarnwick::index {

class BlockPathResolver {
 public:
  // The rows of live documents read so far.
  void Add(const BlockIndexRecord& row);
  // Reads the ancestors of every added row that are not known yet. Call it before Resolve
  // unless every row of the workspace was added.
  core::Status LoadAncestors();
  // The path of a (trimmed) id. Resolved without recursion; a loop of parents stops where
  // it meets a row already on the walk.
  std::string Resolve(const std::string& id);

 private:
  std::unordered_map<std::string, std::string> parent_;  // trimmed id -> trimmed parent id
  std::unordered_set<std::string> absent_;               // ids known to name no row
  std::unordered_map<std::string, std::string> memo_;
};

}  // namespace tarnwick::index
