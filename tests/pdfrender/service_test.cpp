// The page image service over real engine processes (stored files, WebP through the
// outside encoder, the OCR copy, the render model) and over a fake engine whose render
// waits for the test (callers sharing one render).
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfcache/cache.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "pdfrender/failed_renders.h"
#include "pdfrender/service.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfrender {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pdfium::RenderedPage;
using pdfium::RenderedPagePtr;
using tarnwick::testing::PageSpec;
using tarnwick::testing::TextRun;

// Counts what reaches the engine.
class CountingEngine : public Engine {
 public:
  explicit CountingEngine(std::shared_ptr<Engine> inner) : inner_(std::move(inner)) {}
  // The count goes up before the inner engine is asked, so a render that fails counts too, while a
  // request answered from the stored files leaves the count as it was. The tests compare counts
  // before and after a request to tell a render from a cache hit.
  core::Result<RenderedPagePtr> RenderPage(const std::string& id, const fs::path& file, int page, int width) override {
    ++calls;
    return inner_->RenderPage(id, file, page, width);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<Engine> inner_;
};

// Names come back sorted because a directory is read in no fixed order. Subdirectories are listed
// as well, which is why "tiles" appears among the expected names. A directory that is missing or
// cannot be read gives an empty or shortened list, not an exception.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

core::Json readJSON(const fs::path& p) {
  std::ifstream in(p);
  return core::Json::parse(in);
}

// Runs the page image service over a real engine and a real text index, with every stored file
// under a temporary data directory.
class PageImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_ / "data");
    tarnwick::testing::UseBuiltEngine();
    engine_ = pdfium::NewService();
    index_ = pdfindex::NewService(engine_, {});
    // The index and the page service share one engine, but only the page service reaches it
    // through the counter. Work the index does on its own account therefore never shows in
    // counting_->calls.
    counting_ = std::make_shared<CountingEngine>(EngineFromPDFium(engine_));
    svc_ = NewService(counting_, index_, {180, "pdfium-v1", 2});
    std::vector<PageSpec> pages(3);
    for (auto& p : pages) p.runs = {TextRun{"Hello page"}};
    pdf_ = tarnwick::testing::WritePDF(tmp_ / "doc.pdf", tarnwick::testing::MakePDF(pages));
  }
  // The service is dropped while the data directory still points into tmp_. The directory and the
  // sync function are set outside the fixture object, so they have to be put back by hand or the
  // next test would inherit them.
  void TearDown() override {
    svc_.reset();
    engine_.reset();
    filesys::SetDataDirForTest({});
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  // Spells out the cache path by hand, so a change of layout in the service shows up as a failure
  // here. Page 2 of hash H gives
  // cache/pdf/H/pages/0002/scale-w1530-dpi180/rotation-0/renderer-pdfium-v1. Width and DPI are
  // fixed, so it fits only renders at the default width of 1530.
  fs::path renderDir(const std::string& hash, int page) {
    return filesys::DataDir() / "cache" / "pdf" / hash / "pages" / fmt::format("{:04d}", page) /
           "scale-w1530-dpi180" / "rotation-0" / "renderer-pdfium-v1";
  }

  // Declared first and so destroyed last, after the services that keep files below it.
  tarnwick::testing::TempDir tmp_;
  std::shared_ptr<pdfium::Service> engine_;
  std::shared_ptr<pdfindex::Service> index_;
  std::shared_ptr<CountingEngine> counting_;
  std::shared_ptr<Service> svc_;
  fs::path pdf_;
  const core::Context bg_ = core::Context::Background();
};

