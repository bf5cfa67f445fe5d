// The rule stages between the candidates and the draft, on records made in the test: the
// set assessment, the item validation, the rule outline and its level repair, the skeleton
// restore, the part groups and final refinement, the printed-page map, locating, the
// confirmation's normalising, the page and section summaries, the build plan and the
// work files' index record.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "outline/build_plan.h"
#include "outline/locating.h"
#include "outline/page_summaries.h"
#include "outline/refinement.h"
#include "outline/rule_outline.h"
#include "outline/validation.h"
#include "outline/work_files.h"
#include "support/temp_dir.h"

namespace tarnwick::outline {
namespace rule_stages_test {

// The defaults describe a heading candidate of middling score without a printed page or level
// hint, so a test spells out just what it varies. The line number is what an outline item refers
// back to. The PDF index counts from 0, so index 49 is page 50.
pdfAutoOutlineCandidateLine cand(int line, std::string title, int pdf_index, std::string source = "heading_candidate",
                                 double score = 5, std::optional<int> printed = std::nullopt, int hint = 0) {
  pdfAutoOutlineCandidateLine c;
  c.LineIndex = line;
  // The assignment runs from right to left: CleanTitle takes over the moved string and RawText
  // then copies from CleanTitle, so the emptied parameter is not read again.
  c.RawText = c.CleanTitle = std::move(title);
  c.SourcePdfPageIndex = pdf_index;
  c.Source = std::move(source);
  c.Score = score;
  c.PrintedPage = printed;
  c.LevelHint = hint;
  return c;
}

// The page here counts from 1, unlike the index given to cand. The two closing zeros mean that the
// item stands for no range of lines.
pdfAutoOutlineAIItem item(std::string title, int page, int level, int line, double confidence = 0.8,
                          std::string source = "heading_candidate") {
  return {std::move(title), page, level, line, confidence, std::move(source), 0, 0};
}

// The table sets cases on both sides of a limit. Over twelve pages two candidates are refused and
// three accepted; over sixty, four on two pages are refused and six accepted. Numbered titles lift
// a refusal: one is enough in the five-page document, and two among ten save a set that sits
// wholly on the front pages.
TEST(CandidateSetAssessmentTest, RefusesCoversAndThinSets) {
  // Titles differ in their last letter so that they do not count as repeats, and the pages are
  // used in rotation: plain(4, 30, 2) puts its lines on indexes 30, 31, 30 and 31.
  auto plain = [](int n, int first_index, int pages_used) {
    std::vector<pdfAutoOutlineCandidateLine> out;
    for (int i = 0; i < n; ++i) out.push_back(cand(i + 1, "Plain words " + std::string(1, 'a' + i), first_index + i % pages_used, "heading_candidate", 3));
    return out;
  };
  // The vector is taken by value, so the caller's set keeps its plain titles. The first k titles
  // are replaced, which means k must not exceed the size of the set.
  auto numbered = [](std::vector<pdfAutoOutlineCandidateLine> v, int k) {
    for (int i = 0; i < k; ++i) v[i].CleanTitle = std::to_string(i + 1) + ". Numbered";
    return v;
  };
  struct Case {
    const char* name;
    std::vector<pdfAutoOutlineCandidateLine> set;
    int pages;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"empty", {}, 10, "未提取到可用标题候选。"},
      {"short and plain on one page", plain(2, 0, 1), 5, "短文档标题候选缺少明确层级信号。"},
      {"short with a numbered title", numbered(plain(2, 0, 1), 1), 5, ""},
      {"two of twelve pages", plain(2, 0, 2), 12, "标题候选只有 2 条，低于可靠目录所需数量。"},
      {"three of twelve pages", plain(3, 0, 1), 12, ""},
      {"all on the front pages", plain(10, 0, 4), 100, "标题候选全部位于文档前几页，疑似封面/版权页噪声。"},
      {"front pages but numbered", numbered(plain(10, 0, 4), 2), 100, ""},
      {"one page, no marks", plain(5, 30, 1), 60, "标题候选集中在单页且没有章节编号/目录关键词，疑似封面或图片说明。"},
      {"thin coverage", plain(4, 30, 2), 60, "长文档标题候选覆盖不足：4 条候选、2 个页面。"},
      {"six on two pages", plain(6, 30, 2), 60, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = assessPDFAutoOutlineHeadingCandidateSet(tc.set, tc.pages);
    EXPECT_EQ(a.accepted, tc.reason.empty());
    // A refused set gives exactly one reason, so the order of the checks matters too: five
    // candidates on one page of sixty also cover the document thinly, yet the single-page reason
    // is the one reported.
    EXPECT_EQ(a.reasons, tc.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.reason});
  }
}

TEST(ItemValidationTest, RepairsOrDropsEachItemWithItsWarning) {
  // Contents lines: the line tests of headings stay out of the way.
  std::vector<pdfAutoOutlineCandidateLine> c = {
      cand(1, "Introduction", 0, "toc_line"), cand(2, "Methods", 49, "toc_line"), cand(3, "Results", 40, "toc_line"),
      cand(4, "Closing", 41, "toc_line"),     cand(5, "Grouped", 9, "toc_line", 5, 10), cand(6, "Summary", 59, "toc_line")};
  // The order of the items matters, because a page is compared with that of the item before it.
  // Results at 41 follows Methods at 50 and is marked down for going back, while Closing at 42 is
  // measured against 41, not against the highest page so far, and keeps its 0.8.
  std::vector<pdfAutoOutlineAIItem> items = {
      item("Introduction", 1, 5, 1, 1.5),              // level above the maximum; 1.5 reads as 0.7
      item("Ghost", 2, 1, 99),                           // no candidate
      item("Grouped", 12, 1, 5, 0.95, "ai_group"),       // group on the wrong page
      item("Something else entirely", 50, 1, 2),        // not the candidate's title
      item("Results", 41, 0, 3),                         // level 0; 50 -> 41 goes back
      item("Closing", 42, 1, 4),                         // 41 -> 42 is fine
      item("Summary", 0, 1, 6), item("Summary", 60, 1, 6), item("Summary", 60, 1, 6),  // third repeat on a page
      item("Results", 500, 1, 3),                        // beyond the document
  };
  // The maximum level is 3 and the document has 100 pages, so level 5 is cut to 3 and page 500 is
  // dropped. Page 0 is treated differently: it is filled in from the candidate, whose index 59
  // gives page 60.
  auto v = validatePDFAutoOutlineAIItems(items, c, 3, 100, true);
  // Warnings follow the order of the input, and one item may cause two, as Results does for its
  // level and its page. Filling in the missing page of the first Summary lowers its confidence to
  // 0.62 but gives no warning.
  const std::vector<std::string> want_warnings = {
      "目录项 \"Introduction\" 的层级越界，已限制到 1-3。",
      "丢弃无法追溯 sourceLineIndex=99 的目录项。",
      "AI 分组目录项 \"Grouped\" 页码不匹配来源标题，已改回来源页码。",
      "目录项 \"Something else entirely\" 不在候选行中，已回退为候选标题。",
      "目录项 \"Results\" 的层级越界，已限制到 1-3。",
      "目录项 \"Results\" 页码相对前项明显倒退，已降低置信度。",
      "丢弃同级大量重复目录项 \"Summary\"。",
      "丢弃页码无效的目录项 \"Results\"：500。",
  };
  EXPECT_EQ(v.warnings, want_warnings);
  // The results are sorted by page, so Methods, second among the survivors of the input, now
  // stands behind Closing. Repairs cost confidence: Grouped falls from 0.95 to 0.7 when its page
  // 12 goes back to 10, and Methods to 0.55 when its title is replaced. The source is taken over
  // from the candidate, except that "ai_group" stays.
  struct Want {
    const char* title;
    int page, level;
    double confidence;
    const char* source;
  } want[] = {
      {"Introduction", 1, 3, 0.7, "toc_line"}, {"Grouped", 10, 1, 0.7, "ai_group"},
      {"Results", 41, 1, 0.5, "toc_line"},     {"Closing", 42, 1, 0.8, "toc_line"},
      {"Methods", 50, 1, 0.55, "toc_line"},    {"Summary", 60, 1, 0.62, "toc_line"},
      {"Summary", 60, 1, 0.8, "toc_line"},
  };
  // A wrong count ends the test here, before the loop could index past the end of the items.
  ASSERT_EQ(v.items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.items[i].Title, want[i].title);
    EXPECT_EQ(v.items[i].Page, want[i].page);
    EXPECT_EQ(v.items[i].Level, want[i].level);
    EXPECT_DOUBLE_EQ(v.items[i].Confidence, want[i].confidence);
    EXPECT_EQ(v.items[i].Source, want[i].source);
  }
}

