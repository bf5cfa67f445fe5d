// The image files that cards name: which document assets they use (for the asset
// manifest), and the removal of the files cards owned once those cards are gone for good.
//
// A card image lives in "card-assets" (a card's own upload), in "assets" (a document asset,
// listed in the asset manifest) or in "pdf-assets/<resource>/<bucket>/" (an image cut from
// a PDF). Cards own the files of the first two and of the PDF buckets "cards" and "ocr";
// the "annotations" bucket belongs to the PDF's annotations and is never touched here.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"

namespace tarnwick::cards {

// The document asset file name an image address names ("/api/assets/<name>"), or empty.
std::string cardAssetFilenameFromSource(std::string_view address);

// From asset file name to the references "card:<deck id>:<card id>" of the cards whose
// image names that asset, over every row of the cards table (deleted marks included).
// Empty while the database is closed. Takes the card-store lock.
core::Result<std::map<std::string, std::vector<std::string>>> CollectCardAssetRefs();

// The part of an image address that names a file: the path of an absolute URL
// ("https://host/api/..." gives "/api/..."), anything else as written; then cut at the first
// "#" and the first "?". Opaque forms ("data:...") stay whole.
std::string_view cardImageAddressPath(std::string_view address);
// The text percent-decoded as a URL path segment ("+" stays "+"), or unchanged when it
// does not decode.
std::string unescapePathSegment(std::string_view text);
// True when the text holds a character below 32 (NUL included).
bool hasControlCharacter(std::string_view text);

// One image file a card owns. Key: "card:<name>", "global:<name>" or
// "pdf:<resource>:<bucket>:<name>"; Kind: "card", "global" or "pdf".
struct cardOwnedAsset {
  std::string Key;
  std::string Kind;
  std::string Filename;
  std::filesystem::path Path;
  bool operator==(const cardOwnedAsset&) const = default;
};

// The file a card's image address owns, or none (inline data, a remote address, the
// "annotations" bucket, a name that is no plain file name of its folder).
std::optional<cardOwnedAsset> cardOwnedAssetFromSource(std::string_view address);
// The owned assets of the cards, in card order, each key once.
std::vector<cardOwnedAsset> cardOwnedAssets(const std::vector<Card>& cards);
// The last path element of the percent-decoded, trimmed text; empty for "", ".", "..",
// and a name holding a control character.
std::string cleanCardAssetFilename(std::string_view text);
// The keys of the files still named by a live card or by any card of a trashed deck (the
// trash entries `skip_trash_ids` left out). Takes the card-store lock, then the trash lock,
// one after the other. Reads the image addresses of the cards table and the snapshots of
// the trashed card decks only.
core::Result<std::set<std::string>> referencedCardAssetKeys(const std::vector<std::string>& skip_trash_ids);

// Removes the image files that `removed` (cards gone for good) owned and that nothing uses
// any more: no live card, no card of a trashed deck, and for a document asset no document
// (a manifest reference that is not a card's). A removed document asset leaves the
// manifest too. The manifest lock is held from its load to its save; while the manifest
// cannot be read, no document asset is removed. A missing file counts as removed; the
// first other failure stops the clean-up (what it removed so far stays removed).
//
// Call it after the card change is stored and the card-store lock released. The trash
// passes the id of the entry it purges, so that its own snapshot does not keep the files.
core::Status cleanupCardAssetsAfterPermanentDelete(const std::vector<Card>& removed,
                                                   const std::vector<std::string>& skip_trash_ids = {});

}  // namespace tarnwick::cards
