// Which document assets the cards' images name, for the asset manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnwick::cards {

// The document asset file name an image address names ("/api/assets/<name>"), or empty.
std::string cardAssetFilenameFromSource(std::string_view address);

// From asset file name to the references "card:<deck id>:<card id>" of the cards whose
// image names that asset, over every row of the cards table (deleted marks included).
// Empty while the database is closed. Takes the card-store lock.
core::Result<std::map<std::string, std::vector<std::string>>> CollectCardAssetRefs();

}  // namespace tarnwick::cards