// The key that finds repeats ignores case and punctuation, so "PLAIN start!" is dropped on page 1.
// The earlier line wins although the later one has the higher score, 5 against 3.5. The same title
// on another page is kept. A line with neither a PDF page nor a printed one is dropped as well.
TEST(RuleOutlineTest, ItemsLevelsAndConfidences) {
  std::vector<pdfAutoOutlineCandidateLine> c = {
      cand(1, "Plain start", 0, "heading_candidate", 3.5, std::nullopt, 3),
      cand(2, "Deep detail", 1, "heading_candidate", 9, std::nullopt, 4),
      cand(3, "PLAIN start!", 0, "heading_candidate", 5),  // same key and page
      cand(4, "Plain start", 5, "page_chunk_topic", 9, std::nullopt, 2),  // another page
      cand(5, "No page", -1, "toc_line"),
      cand(6, "1.2.3 Numbered deep", 6, "toc_line", 0, 7),
  };
  // With 2 as the deepest level, the hint 4 and the three-part number 1.2.3 both end at level 2.
  // The opening item is put at level 1 in spite of its hint of 3.
  auto r = organizePDFAutoOutlineByRules(c, 2);
  // Dropping the repeat and the line without a page is ordinary work here and gives no warning.
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.items.size(), 4u);
  // The confidence depends on the source as well as the score: a score of 9 gives 0.86 to a
  // heading but 0.76 to a page topic, and a contents line reaches 0.82 with a score of 0.
  const std::tuple<const char*, int, int, double> want[] = {
      {"Plain start", 1, 1, 0.62}, {"Deep detail", 2, 2, 0.86},
      {"Plain start", 6, 2, 0.76}, {"1.2.3 Numbered deep", 7, 2, 0.82}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.items[i].Title, std::get<0>(want[i]));
    EXPECT_EQ(r.items[i].Page, std::get<1>(want[i]));
    EXPECT_EQ(r.items[i].Level, std::get<2>(want[i]));
    EXPECT_DOUBLE_EQ(r.items[i].Confidence, std::get<3>(want[i]));
  }
}

