// The read side of resource history: listings, the content of any revision, the payload
// reader, the counters, and the rebuild of the index rows from the payload files.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/gzip.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/revision.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/history/json_patch.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/safe_id.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

// Carries the code that IsHistoryNotFound tests, so a caller can tell missing history from an I/O
// or parse failure without reading the message.
core::Error historyNotExistError() {
  return core::MakeError("file does not exist", std::string(core::kNotExist));
}

core::Error historyRevisionOverflow(std::string_view resource_id) {
  return core::MakeError("history revision overflow: " + std::string(resource_id),
                         std::string(core::kRevisionOverflow));
}

// Also true for a chain that applyChain refuses because of a gap: that error carries the same code
// as a revision with no snapshot at or below it.
bool IsHistoryNotFound(const core::Error& err) { return err.Has(core::kNotExist); }

// --- gzip ----------------------------------------------------------------------------------

core::Result<std::string> gzipHistoryBytes(std::string_view data) { return core::GzipBytes(data); }

core::Result<std::string> gunzipHistoryBytes(std::string_view data) {
  // The limit is the largest size_t, so no payload is refused here for its unpacked size.
  return core::GunzipBytes(data, std::numeric_limits<std::size_t>::max());
}

// --- payloads and revisions ----------------------------------------------------------------

core::Result<std::string> readHistoryPayload(std::string_view relative_path) {
  const fs::path rel = fs::path(slashPath(relative_path));
  // Rows name files inside the data directory; one that points elsewhere is not read.
  if (rel.empty() || rel.is_absolute() || !core::IsWithin(DataDir(), DataDir() / rel)) {
    // A path that leaves the data directory gets kInvalid rather than kNotExist, so
    // IsHistoryNotFound does not mistake a bad row for missing history.
    return core::Fail("invalid history payload path: " + std::string(relative_path),
                      std::string(core::kInvalid));
  }
  auto bytes = ReadFileBytes(DataDir() / rel);
  if (!bytes) return core::Fail(bytes.error());
  // Only the file name decides whether the bytes are unpacked. A payload without the .gz suffix is
  // returned exactly as stored.
  if (!std::string_view(relative_path).ends_with(".gz")) return bytes;
  return gunzipHistoryBytes(*bytes);
}

namespace {

// The pointers refer into the entry vector given to revisionChain. That vector must outlive the
// chain and must not be sorted or resized while the chain is in use.
struct RevisionChain {
  const ResourceHistoryEntry* base = nullptr;       // the newest snapshot at or below
  std::vector<const ResourceHistoryEntry*> patches;  // ascending, above the base
};

// `entries` must be sorted by history revision, ascending.
core::Result<RevisionChain> revisionChain(const std::vector<ResourceHistoryEntry>& entries,
                                          int64_t revision) {
  // With snapshot 1, patches 2 and 3, snapshot 4 and patch 5, revision 3 gives base 1 with patches
  // 2 and 3, revision 4 gives base 4 with no patches, and revision 5 gives base 4 with patch 5.
  // The first loop stops at the first higher revision, which is why the order matters: unsorted
  // input could end it before the right snapshot is seen.
  RevisionChain chain;
  for (const auto& e : entries) {
    if (e.HistoryRevision > revision) break;
    if (e.Kind == "snapshot") chain.base = &e;
  }
  // Patches alone cannot rebuild anything, so a revision with no snapshot at or below it counts as
  // not existing.
  if (!chain.base) return core::Fail(historyNotExistError());
  for (const auto& e : entries) {
    if (e.Kind == "patch" && e.HistoryRevision > chain.base->HistoryRevision &&
        e.HistoryRevision <= revision) {
      chain.patches.push_back(&e);
    }
  }
  return chain;
}

// Stable, so entries that share a history revision keep the order the caller gave them.
void sortByHistoryRevision(std::vector<ResourceHistoryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.HistoryRevision < b.HistoryRevision;
  });
}

