// Moves annotation images that a PDF's reading state still carries inline (a base64 data
// URL, or a "/api/assets/" reference into the global asset store) into the PDF's own
// annotation folder. The file work is tied to the caller's save: after a successful save
// the caller runs each step's Commit (in order), after a failed one the Rollbacks (last
// first). A migration that fails has already removed every file it wrote.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::api {

struct pdfAnnotationImageMigrationCleanup {
  std::function<void()> Commit;    // may be empty
  std::function<void()> Rollback;  // may be empty
};

struct pdfAnnotationImageMigration {
  pdfAnnotationImageMigrationCleanup Cleanup;
  bool Migrated = false;
};

// One annotation, changed in place; the fallback id names the file when the annotation's
// id is blank (a new id when that is blank too). A source that cannot be read is no error.
core::Result<pdfAnnotationImageMigration> migratePDFAnnotationImageToPDFAsset(
    const core::Context& ctx, std::string_view resource_id, filesys::PDFAnnotation* a, std::string_view fallback_id);

struct pdfStateImageMigration {
  bool Migrated = false;
  std::vector<pdfAnnotationImageMigrationCleanup> Steps;
};
// Every annotation of the state, the i-th (from 1) with the fallback id "annotation-i".
core::Result<pdfStateImageMigration> migratePDFStateEmbeddedImages(const core::Context& ctx,
                                                                   std::string_view resource_id,
                                                                   filesys::PDFState* state);
// The annotation routes' form: the step as {rollback, commit}, each empty when not needed.
core::Result<std::pair<std::function<void()>, std::function<void()>>> migratePDFAnnotationEmbeddedImage(
    const core::Context& ctx, std::string_view resource_id, filesys::PDFAnnotation& a);

void runPDFAnnotationImageMigrationRollbacks(const std::vector<pdfAnnotationImageMigrationCleanup>& steps);
void runPDFAnnotationImageMigrationCommits(const std::vector<pdfAnnotationImageMigrationCleanup>& steps);

}  // namespace tarnwick::api
