// The page text records' JSON forms and the shared box and text helpers.
#include <gtest/gtest.h>

#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {
namespace {

// Pins the ratio as the shared area over the area of the smaller box, whichever argument that is.
// In the last case the boxes cover 100 and 200 and share a strip 5 by 10, so 50 / 100 gives 0.5.
TEST(BoxHelpersTest, NormalizeAndOverlap) {
  EXPECT_EQ(normalizeBBox(10, 20, 5, 8), (BBox{5, 8, 10, 20}));
  struct Case {
    const char* name;
    BBox a, b;
    double want;
  } cases[] = {
      {"inside", {0, 0, 100, 100}, {10, 10, 20, 20}, 1},
      {"inside, corners given backwards", {100, 100, 0, 0}, {20, 20, 10, 10}, 1},
      {"touching edges", {0, 0, 10, 10}, {10, 0, 20, 10}, 0},
      {"zero width", {5, 0, 5, 10}, {0, 0, 10, 10}, 0},
      {"half of the smaller", {0, 0, 10, 10}, {5, 0, 25, 10}, 0.5},
  };
  // The backwards case must score like the normal one, so corner order may not matter. A box of
  // zero width must give a plain 0: dividing by its zero area would yield NaN, which never
  // compares equal.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(textItemOverlapRatio(c.a, c.b), c.want) << c.name;
}

// Equal weights across scripts are the point of the table: the Arabic digit weighs the same as 7,
// and the wide space U+3000 counts as a blank with 0.35, not as a full-width 1.0.
TEST(TextHelpersTest, RuneWeights) {
  struct Case {
    char32_t c;
    double want;
  } cases[] = {{U'i', 0.36}, {U' ', 0.35}, {U'\u3000', 0.35}, {U'm', 0.95}, {U'%', 0.95}, {U'漢', 1.0},
               {U'か', 1.0},  {U'한', 1.0},  {U'7', 0.62},      {U'٣', 0.62}, {U'a', 0.68},  {U'é', 0.68},
               {U'-', 0.52}, {U'!', 0.36}};
  // The cast makes a failure print the code point as a number, since C++20 has no stream output
  // for char32_t.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(textIndexRuneWeight(c.c), c.want) << static_cast<uint32_t>(c.c);
}

TEST(TextHelpersTest, RuneBoundaryX) {
  const BBox box{100, 0, 200, 10};
  const std::vector<double> w{1, 1, 2};  // total 4
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 0, box), 100);
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 3, box), 200);
  // The first two weights add up to 2 of 4, so the boundary sits halfway across the 100-wide box:
  // 100 + 50.
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 2, box), 150);
  // A fractional index takes that share of the character it falls in: 1 + 1 + half of 2 is 3, and
  // 3 / 4 of the width ends at 175.
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 2.5, box), 175);  // inside the wide third one
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 9, box), 200);    // clamped
  // No usable weights: spread by count.
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX({0, 0, 0, 0}, 0, 1, box), 125);
  EXPECT_DOUBLE_EQ(textIndexRuneBoundaryX(w, 4, 1, {200, 0, 100, 10}), 200);  // an inverted box has no width
}

TEST(TextHelpersTest, ComparableTextAndFirstNonEmpty) {
  EXPECT_EQ(comparableText("Total 12"), comparableText("total12"));
  // Blanks go wherever they stand, the tab and U+3000 included, and lower-casing reaches beyond
  // ASCII.
  EXPECT_EQ(comparableText(" A\u3000B\tÄ "), "abä");
  // The winner comes back trimmed, and entries made only of blanks are passed over.
  EXPECT_EQ(firstNonEmptyString({"  ", " second ", "third"}), "second");
  EXPECT_EQ(firstNonEmptyString({" ", "\u3000"}), "");
  EXPECT_EQ(firstNonEmptyString({}), "");
}

