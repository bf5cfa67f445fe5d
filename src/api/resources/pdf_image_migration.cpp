/*
 * Gives an annotation's inline image a file of its own and points the annotation at it. One step
 * does the work for a single annotation: it obtains the source bytes, settles an id, keeps the
 * bytes about to be overwritten, writes the file and returns closures that undo or finish the
 * move. The state-wide function and the route form are wrappers around that step. Files are
 * written before the caller saves, so the caller must run the matching closures once the result of
 * its save is known.
 */
#include "api/resources/pdf_image_migration.h"

#include <filesystem>
#include <system_error>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"
#include "filesys/file_util.h"
#include "filesys/pdf/pdf_images.h"
#include "cards/card_assets.h"
#include "index/pdf_annotation_parts.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

struct imageSource {
  std::string Bytes;
  std::string Extension;
  std::string GlobalAsset;  // the global asset file name it came from, when it did
};

// Each way of failing gives nullopt, which the migration treats as "nothing to move" and not as an
// error. The prefix test looks at the first 11 characters, the length of "data:image/", and
// ignores case.
std::optional<imageSource> readImageSource(std::string_view image_data) {
  const std::string_view data = core::TrimSpace(image_data);
  if (core::ToLower(data.substr(0, 11)) == "data:image/") {
    auto decoded = filesys::decodeImageDataURL(data);
    if (!decoded) return std::nullopt;
    return imageSource{std::move(decoded->Bytes), std::move(decoded->Extension), {}};
  }
  const std::string name = filesys::pdfGlobalAssetFilenameFromURL(data);
  if (name.empty()) return std::nullopt;
  auto path = core::CheckedJoin(filesys::AssetsDir(), {name});
  if (!path) return std::nullopt;
  auto bytes = filesys::ReadFileBytes(*path);
  if (!bytes) return std::nullopt;
  const auto dot = name.rfind('.');
  // The extension keeps its dot and starts at the last one: "a.b.png" gives ".png", a name without
  // a dot gives an empty extension.
  return imageSource{std::move(*bytes), dot == std::string::npos ? std::string() : name.substr(dot), name};
}

// True when a flashcard refers to the file, or when the cards cannot be read (the file is
// then kept: it may be in use).
bool usedByCards(const std::string& file_name) {
  auto refs = cards::CollectCardAssetRefs();
  if (!refs) return true;
  auto it = refs->find(file_name);
  // A file listed with an empty set of referrers counts as unused.
  return it != refs->end() && !it->second.empty();
}

observability::Fields migratedFields(std::string_view resource_id, const filesys::PDFAnnotation& a) {
  return {{"resourceType", core::Json("pdf")},
          {"resourceId", core::Json(std::string(resource_id))},
          {"annotationId", core::Json(a.ID)},
          {"url", core::Json(a.ImageRef)},
          {"success", core::Json(true)}};
}

}  // namespace