// Topics taken from page summaries arrive at level 1, which says nothing about their depth, so the
// neighbouring anchors decide. Between a level 1 and a level 2 anchor the topic becomes 2, and
// between two level 1 anchors it stays 1. The detail after the level 2 anchor goes to 2 as well.
TEST(RuleOutlineTest, SummaryTopicsTakeTheirLevelFromTheAnchorsAround) {
  std::vector<pdfAutoOutlineAIItem> items = {
      item("Chapter anchor", 1, 1, 1, 0.8), item("Topic between", 2, 1, 2, 0.9, "page_summary_topic"),
      item("Deeper anchor", 3, 2, 3, 0.8), item("A detail", 4, 1, 4, 0.9, "page_summary_detail"),
      item("Next chapter", 5, 1, 5), item("Topic before next", 6, 1, 6, 0.9, "page_summary_topic"),
      item("Last chapter", 7, 1, 7)};
  auto r = repairPDFAutoOutlineAIItemLevelsByGlobalSignals(items, 4);
  const std::vector<int> levels = {1, 2, 2, 2, 1, 1, 1};
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Level, levels[i]) << r[i].Title;
  // Both items came in at 0.9. A level worked out from neighbours is less certain than one read
  // from the document, and a detail ends lower than a topic.
  EXPECT_DOUBLE_EQ(r[1].Confidence, 0.56);
  EXPECT_DOUBLE_EQ(r[3].Confidence, 0.5);
  // The first item starts at level 1; a jump of two becomes one.
  auto jump = repairPDFAutoOutlineAIItemLevelsByGlobalSignals({item("Plain start", 1, 3, 1), item("Below", 2, 4, 2)}, 4);
  // Level 3 opens the list and is reset to 1. The 4 that follows is then measured against this 1
  // and not against the old 3, so it lands on 2.
  EXPECT_EQ(jump[0].Level, 1);
  EXPECT_EQ(jump[1].Level, 2);
}

// The contents line that no item refers to is added again, while the ordinary heading stays out
// even with a score of 6. The chapter already present is not added a second time.
TEST(RuleOutlineTest, TheSkeletonComesBackAfterLaterStagesDropIt) {
  std::vector<pdfAutoOutlineCandidateLine> c = {
      cand(1, "Kept chapter", 0, "toc_line", 0, 1), cand(2, "Dropped contents line", 4, "toc_line", 0, 5),
      cand(3, "ordinary heading text", 6, "heading_candidate", 6)};
  auto r = restorePDFAutoOutlineProgramSkeleton({item("Kept chapter", 1, 1, 1, 0.82, "toc_line")}, c, 4);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Title, "Dropped contents line");
  // The printed page 5 and the index 4 agree here, both meaning page 5.
  EXPECT_EQ(r[1].Page, 5);
  // The restored line comes back with less confidence than the 0.82 of the chapter that survived.
  EXPECT_DOUBLE_EQ(r[1].Confidence, 0.62);
}

TEST(RefinementTest, GenericAndRepeatedTitlesGoDeepLevelsFlatten) {
  // No candidates are given, so the titles, pages and levels of the items have to decide
  // everything below.
  std::vector<pdfAutoOutlineCandidateLine> c;
  std::vector<pdfAutoOutlineAIItem> items = {
      item("1 Rivers", 1, 1, 1), item("Exercises", 4, 2, 2), item("2 Lakes", 5, 1, 3),
      item("Exercises", 8, 2, 4),  // another chapter's: kept
      item("Exercises", 8, 2, 5),  // same page: a repeat
      item("攻略", 9, 2, 6),       // generic
      item("Unnumbered deep", 9, 3, 7), item("2.1.1 Numbered deep", 10, 3, 8)};
  // The tree strategy runs first and the refinement works on its result, so the expected list
  // shows the two stages together. The unnumbered title at level 3 moves up to 2, while "2.1.1
  // Numbered deep" keeps level 3 because its three-part number supports it.
  auto tree = applyPDFAutoOutlineDocumentTreeStrategy(items, c, 20, "auto", 4);
  auto r = refinePDFAutoOutlineFinalAIItems(tree, c, 4);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& i : r) got.emplace_back(i.Title, i.Level);
  const std::vector<std::pair<std::string, int>> want = {{"1 Rivers", 1},          {"Exercises", 2},
                                                         {"2 Lakes", 1},           {"Exercises", 2},
                                                         {"Unnumbered deep", 2},   {"2.1.1 Numbered deep", 3}};
  EXPECT_EQ(got, want);
}