TEST_F(PageImageTest, StoresTheEnginesImageOrOnlyWebPAndServesItFromTheCache) {
  {
    // The directory named here is never created, so a search of PATH finds no program. The setting
    // ends with this block, and the second half of the test sets a PATH of its own.
    tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());  // no encoder
    // Width 0 asks for the default, which comes out as 1530 pixels below.
    auto r = svc_->GetCachedPageImage(bg_, "doc", pdf_, 1, 0);
    ASSERT_FALSE(r.Err) << r.Err->text();
    ASSERT_EQ(r.Meta.PDFHash.size(), 64u);
    const fs::path dir = renderDir(r.Meta.PDFHash, 1);
    EXPECT_EQ(r.Image.Path, dir / "page.jpg");
    EXPECT_EQ(r.Image.ContentType, "image/jpeg");
    EXPECT_EQ(r.Image.Width, 1530);
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"page.image.json", "page.jpg", "tiles"}));
    const auto meta = readJSON(dir / "page.image.json");
    EXPECT_EQ(meta["fileName"], "page.jpg");
    EXPECT_EQ(meta["contentType"], "image/jpeg");
    EXPECT_EQ(meta["width"], 1530);
    EXPECT_GT(meta["cachedAt"].get<int64_t>(), 0);
    for (const char* d : {"thumbs", "text/native", "text/ocr", "outline", "index"}) {
      EXPECT_TRUE(fs::is_directory(filesys::DataDir() / "cache" / "pdf" / r.Meta.PDFHash / d)) << d;
    }
    // The OCR copy of a page that is not WebP is the page image itself.
    auto ocr = svc_->GetOCRPageImage(bg_, "doc", pdf_, 1, 0);
    EXPECT_EQ(ocr.Image.Path, dir / "page.jpg");
    // One render served both requests: the OCR request took the JPEG already stored.
    EXPECT_EQ(counting_->calls, 1);
  }
  // Skipping leaves the test here, after the JPEG half has been checked.
  if (!fs::exists("/usr/bin/cwebp")) GTEST_SKIP() << "cwebp is not installed";
  tarnwick::testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  // The default width given outright lands in the same scale directory as a request with width 0.
  auto r = svc_->GetCachedPageImage(bg_, "doc", pdf_, 2, 1530);
  ASSERT_FALSE(r.Err) << r.Err->text();
  const fs::path dir = renderDir(r.Meta.PDFHash, 2);
  EXPECT_EQ(r.Image.Path, dir / "page.webp");
  EXPECT_EQ(r.Image.ContentType, "image/webp");
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"page.image.json", "page.webp", "tiles"}));
  EXPECT_EQ(readJSON(dir / "page.image.json")["contentType"], "image/webp");
  std::ifstream webp(dir / "page.webp", std::ios::binary);
  // A WebP file starts with a 12-byte header: "RIFF" in bytes 0 to 3, a length in bytes 4 to 7,
  // and "WEBP" in bytes 8 to 11. The length varies with the image and is not compared.
  std::string head(12, '\0');
  webp.read(head.data(), 12);
  EXPECT_EQ(head.substr(0, 4), "RIFF");
  EXPECT_EQ(head.substr(8, 4), "WEBP");

  // A WebP page gets a JPEG copy beside it for OCR, found again without a render.
  auto ocr = svc_->GetOCRPageImage(bg_, "doc", pdf_, 2, 1530);
  ASSERT_FALSE(ocr.Err);
  EXPECT_EQ(ocr.Image.Path, dir / "page.ocr.jpg");
  EXPECT_EQ(ocr.Image.ContentType, "image/jpeg");
  EXPECT_TRUE(fs::exists(dir / "page.ocr.json"));
  // Taken after the OCR copy was made, so the check below covers just the two repeated requests.
  const int calls = counting_->calls;
  auto again = svc_->GetOCRPageImage(bg_, "doc", pdf_, 2, 1530);
  EXPECT_EQ(again.Image.Path, dir / "page.ocr.jpg");
  auto cached = svc_->GetCachedPageImage(bg_, "doc", pdf_, 2, 1530);
  EXPECT_EQ(cached.Image.Path, dir / "page.webp");
  EXPECT_EQ(counting_->calls, calls);

  // Removal takes the OCR copy together with its record page.ocr.json, and leaves the page image
  // and its own record in place.
  EXPECT_TRUE(svc_->RemoveOCRPageImage(r.Meta.PDFHash, 2, 1530));
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"page.image.json", "page.webp", "tiles"}));
  EXPECT_TRUE(svc_->RemoveOCRPageImage(r.Meta.PDFHash, 2, 1530));  // gone already: no error
  // A blank hash names no document, and that too is answered as success.
  EXPECT_TRUE(svc_->RemoveOCRPageImage(" ", 2, 1530));
}

TEST_F(PageImageTest, ARecordNamingAnotherPlaceOrAMissingFileIsRenderedAnew) {
  tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());
  auto r = svc_->GetCachedPageImage(bg_, "doc", pdf_, 1, 0);
  ASSERT_FALSE(r.Err);
  const fs::path dir = renderDir(r.Meta.PDFHash, 1);
  // The file lies one level above the render's directory, so "../secret.jpg" names something that
  // really exists. A check for existence alone would accept it; the name itself has to be refused.
  // In the same way ".." names an existing directory, while "gone.jpg" is a plain name with no
  // file behind it.
  tarnwick::testing::WriteFile(dir.parent_path() / "secret.jpg", "not yours");
  for (const char* name : {"../secret.jpg", "..", "gone.jpg"}) {
    SCOPED_TRACE(name);
    core::OrderedJson meta;
    meta["fileName"] = name;
    meta["contentType"] = "image/jpeg";
    // Only the record is replaced. The page.jpg of the earlier render is still there, so the extra
    // render counted below shows that the service goes by the record and does not fall back on a
    // file it happens to find.
    ASSERT_TRUE(pdfcache::WriteJSONAtomic(dir / "page.image.json", meta));
    const int calls = counting_->calls;
    auto again = svc_->GetCachedPageImage(bg_, "doc", pdf_, 1, 0);
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(again.Image.Path, dir / "page.jpg");
    EXPECT_EQ(counting_->calls, calls + 1);
  }
}

