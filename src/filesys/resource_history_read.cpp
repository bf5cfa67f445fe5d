// The read side of resource history: listings, the content of any revision, the payload
// reader, the counters, and the rebuild of the index rows from the payload files.
#include <SQLiteCpp/SQLiteCpp.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_patch.h"
#include "filesys/pdf_state.h"
#include "filesys/resource_history_internal.h"
#include "filesys/safe_id.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

// Callers tell a missing revision from other failures by the kNotExist code, so the wording may
// change but the code may not.
core::Error historyNotExistError() {
  return core::MakeError("file does not exist", std::string(core::kNotExist));
}

// Also true when a chain is refused for a missing base revision, because applyChain fails with the
// same code.
bool IsHistoryNotFound(const core::Error& err) { return err.Has(core::kNotExist); }

// --- gzip ----------------------------------------------------------------------------------

core::Result<std::string> gzipHistoryBytes(std::string_view data) {
  // Zeroed allocator fields make zlib use its own default allocation functions.
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Fail("gzip: init failed");
  }
  std::string out;
  // deflateBound gives the worst-case size, so the single deflate call below can finish in one go
  // without a growth loop.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  // Ends the stream before the result is tested, so the failure path frees zlib's state too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Fail("gzip: compression failed");
  // Cuts the worst-case buffer down to the bytes really produced.
  out.resize(written);
  return out;
}

core::Result<std::string> gunzipHistoryBytes(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return core::Fail("gzip: init failed");
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each turn offers a fresh 64 KiB buffer and appends what was filled: 100000 bytes of content
  // come out as 65536 and then 34464.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input also ends here: inflate can make no progress and returns Z_BUF_ERROR without a
    // message, hence the fallback text.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return core::Fail("gzip: " + msg, std::string(core::kInvalid));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Input used up with room left in the buffer means the data was cut short. With a full buffer
    // zlib may still hold output, so the loop goes round again.
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return core::Fail("gzip: unexpected end of data", std::string(core::kInvalid));
    }
  }
  inflateEnd(&zs);
  return out;
}

// --- payloads and revisions ----------------------------------------------------------------

core::Result<std::string> readHistoryPayload(std::string_view relative_path) {
  const fs::path rel = fs::path(slashPath(relative_path));
  // Rows name files inside the data directory; one that points elsewhere is not read.
  if (rel.empty() || rel.is_absolute() || !core::IsWithin(DataDir(), DataDir() / rel)) {
    return core::Fail("invalid history payload path: " + std::string(relative_path),
                      std::string(core::kInvalid));
  }
  auto bytes = ReadFileBytes(DataDir() / rel);
  if (!bytes) return core::Fail(bytes.error());
  // The file name alone decides: without the ".gz" ending the bytes are returned as stored.
  if (!std::string_view(relative_path).ends_with(".gz")) return bytes;
  return gunzipHistoryBytes(*bytes);
}

namespace {

// Points into the entries vector given to revisionChain, so that vector must outlive the chain and
// must not be sorted or resized meanwhile.
struct RevisionChain {
  const ResourceHistoryEntry* base = nullptr;       // the newest snapshot at or below
  std::vector<const ResourceHistoryEntry*> patches;  // ascending, above the base
};

// `entries` must be sorted by history revision, ascending.
core::Result<RevisionChain> revisionChain(const std::vector<ResourceHistoryEntry>& entries,
                                          int64_t revision) {
  // With snapshots 1 and 5 and patches 2, 3, 4 and 6, revision 4 gives base 1 with patches 2, 3,
  // 4, and revision 6 gives base 5 with patch 6.
  RevisionChain chain;
  for (const auto& e : entries) {
    if (e.HistoryRevision > revision) break;
    if (e.Kind == "snapshot") chain.base = &e;
  }
  // An empty list ends here too, as does a revision older than the first snapshot: patches cannot
  // be applied without a base.
  if (!chain.base) return core::Fail(historyNotExistError());
  for (const auto& e : entries) {
    if (e.Kind == "patch" && e.HistoryRevision > chain.base->HistoryRevision &&
        e.HistoryRevision <= revision) {
      chain.patches.push_back(&e);
    }
  }
  return chain;
}

// Stable, so entries with equal revisions keep the order they came in. revisionChain depends on
// this sort for its early break and for the order of the patches.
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
  // The revision whose content doc holds at this moment; it moves on after each patch applied.
  int64_t previous = chain.base->HistoryRevision;
  for (const ResourceHistoryEntry* e : chain.patches) {
    auto bytes = readHistoryPayload(e->Path);
    if (!bytes) return core::Fail(bytes.error());
    auto patch = ParseResourcePatchFile(*bytes);
    if (!patch) return core::Fail(patch.error());
    // Patch files that name no base are checked by the revision numbers alone.
    const int64_t base = patch->BaseHistoryRevision != 0 ? patch->BaseHistoryRevision
                                                         : e->HistoryRevision - 1;
    // After snapshot 5 and patch 6, a patch 8 that names no base is taken to build on 7, and 7 is
    // not 6, so the chain is refused. If it names 6 as its base, it is applied.
    if (base != previous) {
      return core::Fail(core::MakeError(
          fmt::format("history revision {} is built on revision {}, which is not stored",
                      e->HistoryRevision, base),
          std::string(core::kNotExist)));
    }
    // A failure here or above can leave doc with part of the chain applied; both callers then drop
    // it and return the error.
    if (auto st = applyResourcePatchFileTo(doc, *patch); !st) return st;
    previous = e->HistoryRevision;
  }
  return {};
}

}  // namespace

