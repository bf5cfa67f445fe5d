/*
 * Names, writes and measures the image files that belong to PDF annotations, PDF resources and
 * cards. The public write functions first turn ids and upload names into path segments, build the
 * path and its matching URL from the same parts, and hand both to writeImage. That writes the
 * bytes and returns their hash and pixel size. The other functions decode image data URLs, read
 * asset names out of URLs, check a file against a version, and delete a shared asset once nothing
 * refers to it.
 */
#include "filesys/pdf/pdf_images.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <system_error>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Lower case with the leading dot, which is the form imageExtension compares against.
constexpr std::array<std::string_view, 5> kImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

// The given extension lower-cased; one the stores do not take (or none) becomes ".png".
std::string imageExtension(std::string_view ext) {
  std::string lower = core::ToLower(ext);
  for (std::string_view allowed : kImageExtensions) {
    if (lower == allowed) return lower;
  }
  return ".png";
}

// The extension of a name from its last "." (empty without one).
std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// Splits at both kinds of slash; a text that ends in one gives an empty name.
std::string lastPathElement(std::string_view s) {
  const auto sep = s.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? s : s.substr(sep + 1));
}

// Hash and size are computed from the bytes in memory, not read back from the file. An image whose
// format is not recognised is still stored, with size 0 by 0.
core::Result<pdfAnnotationAsset> writeImage(const fs::path& path, std::string url, std::string_view bytes,
                                            std::string_view failure) {
  if (auto st = core::AtomicWriteFile(path, bytes, 0644); !st) {
    return core::Fail(std::string(failure) + ": " + st.error().message);
  }
  pdfAnnotationAsset out;
  out.URL = std::move(url);
  out.Path = path;
  out.Hash = core::SHA256Hex(bytes);
  std::tie(out.Width, out.Height) = imageDataDimensions(bytes);
  return out;
}

// The file name of an upload: a fresh id, "-", the name's safe stem (or the fallback) and
// its extension by the image rule.
std::string uploadFileName(std::string_view upload_name, std::string_view stem_fallback) {
  // Must stay a local of its own: the extension below is a view into it.
  const std::string name = sanitizeAssetUploadName(upload_name);
  const std::string_view ext = extensionOf(name);
  // For a cleaned name "shot.final.JPG" the extension is ".JPG" and the stem "shot.final", so the
  // file becomes the id followed by "-shot.final.jpg".
  std::string stem = sanitizePDFAssetPathSegment(std::string_view(name).substr(0, name.size() - ext.size()));
  if (stem.empty()) stem = stem_fallback;
  return core::GenerateID() + "-" + stem + imageExtension(ext.empty() ? ".png" : ext);
}

// Uses libpng's simplified interface, which wants the struct zeroed and its version set before the
// first call. Only the header is read; no pixels are decoded.
std::pair<int64_t, int64_t> pngDimensions(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return {0, 0};
  }
  // The size is copied out before the image is freed.
  std::pair<int64_t, int64_t> out{image.width, image.height};
  png_image_free(&image);
  return out;
}

std::pair<int64_t, int64_t> jpegDimensions(std::string_view bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return {0, 0};
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // Reads the header only. Subsampling and colour space are required outputs of the call and are
  // not used.
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace);
  // Destroyed before the result is checked, so both outcomes release the handle.
  tjDestroy(tj);
  if (rc != 0) return {0, 0};
  return {w, h};
}

// A read position over bytes owned by someone else; pos does not pass the end, which keeps the
// subtraction in gifRead from wrapping.
struct gifSource {
  std::string_view bytes;
  std::size_t pos = 0;
};

// Feeds giflib from memory. With 10 bytes, position 8 and a request for 4, it copies 2 and returns
// 2; the next call returns 0, which giflib sees as a short read.
int gifRead(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<gifSource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), src->bytes.size() - src->pos);
  std::memcpy(buf, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

std::pair<int64_t, int64_t> gifDimensions(std::string_view bytes) {
  gifSource src{bytes};
  int err = 0;
  // giflib keeps the pointer to src, so src has to live until the file is closed.
  GifFileType* gif = DGifOpen(&src, gifRead, &err);
  if (!gif) return {0, 0};
  // This is the size of the logical screen, not of a single frame. It is read before closing,
  // which frees the struct.
  std::pair<int64_t, int64_t> out{gif->SWidth, gif->SHeight};
  DGifCloseFile(gif, &err);
  return out;
}

}  // namespace

