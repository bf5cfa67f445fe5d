// Rotated pages (/Rotate) over the real engine: a rotated scan is still one page-filling
// image, and the character boxes of a rotated text page lie on the drawn glyphs of the
// page's image; the engine's line-end hyphen mark reads as a hyphen.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "engine_fixture.h"
#include "pdfium/pdfium_api.h"

namespace tarnwick::pdfium::testing {
namespace {

using tarnwick::testing::ImageXObject;
using tarnwick::testing::RawPage;

// Checks that a page's rotation reaches the analysis, the text boxes and the drawn image alike.
// The scan test looks at the turned page size and coverage. The glyph test takes boxes from
// GetPageText and pixels from RenderPage at one width, then uses darkestIn to look for ink under
// each box, so a rotation applied to just one of the two shows up as white paper. The hyphen test
// compares the library's own character codes with the text the service returns.
class RotatedPageTest : public EngineTest {};

TEST_F(RotatedPageTest, ARotatedScanIsOnePageFillingImage) {
  for (int rotate : {90, 180, 270}) {
    RawPage scan;
    // Degrees here; PageSpec in the glyph test takes quarter turns instead.
    scan.rotate = rotate;
    // Content is written for the unrotated 612 × 792 page, so the same matrix fills it at each
    // rotation.
    scan.content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
    scan.xobjects = {{"Im0", ImageXObject(20, 30)}};
    const auto pdf = tarnwick::testing::WritePDF(tmp_ / ("scan" + std::to_string(rotate) + ".pdf"),
                                                 tarnwick::testing::MakeRawPDF({scan}));
    auto a = svc_->AnalyzePage("scan" + std::to_string(rotate), pdf, 1);
    ASSERT_TRUE(a) << a.error().text();
    // A quarter turn either way swaps the sides; a half turn keeps them.
    EXPECT_EQ(a->PageWidth, rotate == 180 ? 612 : 792) << rotate;
    EXPECT_NEAR(a->Stats.ImageCoverage, 1, 1e-6) << rotate;
    EXPECT_TRUE(a->Stats.IsNearFullPageImage) << rotate;
  }
}

// The darkest grey (0..255) of the image inside a box of points (y up), drawn at `ratio`
// pixels per point on a page `page_h` points tall.
int darkestIn(const std::vector<unsigned char>& grey, int w, int h, double ratio, double page_h,
              const std::array<double, 4>& box) {
  const int x1 = std::max(0, static_cast<int>(box[0] * ratio)), x2 = std::min(w - 1, static_cast<int>(box[2] * ratio));
  // Image rows count down from the top while points count up, so the box's upper edge gives the
  // first row: on a page 792 high at ratio 1, y 712 becomes row 80.
  const int y1 = std::max(0, static_cast<int>((page_h - box[3]) * ratio));
  const int y2 = std::min(h - 1, static_cast<int>((page_h - box[1]) * ratio));
  int darkest = 255;
  // Both ends are included, so a box thinner than a pixel still reads one. A box wholly outside
  // the image reads nothing and gives 255, which fails as missing ink.
  for (int y = y1; y <= y2; ++y) {
    for (int x = x1; x <= x2; ++x) darkest = std::min<int>(darkest, grey[static_cast<std::size_t>(y) * w + x]);
  }
  return darkest;
}

TEST_F(RotatedPageTest, CharacterBoxesOfARotatedPageLieOnItsDrawnGlyphs) {
  for (int turns : {0, 1, 2, 3}) {
    tarnwick::testing::PageSpec spec;
    spec.rotate = turns;
    spec.runs = {TextRun{"HELLO WORLD", 72, 600, 36}, TextRun{"MMMM", 300, 100, 48}};
    const auto pdf = tarnwick::testing::WritePDF(tmp_ / ("text" + std::to_string(turns) + ".pdf"),
                                                 tarnwick::testing::MakePDF({spec}));
    const std::string res = "rot" + std::to_string(turns);
    auto text = svc_->GetPageText(res, pdf, 1, 800);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(text->Width, turns % 2 ? 792 : 612);
    auto page = svc_->RenderPage(res, pdf, 1, 800);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ((*page)->ContentType, "image/jpeg");
    EXPECT_NEAR(text->PointToPixelRatio, (*page)->PointToPixelRatio, 1e-9);
    tjhandle tj = tjInitDecompress();
    const int w = (*page)->Width, h = (*page)->Height;
    std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h);
    const int rc = tjDecompress2(tj, reinterpret_cast<const unsigned char*>((*page)->Bytes.data()),
                                 (*page)->Bytes.size(), grey.data(), w, w, h, TJPF_GRAY, 0);
    // Released before the assertion, which returns from the test when it fails.
    tjDestroy(tj);
    ASSERT_EQ(rc, 0);
    int glyphs = 0;
    for (const auto& r : text->Rects) {
      // Spaces and generated characters leave no ink, so they cannot be looked for in the image.
      if (r.IsGenerated || r.Text == " " || r.Text.empty() || !r.BBox) continue;
      ++glyphs;
      const auto& b = *r.BBox;
      // Boxes are in the frame of the turned page: for odd turns x may go up to 792 and y up to
      // 612.
      EXPECT_TRUE(b[0] >= 0 && b[2] <= text->Width && b[1] >= 0 && b[3] <= text->Height) << turns << " " << r.Text;
      // Paper is near 255 and text near 0; 96 leaves room for soft edges and JPEG noise.
      EXPECT_LT(darkestIn(grey, w, h, (*page)->PointToPixelRatio, text->Height, b), 96)
          << "quarter turns " << turns << ": no ink under " << r.Text << " at " << b[0] << "," << b[1];
    }
    // Ten letters of HELLO WORLD and four of MMMM. Without this count the loop could skip
    // everything and still pass.
    EXPECT_EQ(glyphs, 14) << turns;
  }
}

TEST_F(RotatedPageTest, TheLineEndHyphenMarkReadsAsAHyphen) {
  tarnwick::testing::PageSpec spec;
  spec.runs = {TextRun{"infor-", 72, 700, 12}, TextRun{"mation", 72, 680, 12}};
  // Kept in a variable because FPDF_LoadMemDocument reads from this buffer until the document is
  // closed.
  const std::string bytes = tarnwick::testing::MakePDF({spec});
  const auto pdf = tarnwick::testing::WritePDF(tmp_ / "hyphen.pdf", bytes);
  {
    // The library itself reports that hyphen as U+0002.
    const PdfiumApi& api = **LoadPdfium();
    FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    ASSERT_TRUE(doc);
    // The library counts pages from 0, the service from 1.
    FPDF_PAGE p = api.FPDF_LoadPage(doc, 0);
    FPDF_TEXTPAGE t = api.FPDFText_LoadPage(p);
    int marks = 0;
    for (int i = 0, n = api.FPDFText_CountChars(t); i < n; ++i) marks += api.FPDFText_GetUnicode(t, i) == 2;
    // Closed in reverse order of opening: text page, page, document.
    api.FPDFText_ClosePage(t);
    api.FPDF_ClosePage(p);
    api.FPDF_CloseDocument(doc);
    // Establishes that the mark occurs in this PDF; otherwise the checks for its absence below
    // would prove nothing.
    EXPECT_EQ(marks, 1);
  }
  auto text = svc_->GetPageText("hyphen", pdf, 1, 0);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->Text.find('\x02'), std::string::npos);
  EXPECT_NE(text->Text.find("infor-"), std::string::npos) << text->Text;
  // The character list is checked apart from the joined text, since both must carry the replaced
  // hyphen.
  for (const auto& r : text->Rects) EXPECT_NE(r.Text, "\x02");
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
