// The workspace package in memory: every record of the workspace as its owner stores it,
// the manifest that lists each record as an entity with its content hash, and the archive
// entry names of the files that travel beside the records.
//
// Records keep their owners' types, so that a record read from a package and encoded
// again is the same JSON its owner writes, and its hash can be compared with the
// manifest's and with a local twin's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calendar/pomodoro.h"
#include "calendar/task.h"
#include "cards/records.h"
#include "core/error.h"
#include "core/json.h"
#include "database/records.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "filesys/tags.h"
#include "filesys/workspace_settings.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "model/block.h"

namespace tarnwick::package {

inline constexpr std::string_view kPackageFormat = "vzq.workspace.package";
inline constexpr int64_t kPackageVersion = 1;

// Entity kinds and the ids of the single records.
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindNotebook = "notebook";
inline constexpr std::string_view kKindTag = "tag";
inline constexpr std::string_view kKindSettings = "settings";
inline constexpr std::string_view kKindDatabases = "databases";
inline constexpr std::string_view kKindCalendar = "calendar";
inline constexpr std::string_view kKindCardDeck = "cardDeck";
inline constexpr std::string_view kKindResource = "resource";
inline constexpr std::string_view kSettingsID = "workspace-settings";
inline constexpr std::string_view kDatabasesID = "database-store";
inline constexpr std::string_view kCalendarID = "calendar-state";
// Listed by packages of earlier versions; it has no record and every reader passes it by.
inline constexpr std::string_view kKindLegacyNoteMindmaps = "noteMindmaps";
inline constexpr std::string_view kLegacyNoteMindmapsID = "note-mindmaps";

// Archive entries.
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDocumentsEntry = "data/documents.json";
inline constexpr std::string_view kNotebooksEntry = "data/notebooks.json";
inline constexpr std::string_view kTagsEntry = "data/tags.json";
inline constexpr std::string_view kSettingsEntry = "data/settings.json";
inline constexpr std::string_view kDatabasesEntry = "data/databases.json";
inline constexpr std::string_view kCalendarEntry = "data/calendar.json";
inline constexpr std::string_view kCardDecksEntry = "data/card-decks.json";
inline constexpr std::string_view kResourcesEntry = "data/resources.json";
inline constexpr std::string_view kResourceFilesPrefix = "resources/";
// The data-directory folders whose files travel as assets, under their own names.
inline constexpr std::string_view kAssetFolders[] = {"assets", "pdf-assets", "card-assets"};

struct workspacePackageEntity {
  std::string Key;   // "key": kind ":" id, both trimmed
  std::string Kind;  // "kind"
  std::string ID;    // "id"
  std::string Hash;  // "hash"
  std::string SyncHash;  // "syncHash", left out when empty
};

struct workspacePackageManifest {
  std::string Format;             // "format"
  int64_t Version = 0;            // "version"
  std::string SourceWorkspaceID;  // "sourceWorkspaceId"
  std::string CreatedAt;          // "createdAt"
  bool IncludePDF = false;        // "includePdf"
  std::vector<workspacePackageEntity> Entities;  // "entities", sorted by key
  std::map<std::string, int64_t> Counts;         // "counts", kinds that occur
};

struct workspacePackageCalendarData {
  std::vector<calendar::CalendarTask> Tasks;                // "tasks"
  std::vector<calendar::CalendarTask> DeletedTasks;         // "deletedTasks"
  std::vector<calendar::PomodoroSession> PomodoroSessions;  // "pomodoroSessions"
};

// One resource of the library with the reading state of its PDF.
struct workspacePackageResourceData {
  index::Resource Resource;                                   // "resource"
  std::optional<filesys::PDFState> PDFState;                  // "pdfState"
  std::optional<filesys::PDFMindmapState> PDFMindmapState;    // "pdfMindmapState"
  std::optional<filesys::PDFOutlineState> PDFOutlineState;    // "pdfOutlineState"
  std::optional<filesys::PDFViewerState> PDFViewerState;      // "pdfViewerState"
  core::Json PDFProperties = core::Json::object();            // "pdfProperties", when not empty
  std::vector<index::Mindmap> Mindmaps;                       // "mindmaps", when not empty
  std::vector<filesys::PDFAnnotation> Annotations;            // "annotations", when not empty
  bool FileIncluded = false;                                  // "fileIncluded"
  std::string FileHash;                                       // "fileHash", when not empty
};

struct workspacePackageData {
  workspacePackageManifest Manifest;
  std::vector<model::Block> Documents;
  std::vector<filesys::NotebookRecord> Notebooks;
  std::vector<filesys::Tag> Tags;
  filesys::WorkspaceSettings Settings;
  database::databaseStore Databases;
  workspacePackageCalendarData Calendar;
  std::vector<cards::CardDeckStore> CardDeckStores;
  std::vector<workspacePackageResourceData> Resources;
  std::map<std::string, std::string> ResourceFiles;  // resource id -> entry name
  std::vector<std::string> Assets;                   // entry names
};

// One record of a package, by kind: a view into the package data, which must outlive it.
using workspacePackageRecord =
    std::variant<const model::Block*, const filesys::NotebookRecord*, const filesys::Tag*,
                 const filesys::WorkspaceSettings*, const database::databaseStore*,
                 const workspacePackageCalendarData*, const cards::CardDeckStore*,
                 const workspacePackageResourceData*>;

struct workspacePackageEntityValue {
  std::string Kind;
  std::string ID;
  workspacePackageRecord Record;
};

// --- JSON ------------------------------------------------------------------------------
// Members in the order above; reading matches keys exactly, else ignoring letter case,
// and drops members it does not know.

core::OrderedJson ToJSON(const workspacePackageEntity& e);
core::OrderedJson ToJSON(const workspacePackageManifest& m);
core::OrderedJson ToJSON(const workspacePackageCalendarData& c);
core::OrderedJson ToJSON(const workspacePackageResourceData& r);
// The record as its owner encodes it.
core::OrderedJson ToJSON(const workspacePackageRecord& record);

core::Result<workspacePackageManifest> ManifestFromJSON(const core::Json& j);
core::Result<workspacePackageCalendarData> CalendarDataFromJSON(const core::Json& j);
core::Result<workspacePackageResourceData> ResourceDataFromJSON(const core::Json& j);

// The data files: a list of records (null reads as empty) or one object.
core::Result<std::vector<model::Block>> DocumentsFromJSON(const core::Json& j);
core::Result<std::vector<filesys::NotebookRecord>> NotebooksFromJSON(const core::Json& j);
core::Result<std::vector<filesys::Tag>> TagsFromJSON(const core::Json& j);
core::Result<std::vector<cards::CardDeckStore>> CardDeckStoresFromJSON(const core::Json& j);
core::Result<std::vector<workspacePackageResourceData>> ResourcesFromJSON(const core::Json& j);

}  // namespace tarnwick::package
