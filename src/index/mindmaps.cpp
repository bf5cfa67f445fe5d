/*
 * Stores, lists and edits mind map records in the "mindmaps" table. The public functions run their
 * work through withCatalogue, which hands them a lease; the helpers take that lease, so a read, a
 * check and a write can follow each other on one connection. Creation and both kinds of update
 * meet in updateMindmapLocked, which reads the record, changes it and reads it back. Lists pass
 * through dedupeMindmaps, which merges records of the same PDF and layer.
 */
#include "index/mindmaps.h"

#include <map>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/catalogue_sql.h"

namespace tarnwick::index {

namespace {

// rowFrom reads these by position, so a change here needs the same change there. COALESCE turns
// NULL into an empty text or 0, so older or partial rows still read as records.
constexpr const char* kColumns =
    "id, COALESCE(name, ''), COALESCE(resource_id, ''), COALESCE(layer_id, ''), "
    "COALESCE(node_count, 0), COALESCE(created_at, ''), COALESCE(updated_at, '')";
constexpr const char* kDefaultMindmapName = "思维导图";

Mindmap rowFrom(SQLite::Statement& q) {
  Mindmap m;
  m.ID = q.getColumn(0).getString();
  m.Name = q.getColumn(1).getString();
  m.ResourceID = q.getColumn(2).getString();
  m.LayerID = q.getColumn(3).getString();
  m.NodeCount = q.getColumn(4).getInt64();
  m.CreatedAt = q.getColumn(5).getString();
  m.UpdatedAt = q.getColumn(6).getString();
  return m;
}

// Fails with the catalogue's missing-row error when no row has the id; callers pass it on or test
// for kNotExist.
core::Result<Mindmap> readMindmapLocked(const IndexLease& lease, std::string_view id) {
  auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM mindmaps WHERE id = ?");
  q->bind(1, std::string(id));
  if (!q->executeStep()) return core::Fail(noCatalogueRow("mindmap", id));
  return rowFrom(*q);
}

// The SQL must select kColumns, and must have one placeholder exactly when resource_id is given.
// Its ORDER BY matters beyond the order of rows: dedupeMindmaps keeps the place of the first
// record of each PDF and layer.
core::Result<std::vector<Mindmap>> listLocked(const IndexLease& lease, const std::string& sql,
                                              const std::string* resource_id) {
  auto q = lease.Prepare(sql);
  if (resource_id) q->bind(1, *resource_id);
  std::vector<Mindmap> out;
  while (q->executeStep()) {
    try {
      out.push_back(rowFrom(*q));
    } catch (const std::exception&) {
      // A row that does not read as a record is left out of the list.
    }
  }
  return dedupeMindmaps(std::move(out));
}

// Name and node count are both written each time, so a value not given is filled from the record
// just read. Without check the stamp is simply the current time.
core::Result<Mindmap> updateMindmapLocked(const IndexLease& lease, std::string_view id,
                                          const std::optional<std::string>& name,
                                          std::optional<int64_t> node_count, const MindmapCheck* check = nullptr) {
  // Reading first also catches an unknown id, for which the UPDATE would change no row and still
  // succeed.
  auto current = readMindmapLocked(lease, id);
  if (!current) return current;
  std::string stamp = catalogueNow();
  if (check) {
    if (auto st = (*check)(*current); !st) return core::Fail(st.error());
    // A plain current time could equal the stored revision, or fall before it if the clock went
    // back. A later stamp makes sure that an edit based on the old revision is noticed.
    stamp = core::FormatRFC3339After(core::Now(), mindmapRevision(*current));
  }
  if (name) {
    // "  Plan " is stored as "Plan", and a name of spaces only gets the default. No name at all
    // leaves the stored one.
    current->Name = std::string(core::TrimSpace(*name));
    if (current->Name.empty()) current->Name = kDefaultMindmapName;
  }
  // A count of -3 is stored as 0.
  if (node_count) current->NodeCount = *node_count < 0 ? 0 : *node_count;
  auto q = lease.Prepare("UPDATE mindmaps SET name = ?, node_count = ?, updated_at = ? WHERE id = ?");
  q->bind(1, current->Name);
  q->bind(2, current->NodeCount);
  q->bind(3, stamp);
  q->bind(4, std::string(id));
  q->exec();
  return readMindmapLocked(lease, id);
}

// Returns a reference into m, so m must outlive its use. Unlike mindmapRevision, it gives the
// chosen time untrimmed.
const std::string& mindmapSortTime(const Mindmap& m) {
  return core::TrimSpace(m.UpdatedAt).empty() ? m.CreatedAt : m.UpdatedAt;
}

}  // namespace

core::OrderedJson ToJSON(const Mindmap& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["resourceId"] = m.ResourceID;
  if (!m.LayerID.empty()) j["layerId"] = m.LayerID;
  j["nodeCount"] = m.NodeCount;
  if (!m.CreatedAt.empty()) j["createdAt"] = m.CreatedAt;
  if (!m.UpdatedAt.empty()) j["updatedAt"] = m.UpdatedAt;
  return j;
}

// A value that is not an object gives an empty record. The node count is taken only from a JSON
// integer; 12.0 or "12" leaves it at 0.
Mindmap MindmapFromJSON(const core::Json& j) {
  Mindmap m;
  if (!j.is_object()) return m;
  m.ID = catalogueText(j, "id");
  m.Name = catalogueText(j, "name");
  m.ResourceID = catalogueText(j, "resourceId");
  m.LayerID = catalogueText(j, "layerId");
  if (auto it = j.find("nodeCount"); it != j.end() && it->is_number_integer()) m.NodeCount = it->get<int64_t>();
  m.CreatedAt = catalogueText(j, "createdAt");
  m.UpdatedAt = catalogueText(j, "updatedAt");
  return m;
}

core::Result<Mindmap> CreateMindmap(Mindmap m) {
  // Trimmed before the lookup, which compares the ids exactly.
  m.ResourceID = std::string(core::TrimSpace(m.ResourceID));
  m.LayerID = std::string(core::TrimSpace(m.LayerID));
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Mindmap> {
    // Without a PDF there is nothing to match, so such a record is inserted each time.
    if (!m.ResourceID.empty()) {
      std::string existing;
      {
        // The inner scope lets go of the lookup statement before the row it found is updated.
        auto q = lease.Prepare(
            "SELECT id FROM mindmaps WHERE resource_id = ? AND COALESCE(layer_id, '') = ? "
            "ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT 1");
        q->bind(1, m.ResourceID);
        q->bind(2, m.LayerID);
        if (q->executeStep()) existing = q->getColumn(0).getString();
      }
      // Only the name is taken over: the given id, node count and times are ignored, and a blank
      // name resets the stored one to the default.
      if (!existing.empty()) return updateMindmapLocked(lease, existing, m.Name, std::nullopt);
    }
    if (m.ID.empty()) m.ID = "mindmap-" + core::GenerateID();
    m.Name = std::string(core::TrimSpace(m.Name));
    if (m.Name.empty()) m.Name = kDefaultMindmapName;
    // Both times come from one reading of the clock, replacing whatever the caller put in the
    // record.
    m.CreatedAt = m.UpdatedAt = catalogueNow();
    auto q = lease.Prepare(
        "INSERT INTO mindmaps (id, name, resource_id, layer_id, node_count, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    q->bind(1, m.ID);
    q->bind(2, m.Name);
    q->bind(3, m.ResourceID);
    // The lookup above reads a NULL layer as '', so a record without a layer is found again.
    bindEmptyToNil(*q, 4, m.LayerID);
    q->bind(5, m.NodeCount);
    q->bind(6, m.CreatedAt);
    q->bind(7, m.UpdatedAt);
    q->exec();
    return m;
  });
}

// Each merged record stands where the oldest one of its layer was, with the content of the last
// updated one.
core::Result<std::vector<Mindmap>> ListMindmaps(std::string_view resource_id) {
  const std::string id(resource_id);
  return withCatalogue([&](const IndexLease& lease) {
    return listLocked(lease,
                      std::string("SELECT ") + kColumns +
                          " FROM mindmaps WHERE resource_id = ? ORDER BY created_at ASC",
                      &id);
  });
}

core::Result<std::vector<Mindmap>> ListAllMindmaps() {
  return withCatalogue([&](const IndexLease& lease) {
    return listLocked(lease, std::string("SELECT ") + kColumns + " FROM mindmaps ORDER BY updated_at DESC",
                      nullptr);
  });
}

core::Result<Mindmap> UpdateMindmap(std::string_view id, std::optional<std::string> name,
                                    std::optional<int64_t> node_count) {
  return withCatalogue(
      [&](const IndexLease& lease) { return updateMindmapLocked(lease, id, name, node_count); });
}

core::Result<Mindmap> UpdateMindmapChecked(std::string_view id, const MindmapCheck& check,
                                           std::optional<std::string> name, std::optional<int64_t> node_count) {
  return withCatalogue(
      [&](const IndexLease& lease) { return updateMindmapLocked(lease, id, name, node_count, &check); });
}

std::string mindmapRevision(const Mindmap& m) {
  return std::string(core::TrimSpace(m.UpdatedAt).empty() ? core::TrimSpace(m.CreatedAt) : core::TrimSpace(m.UpdatedAt));
}

// Deleting an unknown id succeeds, since no matching row is not an error in SQL.
core::Status DeleteMindmap(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto q = lease.Prepare("DELETE FROM mindmaps WHERE id = ?");
    q->bind(1, std::string(id));
    q->exec();
    return {};
  });
}

