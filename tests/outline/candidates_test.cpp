// Bookmarks, contents lines, heading scores, post-processing and wrapped-title merging on
// records made in the test.
#include "outline/candidates.h"

#include <gtest/gtest.h>

#include "outline/heading_candidates.h"
#include "outline/services.h"
#include "outline/toc_pages.h"

namespace tarnwick::outline {
namespace candidates_test {

// A title that is blank after trimming drops its bookmark, so five marks give four candidates. A
// mark with no page, with page 0 or with page 11 of 10 stays in the list but loses its target:
// PrintedPage is empty and the page index is -1.
TEST(BookmarkCandidatesTest, PagesLevelsAndEmptyTitles) {
  std::vector<pdfium::OutlineItem> marks{
      {"1", "  Chapter One ", 3, 1}, {"2", "No page", std::nullopt, 0}, {"3", "Zero", 0, 7},
      {"4", "Beyond", 11, 2},        {"5", "   ", 2, 1},
  };
  auto c = pdfAutoOutlineCandidatesFromBookmarks(marks, 10);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].CleanTitle, "Chapter One");
  EXPECT_EQ(c[0].RawText, "  Chapter One ");
  EXPECT_EQ(c[0].PrintedPage, 3);
  EXPECT_EQ(c[0].SourcePdfPageIndex, 2);
  EXPECT_EQ(c[0].Source, "builtin_outline");
  for (int i : {1, 2, 3}) {
    EXPECT_FALSE(c[i].PrintedPage) << i;
    EXPECT_EQ(c[i].SourcePdfPageIndex, -1) << i;
  }
  // Level hints are brought into range at both ends: the mark at level 0 comes out as 1 and the
  // one at level 7 as 4.
  EXPECT_EQ(c[1].LevelHint, 1);
  EXPECT_EQ(c[2].LevelHint, 4);
}

// The page is read from the end of the line, after dot leaders or a plain space, and may be a
// roman numeral: "xii" gives 12. A printed page of 0 gives no entry at all. A name between two
// leader runs, or one after "Author:", is cut from the title.
TEST(TOCLineTest, ParsesTitlesAndPages) {
  struct Case {
    const char* line;
    const char* title;  // null: no entry
    int page;
  } cases[] = {
      {"Introduction .......... 12", "Introduction", 12},
      {"Preface ...... xii", "Preface", 12},
      {"Nothing here .... 0", nullptr, 0},
      {"第三章 光的传播 15", "第三章 光的传播", 15},
      {"2.1 Light and shadow 27", "2.1 Light and shadow", 27},
      {"Methods …… Alan Smith …… 40", "Methods", 40},
      {"Results of the survey Author: Jane Doe 33", "Results of the survey", 33},
      {"x 5", nullptr, 0},
  };
  // Inside the loop the title only tells whether an entry is expected; its text is compared for
  // three of the lines after the loop.
  for (const auto& c : cases) {
    auto e = parseAutoOutlineTOCLine(c.line);
    if (!c.title) {
      EXPECT_FALSE(e) << c.line;
      continue;
    }
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->page, c.page) << c.line;
  }
  EXPECT_EQ(parseAutoOutlineTOCLine("Introduction .......... 12")->title, "Introduction");
  EXPECT_EQ(parseAutoOutlineTOCLine("Methods …… Alan Smith …… 40")->title, "Methods");
  EXPECT_EQ(parseAutoOutlineTOCLine("Results of the survey Author: Jane Doe 33")->title, "Results of the survey");
}

