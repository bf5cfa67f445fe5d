// The asset store: files that documents embed by the URL "/api/assets/<file name>",
// side by side in the flat folder "assets" of the data directory, and beside them the
// manifest "manifest.json": one entry per asset file with its size and the sources that
// refer to it, so that files nobody refers to any more can be found and deleted.
//
// Entry changes (a reference recorded or removed) are appended to "manifest.log" beside
// it rather than rewriting every entry; the manifest as read is manifest.json with the
// log's changes applied, and every whole write of manifest.json takes the log in. Neither
// name is ever an asset.
//
// Locking: one process-wide manifest lock guards manifest.json and its log. LoadManifest,
// SaveManifest, RecordAsset and RemoveAssetRef each hold it for themselves; every
// read-change-write of the whole manifest goes through UpdateManifest, which holds it
// from the load to the save, so that two updates never overwrite each other. The rebuild
// reads the workspace without it and takes it to apply what it found. Asset files need
// no lock: each upload writes a new name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

inline constexpr std::string_view kAssetsFolder = "assets";
inline constexpr std::string_view kAssetManifestName = "manifest.json";
inline constexpr std::string_view kAssetManifestLogName = "manifest.log";
inline constexpr std::string_view kAssetURLPrefix = "/api/assets/";

// The manifest's own files, never assets.
inline bool IsAssetManifestFileName(std::string_view name) {
  return name == kAssetManifestName || name == kAssetManifestLogName;
}

// A list the manifest writes as null when it was built empty (nullopt), and keeps as []
// when it was read that way. Readers take null and a missing key as empty.
using NullableList = std::optional<std::vector<std::string>>;

struct AssetEntry {
  std::string Filename;
  int64_t Size = 0;
  NullableList RefDocs;  // a document id, a PDF id, a relative JSON path, or "card:deck:card"
};

struct AssetManifest {
  std::optional<std::vector<AssetEntry>> Assets;
};

// The references of an entry (empty for null).
const std::vector<std::string>& EntryRefs(const AssetEntry& e);
// The entries of a manifest (empty for null).
const std::vector<AssetEntry>& ManifestEntries(const AssetManifest& m);

core::OrderedJson AssetManifestToJSON(const AssetManifest& m);
// Fails on a value of the wrong type anywhere (LoadManifest then reads an empty manifest).
core::Result<AssetManifest> AssetManifestFromJSON(const core::Json& j);

std::filesystem::path AssetsDir();
std::filesystem::path AssetManifestPath();

// The upload name made safe for a file name: its last path element (split at "/" and
// "\", a drive letter dropped, trailing separators ignored), trimmed, with "\", "/" and
// ".." replaced by "_"; an empty result or "." becomes "upload.png".
std::string sanitizeAssetUploadName(std::string_view name);
// The stored file name of an upload: a fresh id, "-", the sanitised name with spaces as
// "_", and ".png" when that name has no extension.
std::string assetUploadFileName(std::string_view upload_name);

// Writes the bytes as a new asset and records it for the document (when not empty).
// Returns the asset URL. Errors: "write asset failed: ..." (no file left behind) and
// "record asset failed: ..." (the file stays written).
core::Result<std::string> UploadAsset(std::string_view bytes, std::string_view upload_name,
                                      std::string_view doc_id);
// An image given inline as a "data:" URL (base64), stored as a new asset "<id>-clip.<ext>"
// and recorded for the document (when not empty). Only PNG, JPEG, GIF and WebP are
// taken, and only when the bytes are what the media type says; at most `max_bytes`
// decoded. Errors: "unsupported data url", "data url too large", "invalid base64",
// "data url is not a supported image", or those of UploadAsset.
core::Result<std::string> UploadDataURLImage(std::string_view data_url, std::size_t max_bytes,
                                             std::string_view doc_id);
// Writes an asset file under the given (already generated) name, mode 0644.
core::Status WriteAssetFile(std::string_view file_name, std::string_view bytes);

// The manifest as stored; an empty one when the file is missing, unreadable or damaged.
AssetManifest LoadManifest();
core::Status SaveManifest(const AssetManifest& m);
// Loads, lets `change` edit the manifest and saves it when `change` returns true, all
// under the manifest lock. Errors are those of saving.
core::Status UpdateManifest(const std::function<bool(AssetManifest&)>& change);
// The same for a change that must not act on a manifest it could not read: a missing
// manifest is an empty one, but one that cannot be read or decoded (or whose log cannot be
// read) fails with that error, without calling `change`.
core::Status UpdateReadableManifest(const std::function<bool(AssetManifest&)>& change);

// Adds the reference to the file's entry, or a new entry with the size.
core::Status RecordAsset(std::string_view file_name, int64_t size, std::string_view ref);
// Drops the reference from the file's entry (which stays, null when no reference is
// left); a file without an entry is left without one.
core::Status RemoveAssetRef(std::string_view file_name, std::string_view ref);
// Adds the map's references (trimmed, non-empty, each once) to the entries of their file
// names and sorts every entry's list; names without an entry are ignored.
void MergeManifestRefs(AssetManifest& m, const std::map<std::string, std::vector<std::string>>& refs);
// Removes the orphan entries (no reference) named in `names`, or every orphan when `names`
// is empty, and deletes their files. A file that cannot be deleted keeps its entry and is
// not reported; one already gone counts as removed. `removed` gets the names removed, in
// manifest order, also when saving fails.
core::Status CleanOrphanAssets(const std::vector<std::string>& names, std::vector<std::string>* removed);

// For a rebuild that reads the workspace without the manifest lock: where the manifest
// stood when it began.
struct ManifestMark {
  uint64_t whole_writes = 0;
  uintmax_t log_size = 0;
};
ManifestMark MarkManifest();
// Writes `rebuilt` as the whole manifest, with the entry changes recorded since `mark`
// applied on top, under the lock; false, and nothing written, when the manifest was
// written whole since (the changes since the mark can then not be told apart).
core::Result<bool> ReplaceManifestSince(const ManifestMark& mark, AssetManifest rebuilt);

// Rebuilds the manifest from the asset files and every place of the data directory that
// can refer to one (asset_refs.h). Fails only when the folder cannot be listed or the
// manifest cannot be written.
core::Status RebuildAssetManifest();

}  // namespace tarnwick::filesys