fs::path PDFAssetsDir() { return DataDir() / kPDFAssetsFolder; }
fs::path CardAssetsDir() { return DataDir() / kCardAssetsFolder; }

// Matches the whole segment in any letter case. "com1" to "com9" and "lpt1" to "lpt9" count;
// "com0" and "com10" do not.
bool isReservedWindowsPathSegment(std::string_view text) {
  const std::string upper = core::ToUpper(text);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Makes one path segment out of free text, or returns empty when nothing usable is left, which
// callers treat as a missing id or name. For example " ../a:b. " is trimmed, its slash and colon
// become "_", its ".." becomes "_", and the last dot goes, leaving "__a_b".
std::string sanitizePDFAssetPathSegment(std::string_view text) {
  std::string s;
  for (char ch : core::TrimSpace(text)) {
    const bool unsafe = static_cast<unsigned char>(ch) < 0x20 ||
                        std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos;
    s += unsafe ? '_' : ch;
  }
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Pairs are taken from the left: "..." gives "_." here, and the trimming below leaves "_".
    if (s.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  const auto first = out.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  // Checked last because the trimming can uncover such a name: "con." becomes "con" and then
  // "_con".
  if (isReservedWindowsPathSegment(out)) out.insert(out.begin(), '_');
  return out;
}

// Accepts three folder names after cleaning and lower-casing, so " Cards " gives "cards"; anything
// else gives an empty text.
std::string sanitizePDFAssetBucket(std::string_view text) {
  std::string bucket = core::ToLower(sanitizePDFAssetPathSegment(text));
  if (bucket == "annotations" || bucket == "cards" || bucket == "ocr") return bucket;
  return {};
}

// Chooses the decoder by the leading bytes, not by a file name or MIME type. Formats without a
// branch here, WebP among them, and images whose header cannot be read give 0 by 0.
std::pair<int64_t, int64_t> imageDataDimensions(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return pngDimensions(bytes);
  if (bytes.starts_with("\xff\xd8")) return jpegDimensions(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return gifDimensions(bytes);
  return {0, 0};
}

// Expects the bare type without parameters; case and outer spaces do not matter, and an unknown
// type becomes ".png".
std::string imageExtensionForMimeType(std::string_view mime) {
  const std::string m = core::TrimLower(mime);
  if (m == "image/gif") return ".gif";
  if (m == "image/jpg" || m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  if (m == "image/svg+xml") return ".svg";
  return ".png";
}

// Returns nothing unless the text has a comma, a base64 marker, an image type and a non-empty
// payload. "data:image/JPEG;base64,..." yields type "image/jpeg" and extension ".jpg". The "data:"
// prefix itself is optional.
std::optional<DecodedDataURL> decodeImageDataURL(std::string_view text) {
  text = core::TrimSpace(text);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, comma);
  if (core::ToLower(head).find(";base64") == std::string::npos) return std::nullopt;
  if (head.starts_with("data:")) head.remove_prefix(5);
  std::string meta = core::TrimLower(head);
  // Catches a prefix in other letter case, such as "DATA:", which the exact comparison above lets
  // through.
  if (meta.starts_with("data:")) meta.erase(0, 5);
  const std::string mime = meta.substr(0, meta.find(';'));
  if (!mime.starts_with("image/")) return std::nullopt;
  auto bytes = core::Base64DecodeStrict(text.substr(comma + 1));
  if (!bytes || bytes->empty()) return std::nullopt;
  return DecodedDataURL{std::move(*bytes), imageExtensionForMimeType(mime)};
}

// An empty result means the URL is not under the asset path; "." means it is, but names no file.
std::string pdfGlobalAssetFilenameFromURL(std::string_view text) {
  text = core::TrimSpace(text);
  // The fragment and query are cut before decoding, so an encoded "#" or "?" stays part of the
  // file name.
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  std::string_view rest;
  if (text.starts_with("/api/assets/")) {
    rest = text.substr(12);
  } else if (text.starts_with("api/assets/")) {
    rest = text.substr(11);
  } else {
    return {};
  }
  std::string decoded;
  if (!core::PercentDecode(rest, decoded, false)) decoded = std::string(rest);
  // Taken after decoding, so that a slash written as "%2F" separates too: "a%2Fb.png" gives
  // "b.png".
  std::string name = lastPathElement(decoded);
  return name.empty() ? "." : name;
}

// The file name depends only on the ids and the extension, so writing the same annotation again
// with the same extension replaces its file.
std::optional<pdfAnnotationAssetLocation> pdfAnnotationAssetLocationFor(std::string_view resource_id,
                                                                         std::string_view annotation_id,
                                                                         std::string_view extension) {
  const std::string rid = sanitizePDFAssetPathSegment(resource_id);
  const std::string aid = sanitizePDFAssetPathSegment(annotation_id);
  if (rid.empty() || aid.empty()) return std::nullopt;
  const std::string file = aid + imageExtension(extension.empty() ? ".png" : extension);
  return pdfAnnotationAssetLocation{PDFAssetsDir() / rid / "annotations" / file,
                                    std::string(kPDFAssetURLPrefix) + rid + "/annotations/" + file};
}

core::Result<pdfAnnotationAsset> writePDFAnnotationAsset(std::string_view resource_id, std::string_view annotation_id,
                                                         std::string_view bytes, std::string_view extension) {
  auto at = pdfAnnotationAssetLocationFor(resource_id, annotation_id, extension);
  if (!at) return core::Fail("resource id and annotation id are required");
  auto written = writeImage(at->Path, std::move(at->URL), bytes, "write pdf annotation asset failed");
  // The file name stays the same across rewrites, so the URL carries the start of the content
  // hash; changed bytes then give a changed URL. It is added after the write because the hash is
  // known only then.
  if (written) written->URL += "?" + std::string(kPDFAssetVersionQuery) + "=" + pdfAssetVersion(written->Hash);
  return written;
}

std::string pdfAssetVersion(std::string_view hash) { return std::string(hash.substr(0, kPDFAssetVersionLength)); }

// The length test comes first and spares reading and hashing the file for a version that cannot
// match. An unreadable file does not match.
bool pdfAssetFileHasVersion(const fs::path& file, std::string_view version) {
  if (version.size() != kPDFAssetVersionLength) return false;
  auto bytes = ReadFileBytes(file);
  return bytes && pdfAssetVersion(core::SHA256Hex(*bytes)) == version;
}

// Unlike an annotation image, each call makes a new file under a fresh id, so the URL needs no
// version. An unknown bucket falls back to "cards".
core::Result<pdfAnnotationAsset> writePDFDerivedAsset(std::string_view resource_id, std::string_view bucket,
                                                      std::string_view upload_name, std::string_view bytes) {
  const std::string rid = sanitizePDFAssetPathSegment(resource_id);
  if (rid.empty()) return core::Fail("resource id is required");
  std::string b = sanitizePDFAssetBucket(bucket);
  if (b.empty()) b = "cards";
  const std::string file = uploadFileName(upload_name, "pdf-asset");
  return writeImage(PDFAssetsDir() / rid / b / file, std::string(kPDFAssetURLPrefix) + rid + "/" + b + "/" + file,
                    bytes, "write pdf asset failed");
}

core::Result<pdfAnnotationAsset> writeCardAsset(std::string_view upload_name, std::string_view bytes) {
  const std::string file = uploadFileName(upload_name, "card-asset");
  return writeImage(CardAssetsDir() / file, std::string(kCardAssetURLPrefix) + file, bytes,
                    "write card asset failed");
}

// Drops this resource's reference first, then deletes the file only if the manifest shows no other
// reference left. The order matters: the reference being released would otherwise keep the file in
// place.
core::Status releaseGlobalAnnotationAsset(std::string_view file_name, std::string_view resource_id,
                                          bool used_elsewhere) {
  if (auto st = RemoveAssetRef(file_name, resource_id); !st) return st;
  if (used_elsewhere) return {};
  // Decided and done under the manifest lock, so no reference can be recorded in between.
  core::Status removed;
  auto st = UpdateManifest([&](AssetManifest& m) {
    for (const AssetEntry& e : ManifestEntries(m)) {
      // An entry that still has references keeps its file.
      if (e.Filename != file_name || !EntryRefs(e).empty()) continue;
      std::error_code ec;
      // A file that is already gone is no error for remove.
      fs::remove(AssetsDir() / std::string(file_name), ec);
      if (ec) removed = core::Fail("remove asset " + std::string(file_name) + ": " + ec.message());
      break;
    }
    return false;
  });
  // A failed manifest update is reported ahead of a failed file removal, which the callback hands
  // out through the outer variable.
  return st ? removed : st;
}

}  // namespace tarnwick::filesys