// The general strip removes a trailing list of names, joined by commas in Latin text or by 、 in
// Chinese. The compact strip handles names glued to the title and closed by 等, where no separator
// marks the start of the name, so it works by counting characters.
TEST(TOCLineTest, AuthorTails) {
  EXPECT_EQ(stripAutoOutlineTOCAuthorTail("Deep water studies Smith, Jones, Brown"), "Deep water studies");
  EXPECT_EQ(stripAutoOutlineTOCAuthorTail("城市河流的生态修复研究 张三、李四"), "城市河流的生态修复研究");
  // A title glued to a short name and 等 loses both; four CJK before 等 lose exactly three.
  EXPECT_EQ(stripCompactChineseEtAlTail("河流生态修复研究2020王五等"), "河流生态修复研究2020");
  // The run before 等 is 欧阳明月, and taking three characters leaves its first one, 欧, on the title.
  EXPECT_EQ(stripCompactChineseEtAlTail("城市河流的生态修复研究欧阳明月等"), "城市河流的生态修复研究欧");
  EXPECT_EQ(stripCompactChineseEtAlTail("短标题王五等"), "短标题王五等");  // fewer than 11 runes
}

// The page must lie between 1 and the document's page count, so 250 of 200 and 0 both fail. The
// last two titles come with the valid page 3, which shows that they are refused for their text
// alone. The line record is left at its defaults throughout.
TEST(TOCLineTest, AcceptableEntries) {
  pdfAutoOutlineExtractedLine line;
  EXPECT_TRUE(isAcceptablePDFAutoOutlineTOCLine("Introduction", 12, 200, line));
  EXPECT_FALSE(isAcceptablePDFAutoOutlineTOCLine("Introduction", 250, 200, line));
  EXPECT_FALSE(isAcceptablePDFAutoOutlineTOCLine("Introduction", 0, 200, line));
  EXPECT_FALSE(isAcceptablePDFAutoOutlineTOCLine("a-b", 3, 200, line));
  EXPECT_FALSE(isAcceptablePDFAutoOutlineTOCLine("#### ** ##", 3, 200, line));
}

// Builds a page from plain strings, top line first. Y grows upwards, so each line sits 20 points
// below the one before, with 12-point boxes of equal width that give no line a layout advantage
// over another.
pdfAutoOutlinePageLines linesOf(std::vector<std::string> texts) {
  pdfAutoOutlinePageLines p;
  p.TextStatus = "native-ok";
  double y = 700;
  for (auto& t : texts) {
    pdfAutoOutlineExtractedLine l;
    l.Text = std::move(t);
    l.X1 = 72, l.X2 = 400, l.Y1 = y, l.Y2 = y + 12;
    l.PageWidth = 612, l.PageHeight = 792;
    p.Lines.push_back(std::move(l));
    y -= 20;
  }
  return p;
}

TEST(TOCPageScoreTest, HeadingKeywordsAndEntries) {
  // A heading (7 + 1) and four entries (8): 16.
  auto page = linesOf({"Contents", "Introduction ........ 1", "Background ........ 5", "Methods ........ 9",
                       "Results ........ 14"});
  EXPECT_EQ(scorePDFAutoOutlineTOCPage(page, 100), 16);
  // The heading "Contents" adds to the score but is not counted here, since it carries no page
  // number.
  EXPECT_EQ(countParseableTOCLines(page, 100), 4);
  // Two entries (4): not a contents page; with a keyword line (5) it is.
  EXPECT_EQ(scorePDFAutoOutlineTOCPage(linesOf({"Introduction ........ 1", "Background ........ 5"}), 100), 4);
  // The third line has no page number and so is no entry; its keyword alone adds 1 to the 4 points
  // of the two entries.
  EXPECT_EQ(scorePDFAutoOutlineTOCPage(
                linesOf({"Introduction ........ 1", "Background ........ 5", "see the chapter list"}), 100),
            5);
}

