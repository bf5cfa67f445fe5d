// EnsureDocument over the real engine: a PDF made by PDFium, with bookmarks, laid out in
// the cache from what the engine reads of it; one identity per version of a file.
#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex {
namespace {

namespace fs = std::filesystem;

// Runs the document service against the real PDFium engine, from generated PDFs to the metadata,
// manifest and outline it stores. The data directory and the write sync hook are process-wide, so
// each test sets what it needs before creating the service and puts it back at the end. The second
// test follows one path through a rewrite and a removal, showing that identity comes from the
// file's current state and not from the resource id.
TEST(EngineDocumentTest, RealPDFWithBookmarks) {
  tarnwick::testing::TempDir tmp;
  // Replaces the disk sync with a call that reports success at once; passing nullptr at the end
  // restores the normal one.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  filesys::SetDataDirForTest(tmp / "data");
  tarnwick::testing::UseBuiltEngine();
  {
    // The inner scope destroys the service and the engine before the sync hook and data directory
    // are reset below.
    auto engine = pdfium::NewService();
    auto svc = NewService(engine, DefaultConfig());
    // Bookmark targets are page indexes from 0, whereas the outline read back counts pages from 1:
    // "Part" targets index 2 and is expected on page 3.
    const auto pdf = tarnwick::testing::WritePDF(
        tmp / "outline.pdf",
        tarnwick::testing::MakeOutlinePDF(4, {{"Intro", 0, "dest", {{"Part", 2, "dest", {}}}}}));
    const auto ctx = core::Context::Background();
    auto meta = svc->EnsureDocument(ctx, "res-9", pdf);
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->PageCount, 4);
    auto manifest = readManifest(meta->PDFHash);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->ResourceID, "res-9");
    EXPECT_EQ(manifest->Title, "outline.pdf");
    auto outline = svc->ReadOutline(ctx, "res-9", pdf);
    ASSERT_TRUE(outline);
    // The nested bookmark comes back in a flat list after its parent, its depth kept in Level.
    ASSERT_EQ(outline->size(), 2u);
    EXPECT_EQ((*outline)[0].Title, "Intro");
    EXPECT_EQ((*outline)[1].Title, "Part");
    EXPECT_EQ((*outline)[1].PageNumber, 3);
    EXPECT_EQ((*outline)[1].Level, 2);

    const auto empty = tarnwick::testing::WritePDF(tmp / "broken.pdf", "not a pdf at all");
    // The file has content and can be hashed, so unlike an empty file it is the engine that turns
    // it down.
    EXPECT_FALSE(svc->EnsureDocument(ctx, "res-10", empty));
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::SetDataDirForTest({});
}

TEST(EngineDocumentTest, OneHashPerVersionOfTheFile) {
  tarnwick::testing::TempDir tmp;
  filesys::SetDataDirForTest(tmp.path() / "data");
  tarnwick::testing::UseBuiltEngine();
  auto svc = NewService(pdfium::NewService(), {});
  const auto bg = core::Context::Background();
  const fs::path pdf = tarnwick::testing::WritePDF(tmp.path() / "a.pdf", tarnwick::testing::MakePDF({{}, {}}));
  auto m = svc->EnsureDocument(bg, "a", pdf);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->PDFHash, *GetPdfHash(pdf, false));
  EXPECT_EQ(m->PageCount, 2);
  EXPECT_EQ(m->IndexVersion, 20);
  EXPECT_EQ(m->DPI, 180);
  EXPECT_EQ(m->CoordSystem, "pdf-point-bottom-left");
  EXPECT_EQ(m->FileSize, static_cast<int64_t>(fs::file_size(pdf)));
  // A changed file is a new document.
  tarnwick::testing::WritePDF(pdf, tarnwick::testing::MakePDF({{}, {}, {}}));
  // Same resource id and same path as before; the different content alone must lead to another
  // hash and a new page count.
  auto changed = svc->EnsureDocument(bg, "a", pdf);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->PDFHash, m->PDFHash);
  EXPECT_EQ(changed->PageCount, 3);
  // A page that is not indexed gives an error and a usable status together, so callers can show
  // "pending" without treating the document as broken.
  auto page = svc->ReadPageTextIndex(bg, "a", pdf, 2);
  EXPECT_TRUE(page.err);  // not indexed yet
  EXPECT_EQ(page.status.Page, 2);
  EXPECT_EQ(page.status.Status, "pending");
  fs::remove(pdf);
  // The earlier versions are still in the cache, but without the file there is nothing to hash and
  // they are not served in its place.
  EXPECT_FALSE(svc->EnsureDocument(bg, "a", pdf));
  filesys::SetDataDirForTest({});
}

}  // namespace
}  // namespace tarnwick::pdfindex
