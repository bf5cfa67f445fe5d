/*
 * Brings the index and the resource folders back in line with what is really stored. One step
 * compares the document listing with the indexed rows and marks the surplus rows deleted. The
 * other narrows uncatalogued files down by name, size, hash and finally bytes, and deletes those
 * that duplicate a catalogued file. Both allow for saves and uploads running meanwhile: the first
 * takes a write epoch before listing, the second reads the catalogue again before deleting.
 */
#include "index/index_repair.h"

#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/hash.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"
#include "index/document_index.h"
#include "index/resources.h"

namespace tarnwick::index {

namespace fs = std::filesystem;

core::Result<int64_t> markExtraIndexedDocumentsDeleted() {
  // Taken before the listing: a save after it may add a document the listing lacks.
  const uint64_t listed_at = documentWriteEpoch();
  std::unordered_set<std::string> listed;
  for (const filesys::DocumentSummary& d : filesys::ListDocuments()) {
    std::string id(core::TrimSpace(d.ID));
    if (!id.empty()) listed.insert(std::move(id));
  }
  auto rows = ListIndexedDocuments();
  if (!rows) return core::Fail(rows.error());
  int64_t marked = 0;
  for (const DocumentIndexRecord& row : *rows) {
    // Rows already marked deleted are passed over, so a repeated run does not count them again.
    if (row.Deleted || listed.contains(std::string(core::TrimSpace(row.ID)))) continue;
    auto done = MarkDocumentDeletedUnlessWrittenSince(row.ID, listed_at);
    if (!done) return core::Fail(done.error());
    if (*done) ++marked;
  }
  return marked;
}

std::vector<ResourceFolderEntry> listResourceFolderEntries() {
  std::vector<ResourceFolderEntry> out;
  const fs::path root = filesys::DataDir() / "resources";
  for (const char* folder : {"pdf", "ppt"}) {
    std::error_code ec;
    fs::directory_iterator it(root / folder, ec);
    if (ec) continue;
    // increment(ec) reports an error instead of throwing; a failure midway ends this folder's walk
    // and keeps the entries gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dir_ec;
      if (it->is_directory(dir_ec)) continue;
      ResourceFolderEntry e{folder, it->path().filename().string(), -1};
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      if (!size_ec) e.Size = static_cast<int64_t>(size);
      out.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

struct CataloguedFile {
  fs::path path;
  int64_t size = -1;
  std::optional<std::string> hash;  // computed on first need; empty text: unreadable
};

// The catalogue's pdf and ppt rows as keys ("kind/file name").
core::Result<std::set<std::string>> cataloguedKeys(std::vector<Resource>* rows) {
  auto resources = ListResources();
  if (!resources) return core::Fail(resources.error());
  std::set<std::string> keys;
  for (const Resource& r : *resources) {
    const std::string kind(core::TrimSpace(r.Kind));
    if (kind != "pdf" && kind != "ppt") continue;
    // Must have the same form as ResourceFolderEntry::Key(), such as "pdf/a.pdf", because the two
    // are compared as text.
    keys.insert(kind + "/" + r.FileName);
  }
  // Moved out only after the loop above has finished reading the rows.
  if (rows) *rows = std::move(*resources);
  return keys;
}

// Hashes a file at most once, however many orphans share its size. A failed read is remembered as
// empty text, which equals no SHA-256 digest, so that file matches nothing.
const std::string& hashOf(CataloguedFile& f) {
  if (!f.hash) {
    auto h = core::fileSHA256(f.path);
    f.hash = h ? *h : std::string();
  }
  return *f.hash;
}

}  // namespace

core::Result<RemovedResourceFiles> removeDuplicateOrphanResourceFiles() {
  std::vector<Resource> resources;
  auto known = cataloguedKeys(&resources);
  if (!known) return core::Fail(known.error());
  // Catalogued files by kind and size: only a file of the same size can hold the same
  // bytes, so an orphan is hashed against those alone.
  std::map<std::pair<std::string, int64_t>, std::vector<CataloguedFile>> catalogued;
  for (const Resource& r : resources) {
    const std::string kind(core::TrimSpace(r.Kind));
    if (kind != "pdf" && kind != "ppt") continue;
    CataloguedFile f;
    f.path = filesys::GetResourcePath(kind, r.FileName);
    std::error_code ec;
    // A row whose file is missing or is not a regular file offers nothing to compare with, so it
    // cannot justify removing an orphan.
    if (!fs::is_regular_file(f.path, ec)) continue;
    const auto size = fs::file_size(f.path, ec);
    if (ec) continue;
    f.size = static_cast<int64_t>(size);
    catalogued[{kind, f.size}].push_back(std::move(f));
  }

  const fs::path root = filesys::DataDir() / "resources";
  std::vector<ResourceFolderEntry> duplicates;
  for (ResourceFolderEntry& e : listResourceFolderEntries()) {
    if (known->contains(e.Key())) continue;
    const fs::path path = root / e.Folder / e.Name;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) continue;
    // The kind is part of the key: an orphan of 1000 bytes in "pdf" is looked up as {"pdf", 1000}
    // and is not compared with a "ppt" file of that size.
    auto same_size = catalogued.find({e.Folder, static_cast<int64_t>(size)});
    if (same_size == catalogued.end()) continue;
    auto hash = core::fileSHA256(path);
    if (!hash) continue;
    for (CataloguedFile& f : same_size->second) {
      if (hashOf(f) != *hash) continue;
      // Equal digests are not proof: the bytes decide.
      auto same = core::SameFileBytes(path, f.path);
      if (same && *same) {
        // The entry is moved from here, so the loop has to stop at this first match; one identical
        // catalogued file is enough.
        duplicates.push_back(std::move(e));
        break;
      }
    }
  }
  if (duplicates.empty()) return RemovedResourceFiles{};

  // An upload stores its file before its row: a copy uploaded meanwhile has its row now.
  auto known_now = cataloguedKeys(nullptr);
  if (!known_now) return core::Fail(known_now.error());
  RemovedResourceFiles removed;
  for (const ResourceFolderEntry& e : duplicates) {
    if (known_now->contains(e.Key())) continue;
    std::error_code ec;
    // remove answers false with no error when the file did not exist. Such a file is not counted,
    // since this run did not delete it.
    if (!fs::remove(root / e.Folder / e.Name, ec) && !ec) continue;  // gone already
    if (ec) return core::Fail(core::SystemError("remove " + e.Key(), ec.value()));
    ++removed.Count;
    // Uses the size from the folder listing; an entry with -1 adds to the count but not to the
    // bytes.
    if (e.Size >= 0) removed.Bytes += e.Size;
  }
  return removed;
}

}  // namespace tarnwick::index
