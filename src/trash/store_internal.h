// State and steps of the trash store shared by its files; not for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "trash/records.h"

namespace tarnwick::trash {

// The cached keys of trashed tags, for the trash folder they were read from. Guarded by
// trashMutex(); every index write drops them and counts a new generation, so that keys
// built from entries read before a write are not kept after it.
const std::set<std::string>* cachedTrashedTagKeysLocked();
void keepTrashedTagKeysLocked(std::set<std::string> keys, uint64_t generation);
uint64_t trashedTagKeyGenerationLocked();
void dropTrashedTagKeysLocked();

// Carries the entries of the earlier "entries.json" index into the store's format: each
// entry file rewritten with its snapshot as an envelope, payloads in the current form and
// trashed files in their entry's folder. Gives the index items; nothing when there is no
// such index. With trashMutex() held, before the index exists.
core::Result<std::vector<TrashIndexItem>> carryInterimTrashLocked();
// Renames the earlier index out of the way once the new index exists.
void retireInterimTrashIndexLocked();

}  // namespace tarnwick::trash