// An engine whose pages are lines of text, one 5-point box a character.
class LinesEngine final : public pdfindex::PDFRenderer {
 public:
  explicit LinesEngine(std::map<int, std::vector<std::string>> pages) : pages_(std::move(pages)) {}
  // Returns an empty record, so a page count cannot come from this engine; the tests hand the
  // count to the detector themselves.
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string&, const std::filesystem::path&) override {
    return pdfium::DocumentInfo{};
  }
  core::Result<pdfium::PageText> GetPageText(const std::string&, const std::filesystem::path&, int page,
                                             int) override {
    pdfium::PageText t;
    t.Width = 612;
    t.Height = 792;
    t.TextStatus = "native-ok";
    double y = 720;
    // Read from several workers at once: a missing page must not insert one.
    static const std::vector<std::string> kBlank;
    // Both arms of the conditional below are lvalues, so the loop walks the stored lines, or the
    // shared empty list, without copying them.
    const auto it = pages_.find(page);
    for (const std::string& line : it == pages_.end() ? kBlank : it->second) {
      double x = 72;
      // Steps through bytes, not characters. The lines given to this engine must stay ASCII,
      // because a multi-byte character would be split over several boxes.
      for (char c : line) {
        pdfium::PageTextRect r;
        r.Text = std::string(1, c);
        r.BBox = std::array<double, 4>{x, y, x + 5, y + 10};
        r.FontSize = 10;
        t.Rects.push_back(std::move(r));
        x += 5;
      }
      // With boxes 10 points high, a step of 20 leaves a clear gap, so neighbouring lines do not
      // run into one another.
      y -= 20;
    }
    return t;
  }

 private:
  std::map<int, std::vector<std::string>> pages_;
};

// Map keys are page numbers from 1 while the wanted results are indexes from 0: a contents page
// stored under 3 is expected as 2. In the second case pages 4 to 7 follow page 3, giving indexes 2
// to 6, and page 8 is left out although it holds entries too.
TEST(TOCDetectionTest, TheFirstContentsPageAndItsContinuation) {
  const std::vector<std::string> toc{"Contents", "Introduction ........ 3", "Background ........ 5",
                                     "Methods ........ 9", "Results ........ 14"};
  // A continuation page has no "Contents" heading, and its printed numbers start again at 1 after
  // the 14 that closes the first page. It must be accepted in spite of both.
  const std::vector<std::string> entries{"Discussion ........ 1", "Appendix ........ 2", "Index ........ 3"};
  const std::vector<std::string> body{"plain words of the body of this page", "and more plain words below them"};
  struct Case {
    const char* name;
    int count;
    std::map<int, std::vector<std::string>> pages;
    std::vector<int> want;
  } cases[] = {
      {"a later contents page plays no part", 12, {{3, toc}, {4, entries}, {5, body}, {9, toc}}, {2, 3}},
      {"at most four pages follow", 12,
       {{3, toc}, {4, entries}, {5, entries}, {6, entries}, {7, entries}, {8, entries}}, {2, 3, 4, 5, 6}},
      {"the document's end stops the run", 5, {{4, toc}, {5, entries}}, {3, 4}},
      {"none", 6, {{2, body}}, {}},
  };
  for (auto& c : cases) {
    // try_emplace leaves the pages named by the case alone and fills only the gaps with body text.
    // This changes the case's own map, which is why the loop takes it by non-const reference.
    for (int p = 1; p <= c.count; ++p) c.pages.try_emplace(p, body);
    pdfAutoOutlineServices svc;
    svc.engine = std::make_shared<LinesEngine>(c.pages);
    auto r = detectPDFAutoOutlineTOCPages(svc, core::Context::Background(), "r", "p", c.count);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->pages, c.want) << c.name;
  }
  pdfAutoOutlineServices svc;
  // Only three pages are stored although the count passed below is 20, so a read past page 3 gets
  // a page without text and must not fail.
  std::map<int, std::vector<std::string>> pages{{1, toc}, {2, entries}, {3, body}};
  svc.engine = std::make_shared<LinesEngine>(pages);
  auto r = detectPDFAutoOutlineTOCPages(svc, core::Context::Background(), "r", "p", 20);
  ASSERT_TRUE(r);
  // Four entries from the first page and three from its continuation make seven; the heading line
  // gives no candidate. The last one, "Index", shows the two page fields apart: it points to
  // printed page 3 but was read from page index 1.
  ASSERT_EQ(r->candidates.size(), 7u);
  EXPECT_EQ(r->candidates[0].CleanTitle, "Introduction");
  EXPECT_EQ(r->candidates[6].CleanTitle, "Index");
  EXPECT_EQ(r->candidates[6].PrintedPage, 3);
  EXPECT_EQ(r->candidates[6].SourcePdfPageIndex, 1);
  EXPECT_EQ(r->candidates[0].LevelHint, 1);
}

