/*
 * Builds the manifest that lists and hashes a package's records, and checks a package against the
 * manifest it came with. Building and checking walk the records through the same function, so both
 * see the same set of entities under the same keys. The records are passed around as pointers into
 * the package data, which therefore has to stay unchanged while they are in use. Checking ends at
 * the first fault and names it in the returned status.
 */
#include <algorithm>
#include <set>

#include "core/parallel.h"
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
  // The record handed to f holds only the element's address, so what f stores is valid only as
  // long as data and its vectors stay as they are.
  for (const auto& d : data.Documents) f(kKindDocument, d.ID, workspacePackageRecord(&d));
  for (const auto& n : data.Notebooks) f(kKindNotebook, n.ID, workspacePackageRecord(&n));
  for (const auto& t : data.Tags) f(kKindTag, t.ID, workspacePackageRecord(&t));
  // These three exist once per package and are passed on even when they hold nothing: a package
  // without a single document still has three entities.
  f(kKindSettings, kSettingsID, workspacePackageRecord(&data.Settings));
  f(kKindDatabases, kDatabasesID, workspacePackageRecord(&data.Databases));
  f(kKindCalendar, kCalendarID, workspacePackageRecord(&data.Calendar));
  for (const auto& c : data.CardDeckStores) f(kKindCardDeck, c.Deck.ID, workspacePackageRecord(&c));
  for (const auto& r : data.Resources) f(kKindResource, r.Resource.ID, workspacePackageRecord(&r));
}

// Hashing spreads over threads only for lists long enough to pay for them.
constexpr std::size_t kRecordsPerThread = 256;
constexpr std::size_t kHashThreads = 8;

core::Status invalid(std::string text) { return core::Fail(std::move(text), std::string(core::kInvalid)); }

// Refuses a blank id, one with two dots in a row and one with a slash, backslash or colon: "a.b"
// passes, "a..b" and "a/b" do not.
bool safeTagID(std::string_view id) {
  if (core::TrimSpace(id).empty()) return false;
  return id.find("..") == std::string_view::npos && id.find_first_of("/\\:") == std::string_view::npos;
}

// Cuts at either kind of slash on every platform: "x\y/a.pdf" gives "a.pdf", and a name that ends
// in a slash gives an empty string.
std::string_view baseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Only the last part of the file name is used: kind "pdf" with "notes/a.pdf" gives the prefix
// followed by "pdf/a.pdf".
std::string resourceFileEntryName(const index::Resource& r) {
  std::string base(baseName(r.FileName));
  return std::string(kResourceFilesPrefix) + r.Kind + "/" + base;
}

// Has to run after the records are complete, since a record changed later no longer matches its
// hash here. An earlier manifest in data is replaced.
void buildWorkspacePackageManifest(std::string_view source_workspace_id, bool include_pdf, workspacePackageData& data) {
  workspacePackageManifest m;
  m.Format = std::string(kPackageFormat);
  m.Version = kPackageVersion;
  m.SourceWorkspaceID = std::string(source_workspace_id);
  m.CreatedAt = core::FormatRFC3339Nano(core::Now());
  m.IncludePDF = include_pdf;
  struct Listed {
    std::string_view kind, id;
    workspacePackageRecord record;
  };
  // Views and pointers only, no copies of the records; data is not touched until the finished
  // manifest is moved in at the end.
  std::vector<Listed> records;
  forEachRecord(data, [&](std::string_view kind, std::string_view id, const workspacePackageRecord& record) {
    records.push_back({kind, id, record});
  });
  // Each record is encoded and hashed on its own; a large workspace spreads them over a
  // few threads.
  m.Entities.resize(records.size());
  // Job k writes to slot k alone, and the vector already has its full size, so the threads need no
  // lock.
  core::RunInParallel(records.size(), kRecordsPerThread, kHashThreads, [&](std::size_t k) {
    const Listed& r = records[k];
    workspacePackageEntity& e = m.Entities[k];
    e.Key = workspaceEntityKey(r.kind, r.id);
    e.Kind = std::string(r.kind);
    e.ID = std::string(r.id);
    e.Hash = canonicalHash(r.record);
    // Only the kinds whose sync hash leaves fields out pay for a second encoding.
    if (r.kind == kKindResource || r.kind == kKindSettings) {
      // Stored only when it differs from the plain hash. An empty sync hash therefore means there
      // is nothing separate to compare, and the validation accepts it as such.
      std::string sync = canonicalWorkspaceEntityHash(r.kind, r.record);
      if (sync != e.Hash) e.SyncHash = std::move(sync);
    }
  });
  // Counted after the threads are done, because the map is shared between entities.
  for (const workspacePackageEntity& e : m.Entities) ++m.Counts[e.Kind];
  // Sorting has to wait until the hashing is over, which relies on entity k belonging to record k.
  // Afterwards the order depends on the keys and no longer on the walk.
  std::stable_sort(m.Entities.begin(), m.Entities.end(),
                   [](const workspacePackageEntity& a, const workspacePackageEntity& b) { return a.Key < b.Key; });
  data.Manifest = std::move(m);
}

