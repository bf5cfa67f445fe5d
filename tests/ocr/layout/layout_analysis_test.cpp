// The page layout by pixel rules, on pictures drawn by the tests: each case lists the
// strategy and every region it must give, as data.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <fmt/format.h>

#include "ocr/layout/layout_analysis.h"
#include "ocr/layout/layout_columns.h"
#include "ocr/layout/layout_panels.h"
#include "ocr/layout/layout_pixels.h"
#include "ocr/layout/page_layout.h"
#include "ocr/layout/layout_test_util.h"

namespace tarnwick::ocr {
namespace {

using pdfindex::LayoutRegion;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kNavy{10, 20, 90};

// An RGB picture drawn with filled rectangles.
class Canvas {
 public:
  Canvas(int w, int h, Colour ground = kWhite) : w_(w), h_(h), rgb_(static_cast<std::size_t>(w) * h * 3) {
    Fill({0, 0, w, h}, ground);
  }
  Canvas& Fill(imageRect r, Colour c) {
    for (int y = std::max(0, r.MinY); y < std::min(h_, r.MaxY); ++y) {
      for (int x = std::max(0, r.MinX); x < std::min(w_, r.MaxX); ++x) {
        std::uint8_t* p = &rgb_[(static_cast<std::size_t>(y) * w_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    }
    return *this;
  }
  // Text lines as solid bars `height` px tall, one every `pitch` px from `top`.
  Canvas& Bars(int x0, int x1, int top, int height, int pitch, int count, Colour c = kBlack) {
    for (int k = 0; k < count; ++k) Fill({x0, top + k * pitch, x1, top + k * pitch + height}, c);
    return *this;
  }
  // Light lettering: strokes 2 px wide every 6 px, `height` px tall.
  Canvas& Strokes(int x0, int strokes, int top, int height, Colour c = kWhite) {
    for (int j = 0; j < strokes; ++j) Fill({x0 + 6 * j, top, x0 + 6 * j + 2, top + height}, c);
    return *this;
  }
  pdfOCRLayoutImage Image() const { return pdfOCRLayoutImage::FromRGB(w_, h_, rgb_); }
  int w_, h_;
  std::vector<std::uint8_t> rgb_;
};

using testing::Describe;
using testing::Record;

using Strings = std::vector<std::string>;

TEST(LayoutAnalysis, GeneratedPages) {
  struct Case {
    const char* name;
    Canvas canvas;
    const char* strategy;
    Strings regions, blocks, columns, separators, tables;
  };
  const char* kWholePage = "region-1|column-1|page|0,0,1000,1400|1";
  std::vector<Case> cases;
  cases.push_back({"blank", Canvas(1000, 1400), "full-page", {kWholePage}, {}, {}, {}, {}});
  cases.push_back({"one tiny mark", Canvas(1000, 1400).Fill({500, 700, 510, 710}, kBlack), "full-page",
                   {kWholePage}, {}, {}, {}, {}});
  cases.push_back({"one column", Canvas(1000, 1400).Bars(100, 700, 100, 10, 40, 30), "full-page",
                   {"region-1|column-1|page|90,90,620,1190|0.75"},
                   {"text-block-1||text-block|90,90,620,1190|0.7"}, {}, {}, {}});
  cases.push_back({"two columns with a gap",
                   Canvas(1000, 1400).Bars(100, 460, 100, 10, 40, 30).Bars(540, 900, 100, 10, 40, 30),
                   "layout-columns",
                   {"region-1|column-1|column|90,90,420,1190|0.86", "region-1|column-2|column|490,90,420,1190|0.86"},
                   {"text-block-1||text-block|90,90,820,1190|0.7"},
                   {"region-1|column-1|column|90,90,420,1190|0.86", "region-1|column-2|column|490,90,420,1190|0.86"},
                   {}, {}});
  // The gaps beside the rule are too narrow alone; the rule's own band counts as blank.
  cases.push_back({"a vertical rule between columns",
                   Canvas(1000, 1400)
                       .Bars(100, 485, 100, 10, 40, 30)
                       .Bars(515, 900, 100, 10, 40, 30)
                       .Fill({498, 100, 502, 1270}, kBlack),
                   "layout-columns",
                   {"region-1|column-1|column|90,90,420,1190|0.86", "region-1|column-2|column|490,90,420,1190|0.86"},
                   {"text-block-1||text-block|90,90,820,1190|0.7"},
                   {"region-1|column-1|column|90,90,420,1190|0.86", "region-1|column-2|column|490,90,420,1190|0.86"},
                   {"separator-1||vertical-separator|496,98,8,1174|0.8"}, {}});
  cases.push_back({"a ruled table",
                   Canvas(1000, 1400)
                       .Bars(200, 802, 300, 2, 30, 3)
                       .Fill({200, 300, 202, 362}, kBlack)
                       .Fill({500, 300, 502, 362}, kBlack)
                       .Fill({800, 300, 802, 362}, kBlack),
                   "full-page",
                   {"region-1|column-1|page|190,290,622,82|0.75"},
                   {"text-block-1||text-block|190,290,622,82|0.7"},
                   {},
                   {"separator-1||vertical-separator|198,298,6,66|0.8",
                    "separator-2||vertical-separator|498,298,6,66|0.8",
                    "separator-3||vertical-separator|798,298,6,66|0.8"},
                   {"table-1||table|190,290,622,82|0.76"}});
  {
    Canvas dark(1000, 1400, kNavy);
    dark.Fill({0, 0, 1000, 100}, kWhite);  // a white head too low to be a panel
    for (int k = 0; k < 10; ++k) dark.Strokes(150, 100, 200 + 40 * k, 12);
    cases.push_back({"light text on a dark panel", dark, "layout-panels",
                     {"region-1|text-block-1|text-block|139,189,618,394|0.88"},
                     {"region-1|text-block-1|text-block|139,189,618,394|0.88"}, {}, {}, {}});
  }
  // White ground under 82 % of the page is itself a panel holding the lines.
  cases.push_back({"a dense page", Canvas(1000, 1400).Bars(100, 900, 100, 12, 20, 60), "layout-panels",
                   {"region-1|text-block-1|text-block|90,90,820,1212|0.88"},
                   {"region-1|text-block-1|text-block|90,90,820,1212|0.88"}, {}, {}, {}});

  const pdfrender::CachedPageImage record = Record(1000, 1400);
  pdfindex::PageStatus status;
  status.Width = 612;
  status.Height = 792;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pdfOCRLayoutImage image = c.canvas.Image();
    const pdfindex::LayoutAnalysis a = analyzePDFOCRLayout(&image, record, status);
    EXPECT_EQ(a.SchemaVersion, 1);
    EXPECT_EQ(a.Strategy, c.strategy);
    EXPECT_EQ(a.PageWidth, 612);
    EXPECT_EQ(a.ImageHeight, 1400);
    EXPECT_EQ(Describe(a.Regions), c.regions);
    EXPECT_EQ(Describe(a.TextBlocks), c.blocks);
    EXPECT_EQ(Describe(a.Columns), c.columns);
    EXPECT_EQ(Describe(a.VerticalSeparators), c.separators);
    EXPECT_EQ(Describe(a.Tables), c.tables);
    for (const auto* list : {&a.Regions, &a.TextBlocks, &a.Columns, &a.VerticalSeparators, &a.Tables}) {
      for (const LayoutRegion& r : *list) {
        const imageRect px{r.ImageRect.X, r.ImageRect.Y, r.ImageRect.X + r.ImageRect.Width,
                           r.ImageRect.Y + r.ImageRect.Height};
        EXPECT_EQ(r.Box, pdfOCRImageRectToPageRect(px, 612, 792, 1000, 1400)) << r.ID;
        EXPECT_EQ(r.Crop.X, r.ImageRect.X);
      }
    }
  }
}

TEST(LayoutAnalysis, NoUsableInputIsTheWholePage) {
  const pdfOCRLayoutImage image = Canvas(100, 100).Bars(10, 90, 10, 5, 10, 8).Image();
  pdfindex::PageStatus none;
  struct Case {
    const pdfOCRLayoutImage* image;
    pdfrender::CachedPageImage record;
    const char* want;
  } cases[] = {
      {nullptr, Record(100, 100), "region-1|column-1|page|0,0,100,100|1"},
      {&image, Record(0, 100), "region-1|column-1|page|0,0,0,100|1"},
  };
  for (const auto& c : cases) {
    const auto a = analyzePDFOCRLayout(c.image, c.record, none);
    EXPECT_EQ(a.Strategy, "full-page");
    EXPECT_EQ(Describe(a.Regions), Strings{c.want});
    EXPECT_EQ(a.PageHeight, 792);  // a status without size
    EXPECT_TRUE(a.TextBlocks.empty());
  }
}

TEST(LayoutAnalysis, PixelClassesUsePremultipliedLuma) {
  struct Case {
    Colour c;
    int gray;
    bool white, neutral, ink;
  } cases[] = {
      {{255, 255, 255}, 255, true, false, false},
      {{226, 226, 226}, 226, true, false, false},
      {{225, 240, 240}, 236, false, false, false},
      {{213, 213, 213}, 213, false, false, true},
      {{214, 214, 214}, 214, false, false, false},
      {{189, 189, 189}, 189, false, true, true},
      {{150, 170, 209}, 169, false, false, true},  // chroma 59: too blue for neutral text
      {{150, 170, 208}, 169, false, true, true},
      {{0, 0, 255}, 29, false, false, true},
  };
  for (const auto& c : cases) {
    Canvas one(1, 1, c.c);
    const auto image = one.Image();
    EXPECT_EQ(image.gray(0, 0), c.gray) << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
    EXPECT_EQ(image.isPDFOCRWhitePanelPixel(0, 0), c.white);
    EXPECT_EQ(image.isPDFOCRNeutralDarkTextPixel(0, 0), c.neutral);
    EXPECT_EQ(image.isPDFOCRInkPixel(0, 0), c.ink);
  }
  // A translucent pixel is read premultiplied: half-transparent white is mid grey.
  Pix* pix = pixCreate(1, 1, 32);
  pixSetSpp(pix, 4);
  pixSetPixel(pix, 0, 0, 0xffffff80);
  const auto image = pdfOCRLayoutImage::FromPix(pix);
  pixDestroy(&pix);
  EXPECT_EQ(image.gray(0, 0), 128);
  EXPECT_TRUE(image.isPDFOCRInkPixel(0, 0));
}

TEST(LayoutAnalysis, LinesPanelsAndGaps) {
  // One or two blank rows inside a line are bridged; three split it.
  Canvas rows(400, 200);
  rows.Fill({50, 20, 350, 26}, kBlack).Fill({50, 28, 350, 34}, kBlack);    // gap of 2 rows
  rows.Fill({50, 80, 350, 86}, kBlack).Fill({50, 89, 350, 95}, kBlack);    // gap of 3 rows
  rows.Fill({50, 140, 350, 190}, kBlack);                                   // taller than a line
  const auto image = rows.Image();
  const auto lines = detectPDFOCRNeutralTextLineRects(image, image.bounds());
  EXPECT_EQ(lines, (std::vector<imageRect>{{48, 18, 352, 36}, {48, 78, 352, 88}, {48, 87, 352, 97}}));

  // White components on grey ground: a U whose arms meet only at its foot, a plain box,
  // a box too narrow, and a field of white specks (each its own component).
  Canvas ground(1000, 1400, {200, 200, 200});
  ground.Fill({100, 100, 200, 400}, kWhite).Fill({300, 100, 400, 400}, kWhite).Fill({100, 400, 400, 450}, kWhite);
  ground.Fill({600, 50, 900, 150}, kWhite).Fill({600, 600, 700, 700}, kWhite);
  for (int y = 800; y < 1400; y += 2) {
    for (int x = (y / 2) % 2; x < 1000; x += 2) ground.Fill({x, y, x + 1, y + 1}, kWhite);
  }
  EXPECT_EQ(detectPDFOCRWhitePanels(ground.Image()), (std::vector<imageRect>{{596, 46, 904, 154}, {96, 96, 404, 454}}));

  // Usable white panels by size and share.
  struct Panel {
    int w, h;
    long long count;
    bool want;
  } panels[] = {
      {100, 100, 10000, false},  // narrower than 12 % of 1000
      {120, 100, 12000, true},
      {300, 35, 10500, false},    // lower than 36
      {300, 36, 10800, true},
      {300, 300, 8000, false},    // too little of it white
      {960, 160, 153600, false},  // wider than 94 % needs 12 % of the height
      {960, 168, 161280, true},
      {500, 500, 1'200'000, false},  // over 82 % of the image
  };
  for (const auto& p : panels) {
    EXPECT_EQ(isPDFOCRUsableWhitePanel(0, 0, p.w, p.h, p.count, 1'400'000, 1000, 1400), p.want) << p.w << "x" << p.h;
  }

  // Blocks overlapping at 0.72 or more of the smaller: the larger stays, then the higher.
  EXPECT_EQ(dedupePDFOCRTextRects({{0, 0, 10, 10}, {0, 0, 100, 100}, {0, 0, 100, 80}, {0, 200, 50, 300}}),
            (std::vector<imageRect>{{0, 0, 100, 100}, {0, 200, 50, 300}}));

  // Gaps: the widest three by score, none too close to a wider one, ink on both sides.
  std::vector<int> profile(1000, 50);
  auto blank = [&](int from, int to) { std::fill(profile.begin() + from, profile.begin() + to, 0); };
  blank(180, 240);  // centred at 0.21: never a gap
  blank(300, 340);
  blank(480, 520);
  blank(540, 560);  // too narrow (28 needed)
  blank(690, 720);
  const auto gaps = detectPDFOCRColumnGaps(profile, 1000, 100, {});
  std::vector<std::string> got;
  for (const auto& g : gaps) got.push_back(fmt::format("{}-{}:{}", g.x1, g.x2, g.score));
  EXPECT_EQ(got, (Strings{"400-440:40", "580-620:40", "790-820:30"}));
  EXPECT_TRUE(gapTooCloseToSelectedPDFOCRGap(600, 640, {{.x1 = 580, .x2 = 620, .score = 40}}, 1000));
  EXPECT_FALSE(gapTooCloseToSelectedPDFOCRGap(720, 760, {{.x1 = 580, .x2 = 620, .score = 40}}, 1000));
}

TEST(LayoutAnalysis, AtMost48PanelBlocksByTopThenLeft) {
  // A white panel on a pale grey page holding 60 short lines too far apart to join: only
  // the first 48 blocks from the top are kept.
  Canvas c(1000, 2000, {220, 220, 220});
  c.Fill({0, 0, 1000, 1600}, kWhite).Bars(50, 950, 20, 4, 26, 60);
  const pdfOCRLayoutImage image = c.Image();
  const auto a = analyzePDFOCRLayout(&image, Record(1000, 2000), {});
  EXPECT_EQ(a.Strategy, "layout-panels");
  ASSERT_EQ(a.Regions.size(), 48u);
  EXPECT_EQ(Describe(a.Regions[0]), "region-1|text-block-1|text-block|40,10,920,24|0.88");
  EXPECT_EQ(Describe(a.Regions[47]), "region-48|text-block-48|text-block|40,1232,920,24|0.88");
}

TEST(LayoutAnalysis, SeparatorNumbersSkipWideRuns) {
  // Dark runs 3, 12 and 3 px wide from the left: separators 1 and 3.
  Canvas c(400, 300);
  c.Fill({50, 10, 53, 290}, kBlack).Fill({150, 10, 162, 290}, kBlack).Fill({300, 10, 303, 290}, kBlack);
  const auto image = c.Image();
  const auto ink = detectPDFOCRTextInkBounds(image);
  EXPECT_EQ(ink, (imageRect{50, 10, 303, 290}));
  const auto seps = detectPDFOCRVerticalSeparators(image, ink, 612, 792, Record(400, 300));
  EXPECT_EQ(Describe(seps), (Strings{"separator-1||vertical-separator|48,8,7,284|0.8",
                                     "separator-3||vertical-separator|298,8,7,284|0.8"}));
}

TEST(LayoutAnalysis, EntryPointUsesPixelRulesWithoutTheModel) {
  Canvas two(1000, 1400);
  two.Bars(100, 460, 100, 10, 40, 30).Bars(540, 900, 100, 10, 40, 30);
  Pix* pix = pixCreate(1000, 1400, 32);
  for (int y = 0; y < 1400; ++y) {
    for (int x = 0; x < 1000; ++x) {
      const std::uint8_t* p = &two.rgb_[(static_cast<std::size_t>(y) * 1000 + x) * 3];
      pixSetPixel(pix, x, y, (l_uint32{p[0]} << 24) | (l_uint32{p[1]} << 16) | (l_uint32{p[2]} << 8));
    }
  }
  pdfindex::PageStatus status;
  const auto a = findPDFOCRPageLayout(core::Context::Background(), "/nonexistent/page.png", pix, status,
                                      Record(1000, 1400));
  pixDestroy(&pix);
  EXPECT_EQ(a.Strategy, "layout-columns");
  EXPECT_EQ(a.Columns.size(), 2u);
  const auto none = findPDFOCRPageLayout(core::Context::Background(), "", nullptr, status, Record(10, 10));
  EXPECT_EQ(Describe(none.Regions), Strings{"region-1|column-1|page|0,0,10,10|1"});
}

}  // namespace
}  // namespace tarnwick::ocr
