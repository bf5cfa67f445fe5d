// Page renders over real engines: sizes with the clamp and the pixel cap, JPEG or PNG on
// white, the pages/v2 cache with its prune, and identical renders sharing one pass.
#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <future>

#include "core/json.h"
#include "engine_fixture.h"

namespace tarnwick::pdfium::testing {
namespace {

namespace fs = std::filesystem;

// Renders pages through svc_->RenderPage and checks what comes out: pixel size, image format,
// cache files and the sharing of work. Sizes are compared with the encoded bytes as well as with
// the record, so a record that disagrees with its image fails. EngineRenders() is the shared
// measure: a call that leaves it unchanged was served without a new engine pass. Tests that change
// the pixel cap do so through the environment, which the fixture clears before and after each
// test.
std::pair<int, int> jpegSize(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return {w, h};
}

// Counts meta files, since a cache entry is a .json with a data file beside it. A directory that
// does not exist yet gives 0 through the error code instead of throwing.
int countEntries(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") ++n;
  }
  return n;
}

class RenderTest : public EngineTest {};

TEST_F(RenderTest, LetterPageSizesWithTheClampAndThePixelCap) {
  auto pdf = LetterPDF("letter.pdf");
  auto page = svc_->RenderPage("res", pdf, 1, 1440);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ((*page)->ContentType, "image/jpeg");
  EXPECT_EQ((*page)->Width, 1440);
  // 1440 × 792 / 612 is 1863.5, and the fraction is dropped. The ratio below comes from this whole
  // height, not from 1440 / 612, so that it matches the drawn pixels.
  EXPECT_EQ((*page)->Height, 1863);
  EXPECT_NEAR((*page)->PointToPixelRatio, 1863.0 / 792, 1e-9);
  EXPECT_EQ(jpegSize((*page)->Bytes), std::make_pair(1440, 1863));

  // Width 0 is 1440: served from the cache, no second engine pass.
  const int renders = svc_->EngineRenders();
  auto same = svc_->RenderPage("res", pdf, 1, 0);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Bytes, (*page)->Bytes);
  EXPECT_EQ(svc_->EngineRenders(), renders);

  // 3600 × 4658 is above 9,000,000 pixels: 2637 × 3412, filed under the effective width.
  auto big = svc_->RenderPage("res", pdf, 1, 10000);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ((*big)->Width, 2637);
  EXPECT_EQ((*big)->Height, 3412);
  EXPECT_EQ(jpegSize((*big)->Bytes), std::make_pair(2637, 3412));
  // The lookup needs the effective width 2637; neither the requested 10000 nor the clamped 3600
  // names this file.
  const auto paths = renderedPageCachePaths(*pdfSourceCacheKey("res", pdf), 1, 2637);
  EXPECT_TRUE(paths.meta.string().ends_with("-p1-w2637.json")) << paths.meta;
  auto meta = core::ParseJSON(tarnwick::testing::ReadFile(paths.meta));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["requestWidth"], 2637);
  EXPECT_EQ((*meta)["resourceId"], "res");
  EXPECT_EQ((*meta)["contentType"], "image/jpeg");
  EXPECT_EQ(tarnwick::testing::ReadFile(paths.data), (*big)->Bytes);
  // Asked again at 3600 it misses the outer lookup but is found inside the session.
  const int before = svc_->EngineRenders();
  ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, 3600));
  EXPECT_EQ(svc_->EngineRenders(), before);

  ::setenv("PDFIUM_MAX_RENDER_PIXELS", "0", 1);
  // The cap is read again on each call and 0 turns it off, so the same request now gives a larger
  // image instead of the capped one from the cache.
  auto uncapped = svc_->RenderPage("res", pdf, 1, 3600);
  ASSERT_TRUE(uncapped);
  EXPECT_EQ((*uncapped)->Width, 3600);
  EXPECT_EQ((*uncapped)->Height, 4658);

  auto zero = svc_->RenderPage("res", pdf, 0, 100);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "pageNumber must be >= 1");
  auto beyond = svc_->RenderPage("res", pdf, 2, 100);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "page 2 out of range");
}

TEST_F(RenderTest, AVeryTallPageIsDrawnWithItsLongSideWithinTheEncoder) {
  // 100 × 14400 points without a pixel cap would be 1440 × 207360 pixels.
  ::setenv("PDFIUM_MAX_RENDER_PIXELS", "0", 1);
  tarnwick::testing::PageSpec tall;
  tall.width = 100;
  tall.height = 14400;
  tall.runs = {TextRun{"Top", 10, 14300}};
  auto pdf = tarnwick::testing::WritePDF(tmp_ / "tall.pdf", tarnwick::testing::MakePDF({tall}));
  auto page = svc_->RenderPage("res", pdf, 1, 1440);
  ASSERT_TRUE(page) << page.error().text();
  // 65500 is the longest side the JPEG encoder accepts. At 144 to 1 this leaves a width of 454 and
  // a height of 65376.
  EXPECT_LE((*page)->Height, 65500);
  // Whole pixels cannot hold the aspect exactly, hence the tolerance of 1.
  EXPECT_NEAR(static_cast<double>((*page)->Height) / (*page)->Width, 144, 1);
  EXPECT_EQ(jpegSize((*page)->Bytes), std::make_pair((*page)->Width, (*page)->Height));
  // Page text reports a ratio without drawing anything, so it has to apply the same size limits,
  // or its boxes would not fit the image.
  auto text = svc_->GetPageText("res", pdf, 1, 1440);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NEAR(text->PointToPixelRatio, (*page)->PointToPixelRatio, 1e-9);
}

