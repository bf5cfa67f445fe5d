// Getting entries back out of the trash: the plan of what a restore would meet, the
// journaled restore with its tag-name clash, the purge for good, and the replay of a
// restore or purge that a stop left pending. Notes and tags are restored here; kinds whose
// stores sit above this module register their handlers at start-up (RegisterTrashKind).
//
// Nothing here holds the trash lock across steps: each store and journal call takes it for
// its own run, and the per-kind handlers run outside it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/tags.h"
#include "trash/records.h"

namespace tarnwick::trash {

struct trashRestorePlanIssue {
  std::string EntryID, Kind, Code, Message;
  std::vector<std::string> Resolutions;  // omitted when empty
};
struct trashRestorePlan {
  bool OK = true;
  std::vector<trashRestorePlanIssue> Issues;
};
core::OrderedJson ToJSON(const trashRestorePlanIssue& issue);
core::OrderedJson ToJSON(const trashRestorePlan& plan);

struct tagRestoreConflict {
  std::string EntryID, SourceID, Name, ExistingTagID, ExistingTagName, SuggestedName;
};
core::OrderedJson ToJSON(const tagRestoreConflict& c);

// What a kind above this module provides. `payload` is the entry's decoded payload.
struct TrashKindHandlers {
  // The payload's item is live; with `id_conflict_message` it is the plan's "id_conflict".
  std::function<bool(const core::Json& payload)> exists;
  std::string id_conflict_message;
  // Fails when the payload is not of the kind's shape (the plan's "damaged_snapshot").
  std::function<core::Status(const core::Json& payload)> validate;
  // The kind's further plan tests, in order, after "id_conflict".
  std::function<void(const TrashEntry&, const core::Json& payload, std::vector<trashRestorePlanIssue>&)> plan;
  // Puts the item back; called only when `exists` says no. `target` is the client's
  // chosen target (mind-map cards).
  std::function<core::Status(const TrashEntry&, const core::Json& payload, std::string_view target)> restore;
  // Deletes what the entry owns outside the index beyond its files folder; may be empty.
  std::function<core::Status(const TrashEntry&, const core::Json& payload)> purge;
};
void RegisterTrashKind(std::string kind, TrashKindHandlers handlers);

// The payload of a tag entry; fails when it has no tag record.
core::Result<filesys::Tag> decodeTagTrashPayload(const TrashEntry& e);
// Another live tag of the same name (leading "#" dropped, trimmed, case folded), with a
// free name suggested; none for other kinds and blank names.
core::Result<std::optional<tagRestoreConflict>> resolveTagRestoreConflict(const TrashEntry& e);
// "%s(%d)" for the first free n of 1..999 (base "标签" when blank), else base + "-恢复".
std::string suggestRestoredTagName(std::string_view name, const std::vector<filesys::Tag>& live);

// Writes the document of a note payload ({"notebookId", "document"}) back when no document
// has its id; fails when the payload has no document.
core::Status restoreNoteTrashSnapshot(const core::Json& note_payload);

// The item of the entry is live ("id_conflict" of the plan), as an issue; none otherwise.
std::optional<trashRestorePlanIssue> trashEntryIDConflict(const TrashEntry& e);

// Never fails: damaged payloads become issues, failing lookups count as absent.
trashRestorePlan buildTrashRestorePlan(const std::vector<TrashEntry>& entries);

// Restores one entry's item by its kind; an item that already exists is left alone. The
// entry stays in the trash.
core::Status restoreTrashEntryItem(std::string_view tag_action, std::string_view tag_name,
                                   std::string_view target_id, const TrashEntry& entry);
// Deletes what the entry owns outside the trash index (its files).
core::Status deleteTrashEntry(const TrashEntry& entry);

struct tagRestoreResolution {
  std::string action, name;
};
struct TrashRestoreRequest {
  std::vector<std::string> ids;  // as sent
  std::map<std::string, tagRestoreResolution, std::less<>> tag_conflicts;
  std::map<std::string, std::string, std::less<>> mindmap_card_targets;
};
// A status and body for the route to send.
struct TrashReply {
  int status = 200;
  core::OrderedJson body;
};
struct TrashEvent {
  std::string type, resource_id, title;
};
// The events of one restored entry, in order.
std::vector<TrashEvent> trashRestoreEvents(const TrashEntry& e);

// The whole journaled restore of the read `entries` (at least one); `publish` gets each
// event of an entry right after its restore. An entry whose item is live answers 409
// "id_conflict" before anything is written, and stays in the trash.
TrashReply restoreTrashEntries(const TrashRestoreRequest& req, const std::vector<TrashEntry>& entries,
                               const std::function<void(const TrashEvent&)>& publish);
// The journaled purge of `entries`; `ids` as sent name the folders of files to delete.
TrashReply purgeTrashEntries(const std::vector<std::string>& ids, const std::vector<TrashEntry>& entries);

// Replays of pending records at start-up: restore with no resolutions (existing items are
// skipped), or purge; the record ends committed or failed. Publish nothing.
void replayTrashRestoreOperation(const TrashOperation& op);
void replayTrashPurgeOperation(const TrashOperation& op);

// Where a restore or purge can be stopped: the test hook of the moves into the trash gets
// the step's name ("restore-begun", "restore-entry", "restore-removed", "purge-begun",
// "purge-removed", and a kind's own), and the process is killed at once (SIGKILL) when
// TARNWICK_TRASH_KILL_AT names the step, so that a test can stop a running server there.
bool trashRestoreCrashPoint(std::string_view step);

}  // namespace tarnwick::trash
