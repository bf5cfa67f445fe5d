/*
 * Stores, reads and lists the imported files' rows and keeps the PDF summaries in step with them.
 * Public functions normalise their input first, then run their SQL inside withCatalogue, which
 * hands them a lease. Helpers ending in Locked work on a lease the caller already holds, so they
 * can be combined under one lease. Every read goes through kColumns and rowFrom, and both JSON
 * writers go through visitResource. Renaming and moving write only the resources row; pdf_catalog
 * takes over the new name or folder at the next sync.
 */
#include "index/resources.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "core/ids.h"
#include "core/quote.h"
#include "filesys/safe_id.h"
#include "index/catalogue_sql.h"

namespace tarnwick::index {

namespace {

// The order is a contract with rowFrom, which reads by position: a column added or moved here must
// be moved there too. COALESCE turns the NULLs of optional columns into empty text or 0, so a
// Resource never tells NULL from empty.
constexpr const char* kColumns =
    "id, kind, COALESCE(source_kind, ''), COALESCE(name, ''), COALESCE(original_name, ''), "
    "COALESCE(file_name, ''), COALESCE(content_type, ''), COALESCE(size, 0), "
    "COALESCE(doc_id, ''), COALESCE(folder_id, ''), COALESCE(created_at, ''), "
    "COALESCE(updated_at, '')";

// Column numbers start at 0 and follow kColumns. URL has no column and stays empty.
Resource rowFrom(SQLite::Statement& q) {
  Resource r;
  r.ID = q.getColumn(0).getString();
  r.Kind = q.getColumn(1).getString();
  r.SourceKind = q.getColumn(2).getString();
  r.Name = q.getColumn(3).getString();
  r.OriginalName = q.getColumn(4).getString();
  r.FileName = q.getColumn(5).getString();
  r.ContentType = q.getColumn(6).getString();
  r.Size = q.getColumn(7).getInt64();
  r.DocID = q.getColumn(8).getString();
  r.FolderID = q.getColumn(9).getString();
  r.CreatedAt = q.getColumn(10).getString();
  r.UpdatedAt = q.getColumn(11).getString();
  return r;
}

// Does not filter by kind. A missing row has to fail with kNotExist, because syncPDFCatalogLocked
// tells that case from a real error by the code.
core::Result<Resource> readResourceLocked(const IndexLease& lease, std::string_view id) {
  auto q = lease.Prepare(std::string("SELECT ") + kColumns + " FROM resources WHERE id = ?");
  q->bind(1, std::string(id));
  if (!q->executeStep()) return core::Fail(noCatalogueRow("resource", id));
  return rowFrom(*q);
}

// The SQL must have exactly one placeholder, for the id.
int64_t countLocked(const IndexLease& lease, const char* sql, const std::string& id) {
  auto q = lease.Prepare(sql);
  q->bind(1, id);
  return q->executeStep() ? q->getColumn(0).getInt64() : 0;
}

// Without `given` counts, the rows are counted here.
core::Status syncPDFCatalogLocked(const IndexLease& lease, std::string_view id,
                                  std::optional<PDFCatalogCounts> given = std::nullopt) {
  auto row = readResourceLocked(lease, id);
  // An unknown id counts as success with nothing written; any other read error is passed on.
  if (!row) return row.error().Has(core::kNotExist) ? core::Status{} : core::Fail(row.error());
  // A summary may exist only for a PDF, so one left under this id is removed. The delete matches
  // nothing when there is none.
  if (row->Kind != "pdf") {
    auto q = lease.Prepare("DELETE FROM pdf_catalog WHERE resource_id = ?");
    q->bind(1, row->ID);
    q->exec();
    return {};
  }
  // The row's own id: the caller's counts are those of the id it was asked about.
  if (given && row->ID != id) given.reset();
  // A NULL in "deleted" counts as 0, so such rows are live.
  const int64_t annotations =
      given ? given->annotations
            : countLocked(lease,
                          "SELECT COUNT(*) FROM pdf_annotations WHERE resource_id = ? AND COALESCE(deleted, 0) = 0",
                          row->ID);
  // A subset of the annotations: live rows marked pdf_only are left out. With 5 live rows, 2 of
  // them pdf_only, the summary gets 5 annotations and 3 nodes.
  const int64_t nodes = given ? given->nodes
                              : countLocked(lease,
                                            "SELECT COUNT(*) FROM pdf_annotations WHERE resource_id = ? "
                                            "AND COALESCE(deleted, 0) = 0 AND COALESCE(pdf_only, 0) = 0",
                                            row->ID);
  // One statement serves the first sync and every later one. It relies on resource_id being the
  // primary key of pdf_catalog: on a clash, "excluded" stands for the values this insert offered,
  // and they overwrite the old ones.
  auto q = lease.Prepare(
      "INSERT INTO pdf_catalog (resource_id, name, file_name, folder_id, annotation_count, "
      "mindmap_node_count, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(resource_id) DO UPDATE SET name = excluded.name, file_name = "
      "excluded.file_name, folder_id = excluded.folder_id, annotation_count = "
      "excluded.annotation_count, mindmap_node_count = excluded.mindmap_node_count, "
      "updated_at = excluded.updated_at");
  q->bind(1, row->ID);
  q->bind(2, row->Name);
  q->bind(3, row->FileName);
  bindEmptyToNil(*q, 4, row->FolderID);
  q->bind(5, annotations);
  q->bind(6, nodes);
  // The resource's own update time, not the time of the sync, so syncing again without a change
  // leaves the summary as it was.
  q->bind(7, row->UpdatedAt);
  q->exec();
  return {};
}

// The record's keys in order, each with its value and whether it is written when empty;
// both JSON forms are made from this one list.
template <class Put>
void visitResource(const Resource& r, Put&& put) {
  // The callback gets a std::string for every key but "size", which is an int64_t, so it must
  // accept both.
  put("id", r.ID, true);
  put("kind", r.Kind, true);
  put("sourceKind", r.SourceKind, false);
  put("name", r.Name, true);
  put("originalName", r.OriginalName, true);
  put("fileName", r.FileName, true);
  put("contentType", r.ContentType, false);
  put("size", r.Size, true);
  put("docId", r.DocID, false);
  put("folderId", r.FolderID, false);
  put("createdAt", r.CreatedAt, true);
  put("updatedAt", r.UpdatedAt, true);
  put("url", r.URL, false);
}

}  // namespace

core::OrderedJson ToJSON(const Resource& r) {
  core::OrderedJson j = core::OrderedJson::object();
  visitResource(r, [&](const char* key, const auto& v, bool always) {
    // Chosen at compile time because an integer has no empty(). The size is therefore written even
    // when it is 0.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (always || !v.empty()) j[key] = v;
    } else {
      j[key] = v;
    }
  });
  return j;
}

