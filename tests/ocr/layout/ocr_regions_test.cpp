// The two coordinate spaces of the page layout and the tagging of recognised items with
// the layout region they fall into.
#include <gtest/gtest.h>

#include "ocr/layout/layout_test_util.h"
#include "ocr/layout/ocr_regions.h"

namespace tarnwick::ocr {
namespace {

using pdfindex::BBox;
using pdfindex::LayoutAnalysis;
using pdfindex::LayoutRegion;
using pdfindex::TextItem;
using testing::Record;

// Puts the same crop into ImageRect and Crop. The default width of 30 is what the tagging test
// looks for to see that an item took over its region's crop; a test that needs the two to differ
// overwrites one afterwards.
LayoutRegion Region(std::string id, std::string column, std::string kind, BBox box,
                    pdfindex::CropOffset crop = {1, 2, 30, 40}) {
  LayoutRegion r;
  r.ID = std::move(id);
  r.ColumnID = std::move(column);
  r.Kind = std::move(kind);
  r.Box = box;
  r.ImageRect = crop;
  r.Crop = crop;
  return r;
}

TextItem Item(BBox box) {
  TextItem t;
  t.Text = "x";
  t.Box = box;
  return t;
}

// Image y runs down from the top and page y runs up from the bottom, so the mapping scales both
// axes and turns y over. For the upper left quarter, x 700 of 1400 px gives 306 of 612, and y 700
// gives 792 - 396 = 396 as the lower edge. Sizes of zero and empty rectangles give a zero box
// instead of a division by zero.
TEST(OCRRegions, ImageToPageMappingFlipsY) {
  struct Case {
    imageRect rect;
    double pw, ph;
    int iw, ih;
    BBox want;
  } cases[] = {
      {{0, 0, 700, 700}, 612, 792, 1400, 1400, {0, 396, 306, 792}},      // the upper left quarter
      {{700, 700, 1400, 1400}, 612, 792, 1400, 1400, {306, 0, 612, 396}}, // the lower right one
      {{0, 0, 1400, 1400}, 612, 792, 1400, 1400, {0, 0, 612, 792}},
      {{-50, -50, 2000, 2000}, 612, 792, 1400, 1400, {0, 0, 612, 792}},   // clamped to the page
      {{0, 0, 700, 700}, 612, 792, 0, 1400, {0, 0, 0, 0}},                // no image width
      {{0, 0, 700, 700}, 0, 792, 1400, 1400, {0, 0, 0, 0}},
      {{10, 10, 10, 50}, 612, 792, 1400, 1400, {0, 0, 0, 0}},             // empty rectangle
  };
  for (const auto& c : cases) {
    const BBox got = pdfOCRImageRectToPageRect(c.rect, c.pw, c.ph, c.iw, c.ih);
    // The index in the message tells which edge is off: 0 left, 1 bottom, 2 right, 3 top.
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.rect.MinX << "," << c.rect.MinY << " #" << i;
  }
  // Back again: the page box read in image pixels gives the rectangle.
  const imageRect r{123, 456, 789, 1011};
  // The rectangle lies wholly inside the picture, since a clamped one could not be read back, and
  // the two axes have different scales, so mixing them up would show.
  const BBox b = pdfOCRImageRectToPageRect(r, 612, 792, 1000, 1400);
  EXPECT_NEAR(b[0] / 612 * 1000, r.MinX, 1e-9);
  EXPECT_NEAR(b[2] / 612 * 1000, r.MaxX, 1e-9);
  // The y edges change places: the upper page edge b[3] comes from MinY and the lower one b[1]
  // from MaxY.
  EXPECT_NEAR((792 - b[3]) / 792 * 1400, r.MinY, 1e-9);
  EXPECT_NEAR((792 - b[1]) / 792 * 1400, r.MaxY, 1e-9);
}

TEST(OCRRegions, WholePageRegionAndIds) {
  const pdfOCRRegion page = fullPDFOCRRegion({}, Record(1000, 1400));
  EXPECT_EQ(page.PageRect, (BBox{0, 0, 612, 792}));  // a status without size
  EXPECT_EQ(page.ImageRect, (imageRect{0, 0, 1000, 1400}));
  EXPECT_TRUE(page.FullPage);
  EXPECT_EQ(page.RegionID + "/" + page.ColumnID + "/" + page.Kind, "region-1/column-1/page");
  EXPECT_EQ(page.CropOffset.Width, 1000);

  std::vector<pdfOCRRegion> regions(3);
  // Boxes 5 px wide starting at x 0, 10 and 20, so the crop taken from the third one can be told
  // by its X of 20.
  for (int i = 0; i < 3; ++i) regions[i].ImageRect = {i * 10, 0, i * 10 + 5, 8};
  regions[1].RegionID = "kept";
  regions[1].Kind = "layout-header";
  regions[2].CropOffset = {1, 1, 0, 4};  // no width: taken from the image rectangle
  // Ids come from the position, counted from 1, and only empty fields are filled. The second
  // region keeps its own id and kind but still gets column-2, and the default kind goes to those
  // without one.
  assignPDFOCRRegionIDs(regions, "layout-text");
  EXPECT_EQ(regions[0].RegionID + " " + regions[0].ColumnID + " " + regions[0].Kind, "region-1 column-1 layout-text");
  EXPECT_EQ(regions[1].RegionID + " " + regions[1].ColumnID + " " + regions[1].Kind, "kept column-2 layout-header");
  EXPECT_EQ(regions[2].RegionID + " " + regions[2].ColumnID, "region-3 column-3");
  // X changes from 1 to 20 as well, so more than the missing width is replaced.
  EXPECT_EQ(regions[2].CropOffset.X, 20);
  EXPECT_EQ(regions[2].CropOffset.Width, 5);

  // Growing by 10 gives -5 to 105 on both axes, which is cut to 0 to 100 across and 0 to 90 down.
  // Negative image sizes count as 0, so the next result is empty and not reversed.
  EXPECT_EQ(expandImageRect({5, 5, 95, 95}, 10, 100, 90), (imageRect{0, 0, 100, 90}));
  EXPECT_EQ(expandImageRect({5, 5, 95, 95}, 10, -3, -3), (imageRect{0, 0, 0, 0}));
  // The shared width is divided by the narrower of the two: 20 of 20 gives 1.0, then 20 of 100
  // gives 0.2. Rectangles that only touch share nothing.
  EXPECT_DOUBLE_EQ(imageHorizontalOverlapRatio({0, 0, 100, 1}, {50, 0, 70, 1}), 1.0);
  EXPECT_DOUBLE_EQ(imageHorizontalOverlapRatio({0, 0, 100, 1}, {80, 0, 280, 1}), 0.2);
  EXPECT_DOUBLE_EQ(imageHorizontalOverlapRatio({0, 0, 100, 1}, {100, 0, 280, 1}), 0.0);
}

TEST(OCRRegions, TaggingFollowsOverlapCentreAndKind) {
  // Overlap is the share of the item's box that lies in the region. An item from x 65 to 165 has
  // 35 of its 100 units in this area, and 0.35 is enough even with its centre at 115; from 70 to
  // 170 it is 0.3 with the centre at 120, and the item stays untagged.
  const BBox area{0, 0, 100, 100};
  struct Case {
    const char* name;
    // List order settles ties only. In the header and title cases the winner stands second, so its
    // kind must have decided. That bonus is small: the item from x 40 to 60 lies wholly in the
    // text region but only 15 of 20, or 0.75, in the footer, and the text region wins.
    std::vector<LayoutRegion> regions;
    BBox item;
    // The block id joins the trimmed region id and the column with an underscore; a region without
    // a column uses its own id in both places.
    const char* want;  // "region column block", or "" for untagged
  } cases[] = {
      {"inside", {Region("region-1", "column-1", "page", area)}, {10, 10, 20, 20}, "region-1 column-1 region-1_column-1"},
      {"half inside, centre on the edge",
       {Region("r", "c", "column", area)}, {50, 10, 150, 20}, "r c r_c"},
      {"overlap 0.35, centre outside", {Region("r", "c", "column", area)}, {65, 10, 165, 20}, "r c r_c"},
      {"overlap 0.3, centre outside", {Region("r", "c", "column", area)}, {70, 10, 170, 20}, ""},
      {"zero height", {Region("r", "c", "column", area)}, {10, 10, 20, 10}, ""},
      {"no column: the region id", {Region(" table-1 ", "", "table", area)}, {10, 10, 20, 20},
       "table-1 table-1 table-1_table-1"},
      {"equal scores: the first",
       {Region("region-1", "column-1", "page", area), Region("text-block-1", "", "text-block", area)},
       {10, 10, 20, 20}, "region-1 column-1 region-1_column-1"},
      {"a header beats plain text",
       {Region("region-1", "column-1", "layout-text", area), Region("region-2", "column-2", "layout-header", area)},
       {10, 10, 20, 20}, "region-2 column-2 region-2_column-2"},
      {"a title beats a heading",
       {Region("region-1", "column-1", "layout-paragraph_title", area),
        Region("region-2", "column-2", "Layout-Doc Title", area)},
       {10, 10, 20, 20}, "region-2 column-2 region-2_column-2"},
      {"more overlap beats the bonus",
       {Region("region-1", "column-1", "layout-text", {0, 0, 100, 100}),
        Region("region-2", "column-2", "layout-footer", {0, 0, 55, 100})},
       {40, 10, 60, 20}, "region-1 column-1 region-1_column-1"},
      {"blank ids and flat boxes are no regions",
       {Region("  ", "c", "page", area), Region("r", "c", "page", {0, 0, 100, 0})}, {10, 10, 20, 20}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutAnalysis a;
    a.Regions = c.regions;
    TextItem before = Item(c.item);
    // The old id serves three checks: a tagged item must lose it, an untagged one must keep it,
    // and the input list must still hold it after the call.
    before.RegionID = "old";
    const std::vector<TextItem> items = {before};
    const auto out = annotatePDFOCRTextItemsWithLayout(items, &a);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(items[0].RegionID, "old");  // the caller's list is left alone
    if (std::string(c.want).empty()) {
      EXPECT_EQ(out[0].RegionID, "old");
      EXPECT_FALSE(out[0].Crop);
      continue;
    }
    EXPECT_EQ(out[0].RegionID + " " + out[0].ColumnID + " " + out[0].BlockID, c.want);
    ASSERT_TRUE(out[0].Crop);
    // 30 is the default crop width set by Region.
    EXPECT_EQ(out[0].Crop->Width, 30);
  }
  // Without an analysis the items come back as they were, here with no region id.
  EXPECT_TRUE(annotatePDFOCRTextItemsWithLayout({Item(area)}, nullptr)[0].RegionID.empty());
}

TEST(OCRRegions, CollectWalksEveryListOnceAndCropFallsBack) {
  LayoutAnalysis a;
  const BBox box{0, 0, 100, 100};
  a.Regions = {Region("region-1", "column-1", "column", box)};
  // The first entry differs from the one in Regions only by blanks, so it is dropped as a repeat.
  // The second shares the id but not the column and stays, so the id alone does not make a repeat.
  a.Columns = {Region(" region-1", "column-1 ", "column", box), Region("region-1", "column-2", "column", box)};
  a.TextBlocks = {Region("text-block-1", "", "text-block", box)};
  a.Tables = {Region("table-1", "", "table", box)};
  // Separators hold no text and must not appear in the result, which otherwise follows the order
  // regions, text blocks, columns, tables.
  a.VerticalSeparators = {Region("separator-1", "", "vertical-separator", box)};
  std::vector<std::string> ids;
  for (const auto& r : collectPDFOCRLayoutRegions(&a)) ids.push_back(r.ID + "|" + r.ColumnID);
  EXPECT_EQ(ids, (std::vector<std::string>{"region-1|column-1", "text-block-1|", "region-1|column-2", "table-1|"}));

  // A region without a crop offset lends its image rectangle; one with neither leaves the item's.
  LayoutAnalysis b;
  // An all-zero crop counts as none; Region writes it to ImageRect too, so the next line gives
  // that one a size again.
  b.Regions = {Region("r", "c", "page", box, {0, 0, 0, 0})};
  b.Regions[0].ImageRect = {5, 6, 7, 8};
  auto out = annotatePDFOCRTextItemsWithLayout({Item({1, 1, 2, 2})}, &b);
  ASSERT_TRUE(out[0].Crop);
  EXPECT_EQ(out[0].Crop->X, 5);
  b.Regions[0].ImageRect = {};
  TextItem keep = Item({1, 1, 2, 2});
  keep.Crop = pdfindex::CropOffset{9, 9, 9, 9};
  out = annotatePDFOCRTextItemsWithLayout({keep}, &b);
  // The ids are still set when the region has no crop to lend; only the item's own crop survives.
  EXPECT_EQ(out[0].BlockID, "r_c");
  EXPECT_EQ(out[0].Crop->X, 9);
}

}  // namespace
}  // namespace tarnwick::ocr
