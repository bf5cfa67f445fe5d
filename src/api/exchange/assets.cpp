/*
 * Handles asset requests from upload to clean-up, leaving storage to the asset store and remote
 * fetching to its own module. Handlers check their input first, answer the first failure with a
 * JSON error and return, and otherwise send an "ok" record or the file's bytes. References held by
 * cards live outside the stored manifest, so they are collected separately and merged in: into a
 * loaded copy for showing, or into the stored manifest after a rebuild and before a clean. Served
 * and relayed files share the same protective headers.
 */
#include "api/exchange/assets.h"

#include <fstream>

#include "api/shell/body_reader.h"
#include "api/exchange/remote_assets.h"
#include "core/base64.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "http/static_files.h"
#include "cards/card_assets.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

core::OrderedJson okBody() {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  return j;
}

// Types a browser shows without running anything of the file's own.
bool isInlineAssetType(std::string_view content_type) {
  // Parameters are cut off before comparing, so "Image/PNG; q=1" is tested as "image/png"; without
  // a semicolon the whole text is used.
  const std::string t = core::ToLower(core::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/") || t == "application/pdf";
}

void setAssetSafetyHeaders(http::Context& c) {
  c.w.Header().Set("X-Content-Type-Options", "nosniff");
  c.w.Header().Set("Content-Security-Policy", std::string(kAssetContentSecurityPolicy));
}

// attachment; filename="<name with unsafe bytes as _>"; filename*=UTF-8''<escaped name>
std::string attachmentDisposition(std::string_view name) {
  std::string plain, escaped;
  // The unsigned type matters: std::isalnum is undefined for negative values, and the shift below
  // needs 0 to 255. "é.png" starts with the bytes C3 A9, giving "__.png" as the plain name and
  // "%C3%A9.png" as the escaped one.
  for (unsigned char ch : name) {
    plain += (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') ? '_' : static_cast<char>(ch);
    if (std::isalnum(ch) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos) {
      escaped += static_cast<char>(ch);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[ch >> 4];
      escaped += kHex[ch & 0xf];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + escaped;
}

std::string fileHead(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 512 bytes is cut to what was read, so no padding zeros reach the type
  // sniffing; a file that cannot be opened gives an empty string.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Card references are read before the manifest lock is taken: the card store's own
// writers may take the manifest lock while they hold theirs.
core::Result<std::map<std::string, std::vector<std::string>>> cardRefs(bool strict) {
  auto refs = cards::CollectCardAssetRefs();
  // A lenient caller gets an empty map, which makes the later merge add nothing.
  if (!refs && !strict) return std::map<std::string, std::vector<std::string>>{};
  return refs;
}

// Stores the card references in the manifest, in one locked update.
core::Status saveManifestWithCardRefs() {
  // Strict, so that unreadable card references stop the update instead of saving a manifest that
  // lacks them.
  auto refs = cardRefs(true);
  if (!refs) return core::Fail(refs.error());
  return filesys::UpdateManifest([&](filesys::AssetManifest& m) {
    filesys::MergeManifestRefs(m, *refs);
    return true;
  });
}

}  // namespace

// The merge touches only the copy returned here; saveManifestWithCardRefs is the one that stores
// it.
core::Result<filesys::AssetManifest> loadAssetManifestWithIndexedRefs(bool strict) {
  auto refs = cardRefs(strict);
  if (!refs) return core::Fail(refs.error());
  filesys::AssetManifest m = filesys::LoadManifest();
  filesys::MergeManifestRefs(m, *refs);
  return m;
}

void handleAssetUpload(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string data = in.Text("data");
  const std::string name = in.Text("name");
  const std::string doc_id = in.Text("docId");
  // The reader keeps its error while the fields are read, so one check after the last field covers
  // all three.
  if (!in.error.empty()) return c.JSON(400, http::ErrorBody(in.error));
  auto bytes = core::Base64DecodeStrict(data);
  if (!bytes) return c.JSON(400, http::ErrorBody("invalid base64"));

  observability::Fields fields{{"resourceType", core::Json("asset")},
                               {"resourceId", core::Json(doc_id)},
                               {"name", core::Json(name)},
                               {"size", core::Json(bytes->size())}};
  auto url = filesys::UploadAsset(*bytes, name, doc_id);
  if (!url) {
    observability::Error(c.ctx, "asset", "file.asset.upload", "finish",
                         observability::FieldsWithError(fields, url.error()), "上传内嵌资源失败");
    return c.JSON(500, http::ErrorBody(url.error().message));
  }
  fields["url"] = core::Json(*url);
  fields["success"] = core::Json(true);
  observability::Info(c.ctx, "asset", "file.asset.upload", "finish", std::move(fields), "上传内嵌资源成功");
  core::OrderedJson out = okBody();
  out["url"] = *url;
  c.JSON(200, out);
}

void handleAssetGet(http::Context& c) {
  const std::string param = c.req.Param("filename");
  std::string_view name = core::TrimSpace(param);
  // Only the part after the last slash or backslash is kept: "a/b\c.png" asks for "c.png". The
  // view points into `param`, which has to outlive it.
  if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  auto path = core::CheckedJoin(filesys::AssetsDir(), {name});
  // The manifest's own file name is refused here; its content is shown through handleAssetManifest
  // instead.
  if (!path || filesys::IsAssetManifestFileName(name)) return c.JSON(400, http::ErrorBody("invalid asset filename"));
  auto st = filesys::StatPath(*path);
  if (!st || st->is_dir) return c.JSON(404, http::ErrorBody("not found"));

  std::string type = http::ContentTypeByExtension(std::string(name));
  // The content is looked at only when the extension gives nothing better than the generic type,
  // so a known extension decides without reading the file.
  if (type == "application/octet-stream") type = http::SniffContentType(fileHead(*path));
  c.w.Header().Set("Content-Type", type);
  setAssetSafetyHeaders(c);
  // This uses the type after sniffing, so an image without a known extension is still shown
  // inline.
  if (!isInlineAssetType(type)) c.w.Header().Set("Content-Disposition", attachmentDisposition(name));
  http::ServeFile(c, *path);
}

void handleAssetManifest(http::Context& c) {
  // Lenient, so the manifest can still be shown when the card references cannot be read.
  auto m = loadAssetManifestWithIndexedRefs(false);
  if (!m) return c.JSON(500, http::ErrorBody(m.error().message));
  core::OrderedJson out = okBody();
  out["manifest"] = filesys::AssetManifestToJSON(*m);
  c.JSON(200, out);
}

void handleAssetRebuild(http::Context& c) {
  if (auto st = filesys::RebuildAssetManifest(); !st) return c.JSON(500, http::ErrorBody(st.error().message));
  // The merge follows the rebuild so that the card references end up in the manifest the rebuild
  // leaves behind.
  if (auto st = saveManifestWithCardRefs(); !st) return c.JSON(500, http::ErrorBody(st.error().message));
  c.JSON(200, okBody());
}

void handleAssetClean(http::Context& c) {
  std::vector<std::string> names;
  // The body is optional: without one the list of names stays empty and is passed on like that.
  if (c.req.body_size > 0) {
    auto body = c.BindJSONObject();
    if (!body) return c.JSON(400, http::ErrorBody(body.error().message));
    BodyReader in{*body, {}};
    names = in.TextList("filenames");
    if (!in.error.empty()) return c.JSON(400, http::ErrorBody(in.error));
  }
  // Card references are stored before anything is removed, and a failure to read them ends the
  // request here with no file deleted.
  if (auto st = saveManifestWithCardRefs(); !st) return c.JSON(500, http::ErrorBody(st.error().message));
  std::vector<std::string> removed;
  if (auto st = filesys::CleanOrphanAssets(names, &removed); !st) {
    return c.JSON(500, http::ErrorBody(st.error().message));
  }
  core::OrderedJson out = okBody();
  // An empty result is sent as null, not as an empty list, so clients must accept both forms.
  out["removed"] = removed.empty() ? core::OrderedJson(nullptr) : core::OrderedJson(removed);
  c.JSON(200, out);
}

void handleAssetUploadURL(http::Context& c) {
  auto body = c.BindJSONObject();
  std::string url, doc_id;
  if (body) {
    BodyReader in{*body, {}};
    url = in.Text("url");
    doc_id = in.Text("docId");
    // A field that cannot be read clears the url, so a bad body, a bad field and a blank url all
    // get the same "url required" reply.
    if (!in.error.empty()) url.clear();
  }
  if (core::TrimSpace(url).empty()) return c.JSON(400, http::ErrorBody("url required"));
  auto asset = UploadAssetFromURL(url, doc_id);
  if (!asset) return c.JSON(400, http::ErrorBody(asset.error().message));
  core::OrderedJson out = okBody();
  out["url"] = *asset;
  c.JSON(200, out);
}

void handleAssetProxy(http::Context& c) {
  using Kind = RemoteAssetFailure::Kind;
  const std::string url = c.req.Query("url");
  if (url.empty()) return c.JSON(400, http::ErrorBody("url required"));
  auto got = fetchRemoteAsset(c.ctx, url, "", true);
  if (!got) {
    const RemoteAssetFailure& f = got.error();
    // Only a refusal passes its own message on; the other kinds get fixed texts. A failed read is
    // the one case answered with 500, and kinds not named here count as a failed fetch.
    switch (f.kind) {
      case Kind::kRefused: return c.JSON(400, http::ErrorBody(f.error.message));
      case Kind::kRead: return c.JSON(500, http::ErrorBody("failed to read"));
      case Kind::kTooLarge: return c.JSON(400, http::ErrorBody("remote asset too large"));
      case Kind::kType: return c.JSON(400, http::ErrorBody("unsupported content type"));
      default: return c.JSON(400, http::ErrorBody("failed to fetch"));
    }
  }
  // The headers must be set before the body is written, and they go only on a relayed file, as the
  // error replies have returned by now.
  setAssetSafetyHeaders(c);
  c.String(200, got->content_type, got->body);
}

}  // namespace tarnwick::api
