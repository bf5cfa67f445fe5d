/*
 * Stores uploaded images for PDFs and cards and serves them back by name. An upload is a JSON body
 * with base64 data: it is decoded in memory, written through filesys, logged either way and
 * answered with the asset's URL, size and hash. A read reduces the route parameters to single path
 * parts, refuses empty ones and joins the rest under the asset directory. For PDF images the
 * bucket also decides how long a client may keep its copy.
 */
#include "api/resources/pdf_assets.h"

#include "api/shell/body_reader.h"
#include "api/pdf/pdfium_routes.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "filesys/pdf/pdf_images.h"
#include "http/static_files.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

// The last path element of the trimmed parameter; empty when it is unusable as a file name.
std::string assetFileName(std::string_view param) {
  std::string_view name = core::TrimSpace(param);
  // Both kinds of separator count, so "a/b\c.png" gives "c.png". A trailing separator leaves an
  // empty name, which is refused next.
  if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // Two dots in a row are refused anywhere in the name, so "a..png" is unusable too. A single dot
  // would name the directory itself.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return {};
  return std::string(name);
}

void serveImage(http::Context& c, const std::filesystem::path& file, const std::string& name) {
  // Lower case serves only the type lookup, so "A.PNG" is typed like "a.png" while the file is
  // opened under its own spelling.
  const std::string type = http::MimeTypeByExtension(core::ToLower(name));
  if (!type.empty()) c.w.Header().Set("Content-Type", type);
  http::ServeFile(c, file);
}

struct upload {
  std::string name, kind, bytes;
};

// The body {"data", "name"[, "kind"]} with "data" decoded; nothing after answering 400.
std::optional<upload> bindUpload(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return std::nullopt;
  // The reader keeps a problem in its error field, so one check after the three reads covers them
  // all.
  BodyReader in{*body, {}};
  upload u;
  const std::string data = in.Text("data");
  u.name = in.Text("name");
  u.kind = in.Text("kind");
  if (!in.error.empty()) {
    fail(c, 400, in.error);
    return std::nullopt;
  }
  // Decoding comes before any write, so a malformed upload leaves no file behind.
  auto bytes = core::Base64DecodeStrict(data);
  if (!bytes) {
    fail(c, 400, "invalid base64");
    return std::nullopt;
  }
  u.bytes = std::move(*bytes);
  return u;
}

void answerAsset(http::Context& c, const filesys::pdfAnnotationAsset& a) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["url"] = a.URL;
  body["width"] = a.Width;
  body["height"] = a.Height;
  body["hash"] = a.Hash;
  c.JSON(200, body);
}

}  // namespace

void handlePDFAssetGet(http::Context& c) {
  const std::string rid = filesys::sanitizePDFAssetPathSegment(c.req.Param("resourceId"));
  const std::string bucket = filesys::sanitizePDFAssetBucket(c.req.Param("bucket"));
  const std::string name = assetFileName(c.req.Param("filename"));
  // An empty part would vanish from the joined path and make it point at another level: without
  // the bucket, the name would be looked up directly under the resource.
  if (rid.empty() || bucket.empty() || name.empty()) return fail(c, 400, "invalid pdf asset path");
  const std::filesystem::path file = filesys::PDFAssetsDir() / rid / bucket / name;
  // The other buckets hold uploads, which get fresh names and never change. An
  // annotation's image is rewritten in place: only a URL with the version of what the file
  // holds now may be kept for good; others (older versions, URLs stored before versions)
  // are checked again on every use.
  const bool fixed = bucket != "annotations" ||
                     filesys::pdfAssetFileHasVersion(file, c.req.Query(filesys::kPDFAssetVersionQuery));
  // Set before the file is served, because headers go out ahead of the body. The long form lasts
  // 365 days (31536000 seconds); "no-cache" still lets a client store the image but makes it ask
  // before each use.
  c.w.Header().Set("Cache-Control", fixed ? "public, max-age=31536000, immutable" : "no-cache");
  serveImage(c, file, name);
}

void handleCardAssetGet(http::Context& c) {
  const std::string name = assetFileName(c.req.Param("filename"));
  if (name.empty()) return fail(c, 400, "invalid card asset path");
  // Card images lie in one flat directory, so the name alone finds them, and no Cache-Control is
  // set for them here.
  serveImage(c, filesys::CardAssetsDir() / name, name);
}

void handleCardAssetUpload(http::Context& c) {
  auto u = bindUpload(c);
  if (!u) return;
  // Shared by the failure and the success entry. The size is that of the decoded bytes, not of the
  // longer base64 text.
  observability::Fields fields{{"resourceType", core::Json("cardAsset")},
                               {"name", core::Json(u->name)},
                               {"size", core::Json(u->bytes.size())}};
  auto asset = filesys::writeCardAsset(u->name, u->bytes);
  if (!asset) {
    observability::Error(c.ctx, "card", "file.card.asset.upload", "finish",
                         observability::FieldsWithError(fields, asset.error()), "上传卡片资源失败");
    return fail(c, 500, asset.error().message);
  }
  fields["url"] = core::Json(asset->URL);
  fields["success"] = core::Json(true);
  // The fields are moved into the log call, so nothing may read them afterwards.
  observability::Info(c.ctx, "card", "file.card.asset.upload", "finish", std::move(fields), "上传卡片资源成功");
  answerAsset(c, *asset);
}

void handlePDFAssetUpload(http::Context& c) {
  // Comes before the body is read, so an upload for an unknown PDF is turned down without decoding
  // its data.
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  // The trimmed id is the one that both the log and the asset writer get.
  const std::string rid(core::TrimSpace(row->ID));
  auto u = bindUpload(c);
  if (!u) return;
  observability::Fields fields{{"resourceType", core::Json("pdf")},
                               {"resourceId", core::Json(rid)},
                               {"name", core::Json(u->name)},
                               {"kind", core::Json(u->kind)},
                               {"size", core::Json(u->bytes.size())}};
  auto asset = filesys::writePDFDerivedAsset(rid, u->kind, u->name, u->bytes);
  if (!asset) {
    observability::Error(c.ctx, "pdf", "file.pdf.asset.upload", "finish",
                         observability::FieldsWithError(fields, asset.error()), "上传 PDF 派生资源失败");
    return fail(c, 500, asset.error().message);
  }
  // Added only after the write, since a failed upload has no URL to log.
  fields["url"] = core::Json(asset->URL);
  fields["success"] = core::Json(true);
  observability::Info(c.ctx, "pdf", "file.pdf.asset.upload", "finish", std::move(fields), "上传 PDF 派生资源成功");
  answerAsset(c, *asset);
}

}  // namespace tarnwick::api
