// Line building, gutters and blocks, the garbled-native preference and the inline OCR
// column split: tables of cases at the limits, and two whole pages as data files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <fstream>
#include <random>

#include "core/json.h"
#include "pdfindex/garbled_native.h"
#include "pdfindex/ocr_column_split.h"
#include "pdfindex/text_blocks.h"
#include "pdfindex/text_lines.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex {
namespace {

// Builds a text item with just the four fields most cases turn on; the rest keep their defaults,
// so a test that needs ids, a region or a scope sets them afterwards. Boxes run left, bottom,
// right, top in points with y growing upwards: a row at y 700 lies above one at 680.
TextItem item(std::string text, BBox box, double conf = 1, std::string source = "native") {
  TextItem t;
  t.Text = std::move(text);
  t.Box = box;
  t.Confidence = conf;
  t.Source = std::move(source);
  return t;
}

// Carries the flag and no text or box of its own. Merging gives no line for it, but items on
// either side are kept apart even when they would otherwise join.
TextItem flowBreak() {
  TextItem t;
  t.FlowBreak = true;
  return t;
}

// Keeps the order of the lines, so comparing the result checks the sorting as well as the wording.
std::vector<std::string> texts(const std::vector<TextItem>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Text);
  return out;
}

// Each input goes through both functions. The item form trims the ends and folds runs of white
// space into one blank; the line form also drops the blank beside a CJK character. The ideographic
// space U+3000 is trimmed at the ends but stays inside a text in both.
TEST(TextNormalisationTest, Table) {
  struct Case {
    const char* in;
    const char* item;
    const char* line;
  } cases[] = {
      {"  a\r\nb\t\tc  ", "a b c", "a b c"},
      {"abc 中", "abc 中", "abc中"},
      {"中  文 测试", "中 文 测试", "中文测试"},
      {"Hello\u3000world", "Hello\u3000world", "Hello\u3000world"},
      {"\u3000x\u3000", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeItemText(c.in), c.item) << c.in;
    EXPECT_EQ(normalizeLineText(c.in), c.line) << c.in;
  }
}

