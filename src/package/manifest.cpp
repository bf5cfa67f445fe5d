#include <algorithm>
#include <set>

#include "core/path.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/safe_id.h"
#include "package/hashes.h"
#include "package/workspace_package.h"

namespace tarnwick::package {

namespace {

// Every record with its kind and id, in manifest order.
template <class F>
void forEachRecord(const workspacePackageData& data, F f) {
  for (const auto& d : data.Documents) f(kKindDocument, d.ID, workspacePackageRecord(&d));
  for (const auto& n : data.Notebooks) f(kKindNotebook, n.ID, workspacePackageRecord(&n));
  for (const auto& t : data.Tags) f(kKindTag, t.ID, workspacePackageRecord(&t));
  f(kKindSettings, kSettingsID, workspacePackageRecord(&data.Settings));
  f(kKindDatabases, kDatabasesID, workspacePackageRecord(&data.Databases));
  f(kKindCalendar, kCalendarID, workspacePackageRecord(&data.Calendar));
  for (const auto& c : data.CardDeckStores) f(kKindCardDeck, c.Deck.ID, workspacePackageRecord(&c));
  for (const auto& r : data.Resources) f(kKindResource, r.Resource.ID, workspacePackageRecord(&r));
}

core::Status invalid(std::string text) { return core::Fail(std::move(text), std::string(core::kInvalid)); }

bool safeTagID(std::string_view id) {
  if (core::TrimSpace(id).empty()) return false;
  return id.find("..") == std::string_view::npos && id.find_first_of("/\\:") == std::string_view::npos;
}

std::string_view baseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string resourceFileEntryName(const index::Resource& r) {
  std::string base(baseName(r.FileName));
  return std::string(kResourceFilesPrefix) + r.Kind + "/" + base;
}

void buildWorkspacePackageManifest(std::string_view source_workspace_id, bool include_pdf, workspacePackageData& data) {
  workspacePackageManifest m;
  m.Format = std::string(kPackageFormat);
  m.Version = kPackageVersion;
  m.SourceWorkspaceID = std::string(source_workspace_id);
  m.CreatedAt = core::FormatRFC3339Nano(core::Now());
  m.IncludePDF = include_pdf;
  forEachRecord(data, [&](std::string_view kind, std::string_view id, const workspacePackageRecord& record) {
    workspacePackageEntity e;
    e.Key = workspaceEntityKey(kind, id);
    e.Kind = std::string(kind);
    e.ID = std::string(id);
    e.Hash = canonicalHash(record);
    // Only the kinds whose sync hash leaves fields out pay for a second encoding.
    if (kind == kKindResource || kind == kKindSettings) {
      std::string sync = canonicalWorkspaceEntityHash(kind, record);
      if (sync != e.Hash) e.SyncHash = std::move(sync);
    }
    ++m.Counts[e.Kind];
    m.Entities.push_back(std::move(e));
  });
  std::stable_sort(m.Entities.begin(), m.Entities.end(),
                   [](const workspacePackageEntity& a, const workspacePackageEntity& b) { return a.Key < b.Key; });
  data.Manifest = std::move(m);
}

std::map<std::string, workspacePackageEntityValue> workspacePackageEntityValues(const workspacePackageData& data) {
  std::map<std::string, workspacePackageEntityValue> out;
  forEachRecord(data, [&](std::string_view kind, std::string_view id, const workspacePackageRecord& record) {
    out.insert_or_assign(workspaceEntityKey(kind, id),
                         workspacePackageEntityValue{std::string(kind), std::string(id), record});
  });
  return out;
}

core::Status validateWorkspacePackageManifestEntities(const workspacePackageData& data) {
  const auto values = workspacePackageEntityValues(data);
  std::vector<const workspacePackageEntity*> entities;
  entities.reserve(data.Manifest.Entities.size());
  for (const auto& e : data.Manifest.Entities) {
    if (e.Kind == kKindLegacyNoteMindmaps && e.ID == kLegacyNoteMindmapsID) continue;
    entities.push_back(&e);
  }
  if (values.size() != entities.size()) return invalid("manifest entity count mismatch");
  std::set<std::string_view> seen;
  for (const workspacePackageEntity* e : entities) {
    auto it = values.find(e->Key);
    if (it == values.end() || it->second.Kind != e->Kind || it->second.ID != e->ID ||
        e->Key != workspaceEntityKey(e->Kind, e->ID)) {
      return invalid("invalid manifest entity: " + e->Key);
    }
    if (!seen.insert(e->Key).second) return invalid("duplicate manifest entity: " + e->Key);
    if (e->Hash.empty() || e->Hash != canonicalHash(it->second.Record)) {
      return invalid("manifest hash mismatch: " + e->Key);
    }
    if (!e->SyncHash.empty() && e->SyncHash != canonicalWorkspaceEntityHash(e->Kind, it->second.Record)) {
      return invalid("manifest sync hash mismatch: " + e->Key);
    }
  }
  return {};
}

core::Status validateWorkspacePackageData(const workspacePackageData& data) {
  if (core::TrimSpace(data.Manifest.SourceWorkspaceID).empty()) return invalid("source workspace id is required");
  for (const auto& d : data.Documents) {
    if (!filesys::IsSafeDocumentID(d.ID)) return invalid("invalid document id: " + d.ID);
  }
  for (const auto& n : data.Notebooks) {
    if (!filesys::IsSafeDocumentID(n.ID)) return invalid("invalid notebook id: " + n.ID);
  }
  for (const auto& t : data.Tags) {
    if (!safeTagID(t.ID)) return invalid("invalid tag id: " + t.ID);
  }
  for (const auto& r : data.Resources) {
    const index::Resource& res = r.Resource;
    if (!filesys::IsSafeDocumentID(res.ID)) return invalid("invalid resource id: " + res.ID);
    if (res.Kind != "pdf" && res.Kind != "ppt") return invalid("invalid resource kind: " + res.Kind);
    if (res.FileName.empty() || baseName(res.FileName) != res.FileName || core::LooksLikeDrivePath(res.FileName) ||
        res.FileName == "." || res.FileName == "..") {
      return invalid("invalid resource file name: " + res.FileName);
    }
  }
  return validateWorkspacePackageManifestEntities(data);
}

}  // namespace tarnwick::package