// Takes the top edge and derives the bottom from the font size, so the box height equals the size.
// The page is 600 wide, which makes a box from 250 to 350 exactly centred.
pdfAutoOutlineExtractedLine styled(double size, bool bold, double x1, double x2, double y2) {
  pdfAutoOutlineExtractedLine l;
  l.FontSize = size;
  l.IsBold = bold;
  l.X1 = x1, l.X2 = x2, l.Y1 = y2 - size, l.Y2 = y2;
  l.PageWidth = 600, l.PageHeight = 800;
  return l;
}

// The score is a plain sum of bonuses and penalties. The arguments are the title, the line's index
// on its page, the body font size and the line with its geometry and style.
TEST(HeadingScoreTest, TheScoreTable) {
  // Bold, centred, 14 over 10, 20 characters, high on the page, first line: 6.2.
  auto line = styled(14, true, 250, 350, 700);
  // The sum is 1.7 and 1.0 for size, 1.3 for bold, 0.7 for centring, 0.6 for length, 0.5 for
  // height on the page and 0.4 for being near its top line.
  EXPECT_NEAR(scoreAutoOutlineHeadingLine("Twenty Chars Title A", 0, 10, line), 6.2, 1e-9);
  // Each row changes one trait of the plain line, whose score is 0.6. A title kind adds 2.4,
  // matched without regard to case, and a footer kind takes 2.4 away. A line from 10 to 590 is
  // centred, worth 0.7, but loses 1.0 as wide prose; a numbered or keyword title escapes that loss
  // and gains 1.7 or 1.2 instead.
  struct Case {
    const char* name;
    pdfAutoOutlineExtractedLine line;
    const char* title;
    int index;
    double want;
  } cases[] = {
      // Plain, left, low, third line: only the length bonus.
      {"plain", styled(10, false, 10, 100, 100), "Plain words", 2, 0.6},
      {"title kind", [] { auto l = styled(10, false, 10, 100, 100); l.LayoutKind = "Doc-Title"; return l; }(),
       "Plain words", 2, 3.0},
      {"footer kind", [] { auto l = styled(10, false, 10, 100, 100); l.LayoutKind = "footer"; return l; }(),
       "Plain words", 2, -1.8},
      {"wide prose", styled(10, false, 10, 590, 100), "Plain words", 2, 0.6 + 0.7 - 1.0},
      {"numbered, wide", styled(10, false, 10, 590, 100), "Chapter 3 Light", 2, 0.6 + 0.7 + 1.7},
      {"keyword, wide", styled(10, false, 10, 590, 100), "Introduction", 2, 0.6 + 0.7 + 1.2},
      {"rotated, spaced, comma", [] { auto l = styled(10, false, 10, 100, 100); l.Rotation = 90;
                                      // Rotation costs 1.2, the spacing of 8 adds 0.8 and the
                                      // trailing comma costs 0.8, which leaves 0.6 - 1.2 = -0.6.
                                      l.ParagraphSpacing = 8; return l; }(),
       "Plain words,", 2, 0.6 - 1.2 + 0.8 - 0.8},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(scoreAutoOutlineHeadingLine(c.title, c.index, 10, c.line), c.want, 1e-9) << c.name;
  }
}