// Part headings are added where a title opens a new kind of section: the third item brings in the
// kingdoms and the fifth the time after the ending. What comes before them gets the beginner's
// part.
TEST(RefinementTest, KingdomAndPostGameOpenersGetPartHeadings) {
  std::vector<pdfAutoOutlineAIItem> items;
  for (int i = 0; i < 6; ++i) items.push_back(item("Guide topic " + std::to_string(i), i + 1, 1, i + 1));
  items[2].Title = "Welcome to the Sand Kingdom";
  items[4].Title = "Continue the journey";
  // The language argument chooses the wording of the headings. The titles are English, but "zh-CN"
  // still gives Chinese part names.
  auto zh = applyPDFAutoOutlineDocumentTreeStrategy(items, {}, 10, "zh-CN", 4);
  std::vector<std::string> parts;
  for (const auto& i : zh) {
    // Headings that the program added carry this source, which sets them apart from the items that
    // were passed in.
    if (i.Source == "program_group") parts.push_back(i.Title);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"第一部分：游戏新手引导", "第二部分：各国冒险开端",
                                              "第三部分：通关后探索与深入冒险"}));
  // The list starts with the kingdom item, yet its heading says Part 2: the number belongs to the
  // kind of section and not to its place in the list. The heading takes level 1 and pushes the
  // item itself down to level 2.
  auto en = applyPDFAutoOutlineDocumentTreeStrategy({items[2], items[3]}, {}, 10, "auto", 4);
  EXPECT_EQ(en[0].Title, "Part 2: Kingdom Adventures");
  EXPECT_EQ(en[0].Level, 1);
  EXPECT_EQ(en[1].Level, 2);
  // Five comes back as a digit and not as a Chinese numeral, unlike the ordinals in the three part
  // names above.
  EXPECT_EQ(chineseAutoOutlineOrdinal(5), "5");
  // English part headings name no section kind.
  EXPECT_EQ(classifyPDFAutoOutlineProgramSection("Part 3: Postgame Exploration and Collectibles"), "");
  EXPECT_EQ(classifyPDFAutoOutlineProgramSection(parts[2]), "postgame");
}

// A loader over pages made in the test, counting its reads.
struct fakePages {
  // Pages are keyed by their number, counted from 1. A number without an entry makes the loader
  // fail, which is how the tests stage a page that cannot be read.
  std::map<int, pdfAutoOutlinePageLines> pages;
  // The counter is shared so that the test sees the reads made through a loader that holds its own
  // copies, and it is atomic so that the count stays exact if pages are read from several threads.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  // Given y 30, a line spans 20 to 30 on a page of 612 by 792. The page index is set to one less
  // than the number, so callers may use either count.
  void add(int number, std::vector<std::pair<std::string, double>> lines) {
    pdfAutoOutlinePageLines p;
    p.PageNumber = number;
    p.PageIndex = number - 1;
    p.Width = 612;
    p.Height = 792;
    for (auto& [text, y] : lines) {
      pdfAutoOutlineExtractedLine l;
      l.Text = text;
      l.X1 = 72;
      l.Y1 = y - 10;
      l.Y2 = y;
      l.PageHeight = 792;
      l.PageWidth = 612;
      p.Lines.push_back(std::move(l));
    }
    pages[number] = std::move(p);
  }
  pdfAutoOutlinePageLinesLoader loader() const {
    // The pages are captured as a copy, so a page added later does not reach a loader that already
    // exists. The counter is the shared one.
    return [pages = pages, reads = reads](const core::Context&, std::string_view, std::string_view,
                                          int n) -> core::Result<pdfAutoOutlinePageLines> {
      // The read is counted before the lookup, so an attempt on a page that does not exist counts
      // as well. That is how three stored pages can lead to 120 reads.
      ++*reads;
      auto it = pages.find(n);
      if (it == pages.end()) return core::Fail("no such page");
      return it->second;
    };
  }
};

