// OCR engine items into text items of the index: the pixel-to-point mapping with the y
// axis turned over, the items skipped (and the id gaps they leave), the separator trim.
#include <gtest/gtest.h>

#include "pdfocr/ocr_items.h"

namespace tarnwick::pdfocr {
namespace {

ocrResultItem boxed(std::string text, double x0, double y0, double x1, double y1, double confidence = 0.8) {
  ocrResultItem it;
  it.Text = std::move(text);
  it.Confidence = confidence;
  it.Box = std::vector<std::array<double, 2>>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return it;
}

TEST(OCRItemsTest, PixelsMapToPointsOfThePage) {
  pdfindex::PageStatus size;  // no size: 612 × 792
  const auto items = pdfOCRTextItemsFromResult(4, 1400, 1812, size, {boxed("Total", 140, 181.2, 280, 362.4)});
  ASSERT_EQ(items.size(), 1u);
  const auto& t = items[0];
  EXPECT_NEAR(t.Box[0], 61.2, 1e-9);
  EXPECT_NEAR(t.Box[1], 633.6, 1e-9);
  EXPECT_NEAR(t.Box[2], 122.4, 1e-9);
  EXPECT_NEAR(t.Box[3], 712.8, 1e-9);
  EXPECT_EQ(t.ID, "p4_o1");
  EXPECT_EQ(t.WordID, "p4_o1");
  EXPECT_EQ(t.BlockID, "region-1_column-1");
  EXPECT_EQ(t.RegionID, "region-1");
  EXPECT_EQ(t.ColumnID, "column-1");
  EXPECT_EQ(t.DPI, 180);
  EXPECT_EQ(t.Source, "ocr");
  ASSERT_TRUE(t.Crop);
  EXPECT_EQ(t.Crop->Width, 1400);
  EXPECT_EQ(t.Crop->Height, 1812);
  EXPECT_EQ(core::EncodeJSON(pdfindex::ToJSON(t)).find("lineId"), std::string::npos);
}

TEST(OCRItemsTest, SkippedItemsLeaveGapsInTheIds) {
  auto json = core::Json::parse(R"([
    {"text": "one", "box": [[0, 0], [10, 0], [10, 10], [0, 10]], "score": 0.7},
    {"text": "flat", "box": [0, 0, 10, 10]},
    {"text": "  ", "box": [[0, 0], [10, 10]]},
    {"text": "|||", "box": [[0, 0], [10, 10]]},
    {"text": "two", "box": [[20, 20], [30, 30]]}])");
  std::vector<ocrResultItem> raw;
  for (const auto& j : json) raw.push_back(*OCRResultItemFromJSON(j));
  EXPECT_FALSE(raw[1].Box);  // four numbers are no points
  pdfindex::PageStatus size;
  size.Width = 100;
  size.Height = 100;
  const auto items = pdfOCRTextItemsFromResult(1, 100, 100, size, normalizeOCRItems(raw));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ID, "p1_o1");
  EXPECT_DOUBLE_EQ(items[0].Confidence, 0.7);  // taken from the score
  // After normalisation the blank item is gone, so "two" is the fourth of the list.
  EXPECT_EQ(items[1].ID, "p1_o4");
  EXPECT_FALSE(OCRResultItemFromJSON(core::Json::parse(R"({"text": 5})")));
}

TEST(OCRItemsTest, SeparatorsAreTrimmedByTheirWeight) {
  auto t = trimOCRStructuralSeparators("|ab", 0, 0, 100, 10);
  EXPECT_EQ(t.Text, "ab");
  EXPECT_NEAR(t.X0, 0.28 / 2.28 * 100, 1e-9);
  EXPECT_EQ(t.X1, 100);
  t = trimOCRStructuralSeparators("\u4E28Hello\u2502", 0, 0, 100, 10);
  EXPECT_EQ(t.Text, "Hello");
  EXPECT_GT(t.X0, 0);
  EXPECT_LT(t.X1, 100);
  EXPECT_EQ(t.Y0, 0);
  EXPECT_EQ(t.Y1, 10);
  EXPECT_EQ(trimOCRStructuralSeparators("||", 0, 0, 100, 10).Text, "");
  EXPECT_EQ(trimOCRStructuralSeparators("plain", 0, 0, 100, 10).X0, 0);
  EXPECT_EQ(ocrRuneVisualWeight(0), 0);
  EXPECT_EQ(ocrRuneVisualWeight(U'\t'), 0.35);
  EXPECT_EQ(ocrRuneVisualWeight(U'\uFF5C'), 0.28);
}

}  // namespace
}  // namespace tarnwick::pdfocr
