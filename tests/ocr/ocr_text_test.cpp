// The OCR core helpers: the core's output, the time limit, and its items into lines and
// text.
#include <gtest/gtest.h>

#include <random>

#include "ocr/ocr_core.h"
#include "ocr/ocr_text.h"
#include "support/scoped_env.h"

namespace tarnwick::ocr {
namespace {

using tarnwick::testing::ScopedEnv;

// X and Y keep their defaults here; cases that place an item without a box set them afterwards. A
// nullptr box becomes JSON null.
ocrResultItem Item(std::string text, core::Json box, double confidence = 0, double score = 0) {
  ocrResultItem it;
  it.Text = std::move(text);
  it.Box = std::move(box);
  it.Confidence = confidence;
  it.Score = score;
  return it;
}

// The four corners run from (x1, y1) round to (x1, y2), the list of points that parseBoxCoords
// reads.
core::Json Rect(double x1, double y1, double x2, double y2) { return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}; }

TEST(OCRCoreOutputTest, Parse) {
  // Log lines, colour codes and a JSON line without "blocks" before the answer are passed over. In
  // the third case two lines each carry one block, and the result is 1, not 2: answers are not
  // added together.
  struct Case {
    const char* output;
    int items;  // -1: an error
  } cases[] = {
      {"loading model\n{\"blocks\":[]}\n", 0},
      {"{\"engine\":\"x\"}\n\x1b[32m{\"blocks\":[{\"text\":\"a\",\"box\":[[0,0],[1,1]]},{\"text\":\"b\"}]}\x1b[0m\n", 2},
      {"{\"blocks\":[{\"text\":5}]}\n{\"blocks\":[{\"text\":\"late\"}]}", 1},
      {"no json here", -1},
      {"{\"other\":1}", -1},
  };
  for (const auto& c : cases) {
    auto got = parseOCRJSONOutput(c.output);
    // Output without any JSON and JSON without "blocks" end in the same error text.
    if (c.items < 0) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().text(), "failed to parse OCR JSON output");
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->size(), static_cast<std::size_t>(c.items)) << c.output;
    }
  }
  const auto items = parseOCRJSONOutput(R"({"blocks":[{"text":"a","confidence":0.5,"box":[[1,2],[3,4]],"x":7}]})");
  ASSERT_TRUE(items);
  // The dump pins key order as well as values. The unknown-looking "x" comes back as 7.0 because
  // the item holds it as a floating-point number, and a score that was never given is not written.
  EXPECT_EQ(ocrResultItemToJSON(items->at(0)).dump(), R"({"text":"a","confidence":0.5,"box":[[1,2],[3,4]],"x":7.0})");
}

TEST(OCRCoreTimeoutTest, FromTheEnvironment) {
  using std::chrono::milliseconds;
  // The limit is held between 2 s and 120 s, with 90 s as the default. "5m" is 300 s and is cut to
  // 120 s; a bare "1500" counts as milliseconds and is raised to 2000. The first variable wins
  // when it can be read; when it is blank or unreadable the second one is used, and its 999999 ms
  // is cut to 120 s too.
  struct Case {
    std::optional<std::string> timeout, timeout_ms;
    milliseconds want;
  } cases[] = {
      {std::nullopt, std::nullopt, milliseconds(90000)},
      {"5m", std::nullopt, milliseconds(120000)},
      {"1500", std::nullopt, milliseconds(2000)},
      {"30s", "5000", milliseconds(30000)},
      {"1m2.5s", std::nullopt, milliseconds(62500)},
      {"abc", "5000", milliseconds(5000)},
      {" ", "999999", milliseconds(120000)},
      {std::nullopt, "x", milliseconds(90000)},
  };
  for (const auto& c : cases) {
    // Both variables are set in every round, with nullopt meaning unset, so a value from the
    // surrounding environment cannot decide a case.
    ScopedEnv a("TARNWICK_OCR_TIMEOUT", c.timeout), b("TARNWICK_OCR_TIMEOUT_MS", c.timeout_ms);
    EXPECT_EQ(configuredOCRCommandTimeout(), c.want) << c.timeout.value_or("-") << " " << c.timeout_ms.value_or("-");
  }
  // An unknown unit and a unit without a number are both refused. The microsecond case shows that
  // the parsed value is finer than the milliseconds of the limit, and that the 2 s floor is
  // applied outside the parser.
  EXPECT_FALSE(parseOCRTimeout("5x"));
  EXPECT_FALSE(parseOCRTimeout("m"));
  EXPECT_EQ(parseOCRTimeout("250us").value(), std::chrono::microseconds(250));
}