TEST_F(PageImageTest, RenderModelFromTheImageWhenTheTextIndexHasNoSizes) {
  tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());
  // No page status has been written for this document, so the page size has to be worked out from
  // the image.
  auto m = svc_->BuildPageRenderModel(bg_, "doc", pdf_, 1, 0, "/img/1");
  ASSERT_FALSE(m.Err);
  const auto j = ToJSON(m.Model);
  EXPECT_EQ(j["textIndexStatus"], "pending");
  EXPECT_EQ(m.Status.Status, "pending");
  EXPECT_EQ(j["imageUrl"], "/img/1");
  EXPECT_EQ(j["textIndexVersion"], 20);
  // The page measures 612 by 792 points and the image is 1530 pixels wide, which makes 1530 / 612
  // = 2.5 pixels to a point. Going back from whole pixels can lose a fraction, hence the tolerance
  // of half a point.
  EXPECT_NEAR(j["pageWidth"].get<double>(), 612, 0.5);
  EXPECT_NEAR(j["pageHeight"].get<double>(), 792, 0.5);
  EXPECT_EQ(j["transform"]["yAxis"], "pdf-bottom-left");
  EXPECT_EQ(j["transform"]["coordSystem"], "pdf-point-bottom-left");
  EXPECT_NEAR(j["transform"]["pdfToImageScaleX"].get<double>(), 1530.0 / 612, 1e-3);
  // This reads the image stored by the model's own request, so its CachedAt is the time the model
  // had to work with.
  auto img = svc_->GetCachedPageImage(bg_, "doc", pdf_, 1, 0);
  EXPECT_EQ(j["updatedAt"], img.Image.CachedAt);
  EXPECT_EQ(j["textSource"], "native");  // an empty page's index reads as native
}

TEST_F(PageImageTest, RenderModelTakesTheStoredPageStatus) {
  tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());
  // The document is registered first, as the status row below goes into the index database of its
  // hash.
  auto meta = index_->EnsureDocument(bg_, "doc", pdf_);
  ASSERT_TRUE(meta);
  {
    // The block lets go of the test's database handle before the service builds the model.
    auto db = pdfindex::openIndexDB(meta->PDFHash);
    ASSERT_TRUE(db);
    pdfindex::PageStatus s;
    s.Page = 1;
    // The stored size differs from the real 612 by 792, so the model's numbers reveal which source
    // it used. With 600 points the scale is 1530 / 600 = 2.55, against 2.5 from the image.
    s.Width = 600;
    s.Height = 800;
    s.Status = "ready";
    s.UpdatedAt = 4102444800;  // later than the image
    ASSERT_TRUE(pdfindex::updatePageStatusOnly(bg_, **db, s));
  }
  auto m = svc_->BuildPageRenderModel(bg_, "doc", pdf_, 1, 0, "/img/1");
  ASSERT_FALSE(m.Err);
  const auto j = ToJSON(m.Model);
  EXPECT_EQ(j["textIndexStatus"], "ready");
  EXPECT_EQ(j["pageWidth"], 600);
  EXPECT_EQ(j["pageHeight"], 800);
  EXPECT_NEAR(j["transform"]["pdfToImageScaleX"].get<double>(), 1530.0 / 600, 1e-9);
  EXPECT_EQ(j["updatedAt"], 4102444800);
  // Page 2 has no row: pending, sized from its image.
  auto other = svc_->BuildPageRenderModel(bg_, "doc", pdf_, 2, 0, "/img/2");
  ASSERT_FALSE(other.Err);
  EXPECT_EQ(ToJSON(other.Model)["textIndexStatus"], "pending");
  EXPECT_NEAR(ToJSON(other.Model)["pageWidth"].get<double>(), 612, 0.5);
}

// A page image as grey pixels, rows from the top.
struct GreyImage {
  // One byte per pixel, row after row without padding: pixel x, y is px[y * w + x].
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

// If the pixels cannot be decoded, the result is an empty image with width 0, which then fails the
// caller's comparison with the stored width.
GreyImage decodeJPEG(const std::string& bytes) {
  GreyImage g;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &g.w, &g.h, &sub,
                          &space) == 0) {
    g.px.resize(static_cast<std::size_t>(g.w) * g.h);
    // The row length passed is the width itself, so the rows lie close together as GreyImage
    // expects.
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), g.px.data(), g.w, g.w,
                      g.h, TJPF_GRAY, 0) != 0) {
      g = {};
    }
  }
  tjDestroy(tj);
  return g;
}

// The pixels under a word's box of page points (y up) on the image of a render model.
struct PixelBox {
  // Both corners belong to the box, and y1 is the upper row.
  int x1, y1, x2, y2;
};
// On a page 792 points high at 2.5 pixels to a point, a word from y 660 to 700 covers rows (792 -
// 700) * 2.5 = 230 to (792 - 660) * 2.5 = 330. The near corner is held at 0 and the far one at the
// last pixel, but not the other way round, so a box lying wholly off the image comes out with its
// corners in the wrong order. Callers test for that.
PixelBox pixelsOf(const pdfindex::TextIndexWord& word, const PageRenderModel& m, const GreyImage& g) {
  const double sx = m.Transform.PdfToImageScaleX, sy = m.Transform.PdfToImageScaleY;
  // Image rows run down from the top; the page's y runs up.
  return {std::max(0, static_cast<int>(word.X1 * sx)), std::max(0, static_cast<int>((m.PageHeight - word.Y2) * sy)),
          std::min(g.w - 1, static_cast<int>(word.X2 * sx)), std::min(g.h - 1, static_cast<int>((m.PageHeight - word.Y1) * sy))};
}

// There is no range check: x and y must lie inside the image, which the clamping in pixelsOf
// provides for boxes whose corners are in order.
bool dark(const GreyImage& g, int x, int y) { return g.px[static_cast<std::size_t>(y) * g.w + x] < 128; }

