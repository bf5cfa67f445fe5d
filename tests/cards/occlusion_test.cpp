// Occlusion proposals: colours, the two detectors on made-up pages, merging and order.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "cards/occlusion.h"

namespace tarnwick::cards {
namespace {

occlusionPageChar Ch(std::string text, double x, double y, std::string color, double w = 8, double h = 12) {
  // As the engine gives it: top above bottom.
  return {std::move(text), x, y + h, x + w, y, std::move(color)};
}

TEST(OcclusionColorsTest, ParsingListsTolerancesAndMatches) {
  EXPECT_EQ(parseHexRGB("#FFcc00"), (rgb{255, 204, 0}));
  EXPECT_EQ(parseHexRGB("# ffcc00 "), (rgb{255, 204, 0}));
  EXPECT_EQ(parseHexRGB("ffcc0080"), (rgb{255, 204, 0}));
  for (const char* bad : {"", "#fff", "##ffcc00", "ffcc0", "gg0000", "ffcc00800"}) EXPECT_FALSE(parseHexRGB(bad)) << bad;

  EXPECT_EQ(normalizeSmartColors({" #FF0000", "#ff0000", "ff0000", "nope"}, "#00ff00"),
            (std::vector<std::string>{"#ff0000", "ff0000"}));
  EXPECT_EQ(normalizeSmartColors({}, " #00FF00 "), (std::vector<std::string>{"#00ff00"}));
  EXPECT_TRUE(normalizeSmartColors({"x", "#12"}, "").empty());
  EXPECT_TRUE(normalizeSmartColors({}, "   ").empty());

  EXPECT_EQ(normalizeOcclusionTolerance(0), 72);
  EXPECT_EQ(normalizeOcclusionTolerance(-5), 72);
  EXPECT_EQ(normalizeOcclusionTolerance(1000), 255);
  EXPECT_EQ(normalizeOcclusionTolerance(30), 30);

  // Without a target only saturated colours match; grey and no colour never do.
  EXPECT_TRUE(smartTextColorMatches("#D02020", std::nullopt, 72));
  EXPECT_FALSE(smartTextColorMatches("#808080", std::nullopt, 72));
  EXPECT_FALSE(smartTextColorMatches("#403020", std::nullopt, 72));  // too dark
  EXPECT_FALSE(smartTextColorMatches("", std::nullopt, 72));
  EXPECT_TRUE(smartTextColorMatches("#F01010", rgb{255, 0, 0}, 30));
  EXPECT_FALSE(smartTextColorMatches("#F01010", rgb{0, 0, 255}, 255 - 1));

  EXPECT_EQ(closestSmartColor({250, 250, 0}, {{255, 0, 0}, {255, 255, 0}, {250, 250, 0}}, 72), 2u);
  EXPECT_EQ(closestSmartColor({0, 0, 0}, {{255, 255, 0}}, 72), std::nullopt);
  EXPECT_TRUE(isSmartHighlightFillColor({255, 255, 153}));
  EXPECT_FALSE(isSmartHighlightFillColor({139, 0, 0}));
}

TEST(OcclusionRectsTest, GeometryHelpers) {
  EXPECT_EQ(pdfTextRectToAnnotationRect(10, 20, 5, 2), (PDFAnnotationRectX{5, 2, 10, 20}));
  EXPECT_EQ(pdfAnnotationRectsBounds({}), PDFAnnotationRectX{});
  const PDFAnnotationRectX a{0, 0, 10, 10}, b{5, 5, 25, 15};
  EXPECT_DOUBLE_EQ(pdfSmartRectIntersectionArea(a, b), 25);
  EXPECT_DOUBLE_EQ(pdfSmartRectOverlapRatio(a, b), 0.25);
  EXPECT_DOUBLE_EQ(pdfSmartRectContainedRatio(a, b), 0.25);
  EXPECT_DOUBLE_EQ(pdfSmartRectContainedRatio(b, a), 25.0 / 200);
  EXPECT_EQ(pdfSmartRectUnion(a, b), (PDFAnnotationRectX{0, 0, 25, 15}));
  EXPECT_DOUBLE_EQ(pdfSmartRectOverlapRatio({0, 0, 0, 5}, a), 0);
  EXPECT_TRUE(pdfSmartRectsAreDenseNeighbors({0, 0, 10, 10}, {20, 2, 30, 12}));    // side by side
  EXPECT_FALSE(pdfSmartRectsAreDenseNeighbors({0, 0, 10, 10}, {40, 0, 50, 10}));   // too far
  EXPECT_TRUE(pdfSmartRectsAreDenseNeighbors({0, 0, 10, 10}, {2, -20, 12, -2}));   // one above the other
  EXPECT_FALSE(pdfSmartRectsAreDenseNeighbors({0, 0, 0, 10}, {0, 0, 10, 10}));
  EXPECT_TRUE(smartTextRectsAdjacent({0, 0, 8, 12}, {8 + 1.8 * 12, 0, 40, 12}));
  EXPECT_FALSE(smartTextRectsAdjacent({0, 0, 8, 12}, {8 + 1.8 * 12 + 0.1, 0, 40, 12}));
  EXPECT_FALSE(smartTextRectsAdjacent({0, 0, 8, 12}, {9, 10, 17, 22}));
}

TEST(OcclusionTextTest, ColouredRunsGroupAcrossOtherCharactersAndCountPerColour) {
  occlusionPageText page{612, 792, {}};
  // "Red" in red, a black "x", then "dy" in red: one group, the black character passed over.
  page.Chars = {Ch("R", 100, 700, "#D02020"), Ch("e", 108, 700, "#D02020"), Ch("x", 116, 700, "#000000"),
                Ch("d", 124, 700, "#D02020"), Ch("y", 132, 700, "#D02020"), Ch(" ", 140, 700, "#D02020"),
                // Far to the right: a group of its own.
                Ch("B", 400, 700, "#D02020"),
                // Green words lower down, their blank kept as one space.
                Ch("G", 100, 600, "#20A020"), Ch("o", 108, 600, "#20A020"), Ch(" ", 116, 600, "#20A020"),
                Ch("o", 124, 600, "#20A020"), Ch("n", 132, 600, "#20A020")};
  auto any = scanPDFTextColorOcclusionsForColors(5, page, {}, 72);
  ASSERT_EQ(any.size(), 3u);
  EXPECT_EQ(any[0].ID, "pdf-smart-5-1");
  EXPECT_EQ(any[0].Text, "Redy");
  EXPECT_EQ(any[0].Rects.size(), 4u);
  EXPECT_EQ(any[0].AnchorRect, (PDFAnnotationRectX{100, 700, 140, 712}));
  EXPECT_EQ(any[0].Color, "#D02020");
  EXPECT_EQ(any[0].Detector, "text_color");
  EXPECT_EQ(any[1].Text, "B");
  EXPECT_EQ(any[2].Text, "Go on");
  EXPECT_EQ(any[2].Rects.size(), 4u);

  // Two colours: each run numbers its groups from 1 again.
  auto two = scanPDFTextColorOcclusionsForColors(5, page, {"#ff0000", "#00aa00"}, 72);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].ID, "pdf-smart-5-1");
  EXPECT_EQ(two[2].ID, "pdf-smart-5-1");
  EXPECT_EQ(two[2].Text, "Go on");
}

