// The workspace package: collecting every store of the workspace into one
// workspacePackageData, its manifest, the check of a package against its manifest, and the
// archive's write and read.
//
// Nothing here holds a lock or keeps state between calls; the stores collected guard
// themselves, so a package shows each store as it stood when it was read.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "package/records.h"
#include "package/zip.h"

namespace tarnwick::package {

// The workspace's id from "storage/workspace-id"; made ("workspace-" and a new id) and
// stored when the file is missing, unreadable or blank.
core::Result<std::string> ensureWorkspacePackageID();
// The entry names of every regular file below the data directory's "assets",
// "pdf-assets" and "card-assets", "/"-separated, in byte order.
std::vector<std::string> collectWorkspacePackageAssetPaths();

// Reads every store. Fails only when the workspace id cannot be had or the resource
// catalogue cannot be listed; a store that fails otherwise leaves its member empty.
core::Result<workspacePackageData> collectWorkspacePackageData(const core::Context& ctx, bool include_pdf);
// The records alone (no assets, no manifest), as the collection reads them. Stops at a
// cancelled context or a catalogue that cannot be listed, with `data` holding what was
// read before.
core::Status collectWorkspacePackageRecords(const core::Context& ctx, bool include_pdf, workspacePackageData& data);

// Replaces the data's manifest with one built from its records, "createdAt" now.
void buildWorkspacePackageManifest(std::string_view source_workspace_id, bool include_pdf, workspacePackageData& data);

// Every record under its entity key; a later record of the same key replaces the earlier.
std::map<std::string, workspacePackageEntityValue> workspacePackageEntityValues(const workspacePackageData& data);
core::Status validateWorkspacePackageManifestEntities(const workspacePackageData& data);
// Ids, kinds and file names of the records, then the manifest's entities.
core::Status validateWorkspacePackageData(const workspacePackageData& data);

// Whether an entry name lies inside one of the asset folders ("assets/…" and the like).
bool isAssetEntry(std::string_view name);

// The archive entry of a resource's file: "resources/<kind>/<base name of the file name>".
std::string resourceFileEntryName(const index::Resource& r);

// Writes the archive to an open descriptor: the manifest, the eight data files, the
// assets, then (with include_pdf) the resource files, which are streamed from disk.
core::Status writeWorkspacePackageZip(int fd, bool include_pdf, const workspacePackageData& data);
// Where the file entries come from; an empty path leaves the entry out.
struct workspacePackageFileSources {
  std::function<std::filesystem::path(std::string_view asset)> Asset;
  std::function<std::filesystem::path(const workspacePackageResourceData& r, std::string_view entry)> Resource;
};
// The same archive with the files taken from `sources`: a sync download's package, whose
// files lie where the transfer put them.
core::Status writeWorkspacePackageZip(int fd, bool include_pdf, const workspacePackageData& data,
                                      const workspacePackageFileSources& sources);
// Reads and validates a package; nothing of it is kept on failure.
core::Result<workspacePackageData> readWorkspacePackageZip(const ZipReader& zip);

}  // namespace tarnwick::package