// The share of dark pixels in the box; 0 when it holds none.
double darkShare(const GreyImage& g, const PixelBox& b) {
  std::size_t n = 0, all = 0;
  for (int y = b.y1; y <= b.y2; ++y) {
    // The loop header counts every pixel in the box, and the body adds one for a dark pixel.
    for (int x = b.x1; x <= b.x2; ++x, ++all) n += dark(g, x, y);
  }
  // A box with its corners in the wrong order leaves both counts at 0. The test avoids a division
  // by zero, and the result of 0 falls below the thresholds the callers set.
  return all ? static_cast<double>(n) / all : 0;
}

TEST_F(PageImageTest, OnARotatedPageTheWordBoxesLandOnTheWordsOfTheImage) {
  tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());  // JPEG, no WebP
  PageSpec spec;
  spec.rotate = 1;  // /Rotate 90
  // Turned a quarter counter-clockwise on the page, so that they read across as shown.
  spec.runs = {TextRun{"ROTATED WORDS", 500, 72, 36}, TextRun{"MMM", 200, 300, 48}};
  // Shown a quarter turn clockwise, a point x, y of the page lands at y, 612 - x. MMM starts at
  // 200, 300 and so appears at 300, 412, while ROTATED WORDS starts at 500, 72 and appears at 72,
  // 112. The order of the words at the end of the test follows from these heights.
  for (auto& r : spec.runs) r.turns = 1;
  const auto pdf = tarnwick::testing::WritePDF(tmp_ / "rotated.pdf", tarnwick::testing::MakePDF({spec}));
  auto meta = index_->EnsureDocument(bg_, "rot", pdf);
  ASSERT_TRUE(meta) << meta.error().text();
  // The page is indexed before the model is built, which lets the model take its size from the
  // index. The sizes below are compared exactly, without the half point allowed to sizes read off
  // an image.
  ASSERT_TRUE(index_->ProcessPage(bg_, "rot", pdf, meta->PDFHash, 1));
  auto m = svc_->BuildPageRenderModel(bg_, "rot", pdf, 1, 0, "/img/1");
  ASSERT_FALSE(m.Err) << m.Err->text();
  // The page is 612 by 792 as stored. The quarter turn swaps the two, and the model speaks of the
  // page as shown.
  EXPECT_EQ(m.Model.PageWidth, 792);
  EXPECT_EQ(m.Model.PageHeight, 612);
  // Equal scales both ways mean the image has the proportions of the turned page. A size left
  // unturned would give 1530 / 612 across and something quite different down.
  EXPECT_NEAR(m.Model.Transform.PdfToImageScaleX, m.Model.Transform.PdfToImageScaleY, 0.01);
  auto img = svc_->GetCachedPageImage(bg_, "rot", pdf, 1, 0);
  ASSERT_FALSE(img.Err);
  // decodeJPEG reads no other format, so the test stops here if an encoder was found after all.
  ASSERT_EQ(img.Image.ContentType, "image/jpeg");
  const GreyImage grey = decodeJPEG(tarnwick::testing::ReadFile(img.Image.Path));
  ASSERT_EQ(grey.w, img.Image.Width);
  ASSERT_EQ(grey.h, img.Image.Height);
  auto text = index_->ReadPageTextIndex(bg_, "rot", pdf, 1);
  ASSERT_FALSE(text.err) << text.err->text();
  std::vector<std::string> words;
  for (const auto& word : text.index.Words) {
    words.push_back(word.Text);
    const PixelBox b = pixelsOf(word, m.Model, grey);
    // Asked separately because a box off the image would otherwise show up only as a dark share of
    // 0.
    EXPECT_TRUE(b.x1 <= b.x2 && b.y1 <= b.y2) << word.Text;
    // Capitals fill much of their box; outside the words the page is white.
    EXPECT_GT(darkShare(grey, b), 0.15) << word.Text;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"MMM", "ROTATED", "WORDS"}));  // MMM stands higher
}

