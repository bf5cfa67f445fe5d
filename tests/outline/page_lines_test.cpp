// Page lines from the engine's characters and from the text index's items, the layout
// annotation, the text-layer tests and the concurrent loader.
#include "outline/page_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "outline/text_layer.h"
#include "support/scoped_env.h"

namespace tarnwick::outline {
namespace page_lines_test {

// Feeds hand-built page data to the code that makes outline lines and judges them. Characters from
// ch and pageOf go to the engine path, items and regions from item and region go to the index
// path, and boxLine and pageLines make finished lines for the layout and text-layer tests; the
// loader tests use a fake loader instead of a PDF. Pages are mostly 600 by 800, and y grows
// upwards, so a larger y is nearer the top. Many inputs lie exactly on a bound or just beside it,
// so small changes to coordinates can change what a case proves.
pdfium::PageTextRect ch(std::string text, double x1, double y1, double x2, double y2, double size = 10,
                        std::string font = "Helvetica", bool bold = false, int weight = 400) {
  pdfium::PageTextRect r;
  r.Text = std::move(text);
  r.BBox = std::array<double, 4>{x1, y1, x2, y2};
  r.FontSize = size;
  r.FontName = std::move(font);
  r.IsBold = bold;
  r.FontWeight = weight;
  return r;
}

pdfium::PageText pageOf(std::vector<pdfium::PageTextRect> rects) {
  pdfium::PageText t;
  t.Width = 600;
  t.Height = 800;
  t.TextStatus = "native-ok";
  t.Rects = std::move(rects);
  return t;
}

TEST(EngineLinesTest, BlankAndDegenerateCharactersGiveNoLines) {
  // A null page is accepted and counts as a page without text.
  EXPECT_TRUE(extractAutoOutlineLinesFromPageText(nullptr).empty());
  // The three characters are a blank, one of zero width and one of zero height; each is dropped,
  // so no line is left.
  auto t = pageOf({ch(" ", 10, 10, 15, 20), ch("a", 10, 10, 10, 20), ch("b", 10, 10, 15, 10)});
  EXPECT_TRUE(extractAutoOutlineLinesFromPageText(&t).empty());
}

TEST(EngineLinesTest, GroupingBoundsGapsAndStyle) {
  // Centres 2.1875 apart at size 3 join (the floor of the bound is 2.2, not 1.65); at size
  // 10 exactly 5.5 still joins.
  {
    // The centres are 1.5 and 3.6875. The bound is the larger of 2.2 and 0.55 × size, and 0.55 × 3
    // alone would split them. These coordinates are exact in binary, so rounding plays no part.
    auto t = pageOf({ch("a", 10, 0, 13, 3, 3), ch("b", 14, 2.1875, 17, 5.1875, 3)});
    auto lines = extractAutoOutlineLinesFromPageText(&t);
    ASSERT_EQ(lines.size(), 1u);
  }
  {
    // Centres 105 and 110.5 differ by just the bound for size 10, so the bound itself still joins.
    // The third character comes last in the input but first in the result.
    auto t = pageOf({ch("a", 10, 100, 15, 110), ch("b", 16, 105.5, 21, 115.5), ch("c", 22, 200, 27, 210)});
    auto lines = extractAutoOutlineLinesFromPageText(&t);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "c");  // top of the page first
    EXPECT_EQ(lines[1].Text, "ab");
  }
  // A gap of exactly max(1.8, 0.38 × 10) = 3.8 adds no blank; a larger one adds one.
  {
    // Computed rather than written as 3.8, so that it has the same bits as a bound worked out this
    // way. The first character ends at x = 0 for the same reason: the gap is then bound − 0, with
    // no rounding.
    const double bound = std::max(1.8, 0.38 * 10.0);
    auto t = pageOf({ch("a", -5, 100, 0, 110), ch("b", bound, 100, 8, 110), ch("c", 8 + bound + 0.01, 100, 20, 110)});
    auto lines = extractAutoOutlineLinesFromPageText(&t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "ab c");
  }
  // A blank the engine gives between two characters separates them even when their gap
  // is under the bound (a narrow word space).
  {
    // The gap from a to b is 2.5, under 3.8, so the blank in the result comes from the engine's
    // own blank; b and c touch and stay together.
    auto t = pageOf({ch("a", 10, 100, 15, 110), ch(" ", 15, 100, 17, 110), ch("b", 17.5, 100, 22, 110),
                     ch("c", 22, 100, 27, 110)});
    EXPECT_EQ(extractAutoOutlineLinesFromPageText(&t)[0].Text, "a bc");
  }
  // Three bold of six is bold; weights 400 and 401 average to 401; names A B B A give B.
  {
    // The weights add up to 2403, and 2403 / 6 = 400.5 rounds up. Empty font names do not count,
    // and B reaches two before A does.
    auto t = pageOf({ch("a", 10, 100, 15, 110, 10, "A", true, 400), ch("b", 15, 100, 20, 110, 10, "B", true, 401),
                     ch("c", 20, 100, 25, 110, 10, "B", true, 400), ch("d", 25, 100, 30, 110, 10, "A", false, 401),
                     ch("e", 30, 100, 35, 110, 10, "", false, 400), ch("f", 35, 100, 40, 110, 10, "", false, 401)});
    auto lines = extractAutoOutlineLinesFromPageText(&t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].IsBold);
    EXPECT_EQ(lines[0].FontWeight, 401);
    EXPECT_EQ(lines[0].FontName, "B");
    EXPECT_EQ(lines[0].Source, "native");
    EXPECT_DOUBLE_EQ(lines[0].X1, 10);
    EXPECT_DOUBLE_EQ(lines[0].X2, 40);
  }
  {
    // Two bold of five is under half. Whole-number division would make half of five 2 and wrongly
    // call this line bold.
    auto t = pageOf({ch("a", 10, 100, 15, 110, 10, "A", true), ch("b", 15, 100, 20, 110, 10, "A", true),
                     ch("c", 20, 100, 25, 110), ch("d", 25, 100, 30, 110), ch("e", 30, 100, 35, 110)});
    EXPECT_FALSE(extractAutoOutlineLinesFromPageText(&t)[0].IsBold);
  }
}