// Fixes how far apart two boxes may lie and still share a line. At height 4 a gap of 6 (10 to 16)
// still joins and one of 7 does not; boxes 30 and 10 high join only where they overlap in x.
TEST(SameLineTest, BandsGapsAndHeights) {
  struct Case {
    const char* name;
    BBox a, b;
    bool want;
  } cases[] = {
      {"band: 7 pt apart at height 4", {0, 0, 10, 4}, {17, 0, 27, 4}, false},
      {"band: 6 pt apart at height 4", {0, 0, 10, 4}, {16, 0, 26, 4}, true},
      {"band: 5 pt apart at height 4", {0, 0, 10, 4}, {15, 0, 25, 4}, true},
      {"30 and 10 high apart in x", {0, 0, 10, 30}, {11, 10, 20, 20}, false},
      {"30 and 10 high overlapping in x", {0, 0, 10, 30}, {5, 10, 20, 20}, true},
      {"centres close without much overlap", {0, 0, 10, 10}, {11, 2.5, 20, 12.5}, true},
      {"one above the other", {0, 0, 10, 10}, {0, 20, 10, 30}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameTextLine(verticalOverlapRatio(c.a, c.b), c.a, c.b), c.want) << c.name;
    // The answer may not depend on which box comes first, since callers can meet a pair in either
    // order.
    EXPECT_EQ(sameTextLine(verticalOverlapRatio(c.b, c.a), c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

// Covers what is dropped, what joins and where a blank goes in. Items without an advance box are
// spaced by their glyph gaps: between single letters 0.5 gives "ab" and 3 gives "a b", while whole
// words get a blank even when they touch.
TEST(MergeLinesTest, Table) {
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"flow breaks only", {flowBreak(), flowBreak()}, {}},
      {"dropped: blank, zero width, zero height",
       {item(" ", {0, 0, 5, 10}), item("x", {5, 0, 5, 10}), item("y", {0, 0, 5, 0}), item("z", {20, 0, 25, 10})},
       {"z"}},
      {"a flow break splits one baseline", {item("a", {0, 0, 5, 10}), flowBreak(), item("b", {5, 0, 10, 10})},
       {"a", "b"}},
      {"interleaved rows never rejoin",
       {item("A1", {0, 100, 20, 110}), item("B1", {0, 50, 20, 60}), item("A2", {22, 100, 40, 110})},
       {"A1", "A2", "B1"}},
      {"characters 0.5 apart", {item("a", {0, 0, 5, 10}), item("b", {5.5, 0, 10.5, 10})}, {"ab"}},
      {"characters 3 apart", {item("a", {0, 0, 5, 10}), item("b", {8, 0, 13, 10})}, {"a b"}},
      {"words that touch", {item("Hello", {0, 0, 30, 10}), item("world", {30, 0, 60, 10})}, {"Hello world"}},
      {"CJK runs", {item("中文", {0, 0, 20, 10}), item("测试", {20, 0, 40, 10})}, {"中文测试"}},
      {"top edges 1.5 apart order by x", {item("right", {300, 0, 330, 10}), item("left", {0, 1.5, 30, 11.5})},
       {"left", "right"}},
      {"members left to right", {item("b", {10, 0, 15, 10}), item("a", {4, 0, 9.5, 10})}, {"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(mergeTextItemsIntoLines(c.items, 1, "native")), c.want) << c.name;
}

// Native characters laid out from their advances, as the engine reports them: each
// glyph box is the advance box pulled in by `inset` on both sides and, for ".", only a
// speck at the baseline. A " " in the text is an engine space before the next one.
std::vector<TextItem> nativeRun(std::string_view text, double x, double advance, double inset, double size = 10) {
  // The text is walked byte by byte, so it must be ASCII. With advance 6 and inset 1.5 each glyph
  // box is 3 wide and 3 from the next, although the advance boxes meet exactly.
  std::vector<TextItem> out;
  bool space = false;
  for (char ch : text) {
    if (ch == ' ') {
      space = true;
      // A blank yields no item; it only moves the pen and is remembered for the next glyph.
      x += advance;
      continue;
    }
    // The baseline is at y 100, so a full stop is 1.2 high where other glyphs are 7. Its tiny
    // height must not cut it off from its word.
    const double top = ch == '.' ? 101.2 : 107;
    TextItem t = item(std::string(1, ch), {x + inset, 100, x + advance - inset, top});
    // The advance box ignores the inset: neighbours within a run touch, whatever their glyph boxes
    // show.
    t.AdvanceBox = BBox{x, 98, x + advance, 108};
    t.FontSize = size;
    t.SpaceBefore = space;
    // Cleared after one glyph, so that only the first one after a blank carries the mark.
    space = false;
    out.push_back(std::move(t));
    x += advance;
  }
  return out;
}

// Here the items have advance boxes and a font size. A blank must come from the engine's mark or
// from a wide gap between advances, not from the white space around narrow glyphs.
TEST(MergeLinesTest, NativeSpacesComeFromTheEngineAndTheAdvances) {
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    std::vector<std::string> want;
  } cases[] = {
      // Narrow glyphs inside their advances leave glyph gaps wider than the old limit.
      {"word of narrow glyphs", nativeRun("Debian", 0, 6, 1.5), {"Debian"}},
      {"number", nativeRun("Page 101", 0, 5, 1.6), {"Page 101"}},
      {"full stop", nativeRun("dog.", 0, 5, 1.6), {"dog."}},
      {"version", nativeRun("gnuplot 5.4", 0, 5, 1.6), {"gnuplot 5.4"}},
      // A contents leader: dots 8 points apart, each a speck 1.2 wide; the engine spaces them.
      {"dot leader", nativeRun("GUI . . . . . . 1", 0, 4, 1.4), {"GUI . . . . . . 1"}},
      // A gap of a third of the font size without a space character is a space.
      {"gap without space", [] {
         auto a = nativeRun("ab", 0, 5, 0.5);
         // "ab" ends its advances at 10, so starting at 13.5 leaves 3.5, just over a third of size
         // 10. No glyph is marked with a space, so the gap alone must produce the blank.
         auto b = nativeRun("cd", 13.5, 5, 0.5);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), {"ab cd"}},
      {"kerned tight", [] {
         auto a = nativeRun("ab", 0, 5, 0.5);
         // Starting at 11.5 leaves 1.5 between the advances. The glyph boxes are 2.5 apart (9.5 to
         // 12), yet the word stays whole.
         auto b = nativeRun("cd", 11.5, 5, 0.5);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), {"abcd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : mergeTextItemsIntoLines(c.items, 1, "native")) got.push_back(l.Text);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Checks what a merged line takes over from its members: ids built from page and source, the
// joined text and box, the confidence, the region and the crop.
TEST(MergeLinesTest, LineRecordIdsConfidenceAndScope) {
  TextItem a = item("one", {0, 0, 20, 10}, 0.9, "ocr");
  // The blanks around the id must be trimmed, or this item would seem to belong to another region
  // than its two neighbours.
  a.RegionID = " region-1 ";
  a.Crop = CropOffset{1, 2, 3, 4};
  TextItem b = item("two", {22, 0, 40, 10}, 0.6, "ocr");
  TextItem c = item("three", {42, 0, 70, 10}, 0.3, "ocr");
  const std::vector<TextItem> input{c, a, b};
  b.RegionID = "region-1";
  c.RegionID = "region-1";
  auto lines = mergeTextItemsIntoLines({a, b, c}, 12, "ocr");
  ASSERT_EQ(lines.size(), 1u);
  const TextItem& l = lines[0];
  // The id is made of the page, "o" for OCR or "n" for native, "l" for line or "b" for block, and
  // a running number from 1.
  EXPECT_EQ(l.ID, "p12_ol1");
  EXPECT_EQ(l.LineID, "p12_ol1");
  EXPECT_EQ(l.BlockID, "p12_ob1");
  EXPECT_EQ(l.Text, "one two three");
  // 0.6 is the mean of 0.9, 0.6 and 0.3.
  EXPECT_DOUBLE_EQ(l.Confidence, 0.6);
  EXPECT_EQ(l.RegionID, "region-1");
  // Only the first member has a crop, and the line still carries it.
  ASSERT_TRUE(l.Crop);
  EXPECT_EQ(l.Crop->Width, 3);
  EXPECT_EQ(l.Box, (BBox{0, 0, 70, 10}));
  // The members stay available in reading order as the line's parts, here whole words rather than
  // single characters.
  ASSERT_EQ(l.Chars.size(), 3u);
  EXPECT_EQ(l.Chars[0].Text, "one");
  // Scoped lines sort after unscoped ones, whatever their height.
  TextItem low = item("unscoped", {0, 0, 40, 10});
  // This line is both the higher one and the first in the input, so only its column scope can put
  // it last.
  TextItem high = item("scoped", {0, 700, 40, 710});
  high.ColumnID = "column-1";
  EXPECT_EQ(texts(mergeTextItemsIntoLines({high, low}, 1, "native")), (std::vector<std::string>{"unscoped", "scoped"}));
  // The caller's list is not changed.
  EXPECT_EQ(input[0].Text, "three");
}

TEST(MergeLinesTest, ChainsOfNearlyEqualTopEdgesSortWithoutFault) {
  // Top edges 1.5 apart in a chain: the order is no strict weak order, which the
  // library sorts may not be given. Many such lines must still come back whole.
  std::vector<TextItem> items;
  for (int i = 0; i < 400; ++i) {
    // 37 and 500 share no factor, so the 400 left edges all differ and jump about while the height
    // climbs steadily. That sets the order by x against the order by height.
    items.push_back(item("w" + std::to_string(i), {static_cast<double>((i * 37) % 500), i * 1.5, (i * 37) % 500 + 8.0,
                                                   i * 1.5 + 1}));
    // Without the break, neighbouring words could merge and the count below would no longer equal
    // the number of words.
    items.push_back(flowBreak());
  }
  auto lines = mergeTextItemsIntoLines(items, 1, "native");
  EXPECT_EQ(lines.size(), 400u);
}

// Lays out rows 20 apart from y 700 downwards. The left box ends at 200 and the right one starts
// at 200 + gap. Items alternate left, right, so odd indexes are the right column; later tests rely
// on that.
std::vector<TextItem> twoColumnRows(int rows, double gap, double height = 10) {
  std::vector<TextItem> items;
  for (int r = 0; r < rows; ++r) {
    const double y = 700 - r * 20;
    items.push_back(item("left text", {100, y, 200, y + height}));
    items.push_back(item("right text", {200 + gap, y, 300 + gap, y + height}));
  }
  return items;
}

TEST(GutterTest, GapLimitsClustersAndPad) {
  struct Case {
    const char* name;
    double gap;
    bool found;
  } cases[] = {{"3.4 too narrow", 3.4, false}, {"3.5 qualifies", 3.5, true}, {"50 qualifies", 50, true},
               {"51 too wide", 51, false}};
  // Two rows give the two gaps a gutter needs, so the width alone decides. At height 10 the limits
  // are 0.35 x 10 = 3.5 and 5 x 10 = 50, both inclusive.
  for (const auto& c : cases) EXPECT_EQ(!repeatedTextLineGutters(twoColumnRows(2, c.gap)).empty(), c.found) << c.name;

  EXPECT_TRUE(repeatedTextLineGutters(twoColumnRows(1, 20)).empty());  // a cluster of one
  auto g = repeatedTextLineGutters(twoColumnRows(2, 20));
  ASSERT_EQ(g.size(), 1u);
  // Midway between the left column's end at 200 and the right column's start at 220.
  EXPECT_DOUBLE_EQ(g[0].centerX, 210);
  EXPECT_DOUBLE_EQ(g[0].y1, 685 - 20);  // lowest centre 685, pad 2 x 10
  EXPECT_DOUBLE_EQ(g[0].y2, 705 + 20);
  auto small = repeatedTextLineGutters(twoColumnRows(2, 20, 4));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_DOUBLE_EQ(small[0].y2 - 702, 12);  // pad max(12, 8)

  // A second row whose gap centre lies 4 from the first joins it; 4.01 opens another.
  for (auto [shift, clusters] : {std::pair{4.0, 1u}, std::pair{4.01, 0u}}) {
    // The first row's gap is centred on 210, the second's on 210 + shift. At 4.01 there are two
    // clusters of one gap each, and neither is enough for a gutter, hence the expected 0.
    std::vector<TextItem> items{item("aa", {100, 700, 200, 710}), item("bb", {220, 700, 300, 710}),
                                item("cc", {100 + shift, 680, 200 + shift, 690}),
                                item("dd", {220 + shift, 680, 300 + shift, 690})};
    EXPECT_EQ(repeatedTextLineGutters(items).size(), clusters) << shift;
  }
}

// The gutter search as first described: every pair in nested order, each cluster's
// median taken afresh. The fast search must find exactly the same gutters.
std::vector<textLineGutter> referenceGutters(const std::vector<TextItem>& items) {
  // Clusters stand in the order they were opened and the result keeps that order, which the
  // comparison with the fast search also checks.
  std::vector<std::vector<textLineGutterCandidate>> clusters;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      // Corners may come swapped; the left and right edges below mean something only once they are
      // put in order.
      BBox a = normalizeBBox(items[i].Box), b = normalizeBBox(items[j].Box);
      const BBox& L = a[0] <= b[0] ? a : b;
      const BBox& R = a[0] <= b[0] ? b : a;
      // The smaller height sets the scale, and the floor of 1 keeps a flat box from giving a zero
      // height.
      const double h = std::max(1.0, std::min(rectHeight(L), rectHeight(R)));
      if (verticalOverlapRatio(L, R) < 0.45) continue;
      const double gap = R[0] - L[2];
      // The fixed values rule for small type: at height 4 the limits are 3 and 48, since 0.35 x 4
      // = 1.4 and 5 x 4 = 20 fall short of them.
      if (gap < std::max(3.0, 0.35 * h) || gap > std::max(48.0, 5 * h)) continue;
      // The y value is the middle of the strip the two boxes share, not the middle of either box.
      textLineGutterCandidate c{(L[2] + R[0]) / 2, (std::max(L[1], R[1]) + std::min(L[3], R[3])) / 2, h};
      bool placed = false;
      for (auto& cl : clusters) {
        // The first cluster within 4 takes the candidate, even if a later one is nearer. Its
        // median shifts as members join, so the outcome depends on the order in which pairs are
        // visited.
        if (std::fabs(textLineGutterMedianX(cl) - c.centerX) <= 4) {
          cl.push_back(c);
          placed = true;
          break;
        }
      }
      if (!placed) clusters.push_back({c});
    }
  }
  std::vector<textLineGutter> out;
  for (const auto& cl : clusters) {
    // A gap seen once may be just a wide space; it takes a second one to make a gutter.
    if (cl.size() < 2) continue;
    const double pad = std::max(12.0, 2 * medianFloat64(textLineGutterHeights(cl)));
    out.push_back({textLineGutterMedianX(cl), minTextLineGutterY(cl) - pad, maxTextLineGutterY(cl) + pad});
  }
  return out;
}

// Compares both searches on 40 random pages of 20 to 215 boxes. The fixed seed makes a failing
// round repeatable with the same standard library.
TEST(GutterTest, FastSearchFindsWhatThePairWalkFinds) {
  std::mt19937 rng(7);
  int with_gutters = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<TextItem> items;
    const int n = 20 + round * 5;
    for (int k = 0; k < n; ++k) {
      const double x = std::uniform_real_distribution<double>(0, 500)(rng);
      // Rounding down to multiples of 12 puts many boxes on shared rows, without which few pairs
      // would overlap enough to count. Boxes up to 14 high also reach into the next row.
      const double y = std::floor(std::uniform_real_distribution<double>(0, 30)(rng)) * 12;  // rows
      const double w = std::uniform_real_distribution<double>(5, 80)(rng);
      const double h = std::uniform_real_distribution<double>(4, 14)(rng);
      // Some boxes come with their corners the wrong way round.
      items.push_back(item("ab", k % 7 == 0 ? BBox{x + w, y + h, x, y} : BBox{x, y, x + w, y + h}));
    }
    const auto want = referenceGutters(items);
    // Counted because two empty results would agree as well and prove nothing.
    with_gutters += want.empty() ? 0 : 1;
    EXPECT_EQ(repeatedTextLineGutters(items), want) << "round " << round;
  }
  EXPECT_GT(with_gutters, 20);  // the pages do have gutters to find
}

// One gutter at x 210, valid from y 600 to 720. A pair crosses it when the box centres lie on
// opposite sides, here 150 and 260.
TEST(GutterTest, CrossingAndSides) {
  const std::vector<textLineGutter> g{{210, 600, 720}};
  EXPECT_TRUE(textLinesCrossGutter(g, {100, 700, 200, 710}, {220, 700, 300, 710}));
  EXPECT_FALSE(textLinesCrossGutter(g, {100, 700, 200, 710}, {100, 650, 200, 660}));
  EXPECT_FALSE(textLinesCrossGutter(g, {200, 700, 220, 710}, {220, 700, 300, 710}));  // centre on the gutter
  EXPECT_FALSE(textLinesCrossGutter(g, {100, 100, 200, 110}, {220, 100, 300, 110}));  // outside its range
  auto left = textLineGutterSideForBBox(g, {100, 700, 200, 710});
  EXPECT_TRUE(left.found);
  EXPECT_EQ(left.side, 1);
  // Measured from the box's near edge, 210 - 200, not from its centre.
  EXPECT_DOUBLE_EQ(left.distance, 10);
  EXPECT_EQ(textLineGutterSideForBBox(g, {215, 700, 300, 710}).side, 2);
  EXPECT_FALSE(textLineGutterSideForBBox(g, {100, 700, 209, 710}).found);  // within the margin
  // Blanks and every local or split suffix go, so that scopes can be rebuilt from the base instead
  // of growing with each pass.
  EXPECT_EQ(baseTextLineColumnScope(" column-1__local2_c1__split_c2 "), "column-1");
}

// A "|" read by OCR between two columns cuts the line in two. The rows show what prevents a cut,
// how ids and scopes are named when the line has none, and which of several separators wins: in
// the last, 26 characters long, the bars at 3 and 14 lie 10 and 1 from the middle.
TEST(ExplicitSeparatorSplitTest, Table) {
  struct Case {
    const char* name;
    TextItem line;
    int page;
    bool split;
    std::string left, right, left_id, left_col, right_col;
  } cases[] = {
      {"Name | Value column", [] { auto l = item("Name | Value column", {0, 0, 190, 10}, 0.9, "ocr"); l.ID = "p1_ol1"; l.LineID = l.ID; return l; }(),
       1, true, "Name", "Value column", "p1_ol1_split_c1", "p1_ocr__split_c1", "p1_ocr__split_c2"},
      {"nine characters", item("abcd|efgh", {0, 0, 90, 10}, 0.9, "ocr"), 1, false},
      {"a single character before", item("a | long tail here", {0, 0, 180, 10}, 0.9, "ocr"), 1, false},
      {"empty id, no scope, page 4", item("left side | right side", {0, 0, 220, 10}, 0.9, "ocr"), 4, true,
       "left side", "right side", "split_c1", "p4_ocr__split_c1", "p4_ocr__split_c2"},
      {"two separators: the nearer the middle", item("ab | cdefghij | klmnopqrst", {0, 0, 260, 10}, 0.9, "ocr"), 1, true,
       "ab | cdefghij", "klmnopqrst"},
  };
  for (const auto& c : cases) {
    auto s = splitExplicitOCRColumnSeparatorLine(c.line, c.page, "ocr");
    ASSERT_EQ(s.split, c.split) << c.name;
    if (!s.split) continue;
    EXPECT_EQ(s.left.Text, c.left) << c.name;
    EXPECT_EQ(s.right.Text, c.right) << c.name;
    // An empty expectation means the row does not check that field.
    if (!c.left_id.empty()) EXPECT_EQ(s.left.ID, c.left_id) << c.name;
    if (!c.left_col.empty()) EXPECT_EQ(s.left.ColumnID, c.left_col) << c.name;
    if (!c.right_col.empty()) EXPECT_EQ(s.right.ColumnID, c.right_col) << c.name;
    EXPECT_LT(s.left.Box[2], s.right.Box[0]) << c.name;
  }
}

// A line without a scope falls back to its page, and an older split suffix gives way to the local
// one: "x__split_c2" becomes "x__local1_c2".
TEST(LocalScopesTest, LinesBesideAGutterGetLocalColumns) {
  std::vector<TextItem> lines;
  for (auto& it : twoColumnRows(2, 20)) lines.push_back(it);
  lines[1].ColumnID = "x__split_c2";
  auto out = assignTextLineLocalColumnScopes(lines, 2);
  EXPECT_EQ(out[0].ColumnID, "page-2__local1_c1");
  EXPECT_EQ(out[1].ColumnID, "x__local1_c2");
  EXPECT_EQ(lines[0].ColumnID, "");  // the input is unchanged
}

// A vertical gap of 15 (100 down to 85) stays within a native block but opens a new OCR one. On
// one row, heights of 30 and 10 part the lines although only 2 points lie between them.
TEST(BlocksTest, FitLimitsByTheSource) {
  struct Case {
    const char* name;
    std::vector<TextItem> lines;
    const char* source;
    std::vector<std::string> want;
  } cases[] = {
      {"15 apart, native", {item("a", {0, 100, 100, 110}), item("b", {0, 75, 100, 85})}, "native", {"p5_nb1", "p5_nb1"}},
      {"15 apart, ocr", {item("a", {0, 100, 100, 110}), item("b", {0, 75, 100, 85})}, "ocr", {"p5_ob1", "p5_ob2"}},
      {"same row, height 30 beside 10", {item("a", {0, 100, 100, 110}), item("b", {102, 90, 160, 120})}, "native",
       {"p5_nb1", "p5_nb2"}},
      {"same row, small gap", {item("a", {0, 100, 100, 110}), item("b", {105, 100, 160, 110})}, "native",
       {"p5_nb1", "p5_nb1"}},
  };
  for (const auto& c : cases) {
    auto out = assignTextLineBlocks(c.lines, 5, c.source);
    std::vector<std::string> got;
    for (const auto& l : out) got.push_back(l.BlockID);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(GarbledNativeTest, SimilarityAndArtifacts) {
  struct Sim {
    const char* a;
    const char* b;
    bool want;
  } sims[] = {{"ab", "abc", true}, {"ab", "abcd", false}, {"ab", "ax", false},
              // 10 and 12 runes sharing 7: 0.70 and 0.58
              {"abcdefgxyz", "abcdefg12345", true},
              // sharing 6: 0.60
              {"abcdefwxyz", "abcdef123456", false}};
  // "ab" and "abcd" are refused although the shorter is wholly contained in the longer, so short
  // texts need more than shared runes.
  for (const auto& s : sims) EXPECT_EQ(textLinesSimilarEnough(s.a, s.b), s.want) << s.a << " / " << s.b;
  // The shared runes need not be adjacent: "bcba" can be picked in order from both.
  EXPECT_EQ(longestCommonSubsequenceLength(runesOf("abcbdab"), runesOf("bdcaba")), 4u);

  EXPECT_TRUE(textHasSuspiciousCJKArtifacts("中文字 \uFFFDa"));            // 3 of 5
  EXPECT_FALSE(textHasSuspiciousCJKArtifacts("中文字\uFFFDabcd"));         // 3 of 8
  EXPECT_FALSE(textHasSuspiciousCJKArtifacts("中文字测试"));               // no artefact

  // Two of the three letters are 13 wide at height 6, more than twice as wide as high. The steps
  // below edit the same item in turn, so their order matters.
  TextItem wide = item("abc", {0, 0, 60, 6});
  wide.Chars = {item("a", {0, 0, 13, 6}), item("b", {14, 0, 27, 6}), item("c", {28, 0, 33, 6})};
  EXPECT_TRUE(textItemHasSuspiciousCharGeometry(wide));
  // Now only one letter is too wide, which is not enough to condemn the line.
  wide.Chars[1].Box = {14, 0, 20, 6};
  EXPECT_FALSE(textItemHasSuspiciousCharGeometry(wide));
  wide.Chars[2].Box = {14.5, 0, 20, 6};  // on top of its neighbour
  EXPECT_TRUE(textItemHasSuspiciousCharGeometry(wide));
}

TEST(GarbledNativeTest, OverlapDecides) {
  // Garbled, and sharing five of six runes with the OCR text below, so that the overlap is the
  // only thing left to decide.
  TextItem native = item("中文字\uFFFD测试", {0, 0, 100, 10});
  for (auto [ocr_x0, kept] : {std::pair{39.0, true}, std::pair{38.0, false}}) {
    // The OCR box is 100 wide; its overlap with the native box is (100 - x0) / 100 of
    // the smaller, native area: 0.61 keeps the native line, 0.62 drops it.
    TextItem ocr = item("中文字符测试", {ocr_x0, 0, ocr_x0 + 100, 10}, 0.9, "ocr");
    auto out = preferOCRLinesOverGarbledNative({native, ocr});
    EXPECT_EQ(out.size(), kept ? 2u : 1u) << ocr_x0;
  }
  TextItem clean = item("clean text", {0, 0, 100, 10});
  TextItem other = item("other words", {0, 0, 100, 10}, 0.9, "ocr");
  // A native line without artefacts stays even under an OCR line that covers it fully.
  EXPECT_EQ(preferOCRLinesOverGarbledNative({clean, other}).size(), 2u);
  TextItem blank_ocr = item(" ", {0, 0, 100, 10}, 0.9, "ocr");
  // A blank OCR line has nothing to offer in place of the garbled one, so both remain.
  EXPECT_EQ(preferOCRLinesOverGarbledNative({native, blank_ocr}).size(), 2u);
}

// At lower confidence an "l" near the middle can be a column rule misread as a letter. The text
// has 30 runes, so position 15 is the middle itself.
TEST(InlineSplitTest, CutsAndIds) {
  const std::string thirty = "abcdefghijklmnolpqrstuvwxyzabc";  // the l at position 15
  ASSERT_EQ(runesOf(thirty)[15], U'l');
  auto cut = inlineOCRColumnSplit(thirty, 0.8, {0, 0, 300, 10});
  EXPECT_EQ(cut.position, 15);
  EXPECT_EQ(cut.separator, 15);
  // At 0.9 and above the reading is believed and no separator is sought; a confidence of 0 also
  // turns the search off.
  for (double conf : {0.9, 0.95, 0.0}) EXPECT_EQ(inlineOCRColumnSplit(thirty, conf, {0, 0, 300, 10}).separator, -1) << conf;
  // More than four away from the middle: not a separator.
  EXPECT_EQ(inlineOCRColumnSplit("abcdefghij|kmnopqrstuvwxyzabcde", 0.8, {0, 0, 300, 10}).separator, -1);

  // Three conditions at one width: high confidence clears even 30 characters, and at 0.8 the limit
  // falls between 23 and 24.
  EXPECT_FALSE(ocrLineLooksOverpackedForWidth(std::string(30, 'a'), 0.99, {0, 0, 10, 10}));
  EXPECT_FALSE(ocrLineLooksOverpackedForWidth(std::string(23, 'a'), 0.8, {0, 0, 10, 10}));
  EXPECT_TRUE(ocrLineLooksOverpackedForWidth(std::string(24, 'a'), 0.8, {0, 0, 10, 10}));

  TextItem line = item(thirty, {0, 0, 600, 10}, 0.8, "ocr");
  line.ID = "o1";
  line.LineID = "l7";
  auto s = splitInlineOCRColumnItem("b2", line);
  ASSERT_TRUE(s.split);
  // The separator belongs to neither half: 15 runes go left, 14 right.
  EXPECT_EQ(s.left.Text, "abcdefghijklmno");
  EXPECT_EQ(s.right.Text, "pqrstuvwxyzabc");
  EXPECT_EQ(s.left.ID, "o1_c1");
  EXPECT_EQ(s.right.LineID, "l7_c2");
  // Block and column ids come from the block id passed in, while the item and line ids extend the
  // line's own.
  EXPECT_EQ(s.left.BlockID, "b2_c1");
  EXPECT_EQ(s.right.ColumnID, "b2_c2");

  // One wide line in a block is never split; two are.
  TextItem narrow = item("short line", {0, 100, 100, 110}, 0.8, "ocr");
  narrow.BlockID = "b2";
  line.BlockID = "b2";
  EXPECT_EQ(splitInlineOCRColumnItems({narrow, line, narrow}, 1, 612).size(), 3u);
  // Four items become six, as each of the two wide lines turns into a left and a right half.
  EXPECT_EQ(splitInlineOCRColumnItems({narrow, line, line, narrow}, 1, 612).size(), 6u);
}

TEST(InlineSplitTest, LocalScopesReplaceEarlierSuffixes) {
  std::vector<TextItem> items;
  for (auto& it : twoColumnRows(2, 20)) {
    // The helper marks its items as native, so the source has to be changed for the OCR pass.
    it.Source = "ocr";
    items.push_back(it);
  }
  items[1].ColumnID = "column-1";
  items[1].BlockID = "b3";
  items[1].LineID = "l4";
  // This item already has a scope from an earlier pass. Column and block ids must lose the old
  // suffix before gaining the new one, while the line id keeps it and gets the new one appended.
  items[3].ColumnID = "column-1__local9_c1";
  items[3].BlockID = "b3__local9_c1";
  items[3].LineID = "l5_local9_c1";
  auto out = assignOCRLocalColumnScopes(items, 1);
  EXPECT_EQ(out[1].ColumnID, "column-1__local1_c2");
  EXPECT_EQ(out[1].BlockID, "b3__local1_c2");
  EXPECT_EQ(out[1].LineID, "l4_local1_c2");
  EXPECT_EQ(out[3].ColumnID, "column-1__local1_c2");
  EXPECT_EQ(out[3].BlockID, "b3__local1_c2");
  EXPECT_EQ(out[3].LineID, "l5_local9_c1_local1_c2");
  EXPECT_EQ(out[0].ColumnID, "page-1__local1_c1");
}

// --- whole pages from data files ---

core::OrderedJson lineSummary(const TextItem& l) {
  // Keys keep the order of insertion, which matters because the pages are compared as encoded
  // text.
  core::OrderedJson o;
  o["id"] = l.ID;
  o["text"] = l.Text;
  o["bbox"] = core::OrderedJson::array({l.Box[0], l.Box[1], l.Box[2], l.Box[3]});
  o["blockId"] = l.BlockID;
  // Left out when empty, so the stored lines must omit the key too.
  if (!l.ColumnID.empty()) o["columnId"] = l.ColumnID;
  return o;
}

// Each data file holds the input items, the page, the source and the expected lines. The items are
// merged afresh and the summaries compared with the stored lines.
void checkGoldenPage(const std::string& name) {
  const auto path = std::filesystem::path(TARNWICK_TESTDATA) / "lines" / name;
  auto j = core::ParseOrderedJSON(tarnwick::testing::ReadFile(path));
  ASSERT_TRUE(j) << path;
  std::vector<TextItem> items;
  for (const auto& e : (*j)["input"]) {
    // Goes through text to turn the ordered JSON value into the plain JSON type.
    auto t = TextItemFromJSON(core::Json::parse(e.dump()));
    ASSERT_TRUE(t) << t.error().text();
    items.push_back(*t);
  }
  const int page = (*j)["page"];
  const std::string source = (*j)["source"];
  core::OrderedJson got = core::OrderedJson::array();
  for (const auto& l : mergeTextItemsIntoLines(items, page, source)) got.push_back(lineSummary(l));
  // Setting the variable to any value, even an empty one, rewrites the expected lines and returns
  // without comparing. The other keys are written back from the parsed file, so the result needs a
  // look before it is kept.
  if (std::getenv("PDFINDEX_UPDATE_GOLDEN")) {
    (*j)["lines"] = got;
    std::ofstream(path) << core::EncodeJSONIndent(*j) << "\n";
    return;
  }
  // Comparing indented text makes a failure show the differing lines, but it also makes key order
  // and number format count.
  EXPECT_EQ(core::EncodeJSONIndent(got), core::EncodeJSONIndent((*j)["lines"])) << name;
}

TEST(GoldenPagesTest, TwoColumnOCRPage) { checkGoldenPage("ocr_two_column.json"); }
TEST(GoldenPagesTest, NativePage) { checkGoldenPage("native_page.json"); }

}  // namespace
}  // namespace tarnwick::pdfindex