// A scanned page, stored turned and shown upright through /Rotate as scanners write it:
// one page-filling image of printed words with the OCR's invisible text laid over them.
// The analysis takes it for a scan, and the text index's word boxes, mapped through the
// render model onto the page image, lie on the words of the image and take in their ink.
TEST_F(PageImageTest, ARotatedScanIsTakenForAScanAndItsWordBoxesLandOnItsWords) {
  tarnwick::testing::ScopedEnv path("PATH", (tmp_ / "empty").string());  // JPEG, no WebP
  PageSpec printed;
  printed.runs = {TextRun{"SCANNED", 72, 640, 48}, TextRun{"PAGE WORDS", 72, 420, 40}, TextRun{"MMM", 330, 140, 60}};
  // Bold strokes put more ink into each box, and the threshold below is 0.3 where the test with
  // the regular face asks for 0.15.
  for (auto& r : printed.runs) r.font = "Helvetica-Bold";
  for (int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE("/Rotate " + std::to_string(rotate));
    // A resource name and file of its own for each rotation keep one turn's stored pages out of
    // the next.
    const std::string res = "scan" + std::to_string(rotate);
    const auto pdf = tarnwick::testing::WritePDF(
        tmp_ / (res + ".pdf"), tarnwick::testing::MakeRawPDF({tarnwick::testing::ScannedPage(printed, 2, rotate)}));

    auto a = engine_->AnalyzePage(res, pdf, 1);
    ASSERT_TRUE(a) << a.error().text();
    // The shown size is the same for all four rotations, including 90 and 270, where the stored
    // page lies on its side.
    EXPECT_EQ(a->PageWidth, 612);
    EXPECT_EQ(a->PageHeight, 792);
    EXPECT_NEAR(a->Stats.ImageCoverage, 1, 0.01);
    EXPECT_TRUE(a->Stats.IsNearFullPageImage);
    // The OCR's invisible text counts as native text, so a page can be a near full-page image and
    // have native text at once.
    EXPECT_TRUE(a->Stats.HasNativeText);

    auto meta = index_->EnsureDocument(bg_, res, pdf);
    ASSERT_TRUE(meta) << meta.error().text();
    ASSERT_TRUE(index_->ProcessPage(bg_, res, pdf, meta->PDFHash, 1));
    auto m = svc_->BuildPageRenderModel(bg_, res, pdf, 1, 0, "/img/1");
    ASSERT_FALSE(m.Err) << m.Err->text();
    EXPECT_EQ(m.Model.PageWidth, 612);
    EXPECT_EQ(m.Model.PageHeight, 792);
    EXPECT_NEAR(m.Model.Transform.PdfToImageScaleX, m.Model.Transform.PdfToImageScaleY, 0.01);
    auto img = svc_->GetCachedPageImage(bg_, res, pdf, 1, 0);
    ASSERT_FALSE(img.Err);
    ASSERT_EQ(img.Image.ContentType, "image/jpeg");
    const GreyImage grey = decodeJPEG(tarnwick::testing::ReadFile(img.Image.Path));
    ASSERT_EQ(grey.w, img.Image.Width);
    ASSERT_EQ(grey.h, img.Image.Height);

    auto text = index_->ReadPageTextIndex(bg_, res, pdf, 1);
    ASSERT_FALSE(text.err) << text.err->text();
    std::vector<std::string> words;
    // One flag per pixel of the image. Marking pixels, where adding up the boxes would not do,
    // keeps ink that lies under two overlapping boxes from counting twice.
    std::vector<bool> boxed(grey.px.size());
    for (const auto& word : text.index.Words) {
      words.push_back(word.Text);
      const PixelBox b = pixelsOf(word, m.Model, grey);
      // Once the corners are in order, the clamping in pixelsOf puts every pixel of the box inside
      // the image, and the loops below can write to boxed without a check of their own.
      ASSERT_TRUE(b.x1 <= b.x2 && b.y1 <= b.y2) << word.Text << " lies off the image";
      EXPECT_GT(darkShare(grey, b), 0.3) << word.Text << " at " << b.x1 << "," << b.y1;
      for (int y = b.y1; y <= b.y2; ++y) {
        for (int x = b.x1; x <= b.x2; ++x) boxed[static_cast<std::size_t>(y) * grey.w + x] = true;
      }
    }
    // Sorted so that the comparison is about which words were found and not about their reading
    // order. The run "PAGE WORDS" is indexed as two words.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<std::string>{"MMM", "PAGE", "SCANNED", "WORDS"}));
    // The image's ink is the words': nearly all of it lies inside their boxes.
    std::size_t ink = 0, inside = 0;
    // The dark share above shows that the boxes hold ink; this pass shows the reverse, that little
    // ink is left outside them. Boxes that were too small could pass the first check but not this
    // one.
    for (int y = 0; y < grey.h; ++y) {
      for (int x = 0; x < grey.w; ++x) {
        if (!dark(grey, x, y)) continue;
        ++ink;
        inside += boxed[static_cast<std::size_t>(y) * grey.w + x];
      }
    }
    // A blank image would otherwise lead to a division by zero below.
    ASSERT_GT(ink, 0u);
    EXPECT_GT(static_cast<double>(inside) / ink, 0.95) << inside << " of " << ink << " dark pixels in word boxes";
  }
}

TEST(PageImageWidth, NormalisedAndClamped) {
  // Neither engine nor index is needed, as nothing here renders or opens a document. The zeros and
  // the empty version are replaced by the defaults checked next.
  auto svc = NewService(std::shared_ptr<Engine>(), std::shared_ptr<pdfindex::DocumentIndex>(), {0, "", 0});
  EXPECT_EQ(svc->config().DPI, 180);
  EXPECT_EQ(svc->config().RendererVersion, "pdfium-v1");
  EXPECT_EQ(svc->queue().maxConcurrent(), 2);
  // Zero and negative widths mean the default of 1530. Others are held between 480 and 3600, so
  // 100 becomes 480 and 5000 becomes 3600, with both limits themselves allowed.
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 1530}, {-5, 1530}, {100, 480}, {480, 480}, {700, 700},
                                                         {3600, 3600}, {5000, 3600}}) {
    EXPECT_EQ(svc->normalizePageImageWidth(in), out) << in;
  }
  // The type is trimmed and lower-cased before it is compared. One that is not recognised, such as
  // GIF, is taken as JPEG.
  EXPECT_EQ(normalizeImageContentType(" IMAGE/PNG "), "image/png");
  EXPECT_EQ(normalizeImageContentType("image/webp"), "image/webp");
  EXPECT_EQ(normalizeImageContentType("image/gif"), "image/jpeg");
}

// ---- callers sharing one render ----