// Printed pages are found in three ways: from a calibration sent by the user, from bookmarks that
// carry a printed page, or by reading the pages themselves for a number near their edge.
TEST(PageMapTest, CalibrationBookmarksAndPageFeet) {
  fakePages f;
  // The roman iv on page 4 and the 4 on page 12 both read as printed page 4. One printed page gets
  // one entry, so the second claim is not added.
  f.add(4, {{"iv", 30}});
  f.add(12, {{"4", 30}, {"Body text", 400}});
  f.add(13, {{"5", 760}});
  const auto ctx = core::Context::Background();
  const std::vector<pdfAutoOutlineCandidateLine> toc = {cand(1, "A", 1, "toc_line")};
  auto m = buildPDFAutoOutlinePageNumberMap(ctx, "r", "p", 300, std::nullopt, toc, "key", f.loader());
  EXPECT_EQ(*f.reads, 120);  // the scan stops at page 120
  ASSERT_EQ(m.map.Items.size(), 2u);
  EXPECT_EQ(m.map.Items[0].PrintedPage, 4);
  EXPECT_EQ(m.map.Items[0].PDFPageIndex, 3);  // the roman iv came first
  EXPECT_EQ(m.map.Items[1].PrintedPage, 5);
  EXPECT_FALSE(m.map.Offset);

  // The offset is the PDF page number minus the printed page: number 5 for printed 1 gives 4. An
  // index counts one lower, so index 2 is page 3 and gives 2, and it wins over the number 9. With
  // 300 pages the last index is 299, so 300 is refused with a warning, whereas a printed page of 0
  // is passed over silently.
  struct Case {
    const char* name;
    pdfAutoOutlinePageCalibration cal;
    std::optional<int> offset;
    bool warned;
  } cases[] = {
      {"by number", {1, std::nullopt, 5}, 4, false},
      {"index wins", {1, 2, 9}, 2, false},
      {"number 0", {1, std::nullopt, 0}, std::nullopt, true},
      {"index at the count", {1, 300, std::nullopt}, std::nullopt, true},
      {"printed 0 is ignored", {0, 3, std::nullopt}, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    *f.reads = 0;
    auto r = buildPDFAutoOutlinePageNumberMap(ctx, "r", "p", 300, tc.cal, {}, "key", f.loader());
    EXPECT_EQ(r.map.Offset, tc.offset);
    EXPECT_EQ(!r.warnings.empty(), tc.warned);
    // With a calibration given and no candidates, no page is read, and this also holds in the
    // cases where the calibration is refused or ignored.
    EXPECT_EQ(*f.reads, 0);
  }
  // Bookmarks claim their printed pages first; the map is written without an offset.
  const std::vector<pdfAutoOutlineCandidateLine> marks = {cand(1, "A", 6, "builtin_outline", 0, 4),
                                                          cand(2, "B", 9, "builtin_outline", 0, 4)};
  auto b = buildPDFAutoOutlinePageNumberMap(ctx, "r", "p", 300, std::nullopt, marks, "key", f.loader());
  // Both bookmarks claim printed page 4 and the first keeps it. Page 13 still shows a 5, yet the
  // map has no entry for it, so the page scan adds nothing once the bookmarks have filled the map.
  ASSERT_EQ(b.map.Items.size(), 1u);
  EXPECT_EQ(b.map.Items[0].PDFPageIndex, 6);
  core::OrderedJson j;
  to_json(j, b.map);
  EXPECT_EQ(core::EncodeJSON(j),
            R"({"cacheKey":"key","items":[{"printedPage":4,"pdfPageIndex":6,"source":"builtin_outline","confidence":0.96,"sourceLineIndex":1,"sourcePdfPageIndex":6}]})");
}

// Four items are placed in four ways: through the map with a search on the next page, by a
// bookmark, by the heading's own position, and by looking for the text when no page is known.
TEST(LocateTest, ItemsArePlacedByMapBookmarkOrHeadingAndSearchedNearby) {
  fakePages f;
  f.add(16, {{"Body", 500}});
  f.add(17, {{"Chapter Twelve Begins Here", 700}});
  f.add(1, {{"Start of it all", 650}});
  pdfAutoOutlinePageNumberMap map;
  map.Items.push_back({12, 15, "page_header_footer", 0.82, 0, 0});
  // This entry would send printed page 30 to index 2. The bookmark with that printed page points
  // at index 8 and has to win.
  map.Items.push_back({30, 2, "page_header_footer", 0.82, 0, 0});
  pdfAutoOutlineLocateInput in;
  in.map = map;
  in.candidates = {cand(1, "Chapter Twelve Begins Here", 1, "toc_line", 0, 12),
                   cand(2, "Bookmarked", 8, "builtin_outline", 0, 30),
                   cand(3, "Heading with y", 20, "heading_candidate", 6),
                   cand(4, "Start of it all", -1, "toc_line")};
  // With its own y the heading already has a position on its page, and this value is carried over
  // to the located item.
  in.candidates[2].Y = 640.5;
  in.items = {item("Chapter Twelve Begins Here", 12, 1, 1, 0.8, "toc_line"),
              item("Bookmarked", 30, 1, 2, 0.8, "builtin_outline"), item("Heading with y", 21, 3, 3),
              item("Start of it all", 0, 1, 4, 0.8, "")};
  // The first item goes from printed 12 to index 15, where page 16 holds just body text. The title
  // stands on page 17, so the item moves to index 16 and takes its y of 700 from the line found
  // there.
  auto nodes = locatePDFAutoOutlineItems(core::Context::Background(), "r", "p", 40, "toc", in, f.loader());
  ASSERT_EQ(nodes.size(), 4u);
  // Sorted by PDF page: 0, 8, 16, 20.
  EXPECT_EQ(nodes[0].Title, "Start of it all");
  EXPECT_EQ(nodes[0].PDFPageIndex, 0);
  // The item came with page 0 and its candidate with index -1, so the text itself had to be found
  // on page 1.
  EXPECT_DOUBLE_EQ(nodes[0].LocateConfidence, 0.94);
  EXPECT_EQ(nodes[1].PDFPageIndex, 8);  // the bookmark's page, not the map's
  // Page 9 cannot be loaded, so the title is not confirmed there. The bookmark's page is kept, but
  // with a low confidence.
  EXPECT_DOUBLE_EQ(nodes[1].LocateConfidence, 0.35);
  EXPECT_EQ(nodes[2].PDFPageIndex, 16);  // mapped to 15, found on the page after
  EXPECT_EQ(nodes[2].PageNumber, 17);
  EXPECT_DOUBLE_EQ(nodes[2].LocateConfidence, 0.82);
  EXPECT_DOUBLE_EQ(nodes[2].Y, 700);
  EXPECT_EQ(nodes[3].PDFPageIndex, 20);
  EXPECT_DOUBLE_EQ(nodes[3].Y, 640.5);
  // Page 21 cannot be loaded either, yet the confidence is high because the candidate brought its
  // own position.
  EXPECT_DOUBLE_EQ(nodes[3].LocateConfidence, 0.9);
  EXPECT_EQ(nodes[3].Level, 2);  // 3 after a 1
  EXPECT_EQ(nodes[0].Source, "program_from_toc");
  in.useAI = true;
  // The same input with the AI switched on changes the source labels. The call says "toc" in both
  // runs, but the item that came from a heading is labelled as such, so the label follows the
  // item.
  auto ai = locatePDFAutoOutlineItems(core::Context::Background(), "r", "p", 40, "toc", in, f.loader());
  EXPECT_EQ(ai[0].Source, "ai_from_toc");
  EXPECT_EQ(ai[3].Source, "ai_from_headings");
  // The 4 in the identifier is the item's source line and its place in the input, not its place
  // after sorting, which is first.
  EXPECT_TRUE(ai[0].ID.starts_with("outline_4_"));

  // The contents page lists the title too; the item stays on its own page.
  fakePages book;
  // The contents page lies next to the item's own page and holds its title, so a search of nearby
  // pages would move the item there if contents lines counted as a match.
  book.add(2, {{"Contents", 740}, {"Introduction ........ 3", 700}});
  book.add(3, {{"plain body text", 600}});
  pdfAutoOutlineLocateInput toc;
  toc.candidates = {cand(1, "Introduction", 1, "toc_line", 0, 3)};
  toc.items = {item("Introduction", 3, 1, 1, 0.82, "toc_line")};
  auto placed = locatePDFAutoOutlineItems(core::Context::Background(), "r", "p", 6, "toc", toc, book.loader());
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].PDFPageIndex, 2);
  // The title is not on page 3, so the item gets the same low confidence as a place that could not
  // be confirmed.
  EXPECT_DOUBLE_EQ(placed[0].LocateConfidence, 0.35);
}