TEST(OCRItemsTest, Normalize) {
  // The blank item goes in spite of its high confidence. For the others, whichever of Confidence
  // and Score is zero is filled from the other: "a" gets Confidence 0.9 from its Score, "b" gets
  // Score 0.8 from its Confidence.
  std::vector<ocrResultItem> in = {Item("  ", nullptr, 0.9), Item(" a ", nullptr, 0, 0.9), Item("b", nullptr, 0.8)};
  const auto out = normalizeOCRItems(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, "a");
  EXPECT_EQ(out[0].Confidence, 0.9);
  EXPECT_EQ(out[0].Score, 0.9);
  EXPECT_EQ(out[1].Score, 0.8);
  EXPECT_EQ(in[1].Text, " a ");  // the input is left alone
  EXPECT_TRUE(normalizeOCRItems({}).empty());
}

TEST(OCRItemsTest, BoxesAndOverlap) {
  const boxRect r = parseBoxCoords(core::Json{{10, 20}, {50, 20}, {50, 40}, {10, 40}});
  EXPECT_EQ(std::vector<double>({r.X1, r.Y1, r.X2, r.Y2}), std::vector<double>({10, 20, 50, 40}));
  // A malformed box is no error: null, plain text, a point with one coordinate or a coordinate
  // that is not a number all give the rectangle of four zeros.
  for (const core::Json& bad : {core::Json{{10, 20}}, core::Json(), core::Json("x"), core::Json{{1}, {2, 3}},
                                core::Json{{"a", 1}, {2, 3}}}) {
    const boxRect z = parseBoxCoords(bad);
    EXPECT_FALSE(z.X1 || z.Y1 || z.X2 || z.Y2) << bad.dump();
  }
  // The shared area is 10 × 10 = 100. Divided by the union of 10000 that would be 0.01; divided by
  // the smaller box's own 100 it is 1, so a fragment inside a larger box counts as a full overlap.
  EXPECT_EQ(iou({0, 0, 100, 100}, {10, 10, 20, 20}), 1);  // inside: measured against the smaller box

  // The two boxes are identical, so one of them must go: the weaker one, or the later one when
  // they tie.
  struct Case {
    double c1, c2;
    std::vector<std::string> kept;
  } cases[] = {{0.9, 0.7, {"first"}}, {0.7, 0.9, {"second"}}, {0.8, 0.8, {"first"}}};
  for (const auto& c : cases) {
    std::vector<ocrResultItem> items = {Item("first", Rect(0, 0, 10, 10), c.c1), Item("second", Rect(0, 0, 10, 10), c.c2),
                                        Item("no box", nullptr, 0.1)};
    std::vector<std::string> got, want = c.kept;
    for (const auto& it : filterOverlappingItems(items, 0.5)) got.push_back(it.Text);
    // An item without a box overlaps nothing and stays, even at confidence 0.1, in its place in
    // the list.
    want.push_back("no box");
    EXPECT_EQ(got, want) << c.c1 << " " << c.c2;
  }
}

// The filter compares only items whose boxes share some height; on crowded pages of
// small, large, page-high and box-less items it must keep exactly what comparing every
// pair in list order keeps.
TEST(OCRItemsTest, OverlapFilterMatchesTheFullScan) {
  // The reference answer. Order matters: an item that has already lost can no longer remove
  // others, but what it removed before losing stays removed. The kept[j] in the inner loop's
  // condition stops the scan as soon as j itself loses.
  auto fullScan = [](const std::vector<ocrResultItem>& items, double threshold) {
    std::vector<bool> kept(items.size(), true);
    auto strength = [](const ocrResultItem& i) { return i.Confidence > 0 ? i.Confidence : i.Score; };
    for (std::size_t j = 0; j < items.size(); ++j) {
      for (std::size_t k = j + 1; kept[j] && k < items.size(); ++k) {
        // The overlap must be strictly above the threshold. On equal strength the earlier item j
        // survives.
        if (!kept[k] || !(iou(parseBoxCoords(items[j].Box), parseBoxCoords(items[k].Box)) > threshold)) continue;
        (strength(items[j]) >= strength(items[k]) ? kept[k] : kept[j]) = false;
      }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept[i]) out.push_back(items[i].Text);
    }
    return out;
  };
  // A fixed seed gives the same pages on each run of a build, so a failing round can be repeated.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(0, 400), size(0, 40), conf(0, 1);
  for (int round = 0; round < 50; ++round) {
    std::vector<ocrResultItem> items;
    for (int i = 0; i < 120; ++i) {
      const double x = pos(rng), y = pos(rng);
      core::Json box = Rect(x, y, x + size(rng) * (i % 7 == 0 ? 5 : 1), y + size(rng));
      // The later assignments win: i = 0 meets all three conditions and ends up as the box without
      // width.
      if (i % 31 == 0) box = Rect(0, 0, 400, 400);  // a page-high frame
      if (i % 17 == 0) box = nullptr;
      if (i % 23 == 0) box = Rect(x, y, x, y + 10);  // no width
      // Rounding to quarters leaves five possible strengths, so ties are frequent and the rule for
      // them is put to the test.
      items.push_back(Item("i" + std::to_string(i), box, std::round(conf(rng) * 4) / 4));
    }
    // At 0 any real overlap removes an item. At -1 even an overlap of 0 is above the threshold, so
    // a filter that skips pairs sharing no height would give a different answer there.
    for (double threshold : {0.5, 0.0, -1.0}) {
      std::vector<std::string> got;
      for (const auto& it : filterOverlappingItems(items, threshold)) got.push_back(it.Text);
      EXPECT_EQ(got, fullScan(items, threshold)) << "round " << round << " threshold " << threshold;
    }
  }
}

