// The import apply: writes a package's records into the local stores by the plan's
// statuses, makes conflict copies where the plan says "conflict", unpacks the asset
// files, rebuilds what depends on them, and records the import for the next plan.
//
// The apply takes no lock across its steps; each store guards its own writes, and edits
// made meanwhile interleave with the import. Nothing is rolled back on a failure: what was
// written stays, and is recorded as imported so that a retry does not take it for a
// local change.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "package/import/plan.h"
#include "package/records.h"
#include "package/zip.h"

namespace tarnwick::package {

inline constexpr std::string_view kImportConflictSuffix = "（导入冲突）";
// The most one asset entry may hold.
inline constexpr uint64_t kMaxImportAssetBytes = 256ull << 20;

// How the apply announces a finished import: (type, resource id, title).
using ImportEventPublisher = std::function<void(std::string_view, std::string_view, std::string_view)>;

// Applies the report's plan from the package data and the plain package archive at
// `archive`. Fills the "target" of conflict items with their copies' ids; on an error the
// report keeps the targets assigned up to then.
core::Status applyWorkspacePackageImport(const core::Context& ctx, const std::filesystem::path& archive,
                                         const workspacePackageData& data, workspacePackageImportReport& report,
                                         const ImportEventPublisher& publish);
// The same, where `touch_documents` false writes every document that is not a conflict
// copy with its own "updated" (a sync download, whose documents are another copy's).
core::Status applyWorkspacePackageImport(const core::Context& ctx, const std::filesystem::path& archive,
                                         const workspacePackageData& data, workspacePackageImportReport& report,
                                         const ImportEventPublisher& publish, bool touch_documents);

// Conflict copies: a new id, the title or name with the suffix, and every reference to
// the old id inside the record moved to the new one.
model::Block cloneConflictDocument(const model::Block& doc);
cards::CardDeckStore cloneConflictCardDeck(const cards::CardDeckStore& store);
workspacePackageResourceData cloneConflictResource(const workspacePackageResourceData& r);

// Merges keep the local order: a package record replaces the local one of the same id in
// place, and records new to the workspace follow in package order.
std::vector<filesys::NotebookRecord> mergeNotebookRecords(const std::vector<filesys::NotebookRecord>& local,
                                                          const std::vector<filesys::NotebookRecord>& incoming);
std::vector<filesys::Tag> mergeTags(const std::vector<filesys::Tag>& local, const std::vector<filesys::Tag>& incoming);

// Writes one resource: its original from the archive (`entry`, when the archive holds
// it), its catalogue row, and for a PDF its reading state and sidecars.
core::Status writeWorkspacePackageResource(const core::Context& ctx, const ZipReader& zip, std::string_view entry,
                                           const workspacePackageResourceData& r);
// Writes every file of the asset folders in the archive into the data directory.
core::Status extractWorkspacePackageAssets(const ZipReader& zip);

}  // namespace tarnwick::package
