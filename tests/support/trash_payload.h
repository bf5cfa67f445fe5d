// The payload of a trash entry as a JSON value, for tests that look inside what was trashed.
#pragma once

#include <vector>

#include "core/json.h"
#include "trash/store.h"

namespace tarnwick::testing {

inline core::Json TrashPayload(const trash::TrashEntry& e) {
  core::Json payload;
  if (!trash::DecodeTrashSnapshot(e, payload)) return nullptr;
  return payload;
}

// Every entry of the trash, newest first; none when it cannot be read.
inline std::vector<trash::TrashEntry> TrashEntries() {
  auto entries = trash::ListTrashEntries();
  return entries ? *entries : std::vector<trash::TrashEntry>{};
}

}  // namespace tarnwick::testing
