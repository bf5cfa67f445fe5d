// Page-object analysis: the region rules from tables, then real pages drawn from raw
// content (a scan, images inside forms, paths, annotations) through the engine
// processes, and the analysis cache.
#include <gtest/gtest.h>

#include <fstream>

#include "pdfium/engine_fixture.h"
#include "pdfium/page_analysis.h"

namespace tarnwick::pdfium::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FormXObject;
using tarnwick::testing::ImageXObject;
using tarnwick::testing::RawPage;

// Drives page analysis at two levels. Hand-built RawPageObjects go through
// populatePDFPageObjectAnalysis and then finishPageStats with no engine, which pins the clipping,
// counting and nesting rules. Generated PDFs then go through svc_->AnalyzePage, so the same rules
// are seen on objects the engine reports itself. The last test edits the cache file between calls,
// which works because the file's path follows from the SourceKey of the first answer and the page
// number.
TEST(PageRegionRules, NormaliseAreaCoverageRounding) {
  PageRegion r{700, 900, -10, 100};
  r.Kind = "image";
  const PageRegion n = normalizePageRegion(r, 612, 792);
  // Corners are put in order, then cut to the page: x 700 and -10 become -10..700 and then 0..612,
  // y 900 and 100 become 100..900 and then 100..792.
  EXPECT_EQ((std::vector<double>{n.X1, n.Y1, n.X2, n.Y2}), (std::vector<double>{0, 100, 612, 792}));
  EXPECT_EQ(n.Kind, "image");
  // Here x runs backwards from 5 to 1; the area is 0, not -16, so a reversed region cannot lower a
  // coverage sum.
  EXPECT_EQ(regionArea({5, 5, 1, 9}), 0);
  // Overlaps count twice and the sum is capped.
  const std::vector<PageRegion> two_60 = {{0, 0, 60, 100}, {40, 0, 100, 100}};
  // Two boxes of 6000 on a page of 10000 sum to 1.2 although they cover it just once, and the
  // result stops at 1.
  EXPECT_EQ(coverageRatio(two_60, 100, 100), 1);
  EXPECT_EQ(coverageRatio({{0, 0, 10, 12.3456}}, 100, 10), 0.1235);
  // A page without width has no area to divide by, so the ratio is 0.
  EXPECT_EQ(coverageRatio(two_60, 0, 100), 0);
  // Halves round away from zero on both sides.
  EXPECT_EQ(roundFloat(0.00005, 4), 0.0001);
  EXPECT_EQ(roundFloat(-0.00005, 4), -0.0001);
}

TEST(PageObjectAnalysis, FormsImagesDepthAndClipping) {
  RawPageObjects raw;
  raw.Width = 100;
  raw.Height = 100;
  raw.ObjectCount = 5;
  auto obj = [](int type, int index, double l, double b, double r, double t, int children = -1) {
    RawPageObject o;
    o.Type = type;
    o.Index = index;
    o.HasBounds = true;
    o.Left = l, o.Bottom = b, o.Right = r, o.Top = t;
    o.Children = children;
    return o;
  };
  // The list is flat and in depth-first order: a form's Children says how many entries after it
  // belong to it. Entry 3 holds entry 4, which holds the image at 5. Reordering the rows changes
  // the nesting.
  raw.Objects = {
      obj(1, 0, 10, 10, 20, 20),                  // text
      obj(2, 1, -50, -50, 50, 50),                // path, clipped
      obj(2, 2, 200, 200, 300, 300),              // wholly outside: not counted
      obj(5, 3, 0, 0, 100, 100, 1),               // form holding a form holding an image
      obj(5, 0, 0, 0, 100, 100, 1),
      obj(3, 4, 0, 0, 50, 100),
      obj(5, 4, 0, 0, 10, 10, 1),                 // form with only a path: its own region too
      obj(2, 0, 0, 0, 5, 5),
  };
  raw.Objects[5].Pixels = 640 * 480;
  // The first rectangle has its corners reversed and must still count; the second has equal x
  // values and so no width.
  raw.Annotations = {{90, 90, 80, 80}, {5, 5, 5, 50}};
  PageAnalysis a;
  populatePDFPageObjectAnalysis(raw, a);
  finishPageStats(a);
  const PageStats& s = a.Stats;
  // Taken from raw, where it stands for the five top-level entries; the counts per type below also
  // include nested objects, which is why three forms fit beside it.
  EXPECT_EQ(s.ObjectCount, 5);
  EXPECT_EQ(s.TextObjectCount, 1);
  EXPECT_EQ(s.PathObjectCount, 2);
  EXPECT_EQ(s.FormObjectCount, 3);
  EXPECT_EQ(s.ImageObjectCount, 1);
  // An image inside a form counts in both image totals, so the two must not be added together.
  EXPECT_EQ(s.FormImageObjectCount, 1);
  ASSERT_EQ(a.ImageRegions.size(), 1u);
  // Depth is the number of forms around the object: 0 on the page itself, 2 for this image.
  EXPECT_EQ(a.ImageRegions[0].Depth, 2);
  EXPECT_EQ(a.ImageRegions[0].Source, "form");
  EXPECT_EQ(a.ImageRegions[0].Pixels, 640 * 480);
  // The image covers 50 × 100 of 100 × 100. The forms around it fill the page but add nothing to
  // image coverage.
  EXPECT_EQ(s.ImageCoverage, 0.5);
  EXPECT_FALSE(s.IsNearFullPageImage);
  // The clipped path, the path inside the last form, and that form itself.
  ASSERT_EQ(a.VectorRegions.size(), 3u);
  EXPECT_EQ(a.VectorRegions[0].X2, 50);
  // Forms that hold an image, even through another form, give no region here, since the image
  // already stands for them. This one follows the path drawn inside it.
  EXPECT_EQ(a.VectorRegions[2].Kind, "form");
  EXPECT_EQ(a.VectorRegions[2].Confidence, 0.65);
  ASSERT_EQ(a.AnnotationRegions.size(), 1u);  // the flat one has no area
  EXPECT_EQ(a.AnnotationRegions[0].X1, 80);
  const auto j = ToJSON(a);
  EXPECT_EQ(j["imageRegions"][0]["kind"], "image");
  // The text object has depth 0 and index 0, and zeros are left out of the JSON, so a reader must
  // take a missing key as 0.
  EXPECT_FALSE(j["textRects"][0].contains("depth"));
  EXPECT_FALSE(j["textRects"][0].contains("objectIndex"));
}