TEST(EngineLinesTest, MostCommonStringKeepsTheFirstToReachTheTop) {
  // B reaches two at the third entry; A only draws level at the fourth, and a tie does not replace
  // the leader.
  EXPECT_EQ(mostCommonAutoOutlineString({"A", "B", "B", "A"}), "B");
  // Blank names are skipped, so with nothing else the result is empty.
  EXPECT_EQ(mostCommonAutoOutlineString({" ", ""}), "");
  EXPECT_EQ(mostCommonAutoOutlineString({" x ", "y"}), "x");
}

pdfAutoOutlineExtractedLine boxLine(double x1, double y1, double x2, double y2, double w = 600, double h = 800) {
  pdfAutoOutlineExtractedLine l;
  l.Text = "text";
  l.X1 = x1, l.Y1 = y1, l.X2 = x2, l.Y2 = y2;
  l.PageWidth = w, l.PageHeight = h;
  return l;
}

TEST(LayoutAnnotationTest, SpacingAndPosition) {
  // A line without neighbours has no gap to measure, so both spacings stay 0.
  std::vector<pdfAutoOutlineExtractedLine> one{boxLine(10, 700, 100, 710)};
  annotatePDFAutoOutlineLineLayout(one);
  EXPECT_EQ(one[0].LineSpacing, 0);
  EXPECT_EQ(one[0].ParagraphSpacing, 0);

  // The first gap is 700 − 690.004 = 9.996, which is rounded to 10; the second is 680 − 610 = 70.
  std::vector<pdfAutoOutlineExtractedLine> three{boxLine(10, 700, 100, 710), boxLine(10, 680, 100, 690.004),
                                                 boxLine(10, 600, 100, 610)};
  annotatePDFAutoOutlineLineLayout(three);
  EXPECT_DOUBLE_EQ(three[0].LineSpacing, 10);
  EXPECT_DOUBLE_EQ(three[1].LineSpacing, 70);       // the gap below wins
  EXPECT_DOUBLE_EQ(three[1].ParagraphSpacing, 70);
  EXPECT_DOUBLE_EQ(three[2].LineSpacing, 70);  // the last line takes the gap above

  // Each row gives the line's centre and the page size. The first three sit on the bounds, 0.66
  // and 0.34 of the height and 0.38 and 0.62 of the width, and a centre on a bound belongs to the
  // outer zone. In the last two a page side is 0, so that axis falls back to middle or center
  // instead of being divided by zero.
  struct Case {
    double cy, cx, w, h;
    const char* want;
  } cases[] = {
      {0.66 * 800, 300, 600, 800, "top-center"},     {0.34 * 800, 0.38 * 600, 600, 800, "bottom-left"},
      {400, 0.62 * 600, 600, 800, "middle-right"},   {700, 300, 600, 0, "middle-center"},
      {700, 10, 0, 800, "top-center"},
  };
  for (const auto& c : cases) {
    auto l = boxLine(c.cx - 1, c.cy - 1, c.cx + 1, c.cy + 1, c.w, c.h);
    EXPECT_EQ(classifyPDFAutoOutlinePagePosition(l), c.want) << c.cy << " " << c.cx;
  }
}