// When two records share a key, the later one replaces the earlier, so the map can be smaller than
// the number of records. The values point into data and must not outlive it.
std::map<std::string, workspacePackageEntityValue> workspacePackageEntityValues(const workspacePackageData& data) {
  std::map<std::string, workspacePackageEntityValue> out;
  forEachRecord(data, [&](std::string_view kind, std::string_view id, const workspacePackageRecord& record) {
    out.insert_or_assign(workspaceEntityKey(kind, id),
                         workspacePackageEntityValue{std::string(kind), std::string(id), record});
  });
  return out;
}

// Equal counts, a record found for every entity and no key listed twice together prove that
// entities and keyed records match one to one, so no keyed record goes unlisted.
core::Status validateWorkspacePackageManifestEntities(const workspacePackageData& data) {
  const auto values = workspacePackageEntityValues(data);
  std::vector<const workspacePackageEntity*> entities;
  entities.reserve(data.Manifest.Entities.size());
  for (const auto& e : data.Manifest.Entities) {
    // The walk over the records yields nothing of this kind, so the entity would upset both the
    // count and the lookup.
    if (e.Kind == kKindLegacyNoteMindmaps && e.ID == kLegacyNoteMindmapsID) continue;
    entities.push_back(&e);
  }
  if (values.size() != entities.size()) return invalid("manifest entity count mismatch");
  // The hashes first, side by side; then the checks in manifest order, so that the
  // first fault named is the one a reading in order meets.
  std::vector<char> hash_ok(entities.size()), sync_ok(entities.size());
  // The flags are char because std::vector<bool> packs neighbours into shared storage, where
  // threads writing adjacent slots would race.
  core::RunInParallel(entities.size(), kRecordsPerThread, kHashThreads, [&](std::size_t k) {
    const workspacePackageEntity* e = entities[k];
    auto it = values.find(e->Key);
    // The flags stay zero, but the loop below reports the unknown key before it looks at them.
    if (it == values.end()) return;
    hash_ok[k] = !e->Hash.empty() && e->Hash == canonicalHash(it->second.Record);
    sync_ok[k] = e->SyncHash.empty() || e->SyncHash == canonicalWorkspaceEntityHash(e->Kind, it->second.Record);
  });
  std::set<std::string_view> seen;
  for (std::size_t k = 0; k < entities.size(); ++k) {
    const workspacePackageEntity* e = entities[k];
    auto it = values.find(e->Key);
    // The key is also computed afresh from kind and id, so all three have to agree with each other
    // as well as with the record.
    if (it == values.end() || it->second.Kind != e->Kind || it->second.ID != e->ID ||
        e->Key != workspaceEntityKey(e->Kind, e->ID)) {
      return invalid("invalid manifest entity: " + e->Key);
    }
    if (!seen.insert(e->Key).second) return invalid("duplicate manifest entity: " + e->Key);
    if (!hash_ok[k]) return invalid("manifest hash mismatch: " + e->Key);
    if (!sync_ok[k]) return invalid("manifest sync hash mismatch: " + e->Key);
  }
  return {};
}

// The checks of single ids and names come first; the hashing of all records runs only once they
// have passed.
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
    // The kind becomes a folder in the resource's entry name, so nothing but these two values gets
    // through.
    if (res.Kind != "pdf" && res.Kind != "ppt") return invalid("invalid resource kind: " + res.Kind);
    // The name must equal its own last part: "a/b.pdf" shortens to "b.pdf" and is refused. Drive
    // paths, "." and ".." need tests of their own, because they can come without any slash to cut
    // at.
    if (res.FileName.empty() || baseName(res.FileName) != res.FileName || core::LooksLikeDrivePath(res.FileName) ||
        res.FileName == "." || res.FileName == "..") {
      return invalid("invalid resource file name: " + res.FileName);
    }
  }
  return validateWorkspacePackageManifestEntities(data);
}

}  // namespace tarnwick::package
