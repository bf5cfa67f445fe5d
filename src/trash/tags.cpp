/*
 * Turns the trash's "tag" entries back into tags and tells whether a name belongs to one of them.
 * Entries come from the store and trashedTag decodes their payloads; the entries' texts and a name
 * asked about both pass through normalizeTagTrashKey, so that they compare in one form. A key set
 * that was kept is reused until the index is written again.
 */
#include "trash/tags.h"

#include <mutex>

#include "core/unicode.h"
#include "trash/store.h"
#include "trash/store_internal.h"

namespace tarnwick::trash {

namespace {

// The payload of a "tag" entry: {"tag": Tag}.
std::optional<filesys::Tag> trashedTag(const TrashEntry& e) {
  core::Json payload;
  if (!DecodeTrashSnapshot(e, payload) || !payload.is_object()) return std::nullopt;
  const core::Json* tag = findKeyFold(payload, "tag");
  if (tag == nullptr) return std::nullopt;
  // A null "tag" is decoded as an empty object; if that gives a tag, its blank id and name are
  // covered by the entry's source id and title.
  auto decoded = filesys::TagFromJSON(tag->is_null() ? core::Json::object() : *tag);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::set<std::string> trashedTagKeysFromEntries(const std::vector<TrashEntry>& entries) {
  std::set<std::string> keys;
  for (const TrashEntry& e : entries) {
    if (e.Kind != "tag") continue;
    auto tag = trashedTag(e);
    if (!tag) continue;
    for (const std::string* text : std::initializer_list<const std::string*>{&e.SourceID, &e.Title, &tag->ID, &tag->Name}) {
      if (std::string key = normalizeTagTrashKey(*text); !key.empty()) keys.insert(std::move(key));
    }
  }
  return keys;
}

}  // namespace

// " # Work " gives "work", "##a" gives "#a", and "#" alone gives an empty key, which never enters
// the key set.
std::string normalizeTagTrashKey(std::string_view name) {
  std::string_view s = core::TrimSpace(name);
  if (s.starts_with('#')) s.remove_prefix(1);
  return core::ToLower(core::TrimSpace(s));
}

core::Result<std::vector<filesys::Tag>> ListTrashedTags() {
  auto entries = ListTrashEntries();
  if (!entries) return core::Fail(entries.error());
  std::vector<filesys::Tag> out;
  for (const TrashEntry& e : *entries) {
    if (e.Kind != "tag") continue;
    auto tag = trashedTag(e);
    if (!tag) continue;
    tag->Deleted = true;
    tag->DeletedAt = e.DeletedAt;
    if (core::TrimSpace(tag->ID).empty()) tag->ID = e.SourceID;
    if (core::TrimSpace(tag->Name).empty()) tag->Name = e.Title;
    if (core::TrimSpace(tag->ID).empty() && core::TrimSpace(tag->Name).empty()) continue;
    out.push_back(std::move(*tag));
  }
  return out;
}

core::Result<std::set<std::string>> ListTrashedTagKeys() {
  std::vector<TrashEntry> entries;
  uint64_t generation = 0;
  {
    std::lock_guard lock(trashMutex());
    // Copied while the lock is held, since the next index write drops the set behind this pointer.
    if (const std::set<std::string>* cache = cachedTrashedTagKeysLocked()) return *cache;
    auto loaded = loadTrashEntriesLocked();
    if (!loaded) return core::Fail(loaded.error());
    entries = std::move(*loaded);
    // Read after the load and under the same hold: the load may run the migration, whose index
    // write counts a new generation, so a number read before it could already be out of date.
    generation = trashedTagKeyGenerationLocked();
  }
  std::set<std::string> keys = trashedTagKeysFromEntries(entries);
  {
    std::lock_guard lock(trashMutex());
    // Not kept when an index written meanwhile may have trashed a tag these keys miss.
    keepTrashedTagKeysLocked(keys, generation);
  }
  return keys;
}

bool IsTagTrashed(std::string_view name) {
  const std::string key = normalizeTagTrashKey(name);
  if (key.empty()) return false;
  auto keys = ListTrashedTagKeys();
  return keys && keys->contains(key);
}

}  // namespace tarnwick::trash