// The score alone does not decide. A lower-case phrase fails even at 9, and a footer kind
// overrules both the score and a chapter number, while a keyword title passes at 3.1 with plain
// style.
TEST(HeadingScoreTest, StrongEvidence) {
  auto plain = styled(10, false, 10, 100, 100);
  EXPECT_TRUE(hasStrongAutoOutlineHeadingEvidence("Introduction", 10, 3.1, plain));  // keyword
  EXPECT_FALSE(hasStrongAutoOutlineHeadingEvidence("lower case words here", 10, 9, plain));
  auto title = plain;
  title.LayoutKind = "title";
  EXPECT_TRUE(hasStrongAutoOutlineHeadingEvidence("Light And Shadow", 10, 2.6, title));
  // The same line passed at 2.6, so the bar for a title kind lies at 2.5 and must be exceeded, not
  // just met.
  EXPECT_FALSE(hasStrongAutoOutlineHeadingEvidence("Light And Shadow", 10, 2.5, title));
  auto big = styled(14, true, 10, 100, 100);
  EXPECT_TRUE(hasStrongAutoOutlineHeadingEvidence("Light And Shadow", 10, 3.5, big));
  // Chinese has no capitals, so the rule that turns down lower-case phrases must not catch it.
  EXPECT_TRUE(hasStrongAutoOutlineHeadingEvidence("光的传播", 10, 3.5, big));
  auto footer = big;
  footer.LayoutKind = "footer";
  EXPECT_FALSE(hasStrongAutoOutlineHeadingEvidence("Chapter 3", 10, 9, footer));
}

// The sample is the first twelve pages plus the quarter points and the last page, without
// duplicates: 100 pages add 25, 50, 75 and 100. A document of one page collapses to a single
// entry.
TEST(HeadingSampleTest, SamplePages) {
  EXPECT_EQ(pdfAutoOutlineTextLayerSamplePages(1), std::vector<int>{1});
  std::vector<int> hundred{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 25, 50, 75, 100};
  EXPECT_EQ(pdfAutoOutlineTextLayerSamplePages(100), hundred);
  EXPECT_TRUE(pdfAutoOutlineTextLayerSamplePages(0).empty());
  // The second number is judged as a share of the first: 1 of 3 and 2 of 6 are enough, 1 of 4 and
  // 3 of 10 are not. The extra parentheses keep the commas inside the braces from splitting the
  // macro's argument.
  EXPECT_TRUE((pdfAutoOutlineTextLayerSample{3, 1}.usable()));
  EXPECT_FALSE((pdfAutoOutlineTextLayerSample{4, 1}.usable()));
  EXPECT_TRUE((pdfAutoOutlineTextLayerSample{6, 2}.usable()));
  EXPECT_FALSE((pdfAutoOutlineTextLayerSample{10, 3}.usable()));
  EXPECT_TRUE((pdfAutoOutlineTextLayerSample{10, 4}.usable()));
}

// A margin line's key is its text in lower case without spaces, joined to its zone on the page. At
// 780 of 800 and centred, "Running Head" becomes "runninghead:top-center". "Ab" stands on all four
// pages and would count as repeated if it had a key.
TEST(HeadingMarginsTest, RepeatedHeadersAreFoundOnThreePages) {
  auto page = [](int n, bool header) {
    pdfAutoOutlinePageLines p;
    p.PageNumber = n;
    p.Height = 800;
    if (header) {
      auto l = styled(9, false, 250, 350, 780);
      l.Text = "Running Head";
      p.Lines.push_back(l);
    }
    auto two = styled(9, false, 250, 350, 780);
    two.Text = "Ab";  // two Latin letters: no key
    p.Lines.push_back(two);
    return p;
  };
  auto p1 = page(1, false), p2 = page(2, true), p3 = page(3, true), p4 = page(4, true);
  auto set = detectAutoOutlineRepeatedMarginLines({&p1, &p2, &p3, &p4});
  EXPECT_EQ(set, (std::set<std::string>{"runninghead:top-center"}));
  // Page 1 has no header, so these three pages show it only twice, one short of the three needed.
  EXPECT_TRUE(detectAutoOutlineRepeatedMarginLines({&p1, &p2, &p3}).empty());
  EXPECT_EQ(autoOutlineRepeatedMarginKey(p1.Lines[0]), "");
}