// Takes the entries by value because it sorts them and the chain then points into this copy.
// Patched content is parsed, changed and encoded again, so its layout comes from the encoder and
// not from the stored snapshot.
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
    auto doc = core::ParseJSON(*content);
    if (!doc) return core::Fail(doc.error());
    if (auto st = applyChain(*doc, *chain); !st) return core::Fail(st.error());
    auto encoded = core::TryEncodeJSONIndent(*doc);
    if (!encoded) return core::Fail(encoded.error());
    out.Content = std::move(*encoded);
  }
  // The metadata comes from the first row with exactly the requested revision; without such a row,
  // Entry is left as constructed.
  for (const auto& e : entries) {
    if (e.HistoryRevision == revision) {
      out.Entry = e;
      break;
    }
  }
  return out;
}

// Same chain as above, but the result is the parsed value. Even a lone snapshot is parsed here, so
// one that is not valid JSON fails, whereas the content reader hands it back as stored.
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

// Answers from the index, and falls back on the payload files when the index has no row for the
// resource: one rebuild, then one more query.
core::Result<std::vector<ResourceHistoryEntry>> ListResourceHistory(std::string_view resource_id) {
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  const auto [type, path] = resourceTypeAndPath(resource_id);
  if (!type.empty()) {
    // Flushed before the query, so that anything this adds to the index is in the listing. A
    // failed flush fails the listing; an id that yields no type skips this step.
    if (auto flushed = flushPendingResourceHistoryPatch(type, resource_id, false); !flushed) {
      return core::Fail(flushed.error());
    }
  }
  auto rows = listResourceHistoryFromIndex(resource_id);
  if (!rows) return core::Fail(rows.error());
  if (!rows->empty()) return rows;
  // A rebuild that fails is answered as an empty history, not as an error. An id without rows
  // costs a walk of the whole data directory on each call.
  if (!RebuildResourceHistoryIndexFromFiles()) return std::vector<ResourceHistoryEntry>();
  return listResourceHistoryFromIndex(resource_id);
}

// Going through ListResourceHistory means that the pending patch is flushed, and an empty index
// rebuilt, before the revision is looked up.
core::Result<ResourceRevisionContent> ReadResourceRevision(std::string_view resource_id,
                                                           int64_t revision) {
  auto entries = ListResourceHistory(resource_id);
  if (!entries) return core::Fail(entries.error());
  return readResourceRevisionFromEntries(resource_id, revision, std::move(*entries));
}

// The counter is returned as decimal text. It is separate from the history revision below, and the
// two must not be interchanged.
std::string CurrentResourceRevision(std::string_view resource_type, std::string_view resource_id) {
  return std::to_string(loadResourceHistoryMeta(resource_type, resource_id).CurrentRevision);
}

std::string CurrentResourceHistoryRevision(std::string_view resource_type,
                                           std::string_view resource_id) {
  return std::to_string(loadResourceHistoryMeta(resource_type, resource_id).HistoryRevision);
}

// Works out where a resource's current content lives from its type and id alone, without checking
// that the file exists. For PDF state, mind maps and unlisted types, an id that fails the safety
// test gives an empty string, which the rebuild treats as path unknown.
std::string inferredCurrentResourcePath(std::string_view resource_type,
                                        std::string_view resource_id) {
  if (resource_type == "note") return GetDocumentPath(resource_id).string();
  if (resource_type == "settings") return workspaceSettingsPath().string();
  // PDF state files belong to the base id, so that is what gets tested and used in the path, not
  // the full resource id.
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
  // Both parts become folder names here, so the type must pass the same test as the id.
  if (!IsSafeDocumentID(resource_type) || !IsSafeDocumentID(resource_id)) return {};
  auto p = core::CheckedJoin(DataDir(), {"history", resource_type, resource_id});
  return p ? p->string() : std::string();
}

// --- rebuild -------------------------------------------------------------------------------