TEST(PageObjectAnalysis, FormsNestedBeyondEightAreIgnored) {
  RawPageObjects raw;
  raw.Width = raw.Height = 100;
  for (int d = 0; d <= 9; ++d) {
    RawPageObject f;
    f.Type = 5;
    f.HasBounds = true;
    f.Right = f.Top = 100;
    // One child each makes every entry the parent of the next: ten forms at depths 0 to 9, with
    // the image inside the last.
    f.Children = 1;
    raw.Objects.push_back(f);
  }
  RawPageObject img;
  img.Type = 3;
  img.HasBounds = true;
  img.Right = img.Top = 100;
  raw.Objects.push_back(img);
  PageAnalysis a;
  populatePDFPageObjectAnalysis(raw, a);
  EXPECT_EQ(a.Stats.FormObjectCount, 9);  // depths 0 … 8
  // The image sits below the form at depth 9, which is dropped together with its contents.
  EXPECT_EQ(a.Stats.ImageObjectCount, 0);
}

class AnalyzeTest : public EngineTest {
 protected:
  fs::path Raw(const std::string& name, std::vector<RawPage> pages) {
    return tarnwick::testing::WritePDF(tmp_ / name, tarnwick::testing::MakeRawPDF(pages));
  }
};

TEST_F(AnalyzeTest, AScannedPageIsOnePageFillingImage) {
  RawPage scan;
  // An image is drawn into the unit square, so this matrix stretches it over the whole 612 × 792
  // page.
  scan.content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  scan.xobjects = {{"Im0", ImageXObject(20, 30)}};
  const fs::path pdf = Raw("scan.pdf", {scan});
  auto a = svc_->AnalyzePage("scan", pdf, 1);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->PageWidth, 612);
  EXPECT_EQ(a->Stats.ImageCoverage, 1);
  EXPECT_TRUE(a->Stats.IsNearFullPageImage);
  EXPECT_EQ(a->Stats.ImageObjectCount, 1);
  EXPECT_EQ(a->Stats.ObjectCount, 1);
  EXPECT_FALSE(a->Stats.HasNativeText);
  ASSERT_EQ(a->ImageRegions.size(), 1u);
  // Source pixels, 20 × 30, not the size at which the image is drawn.
  EXPECT_EQ(a->ImageRegions[0].Pixels, 600);
  EXPECT_TRUE(a->TextRects.empty());
  EXPECT_EQ(a->SchemaVersion, 1);
  EXPECT_EQ(a->CacheVersion, "v4");
  const auto j = ToJSON(*a);
  // Empty region lists are written as null, not as [], so readers of the JSON must accept both.
  EXPECT_TRUE(j["vectorRegions"].is_null());
  EXPECT_TRUE(j["annotationRegions"].is_null());
  EXPECT_EQ(j["pageStats"]["vectorCoverage"], 0);
}