// The chain is applied to one parsed value: the same result as applying and re-encoding
// patch by patch, without re-reading the whole content for each patch.
//
// Each patch was built on the entry just before it. A chain with an entry missing (one
// dropped by collection, say) or a patch built on another revision would rebuild a content
// that was never saved, so it is refused instead.
core::Status applyChain(core::Json& doc, const RevisionChain& chain) {
  // `previous` is the revision that `doc` holds at each step. With base 4 and patches 5 and 6 it
  // goes 4, 5, 6. If 5 is missing and patch 6 names no base, its base is taken as 5, which differs
  // from 4, and the chain is refused.
  int64_t previous = chain.base->HistoryRevision;
  for (const ResourceHistoryEntry* e : chain.patches) {
    auto bytes = readHistoryPayload(e->Path);
    if (!bytes) return core::Fail(bytes.error());
    auto patch = ParseResourcePatchFile(*bytes);
    if (!patch) return core::Fail(patch.error());
    // Patch files that name no base are checked by the revision numbers alone.
    const int64_t base = patch->BaseHistoryRevision != 0 ? patch->BaseHistoryRevision
                                                         : e->HistoryRevision - 1;
    if (base != previous) {
      return core::Fail(core::MakeError(
          fmt::format("history revision {} is built on revision {}, which is not stored",
                      e->HistoryRevision, base),
          std::string(core::kNotExist)));
    }
    // The patch changes `doc` in place. After a failure it may hold some of the patches, so
    // callers must drop it, as both readers below do.
    if (auto st = applyResourcePatchFileTo(doc, *patch); !st) return st;
    previous = e->HistoryRevision;
  }
  return {};
}

}  // namespace

// The entries are taken by value because they are sorted here and the chain then points into this
// copy. Sorting has to come before revisionChain, and nothing may reorder the vector afterwards.
core::Result<ResourceRevisionContent> readResourceRevisionFromEntries(
    std::string_view resource_id, int64_t revision, std::vector<ResourceHistoryEntry> entries) {
  sortByHistoryRevision(entries);
  auto chain = revisionChain(entries, revision);
  if (!chain) return core::Fail(chain.error());
  auto content = readHistoryPayload(chain->base->Path);
  if (!content) return core::Fail(content.error());
  ResourceRevisionContent out;
  if (chain->patches.empty()) {
    // A snapshot alone is answered as stored (decompressed).
    out.Content = std::move(*content);
  } else {
    // Only a base with patches has to be JSON. The rebuilt value is encoded again with
    // indentation, so its bytes follow the encoder's layout, not necessarily that of the snapshot.
    auto doc = core::ParseJSON(*content);
    if (!doc) return core::Fail(doc.error());
    if (auto st = applyChain(*doc, *chain); !st) return core::Fail(st.error());
    auto encoded = core::TryEncodeJSONIndent(*doc);
    if (!encoded) return core::Fail(encoded.error());
    out.Content = std::move(*encoded);
  }
  // The entry is copied into the result because `entries`, and every pointer into it, ends with
  // this call.
  for (const auto& e : entries) {
    if (e.HistoryRevision == revision) {
      out.Entry = e;
      break;
    }
  }
  return out;
}

// Uses the same chain as readResourceRevisionFromEntries but hands back the parsed value, sparing
// the caller an encode and a second parse. A lone snapshot is parsed here too, so content that is
// not JSON fails, while the other reader returns it as stored.
core::Result<core::Json> readResourceRevisionValueFromEntries(
    std::string_view resource_id, int64_t revision, std::vector<ResourceHistoryEntry> entries) {
  sortByHistoryRevision(entries);
  auto chain = revisionChain(entries, revision);
  if (!chain) return core::Fail(chain.error());
  auto content = readHistoryPayload(chain->base->Path);
  if (!content) return core::Fail(content.error());
  auto doc = core::ParseJSON(*content);
  if (!doc) return core::Fail(doc.error());
  if (auto st = applyChain(*doc, *chain); !st) return core::Fail(st.error());
  return doc;
}

