// The records sync keeps on a remote and in the data directory: synced objects,
// tombstones, manifests of both formats, the "latest.json" pointer and the local state
// file, with their JSON forms. Written forms keep the declared field order and leave out
// what is empty where the format says so; maps come out with keys in byte order. Reading
// matches keys without regard to letter case (an exact match wins) and ignores unknown
// keys; a value of the wrong type is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::sync {

inline constexpr std::string_view kHashManifestFormat = "vzq.workspace.sync";
inline constexpr int64_t kHashManifestVersion = 2;
inline constexpr std::string_view kFilesManifestFormat = "vzq.workspace.files";
inline constexpr int64_t kFilesManifestVersion = 1;
inline constexpr std::string_view kLatestFormat = "vzq.workspace.latest";
inline constexpr int64_t kLatestVersion = 2;

inline constexpr std::string_view kLatestKey = "latest.json";
inline constexpr std::string_view kFilesManifestKey = "manifest.json";
inline constexpr std::string_view kResumeKey = "resume.json";

// One file of the package layout as it travels.
struct workspaceSyncObject {
  std::string Path;
  std::string Kind;
  std::string ID;           // omitted when empty
  std::string Hash;         // SHA-256, 64 lower-case hex digits
  int64_t Size = 0;
  std::string ContentType;  // omitted when empty
  std::string ObjectKey;    // omitted when empty; strategy "hash" only
  std::string UpdatedAt;    // omitted when empty; strategy "hash" only
  bool operator==(const workspaceSyncObject&) const = default;
};

// A synced object and the local file that holds its bytes (never serialised).
struct workspaceSyncLocalObject {
  workspaceSyncObject Object;
  std::filesystem::path LocalPath;
};

struct workspaceSyncTombstone {
  std::string Path;
  std::string Kind;
  std::string ID;            // omitted when empty
  std::string DeletedAt;
  std::string DeletedBy;     // omitted when empty
  std::string PreviousHash;  // omitted when empty
  bool operator==(const workspaceSyncTombstone&) const = default;
};

// One entity of the package data a manifest lists: key, kind, id, hash and the sync hash
// (omitted when empty).
struct workspaceSyncEntity {
  std::string Key, Kind, ID, Hash, SyncHash;
  bool operator==(const workspaceSyncEntity&) const = default;
};

// The manifest of both formats; what each format leaves empty is not written.
struct workspaceSyncManifest {
  std::string Format;
  int64_t Version = 0;
  std::string Provider;           // omitted when empty
  std::string WorkspaceID;        // omitted when empty
  std::string SourceWorkspaceID;
  std::string ManifestID;         // omitted when empty
  std::string ParentManifestID;   // omitted when empty
  std::string CreatedAt;
  std::string UploadedAt;
  std::string DeviceID;           // omitted when empty
  bool IncludePdf = false;
  std::vector<workspaceSyncEntity> Entities;
  std::map<std::string, int64_t> Counts;
  std::vector<workspaceSyncObject> Objects;
  std::vector<workspaceSyncTombstone> Tombstones;  // omitted when empty
};

// "latest.json": every field always written.
struct workspaceSyncLatestManifest {
  std::string Format;
  int64_t Version = 0;
  std::string WorkspaceID;
  std::string ManifestID;
  std::string ManifestKey;
  std::string UpdatedAt;
};

// A download: the temporary file that now holds the bytes (the caller's to remove), how
// many bytes were written, and the remote's "Last-Modified" text (empty when none).
struct workspaceSyncRemoteObject {
  std::filesystem::path Path;
  int64_t Size = 0;
  std::string ModifiedAt;
};

struct workspaceSyncStateObject {
  std::string Path, Kind;
  std::string ID;  // omitted when empty
  std::string Hash;
  std::string ObjectKey;  // omitted when empty
  bool operator==(const workspaceSyncStateObject&) const = default;
};

inline constexpr int64_t kSyncStateSchemaVersion = 1;

struct workspaceSyncState {
  int64_t SchemaVersion = kSyncStateSchemaVersion;
  std::string VaultKey;
  std::string LastManifestID;  // omitted when empty
  std::map<std::string, workspaceSyncStateObject> BaseObjects;
  std::map<std::string, workspaceSyncTombstone> Tombstones;  // omitted when empty
};

struct workspaceSyncStateFile {
  int64_t SchemaVersion = kSyncStateSchemaVersion;
  std::map<std::string, workspaceSyncState> Vaults;
};

core::OrderedJson ToJSON(const workspaceSyncObject& o);
core::OrderedJson ToJSON(const workspaceSyncTombstone& t);
core::OrderedJson ToJSON(const workspaceSyncEntity& e);
core::OrderedJson ToJSON(const workspaceSyncManifest& m);
core::OrderedJson ToJSON(const workspaceSyncLatestManifest& l);
core::OrderedJson ToJSON(const workspaceSyncStateObject& o);
core::OrderedJson ToJSON(const workspaceSyncState& s);
core::OrderedJson ToJSON(const workspaceSyncStateFile& f);

core::Status FromJSON(const core::Json& j, workspaceSyncObject& o);
core::Status FromJSON(const core::Json& j, workspaceSyncTombstone& t);
core::Status FromJSON(const core::Json& j, workspaceSyncEntity& e);
core::Status FromJSON(const core::Json& j, workspaceSyncManifest& m);
core::Status FromJSON(const core::Json& j, workspaceSyncLatestManifest& l);
core::Status FromJSON(const core::Json& j, workspaceSyncStateObject& o);
core::Status FromJSON(const core::Json& j, workspaceSyncState& s);
core::Status FromJSON(const core::Json& j, workspaceSyncStateFile& f);

}  // namespace tarnwick::sync
