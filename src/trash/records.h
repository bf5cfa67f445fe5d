// The records of the trash folder: entries, the index, the snapshot envelope, journal
// records and the findings of the check, with their JSON forms. Written forms keep the
// declared field order and omit what the format omits when empty; reading matches keys
// without regard to letter case (an exact match wins) and ignores unknown keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::trash {

// One trashed item. Snapshot is raw JSON: once loaded or stored, the compact form of its
// normalised envelope.
struct TrashEntry {
  std::string ID;
  std::string Kind;
  std::string Subtype;     // omitted when empty
  std::string Title;
  std::string SourceID;
  std::string GroupID;     // omitted when empty
  std::string GroupTitle;  // omitted when empty
  std::string DeletedAt;
  std::string CreatedAt;    // omitted when empty
  std::string UpdatedAt;    // omitted when empty
  std::string SearchText;   // omitted when empty
  std::string Description;  // omitted when empty
  std::string Snapshot;
};

// The entry without its snapshot: what index.json lists.
struct TrashIndexItem {
  std::string ID, Kind, Subtype, Title, SourceID, GroupID, GroupTitle, DeletedAt, CreatedAt, UpdatedAt,
      SearchText, Description;
  bool operator==(const TrashIndexItem&) const = default;
};

inline constexpr int kTrashIndexVersion = 2;

struct TrashIndex {
  int64_t Version = 0;
  std::string UpdatedAt;
  std::vector<TrashIndexItem> Items;
};

struct TrashDependency {
  std::string Kind;
  std::string ID;
};

struct TrashSnapshotEnvelope {
  int64_t SnapshotVersion = 0;
  std::string Kind;
  std::string AppVersion;      // omitted when empty
  std::string SourceID;
  int64_t SourceRevision = 0;  // omitted when 0
  std::string DeletedAt;
  std::vector<TrashDependency> Dependencies;  // omitted when empty
  std::string Payload;  // raw JSON
};

// One journal record in "ops".
struct TrashOperation {
  std::string ID;
  std::string Type;    // "delete", "restore" or "purge"
  std::string Status;  // "pending", "committed" or "failed"
  std::vector<std::string> EntryIDs;  // omitted when empty
  std::string Payload;                // raw JSON, omitted when empty
  std::string Error;                  // omitted when empty
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct TrashCheckIssue {
  std::string Code;
  std::string Path;     // omitted when empty
  std::string EntryID;  // omitted when empty
  std::string Message;
  bool Fixed = false;
  bool operator==(const TrashCheckIssue&) const = default;
};

core::OrderedJson ToJSON(const TrashEntry& e);
core::OrderedJson ToJSON(const TrashIndexItem& item);
core::OrderedJson ToJSON(const TrashIndex& index);
core::OrderedJson ToJSON(const TrashSnapshotEnvelope& env);
core::OrderedJson ToJSON(const TrashOperation& op);
core::OrderedJson ToJSON(const TrashCheckIssue& issue);
// {"ok", "issues"}; no issues are written as null.
core::OrderedJson TrashCheckReportJSON(bool ok, const std::vector<TrashCheckIssue>& issues);

// Decoders take the parsed file or body; a value of the wrong shape fails (code kInvalid).
core::Result<TrashEntry> TrashEntryFromJSON(const core::OrderedJson& j);
core::Result<TrashIndex> TrashIndexFromJSON(const core::OrderedJson& j);
core::Result<TrashOperation> TrashOperationFromJSON(const core::OrderedJson& j);
// Fails unless the text is an object; `has_payload` tells whether it had a "payload" key.
core::Result<TrashSnapshotEnvelope> TrashEnvelopeFromJSON(std::string_view raw, bool* has_payload);

TrashIndexItem trashIndexItemFromEntry(const TrashEntry& e);

// The member of an object under `key`: the exact key first, else one that differs only
// in letter case; null when there is none or `j` is no object.
const core::OrderedJson* findKeyFold(const core::OrderedJson& j, std::string_view key);
const core::Json* findKeyFold(const core::Json& j, std::string_view key);
// The text under `key`, empty when absent or not a string.
std::string textFold(const core::Json& j, std::string_view key);

}  // namespace tarnwick::trash