core::Result<pdfAnnotationImageMigration> migratePDFAnnotationImageToPDFAsset(
    const core::Context&, std::string_view resource_id, filesys::PDFAnnotation* a, std::string_view fallback_id) {
  pdfAnnotationImageMigration out;
  // A null annotation or blank image is a success with Migrated false and empty closures.
  if (!a || core::TrimSpace(a->ImageData).empty()) return out;
  auto source = readImageSource(a->ImageData);
  if (!source) return out;

  std::string id(core::TrimSpace(a->ID));
  if (id.empty()) id = std::string(core::TrimSpace(fallback_id));
  if (id.empty()) id = core::GenerateID();
  if (core::TrimSpace(a->ID).empty()) a->ID = id;

  const std::string rid(core::TrimSpace(resource_id));
  // A later save of the same annotation replaces its file: the rollback puts back what it
  // replaced, so a save that lost the race leaves the winner's image in place.
  std::optional<std::string> replaced;
  // Must run before the write below, which overwrites the file at this place. When no old bytes
  // are found, `replaced` stays empty and the rollback deletes the new file instead of restoring
  // one.
  if (auto at = filesys::pdfAnnotationAssetLocationFor(rid, id, source->Extension)) {
    if (auto old = filesys::ReadFileBytes(at->Path)) replaced = std::move(*old);
  }
  auto asset = filesys::writePDFAnnotationAsset(rid, id, source->Bytes, source->Extension);
  if (!asset) return core::Fail(asset.error());
  a->ImageRef = asset->URL;
  a->ImageWidth = asset->Width;
  a->ImageHeight = asset->Height;
  a->ImageHash = asset->Hash;
  // With the inline data gone, a second call stops at the blank check above, so repeating the
  // migration does no harm.
  a->ImageData.clear();
  // The structured parts repeat the flat fields, so they are rebuilt after the image fields have
  // changed.
  index::hydratePDFAnnotationStructuredFields(*a);

  const std::filesystem::path written = asset->Path;
  // Captured by value, because the closure runs after this function and its locals are gone.
  out.Cleanup.Rollback = [written, replaced = std::move(replaced)] {
    if (replaced) {
      (void)core::AtomicWriteFile(written, *replaced, 0644);
      return;
    }
    std::error_code ec;
    std::filesystem::remove(written, ec);
  };
  // Only images the client once parked in the global store for a PDF annotation go away
  // with the move, and then only when nothing else still refers to them.
  if (!source->GlobalAsset.empty() && source->GlobalAsset.find("pdf-annotation-") != std::string::npos) {
    // Card use is looked up when the commit runs, so a card that starts to use the image in
    // between still counts.
    out.Cleanup.Commit = [name = source->GlobalAsset, rid] {
      (void)filesys::releaseGlobalAnnotationAsset(name, rid, usedByCards(name));
    };
  }
  out.Migrated = true;
  return out;
}

core::Result<pdfStateImageMigration> migratePDFStateEmbeddedImages(const core::Context& ctx,
                                                                   std::string_view resource_id,
                                                                   filesys::PDFState* state) {
  pdfStateImageMigration out;
  if (!state || !state->Annotations) return out;
  std::string rid(core::TrimSpace(resource_id));
  if (rid.empty()) rid = std::string(core::TrimSpace(state->ResourceID));
  std::size_t position = 0;
  for (filesys::PDFAnnotation& a : *state->Annotations) {
    // Counts skipped annotations too: if the first two have no image, the third still gets
    // "annotation-3".
    ++position;
    auto step = migratePDFAnnotationImageToPDFAsset(ctx, rid, &a, "annotation-" + std::to_string(position));
    if (!step) {
      // Removes or restores the files of the earlier steps. The annotations already changed in
      // memory are not put back, so the state should not be saved after this failure.
      runPDFAnnotationImageMigrationRollbacks(out.Steps);
      return core::Fail(step.error());
    }
    if (!step->Migrated) continue;
    out.Migrated = true;
    out.Steps.push_back(std::move(step->Cleanup));
    observability::Info(ctx, "pdf", "file.pdf.state.assets", "finish", migratedFields(rid, a),
                        "PDF 内嵌图片已迁移为资源引用");
  }
  return out;
}

core::Result<std::pair<std::function<void()>, std::function<void()>>> migratePDFAnnotationEmbeddedImage(
    const core::Context& ctx, std::string_view resource_id, filesys::PDFAnnotation& a) {
  auto step = migratePDFAnnotationImageToPDFAsset(ctx, resource_id, &a, core::GenerateID());
  if (!step) return core::Fail(step.error());
  if (!step->Migrated) return std::pair<std::function<void()>, std::function<void()>>{};
  observability::Info(ctx, "pdf", "file.pdf.annotation.asset", "finish",
                      migratedFields(core::TrimSpace(resource_id), a), "PDF 标注图片已写入独立资源");
  // Rollback comes first here, the reverse of the member order in the cleanup struct.
  return std::pair{std::move(step->Cleanup.Rollback), std::move(step->Cleanup.Commit)};
}

void runPDFAnnotationImageMigrationRollbacks(const std::vector<pdfAnnotationImageMigrationCleanup>& steps) {
  // Reverse order matters when two steps wrote the same file: if A was replaced by B and B by C,
  // undoing restores B and then A. Forward order would end with B.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->Rollback) it->Rollback();
  }
}

void runPDFAnnotationImageMigrationCommits(const std::vector<pdfAnnotationImageMigrationCleanup>& steps) {
  for (const auto& step : steps) {
    if (step.Commit) step.Commit();
  }
}

}  // namespace tarnwick::api
