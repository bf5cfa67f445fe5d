// The page text index builders: ids, blocks, the spreading of a line over its box by
// character weights, generated spaces between members, word cutting, dominant layout
// ids, and the runtime build from the engine's characters.
#include <gtest/gtest.h>

#include "pdfindex/page_text_index.h"

namespace tarnwick::pdfindex {
namespace {

// Confidence defaults to 0, which counts as unknown: a word's mean passes over such characters and
// the JSON leaves the field out. Tests that check confidence must therefore pass one.
TextItem Line(std::string text, BBox box, std::string block = "", double conf = 0) {
  TextItem t;
  t.Text = std::move(text);
  t.Box = box;
  t.BlockID = std::move(block);
  t.Confidence = conf;
  t.Source = "native";
  return t;
}

// The status is left empty so that page number and size come from the items alone; the tests of
// the status fallback call the builder directly.
PageTextIndex Build(std::vector<TextItem> items, int page = 1, double w = 600, double h = 800) {
  PageItems p;
  p.Page = page;
  p.Width = w;
  p.Height = h;
  p.Items = std::move(items);
  return PageTextIndexFromPageItems(p, PageStatus{});
}

std::vector<std::string> Texts(const std::vector<TextIndexWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.Text);
  return out;
}

TEST(PageTextIndexTest, NoItemsGiveEmptyListsAndTheDefaults) {
  PageItems p;
  p.Page = 3;
  const auto idx = PageTextIndexFromPageItems(p, PageStatus{});
  EXPECT_EQ(idx.Width, 612);
  EXPECT_EQ(idx.Height, 792);
  EXPECT_EQ(idx.Source, "native");
  EXPECT_EQ(idx.Status, "ready");
  const auto j = ToJSON(idx);
  // An empty list has to serialize as an empty array and not as null, while flags such as
  // scannedPage appear only when true.
  for (const char* k : {"blocks", "lines", "words", "chars"}) EXPECT_EQ(j[k], core::OrderedJson::array()) << k;
  EXPECT_FALSE(j.contains("scannedPage"));
  EXPECT_FALSE(j.contains("layoutAnalysis"));
  // The status fills what the items lack.
  PageStatus st;
  st.Page = 4;
  st.Width = 300;
  st.Height = 400;
  st.Status = "processing";
  st.ScannedPage = true;
  st.UpdatedAt = 77;
  const auto fromStatus = PageTextIndexFromPageItems(PageItems{}, st);
  EXPECT_EQ(fromStatus.PageIndex, 4);
  EXPECT_EQ(fromStatus.Width, 300);
  EXPECT_EQ(fromStatus.Status, "processing");
  EXPECT_TRUE(fromStatus.ScannedPage);
  EXPECT_EQ(fromStatus.UpdatedAt, 77);
}

TEST(PageTextIndexTest, SkippedItemsStillCountInCharacterIdsAndBlocksJoinTheirLines) {
  // Two of the five items are dropped: the first has only spaces, the third a box of no height (50
  // to 50). Line ids count the kept lines, character ids count the items, so the two drift apart.
  const auto idx = Build({Line("   ", {0, 0, 10, 10}), Line("ab", {0, 100, 10, 110}, " blk "),
                          Line("flat", {0, 50, 10, 50}), Line("cd", {20, 80, 40, 90}, "blk"),
                          Line("ef", {0, 10, 5, 20})});
  ASSERT_EQ(idx.Lines.size(), 3u);
  EXPECT_EQ(idx.Lines[0].ID, "p1_l1");
  EXPECT_EQ(idx.Chars[0].ID, "p1_l2_c1");
  EXPECT_EQ(idx.Chars[1].ID, "p1_l2_c2");
  EXPECT_EQ(idx.Lines[1].ID, "p1_l2");
  // This is the "c" of "cd": the fourth item, hence l4, although its line is the second one kept
  // and has the id p1_l2.
  EXPECT_EQ(idx.Chars[2].ID, "p1_l4_c1");
  ASSERT_EQ(idx.Blocks.size(), 2u);
  // Block ids are trimmed before they are compared, so " blk " and "blk" meet in one block even
  // with a skipped item between them.
  EXPECT_EQ(idx.Blocks[0].ID, "blk");
  EXPECT_EQ(idx.Blocks[0].Text, "ab\ncd");
  EXPECT_EQ(idx.Blocks[0].LineIDs, (std::vector<std::string>{"p1_l1", "p1_l2"}));
  // The block's box is the union of its lines: x from 0 to 40, y from 80 (second line) to 110
  // (first line).
  EXPECT_EQ((std::array{idx.Blocks[0].X1, idx.Blocks[0].Y1, idx.Blocks[0].X2, idx.Blocks[0].Y2}),
            (std::array{0.0, 80.0, 40.0, 110.0}));
  EXPECT_EQ(idx.Blocks[1].ID, "p1_b1");
  EXPECT_EQ(idx.Lines[2].BlockID, "p1_b1");
  // Word numbers run on through the whole page and do not restart with each line.
  EXPECT_EQ(idx.Words[2].ID, "p1_w3");
}

TEST(PageTextIndexTest, ALineIsSpreadOverItsBoxByWeight) {
  auto ab = splitLineIntoTextIndexChars(1, "b", "l", 0, "ab", 0.5, {0, 0, 10, 5});
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_DOUBLE_EQ(ab[0].X2, 5);
  EXPECT_DOUBLE_EQ(ab[1].X1, 5);
  // The last character ends on the box edge itself, so this is compared exactly; the inner cuts
  // are quotients and get a tolerance.
  EXPECT_EQ(ab[1].X2, 10);
  EXPECT_EQ(ab[1].Y2, 5);
  EXPECT_EQ(ab[0].Confidence, 0.5);

  const auto idx = Build({Line("i m", {0, 0, 100, 10})});
  ASSERT_EQ(idx.Chars.size(), 3u);
  // The weights are 0.36 for "i", 0.35 for the space and 0.95 for "m", 1.66 in all. Over a width
  // of 100 the cuts fall near 21.7 and 42.8.
  EXPECT_DOUBLE_EQ(idx.Chars[0].X2, 100 * 0.36 / 1.66);
  EXPECT_DOUBLE_EQ(idx.Chars[1].X2, 100 * 0.71 / 1.66);
  EXPECT_EQ(idx.Chars[2].X2, 100);
  EXPECT_EQ(Texts(idx.Words), (std::vector<std::string>{"i", "m"}));
  // A space keeps its place among the characters but belongs to no word, which leaves its word id
  // empty.
  EXPECT_EQ(idx.Chars[1].WordID, "");
  EXPECT_EQ(idx.Chars[2].WordID, "p1_w2");
}

TEST(PageTextIndexTest, MembersGetGeneratedSpacesWhereTheyNeedOne) {
  TextItem line = Line("abc def", {0, 0, 60, 10});
  TextItem m1 = Line("abc", {0, 0, 30, 10}, "", 0.9);
  m1.RegionID = " r1 ";
  TextItem m2 = Line("def", {30, 0, 60, 10}, "", 0.9);
  // The members touch at x = 30, so no gap separates them, yet the line's text has a space there.
  // Three characters, one generated space and three more make the seven expected.
  line.Chars = {m1, m2};
  const auto idx = Build({line});
  ASSERT_EQ(idx.Chars.size(), 7u);
  const auto& sp = idx.Chars[3];
  EXPECT_EQ(sp.Char, " ");
  EXPECT_TRUE(sp.Generated);
  EXPECT_EQ(sp.Confidence, 0);
  EXPECT_EQ(sp.X1, 30);
  // The generated space gets a width of its own although "def" also starts at 30, so its box
  // overlaps the next character.
  EXPECT_EQ(sp.X2, 32.5);
  EXPECT_EQ(sp.WordID, "");
  // The region comes, trimmed, from the member before the space; the one after it has none.
  EXPECT_EQ(sp.RegionID, "r1");
  // A generated space uses up a character number, so the last letter is c7.
  EXPECT_EQ(idx.Chars[6].ID, "p1_l1_c7");
  EXPECT_EQ(Texts(idx.Words), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(idx.Words[0].RegionID, "r1");
  EXPECT_DOUBLE_EQ(idx.Words[0].Confidence, 0.9);
  const auto j = ToJSON(idx);
  EXPECT_EQ(j["chars"][3]["generated"], true);
  EXPECT_FALSE(j["chars"][3].contains("wordId"));
  EXPECT_FALSE(j["chars"][3].contains("confidence"));

  // Single characters closer than the space threshold join into one word.
  TextItem close = Line("ab", {0, 0, 11, 10});
  close.Chars = {Line("a", {0, 0, 5, 10}), Line("b", {6, 0, 11, 10})};
  const auto joined = Build({close});
  EXPECT_EQ(joined.Chars.size(), 2u);
  EXPECT_EQ(Texts(joined.Words), (std::vector<std::string>{"ab"}));
}

TEST(PageTextIndexTest, StoredMembersTakeTheirSpacesFromTheLineText) {
  // Stored members keep only their glyph boxes: gaps wider than the glyph rule allows
  // inside "Debian", none between the words. The line's text decides.
  TextItem line = Line("Debian 12", {0, 0, 60, 10});
  // Each glyph is 4 wide and starts 7 after the one before, which leaves the same gap of 3
  // everywhere, also between "n" and "1". Distance alone could not find the word break.
  double x = 0;
  for (const char* ch : {"D", "e", "b", "i", "a", "n", "1", "2"}) {
    line.Chars.push_back(Line(ch, {x, 0, x + 4, 7}));
    x += 7;
  }
  const auto idx = Build({line});
  EXPECT_EQ(Texts(idx.Words), (std::vector<std::string>{"Debian", "12"}));
  ASSERT_EQ(idx.Chars.size(), 9u);
  EXPECT_EQ(idx.Chars[6].Char, " ");
  EXPECT_TRUE(idx.Chars[6].Generated);

  // Members that do not spell the line's text fall back to the gap rule.
  TextItem other = Line("something else", {0, 0, 60, 10});
  // The gaps are 1 and 9 points at a height of 10: the first joins "a" and "b", the second cuts
  // off "c".
  other.Chars = {Line("a", {0, 0, 5, 10}), Line("b", {6, 0, 11, 10}), Line("c", {20, 0, 25, 10})};
  EXPECT_EQ(Texts(Build({other}).Words), (std::vector<std::string>{"ab", "c"}));
}

TEST(PageTextIndexTest, WordCutting) {
  // Each CJK character is a word by itself, digits part from letters, hyphen and underscore stay
  // with the letters before them, and other punctuation forms its own word, a run such as "..."
  // staying whole.
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"Hello\xE4\xB8\xAD\xE6\x96\x87", {"Hello", "\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"x-ray_2", {"x-ray_", "2"}},
      {"abc123", {"abc", "123"}},
      {"...", {"..."}},
      {"a, b", {"a", ",", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(Build({Line(c.text, {0, 0, 100, 10})}).Words), c.words) << c.text;
  }
}

TEST(PageTextIndexTest, DominantLayoutIdsAndWordConfidence) {
  auto chars = [](std::vector<std::pair<std::string, std::string>> spec) {
    std::vector<TextIndexChar> out;
    for (auto& [ch, region] : spec) {
      TextIndexChar c;
      c.Char = ch;
      c.RegionID = region;
      out.push_back(c);
    }
    return out;
  };
  auto three = chars({{"a", "r1"}, {"b", "r2"}, {"c", "r1"}, {"d", "r2"}, {"e", "r1"}});
  // The last argument is the number of words already made on the page; the new ids continue from
  // it, so 4 below gives p1_w5.
  auto w = buildTextIndexWords(1, "b", "l", three, 0);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].RegionID, "r1");
  auto tie = chars({{"a", "r2"}, {"b", "r2"}, {"c", "r1"}, {"d", "r1"}});  // r2 reached two first
  EXPECT_EQ(buildTextIndexWords(1, "b", "l", tie, 0)[0].RegionID, "r2");

  auto conf = chars({{"a", ""}, {"b", ""}, {"c", ""}});
  conf[0].Confidence = 0.9;
  conf[2].Confidence = 0.7;
  // Only the known confidences are averaged: (0.9 + 0.7) / 2 = 0.8. Counting the middle
  // character's 0 would give about 0.53.
  EXPECT_DOUBLE_EQ(buildTextIndexWords(1, "b", "l", conf, 4)[0].Confidence, 0.8);
  EXPECT_EQ(buildTextIndexWords(1, "b", "l", conf, 4)[0].ID, "p1_w5");
}

// Makes one rectangle per byte, so the text must be ASCII; a multi-byte character would be split.
// The boxes are 6 wide and touch, which lets the line builder join them into one line.
pdfium::PageText EngineText(std::string_view text) {
  pdfium::PageText t;
  t.PageNumber = 2;
  t.Width = 500;
  t.Height = 700;
  t.Text = std::string(text);
  double x = 50;
  for (char c : text) {
    pdfium::PageTextRect r;
    r.Text = std::string(1, c);
    r.BBox = std::array<double, 4>{x, 600, x + 6, 612};
    t.Rects.push_back(r);
    x += 6;
  }
  return t;
}

TEST(RuntimePageTextIndexTest, NativeLinesWinAndAPageWithoutLinesKeepsTheDecision) {
  const auto text = EngineText("Words");
  // The page number passed is 0, and the engine's own number and size are used instead.
  auto [idx, st] = RuntimePageTextIndexFromPageText(0, &text, 0, 0);
  EXPECT_EQ(idx.PageIndex, 2);
  EXPECT_EQ(idx.Width, 500);
  EXPECT_EQ(st.OCRStatus, "not_required");
  EXPECT_EQ(st.FinalTextSource, "native");
  EXPECT_EQ(st.NativeTextStatus, "ready");  // 5 items
  EXPECT_FALSE(st.ScannedPage);
  EXPECT_TRUE(st.HasNativeText);
  ASSERT_EQ(idx.Lines.size(), 1u);
  EXPECT_EQ(idx.Lines[0].Text, "Words");
  EXPECT_EQ(idx.Status, "ready");

  // With no engine text the passed page number is kept, the size falls back to the default, and
  // the page counts as a scan waiting for OCR.
  auto [none, noneStatus] = RuntimePageTextIndexFromPageText(3, nullptr, 0, 0);
  EXPECT_EQ(none.PageIndex, 3);
  EXPECT_EQ(none.Width, 612);
  EXPECT_EQ(noneStatus.NativeTextStatus, "empty");
  EXPECT_EQ(noneStatus.OCRStatus, "pending");
  EXPECT_TRUE(noneStatus.ScannedPage);
  EXPECT_FALSE(noneStatus.HasNativeText);
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_EQ(ToJSON(none)["scannedPage"], true);
}

TEST(JoinBlockTextTest, Table) {
  // Both sides are trimmed and a blank one adds no newline, so a block's text never starts or ends
  // with an empty line.
  EXPECT_EQ(joinBlockText("", " b "), "b");
  EXPECT_EQ(joinBlockText(" a ", "  "), "a");
  EXPECT_EQ(joinBlockText("a", "b"), "a\nb");
}

}  // namespace
}  // namespace tarnwick::pdfindex
