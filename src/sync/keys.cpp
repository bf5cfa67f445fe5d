/*
 * Builds the strings sync uses as names: storage keys from hashes, manifest ids from a digest, a
 * vault key from a target. SplitSlash feeds both CleanSlashPath, which folds segments, and
 * HasDotDotSegment, which looks at them unfolded; isSafeSyncName needs both views. A history path
 * is normalised first, then put through that check, then held against the folder and ending rules,
 * and the directory walk filters its finds the same way. No state is kept between calls.
 */
#include "sync/keys.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>

#include "core/hash.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "httpclient/client.h"

namespace tarnwick::sync {

namespace {

// Empty segments are kept: "a//b" gives "a", "", "b", and "" gives one empty part. The parts are
// views into `path`, so its text must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The `first` flag, not out.empty(), decides about the separator, so empty parts keep their place:
// {"", "b"} gives "|b", not "b".
std::string Joined(std::initializer_list<std::string_view> parts, char sep) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace

// `out` works as a stack: "a/./b/../c" pushes a and b, pops b at "..", pushes c and gives "a/c".
std::string CleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> out;
  for (std::string_view part : SplitSlash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be folded by the next one, so "../../a" stays as it is. Above
      // a root there is nothing to climb to: "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += out[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string NormalizeSyncPath(std::string_view path) {
  std::string out(core::TrimSpace(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool HasDotDotSegment(std::string_view path) {
  for (std::string_view part : SplitSlash(path)) {
    if (part == "..") return true;
  }
  return false;
}

// The ".." test runs on the raw path, so "a/../b" is refused although it would clean to "b". Only
// "/" separates here; a path that may hold "\" has to go through NormalizeSyncPath first.
bool isSafeSyncName(std::string_view path) {
  return !path.empty() && !path.starts_with('/') && path.find('\0') == std::string_view::npos &&
         !HasDotDotSegment(path) && CleanSlashPath(path) != ".";
}

// "AB12" gives "objects/sha256/ab/ab12". A hash under two characters has no folder digits and goes
// below "unknown"; for an empty one the clean also drops the trailing "/".
std::string workspaceSyncObjectKey(std::string_view hash) {
  const std::string h = core::ToLower(core::TrimSpace(hash));
  const std::string folder = h.size() < 2 ? "unknown" : h.substr(0, 2);
  return CleanSlashPath("objects/sha256/" + folder + "/" + h);
}

std::string workspaceSyncObjectRemoteName(const workspaceSyncObject& o) {
  const std::string_view key = core::TrimSpace(o.ObjectKey);
  return key.empty() ? workspaceSyncObjectKey(o.Hash) : std::string(key);
}

std::string workspaceSyncManifestKey(std::string_view manifest_id) {
  return CleanSlashPath("manifests/" + std::string(core::TrimSpace(manifest_id)) + ".json");
}

bool IsContentAddressedKey(std::string_view key) {
  constexpr std::string_view kPrefix = "objects/sha256/";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  // After the prefix exactly 67 characters must remain: two folder digits, "/", and 64 hash
  // digits.
  if (key.size() != 2 + 1 + 64 || key[2] != '/') return false;
  const std::string_view folder = key.substr(0, 2), hash = key.substr(3);
  // The folder needs no hex test of its own, because it must equal two digits of a hash that was
  // just tested.
  return IsLowerHex(hash) && hash.substr(0, 2) == folder;
}

// Deterministic: the same workspace, time and device give the same id, the first 24 hex digits of
// the digest.
std::string generateWorkspaceSyncManifestID(std::string_view workspace_id, std::string_view uploaded_at,
                                            std::string_view device_id) {
  return core::SHA256Hex(Joined({core::TrimSpace(workspace_id), uploaded_at, device_id}, '|')).substr(0, 24);
}

std::string generateWorkspaceSyncManifestID(std::string_view workspace_id, std::string_view uploaded_at) {
  return generateWorkspaceSyncManifestID(workspace_id, uploaded_at, workspaceSyncDeviceID());
}

std::string workspaceSyncDeviceID() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text ends in NUL
  // even if the name was cut.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "device";
  const std::string_view trimmed = core::TrimSpace(name.data());
  return trimmed.empty() ? "device" : std::string(trimmed);
}

std::string workspaceSyncVaultKey(const SyncTarget& t) {
  // The key is stored in the state file: a password or token written into an address
  // (user info, query values) must not be, and does not tell targets apart anyway.
  if (t.Provider == "s3") {
    return Joined({"s3", httpclient::RedactURL(t.S3Endpoint), t.S3Region, t.S3Bucket, t.S3Prefix, t.S3AccessKeyID},
                  '|');
  }
  return Joined({"webdav", httpclient::RedactURL(t.WebDAVURL), t.WebDAVUsername, t.WebDAVRemotePath}, '|');
}

std::string workspaceSyncVaultKeyFromSettings(const filesys::SyncSettings& s) {
  SyncTarget t;
  t.Provider = s.Provider;
  t.S3Endpoint = s.S3.Endpoint;
  t.S3Region = s.S3.Region;
  t.S3Bucket = s.S3.Bucket;
  t.S3Prefix = s.S3.Prefix;
  t.S3AccessKeyID = s.S3.AccessKeyID;
  t.WebDAVURL = s.WebDAV.URL;
  t.WebDAVUsername = s.WebDAV.Username;
  t.WebDAVRemotePath = s.WebDAV.RemotePath;
  return workspaceSyncVaultKey(t);
}

std::string workspaceSyncContentType(std::string_view path) {
  const std::string name = core::ToLower(path);
  // The endings are tried in order against the lower-cased name; "x.json.gz" does not end in
  // ".json" and so becomes gzip.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".json", kJSONContentType}, {".gz", "application/gzip"}, {".pdf", "application/pdf"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
  };
  for (const auto& [ending, type] : kTypes) {
    if (name.ends_with(ending)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string workspaceSyncTime() { return core::FormatRFC3339Nano(core::Now(), /*utc=*/true); }

bool isWorkspaceSyncHistoryPath(std::string_view raw) {
  const std::string path = NormalizeSyncPath(raw);
  if (!isSafeSyncName(path)) return false;
  if (!path.starts_with("history/") && path.find("/history/") == std::string::npos) return false;
  // The folder test above guarantees a "/", so rfind finds one.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  for (std::string_view ending : {".snapshot.json", ".patch.json", ".snapshot.json.gz", ".patch.json.gz"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

std::vector<std::string> collectWorkspaceSyncHistoryPaths(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry whose type cannot be read is skipped without ending the
    // walk, which `ec` would do.
    std::error_code type_ec;
    if (it->is_directory(type_ec) || type_ec) continue;
    const std::string rel = it->path().lexically_relative(data_dir).generic_string();
    if (isWorkspaceSyncHistoryPath(rel)) out.push_back(rel);
  }
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnwick::sync