TEST(RecordsJSONTest, TextItemKeysInOrderWithOmitRules) {
  // Only the basic fields are set, so the text below shows which keys stay out at their defaults;
  // rotation is written even when 0.
  TextItem bare;
  bare.ID = "p1_n1";
  bare.Page = 1;
  bare.Text = "A";
  bare.Box = {1, 2, 3, 4.5};
  bare.Source = "native";
  EXPECT_EQ(core::EncodeJSON(ToJSON(bare)),
            R"({"id":"p1_n1","page":1,"text":"A","bbox":[1,2,3,4.5],"source":"native","rotation":0})");

  TextItem full = bare;
  full.Confidence = 0.9;
  full.LineID = "l";
  full.WordID = "w";
  full.BlockID = "b";
  full.DPI = 180;
  full.Rotation = 90;
  full.Generated = true;
  full.FlowBreak = true;
  full.RegionID = "region-1";
  full.ColumnID = "column-1";
  full.Crop = CropOffset{1, 2, 3, 4};
  // Characters are items of the same type, so the nested one must follow the same omit rules as a
  // bare item.
  full.Chars = {bare};
  const std::string want =
      R"({"id":"p1_n1","page":1,"text":"A","bbox":[1,2,3,4.5],"confidence":0.9,"source":"native",)"
      R"("lineId":"l","wordId":"w","blockId":"b","dpi":180,"rotation":90,"generated":true,"flowBreak":true,)"
      R"("regionId":"region-1","columnId":"column-1","cropOffset":{"x":1,"y":2,"width":3,"height":4},)"
      R"("chars":[{"id":"p1_n1","page":1,"text":"A","bbox":[1,2,3,4.5],"source":"native","rotation":0}]})";
  EXPECT_EQ(core::EncodeJSON(ToJSON(full)), want);
  auto back = TextItemFromJSON(*core::ParseJSON(want));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the re-encoded text covers every key at once: a field the reader dropped would be
  // missing here.
  EXPECT_EQ(core::EncodeJSON(ToJSON(*back)), want);
}

TEST(RecordsJSONTest, PageItemsWithoutLinesWriteNullAndLayoutRoundTrips) {
  PageItems p;
  p.Page = 7;
  p.Width = 612;
  p.Height = 792;
  p.UpdatedAt = 1700000000;
  // Without a layout the key is left out altogether, while absent items still appear as null.
  EXPECT_EQ(core::EncodeJSON(ToJSON(p)),
            R"({"page":7,"width":612,"height":792,"coordSystem":"pdf-point-bottom-left","items":null,)"
            R"("updatedAt":1700000000})");

  LayoutAnalysis a;
  a.Strategy = "layout-columns";
  a.PageWidth = 612;
  a.PageHeight = 792;
  // Image sizes are the page sizes times 2.5: 612 becomes 1530, and the column's 300 becomes 750
  // in its pixel rectangle.
  a.ImageWidth = 1530;
  a.ImageHeight = 1980;
  LayoutRegion col;
  col.ID = "column-1";
  col.Kind = "column";
  col.Box = {0, 0, 300, 792};
  col.ImageRect = {0, 0, 750, 1980};
  col.Crop = {0, 0, 750, 1980};
  col.Confidence = 0.8;
  a.Columns = {col};
  p.Layout = a;
  const std::string text = core::EncodeJSON(ToJSON(p));
  // An empty region list is still written as [], unlike the empty separators checked next, whose
  // key is dropped.
  EXPECT_NE(text.find(R"("layoutAnalysis":{"schemaVersion":1,"strategy":"layout-columns","pageWidth":612,)"
                      R"("pageHeight":792,"imageWidth":1530,"imageHeight":1980,"regions":[],"columns":[{"id":)"
                      R"("column-1","kind":"column","bbox":[0,0,300,792],)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("verticalSeparators"), std::string::npos);
  auto back = PageItemsFromJSON(*core::ParseJSON(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(core::EncodeJSON(ToJSON(*back)), text);
}

TEST(RecordsJSONTest, FieldsOfTheWrongTypeFailTheRead) {
  // Each text is valid JSON, so the failure has to come from the record reader. The third one puts
  // the wrong type inside a nested character, which must fail the outer item too.
  for (const char* bad : {R"({"page":"1"})", R"({"bbox":[1,2,3]})", R"({"chars":[{"text":5}]})", R"([1])"}) {
    EXPECT_FALSE(TextItemFromJSON(*core::ParseJSON(bad))) << bad;
  }
  // An object is refused here, although null was accepted for the same key in the round trip
  // above.
  EXPECT_FALSE(PageItemsFromJSON(*core::ParseJSON(R"({"items":{"a":1}})")));
}

}  // namespace
}  // namespace tarnwick::pdfindex