// Each PDF's hash is its file name's first letter, 64 times, unless the test sets one.
class FixedIndex : public pdfindex::DocumentIndex {
 public:
  // Only the file name matters, so the file need not exist: x.pdf gives 64 times "x" and y.pdf 64
  // times "y". Two names with different first letters therefore count as two PDFs.
  core::Result<pdfindex::Meta> EnsureDocument(const core::Context&, const std::string&, const fs::path& file) override {
    pdfindex::Meta m;
    std::lock_guard lock(mu);
    m.PDFHash = hash.empty() ? std::string(64, file.filename().string().front()) : hash;
    return m;
  }
  // From here on every file gets this hash, which makes an unchanged file look like another
  // document.
  void SetHash(std::string h) {
    std::lock_guard lock(mu);
    hash = std::move(h);
  }
  std::mutex mu;
  std::string hash;  // guarded by mu
  pdfindex::PageTextIndexRead ReadPageTextIndex(const core::Context&, const std::string&, const fs::path&,
                                                int) override {
    return {};
  }
};

// Renders wait until the test opens the gate.
class GatedEngine : public Engine {
 public:
  // The call is counted before the wait, so a caller of WaitCalls knows that the render is inside
  // the engine and holding its slot. Once the gate is open it stays open, and later renders pass
  // straight through.
  core::Result<RenderedPagePtr> RenderPage(const std::string&, const fs::path&, int, int width) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    auto p = std::make_shared<RenderedPage>();
    p->ContentType = "image/jpeg";
    p->Bytes = "jpeg bytes";
    p->Width = width;
    p->Height = 100;
    p->PointToPixelRatio = 2.5;
    return RenderedPagePtr(p);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Gives up after five seconds and answers false, so a render that never starts fails the test
  // and does not hang it.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // guarded by mu
  bool open = false;
};

// Runs the service over the gated engine and fixed hashes, which lets a test decide which callers
// are waiting when a render ends.
class SharedRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_ / "data");
    svc_ = NewService(engine_, std::make_shared<FixedIndex>(), {180, "pdfium-v1", 2});
  }
  void TearDown() override {
    // The gate opens before the service is dropped, since a render still waiting at it would never
    // return. This matters when an assertion has ended a test early.
    engine_->Open();
    svc_.reset();
    filesys::SetDataDirForTest({});
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  tarnwick::testing::TempDir tmp_;
  // With no encoder to be found, the engine's placeholder bytes are stored as a JPEG and are not
  // handed to a program that would try to read them.
  tarnwick::testing::ScopedEnv path_{"PATH", std::string("/nonexistent")};
  std::shared_ptr<GatedEngine> engine_ = std::make_shared<GatedEngine>();
  std::shared_ptr<Service> svc_;
};

TEST_F(SharedRenderTest, TheFirstCallerGoingAwayCostsTheOthersNothing) {
  const fs::path pdf = tmp_ / "x.pdf";
  core::Context first = core::Context::Background().WithCancel();
  core::Context second = core::Context::Background().WithCancel();
  PageImageResult r1, r2;
  std::thread t1([&] { r1 = svc_->GetCachedPageImage(first, "x", pdf, 5, 0); });
  // Waiting for the engine makes sure that the first caller started the render and that the second
  // one comes upon it already running.
  ASSERT_TRUE(engine_->WaitCalls(1));
  std::thread t2([&] { r2 = svc_->GetCachedPageImageWithOptions(second, "x", pdf, 5, 0, -100); });
  std::this_thread::sleep_for(50ms);  // the second caller has joined the render
  first.Cancel();
  t1.join();
  ASSERT_TRUE(r1.Err);
  EXPECT_EQ(r1.Err->text(), "context canceled");
  engine_->Open();
  t2.join();
  ASSERT_FALSE(r2.Err) << r2.Err->text();
  EXPECT_EQ(r2.Image.ContentType, "image/jpeg");
  EXPECT_TRUE(fs::exists(r2.Image.Path));
  // A single call shows that the first caller's leaving neither stopped the render nor made the
  // second caller start another.
  EXPECT_EQ(engine_->calls, 1);
  // A later caller reads the stored image.
  auto r3 = svc_->GetCachedPageImage(core::Context::Background(), "x", pdf, 5, 0);
  EXPECT_EQ(r3.Image.Path, r2.Image.Path);
  EXPECT_EQ(engine_->calls, 1);
}

TEST_F(SharedRenderTest, AJoinerGoingAwayGetsItsOwnErrorAndTheRenderIsStored) {
  const fs::path pdf = tmp_ / "x.pdf";
  core::Context joiner = core::Context::Background().WithCancel();
  PageImageResult r1, r2;
  std::thread t1([&] { r1 = svc_->GetCachedPageImage(core::Context::Background(), "x", pdf, 2, 0); });
  ASSERT_TRUE(engine_->WaitCalls(1));
  std::thread t2([&] { r2 = svc_->GetCachedPageImage(joiner, "x", pdf, 2, 0); });
  std::this_thread::sleep_for(50ms);
  joiner.Cancel(core::MakeError("deadline passed", std::string(core::kDeadline)));
  // Joined while the gate is still shut: the joiner gets its answer without waiting for the render
  // to end.
  t2.join();
  ASSERT_TRUE(r2.Err);
  EXPECT_EQ(r2.Err->text(), "deadline passed");
  engine_->Open();
  t1.join();
  ASSERT_FALSE(r1.Err);
  EXPECT_TRUE(fs::exists(r1.Image.Path));
}

