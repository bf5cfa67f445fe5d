// Image files that belong to a PDF or to a flashcard, each a file of its own reached by URL:
//   pdf-assets/<resource id>/annotations/<annotation id><ext>  annotation images
//   pdf-assets/<resource id>/<bucket>/<id>-<stem><ext>          client uploads ("annotations",
//                                                              "cards", "ocr")
//   card-assets/<id>-<stem><ext>                               flashcard images
// Every file is written whole by AtomicWriteFile; uploads get fresh ids, so nothing here
// needs a lock. Ids and names from outside pass through sanitizePDFAssetPathSegment first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tarnwick::filesys {

inline constexpr std::string_view kPDFAssetsFolder = "pdf-assets";
inline constexpr std::string_view kCardAssetsFolder = "card-assets";
inline constexpr std::string_view kPDFAssetURLPrefix = "/api/pdf-assets/";
inline constexpr std::string_view kCardAssetURLPrefix = "/api/card-assets/";

std::filesystem::path PDFAssetsDir();
std::filesystem::path CardAssetsDir();

// A written image.
struct pdfAnnotationAsset {
  std::string URL;
  std::filesystem::path Path;
  std::string Hash;  // lower-case hex SHA-256 of the bytes
  int64_t Width = 0, Height = 0;
};

// Trimmed; `"*/:<>?\|` and control characters as "_"; every ".." as "_"; leading and
// trailing "." and " " dropped; a reserved device name gets a leading "_". May be empty.
std::string sanitizePDFAssetPathSegment(std::string_view text);
// "annotations", "cards" or "ocr" (any case, trimmed), else empty.
std::string sanitizePDFAssetBucket(std::string_view text);
// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any case, the whole segment only.
bool isReservedWindowsPathSegment(std::string_view text);

// Pixel size from a PNG, JPEG or GIF header; 0, 0 for anything else or damaged bytes.
std::pair<int64_t, int64_t> imageDataDimensions(std::string_view bytes);

struct DecodedDataURL {
  std::string Bytes;
  std::string Extension;
};
// A base64 "data:image/...;base64," URL; nothing for any other text or no bytes.
std::optional<DecodedDataURL> decodeImageDataURL(std::string_view text);
std::string imageExtensionForMimeType(std::string_view mime);
// The file name of a "/api/assets/<name>" URL (query and fragment cut, percent-decoded);
// empty for any other URL.
std::string pdfGlobalAssetFilenameFromURL(std::string_view text);

// Where writePDFAnnotationAsset puts an annotation's image, and its URL; nothing when
// either id has no safe form.
struct pdfAnnotationAssetLocation {
  std::filesystem::path Path;
  std::string URL;
};
std::optional<pdfAnnotationAssetLocation> pdfAnnotationAssetLocationFor(std::string_view resource_id,
                                                                         std::string_view annotation_id,
                                                                         std::string_view extension);
// An annotation's image file is replaced in place when the annotation gets a new image,
// so its URL carries the content's version ("?v=" and the first 16 hex digits of its
// SHA-256): a new image is a new URL, and a cached one never turns stale. URLs stored
// before carry none and still name the file.
inline constexpr std::string_view kPDFAssetVersionQuery = "v";
inline constexpr std::size_t kPDFAssetVersionLength = 16;
std::string pdfAssetVersion(std::string_view hash);
// True when the file's content has that version.
bool pdfAssetFileHasVersion(const std::filesystem::path& file, std::string_view version);

// The written image's URL carries its version.
core::Result<pdfAnnotationAsset> writePDFAnnotationAsset(std::string_view resource_id, std::string_view annotation_id,
                                                         std::string_view bytes, std::string_view extension);
core::Result<pdfAnnotationAsset> writePDFDerivedAsset(std::string_view resource_id, std::string_view bucket,
                                                      std::string_view upload_name, std::string_view bytes);
core::Result<pdfAnnotationAsset> writeCardAsset(std::string_view upload_name, std::string_view bytes);

// Lets go of a global asset a PDF's annotation image was moved out of: drops the PDF's
// reference from the manifest, then deletes the file only when its manifest entry shows
// no reference left and `used_elsewhere` (references the manifest does not hold, such as
// flashcards') is false. A file the manifest does not know is kept: it may be shared.
core::Status releaseGlobalAnnotationAsset(std::string_view file_name, std::string_view resource_id,
                                          bool used_elsewhere);

}  // namespace tarnwick::filesys