// The first two items share a page, where y grows upwards, so 700 comes before 100. The third lies
// on the next page, and its level 4 after a level 1 is brought down to 2.
TEST(ConfirmNormalisationTest, DraftSortRepairsLevelsAndOrdersByY) {
  std::vector<pdfAutoOutlineDraftItem> d(3);
  d[0].Title = "low";
  d[0].Level = 1;
  d[0].Y = 100;
  d[1].Title = "high";
  d[1].Level = 1;
  d[1].Y = 700;
  d[2].Title = "deep";
  d[2].Level = 4;
  d[2].PDFPageIndex = 1;
  auto s = sortAndRepairPDFAutoOutlineDraftItems(d);
  EXPECT_EQ(s[0].Title, "high");
  EXPECT_EQ(s[2].Level, 2);
}

// Each pair is a text and its layout kind. The lines run down the page from 700 in steps of 20,
// ten units tall, so the order of the list is the reading order.
pdfAutoOutlinePageLines linesOf(std::vector<std::pair<std::string, std::string>> lines) {
  pdfAutoOutlinePageLines p;
  double y = 700;
  for (auto& [text, kind] : lines) {
    pdfAutoOutlineExtractedLine l;
    l.Text = text;
    l.LayoutKind = kind;
    l.Y1 = y - 10;
    l.Y2 = y;
    l.PageHeight = 792;
    p.Lines.push_back(std::move(l));
    y -= 20;
  }
  return p;
}

TEST(PageSummaryTest, RuleSummariesOfOnePage) {
  // A page without text still gets a summary record with a placeholder, and it counts as a
  // continuation of the page before.
  auto empty = buildPDFAutoOutlineRulePageSummary(3, linesOf({}), {});
  EXPECT_EQ(empty.Summary, "未提取到可靠文本");
  EXPECT_FALSE(empty.StartsNewTopic);
  EXPECT_TRUE(empty.ContinuesPreviousPage);
  EXPECT_DOUBLE_EQ(empty.TopicShiftScore, 0.18);
  EXPECT_EQ(empty.Evidence, std::vector<std::string>{"规则摘要：基于本页可用文本和目录候选生成"});
  EXPECT_TRUE(empty.Keywords.empty());
  // Page 1 has no page before it, so it cannot continue one even when it is empty.
  EXPECT_FALSE(buildPDFAutoOutlineRulePageSummary(1, linesOf({}), {}).ContinuesPreviousPage);

  // A line of the kind "header" is kept out of the body summary, which is why the placeholder
  // remains, but its numbered text still gives the title and marks a new topic.
  auto headed = buildPDFAutoOutlineRulePageSummary(2, linesOf({{"3.1 Data Types", "header"}}), {});
  EXPECT_EQ(headed.Summary, "未提取到可靠文本");
  EXPECT_EQ(headed.PossibleTitle, "3.1 Data Types");
  EXPECT_TRUE(headed.StartsNewTopic);
  EXPECT_EQ(headed.Evidence, std::vector<std::string>{"页面文本包含标题特征"});

  auto low = cand(1, "Lower title", 0);
  low.Y = 100;
  auto high = cand(2, "Chapter 3 Data data Types", 0);
  high.Y = 600;
  // The line "12" is a bare number and reaches neither the summary nor the AI input. The body
  // lines are joined with a space for the summary and with a line break for the AI.
  auto both = buildPDFAutoOutlineRulePageSummary(
      1, linesOf({{"First body line here", ""}, {"12", ""}, {"Second body line", ""}}), {&high, &low});
  EXPECT_EQ(both.PossibleTitle, "Chapter 3 Data data Types");
  // The keywords come from the chosen title. The number 3 is left out, and "data" repeats "Data"
  // when case is ignored, so the first spelling stays.
  EXPECT_EQ(both.Keywords, (std::vector<std::string>{"Chapter", "Data", "Types"}));
  EXPECT_EQ(both.Summary, "First body line here Second body line");
  EXPECT_EQ(both.AIInput, "First body line here\nSecond body line");
  EXPECT_DOUBLE_EQ(both.TopicShiftScore, 0.82);
  EXPECT_EQ(both.Source, "rule");

  // Spaces are collapsed and case is ignored in the comparison, so "a b" repeats "A b". The 0 does
  // not cut the list down to nothing.
  EXPECT_EQ(limitAutoOutlineStrings({"A  b", "a b", "", "Cc"}, 0, 18), (std::vector<std::string>{"A b", "Cc"}));
  // The length counts characters, not bytes. After trimming, the first four are three Chinese
  // characters and a space, and the space left at the end is removed too.
  EXPECT_EQ(truncateAutoOutlineText("  一二三 四五  ", 4), "一二三");
  EXPECT_EQ(friendlyPDFAutoOutlineAIError(core::MakeError("HTTP 401 Unauthorized")), "AI 鉴权失败，请检查 API Key");
  // A port that holds the digits is no refusal of the key.
  const char* refused = "POST http://127.0.0.1:44013/v1: Failed to connect to 127.0.0.1 port 44013";
  // The port 44013 contains 401, so the status must be recognised as a number of its own. An error
  // that is not recognised is returned word for word.
  EXPECT_EQ(friendlyPDFAutoOutlineAIError(core::MakeError(refused)), refused);
}