namespace {

core::Result<std::vector<ResourceHistoryEntry>> listResourceHistory(std::string_view resource_id,
                                                                    bool newest_only) {
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  const auto [type, path] = resourceTypeAndPath(resource_id);
  // The flush comes before the index is read, so that entries it records can appear in this
  // listing. If it fails, the listing fails too. An id that yields no type skips the flush.
  if (!type.empty()) {
    if (auto flushed = flushPendingResourceHistoryPatch(type, resource_id, false); !flushed) {
      return core::Fail(flushed.error());
    }
  }
  auto rows = listResourceHistoryFromIndex(resource_id, newest_only);
  if (!rows) return core::Fail(rows.error());
  // A resource without entries is common (a note never saved with history on); walking
  // the whole data directory for each would make every such listing cost the workspace.
  if (!rows->empty() || !historyIndexIsEmpty()) return rows;
  // A failed rebuild is answered as an empty history, not as an error. After a successful one the
  // index is queried again, because `rows` was read before the new entries existed.
  if (!RebuildResourceHistoryIndexFromFiles()) return std::vector<ResourceHistoryEntry>();
  return listResourceHistoryFromIndex(resource_id, newest_only);
}

}  // namespace

core::Result<std::vector<ResourceHistoryEntry>> ListResourceHistory(std::string_view resource_id) {
  return listResourceHistory(resource_id, false);
}

core::Result<std::vector<ResourceHistoryEntry>> listNewestResourceHistory(
    std::string_view resource_id) {
  return listResourceHistory(resource_id, true);
}

// Asks for the full listing, not just the newest entries, since the base snapshot may lie many
// patches below the revision. The listing's flush and possible rebuild therefore happen before the
// read.
core::Result<ResourceRevisionContent> ReadResourceRevision(std::string_view resource_id,
                                                           int64_t revision) {
  auto entries = ListResourceHistory(resource_id);
  if (!entries) return core::Fail(entries.error());
  return readResourceRevisionFromEntries(resource_id, revision, std::move(*entries));
}

// The counter as decimal text. It is a separate field from the one CurrentResourceHistoryRevision
// returns, and the two should not be swapped.
std::string CurrentResourceRevision(std::string_view resource_type, std::string_view resource_id) {
  return std::to_string(loadResourceHistoryMeta(resource_type, resource_id).CurrentRevision);
}

std::string CurrentResourceHistoryRevision(std::string_view resource_type,
                                           std::string_view resource_id) {
  return std::to_string(loadResourceHistoryMeta(resource_type, resource_id).HistoryRevision);
}

// Works out where the live file of a resource belongs from its type and id. An empty string means
// that no path could be formed, for instance because an id failed the safety check.
std::string inferredCurrentResourcePath(std::string_view resource_type,
                                        std::string_view resource_id) {
  if (resource_type == "note") return GetDocumentPath(resource_id).string();
  if (resource_type == "settings") return workspaceSettingsPath().string();
  // The PDF types build their paths from this base id, not from the resource id itself, so it is
  // the base that has to pass the check.
  const std::string base = pdfHistoryBaseResourceID(resource_id);
  const bool safeBase = IsSafeDocumentID(base);
  if (resource_type == "pdf_annotations") {
    return safeBase ? (PDFRuntimeDir(base) / "annotations.json").string() : std::string();
  }
  if (resource_type == "pdf_page_edit") {
    return safeBase ? (PDFRuntimeDir(base) / "pageEdit.json").string() : std::string();
  }
  if (resource_type == "pdf_mindmap") return safeBase ? PDFMindmapStatePath(base).string() : "";
  if (resource_type == "pdf_outline") return safeBase ? PDFOutlineStatePath(base).string() : "";
  if (resource_type == "pdf_properties") {
    return safeBase ? PDFPropertiesStatePath(base).string() : std::string();
  }
  if (resource_type == "mindmap") {
    auto p = core::CheckedJoin(DataDir(), {"mindmaps", resource_id, "map.json"});
    return p && IsSafeDocumentID(resource_id) ? p->string() : std::string();
  }
  // For the remaining types both type and id become directory names, so both are checked. Type
  // "sketch" with id "abc" would give history/sketch/abc under the data directory.
  if (!IsSafeDocumentID(resource_type) || !IsSafeDocumentID(resource_id)) return {};
  auto p = core::CheckedJoin(DataDir(), {"history", resource_type, resource_id});
  return p ? p->string() : std::string();
}

