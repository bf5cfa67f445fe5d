// The tag store: every workspace tag in one file, "tags/tags.json" under the data
// directory, and the rewrite of the references documents hold to a tag (the "tags"
// property and "#name" marks in text runs) when it is renamed or deleted.
//
// tagsMutex() serialises every read-modify-write of tags.json and is a leaf of the lock
// order (core/lock_order.h): nothing is taken under it. tagReferencesMutex() keeps one
// rename or delete rewriting documents at a time, held around the record's change and the
// rewrite (which runs after tagsMutex() is released); an attach holds it shared, so that
// it never lands between a delete's rewrite and the record's removal. Readers that run
// under document locks (the index hooks) read TagListSnapshot() and take neither.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/lock_order.h"
#include "model/block.h"

namespace tarnwick::filesys {

struct Tag {
  std::string ID;
  std::string Name;
  std::string Color;
  std::string ParentID;   // "parentId", left out when empty
  std::string Style;      // "style", left out when empty
  bool Deleted = false;   // "deleted", left out when false
  std::string DeletedAt;  // "deletedAt", left out when empty
};

core::OrderedJson TagToJSON(const Tag& t);
// Keys of the wrong type fail (code kInvalid); null and unknown keys are ignored.
core::Result<Tag> TagFromJSON(const core::Json& j);
core::OrderedJson TagsToJSON(const std::vector<Tag>& tags);

// The name key every uniqueness test compares: trimmed, one leading "#" removed,
// trimmed again, lower-cased.
std::string TagNameKey(std::string_view name);

std::filesystem::path TagsPath();
using TagsMutex = core::RankedMutex<core::LockRank::kTags>;
TagsMutex& tagsMutex();
using TagReferencesMutex = core::RankedSharedMutex<core::LockRank::kTagReferences>;
TagReferencesMutex& tagReferencesMutex();

// The tags without the deletion mark as tags.json last held them, without taking a lock:
// published by every save, and read again when the file changed by other means.
std::shared_ptr<const std::vector<Tag>> TagListSnapshot();

// Reads and normalises the file. A missing file is an error with code kNotExist; an
// unparsable one an error with code kInvalid (writers refuse to replace it).
core::Result<std::vector<Tag>> loadTagsFromDisk();
// Trims, gives every duplicate id the content of its last record, clears parents that
// are the record itself, missing or marked deleted. Keeps the order and the count.
std::vector<Tag> normalizeTags(std::vector<Tag> tags);
// Normalises and writes the whole file, then publishes the snapshot; the caller holds
// tagsMutex().
core::Status saveTagsLocked(std::vector<Tag> tags);

// The tags without the deletion mark, in file order. Never fails: an unreadable file
// reads as empty (and is left alone).
std::vector<Tag> ListTags();
// The record with exactly this id, marked or not; "file does not exist" (kNotExist).
core::Result<Tag> GetTag(std::string_view id);
// Fails with "tag \"name\" already exists" on a clash of name keys.
core::Result<Tag> CreateTag(std::string_view name, std::string_view color,
                            std::string_view parent_id, std::string_view style);
// Renames the tag's references in documents when the name changed byte for byte (after
// the record is saved and tagsMutex() released; the caller holds no document lock).
core::Result<Tag> UpdateTag(std::string_view id, std::string_view name, std::string_view color,
                            std::string_view parent_id, std::string_view style);
core::Status RestoreTag(const Tag& tag);
// Turns document "tags" entries holding the id into the name first; a failure there
// keeps the record. The caller holds no document lock.
core::Status DeleteTag(std::string_view id);
core::Status ReplaceTags(std::vector<Tag> tags);

// Rewrites every visible document: "tags" entries equal to the old name become the id,
// "#old" marks in text runs become "#new". Goes on past failures, returns the first.
core::Status RenameTagReferences(std::string_view tag_id, std::string_view old_name,
                                 std::string_view new_name);
// Every visible document's "tags" entries equal to the id become the name.
core::Status PreserveDeletedTagReferences(std::string_view tag_id, std::string_view name);

// --- the rewrite steps, exposed for tests ----------------------------------------------

bool renameTagReferencesInBlock(model::Block& b, std::string_view tag_id,
                                std::string_view old_name, std::string_view new_name);
bool renameTagReferencesInInlineContent(model::InlineContent& content, std::string_view old_name,
                                        std::string_view new_name);
bool renameTagReferencesInInlineNodes(core::Json& nodes, std::string_view old_name,
                                      std::string_view new_name);
// Replaces the "#old" marks that stand between boundaries; false when none did.
bool replaceInlineTagText(std::string_view text, std::string_view old_name,
                          std::string_view new_name, std::string* out);
bool isTagBoundaryBefore(std::string_view text, std::size_t i);
bool isTagBoundaryAfter(std::string_view text, std::size_t i);
bool preserveDeletedTagReferencesInBlock(model::Block& b, std::string_view tag_id,
                                         std::string_view name);

}  // namespace tarnwick::filesys