occlusionImage WhitePage(int w, int h) { return {w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3, 255)}; }

void Fill(occlusionImage& img, int x0, int y0, int x1, int y1, rgb c) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = &img.RGB[(static_cast<std::size_t>(y) * img.Width + x) * 3];
      p[0] = static_cast<uint8_t>(c[0]), p[1] = static_cast<uint8_t>(c[1]), p[2] = static_cast<uint8_t>(c[2]);
    }
  }
}

// A page of many colours, none near a light fill, as a noisy scan gives.
occlusionImage NoisyPage(int w, int h) {
  occlusionImage img{w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.RGB.size(); i += 3) {
    const std::size_t px = i / 3;
    img.RGB[i] = static_cast<uint8_t>(px % 61), img.RGB[i + 1] = static_cast<uint8_t>(px / 61 % 67);
    img.RGB[i + 2] = static_cast<uint8_t>(px / 4087 % 251);
  }
  return img;
}

TEST(OcclusionBlockTest, LightBandsOfAFillColourBecomeBlocks) {
  occlusionPageText page{600, 800, {}};
  for (bool noisy : {false, true}) {
    SCOPED_TRACE(noisy ? "noisy page" : "white page");
    occlusionImage img = noisy ? NoisyPage(1200, 1600) : WhitePage(1200, 1600);  // two pixels a point
    Fill(img, 198, 300, 798, 336, {255, 240, 100});     // a band: 300 x 18 points
    Fill(img, 900, 900, 930, 906, {255, 240, 100});     // too thin: 3 points
    Fill(img, 100, 1000, 1100, 1400, {255, 240, 100});  // too tall: 200 points, over 8% of the page
    Fill(img, 200, 500, 800, 536, {200, 30, 30});       // dark red: not a fill colour
    auto found = scanPDFHighlightBlockOcclusions(3, page, img, {"#ffee66", "#cc2222"}, 72);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ID, "pdf-smart-block-3-1");
    EXPECT_EQ(found[0].Detector, "highlight_block");
    EXPECT_EQ(found[0].Color, "#ffee66");
    EXPECT_EQ(found[0].Text, "");
    EXPECT_EQ(found[0].AnchorRect, (PDFAnnotationRectX{99, 800 - 168, 399, 800 - 150}));
    EXPECT_EQ(found[0].Rects, std::vector<PDFAnnotationRectX>{found[0].AnchorRect});
  }
  occlusionImage img = WhitePage(1200, 1600);
  Fill(img, 198, 300, 798, 336, {255, 240, 100});

  // No fill colour, an image that is not there, a page without a size: nothing.
  EXPECT_TRUE(scanPDFHighlightBlockOcclusions(3, page, img, {"#cc2222"}, 72).empty());
  EXPECT_TRUE(scanPDFHighlightBlockOcclusions(3, page, occlusionImage{}, {"#ffee66"}, 72).empty());
  EXPECT_TRUE(scanPDFHighlightBlockOcclusions(3, occlusionPageText{}, img, {"#ffee66"}, 72).empty());
}

