/*
 * Moves a tag record into the trash and tells which tags are there. trashTag holds the trash lock
 * from the look-up to the delete, so the stored snapshot is of the very record being removed.
 * ListTrashedTags rebuilds tags from those snapshots under the same lock, and IsTagTrashed scans
 * its list by name key, which means one full read of the trash per question.
 */
#include "filesys/trash/trash_tags.h"

#include <mutex>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/trash/trash.h"

namespace tarnwick::filesys {

core::Status trashTag(std::string_view tag_id) {
  std::unique_lock lock(trashMutex());
  auto tag = GetTag(tag_id);
  if (!tag) return core::Fail(tag.error());
  TrashEntry e;
  e.ID = core::GenerateID();
  e.Kind = "tag";
  e.SourceID = tag->ID;
  e.Title = tag->Name;
  e.SearchText = tag->Name + " " + tag->ID;
  e.DeletedAt = core::FormatRFC3339(core::Now());
  // Encoding and parsing again gives the entry a JSON value that TagFromJSON can later turn back
  // into a tag.
  e.Snapshot = core::Json::parse(core::EncodeJSON(TagToJSON(*tag)));
  // The entry is stored before the record goes, so a failure in between loses nothing.
  if (auto st = appendTrashEntryLocked(e); !st) return st;
  if (auto st = DeleteTag(tag->ID); !st) {
    lock.unlock();  // RemoveTrashEntries takes the trash lock itself
    (void)RemoveTrashEntries({e.ID});
    // The caller gets the delete's error; the outcome of the clean-up is dropped.
    return st;
  }
  return {};
}

core::Result<std::vector<Tag>> ListTrashedTags() {
  std::lock_guard lock(trashMutex());
  auto entries = loadTrashEntriesLocked();
  if (!entries) return core::Fail(entries.error());
  std::vector<Tag> out;
  for (const TrashEntry& e : *entries) {
    if (e.Kind != "tag") continue;
    auto tag = TagFromJSON(e.Snapshot);
    if (!tag) continue;
    if (core::TrimSpace(tag->ID).empty()) tag->ID = e.SourceID;
    if (core::TrimSpace(tag->Name).empty()) tag->Name = e.Title;
    // Blank even after the entry's fallbacks: nothing identifies this tag.
    if (core::TrimSpace(tag->ID).empty() && core::TrimSpace(tag->Name).empty()) continue;
    tag->Deleted = true;
    tag->DeletedAt = e.DeletedAt;
    out.push_back(std::move(*tag));
  }
  return out;
}

std::string normalizeTagTrashKey(std::string_view name) { return TagNameKey(name); }

bool IsTagTrashed(std::string_view name) {
  const std::string key = normalizeTagTrashKey(name);
  if (key.empty()) return false;
  auto tags = ListTrashedTags();
  if (!tags) return false;
  for (const Tag& t : *tags) {
    if (normalizeTagTrashKey(t.Name) == key) return true;
  }
  return false;
}

}  // namespace tarnwick::filesys