// Page 7 cannot be read, and this costs one summary and gives one warning; the other 39 pages are
// not affected.
TEST(PageSummaryTest, EveryPageOnceInPageOrderAndFailuresAsWarnings) {
  fakePages f;
  for (int p = 1; p <= 40; ++p) {
    if (p != 7) f.add(p, {{"Body text of page " + std::to_string(p), 500}});
  }
  auto r = buildPDFAutoOutlineRulePageSummaries(core::Context::Background(), "r", "p", 40, {}, f.loader());
  ASSERT_EQ(r.summaries.size(), 39u);
  // A strict comparison catches a page that appears twice as well as one out of order.
  for (std::size_t i = 1; i < r.summaries.size(); ++i) EXPECT_LT(r.summaries[i - 1].Page, r.summaries[i].Page);
  // Forty reads for forty pages mean that the failed page was not tried again.
  EXPECT_EQ(*f.reads, 40);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"读取第 7 页摘要文本失败：no such page"});
  auto none = buildPDFAutoOutlineRulePageSummaries(core::Context::Background(), "r", "p", 0, {}, f.loader());
  EXPECT_TRUE(none.summaries.empty() && none.warnings.empty());
}

// A section runs up to the next item of the same or a higher level, so the items on 12 and 15 do
// not end the one that starts on 10. Its summary joins the first page with pages that start a new
// topic, here page 13.
TEST(SectionSummaryTest, SectionsRunToTheNextItemOfTheirLevel) {
  std::vector<pdfAutoOutlinePageSummary> s;
  for (int p = 1; p <= 25; ++p) {
    pdfAutoOutlinePageSummary x;
    x.Page = p;
    x.Summary = "p" + std::to_string(p);
    x.StartsNewTopic = p == 13;
    // The remainder gives three keywords in rotation: page 10 has k1, page 11 k2 and page 12 k0.
    x.Keywords = {"k" + std::to_string(p % 3)};
    s.push_back(x);
  }
  auto at = [](int page, int level) {
    pdfAutoOutlineDraftItem d;
    d.PageNumber = page;
    d.Level = level;
    return d;
  };
  // This item has no page at all. It follows at the same level, but it must not cut short the
  // section that starts on page 20.
  auto pageless = at(0, 1);
  pageless.PDFPageIndex = -1;
  auto out = attachPDFAutoOutlineSectionSummaries({at(10, 1), at(12, 2), at(15, 2), at(20, 1), pageless}, s);
  EXPECT_EQ(out[0].Summary, "p10 p13");  // 10..19: its first page and the new topic on 13
  EXPECT_EQ(out[1].Summary, "p12 p13");  // 12..14
  EXPECT_EQ(out[2].Summary, "p15");      // 15..19
  EXPECT_EQ(out[3].Summary, "p20");      // to the last summarised page
  // Pages 10 and 13 both carry k1, so k2 and k0 show that keywords are gathered from the section's
  // other pages too, not just from those quoted in the summary.
  EXPECT_EQ(out[0].Keywords, (std::vector<std::string>{"k1", "k2", "k0"}));
}