namespace {

// Indexes one payload file: merges the resource's row, then adds the history row if it is absent.
// It runs inside the caller's transaction, so a failure between the two statements leaves neither
// behind.
core::Status rebuildOneFile(SQLite::Database& db, const fs::path& file, const HistoryFileName& name,
                            const std::string& rel, const HistoryResource& res) {
  auto bytes = ReadFileBytes(file);
  // A file that cannot be read is skipped with success, so it does not stop the rebuild; database
  // errors do.
  if (!bytes) return {};
  auto info = StatPath(file);
  if (!info) return {};
  // The file's modification time serves as both creation and update time of the rebuilt rows.
  const core::TimePoint mtime{std::chrono::seconds(info->mod_time.tv_sec) +
                              std::chrono::nanoseconds(info->mod_time.tv_nsec)};
  const std::string created = core::FormatRFC3339(mtime, true);
  const std::string current = slashPath(inferredCurrentResourcePath(res.Type, res.ID));
  // The part after the last slash, so "mindmaps/m1/map.json" gives "map.json"; without a slash the
  // whole string is taken, and an empty path gives an empty name.
  const std::string fileName = current.substr(current.rfind('/') == std::string::npos
                                                  ? 0
                                                  : current.rfind('/') + 1);
  const std::string id = res.ID + ":" + std::to_string(name.HistoryRevision);
  try {
    // Files arrive in no fixed order, so the revisions merge by maximum: a row at revision 7 that
    // meets the file of revision 3 stays at 7. On conflict kind, name, file_name and created_at
    // keep their old values, and an empty type or path does not replace a known one.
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
    up.bind(1, res.ID);
    up.bind(2, res.Type);
    up.bind(3, res.ID);
    up.bind(4, fileName);
    up.bind(5, res.Type);
    up.bind(6, current);
    up.bind(7, name.HistoryRevision);
    // A patch offers 0, which the MAX above ignores: snapshot 5 and patch 6 leave the current
    // revision at 6 and the last snapshot at 5.
    up.bind(8, name.Kind == "snapshot" ? name.HistoryRevision : int64_t{0});
    up.bind(9, created);
    up.bind(10, created);
    up.exec();

    // An existing row for the same id, or for the same resource and revision, is left untouched
    // with its reason, so repeating the rebuild adds no duplicates.
    SQLite::Statement ins(db,
                          "INSERT INTO history_entries (id, resource_id, resource_type, revision, "
                          "history_revision, current_revision, kind, path, size, hash, created_at, reason) "
                          "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '' WHERE NOT EXISTS ("
                          "SELECT 1 FROM history_entries WHERE id = ? OR (resource_id = ? AND revision = ?))");
    ins.bind(1, id);
    ins.bind(2, res.ID);
    ins.bind(3, res.Type);
    ins.bind(4, name.HistoryRevision);
    ins.bind(5, name.HistoryRevision);
    ins.bind(6, name.HistoryRevision);
    ins.bind(7, name.Kind);
    ins.bind(8, rel);
    ins.bind(9, info->size);
    // Hash and size describe the file as it lies on disk, still compressed for a ".gz" payload.
    ins.bind(10, core::SHA256Hex(*bytes));
    ins.bind(11, created);
    ins.bind(12, id);
    ins.bind(13, res.ID);
    ins.bind(14, name.HistoryRevision);
    ins.exec();
  } catch (const std::exception& e) {
    return core::Fail(std::string("rebuild history index: ") + e.what());
  }
  return {};
}

}  // namespace

// Walks the data directory in one transaction, so readers of the index get the complete rebuild or
// none of it. Rows are added or merged but not removed, even where their payload file is gone.
core::Status RebuildResourceHistoryIndexFromFiles() {
  if (auto st = ensureHistoryIndexTables(); !st) return st;
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  const fs::path root = DataDir();
  try {
    // Rolled back by its destructor on every way out but the commit.
    SQLite::Transaction tx(**db);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return core::Fail(core::SystemError("walk " + root.string(), ec.value()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Kept apart from ec, so an entry whose type cannot be read does not end the walk; it counts
      // as a non-directory and goes on to the name test.
      std::error_code typeEc;
      if (it->is_directory(typeEc)) continue;
      const fs::path& file = it->path();
      // The name test comes first because it discards unrelated files before any path work or
      // reading.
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
      if (auto st = rebuildOneFile(**db, file, *name, rel, *res); !st) return st;
    }
    // A failed step turns the iterator into the end iterator, which looks like a finished walk; ec
    // tells them apart and keeps a partial walk from being committed.
    if (ec) return core::Fail(core::SystemError("walk " + root.string(), ec.value()));
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(std::string("rebuild history index: ") + e.what());
  }
  return {};
}

}  // namespace tarnwick::filesys
