// A deck as an Anki package (".apkg"): a deflate zip holding the collection database
// "collection.anki2" (collection schema 11), the media map "media" and the media files
// "0", "1", ... in that order. The package carries every live card of the deck with its
// scheduling, and the images of image-occlusion cards. Note types, ids and scheduling
// values are fixed here, so that the same deck keeps its Anki deck id and its note types
// keep theirs across exports.
//
// The package is written out as it is built: only the collection database and one media
// file at a time are held, so a deck with many images costs little memory. The collection
// and the media are staged in private temporary files (mode 0600) that are removed on
// every way out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"

namespace tarnwick::cards {

// The package of the deck, written to `out`; returns the file name to offer the client
// (the deck's name made safe, then ".apkg"). Takes the card-store lock only to load and
// copy the store. Errors: "card deck not found" (isAnkiDeckNotFound) for a deck that no
// store holds or that is marked deleted; any other failure as it came. A failure part way
// may leave part of a package in `out`: a caller that answers a request writes to a file
// first (the form below) and sends it once the call succeeded.
core::Result<std::string> ExportCardDeckAnkiPackage(std::string_view deck_id, std::ostream& out);
// The same into a new file at `path` (mode 0600, replaced atomically; nothing is left at
// `path` on failure).
core::Result<std::string> ExportCardDeckAnkiPackageToFile(std::string_view deck_id, const std::filesystem::path& path);
// True for the error of a deck that is missing or marked deleted (the route's 404).
bool isAnkiDeckNotFound(const core::Error& e);

// --- the building blocks (no lock, no state) -----------------------------------------------
// Builds the package of the store into `out`, with `now` as the export time.
core::Status buildAnkiPackage(const CardDeckStore& store, core::TimePoint now, std::ostream& out);
core::Status buildAnkiPackage(const CardDeckStore& store, std::ostream& out);

// One media file of the package. Bytes come from a data URL or from a local image file.
struct ankiMediaFile {
  std::string Name;
  std::string Data;
};

struct AnkiSchedule {
  int64_t Type = 0, Queue = 0, Due = 0, Ivl = 0, Factor = 0, Reps = 0, Lapses = 0;
  bool operator==(const AnkiSchedule&) const = default;
};

// 64-bit FNV-1a with the top bit cleared; below 1000 gets 1000 added.
int64_t stableAnkiID(std::string_view text);
// The first 8 hex digits of the SHA-1 of the text's plain form, as a number.
int64_t ankiChecksum(std::string_view text);
// The style sheet every note type shares.
std::string_view ankiCSS();
std::string textToAnkiHTML(std::string_view text);
std::string plainAnkiText(std::string_view html);
std::string formatAnkiFloat(double v);
std::string sanitizeAnkiFilename(std::string_view name);
std::string sanitizeAnkiPathSegment(std::string_view segment);
std::string extensionForMime(std::string_view media_type);
std::string ankiMediaFilename(std::string_view card_id, std::string_view extension);
std::string ankiGUID(const Card& card);
std::string ankiTags(const std::vector<std::string>& tags);
int64_t ankiModTime(std::string_view time, core::TimePoint now);
int64_t ankiDueDay(std::string_view time, core::TimePoint now);
AnkiSchedule ankiSchedule(bool suspended, int64_t position, const CardMemory& memory, core::TimePoint now);
// A number, or a text holding a decimal number; false for anything else.
bool ankiRectPercent(const core::Json& v, double& out);
std::string ankiOcclusionField(const Card& card);

// The file an image address of this program names ("/api/assets/...", "/api/card-assets/..."
// or "/api/pdf-assets/<resource>/<bucket>/<file>", with or without the leading "/"), and its
// extension with the dot (or empty); false when the address names none. The file lies
// directly in its folder of the data directory; a decoded name with a control character is
// refused.
bool localAssetPathFromURL(std::string_view source, std::filesystem::path& path, std::string& extension);
// A media file from a base64 "data:image/..." address, or from a local image file.
bool mediaFileFromDataURL(std::string_view card_id, std::string_view source, ankiMediaFile& out);
bool mediaFileFromLocalAssetURL(std::string_view card_id, std::string_view source, ankiMediaFile& out);

inline constexpr std::string_view kAnkiBasic = "VZQ Basic";
inline constexpr std::string_view kAnkiReverse = "VZQ Reverse";
inline constexpr std::string_view kAnkiCloze = "VZQ Cloze";
inline constexpr std::string_view kAnkiImageOcclusion = "VZQ Image Occlusion";
// The note type a card goes out as.
std::string ankiNoteTypeForCard(const Card& card);

}  // namespace tarnwick::cards