// Makes a heading candidate with usable defaults: 16 points, high on a 612 by 792 page. The page
// argument counts from 1 and the source index from 0. Tests that need another source overwrite the
// field afterwards.
pdfAutoOutlineCandidateLine heading(std::string title, int page, double score, double size = 16, double y = 700) {
  pdfAutoOutlineCandidateLine c;
  // The copy into RawText has to come before the move into CleanTitle, which leaves the parameter
  // without a dependable value.
  c.RawText = title;
  c.CleanTitle = std::move(title);
  c.PrintedPage = page;
  c.SourcePdfPageIndex = page - 1;
  c.Score = score;
  c.FontSize = size;
  c.Y = y;
  c.X = 72;
  c.PageWidth = 612, c.PageHeight = 792;
  c.Source = std::string(kSourceHeadingCandidate);
  return c;
}

std::vector<std::string> titles(const std::vector<pdfAutoOutlineCandidateLine>& list) {
  std::vector<std::string> out;
  for (auto& c : list) out.push_back(c.CleanTitle);
  return out;
}

// The source is part of what makes a repeat: the entries with a blank source and with
// "builtin_outline" share title and page with the first one and still survive. An unrecognised
// source and a title of spaces are dropped, so six candidates become three. A score of 0 does not
// remove a contents entry.
TEST(PostProcessTest, RepeatsSourcesAndOrder) {
  EXPECT_TRUE(postProcessPDFAutoOutlineCandidates({}, 10, "headings").empty());
  auto toc = heading("Background", 4, 0);
  toc.Source = "toc_line";
  auto toc2 = toc;
  toc2.Score = 9;  // the second of a repeat goes, whatever its score
  auto blank = toc;
  blank.Source = "";
  auto unknown = toc;
  unknown.Source = "unknown";
  auto empty = toc;
  empty.CleanTitle = "   ";
  auto bookmark = toc;
  bookmark.Source = "builtin_outline";
  auto out = postProcessPDFAutoOutlineCandidates({toc, toc2, blank, unknown, empty, bookmark}, 10, "toc");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Source, "toc_line");
  EXPECT_EQ(out[0].Score, 0);
  EXPECT_EQ(out[1].Source, "");
  EXPECT_EQ(out[2].Source, "builtin_outline");
}

TEST(PostProcessTest, HeadingsAreJudgedAndThinnedPerPage) {
  std::vector<pdfAutoOutlineCandidateLine> in;
  // Body-sized plain lines set the body font at 10.
  for (int i = 0; i < 3; ++i) in.push_back(heading("Plain Line " + std::string(1, char('A' + i)), 9, 1, 10));
  for (int i = 0; i < 9; ++i) {
    // Scores climb from 6.0 for A to 6.8 for I, and the letter keeps the titles distinct so that
    // none is removed as a repeat.
    in.push_back(heading("Strong Heading Number " + std::string(1, char('A' + i)) + " Of This Test", 2, 6 + i * 0.1, 16, 700 - i));
  }
  auto out = postProcessPDFAutoOutlineCandidates(in, 10, "headings");
  int onTwo = 0;
  for (auto& c : out) onTwo += c.SourcePdfPageIndex == 1 ? 1 : 0;
  EXPECT_EQ(onTwo, 6);  // none of the three past the limit is strong or detail-like
  // The survivors keep their input order: the six best are the last six.
  EXPECT_EQ(out.back().CleanTitle, "Strong Heading Number I Of This Test");
  // The plain lines came first in the input, so finding D at the front also proves that they were
  // dropped.
  EXPECT_EQ(out.front().CleanTitle, "Strong Heading Number D Of This Test");
  // The mode is trimmed before it is compared. Page chunks allow five headings a page where
  // "headings" allows six.
  auto chunks = postProcessPDFAutoOutlineCandidates(in, 10, " page_chunks ");
  EXPECT_EQ(chunks.size(), 5u);

  // Keyword titles may go two past the limit.
  std::vector<pdfAutoOutlineCandidateLine> strong = in;
  // The nine strong headings sit at positions 3 to 11, so the pointer difference names them
  // "Chapter 3" to "Chapter 11", all different. Eight stay, the limit of six plus two, and one
  // still goes.
  for (auto& c : strong) {
    if (c.SourcePdfPageIndex == 1) c.CleanTitle = "Chapter " + std::to_string(&c - strong.data());
  }
  int kept = 0;
  for (auto& c : postProcessPDFAutoOutlineCandidates(strong, 10, "headings")) kept += c.SourcePdfPageIndex == 1;
  EXPECT_EQ(kept, 8);
}