pdfindex::TextItem item(std::string text, pdfindex::BBox box, double confidence = 0, std::string region = {},
                        std::string column = {}) {
  pdfindex::TextItem i;
  i.Text = std::move(text);
  i.Box = box;
  i.Confidence = confidence;
  i.RegionID = std::move(region);
  i.ColumnID = std::move(column);
  return i;
}

pdfindex::LayoutRegion region(std::string id, std::string kind, pdfindex::BBox box, std::string column = {}) {
  pdfindex::LayoutRegion r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Box = box;
  r.ColumnID = std::move(column);
  return r;
}

TEST(IndexLinesTest, ItemsBecomeSortedLinesWithKinds) {
  pdfindex::PageItems page;
  page.Page = 3;
  page.Width = 600;
  page.Height = 800;
  pdfindex::LayoutAnalysis layout;
  // The same id comes three times with the title in the middle, so neither the first nor the last
  // entry wins by its place: the kind's priority decides, and the later text does not push the
  // title out.
  layout.Regions = {region("r1", "text", {0, 480, 600, 520}), region("r1", "Title", {0, 480, 600, 520}),
                    region("r1", "text", {0, 480, 600, 520}), region("cap", "caption", {100, 100, 200, 200}),
                    region("empty", "", {0, 0, 1, 1}), region("flat", "title", {0, 0, 0, 10})};
  layout.Columns = {region("c7", "column", {0, 0, 50, 100})};
  page.Layout = layout;
  // Overlap is measured against the item's own area. For cap42, y 158 to 258 meets the caption's
  // 100 to 200 over 42 of its 100 points, which is enough, while the 41 points of cap41 are not.
  // The last two items, one blank and one of zero width, are dropped.
  page.Items = {
      item("  body   text ", {10, 500, 200, 510}, 0.4),
      item("Heading", {300, 502, 400, 512}, 0, "r1"),            // 2 points higher: left-to-right order
      item("Above", {300, 600, 400, 612.5}, 0),                  // 2.5 higher than a line at 610: first
      item("local", {10, 50, 20, 60}, 0, "", "c7__local3"),      // the base column id
      item("cap42", {100, 158, 110, 258}, 0.9),                  // 42 % inside the caption
      item("cap41", {100, 159, 110, 259}, 0.9),                  // 41 %
      item(" ", {0, 0, 5, 5}),
      item("flat", {0, 0, 0, 5}),
  };
  auto lines = pdfAutoOutlinePageLinesFromIndex(page, "ocr");
  EXPECT_EQ(lines.PageNumber, 3);
  // Page numbers start at 1 and page indexes at 0.
  EXPECT_EQ(lines.PageIndex, 2);
  EXPECT_EQ(lines.TextStatus, "ocr-ok");
  std::vector<std::string> texts;
  for (auto& l : lines.Lines) texts.push_back(l.Text);
  // Runs of blanks inside a text shrink to one and the ends are trimmed, so "  body   text " is
  // listed as "body text".
  EXPECT_EQ(texts, (std::vector<std::string>{"Above", "body text", "Heading", "cap42", "cap41", "local"}));
  // A text that is not found gives a default line with an empty kind. The check on cap41 therefore
  // relies on the list above having shown that its line exists.
  auto byText = [&](std::string_view t) {
    for (auto& l : lines.Lines) {
      if (l.Text == t) return l;
    }
    return pdfAutoOutlineExtractedLine{};
  };
  EXPECT_EQ(byText("Heading").LayoutKind, "title");  // a title replaces the earlier text region
  EXPECT_EQ(byText("body text").Confidence, 0.4);
  // The item came with confidence 0, which is replaced by 0.72; a given value such as 0.4 is kept.
  EXPECT_EQ(byText("Above").Confidence, 0.72);
  EXPECT_EQ(byText("Above").Source, "ocr");
  // The item sets no font size, so the box height, 612.5 − 600, serves as one.
  EXPECT_DOUBLE_EQ(byText("Above").FontSize, 12.5);
  EXPECT_EQ(byText("local").LayoutKind, "column");
  EXPECT_EQ(byText("cap42").LayoutKind, "caption");
  EXPECT_EQ(byText("cap41").LayoutKind, "");

  // An empty source is treated like "ocr".
  EXPECT_EQ(pdfAutoOutlinePageLinesFromIndex(page, "").TextStatus, "ocr-ok");
}

