// The resource catalogue: one "resources" row per imported PDF or slide file, and one
// "pdf_catalog" summary row per PDF. The resource history keeps rows of its own kinds in
// the same table; the catalogue lists only "pdf" and "ppt", the lookup by id reads any row.
//
// Plain functions on the one workspace connection (connection.h), with no cache or lock of
// their own; each fails with "index not initialized" while the database is closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "trash/records.h"

namespace tarnwick::index {

struct Resource {
  std::string ID;
  std::string Kind;        // "pdf" or "ppt"
  std::string SourceKind;  // "md" or "native", as the uploader declared it
  std::string Name;        // display name
  std::string OriginalName;
  std::string FileName;  // stored file name under resources/<kind>
  std::string ContentType;
  int64_t Size = 0;
  std::string DocID;
  std::string FolderID;  // empty: the top level
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string URL;  // never stored; the routes fill it in
};

// In field order; "sourceKind", "contentType", "docId", "folderId" and "url" only when
// non-empty.
core::OrderedJson ToJSON(const Resource& r);
// The same object as JSON text appended to `out`, byte for byte what EncodeJSON(ToJSON(r))
// gives, without building the tree (long lists of resources).
void AppendJSON(std::string& out, const Resource& r);
// Reads the keys ToJSON writes; missing or mistyped ones stay empty.
Resource ResourceFromJSON(const core::Json& j);

// "pdf", "ppt" ("pptx" counts as "ppt") or empty, trimmed and lower-cased.
std::string normalizeResourceKind(std::string_view kind);
// "md" for "md" in any case, "native" for everything else.
std::string normalizeResourceSourceKind(std::string_view source_kind);

// Inserts a new row: a normalised kind (else "resource kind must be pdf or ppt"), a
// generated id when blank (else a safe id, code kInvalid otherwise), the original name
// when the name is blank, "createdAt" kept when given, "updatedAt" now. A PDF gets its
// summary row; a failure there is returned although the row stays.
core::Result<Resource> CreateResource(Resource r);
core::Result<Resource> CreateResourceWithContext(const core::Context& ctx, Resource r);
// The "pdf" and "ppt" rows, only those of the normalised kind when that is not empty,
// newest update first, then newest creation. Rows that cannot be read are left out.
core::Result<std::vector<Resource>> ListResources(std::string_view kind = {});
// The row with that id, whatever its kind; code kNotExist when there is none.
core::Result<Resource> GetResource(std::string_view id);
// Stores the trimmed name ("name cannot be empty") and stamps the update time; the row as
// read back (code kNotExist for an unknown id).
core::Result<Resource> RenameResource(std::string_view id, std::string_view name);
// Files the resource under a folder, or at the top level for an empty folder id. An
// unknown id changes nothing and is no error.
core::Status MoveResourceToFolder(std::string_view id, std::string_view folder_id);
// Deletes the row and its summary row in one transaction.
core::Status DeleteResource(std::string_view id);
// Rewrites the PDF's summary row from its row and its live annotations; removes the
// summary of a row that is not a PDF; nothing for an unknown id.
core::Status SyncPDFCatalog(std::string_view id);
// The same on the caller's lease (inside its transaction), with the PDF's live annotation
// and mind-map node counts as the caller knows them from the rows it holds.
class IndexLease;
struct PDFCatalogCounts {
  int64_t annotations = 0, nodes = 0;
};
core::Status syncPDFCatalogWithCountsLocked(const IndexLease& lease, std::string_view id, PDFCatalogCounts counts);

}  // namespace tarnwick::index
