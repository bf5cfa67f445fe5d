// The workspace settings file: every user preference of the workspace in one envelope
// {"schemaVersion": 1, "revision": n, "data": settings} at storage/workspace-settings.json,
// read with defaults and normalisation and written under a revision counter. Every save
// backs up the previous file, mirrors the new one to settings/current.json, records a
// history snapshot and prunes old JSON backups.
#pragma once

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/lock_order.h"

namespace tarnwick::filesys {

// In every section a key is left out of the file when its value is empty (zero, false,
// empty text, empty or absent list or map, unset optional) unless its comment says
// "always". Sections without a rule in normalizeWorkspaceSettings are kept as sent.

struct SidebarSettings {
  std::string FolderTitle;                    // "folderTitle"
  std::string SortKey;                        // "sortKey"
  std::vector<std::string> ExpandedFolderIDs; // "expandedFolderIds"
  bool FolderSectionCollapsed = false;        // "folderSectionCollapsed"
  bool TagSectionCollapsed = false;           // "tagSectionCollapsed"
  bool ShowMindmapCardNotes = false;          // "showMindmapCardNotes"
};

struct GraphSettings {
  int64_t Version = 0;         // "version"
  core::Json Filters;          // "filters", free-form object; null when absent
  core::Json Display;          // "display"
  core::Json Forces;           // "forces"
  bool ShowTags = false;       // "showTags", always
  bool ShowDocuments = false;  // "showDocuments", always
  bool ShowPDFs = false;       // "showPDFs", always
  bool ShowMindmaps = false;   // "showMindmaps", always
  bool ShowFolders = false;    // "showFolders", always
  bool ShowAttachments = false;// "showAttachments", always
  bool OnlyCreated = false;    // "onlyCreated", always
  bool ShowOrphans = false;    // "showOrphans", always
  bool ShowArrows = false;     // "showArrows", always
  std::string Search;          // "search"
  std::string SearchKeyword;   // "searchKeyword"
  int64_t TextOpacity = 0;     // "textOpacity"
  int64_t NodeSize = 0;        // "nodeSize"
  double LinkWidth = 0;        // "linkWidth"
  int64_t CenterForce = 0;     // "centerForce"
  int64_t RepelForce = 0;      // "repelForce"
  int64_t AttractForce = 0;    // "attractForce"
  int64_t LinkDistance = 0;    // "linkDistance"
};

struct TagExplorerSettings {
  std::string View, Sort, PreviewSize, Layout;  // "view", "sort", "previewSize", "layout"
};

struct CalendarSettings {
  std::string View, Module, DragMode;  // "view", "module", "dragMode"
};

struct FocusSettings {
  int64_t PomodoroMinutes = 0;    // "pomodoroMinutes"
  int64_t ShortBreakMinutes = 0;  // "shortBreakMinutes"
  int64_t LongBreakMinutes = 0;   // "longBreakMinutes"
  int64_t LongBreakInterval = 0;  // "longBreakInterval"
};

// The running focus timer's state.
struct PomodoroSettings {
  std::string Mode;                // "mode"
  std::string Phase;               // "phase"
  std::string SelectedTaskID;      // "selectedTaskId"
  bool Running = false;            // "running"
  int64_t RemainingSeconds = 0;    // "remainingSeconds"
  int64_t ElapsedSeconds = 0;      // "elapsedSeconds"
  int64_t CompletedPomodoros = 0;  // "completedPomodoros"
  std::string StatsDate;           // "statsDate"
  int64_t LastTickAt = 0;          // "lastTickAt"
  int64_t SavedAt = 0;             // "savedAt"
};

struct AppearanceSettings {
  std::string Theme, AccentColor, InterfaceFont, TextFont, CodeFont, EditorScale;
  int64_t EditorFontSize = 0;  // "editorFontSize"
};

// The largest size cap, in MiB, whose byte count still fits in 64 bits.
inline constexpr int64_t kMaxHistorySizeMB = INT64_MAX / 1048576;

// The revision-history policy.
struct HistorySettings {
  bool HistoryEnabled = false;               // "historyEnabled", always
  bool PatchEnabled = false;                 // "patchEnabled", always
  int64_t SnapshotEveryPatchCount = 0;       // "snapshotEveryPatchCount"
  int64_t SnapshotEveryMinutes = 0;          // "snapshotEveryMinutes"
  int64_t RevisionIntervalSeconds = 0;       // "revisionIntervalSeconds"
  bool SnapshotOnClose = false;              // "snapshotOnClose", always
  int64_t MaxHistorySizePerResourceMB = 0;   // "maxHistorySizePerResourceMB"
  int64_t MaxHistorySizeWorkspaceMB = 0;     // "maxHistorySizeWorkspaceMB"
  int64_t KeepAllWithinDays = 0;             // "keepAllWithinDays"
  int64_t KeepDailyWithinDays = 0;           // "keepDailyWithinDays"
  int64_t KeepWeeklyWithinDays = 0;          // "keepWeeklyWithinDays"
  int64_t TrashRetentionDays = 0;            // "trashRetentionDays"
  bool ExcludePdfSourceFile = false;         // "excludePdfSourceFile", always
  bool CompressOldHistory = false;           // "compressOldHistory", always
  int64_t SnapshotIntervalSeconds = 0;       // "snapshotIntervalSeconds" (older form)
  int64_t RetentionDays = 0;                 // "retentionDays"
};

struct StorageSettings {
  int64_t JSONBackupKeepLatest = 0;  // "jsonBackupKeepLatest"
};

struct TranslationSettings {
  std::string Provider;  // "provider"
  std::string Target;    // "target"
};

struct OCRSettings {
  std::string Engine;  // "engine"
};

// The assistant's chat endpoint as the client last chose it.
struct AgentSettings {
  std::string Provider;  // "provider"
  std::string BaseURL;   // "baseUrl"
  std::string Model;     // "model"
};

struct TrashSettings {
  std::optional<bool> ConfirmBeforeDelete;        // "confirmBeforeDelete"
  std::string DeleteAttachments;                  // "deleteAttachments"
  std::string DeletedFileDestination;             // "deletedFileDestination"
  bool DeleteMindmapCardDocumentWithNode = false; // "deleteMindmapCardDocumentWithNode"
};

struct ShortcutSettings {
  std::map<std::string, std::string> Bindings;  // "bindings"
};

// Secrets (the WebDAV password, the S3 secret key) are never part of the settings.
struct SyncWebDAVSettings {
  std::string URL, Username, RemotePath;  // "url", "username", "remotePath"
};

struct SyncS3Settings {
  std::string Endpoint, Region, Bucket, Prefix, AccessKeyID;  // ..., "accessKeyId"
  bool ForcePathStyle = false;                                // "forcePathStyle"
};

struct SyncSettings {
  bool Enabled = false;                     // "enabled"
  std::string Provider;                     // "provider"
  std::string Strategy;                     // "strategy"
  std::string Direction;                    // "direction"
  std::string ConflictMode;                 // "conflictMode"
  std::optional<bool> UploadResourceFiles;  // "uploadResourceFiles"
  std::optional<bool> UploadHistory;        // "uploadHistory"
  int64_t MaxUploadFileSizeMb = 0;          // "maxUploadFileSizeMb"
  int64_t MaxConcurrency = 0;               // "maxConcurrency"
  SyncWebDAVSettings WebDAV;                // "webdav", always
  SyncS3Settings S3;                        // "s3", always
  std::string LastAttemptAt;                // "lastAttemptAt"
  std::string LastStatus;                   // "lastStatus"
  std::string LastError;                    // "lastError"
  std::string LastRemoteAt;                 // "lastRemoteAt"
  int64_t LastPackageSize = 0;              // "lastPackageSize"
};

struct MindmapPanPoint {
  double X = 0, Y = 0;  // "x", "y"
};

struct NoteTabWorkspaceState {
  std::string TabID, Kind, DocID, ResourceID, MindmapID, TargetLayerID, Title, FolderTitle;
  bool Pinned = false;
};

// The layout the client restores at start.
struct WorkbenchSettings {
  std::string ActiveView;
  std::string CurrentDocID;
  std::string CurrentDocTitle;
  std::string CurrentDocFolderTitle;
  std::string ActiveNoteTabID;
  std::vector<NoteTabWorkspaceState> NoteTabs;
  std::string FileHomePage;
  bool SidebarCollapsed = false;
  std::string ActiveTagID;
  std::string PdfWorkspaceMode;
  std::string PdfResourceID;
  std::string PdfToolMode;
  std::string PdfTextMode;
  std::string PdfCaptureMode;
  std::string PdfSideTab;
  std::string PdfMindmapTool;
  double PdfMindmapScale = 0;
  std::optional<MindmapPanPoint> PdfMindmapPan;
  std::string CardBoxMode;
  std::string ActiveCardDeckID;
  std::string CardDetailView;
  std::string ActiveMindmapID;
  bool MindmapPanelOpen = false;
  std::string ActiveDatabaseID;
  std::string ActiveDatabaseViewID;
};

// The sixteen sections, written in this order, each always as an object.
struct WorkspaceSettings {
  SidebarSettings Sidebar;
  GraphSettings Graph;
  TagExplorerSettings TagExplorer;
  CalendarSettings Calendar;
  FocusSettings Focus;
  PomodoroSettings Pomodoro;
  AppearanceSettings Appearance;
  HistorySettings History;
  StorageSettings Storage;
  TranslationSettings Translation;
  OCRSettings OCR;
  AgentSettings Agent;
  TrashSettings Trash;
  ShortcutSettings Shortcuts;
  SyncSettings Sync;
  WorkbenchSettings Workbench;
};

// --- JSON form ------------------------------------------------------------------------

core::OrderedJson WorkspaceSettingsToJSON(const WorkspaceSettings& s);
// Decodes a settings object without normalising it. A key of the wrong JSON type fails
// (code kInvalid); unknown keys are ignored and null counts as absent.
core::Result<WorkspaceSettings> WorkspaceSettingsFromJSON(const core::Json& j);

// --- normalisation ---------------------------------------------------------------------

// Applies the section rules in their order: workbench "activeView", graph, history,
// storage, focus, translation, OCR, agent, sync. Idempotent.
WorkspaceSettings normalizeWorkspaceSettings(WorkspaceSettings s);
GraphSettings normalizeGraphSettings(GraphSettings g);
HistorySettings normalizeHistorySettings(HistorySettings h);
AgentSettings normalizeAgentSettings(AgentSettings a);
SyncSettings normalizeSyncSettings(SyncSettings s);
// The OCR engine choice: "paddleocr-ncnn", "apple-vision" or "auto".
std::string NormalizeOCRSettings(std::string_view engine);

// The defaults of every section (the normalisation of empty settings).
WorkspaceSettings DefaultWorkspaceSettings();

// --- the file --------------------------------------------------------------------------

// storage/workspace-settings.json in the data directory.
std::filesystem::path workspaceSettingsPath();

struct DecodedWorkspaceSettings {
  WorkspaceSettings Settings;  // normalised
  int64_t Revision = 0;        // 0 for the bare older form and for negative revisions
};
// Reads the envelope, or the bare settings object of older workspaces. Never fails:
// undecodable bytes give the defaults with revision 0.
DecodedWorkspaceSettings decodeWorkspaceSettings(std::string_view bytes);

struct WorkspaceSettingsWithRevision {
  WorkspaceSettings Settings;
  std::string Revision;  // decimal text
};

// Readers take no lock: the file is only ever replaced whole.
WorkspaceSettings LoadWorkspaceSettings();
std::string CurrentWorkspaceSettingsRevision();
WorkspaceSettingsWithRevision LoadWorkspaceSettingsWithRevision();

// Serialises every read-revision-and-write of the settings file: SaveWorkspaceSettings
// and SaveWorkspaceSettingsIfRevision hold it for the whole save, so two saves never
// both write the same revision.
using WorkspaceSettingsLock = core::RankedMutex<core::LockRank::kWorkspaceSettings>;
WorkspaceSettingsLock& WorkspaceSettingsMutex();

// Normalises, backs up the current file, writes revision + 1, mirrors the file, records
// the history snapshot and prunes backups. Returns the normalised settings. Takes
// WorkspaceSettingsMutex.
core::Result<WorkspaceSettings> SaveWorkspaceSettings(WorkspaceSettings s);
// The same with WorkspaceSettingsMutex already held by the caller.
core::Result<WorkspaceSettings> saveWorkspaceSettingsLocked(WorkspaceSettings s);

inline constexpr std::string_view kWorkspaceSettingsConflict = "workspace_settings_conflict";

struct WorkspaceSettingsSaveResult {
  bool Conflict = false;       // the base revision was empty or not the stored one
  WorkspaceSettings Settings;  // as stored after the save; the current ones on conflict
  std::string Revision;        // the new revision; the current one on conflict
};
// Compares the trimmed base revision with the stored one and saves only when they are
// equal, both under WorkspaceSettingsMutex. A mismatch (or an empty base) writes nothing
// and answers Conflict with the current settings and revision; write failures are errors.
core::Result<WorkspaceSettingsSaveResult> SaveWorkspaceSettingsIfRevision(
    std::string_view base_revision, WorkspaceSettings s);

// --- backups ---------------------------------------------------------------------------

// TARNWICK_BACKUP_DIR trimmed when set, else storage/backups in the data directory.
std::string WorkspaceBackupDir();
// "jsonBackupKeepLatest" of the loaded settings: 1 to 1000, 5 by default.
int64_t WorkspaceJSONBackupKeepLatest();

struct BackupFile {
  std::string Path;
  int64_t Size = 0;
  timespec ModTime{};
};
// The files (not folders) of `folder` named prefix*.json whose size and time can be
// read; nothing when the folder cannot be listed.
std::vector<BackupFile> listBackupFiles(const std::string& folder, std::string_view prefix);
// Both backup families ("note-mindmaps-", "workspace-settings-") of the backup folder,
// newest first, equal times by path with the larger path first.
std::vector<BackupFile> listWorkspaceJSONBackups();
// The keep count: `requested` when at least 1 (at most 1000), else the settings' count.
int64_t workspaceJSONBackupKeepCount(int64_t requested);
// The backups beyond the keep count, newest first; the count covers both families.
std::vector<BackupFile> backupsToRemove(int64_t keep);
// Deletes backupsToRemove(settings' count) one by one; a file already gone counts as
// deleted, the first other failure stops and is returned.
core::Status PruneWorkspaceJSONBackups();

}  // namespace tarnwick::filesys