void AppendJSON(std::string& out, const Resource& r) {
  // The first key written brings the opening brace and the later ones a comma. This holds because
  // "id" is always written; if every key could be skipped, the brace would be missing.
  char sep = '{';
  visitResource(r, [&](const char* key, const auto& v, bool always) {
    constexpr bool text = std::is_same_v<std::decay_t<decltype(v)>, std::string>;
    if constexpr (text) {
      // Leaves only the callback, before the separator is touched, so a skipped key leaves no
      // stray comma.
      if (!always && v.empty()) return;
    }
    out += sep;
    sep = ',';
    core::AppendJSONString(out, key);
    out += ':';
    if constexpr (text) {
      core::AppendJSONString(out, v);
    } else {
      out += std::to_string(v);
    }
  });
  out += '}';
}

Resource ResourceFromJSON(const core::Json& j) {
  Resource r;
  // Anything but an object gives a default Resource, not an error. Kind and id are not checked
  // here; CreateResource does that.
  if (!j.is_object()) return r;
  r.ID = catalogueText(j, "id");
  r.Kind = catalogueText(j, "kind");
  r.SourceKind = catalogueText(j, "sourceKind");
  r.Name = catalogueText(j, "name");
  r.OriginalName = catalogueText(j, "originalName");
  r.FileName = catalogueText(j, "fileName");
  r.ContentType = catalogueText(j, "contentType");
  // Only a JSON integer is taken: "12" as text or 12.5 leaves the size at 0.
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) r.Size = it->get<int64_t>();
  r.DocID = catalogueText(j, "docId");
  r.FolderID = catalogueText(j, "folderId");
  r.CreatedAt = catalogueText(j, "createdAt");
  r.UpdatedAt = catalogueText(j, "updatedAt");
  return r;
}

// " PPTX " gives "ppt" and "docx" gives empty text. Callers read the empty result differently:
// CreateResource refuses it, ListResources takes it as no filter.
std::string normalizeResourceKind(std::string_view kind) {
  const std::string k = core::TrimLower(kind);
  if (k == "pdf") return "pdf";
  if (k == "ppt" || k == "pptx") return "ppt";
  return {};
}

std::string normalizeResourceSourceKind(std::string_view source_kind) {
  return core::TrimLower(source_kind) == "md" ? "md" : "native";
}