TEST_F(SharedRenderTest, WhenEveryCallerHasGoneTheRenderIsCancelled) {
  const fs::path pdf = tmp_ / "x.pdf";
  const fs::path other = tmp_ / "y.pdf";
  // Two renders fill the slots; the third waits, and its only caller leaves.
  std::vector<std::thread> fill;
  // The two renders come from different PDFs because the queue gives the ordinary renders of one
  // PDF a single slot. Two pages of x.pdf would leave the second slot empty.
  for (int p : {1, 2}) {
    fill.emplace_back([&, p] { svc_->GetCachedPageImage(core::Context::Background(), "x", p == 1 ? pdf : other, p, 0); });
  }
  ASSERT_TRUE(engine_->WaitCalls(2));
  core::Context only = core::Context::Background().WithCancel();
  PageImageResult r;
  std::thread t([&] { r = svc_->GetCachedPageImage(only, "x", pdf, 3, 0); });
  // Polls for about a second at most until the third render has reached the queue. Cancelling
  // earlier could find nothing waiting there.
  for (int i = 0; i < 500 && svc_->queue().PendingCount() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(svc_->queue().PendingCount(), 1);
  only.Cancel();
  t.join();
  EXPECT_TRUE(r.Err);
  // The caller may get its answer before the job has left the queue, so the count is given time to
  // fall.
  for (int i = 0; i < 500 && svc_->queue().PendingCount() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(svc_->queue().PendingCount(), 0);
  engine_->Open();
  for (auto& f : fill) f.join();
  // Still the two renders that filled the slots: page 3 never reached the engine, even after the
  // gate was opened.
  EXPECT_EQ(engine_->calls, 2);
}

TEST_F(SharedRenderTest, AnUrgentJoinerMakesTheWaitingRenderUrgent) {
  const fs::path pdf = tmp_ / "x.pdf";
  const fs::path other = tmp_ / "y.pdf";
  std::vector<std::thread> callers;
  for (int p : {1, 2}) {
    callers.emplace_back(
        [&, p] { svc_->GetCachedPageImage(core::Context::Background(), "x", p == 1 ? pdf : other, p, 0); });
  }
  ASSERT_TRUE(engine_->WaitCalls(2));
  callers.emplace_back([&] { svc_->GetCachedPageImage(core::Context::Background(), "x", pdf, 3, 0); });
  for (int i = 0; i < 500 && svc_->queue().PendingCount() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(svc_->queue().PendingCount(), 1);
  // Same PDF, page and width as the waiting request, so this caller joins that render and brings
  // its priority of -100 along.
  callers.emplace_back(
      [&] { svc_->GetCachedPageImageWithOptions(core::Context::Background(), "x", pdf, 3, 0, -100); });
  // One job for page 3, now in the urgent slot.
  EXPECT_TRUE(engine_->WaitCalls(3));
  EXPECT_EQ(svc_->queue().PendingCount(), 0);
  // Two ordinary renders and the urgent one. The gate is still shut, so page 3 cannot have taken
  // over a slot that had become free.
  EXPECT_EQ(svc_->queue().RunningCount(), 3);
  engine_->Open();
  for (auto& c : callers) c.join();
  // Four callers, three renders: the two requests for page 3 shared one.
  EXPECT_EQ(engine_->calls, 3);
}

// ---- renders that failed ----

// Fails every render with the error it is given, after a while.
class FailingEngine : public Engine {
 public:
  // The wait comes before the lock is taken, so Calls can be asked while a render is under way.
  // The count goes up at the end of the wait, so here a counted call is one about to fail, unlike
  // in GatedEngine.
  core::Result<RenderedPagePtr> RenderPage(const std::string&, const fs::path&, int, int) override {
    std::this_thread::sleep_for(slow);
    std::lock_guard lock(mu);
    ++calls;
    return core::Fail(error);
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::chrono::milliseconds slow{0};
  std::mutex mu;
  core::Error error;  // guarded by mu
  int calls = 0;      // guarded by mu
};

class FailedRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_ / "data");
    svc_ = NewService(engine_, index_, {180, "pdfium-v1", 2});
    // A real file is needed because a remembered failure is tied to the state of the file on disk.
    tarnwick::testing::WriteFile(pdf_, "first version");
  }
  void TearDown() override {
    svc_.reset();
    filesys::SetDataDirForTest({});
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  // The page's error and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> Get(int page, int width = 0) {
    // The time taken is what separates a remembered failure from a fresh one when the engine is
    // made slow.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = svc_->GetCachedPageImage(core::Context::Background(), "x", pdf_, page, width);
    return {r.Err ? r.Err->text() : "rendered", std::chrono::steady_clock::now() - t0};
  }
  tarnwick::testing::TempDir tmp_;
  tarnwick::testing::ScopedEnv path_{"PATH", std::string("/nonexistent")};
  std::shared_ptr<FailingEngine> engine_ = std::make_shared<FailingEngine>();
  std::shared_ptr<FixedIndex> index_ = std::make_shared<FixedIndex>();
  std::shared_ptr<Service> svc_;
  // Built from tmp_, so it has to stay declared after it.
  const fs::path pdf_ = tmp_ / "x.pdf";
};

TEST_F(FailedRenderTest, AFailedPageIsAnsweredAtOnceUntilItsSourceChanges) {
  engine_->error = core::MakeError("pdf engine did not answer within 120 s and was stopped", "pdf_engine_failed");
  engine_->slow = 400ms;
  // The viewer gives up before the render fails; the failure is still remembered.
  core::Context gone = core::Context::Background().WithCancel();
  std::thread t([&] { svc_->GetCachedPageImage(gone, "x", pdf_, 4, 0); });
  // The caller leaves about 100 ms into a render of 400 ms, well before its failure is known.
  std::this_thread::sleep_for(100ms);
  gone.Cancel();
  t.join();
  for (int i = 0; i < 500 && engine_->Calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(engine_->Calls(), 1);
  std::this_thread::sleep_for(50ms);  // the job has gone through its ending

  auto [err, took] = Get(4);
  EXPECT_EQ(err, "pdf engine did not answer within 120 s and was stopped");
  // The limit lies between an answer from memory, which is nearly immediate, and a render, which
  // takes at least 400 ms.
  EXPECT_LT(took, 200ms) << "the failed page was rendered again";
  EXPECT_EQ(engine_->Calls(), 1);

  // Another width or page is a render of its own; so is the page of a changed file, or
  // of the same file under another hash.
  EXPECT_GE(Get(4, 900).second, 400ms);
  EXPECT_GE(Get(5).second, 400ms);
  // The first failure, then one for the other width and one for page 5.
  EXPECT_EQ(engine_->Calls(), 3);
  std::this_thread::sleep_for(20ms);  // a new modification time
  tarnwick::testing::WriteFile(pdf_, "second version");
  EXPECT_GE(Get(4).second, 400ms);
  // The failure of the changed file is remembered in its turn, under the file's new state.
  EXPECT_LT(Get(4).second, 200ms);
  index_->SetHash(std::string(64, 'b'));
  EXPECT_GE(Get(4).second, 400ms);
  // Two more than before: one for the changed file and one for the new hash. The repeat in between
  // added none.
  EXPECT_EQ(engine_->Calls(), 5);
}

TEST_F(FailedRenderTest, OnlyFailuresOfThePageItselfAreRemembered) {
  struct Case {
    const char* name;
    core::Error error;
    bool remembered;
  };
  const Case cases[] = {
      {"load failure", core::MakeError("load pdf: file not in pdf format or corrupted"), true},
      {"engine crash", core::MakeError("pdf engine crashed (signal 11: Segmentation fault)", "pdf_engine_failed"), true},
      {"no engine free", core::MakeError("no pdf engine became free in time", std::string(pdfium::kEngineUnavailableCode)),
       false},
  };
  // A page of its own for each case, so that a failure remembered in one cannot answer for the
  // next.
  int page = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the requests below. RenderPage takes the same mutex,
      // and holding it here would leave the request waiting for ever.
      std::lock_guard lock(engine_->mu);
      engine_->error = c.error;
    }
    const int before = engine_->Calls();
    EXPECT_EQ(Get(page).first, c.error.text());
    EXPECT_EQ(Get(page).first, c.error.text());
    // Two requests were made. If the failure is remembered, the second is answered from memory and
    // the engine is called once; if not, it is called twice. Having no engine free says nothing
    // about the page, so that failure must be tried again.
    EXPECT_EQ(engine_->Calls() - before, c.remembered ? 1 : 2);
    ++page;
  }
}

