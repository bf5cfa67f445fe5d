// Who refers to an asset: the reading of asset references out of documents and JSON
// files, and the sources the manifest rebuild walks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::filesys {

// From file name to the sources that refer to it, each once.
using AssetRefMap = std::map<std::string, std::vector<std::string>>;

// The asset file name a string refers to, or empty: "/api/assets/", "api/assets/" or
// "assets/" (after trimming, a leading "./" dropped, cut at "#" and "?"), then the
// percent-decoded last path element.
std::string assetFilenameFromSrc(std::string_view src);
// The "image_src" and "audio_src" properties of every block of the tree.
std::vector<std::string> collectAssetRefs(const model::Block& doc);
// Every string value at any depth (object keys are not values), and the addresses of the
// elements of every string that holds HTML markup.
std::vector<std::string> collectAssetRefsFromValue(const core::Json& v);

// Adds one source's file names (trimmed, empty ones and repeats dropped) under the
// trimmed source id.
void addAssetRefs(AssetRefMap& refs, std::string_view source, const std::vector<std::string>& names);
std::vector<std::string> uniqueAssetRefs(const std::vector<std::string>& names);

// Every stored document id: the ".json" files of every notebook folder and the folders of
// "notes" that hold a document.json; safe ids only, sorted, each once.
std::vector<std::string> listStoredDocumentIDs();
// The sources of the rebuild, in the order it reads them.
void collectAssetRefsFromStoredDocuments(AssetRefMap& refs);
void collectAssetRefsFromPDFStateFiles(AssetRefMap& refs);
void collectAssetRefsFromAuxiliaryJSONStores(AssetRefMap& refs);
// The path of a file relative to the data directory with "/" as separator.
std::string assetRefSourceID(const std::filesystem::path& file);

}  // namespace tarnwick::filesys
