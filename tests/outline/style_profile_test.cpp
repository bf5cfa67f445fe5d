// The style profile of a candidate list: styles by key, their levels against the median
// candidate size, their order, the number patterns and the source counts.
#include <gtest/gtest.h>

#include "core/json.h"
#include "outline/style_profile.h"

namespace tarnwick::outline {
namespace {

// Builds small candidate lists by hand, runs buildPDFAutoOutlineStyleProfile over them and checks
// the profile that comes back. Two tests turn the profile into one JSON string through encode and
// compare it whole, so field order and number format count as well as the values. The other two
// read the profile's members directly, where only levels, order and counts matter.
pdfAutoOutlineCandidateLine candidate(std::string title, double size, std::string font, bool bold, double indent,
                                      std::string source = "heading_candidate") {
  pdfAutoOutlineCandidateLine c;
  c.CleanTitle = std::move(title);
  c.FontSize = size;
  c.FontName = std::move(font);
  c.IsBold = bold;
  c.Indent = indent;
  c.Source = std::move(source);
  return c;
}

std::string encode(const pdfAutoOutlineStyleProfile& p) {
  core::OrderedJson j = p;
  return core::EncodeJSON(j);
}

TEST(StyleProfileTest, NoCandidatesGiveAnEmptyProfile) {
  EXPECT_EQ(encode(buildPDFAutoOutlineStyleProfile("r1", {})),
            R"({"resourceId":"r1","version":"pdf-auto-outline-detector-v22","bodyFontSize":0,"styles":[],)"
            R"("levelByStyle":{},"numberPatterns":{},"sourceCounts":{}})");
}

// Sizes 12.04 and 11.96 both round to 12.0 and indents 70 and 75 both land on 72, so the two keys
// are equal. The style keeps the first candidate's 12.04 unrounded, while its indent is the 72 of
// the key.
TEST(StyleProfileTest, CandidatesOfOneKeyFormOneStyleTakenFromTheFirst) {
  const auto p = buildPDFAutoOutlineStyleProfile(
      "r", {candidate("2.1 Methods", 12.04, "F", false, 70), candidate("Results", 11.96, "F", false, 75)});
  EXPECT_EQ(encode(p),
            R"({"resourceId":"r","version":"pdf-auto-outline-detector-v22","bodyFontSize":12,)"
            R"("styles":[{"key":"12.0|F|false|72","fontSize":12.04,"fontName":"F","bold":false,"indent":72,"count":2,"level":4}],)"
            R"("levelByStyle":{"12.0|F|false|72":4},"numberPatterns":{"decimal_h2":1},)"
            R"("sourceCounts":{"heading_candidate":2}})");
}

TEST(StyleProfileTest, LevelsFollowTheRatioToTheMedianAndStylesSortBySizeCountAndKey) {
  // Sizes 16.5, 13.5, 11.5, 11.4 and six of 10 (bold and not): the median is 10.
  std::vector<pdfAutoOutlineCandidateLine> cands{
      candidate("a", 11.4, "F", false, 0), candidate("b", 16.5, "F", false, 0), candidate("c", 13.5, "F", false, 0),
      candidate("d", 11.5, "F", false, 0), candidate("e", 10, "F", true, 0),    candidate("f", 10, "F", false, 0),
      candidate("g", 10, "F", false, 0),   candidate("h", 10, "F", true, 0),    candidate("i", 10, "F", true, 0),
      candidate("j", 10, "F", false, 20)};
  const auto p = buildPDFAutoOutlineStyleProfile("r", cands);
  EXPECT_EQ(p.BodyFontSize, 10);
  std::vector<std::pair<std::string, int>> got;
  // Keys and levels are collected in the profile's own order, so one comparison checks both. The
  // ratios 1.65, 1.35, 1.15 and 1.14 give levels 1 to 4, and bold text at the median stays at 4.
  for (const auto& s : p.Styles) got.emplace_back(s.Key, s.Level);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"16.5|F|false|0", 1},
                                                          {"13.5|F|false|0", 2},
                                                          {"11.5|F|false|0", 3},
                                                          {"11.4|F|false|0", 4},
                                                          {"10.0|F|true|0", 4},
                                                          {"10.0|F|false|0", 4},
                                                          {"10.0|F|false|24", 4}}));
  // Among styles of one size the larger count goes first, so the three bold candidates stand
  // before the two plain ones; these indexes depend on that order.
  EXPECT_EQ(p.Styles[4].Count, 3);
  EXPECT_EQ(p.Styles[5].Count, 2);
  EXPECT_EQ(p.LevelByStyle.at("13.5|F|false|0"), 2);
}

TEST(StyleProfileTest, CandidatesWithoutLinesShareOneStyleOfLevelOneAndBlankSourcesCountAsUnknown) {
  // With every size 0 the median is 0 too, so no ratio can be formed, and the style still gets
  // level 1.
  const auto p = buildPDFAutoOutlineStyleProfile(
      "r", {candidate("Intro", 0, "", false, 0, "builtin_outline"), candidate("第十二章 总则", 0, "", false, 0, "  "),
            candidate("Part IV", 0, "", false, 0, "page_summary_topic")});
  ASSERT_EQ(p.Styles.size(), 1u);
  EXPECT_EQ(p.Styles[0].Key, "0.0||false|0");
  EXPECT_EQ(p.Styles[0].Level, 1);
  EXPECT_EQ(p.Styles[0].Count, 3);
  EXPECT_EQ(p.BodyFontSize, 0);
  EXPECT_EQ(p.SourceCounts, (std::map<std::string, int>{{"builtin_outline", 1}, {"page_summary_topic", 1}, {"unknown", 1}}));
  EXPECT_EQ(p.NumberPatterns, (std::map<std::string, int>{{"cjk_chapter", 1}, {"part", 1}}));
}

}  // namespace
}  // namespace tarnwick::outline