TEST_F(AnalyzeTest, ImagesInFormsPathsAnnotationsAndTheTextLayer) {
  RawPage p;
  // Im0 fills a quarter of the page, and Fm0 draws its image 100 points square at its corner,
  // without overlap. The second rectangle, at 900, lies beyond both page sides and must not be
  // counted.
  p.content =
      "q 306 0 0 396 0 0 cm /Im0 Do Q /Fm0 Do /Fm1 Do "
      "0 0 1 rg 400 600 100 100 re f 900 900 50 50 re f "
      "BT /F1 12 Tf 72 720 Td (Hi) Tj ET";
  p.xobjects = {{"Im0", ImageXObject(4, 4)},
                {"Fm0", FormXObject("q 100 0 0 100 306 396 cm /Im1 Do Q", {{"Im1", ImageXObject(2, 2)}})},
                {"Fm1", FormXObject("0 1 0 rg 10 10 20 20 re f")}};
  p.annots = {{100, 100, 200, 150}};
  const fs::path pdf = Raw("mixed.pdf", {p});
  auto a = svc_->AnalyzePage("mixed", pdf, 1);
  ASSERT_TRUE(a) << a.error().text();
  const PageStats& s = a->Stats;
  EXPECT_EQ(s.ImageObjectCount, 2);
  EXPECT_EQ(s.FormImageObjectCount, 1);
  EXPECT_EQ(s.FormObjectCount, 2);
  EXPECT_EQ(s.PathObjectCount, 2);  // the page's path inside the page, the form's path
  ASSERT_EQ(a->ImageRegions.size(), 2u);
  EXPECT_EQ(a->ImageRegions[1].Source, "form");
  EXPECT_EQ(a->ImageRegions[1].Depth, 1);
  int forms = 0;
  for (const auto& r : a->VectorRegions) forms += r.Kind == "form";
  EXPECT_EQ(forms, 1);  // only the form without an image
  ASSERT_EQ(a->AnnotationRegions.size(), 1u);
  EXPECT_EQ(a->AnnotationRegions[0].Source, "pdf-annotation");
  EXPECT_EQ(s.AnnotationCoverage, roundFloat(100.0 * 50 / (612 * 792), 4));
  // A quarter of the page plus 10000 / 484704 gives 0.2706.
  EXPECT_EQ(s.ImageCoverage, roundFloat(0.25 + 10000.0 / (612 * 792), 4));
}

TEST_F(AnalyzeTest, NativeTextAndPageErrors) {
  const fs::path pdf = LetterPDF("text.pdf", 10);
  auto a = svc_->AnalyzePage("text", pdf, 1);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->Stats.HasNativeText);
  EXPECT_EQ(a->Stats.TextObjectCount, 1);
  int chars = 0;
  // TextRects can hold rectangles of text objects too, as the table test shows, so the characters
  // are picked out by their source.
  for (const auto& r : a->TextRects) chars += r.Source == "text-layer";
  EXPECT_EQ(chars, 6);  // one per character of "Page 1"
  auto zero = svc_->AnalyzePage("text", pdf, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "pageNumber must be >= 1");
  auto far = svc_->AnalyzePage("text", pdf, 11);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "page 11 out of range");
}

TEST_F(AnalyzeTest, TheCacheServesItsOwnPageAndRecomputesAnythingElse) {
  const fs::path pdf = LetterPDF("c.pdf");
  auto first = svc_->AnalyzePage("c", pdf, 1);
  ASSERT_TRUE(first);
  const fs::path file = pageAnalysisCachePath(first->SourceKey, 1);
  ASSERT_TRUE(fs::exists(file));
  auto hit = svc_->AnalyzePage("c", pdf, 1);
  // An unchanged CachedAt shows that the answer came from the file and was not computed again.
  EXPECT_EQ(hit->CachedAt, first->CachedAt);
  const std::vector<std::pair<const char*, core::Json>> edits = {
      {"cacheVersion", "v3"}, {"sourceKey", "other"}, {"pageNumber", 2}, {"pageWidth", 0}};
  // Each round spoils one field of a good entry. The AnalyzePage call in the round writes a good
  // file again, and the next round starts from that.
  for (const auto& [key, value] : edits) {
    SCOPED_TRACE(key);
    core::Json j = core::Json::parse(std::ifstream(file));
    j[key] = value;
    // A marker: if the spoiled entry were served, the answer would carry this text.
    j["cachedAt"] = "stale";
    tarnwick::testing::WriteFile(file, j.dump());
    auto again = svc_->AnalyzePage("c", pdf, 1);
    ASSERT_TRUE(again);
    EXPECT_NE(again->CachedAt, "stale");
    EXPECT_EQ(core::Json::parse(std::ifstream(file))["cacheVersion"], "v4");
  }
  // JSON cut off in the middle counts as a miss, not as an error for the caller.
  tarnwick::testing::WriteFile(file, "{\"cacheVersion\":");
  EXPECT_TRUE(svc_->AnalyzePage("c", pdf, 1));
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
