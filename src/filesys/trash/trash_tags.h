// Tags in the trash: moving a tag record into the trash, and listing the trashed ones.
// Both take the trash lock (trashMutex()), then the tag store's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesys/tags.h"

namespace tarnwick::filesys {

// Stores an entry of kind "tag" holding the record, then deletes the tag from the store;
// when the delete fails the entry is taken back out.
core::Status trashTag(std::string_view tag_id);
// One tag per "tag" entry whose snapshot decodes, with "deleted" true and "deletedAt"
// the entry's time; blank ids and names come from the entry.
core::Result<std::vector<Tag>> ListTrashedTags();
// The name key the trash compares tags by (the tag store's TagNameKey).
std::string normalizeTagTrashKey(std::string_view name);
// True when a trashed tag has the name's key; false for a blank key and when the trash
// cannot be read.
bool IsTagTrashed(std::string_view name);

}  // namespace tarnwick::filesys
