/*
 * Decides whether a sync object or a tombstone is well formed enough to act on. An object needs a
 * usable path, a kind, a hash and a size of zero or more, and its path must lie where the table's
 * rule for its kind puts it. The checks run in order and the first one that fails returns an error
 * quoting the path or kind, while an empty status means that all of them passed.
 */
#include "sync/checks.h"

#include "core/unicode.h"
#include "sync/keys.h"

namespace tarnwick::sync {

namespace {

core::Status Invalid(std::string_view message, std::string_view quoted) {
  return core::Fail(std::string(message) + std::string(quoted), std::string(core::kInvalid));
}

enum class PathRule { kData, kAsset, kHistory, kResource };

// The kinds with the rule their paths follow; names compared exactly.
struct KindRule {
  std::string_view kind;
  PathRule rule;
};
// A kind without a row is refused. A new rule also needs its own case in the switch below, or its
// kinds end as unsupported.
constexpr KindRule kKinds[] = {
    {"document", PathRule::kData},     {"notebook", PathRule::kData},      {"tag", PathRule::kData},
    {"settings", PathRule::kData},     {"databases", PathRule::kData},     {"calendar", PathRule::kData},
    {"cardDeck", PathRule::kData},     {"resource", PathRule::kData},      {"noteMindmaps", PathRule::kData},
    {"resourceFile", PathRule::kResource}, {"asset", PathRule::kAsset},    {"historyFile", PathRule::kHistory},
};

}  // namespace

core::Status validateWorkspaceSyncObject(const workspaceSyncObject& o) {
  const std::string path = NormalizeSyncPath(o.Path);
  // The manifest's key is refused because an object stored there would collide with the manifest
  // that lists it.
  if (!isSafeSyncName(path) || path == kFilesManifestKey) return Invalid("invalid sync object path: ", path);
  const std::string_view kind = core::TrimSpace(o.Kind);
  if (kind.empty()) return Invalid("sync object kind is required: ", path);
  if (o.Hash.empty()) return Invalid("sync object hash is required: ", path);
  if (o.Size < 0) return Invalid("sync object size is invalid: ", path);
  for (const KindRule& k : kKinds) {
    // The kind is compared untrimmed, so " tag" passes the blank check above but matches no row
    // and ends as unsupported.
    if (k.kind != o.Kind) continue;
    switch (k.rule) {
      case PathRule::kData:
        if (!path.starts_with("data/")) return Invalid("invalid sync data path: ", path);
        return {};
      case PathRule::kAsset:
        if (!path.starts_with("assets/") && !path.starts_with("pdf-assets/") && !path.starts_with("card-assets/")) {
          return Invalid("invalid sync asset path: ", path);
        }
        return {};
      case PathRule::kHistory:
        if (!isWorkspaceSyncHistoryPath(path)) return Invalid("invalid sync history path: ", path);
        return {};
      case PathRule::kResource:
        if (!path.starts_with("resources/")) return Invalid("invalid sync resource path: ", path);
        return {};
    }
  }
  return Invalid("unsupported sync object kind: ", o.Kind);
}

// The kind only has to be non-blank here and is not looked up in the table, so a tombstone of an
// unlisted kind passes.
core::Status validateWorkspaceSyncTombstone(const workspaceSyncTombstone& t) {
  const std::string path = NormalizeSyncPath(t.Path);
  if (!isSafeSyncName(path) || path == kFilesManifestKey || path == kLatestKey) {
    return Invalid("invalid sync tombstone path: ", t.Path);
  }
  if (core::TrimSpace(t.Kind).empty()) return Invalid("sync tombstone kind is required: ", t.Path);
  if (core::TrimSpace(t.DeletedAt).empty()) return Invalid("sync tombstone deletedAt is required: ", t.Path);
  return {};
}

}  // namespace tarnwick::sync