// Page 1 is held to a stricter standard once the document has 20 pages, as a cover tends to carry
// large text that is no heading. The same candidate at 5.7 is dropped at 20 pages and kept at 19.
TEST(PostProcessTest, FirstPageOfALongDocumentAndLevels) {
  auto first = heading("Strong Heading On The Cover Of The Book", 1, 5.7);
  EXPECT_TRUE(postProcessPDFAutoOutlineCandidates({first}, 20, "headings").empty());
  EXPECT_EQ(postProcessPDFAutoOutlineCandidates({first}, 19, "headings").size(), 1u);

  auto c = heading("Quiet Heading Of The Middle Part Here", 3, 6, 10);
  c.LevelHint = 7;
  // The font equals the body size here, so the hint decides: 7 is cut to 4, a hint of 1 is lowered
  // to 2 for want of a larger font, and no hint gives 3. At 16 over 10 the size alone gives level
  // 1.
  EXPECT_EQ(refineAutoOutlineHeadingCandidateLevel(10, c), 4);
  c.LevelHint = 1;
  EXPECT_EQ(refineAutoOutlineHeadingCandidateLevel(10, c), 2);
  c.LevelHint = 0;
  EXPECT_EQ(refineAutoOutlineHeadingCandidateLevel(10, c), 3);
  EXPECT_EQ(refineAutoOutlineHeadingCandidateLevel(10, heading("Big Heading Of The Middle Part Here", 3, 6, 16)), 1);
  EXPECT_EQ(refineAutoOutlineHeadingCandidateLevel(0, c), 3);  // no body size: no ratio

  // A title met three times is decorative; twice it is judged on its merits.
  auto a = heading("Run Words", 3, 6), b = heading("Run Words", 4, 6), d = heading("Run Words", 5, 6);
  EXPECT_TRUE(postProcessPDFAutoOutlineCandidates({a, b, d}, 10, "headings").empty());
  // Both survive because they stand on different pages, so the second does not count as a repeat
  // of the first.
  EXPECT_EQ(postProcessPDFAutoOutlineCandidates({a, b}, 10, "headings").size(), 2u);
}

// A result of 0 means that no body size could be estimated, and callers must then leave out
// whatever depends on a size ratio.
TEST(PostProcessTest, BodyFontAndBoosts) {
  EXPECT_EQ(estimateAutoOutlineCandidateBodyFont({heading("A Title", 1, 1, 40)}), 0);
  // Numbered titles count only when there is nothing else: 9 and 11 give 10 here, while the plain
  // line in the next check sets the size to 12 by itself.
  EXPECT_EQ(estimateAutoOutlineCandidateBodyFont({heading("Chapter 1", 1, 1, 9), heading("Chapter 2", 1, 1, 11)}), 10);
  EXPECT_EQ(estimateAutoOutlineCandidateBodyFont({heading("Chapter 1", 1, 1, 9), heading("Plain", 1, 1, 12)}), 12);
  auto c = heading("光的传播", 1, 1, 14);
  c.LayoutKind = "section-header";
  c.PagePosition = "top-left";
  EXPECT_NEAR(autoOutlineHeadingCandidateQualityBoost(10, c), 0.8 + 0.35 + 0.15 + 0.15, 1e-9);
  EXPECT_NEAR(scoreAutoOutlineCandidateForPagePruning(10, c), 1 + 1.2 + 0.88 + 0.25 + 0.35, 1e-9);
  // With no body size the 0.35 and one 0.15 disappear, as they come from the ratio of 14 to 10;
  // the shares that do not need a size remain.
  EXPECT_NEAR(autoOutlineHeadingCandidateQualityBoost(0, c), 0.8 + 0.15, 1e-9);
}