TEST(OCRItemsTest, JoinIntoLines) {
  // In the first case "hell" lies wholly inside "hello" and has the lower confidence, so it is
  // dropped before the lines are built. In the next two the line's centre is at 10: a centre at 20
  // still joins, one at 24 with 6 px of shared height does not.
  struct Case {
    const char* name;
    std::vector<ocrResultItem> items;
    const char* want;
  } cases[] = {
      {"rows read left to right, out of order and with a duplicate",
       {Item("world", Rect(60, 0.5, 100, 20.5), 0.9), Item("next", Rect(0, 40, 40, 60), 0.9),
        Item("hello", Rect(0, 0, 50, 20), 0.9), Item("hell", Rect(2, 1, 48, 19), 0.5)},
       "hello world\nnext"},
      {"a centre 10 px off joins a 20 px line",
       {Item("a", Rect(0, 0, 10, 20)), Item("b", Rect(20, 10, 30, 30))}, "a b"},
      {"14 px off with little overlap starts a new line",
       {Item("a", Rect(0, 0, 10, 20)), Item("b", Rect(20, 14, 30, 34))}, "a\nb"},
      {"items without boxes each on a line, by y then x",
       {[] { auto i = Item("y2", nullptr); i.X = 1; i.Y = 20; return i; }(),
        [] { auto i = Item("y1b", nullptr); i.X = 5; i.Y = 10; return i; }(),
        [] { auto i = Item("y1a", nullptr); i.X = 1; i.Y = 10; return i; }()},
       "y1a\ny1b\ny2"},
      {"a small mark just below a line joins it by its centre",
       {Item("a", Rect(0, 0, 10, 10)), Item("b", Rect(20, 10.5, 22, 12.5))}, "a b"},
      {"the same box twice: the duplicate goes", {Item("x", Rect(0, 0, 10, 10)), Item("y", Rect(0, 0, 10, 10))}, "x"},
      {"equal places keep the input order",
       {[] { auto i = Item("first", nullptr); i.X = 1; i.Y = 1; return i; }(),
        [] { auto i = Item("second", nullptr); i.X = 1.5; i.Y = 1.5; return i; }()},
       "first\nsecond"},
  };
  for (auto& c : cases) EXPECT_EQ(joinOCRText(c.items), c.want) << c.name;

  // Joining also writes each box's centre into the caller's items: x from 10 to 30 gives X = 20, y
  // from 20 to 40 gives Y = 30. That is why the cases above are not const.
  std::vector<ocrResultItem> items = {Item("a", Rect(10, 20, 30, 40))};
  joinOCRText(items);
  EXPECT_EQ(items[0].X, 20);
  EXPECT_EQ(items[0].Y, 30);
}

TEST(OCRItemsTest, RecognizedText) {
  // Each line is trimmed, CRLF and a lone CR become line breaks, a run of empty lines shrinks to
  // one, and breaks at the end go. Text already in this form, as in the last check, comes back
  // unchanged.
  EXPECT_EQ(normalizeOCRRecognizedText("a  \r\n\r\n\r\n\r\n  b\t"), "a\n\nb");
  EXPECT_EQ(normalizeOCRRecognizedText(" x\r y \n\t z\n\n\n\n\n"), "x\ny\nz");
  EXPECT_EQ(normalizeOCRRecognizedText("p1\n\np2"), "p1\n\np2");
}

}  // namespace
}  // namespace tarnwick::ocr