// --- rebuild -------------------------------------------------------------------------------

namespace {

// One payload file as the rebuild records it.
struct RebuildRow {
  HistoryResource res;
  HistoryFileName name;
  // `rel` is the payload's own path below the data directory, while `current` is the path of the
  // live resource. `hash` covers the bytes as stored, still compressed for a .gz file.
  std::string rel, created, hash, current, file_name;
  int64_t size = 0;
};

// The row of one payload file, or nothing when the file cannot be read or examined.
std::optional<RebuildRow> rebuildRowForFile(const fs::path& file, const HistoryFileName& name,
                                            const std::string& rel, const HistoryResource& res) {
  auto bytes = ReadFileBytes(file);
  if (!bytes) return std::nullopt;
  auto info = StatPath(file);
  if (!info) return std::nullopt;
  // The file's modification time stands in for the time of recording. It fills both created_at and
  // updated_at when the row is written.
  const core::TimePoint mtime{std::chrono::seconds(info->mod_time.tv_sec) +
                              std::chrono::nanoseconds(info->mod_time.tv_nsec)};
  RebuildRow row{res, name, rel, core::FormatRFC3339(mtime, true), core::SHA256Hex(*bytes),
                 slashPath(inferredCurrentResourcePath(res.Type, res.ID)), "", info->size};
  // For "a/b/map.json" the last slash is at 3, so the name starts at 4 and is "map.json". A path
  // without a slash is its own name.
  const auto slash = row.current.rfind('/');
  row.file_name = row.current.substr(slash == std::string::npos ? 0 : slash + 1);
  return row;
}

// One short write transaction per batch, so that recordings on other connections wait
// for a batch at most, never for a whole walk of the data directory.
constexpr std::size_t kRebuildBatchRows = 256;

// Writes one batch entirely or not at all. The resource row is merged, because many payloads share
// one resource and arrive in no particular order: with 7 stored, a file of revision 5 leaves
// current_revision at 7. An entry is inserted only if neither its id nor its resource and revision
// pair is present, so running the rebuild again adds no duplicates and leaves recorded entries
// untouched.
core::Status insertRebuildRows(SQLite::Database& db, std::span<const RebuildRow> rows) {
  try {
    SQLite::Transaction tx(db);
    SQLite::Statement up(db,
                         "INSERT INTO resources (id, kind, name, file_name, type, path, current_revision, "
                         "last_snapshot_revision, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET "
                         "type = CASE WHEN excluded.type <> '' THEN excluded.type ELSE resources.type END, "
                         "path = CASE WHEN excluded.path <> '' THEN excluded.path ELSE resources.path END, "
                         "current_revision = MAX(COALESCE(resources.current_revision, 0), excluded.current_revision), "
                         "last_snapshot_revision = MAX(COALESCE(resources.last_snapshot_revision, 0), "
                         "excluded.last_snapshot_revision), "
                         "updated_at = CASE WHEN COALESCE(resources.updated_at, '') > excluded.updated_at "
                         "THEN resources.updated_at ELSE excluded.updated_at END");
    SQLite::Statement ins(db,
                          "INSERT INTO history_entries (id, resource_id, resource_type, revision, "
                          "history_revision, current_revision, kind, path, size, hash, created_at, reason) "
                          "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '' WHERE NOT EXISTS ("
                          "SELECT 1 FROM history_entries WHERE id = ? OR (resource_id = ? AND revision = ?))");
    for (const RebuildRow& row : rows) {
      const int64_t rev = row.name.HistoryRevision;
      // Revision 12 of resource "abc" gets the id "abc:12". Being derived from the file alone, it
      // comes out the same on every rebuild.
      const std::string id = row.res.ID + ":" + std::to_string(rev);
      up.bind(1, row.res.ID);
      up.bind(2, row.res.Type);
      up.bind(3, row.res.ID);
      up.bind(4, row.file_name);
      up.bind(5, row.res.Type);
      up.bind(6, row.current);
      up.bind(7, rev);
      // A patch contributes 0, which the MAX in the upsert ignores, so only snapshots can raise
      // last_snapshot_revision.
      up.bind(8, row.name.Kind == "snapshot" ? rev : int64_t{0});
      up.bind(9, row.created);
      up.bind(10, row.created);
      up.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset. The reset
      // keeps the old values, so each turn has to bind every parameter again.
      up.reset();

      ins.bind(1, id);
      ins.bind(2, row.res.ID);
      ins.bind(3, row.res.Type);
      // The file name supplies a single number, so all three revision columns take it.
      ins.bind(4, rev);
      ins.bind(5, rev);
      ins.bind(6, rev);
      ins.bind(7, row.name.Kind);
      ins.bind(8, row.rel);
      ins.bind(9, row.size);
      ins.bind(10, row.hash);
      ins.bind(11, row.created);
      // The last three parameters repeat the id, resource and revision for the NOT EXISTS test.
      ins.bind(12, id);
      ins.bind(13, row.res.ID);
      ins.bind(14, rev);
      ins.exec();
      ins.reset();
    }
    // Without this call the transaction's destructor rolls the batch back, which is what happens
    // when a statement above throws.
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(std::string("rebuild history index: ") + e.what());
  }
  return {};
}

}  // namespace