TEST(FailedRenders, ForgottenAfterTheirTimeAndBeyondTheirBound) {
  using Clock = std::chrono::steady_clock;
  // Failures are kept for five minutes, and at most two of them at a time. The time is passed in
  // with each call, so the test can move it forward without waiting.
  FailedRenders memory(std::chrono::minutes(5), 2);
  const auto t0 = Clock::now();
  // The two states differ in their last number alone, which is enough to make them different files
  // to the memory.
  const core::FileIdentity v1{1, 2, 3, 4, 5}, v2{1, 2, 3, 4, 6};
  memory.Remember("p1", v1, core::MakeError("one"), t0);
  ASSERT_TRUE(memory.Find("p1", v1, t0 + std::chrono::minutes(4)));
  EXPECT_EQ(memory.Find("p1", v1, t0)->text(), "one");
  EXPECT_FALSE(memory.Find("p1", v2, t0)) << "another state of the file";
  EXPECT_FALSE(memory.Find("p1", std::nullopt, t0)) << "a file that is gone";
  // The limit itself is already too late: four minutes still finds the failure, exactly five does
  // not.
  EXPECT_FALSE(memory.Find("p1", v1, t0 + std::chrono::minutes(5))) << "remembered for five minutes";
  // Stored again so that what follows does not depend on whether the expired lookup removed the
  // entry.
  memory.Remember("p1", v1, core::MakeError("one"), t0);
  memory.Remember("p2", v1, core::MakeError("two"), t0 + std::chrono::seconds(1));
  memory.Remember("p3", v1, core::MakeError("three"), t0 + std::chrono::seconds(2));
  EXPECT_EQ(memory.Size(), 2u);
  // The third entry went over the bound of two, and p1, stored at t0, was the oldest. Three
  // seconds are far short of five minutes, so it is the bound and not the age that removed it.
  EXPECT_FALSE(memory.Find("p1", v1, t0 + std::chrono::seconds(3))) << "the oldest made room";
  EXPECT_TRUE(memory.Find("p2", v1, t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(memory.Find("p3", v1, t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace tarnwick::pdfrender