core::Result<Resource> CreateResource(Resource r) {
  r.Kind = normalizeResourceKind(r.Kind);
  if (r.Kind.empty()) return core::Fail("resource kind must be pdf or ppt", std::string(core::kInvalid));
  r.SourceKind = normalizeResourceSourceKind(r.SourceKind);
  // The trimming is only for the blank test: a non-blank id is checked and stored exactly as
  // given.
  if (core::TrimSpace(r.ID).empty()) {
    r.ID = core::GenerateID();
  } else if (!filesys::IsSafeResourceID(r.ID)) {
    // Restores and imports bring ids from outside; the id names files of the resource.
    return core::Fail("invalid resource id " + core::Quote(r.ID), std::string(core::kInvalid));
  }
  if (core::TrimSpace(r.Name).empty()) r.Name = r.OriginalName;
  // Taken once, so a resource without a given creation time starts with both times equal. An
  // UpdatedAt passed in is overwritten.
  const std::string now = catalogueNow();
  if (r.CreatedAt.empty()) r.CreatedAt = now;
  r.UpdatedAt = now;
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Resource> {
    // A plain INSERT: an id already in the table violates the primary key and makes exec throw, so
    // an existing row is never overwritten.
    auto q = lease.Prepare(
        "INSERT INTO resources (id, kind, source_kind, name, original_name, file_name, "
        "content_type, size, doc_id, folder_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q->bind(1, r.ID);
    q->bind(2, r.Kind);
    bindEmptyToNil(*q, 3, r.SourceKind);
    q->bind(4, r.Name);
    q->bind(5, r.OriginalName);
    q->bind(6, r.FileName);
    bindEmptyToNil(*q, 7, r.ContentType);
    q->bind(8, r.Size);
    bindEmptyToNil(*q, 9, r.DocID);
    bindEmptyToNil(*q, 10, r.FolderID);
    q->bind(11, r.CreatedAt);
    q->bind(12, r.UpdatedAt);
    q->exec();
    // Must follow the insert, since the sync reads the row back. Its counts come from
    // pdf_annotations, so annotations already stored under a given id are included.
    if (r.Kind == "pdf") {
      if (auto st = syncPDFCatalogLocked(lease, r.ID); !st) return core::Fail(st.error());
    }
    return r;
  });
}

// The context is ignored and cannot cut the insert short.
core::Result<Resource> CreateResourceWithContext(const core::Context&, Resource r) {
  return CreateResource(std::move(r));
}

core::Result<std::vector<Resource>> ListResources(std::string_view kind) {
  const std::string k = normalizeResourceKind(kind);
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<Resource>> {
    // The history's own rows share the table; the catalogue is the imported files only.
    // Sorted here rather than by SQLite's sorter, which copies every whole row into a
    // temporary tree; both compare the texts byte by byte.
    std::string sql = std::string("SELECT ") + kColumns + " FROM resources WHERE " +
                      (k.empty() ? "kind IN ('pdf', 'ppt')" : "kind = ?");
    auto q = lease.Prepare(sql);
    if (!k.empty()) q->bind(1, k);
    std::vector<Resource> out;
    // The step stands outside the try, so a failure of the query itself is not swallowed like a
    // single unreadable row.
    while (q->executeStep()) {
      try {
        out.push_back(rowFrom(*q));
      } catch (const std::exception&) {
        // A row that does not read as a resource is left out of the list.
      }
    }
    // Positions are sorted, then each record moves once.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Newest first: "b" against "a" compares above 0 and goes ahead, and an empty time goes last.
    // Rows equal in both times keep the order SQLite returned them in.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (const int c = out[a].UpdatedAt.compare(out[b].UpdatedAt); c != 0) return c > 0;
      return out[a].CreatedAt > out[b].CreatedAt;
    });
    std::vector<Resource> sorted;
    sorted.reserve(out.size());
    // Moving has to wait until the sort is done, because the comparison reads the records in
    // place. Each position occurs once, so no record is moved twice.
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
  });
}

core::Result<Resource> GetResource(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) { return readResourceLocked(lease, id); });
}

core::Result<Resource> RenameResource(std::string_view id, std::string_view name) {
  const std::string trimmed(core::TrimSpace(name));
  if (trimmed.empty()) return core::Fail("name cannot be empty", std::string(core::kInvalid));
  return withCatalogue([&](const IndexLease& lease) -> core::Result<Resource> {
    auto q = lease.Prepare("UPDATE resources SET name = ?, updated_at = ? WHERE id = ?");
    q->bind(1, trimmed);
    q->bind(2, catalogueNow());
    q->bind(3, std::string(id));
    q->exec();
    // An update of an unknown id matches no row and raises no error; this read is what reports it.
    return readResourceLocked(lease, id);
  });
}

// Leaves updated_at alone, so a move does not change the resource's place in ListResources.
core::Status MoveResourceToFolder(std::string_view id, std::string_view folder_id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto q = lease.Prepare("UPDATE resources SET folder_id = ? WHERE id = ?");
    if (folder_id.empty()) {
      q->bind(1);  // NULL: the top level
    } else {
      q->bind(1, std::string(folder_id));
    }
    q->bind(2, std::string(id));
    q->exec();
    return {};
  });
}

core::Status DeleteResource(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto tx = WriteTransaction::Begin(lease);
    if (!tx) return core::Fail(tx.error());
    // Annotation rows and the stored file are not touched here. An unknown id deletes nothing and
    // still commits.
    for (const char* sql : {"DELETE FROM resources WHERE id = ?",
                            "DELETE FROM pdf_catalog WHERE resource_id = ?"}) {
      auto q = lease.Prepare(sql);
      q->bind(1, std::string(id));
      q->exec();
    }
    return tx->Commit();
  });
}

core::Status SyncPDFCatalog(std::string_view id) {
  return withCatalogue([&](const IndexLease& lease) { return syncPDFCatalogLocked(lease, id); });
}

// Takes no lease of its own, and writes the counts as given without comparing them with the table.
core::Status syncPDFCatalogWithCountsLocked(const IndexLease& lease, std::string_view id, PDFCatalogCounts counts) {
  return syncPDFCatalogLocked(lease, id, counts);
}

}  // namespace tarnwick::index