// The candidates are passed out of order and come back sorted by page. First ends on page 4, one
// before Second starts, and the confidence follows the source: 0.94 for a bookmark, 0.82 for a
// contents line, 0.86 for this heading.
TEST(BuildPlanTest, SectionsAndTheFallbackDecision) {
  std::vector<pdfAutoOutlineCandidateLine> c = {cand(2, "Second", 4, "toc_line", 0, 5),
                                                cand(1, "First", 0, "builtin_outline", 0, 1),
                                                cand(3, "Same page", 4, "heading_candidate", 14)};
  // A chunk size of 0 asks for the default, which is 10, while the 30 given further down is cut to
  // 20.
  auto plan = buildPDFAutoOutlineBuildPlan(12, "toc", c, {}, 0);
  EXPECT_EQ(plan.ChunkSize, 10);
  ASSERT_EQ(plan.Sections.size(), 3u);
  EXPECT_EQ(plan.Sections[0].Title, "First");
  EXPECT_EQ(plan.Sections[0].EndPage, 4);
  EXPECT_DOUBLE_EQ(plan.Sections[0].Confidence, 0.94);
  EXPECT_EQ(plan.Sections[1].EndPage, 12);  // the next starts on the same page
  EXPECT_DOUBLE_EQ(plan.Sections[1].Confidence, 0.82);
  EXPECT_DOUBLE_EQ(plan.Sections[2].Confidence, 0.86);
  EXPECT_FALSE(plan.NeedsPageChunkFallback);
  // Without candidates the plan falls back to reading the text in chunks. At 20 pages a chunk, 25
  // pages give 1 to 20 and 21 to 25, so the last chunk is short and stops at the document's end.
  auto thin = buildPDFAutoOutlineBuildPlan(25, "headings", {}, {}, 30);
  EXPECT_TRUE(thin.NeedsPageChunkFallback);
  EXPECT_EQ(thin.ChunkSize, 20);
  ASSERT_EQ(thin.FallbackChunks.size(), 2u);
  EXPECT_EQ(thin.FallbackChunks[1].StartPage, 21);
  EXPECT_EQ(thin.FallbackChunks[1].EndPage, 25);
  EXPECT_EQ(thin.FallbackChunks[1].Reason, "candidate_coverage_low");
  EXPECT_EQ(thin.Warnings, std::vector<std::string>{"标题候选为空，已准备按页块读取正文并提取章节起点。"});
}

TEST(WorkFilesTest, SegmentsIndexRecordAndBlankKeys) {
  // Characters outside the plain set become underscores and those at the ends are removed. If
  // nothing is left, as with "文档" or "../..", the segment is "unknown", so the result is not empty
  // and cannot climb to a parent directory.
  const std::pair<const char*, const char*> segments[] = {
      {"report 2024/v1.pdf", "report_2024_v1_pdf"}, {"__x__", "x"}, {"文档", "unknown"}, {"  ", "unknown"},
      {"../..", "unknown"}};
  for (const auto& [in, want] : segments) EXPECT_EQ(safePDFAutoOutlinePathSegment(in), want) << in;

  // An item counts with the lower of its two confidences, but a locating confidence of 0 means
  // none was set and is passed over. That gives 0.35, 0.7 and 0.5, whose mean 1.55 / 3 is rounded
  // to 0.5167. The first and the third are the two counted as low.
  std::vector<pdfAutoOutlineDraftItem> items(3);
  items[0].Confidence = 0.9;
  items[0].LocateConfidence = 0.35;
  items[1].Confidence = 0.7;
  items[2].Confidence = items[2].LocateConfidence = 0.5;
  auto index = buildPDFAutoOutlineIndex("r", " ", items, {"a  b", "a b", ""});
  EXPECT_DOUBLE_EQ(index.Confidence, 0.5167);
  EXPECT_EQ(index.LowConfidenceNodeCount, 2);
  EXPECT_EQ(index.Source, "unknown");
  EXPECT_EQ(index.Warnings, std::vector<std::string>{"a b"});
  auto none = buildPDFAutoOutlineIndex("r", "toc", {}, {});
  // Without items there is no mean to take, so the confidence is plainly 0.
  EXPECT_EQ(none.Confidence, 0);

  tarnwick::testing::TempDir tmp;
  // The data directory must be redirected before the first write, or the files below would land in
  // the real one.
  filesys::SetDataDirForTest(tmp.path());
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  // A blank key is reported as success although nothing is written, so callers need not check it
  // first. The missing directory is tested further down.
  EXPECT_TRUE(writePDFAutoOutlineCacheJSON(" ", "x.json", core::OrderedJson::object()));
  writePDFAutoOutlineCandidateCaches("abc", "key", {cand(1, "Heading", 0)});
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pdf-cache" / " "));
  std::ifstream in(tmp.path() / "pdf-cache" / "abc" / "outline" / "toc-lines.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The one candidate is a heading, so the file of contents lines is still written, with its key
  // and an empty list. The text is indented by two spaces and has no line break at the end.
  EXPECT_EQ(text, "{\n  \"cacheKey\": \"key\",\n  \"lines\": []\n}");
  // Only the last part of the name is used, so the steps to parent directories are lost and the
  // file stays inside the directory of its resource.
  ASSERT_TRUE(writePDFAutoOutlineIndexJSON("r", "../../escape.json", core::OrderedJson::object()));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "pdf-index" / "r" / "escape.json"));
  // Both settings reach beyond this test, so they are reset here; otherwise later tests in the
  // same process would use the stub and a temporary directory.
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::SetDataDirForTest({});
}

}  // namespace rule_stages_test
}  // namespace tarnwick::outline