core::Result<Mindmap> findEntityPDFMindmap(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Mindmap> {
    auto m = readMindmapLocked(lease, id);
    if (!m) {
      // Only the missing-row error gets this fixed text; other failures go back unchanged.
      if (m.error().Has(core::kNotExist)) return core::Fail("mindmap not found", std::string(core::kNotExist));
      return m;
    }
    m->LayerID = std::string(core::TrimSpace(m->LayerID));
    return m;
  });
}

std::vector<Mindmap> dedupeMindmaps(std::vector<Mindmap> list) {
  std::vector<Mindmap> out;
  std::map<std::string, std::size_t> at;  // key -> index in out
  for (Mindmap& m : list) {
    m.LayerID = std::string(core::TrimSpace(m.LayerID));
    // The NUL between the parts keeps "a" with "bc" apart from "ab" with "c".
    std::string key = std::string(core::TrimSpace(m.ResourceID)) + '\0' + m.LayerID;
    // out.size() is the index the record will get if it is new, so the map entry is right before
    // the push.
    auto [it, fresh] = at.emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(m));
    } else if (mindmapSortTime(m) > mindmapSortTime(out[it->second])) {
      // Overwritten in place, so indexes already in the map stay valid. A1, B1, A2 with A2 newer
      // gives A2, B1; with equal times A1 stays.
      out[it->second] = std::move(m);
    }
  }
  return out;
}

}  // namespace tarnwick::index
