// Storage locations: where the user chose the workspace (the note directory) and its
// JSON backups to live, from environment variables or the storage-location file whose
// path the desktop shell passes in TARNWICK_STORAGE_CONFIG_FILE.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::filesys {

// The storage-location file: {"noteDirectory", "backupDirectory"}, both always written.
struct StorageLocationConfig {
  std::string NoteDirectory;
  std::string BackupDirectory;
};

// Trimmed; empty stays empty; otherwise absolute and cleaned (the cleaned path when it
// cannot be made absolute).
std::string normalizeStorageDirectory(std::string_view path);
// 2 points for each workspace file present (storage/workspace-settings.json,
// storage/notebooks.json, indexes/workspace.db, tags/tags.json), 1 point for each
// non-empty workspace folder (notebook-1, notes, resources/pdf, resources/ppt, pdf, pdfs,
// mindmaps, pdf-ocr, cache/pdf). 0 for a blank path.
int workspaceDirectoryMarkerScore(std::string_view dir);
// The normalised folder, or its "data" subfolder when the folder has no workspace
// markers and the subfolder has some.
std::string ResolveStorageNoteDirectory(std::string_view path);
// TARNWICK_STORAGE_CONFIG_FILE, trimmed.
std::string StorageLocationConfigPath();
// The file's note directory (resolved) and backup folder (normalised); two empty texts
// when no file is named or it cannot be read or decoded.
StorageLocationConfig ReadStorageLocationConfig();

}  // namespace tarnwick::filesys

// --- Writing the storage-location file and the state the settings page shows ---------

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

// The code of the error WriteStorageLocationConfig returns when no file is named.
inline constexpr std::string_view kPermissionDenied = "permission_denied";

// Resolves the note directory and normalises the backup folder, then writes both to the
// named storage-location file (parent folder created, 0755; file 0644, atomically).
// Without a named file nothing is written and the error is "permission denied" (code
// kPermissionDenied).
core::Result<StorageLocationConfig> WriteStorageLocationConfig(std::string_view note_directory,
                                                               std::string_view backup_directory);

// What the settings page shows: the configured locations, the ones this process runs
// on, and whether they can be changed from the page.
struct StorageLocationState {
  std::string NoteDirectory;
  std::string BackupDirectory;
  std::string EffectiveBackupDirectory;
  std::string RunningNoteDirectory;
  std::string RunningBackupDirectory;
  bool RestartRequired = false;
  bool ConfiguredByEnv = false;
  bool Writable = false;
};

StorageLocationState CurrentStorageLocationState();
// All keys always written, in declared order.
core::OrderedJson StorageLocationStateToJSON(const StorageLocationState& s);

}  // namespace tarnwick::filesys
