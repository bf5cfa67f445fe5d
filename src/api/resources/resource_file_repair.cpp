/*
 * Restores a resource's missing original from another catalogue row that holds the same document.
 * ensureResourceFileAvailable looks at the disk first and returns at once when the file is there;
 * otherwise it checks the target path, asks findRecoverableResourceFile for a donor and copies
 * that file into place. Names are compared only in the form normalizeRecoverableResourceName gives
 * them, so both sides of a comparison must go through it.
 */
#include "api/resources/resource_file_repair.h"

#include <fstream>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/resource_files.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

// The mark a package import gives the name of a resource it clones on a conflict.
constexpr std::string_view kImportConflictSuffix = "（导入冲突）";

// Carries the kNotExist code, so a caller can tell a missing file from other failures.
core::Error missing(const index::Resource& row) {
  return core::MakeError("resource file missing: " + row.ID, std::string(core::kNotExist));
}

// A regular file of exactly `size` bytes.
bool fileOfSize(const fs::path& p, int64_t size) {
  auto st = filesys::StatPath(p);
  return st && !st->is_dir && st->size == size;
}

}  // namespace

std::string normalizeRecoverableResourceName(const index::Resource* row) {
  if (!row) return {};
  std::string_view name = core::TrimSpace(row->OriginalName);
  if (name.empty()) name = core::TrimSpace(row->Name);
  // One mark is removed, after trimming and before lower-casing: "Paper.pdf（导入冲突）" becomes
  // "paper.pdf" and so matches the row it was cloned from.
  if (name.ends_with(kImportConflictSuffix)) name.remove_suffix(kImportConflictSuffix.size());
  return core::ToLower(name);
}

core::Result<fs::path> findRecoverableResourceFile(const index::Resource& row) {
  if (core::TrimSpace(row.FileName).empty()) return core::Fail(missing(row));
  // Without a name and a size any file of the kind would pass for this one.
  const std::string target_name = normalizeRecoverableResourceName(&row);
  if (target_name.empty() || row.Size <= 0) return core::Fail(missing(row));
  auto rows = index::ListResources(row.Kind);
  if (!rows) return core::Fail(rows.error());
  for (const index::Resource& other : *rows) {
    // The row itself is skipped, since its own file is the one being sought.
    if (other.ID == row.ID || other.Kind != row.Kind) continue;
    if (core::TrimSpace(other.FileName).empty() || other.Size != row.Size) continue;
    if (normalizeRecoverableResourceName(&other) != target_name) continue;
    // A matching row is not enough: its file must also be on disk with the expected size. A twin
    // whose file is gone or cut short is passed over and the next one is tried.
    auto path = filesys::checkedResourcePath(other.Kind, other.FileName);
    if (!path || !fileOfSize(*path, row.Size)) continue;
    return *path;
  }
  return core::Fail(missing(row));
}

core::Status copyResourceFile(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  // A failed open may leave errno at 0, which would read as no error, so ENOENT stands in for it.
  if (!in) return core::Fail(core::FileError("open", source, errno ? errno : ENOENT));
  auto copied = core::WriteFileFromStream(target, in, ".repair", 0644);
  if (!copied) return core::Fail(copied.error());
  return {};
}

core::Status ensureResourceFileAvailable(const core::Context& ctx, const index::Resource* row) {
  if (!row) return core::Fail("resource not found", std::string(core::kNotExist));
  const fs::path path = filesys::GetResourcePath(row->Kind, row->FileName);
  auto st = filesys::StatPath(path);
  if (st && !st->is_dir) return {};
  // Only a file that does not exist is repaired; any other stat error, such as a denied access, is
  // returned, because the original may still be there.
  if (!st && !st.error().Has(core::kNotExist)) return core::Fail(st.error());
  // The copy takes the row's own stored name, which must name a file of its kind folder.
  auto target = filesys::checkedResourcePath(row->Kind, row->FileName);
  if (!target) return core::Fail(missing(*row));
  auto donor = findRecoverableResourceFile(*row);
  if (!donor) return core::Fail(donor.error());
  // Donor and target stay separate files, so the donor's row keeps its own original.
  if (auto copied = copyResourceFile(*donor, *target); !copied) return copied;
  observability::Warn(ctx, "resource", "file.resource.repair", "finish",
                      {{"resourceType", core::Json("resource")},
                       {"resourceId", core::Json(row->ID)},
                       {"kind", core::Json(row->Kind)},
                       {"fileName", core::Json(row->FileName)},
                       {"sourcePath", core::Json(donor->string())},
                       {"targetPath", core::Json(target->string())},
                       {"success", core::Json(true)}},
                      "修复缺失资源原件成功");
  return {};
}

void respondResourceFileMissing(http::Context& c, std::string_view text) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["code"] = "resource_file_missing";
  body["error"] = std::string(text);
  c.JSON(404, body);
}

}  // namespace tarnwick::api
