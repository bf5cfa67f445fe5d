// Notebooks: folders of documents directly under the data directory, named by the
// notebook's id, nested through parent ids kept in the registry "storage/notebooks.json".
// "notebook-1" always exists; "imports" exists while its folder holds documents or it has
// a live record; every other notebook exists by its registry record.
//
// Every writer of the registry holds one process-wide registry lock for its whole
// read-modify-write; readers take none, since the file is only ever replaced atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/doc_tree.h"

namespace tarnwick::filesys {

inline constexpr std::string_view kDefaultNotebookID = "notebook-1";
inline constexpr std::string_view kImportsNotebookID = "imports";

struct NotebookRecord {
  std::string ID;
  std::string Title;
  std::string ParentID;  // empty at the root
  std::string Created;
  std::string Updated;
  bool Deleted = false;  // only the record of "imports" uses it
};

core::OrderedJson NotebookRecordToJSON(const NotebookRecord& r);
core::Result<NotebookRecord> NotebookRecordFromJSON(const core::Json& j);

std::filesystem::path notebooksRegistryPath();

// The registry as stored. A missing file is an empty list; a file that cannot be read or
// parsed is an error, and writers then leave it as it is rather than replace it.
core::Result<std::vector<NotebookRecord>> loadCustomNotebooks();
// Replaces the whole registry. The caller holds the registry lock (see notebooks.cpp).
core::Status saveCustomNotebooksLocked(const std::vector<NotebookRecord>& records);

// "notebook-1", then "imports" when admitted, then every custom record in file order.
// Custom records whose id is unsafe or names a folder of the data directory itself are
// left out. An unreadable registry lists only the built-ins. Never fails.
std::vector<NotebookRecord> ListNotebookRecords();
// The same list computed from already loaded registry records.
std::vector<NotebookRecord> listNotebookRecordsFrom(const std::vector<NotebookRecord>& stored);
bool IsListedNotebook(std::string_view id);
// An id a new document must not take because the workspace already uses it: a reserved
// data-directory folder name, the id of a listed notebook, or the name of anything
// directly under the data directory.
bool IsReservedDocumentID(std::string_view id);

// A document file: no folder, extension ".json", a safe document id before it.
bool notebookHasDocumentFiles(std::string_view notebook_id);

// Creates a custom notebook; the parent is used only when it is a listed notebook.
core::Result<DocTreeItem> CreateNotebook(std::string_view title, std::string_view parent_id);
core::Result<DocTreeItem> RenameNotebook(std::string_view id, std::string_view title);
// Removes the notebook, its descendants' records and their folders.
core::Status DeleteNotebook(std::string_view id);
// Ids of all custom notebooks below it, depth first in registry order; loops end.
std::vector<std::string> NotebookDescendantIDs(std::string_view id);
// Ids of the document files in a listed notebook's folder, by name.
core::Result<std::vector<std::string>> ListNotebookDocumentIDs(std::string_view notebook_id);
// Replaces the registry with cleaned records (workspace package import).
core::Status ReplaceNotebookRecords(const std::vector<NotebookRecord>& records);
// Adds, with their own ids, the records whose notebooks are not listed (a restore into
// a workspace that lacks them), and makes their folders. Listed notebooks stay as they
// are; a parent that is listed neither before nor after is cleared. Returns the ids added.
core::Result<std::vector<std::string>> AddMissingNotebookRecords(const std::vector<NotebookRecord>& records);

}  // namespace tarnwick::filesys