TEST(IndexLinesTest, RegionIndexKeysAndPriority) {
  // Keys run from the most specific to the least: region with column, region, column, and last the
  // column without its suffix, so a split column can still find the region of the whole.
  EXPECT_EQ(pdfAutoOutlineLayoutRegionKeys(" r ", " c__split2 "),
            (std::vector<std::string>{"r|c__split2", "r", "c__split2", "c"}));
  // Suffixes can be stacked, and all of them have to come off to reach the base id.
  EXPECT_EQ(baseAutoOutlineLayoutScopeID("a__local1__split2"), "a");
  EXPECT_EQ(baseAutoOutlineLayoutScopeID("a__split2"), "a");
  EXPECT_EQ(baseAutoOutlineLayoutScopeID(" plain "), "plain");

  pdfAutoOutlineLayoutRegionIndex index;
  index.put("k", region("k", "title", {0, 0, 1, 1}));
  index.put("k", region("k", "text", {0, 0, 1, 1}));
  index.put("  ", region("x", "title", {0, 0, 1, 1}));
  pdfindex::TextItem i = item("t", {0, 0, 1, 1}, 0, "k");
  EXPECT_EQ(index.kindForItem(i), "title");
  index.put("e", region("e", "text", {0, 0, 1, 1}));
  index.put("e", region("e", "paragraph", {0, 0, 1, 1}));  // equal priority: the first stays
  i.RegionID = "e";
  EXPECT_EQ(index.kindForItem(i), "text");

  // A zero-area item divides by 1.
  EXPECT_DOUBLE_EQ(autoOutlineBBoxOverlapRatio({5, 5, 5, 5}, {0, 0, 10, 10}), 0);
  // The item lies wholly inside, yet the ratio is 0.25 and not 1: its area of 0.25 is below 1, so
  // it too is divided by 1.
  EXPECT_DOUBLE_EQ(autoOutlineBBoxOverlapRatio({0, 0, 0.5, 0.5}, {0, 0, 10, 10}), 0.25);
}

// Lays the texts out from y = 700 downwards, 20 points apart, all with one font and weight, so
// that a case differs only in what it passes in.
pdfAutoOutlinePageLines pageLines(std::vector<std::string> texts, std::string status = "native-ok",
                                  std::string font = "Helvetica", int weight = 400) {
  pdfAutoOutlinePageLines p;
  p.TextStatus = std::move(status);
  double y = 700;
  for (auto& t : texts) {
    auto l = boxLine(10, y, 300, y + 10);
    l.Text = std::move(t);
    l.FontName = font;
    l.FontWeight = weight;
    p.Lines.push_back(std::move(l));
    y -= 20;
  }
  return p;
}

