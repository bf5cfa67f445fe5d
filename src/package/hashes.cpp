/*
 * Computes SHA-256 digests of package records and files, and builds the text keys that name an
 * entity. canonicalWorkspaceEntityHash first blanks the fields of resources and settings that can
 * change without a change of content, so that such changes leave the digest alone. Other records
 * are hashed as they are encoded.
 */
#include "package/hashes.h"

#include <vector>

#include "core/hash.h"
#include "core/path.h"
#include "core/unicode.h"
#include "package/file_reader.h"

namespace tarnwick::package {

std::string canonicalHash(const core::OrderedJson& value) {
  if (auto text = core::TryEncodeJSON(value)) return core::SHA256Hex(*text);
  // Not finite numbers or nesting the writer refuses: a deterministic dump instead.
  return core::SHA256Hex(value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace));
}

std::string canonicalHash(const workspacePackageRecord& record) { return canonicalHash(ToJSON(record)); }

// Works on a copy, so the caller's record keeps its values. Two records that differ just in times,
// revisions, file name or URL become equal.
workspacePackageResourceData stableWorkspacePackageResourceForSync(const workspacePackageResourceData& r) {
  workspacePackageResourceData out = r;
  out.Resource.FileName.clear();
  out.Resource.CreatedAt.clear();
  out.Resource.UpdatedAt.clear();
  out.Resource.URL.clear();
  if (out.PDFState) {
    out.PDFState->Revision.clear();
    out.PDFState->CreatedAt.clear();
    out.PDFState->UpdatedAt.clear();
    out.PDFState->FileName.clear();
  }
  if (out.PDFMindmapState) {
    out.PDFMindmapState->Revision = 0;
    out.PDFMindmapState->UpdatedAt.clear();
  }
  if (out.PDFOutlineState) {
    out.PDFOutlineState->Revision.clear();
    out.PDFOutlineState->UpdatedAt.clear();
  }
  if (out.PDFViewerState) out.PDFViewerState->UpdatedAt.clear();
  return out;
}

// Clears what a sync run records about itself; otherwise each run could change the settings' hash
// and look like an edit.
core::OrderedJson stableWorkspaceSettingsForSync(const filesys::WorkspaceSettings& s) {
  filesys::WorkspaceSettings copy = s;
  copy.Sync.LastAttemptAt.clear();
  copy.Sync.LastStatus.clear();
  copy.Sync.LastError.clear();
  copy.Sync.LastRemoteAt.clear();
  copy.Sync.LastPackageSize = 0;
  core::OrderedJson j = filesys::WorkspaceSettingsToJSON(copy);
  // Both sections count as empty whatever their defaults encode as.
  j["pomodoro"] = core::OrderedJson::object();
  j["workbench"] = core::OrderedJson::object();
  return j;
}

// The special forms apply when the kind and the type held by the record agree and the pointer is
// set. In other cases the record is hashed unchanged.
std::string canonicalWorkspaceEntityHash(std::string_view kind, const workspacePackageRecord& record) {
  if (kind == kKindResource) {
    if (const auto* const* r = std::get_if<const workspacePackageResourceData*>(&record); r && *r) {
      return canonicalHash(ToJSON(stableWorkspacePackageResourceForSync(**r)));
    }
  }
  if (kind == kKindSettings) {
    if (const auto* const* s = std::get_if<const filesys::WorkspaceSettings*>(&record); s && *s) {
      return canonicalHash(stableWorkspaceSettingsForSync(**s));
    }
  }
  return canonicalHash(record);
}

core::Result<std::string> hashFile(const std::filesystem::path& path) {
  auto file = FileReader::Open(path);
  if (!file) return core::Fail(file.error());
  core::SHA256Stream sha;
  // One buffer of 1 MiB serves the whole file, so memory use does not grow with its size. An empty
  // file gives the digest of no bytes.
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = (*file)->ReadFull(buf.data(), buf.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
  }
  std::string digest = sha.HexDigest();
  if (digest.empty()) return core::Fail("sha-256 failed");
  return digest;
}

// Both parts are trimmed, so " tag " and "7" give "tag:7".
std::string workspaceEntityKey(std::string_view kind, std::string_view id) {
  std::string out(core::TrimSpace(kind));
  out += ':';
  out += core::TrimSpace(id);
  return out;
}

// Puts the source workspace before the entity key, so equal entities of two workspaces stay apart:
// "w1" and "tag:7" give "w1|tag:7".
std::string syncStateKey(std::string_view source_workspace_id, std::string_view entity_key) {
  std::string out(core::TrimSpace(source_workspace_id));
  out += '|';
  out += core::TrimSpace(entity_key);
  return out;
}

}  // namespace tarnwick::package
