// Tags lying in the trash, as the tag store, the workspace index and the annotation
// search ask about them. The keys of trashed tags are cached under the trash lock and
// dropped by every write of the index.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesys/tags.h"

namespace tarnwick::trash {

// Trimmed, one leading "#" dropped, trimmed again, lower-cased.
std::string normalizeTagTrashKey(std::string_view name);
// One tag per "tag" entry whose payload decodes, marked deleted at the entry's time;
// newest deletion first.
core::Result<std::vector<filesys::Tag>> ListTrashedTags();
// The keys of the entries' source ids and titles and of the tags' ids and names; the set
// is the caller's own.
core::Result<std::set<std::string>> ListTrashedTagKeys();
// False for a blank key and when the keys cannot be had.
bool IsTagTrashed(std::string_view name);

}  // namespace tarnwick::trash
