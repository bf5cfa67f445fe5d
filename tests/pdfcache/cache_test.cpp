// The page image cache's names and folders, and its one JSON write.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfcache/cache.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfcache {
namespace {

namespace fs = std::filesystem;

TEST(SafeSegment, OutsideTextBecomesOneSegment) {
  // Each pair holds the raw text and the segment expected from it. In "../a" the two dots give one
  // underscore and the slash another, hence "__a"; in "..." the first two dots give one and the
  // third stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "_"},          {"   ", "_"},        {"../a", "__a"},     {"...", "_."},
      {"a:b/c\\d", "a_b_c_d"}, {" abc ", "abc"}, {"x..y", "x_y"},     {"ok.pdf", "ok.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SafeSegment(in), out) << "[" << in << "]";
}

TEST(CachePaths, TheRenderTree) {
  tarnwick::testing::TempDir tmp;
  filesys::SetDataDirForTest(tmp.path() / "data");
  const fs::path base = tmp.path() / "data" / "cache" / "pdf";
  EXPECT_EQ(Root(), base);
  EXPECT_EQ(ResourceDir(" "), base / "_");
  RenderKey k{"abc", 1, 1530, 180, 0, "pdfium-v1"};
  const fs::path dir = base / "abc" / "pages" / "0001" / "scale-w1530-dpi180" / "rotation-0" / "renderer-pdfium-v1";
  EXPECT_EQ(PageRenderDir(k), dir);
  // k keeps the blank version from here on, so the image paths and the created folders below also
  // rely on it falling back to pdfium-v1.
  k.RendererVersion = "  ";
  EXPECT_EQ(PageRenderDir(k), dir);
  // Page numbers are padded to four digits but not cut: 1 gives 0001, while 12345 stays whole. The
  // slash in v/2 becomes an underscore, so the renderer text cannot add a folder level.
  EXPECT_EQ(PageRenderDir("abc", 12345, 480, 72, 90, "v/2"),
            base / "abc" / "pages" / "12345" / "scale-w480-dpi72" / "rotation-90" / "renderer-v_2");
  EXPECT_EQ(PageImagePath(k, "webp"), dir / "page.webp");
  EXPECT_EQ(PageImagePath(k, ".webp"), dir / "page.webp");
  EXPECT_EQ(PageImagePath(k, " "), dir / "page.bin");
  EXPECT_EQ(PageImageMetaPath(k), dir / "page.image.json");
  EXPECT_EQ(IndexDir("abc"), base / "abc" / "index");

  ASSERT_TRUE(EnsurePageRenderDirs(k));
  for (const fs::path& d : {base / "abc" / "thumbs", base / "abc" / "text" / "native", base / "abc" / "text" / "ocr",
                            base / "abc" / "outline", base / "abc" / "index", dir / "tiles"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  EXPECT_TRUE(EnsurePageRenderDirs(k));  // existing folders are no error
  // A file where a folder belongs fails with the file system's error.
  tarnwick::testing::WriteFile(base / "blocked", "x");
  auto st = EnsureResourceDirs("blocked");
  EXPECT_FALSE(st);
  filesys::SetDataDirForTest({});
}

TEST(WriteJSONAtomic, ReplacesWholeAndAFailedReplaceKeepsTheOld) {
  tarnwick::testing::TempDir tmp;
  const fs::path p = tmp.path() / "a" / "b" / "page.image.json";
  core::OrderedJson v;
  v["fileName"] = "page.jpg";
  v["width"] = 1530;
  ASSERT_TRUE(WriteJSONAtomic(p, v));
  EXPECT_EQ(tarnwick::testing::ReadFile(p), "{\n  \"fileName\": \"page.jpg\",\n  \"width\": 1530\n}");
  // The rename that would replace it fails: the old record stays whole and no
  // temporary file is left for a reader to trip over.
  core::SetAtomicWriteRenameForTest([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  v["width"] = 480;
  // This is EXPECT and not ASSERT so that the next line runs even if the write succeeds; otherwise
  // the failing rename would stay in force for later tests in the process.
  EXPECT_FALSE(WriteJSONAtomic(p, v));
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_NE(tarnwick::testing::ReadFile(p).find("1530"), std::string::npos);
  int files = 0;
  for (const auto& e : fs::directory_iterator(p.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// normalizeExt adds a dot only where it is missing and keeps upper case; an empty extension gives
// .bin. firstNonEmpty passes over blank entries and returns the first other one trimmed, or empty
// text if there is none.
TEST(SmallTexts, ExtAndFirstNonEmpty) {
  EXPECT_EQ(normalizeExt("png"), ".png");
  EXPECT_EQ(normalizeExt(".PNG"), ".PNG");
  EXPECT_EQ(normalizeExt(""), ".bin");
  EXPECT_EQ(firstNonEmpty({" ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

}  // namespace
}  // namespace tarnwick::pdfcache