TEST(TextLayerTest, ReliablePages) {
  // Enough text takes at least two lines and 24 characters in total: 11 + 12 = 23 fails, 12 + 12 =
  // 24 passes, and 200 characters in a single line fail. A status of native-empty or native-failed
  // overrides good text.
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines({})));
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines({"abcdefghijk", "abcdefghijkl"})));   // 23 runes
  EXPECT_TRUE(hasReliablePDFAutoOutlineTextLayer(pageLines({"abcdefghijkl", "abcdefghijkl"})));   // 24
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines({std::string(200, 'a')})));
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines({"abcdefghijkl", "abcdefghijkl"}, "native-empty")));
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines({"abcdefghijkl", "abcdefghijkl"}, "native-failed")));

  // Four lines, because fewer are never judged unreliable; with three, the glyphless cases below
  // would pass without testing anything.
  const std::vector<std::string> clean{"The first chapter", "Where it all began", "A second line here",
                                       "And one more line"};
  EXPECT_TRUE(hasReliablePDFAutoOutlineTextLayer(pageLines(clean, "native-ok", "GlyphLessFont")));
  auto corrupt = clean;
  corrupt[0] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  corrupt[1] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_FALSE(hasReliablePDFAutoOutlineTextLayer(pageLines(corrupt, "native-ok", "GlyphLessFont")));
  // The same two bad lines of four are enough in an ordinary font as well.
  EXPECT_TRUE(looksLikeUnreliablePDFAutoOutlineTextLayer(pageLines(corrupt)));
  // Odd weights only count with a glyphless font: 0, 50 and 1200 are not odd, 49 and 1201 are.
  for (int w : {0, 50, 1200}) {
    EXPECT_FALSE(looksLikeUnreliablePDFAutoOutlineTextLayer(pageLines(clean, "native-ok", "glyphless", w))) << w;
  }
  for (int w : {49, 1201}) {
    EXPECT_TRUE(looksLikeUnreliablePDFAutoOutlineTextLayer(pageLines(clean, "native-ok", "glyphless", w))) << w;
  }
  // Three lines never look unreliable.
  EXPECT_FALSE(looksLikeUnreliablePDFAutoOutlineTextLayer(pageLines({corrupt[0], corrupt[1], corrupt[0]})));
}

TEST(ConcurrentLoaderTest, WorkerCountsAndErrors) {
  const auto ctx = core::Context::Background();
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::set<int> loaded;
  // Stands in for reading a page. It is called from several threads at once, so the counters are
  // atomic and the set is filled under the lock; the 20 ms sleep makes calls overlap so that peak
  // means something.
  pdfAutoOutlinePageLinesLoader loader = [&](const core::Context&, std::string_view, std::string_view,
                                             int page) -> core::Result<pdfAutoOutlinePageLines> {
    const int now = ++running;
    // Raises peak to now unless it is already as high. A failed exchange reloads p with the
    // current peak, so a larger value from another thread ends the loop and is not overwritten.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    {
      std::lock_guard lock(mu);
      loaded.insert(page);
    }
    if (page == 5) return core::Fail("page 5 failed");
    pdfAutoOutlinePageLines p;
    p.PageNumber = page;
    return p;
  };
  // Eight workers are allowed but there are three pages, so at most three loads may overlap. The
  // result is looked up by page number, not by position: at(2) is page 2.
  auto r = loadPDFAutoOutlinePagesConcurrently(ctx, "r", "p", {1, 2, 3}, 8, loader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(r->at(2).PageNumber, 2);

  // One failed page fails the whole call, and its message reaches the caller unchanged.
  auto failed = loadPDFAutoOutlinePagesConcurrently(ctx, "r", "p", {4, 5, 6}, 2, loader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "page 5 failed");

  // With no pages the loader is not called, so even a null one is accepted and the result is an
  // empty success.
  auto none = loadPDFAutoOutlinePagesConcurrently(ctx, "r", "p", {}, 2, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  // Emptied of the earlier pages, so that an empty set at the end shows the loader was not called
  // under a context cancelled beforehand.
  loaded.clear();
  auto c = loadPDFAutoOutlinePagesConcurrently(cancelled, "r", "p", {1, 2}, 2, loader);
  ASSERT_FALSE(c);
  EXPECT_TRUE(loaded.empty());
}

TEST(ConcurrentLoaderTest, WorkerSettings) {
  // Zero, negative, non-numeric and empty settings fall back to 8, blanks around a number are
  // ignored, and larger values are capped: 40 gives 16.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"0", 8}, {"-3", 8}, {"many", 8}, {"", 8}, {" 5 ", 5}, {"40", 16}, {"16", 16}};
  for (const auto& c : cases) {
    tarnwick::testing::ScopedEnv scan("TARNWICK_PDF_OUTLINE_SCAN_WORKERS", c.value);
    tarnwick::testing::ScopedEnv ai("TARNWICK_PDF_OUTLINE_AI_WORKERS", c.value);
    EXPECT_EQ(configuredPDFAutoOutlineScanWorkerCount(), c.want) << c.value;
    EXPECT_EQ(configuredPDFAutoOutlineAIWorkerCount(), c.want) << c.value;
  }
}

}  // namespace page_lines_test
}  // namespace tarnwick::outline