TEST_F(RenderTest, TransparentPageIsPNGOnWhite) {
  auto pdf = tarnwick::testing::WritePDF(tmp_ / "clear.pdf", tarnwick::testing::MakeOutlinePDF(1, {}, true));
  auto page = svc_->RenderPage("res", pdf, 1, 200);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ((*page)->ContentType, "image/png");
  png_image img{};
  // libpng refuses to read unless the version is set first.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, (*page)->Bytes.data(), (*page)->Bytes.size()));
  // The format must be chosen between the two read calls, because PNG_IMAGE_SIZE and the output
  // layout depend on it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(static_cast<int>(img.width), (*page)->Width);
  EXPECT_EQ(static_cast<int>(img.height), (*page)->Height);
  bool opaque = true, blue_seen = false;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    opaque = opaque && px[i + 3] == 255;
    // White also has a high blue value, so red must be low too: half-transparent blue over white
    // is near (127, 127, 255).
    blue_seen = blue_seen || (px[i + 2] > 200 && px[i] < 160);
  }
  EXPECT_TRUE(opaque) << "no transparent pixel is left";
  EXPECT_TRUE(blue_seen) << "the half-transparent box shows, blended over white";
  EXPECT_EQ(px[0], 255);  // the top-left corner is bare page: white
  EXPECT_EQ(px[1], 255);
  EXPECT_EQ(px[2], 255);
}

TEST_F(RenderTest, RenderedPageCacheKeepsTwelveEntriesAndMissesOnAnotherSource) {
  auto pdf = LetterPDF("many.pdf");
  const fs::path dir = pdfiumCacheRoot() / "pages" / "v2";
  // Widths 50 to 62 make thirteen entries, one more than the cache keeps.
  for (int w = 50; w < 63; ++w) {
    ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, w));
    // Checked after each render: the prune runs as part of storing, so the limit is not exceeded
    // between calls.
    EXPECT_LE(countEntries(dir), 12);
  }
  const std::string key = *pdfSourceCacheKey("res", pdf);
  EXPECT_EQ(countEntries(dir), 12);
  EXPECT_FALSE(fs::exists(renderedPageCachePaths(key, 1, 50).meta)) << "the oldest went first";
  EXPECT_FALSE(fs::exists(renderedPageCachePaths(key, 1, 50).data));
  EXPECT_TRUE(fs::exists(renderedPageCachePaths(key, 1, 62).data));

  // A meta that names another source key is a miss.
  const auto paths = renderedPageCachePaths(key, 1, 62);
  auto meta = core::ParseJSON(tarnwick::testing::ReadFile(paths.meta));
  (*meta)["sourceKey"] = "someone-else";
  // The file name still matches, so just the key inside the meta can turn this entry away.
  tarnwick::testing::WriteFile(paths.meta, meta->dump());
  const int before = svc_->EngineRenders();
  ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, 62));
  // One new pass means that neither the outer lookup nor the one inside the session accepted the
  // entry.
  EXPECT_EQ(svc_->EngineRenders(), before + 1);
}

TEST_F(RenderTest, IdenticalRendersInFlightShareOnePass) {
  auto pdf = LetterPDF("shared.pdf");
  SetEngineFaultForTest({"", 300});  // every render takes 300 ms, so the calls overlap
  // launch::async gives each call its own thread; a deferred call would not start before get() and
  // nothing would overlap. The width is captured by value because run() returns while the thread
  // may still need it.
  auto run = [&](int width) { return std::async(std::launch::async, [&, width] { return svc_->RenderPage("res", pdf, 1, width); }); };
  auto a = run(300);
  // Lets the first call take the lead, well inside its 300 ms, before the second one asks for the
  // same page and width.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto b = run(300);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // The same pointer is the real proof. A call that came late and hit the cache would also leave
  // the count at 1.
  EXPECT_EQ(ra->get(), rb->get()) << "the joiner receives the leader's very record";
  EXPECT_EQ(svc_->EngineRenders(), 1);

  auto c = run(310);
  auto d = run(320);
  auto rc = c.get(), rd = d.get();
  ASSERT_TRUE(rc) << rc.error().text();
  ASSERT_TRUE(rd) << rd.error().text();
  // Different widths do not join each other: one pass from before plus one for each of the two.
  EXPECT_EQ(svc_->EngineRenders(), 3);
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