// An index that cannot be opened or queried counts as not empty, so a database error does not make
// listResourceHistory start a walk of the data directory.
bool historyIndexIsEmpty() {
  auto db = openHistoryDB();
  if (!db) return false;
  try {
    return (*db)->execAndGet("SELECT NOT EXISTS (SELECT 1 FROM history_entries)").getInt() != 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Adds missing rows and raises counters but deletes nothing, so entries whose payload file is gone
// stay in the index. Batches are committed one by one: if a later one fails, the earlier ones
// remain, and another run skips the entries they hold.
core::Status RebuildResourceHistoryIndexFromFiles() {
  if (auto st = ensureHistoryIndexTables(); !st) return st;
  const fs::path root = DataDir();
  // The walk reads every payload before the database is touched.
  std::vector<RebuildRow> rows;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return core::Fail(core::FileError("walk", root, ec.value()));
  // When increment fails it sets `ec` and moves the iterator to the end, so the loop can finish
  // without reaching the break. The check after the loop is what reports such a failure.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate code keeps trouble with a single entry out of `ec`, which would abort the walk.
    // If the type cannot be read, is_directory gives false and the entry goes on to the name
    // check.
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    const fs::path& file = it->path();
    // The name is tested first because it costs no I/O. File contents are read only after every
    // other check has passed.
    auto name = parseHistoryEntryFileName(file.filename().string());
    if (!name) continue;
    const fs::path relPath = file.lexically_relative(root);
    const std::string rel = slashPath(relPath.generic_string());
    if (relPath.empty() || rel.starts_with("..")) continue;
    auto res = historyResourceFromRelativePath(rel);
    if (!res) continue;
    // Rows are only made for resources whose history directory the recording side would
    // accept, so every row names a resource that can be addressed safely.
    if (!resourceHistoryRelativeDir(res->Type, res->ID)) continue;
    // A payload that cannot be read or examined is left out, and the rebuild carries on with the
    // others.
    if (auto row = rebuildRowForFile(file, *name, rel, *res)) rows.push_back(std::move(*row));
  }
  // An incomplete walk ends here, before any row has been written.
  if (ec) return core::Fail(core::FileError("walk", root, ec.value()));

  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  const std::span<const RebuildRow> all(rows);
  // 600 rows go in as batches of 256, 256 and 88. The min is needed because a subspan reaching
  // past the end is undefined behaviour.
  for (std::size_t at = 0; at < all.size(); at += kRebuildBatchRows) {
    if (auto st = insertRebuildRows(**db, all.subspan(at, std::min(kRebuildBatchRows, all.size() - at)));
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace tarnwick::filesys