// `pixels` (channels bytes a pixel, rows from the top) as a PNG.
std::string EncodePNG(int w, int h, int format, const std::vector<uint8_t>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = static_cast<png_uint_32>(format);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string EncodeJPEG(const occlusionImage& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, img.RGB.data(), img.Width, img.Width * 3, img.Height, TJPF_RGB, &buf, &size, TJSAMP_420,
                        92, 0),
            0);
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(OcclusionImageTest, RenderedPagesDecodeIntoOneReusedBufferAndOthersDoNot) {
  // A page-sized JPEG with a band, as the engine renders opaque pages: the band is found.
  occlusionImage page = WhitePage(600, 800);
  Fill(page, 99, 150, 399, 168, {255, 240, 100});
  occlusionImage into;
  ASSERT_TRUE(decodeOcclusionImage(EncodeJPEG(page), into));
  EXPECT_EQ(into.Width, 600);
  EXPECT_EQ(into.Height, 800);
  ASSERT_EQ(into.RGB.size(), 600u * 800 * 3);
  const auto blocks = scanPDFHighlightBlockOcclusions(1, {600, 800, {}}, into, {"#ffee66"}, 72);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NEAR(blocks[0].AnchorRect.X1, 99, 3);
  EXPECT_NEAR(blocks[0].AnchorRect.Y2, 800 - 150, 3);

  // PNGs (pages with transparency come as RGB ones) decode exactly, into the same buffer;
  // a stored alpha is dropped, never blended into the colours.
  struct Case {
    const char* name;
    int format;
    std::vector<uint8_t> pixels;  // 2 x 2
    std::vector<uint8_t> rgb;
  } cases[] = {
      {"rgb", PNG_FORMAT_RGB, {255, 238, 102, 1, 2, 3, 200, 30, 30, 0, 0, 0},
       {255, 238, 102, 1, 2, 3, 200, 30, 30, 0, 0, 0}},
      {"rgba", PNG_FORMAT_RGBA, {255, 238, 102, 255, 1, 2, 3, 0, 200, 30, 30, 128, 9, 9, 9, 255},
       {255, 238, 102, 1, 2, 3, 200, 30, 30, 9, 9, 9}},
      {"grey", PNG_FORMAT_GRAY, {0, 128, 200, 255}, {0, 0, 0, 128, 128, 128, 200, 200, 200, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(decodeOcclusionImage(EncodePNG(2, 2, c.format, c.pixels), into)) << c.name;
    EXPECT_EQ(into.Width, 2) << c.name;
    EXPECT_EQ(into.Height, 2) << c.name;
    EXPECT_EQ(into.RGB, c.rgb) << c.name;
  }

  // Neither format, or cut short: nothing, and the buffer says so.
  const std::string png = EncodePNG(2, 2, PNG_FORMAT_RGB, cases[0].pixels), jpeg = EncodeJPEG(page);
  for (const std::string& bad : {std::string(), std::string("GIF89a\x01\x00\x01\x00"), png.substr(0, 40),
                                 jpeg.substr(0, 200), std::string("\xFF\xD8\xFF") + std::string(64, '\0')}) {
    occlusionImage img = page;
    EXPECT_FALSE(decodeOcclusionImage(bad, img)) << bad.size();
    EXPECT_EQ(img.Width, 0);
    EXPECT_EQ(img.Height, 0);
    EXPECT_TRUE(img.RGB.empty());
  }
}

pdfSmartOcclusionCandidate Cand(std::string id, std::string detector, PDFAnnotationRectX box, std::string color,
                                std::string text, int page = 1) {
  return {std::move(id), std::move(detector), page, 600, 800, {box}, box, std::move(color), std::move(text)};
}

TEST(OcclusionMergeTest, ABandUnderAPhraseTakesItInAndTheRestKeepsReadingOrder) {
  auto merged = dedupePDFSmartOcclusions({
      Cand("pdf-smart-1-1", "text_color", {110, 652, 300, 664}, "#D02020", "the phrase"),
      Cand("pdf-smart-block-1-1", "highlight_block", {100, 650, 320, 668}, "#ffee66", ""),
      Cand("pdf-smart-1-2", "text_color", {100, 400, 150, 412}, "#D02020", "lower"),
      Cand("pdf-smart-1-3", "text_color", {300, 700, 350, 712}, "#D02020", "upper"),
      Cand("zero", "text_color", {5, 5, 5, 9}, "#D02020", "flat"),
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].ID, "pdf-smart-1-3");
  EXPECT_EQ(merged[1].ID, "pdf-smart-block-1-1");
  EXPECT_EQ(merged[1].Detector, "highlight_block+text_color");
  EXPECT_EQ(merged[1].Color, "#ffee66");
  EXPECT_EQ(merged[1].Text, "the phrase");
  EXPECT_EQ(merged[1].AnchorRect, (PDFAnnotationRectX{100, 650, 320, 668}));
  EXPECT_EQ(merged[1].Rects.size(), 1u);
  EXPECT_EQ(merged[2].ID, "pdf-smart-1-2");

  // Neighbours of one colour join; of two colours they stay apart; a union over 22% of
  // the page never forms, even for boxes that overlap.
  EXPECT_EQ(dedupePDFSmartOcclusions({Cand("a", "text_color", {100, 100, 150, 112}, "#ff0000", "a"),
                                      Cand("b", "text_color", {160, 100, 210, 112}, "#FF0000 ", "b")})
                .size(),
            1u);
  EXPECT_EQ(dedupePDFSmartOcclusions({Cand("a", "text_color", {100, 100, 150, 112}, "#ff0000", "a"),
                                      Cand("b", "text_color", {160, 100, 210, 112}, "#00ff00", "b")})
                .size(),
            2u);
  EXPECT_EQ(dedupePDFSmartOcclusions({Cand("a", "highlight_block", {0, 0, 500, 300}, "#ffee66", ""),
                                      Cand("b", "highlight_block", {0, 100, 500, 400}, "#ffee66", "")})
                .size(),
            2u);
  // Other pages never merge.
  EXPECT_FALSE(shouldMergePDFSmartOcclusion(Cand("a", "x", {0, 0, 10, 10}, "", "", 1),
                                            Cand("b", "x", {0, 0, 10, 10}, "", "", 2)));
}

}  // namespace
}  // namespace tarnwick::cards