// The lines are 16 points apart at a size of 14, close enough to be one title. A merged pair does
// not take a third line, so the last stays separate although it is just as close. The result keeps
// the position and score of the first half and takes bold and layout kind from the second.
TEST(WrappedTitlesTest, PairsOnly) {
  auto a = heading("The long title of", 3, 5, 14, 700), b = heading("a wrapped heading", 3, 4, 14, 684);
  b.IsBold = true;
  b.LayoutKind = "title";
  auto c = heading("and its third line", 3, 4, 14, 668);
  auto out = mergePDFAutoOutlineWrappedCandidates({a, b, c});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].CleanTitle, "The long title of a wrapped heading");
  EXPECT_EQ(out[0].Warnings, std::vector<std::string>{"merged_wrapped_title"});
  EXPECT_TRUE(out[0].IsBold);
  EXPECT_EQ(out[0].LayoutKind, "title");
  EXPECT_EQ(out[0].Y, 700);
  EXPECT_EQ(out[0].Score, 5);
  EXPECT_EQ(out[1].CleanTitle, "and its third line");

  EXPECT_EQ(mergePDFAutoOutlineWrappedCandidates({a}).size(), 1u);
  auto stop = a;
  stop.CleanTitle = "光的传播。";
  // A closing full stop, here the Chinese one, marks a finished sentence, so nothing may be joined
  // after it.
  EXPECT_FALSE(canMergeAutoOutlineCandidateWithNext(stop, b));
  auto big = b;
  big.FontSize = 15 * 14 / 12.0;  // 12 against 15 is 0.2 apart
  auto small = a;
  small.FontSize = 12;
  big.FontSize = 15;
  EXPECT_FALSE(canMergeAutoOutlineCandidateWithNext(small, big));
  // The difference is measured against the larger size: 2 / 14 is about 0.14 and passes, where 3 /
  // 15 = 0.2 did not.
  big.FontSize = 14;
  EXPECT_TRUE(canMergeAutoOutlineCandidateWithNext(small, big));
  auto bookmark = a, bookmark2 = b;
  // These are the two lines that merged above with only the source changed: bookmark titles are
  // complete and are not joined.
  bookmark.Source = bookmark2.Source = "builtin_outline";
  EXPECT_FALSE(canMergeAutoOutlineCandidateWithNext(bookmark, bookmark2));
}

// The first half of a wrapped contents entry has no page of its own and takes 17 from the second
// half.
TEST(WrappedTitlesTest, ContentsEntriesMergeOnlyOntoTheirPage) {
  auto a = heading("A contents entry whose title", 2, 0, 11, 600);
  a.Source = "toc_line";
  a.PrintedPage.reset();
  auto b = heading("runs on", 2, 0, 11, 588);
  b.Source = "toc_line";
  b.PrintedPage = 17;
  auto out = mergePDFAutoOutlineWrappedCandidates({a, b});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].PrintedPage, 17);
  // With a page of its own the first line is a complete entry, so joining the next one would lose
  // a page number.
  a.PrintedPage = 12;
  EXPECT_EQ(mergePDFAutoOutlineWrappedCandidates({a, b}).size(), 2u);
}

// No space goes between two Chinese characters; Latin text, or a change of script at the joint,
// gets one. A blank side yields the other side alone, without a stray space.
TEST(WrappedTitlesTest, JoinFragments) {
  EXPECT_EQ(joinAutoOutlineTitleFragments("光的", "传播"), "光的传播");
  EXPECT_EQ(joinAutoOutlineTitleFragments("Light", "and shadow"), "Light and shadow");
  EXPECT_EQ(joinAutoOutlineTitleFragments("光的", "Shadow"), "光的 Shadow");
  EXPECT_EQ(joinAutoOutlineTitleFragments(" ", "x"), "x");
  EXPECT_EQ(joinAutoOutlineTitleFragments("x", ""), "x");
}

}  // namespace candidates_test
}  // namespace tarnwick::outline
