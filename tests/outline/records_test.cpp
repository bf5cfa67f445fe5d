// The outline records: request defaults, the AI endpoint test, and each record's JSON
// keys, order and omission rules, byte for byte.
#include <gtest/gtest.h>

#include "core/json.h"
#include "outline/output_titles.h"
#include "outline/records.h"
#include "outline/style_profile.h"
#include "outline/title_text.h"

namespace tarnwick::outline {
namespace {

// The value is turned into ordered JSON and then into text, so the tests compare key order and
// left-out keys as well as values. Comparing parsed objects instead could let a moved key pass
// unnoticed.
template <class T>
std::string encode(const T& value) {
  core::OrderedJson j = value;
  return core::EncodeJSON(j);
}

// Parsing, reading and normalising run in that order, so the values a test sees are those after
// defaults, bounds and trimming have been applied, not the bare result of the reader. A failed
// read is reported through EXPECT, which does not stop the helper.
pdfAutoOutlineGenerateRequest requestFrom(std::string_view body) {
  auto json = core::ParseJSON(body);
  EXPECT_TRUE(json) << body;
  auto r = readPDFAutoOutlineGenerateRequest(*json);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().message);
  // A failed read is replaced by a default-constructed request, so the helper still has something
  // to normalise and return after the failure has been recorded.
  return normalizePDFAutoOutlineRequest(r ? *r : pdfAutoOutlineGenerateRequest{});
}

// The two flags are written even when false, while an empty base URL and model leave no key, which
// is why "ai" holds just the provider. A calibration that was not sent stays absent and is not
// filled with zeros.
TEST(OutlineRequestTest, AnEmptyBodyGetsEveryDefault) {
  const auto r = requestFrom("{}");
  EXPECT_EQ(encode(r), R"({"mode":"toc-first","maxLevel":4,"useAI":false,"useOCRIfNeeded":false,"language":"auto","ai":{"provider":"openai"}})");
  EXPECT_FALSE(r.PageCalibration.has_value());
}

// A level of 0 or -2 becomes the default 4 instead of being raised to 1, the lowest level accepted
// here, so bad values are replaced and not moved to the nearest bound. Blank text counts as not
// given. Provider names are trimmed and compared without regard to case: "  ANTHROPIC " and
// "Claude" both end as "claude", and "gemini" falls back to "openai".
TEST(OutlineRequestTest, BoundsAndTrimmingApply) {
  struct Row {
    const char* body;
    const char* mode;
    int max_level;
    const char* language;
    const char* provider;
  } rows[] = {
      {R"({"maxLevel":0})", "toc-first", 4, "auto", "openai"},
      {R"({"maxLevel":7})", "toc-first", 4, "auto", "openai"},
      {R"({"maxLevel":-2})", "toc-first", 4, "auto", "openai"},
      {R"({"maxLevel":1})", "toc-first", 1, "auto", "openai"},
      {R"({"maxLevel":3,"mode":"  headings  ","language":" zh-CN "})", "headings", 3, "zh-CN", "openai"},
      {R"({"mode":"   ","language":"\t"})", "toc-first", 4, "auto", "openai"},
      {R"({"ai":{"provider":"  ANTHROPIC "}})", "toc-first", 4, "auto", "claude"},
      {R"({"ai":{"provider":"Claude"}})", "toc-first", 4, "auto", "claude"},
      {R"({"ai":{"provider":"gemini"}})", "toc-first", 4, "auto", "openai"},
  };
  // The rows share the same four checks, so the body is streamed into each one to show which row
  // failed.
  for (const Row& row : rows) {
    const auto r = requestFrom(row.body);
    EXPECT_EQ(r.Mode, row.mode) << row.body;
    EXPECT_EQ(r.MaxLevel, row.max_level) << row.body;
    EXPECT_EQ(r.Language, row.language) << row.body;
    EXPECT_EQ(r.AI.Provider, row.provider) << row.body;
  }
}

// The key must survive reading, trimmed, because it is kept on the record, yet the written JSON
// has no entry for it. Writing a request and reading it back therefore loses the key, and whoever
// needs it has to take it from the request as first read.
TEST(OutlineRequestTest, TheEndpointFieldsAreTrimmedAndTheKeyIsNeverWritten) {
  const auto r = requestFrom(
      R"({"useAI":true,"useOCRIfNeeded":true,"ai":{"baseUrl":" http://127.0.0.1:8080/v1 ","apiKey":" sk-secret ","model":" m1 "},)"
      R"("pageCalibration":{"printedPage":3,"pdfPageNumber":9}})");
  EXPECT_EQ(r.AI.BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(r.AI.APIKey, "sk-secret");
  EXPECT_EQ(r.AI.Model, "m1");
  ASSERT_TRUE(r.PageCalibration.has_value());
  EXPECT_EQ(r.PageCalibration->PrintedPage, 3);
  // The index that was not sent stays empty and does not become 0, because 0 is a real index, that
  // of the first page.
  EXPECT_FALSE(r.PageCalibration->PDFPageIndex.has_value());
  EXPECT_EQ(r.PageCalibration->PDFPageNumber, 9);
  EXPECT_EQ(encode(r),
            R"({"mode":"toc-first","maxLevel":4,"useAI":true,"useOCRIfNeeded":true,"language":"auto",)"
            R"("ai":{"provider":"openai","baseUrl":"http://127.0.0.1:8080/v1","model":"m1"},)"
            R"("pageCalibration":{"printedPage":3,"pdfPageNumber":9}})");
}

// A number out of bounds, such as level 7, is accepted by the reader and repaired by the
// normaliser, but a value of the wrong type is refused by the reader itself. 1.5 is not rounded,
// 99999999999 is beyond a 32-bit integer and is not wrapped, and a body that is an array is no
// request.
TEST(OutlineRequestTest, ValuesOfTheWrongTypeAreRefused) {
  for (const char* body : {R"({"maxLevel":"4"})", R"({"maxLevel":1.5})", R"({"maxLevel":99999999999})",
                           R"({"useAI":"yes"})", R"({"ai":"openai"})", R"({"pageCalibration":[1]})",
                           R"({"pageCalibration":{"pdfPageIndex":"2"}})", "[]"}) {
    auto json = core::ParseJSON(body);
    // The bodies are well-formed JSON, and asserting that first makes sure the refusal below comes
    // from the reader and not from the parser.
    ASSERT_TRUE(json) << body;
    const auto r = readPDFAutoOutlineGenerateRequest(*json);
    // The assertion leaves the test if a body is accepted, so the error is read just from a failed
    // result.
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, core::kInvalid) << body;
  }
}

// A model is needed even where a key is present, as the fifth row shows. The key is demanded for
// the two public hosts, matched without regard to case, while the localhost endpoint works without
// one. Strings of spaces count as empty, so the key " " does not satisfy Anthropic and the base "
// " is no endpoint.
TEST(OutlineRequestTest, AnEndpointIsUsableWithAModelAndAKeyForThePublicVendorAPIs) {
  struct Row {
    const char* base;
    const char* key;
    const char* model;
    bool usable;
  } rows[] = {
      {"https://api.openai.com/v1", "", "gpt", false},
      {"https://API.Anthropic.com", " ", "claude-x", false},
      {"https://api.openai.com/v1", "k", "gpt", true},
      {"http://localhost:11434/v1", "", "llama", true},
      {"http://localhost:11434/v1", "k", " ", false},
      {"  ", "k", "m", false},
  };
  for (const Row& row : rows) {
    // The provider stays "openai" for the whole table, so the differing answers on the key come
    // from the base URL and not from the provider's name.
    pdfAutoOutlineAIConfig c{"openai", row.base, row.key, row.model};
    EXPECT_EQ(pdfAutoOutlineAIConfigured(c), row.usable) << row.base << " key=" << row.key << " model=" << row.model;
  }
}

// Both lists are written as [] when empty, so a reader finds them in either case. A false needOCR,
// an empty source, a zero confidence and a zero low-confidence count leave no key. The three
// version strings are not set here: they come with a newly made draft.
TEST(OutlineRecordsTest, AnEmptyDraftWritesItsListsAndLeavesOutTheZeroValues) {
  pdfAutoOutlineDraft d;
  d.CacheKey = "k";
  d.ResourceID = "r1";
  d.DocHash = "h";
  d.PDFRevision = "h";
  d.PageCount = 3;
  d.CreatedAt = "2026-12-17T10:00:00.5Z";
  EXPECT_EQ(encode(d),
            R"({"cacheKey":"k","resourceId":"r1","docHash":"h","pdfRevision":"h","pageCount":3,)"
            R"("detectorVersion":"pdf-auto-outline-detector-v22","aiPromptVersion":"pdf-auto-outline-prompt-v13",)"
            R"("ocrVersion":"ocr-cache-required-v1","items":[],"warnings":[],"createdAt":"2026-12-17T10:00:00.5Z"})");

  // Setting the fields that were left out above shows their place in the key order, between
  // "ocrVersion" and "items".
  d.NeedOCR = true;
  d.Source = "toc";
  d.Confidence = 0.8125;
  d.LowConfidenceNodeCount = 2;
  d.Warnings = {"w"};
  pdfAutoOutlineDraftItem item;
  item.ID = "outline_1_x";
  item.Title = "Intro";
  item.Level = 1;
  // Index 0 is the first page and must be written, while the page number, the printed page and y,
  // still unset, leave no key.
  item.PDFPageIndex = 0;
  item.Confidence = 0.9;
  item.LocateConfidence = 0.5;
  item.Source = "program_from_toc";
  item.SourceLineIndex = 1;
  d.Items = {item};
  const std::string full = encode(d);
  EXPECT_EQ(full,
            R"({"cacheKey":"k","resourceId":"r1","docHash":"h","pdfRevision":"h","pageCount":3,)"
            R"("detectorVersion":"pdf-auto-outline-detector-v22","aiPromptVersion":"pdf-auto-outline-prompt-v13",)"
            R"("ocrVersion":"ocr-cache-required-v1","needOCR":true,"source":"toc","confidence":0.8125,)"
            R"("lowConfidenceNodeCount":2,"items":[{"id":"outline_1_x","title":"Intro","level":1,"pdfPageIndex":0,)"
            R"("confidence":0.9,"locateConfidence":0.5,"source":"program_from_toc","sourceLineIndex":1}],)"
            R"("warnings":["w"],"createdAt":"2026-12-17T10:00:00.5Z"})");

  // Read back, the draft writes the same bytes.
  auto json = core::ParseJSON(full);
  ASSERT_TRUE(json);
  auto back = readPDFAutoOutlineDraft(*json);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the two texts checks the written keys in one go and would show a key that the reader
  // drops or the writer moves.
  EXPECT_EQ(encode(*back), full);
}

// The optional keys stand among the fixed ones, so their positions matter: "printedPage" comes
// before "pdfPageIndex", and "locked" follows "sourceLineIndex". Index 14 and page number 15 name
// the same page, counted from 0 and from 1. A whole number held as a double is written as 1, not
// 1.0, and the Chinese title goes out as plain UTF-8 without escapes.
TEST(OutlineRecordsTest, ADraftItemWritesItsOptionalFieldsOnlyWhenSet) {
  pdfAutoOutlineDraftItem item;
  item.ID = "outline_2_y";
  item.Title = "第二章";
  item.Level = 2;
  item.PrintedPage = 12;
  item.PDFPageIndex = 14;
  item.PageNumber = 15;
  item.Y = 700.25;
  item.Confidence = 0.7;
  item.LocateConfidence = 1;
  item.Source = "ai_from_toc";
  item.SourceLineIndex = 4;
  item.Locked = true;
  item.Summary = "s";
  item.Keywords = {"a", "b"};
  const std::string text = encode(item);
  EXPECT_EQ(text,
            R"({"id":"outline_2_y","title":"第二章","level":2,"printedPage":12,"pdfPageIndex":14,"pageNumber":15,)"
            R"("y":700.25,"confidence":0.7,"locateConfidence":1,"source":"ai_from_toc","sourceLineIndex":4,)"
            R"("locked":true,"summary":"s","keywords":["a","b"]})");
  auto back = readPDFAutoOutlineDraftItem(*core::ParseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), text);
}

// A source page of -1 stands for a candidate without a page and is still written. So are x, y,
// indent, font size and the bold flag at zero or false, whereas the printed page, font name,
// score, level hint and layout fields leave no key when unset.
TEST(OutlineRecordsTest, ACandidateAlwaysCarriesItsSourcePageAndOmitsWhatItLacks) {
  pdfAutoOutlineCandidateLine bookmark;
  bookmark.LineIndex = 1;
  bookmark.RawText = "Intro";
  bookmark.CleanTitle = "Intro";
  bookmark.SourcePdfPageIndex = -1;
  bookmark.Source = std::string(kSourceBuiltinOutline);
  EXPECT_EQ(encode(bookmark),
            R"({"lineIndex":1,"rawText":"Intro","cleanTitle":"Intro","sourcePdfPageIndex":-1,"x":0,"y":0,)"
            R"("indent":0,"fontSize":0,"isBold":false,"source":"builtin_outline"})");

  // The copy keeps the line index and both titles, so what differs in the second text comes from
  // the fields set below.
  pdfAutoOutlineCandidateLine heading = bookmark;
  heading.PrintedPage = 7;
  heading.SourcePdfPageIndex = 6;
  heading.X = 72;
  heading.Y = 700.5;
  heading.Indent = 72;
  heading.FontSize = 16;
  heading.FontName = "Serif-Bold";
  heading.FontWeight = 700;
  heading.Color = "#000000";
  heading.RotationAngle = 90;
  heading.LineSpacing = 2.5;
  heading.ParagraphSpacing = 12;
  heading.PagePosition = "top-left";
  heading.LayoutKind = "title";
  heading.LayoutRegionID = "r1";
  heading.LayoutColumnID = "c1";
  heading.IsBold = true;
  heading.Source = std::string(kSourceHeadingCandidate);
  heading.LevelHint = 1;
  heading.Score = 0.75;
  heading.PageWidth = 612;
  heading.PageHeight = 792;
  heading.Warnings = {"review"};
  const std::string text = encode(heading);
  EXPECT_EQ(text,
            R"({"lineIndex":1,"rawText":"Intro","cleanTitle":"Intro","printedPage":7,"sourcePdfPageIndex":6,)"
            R"("x":72,"y":700.5,"indent":72,"fontSize":16,"fontName":"Serif-Bold","fontWeight":700,"color":"#000000",)"
            R"("rotationAngle":90,"lineSpacing":2.5,"paragraphSpacing":12,"pagePosition":"top-left","layoutKind":"title",)"
            R"("layoutRegionId":"r1","layoutColumnId":"c1","isBold":true,"source":"heading_candidate","levelHint":1,)"
            R"("score":0.75,"pageWidth":612,"pageHeight":792,"warnings":["review"]})");
  auto back = readPDFAutoOutlineCandidateLine(*core::ParseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), text);
}

TEST(OutlineRecordsTest, AIItemsPageSummariesAndCalibrationsUseTheirKeys) {
  // The last three values are the source and the two ends of the line range. Empty and zero, they
  // leave no key, as an item that groups no lines has no range to show.
  pdfAutoOutlineAIItem item{"Intro", 3, 1, 2, 0.9, "", 0, 0};
  EXPECT_EQ(encode(item), R"({"title":"Intro","page":3,"level":1,"sourceLineIndex":2,"confidence":0.9})");
  item.Source = "ai_group";
  item.RangeStart = 2;
  item.RangeEnd = 5;
  const std::string text = encode(item);
  EXPECT_EQ(text, R"({"title":"Intro","page":3,"level":1,"sourceLineIndex":2,"confidence":0.9,"source":"ai_group",)"
                  R"("rangeStartLineIndex":2,"rangeEndLineIndex":5})");
  auto back = readPDFAutoOutlineAIItem(*core::ParseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), text);

  pdfAutoOutlinePageSummary s;
  s.Page = 4;
  s.Summary = "about";
  s.Source = "rule";
  // This text is working input for the AI and is not part of the written record, so it must be
  // missing from the JSON below and empty again after reading back.
  s.AIInput = "page text";
  EXPECT_EQ(encode(s), R"({"page":4,"summary":"about","keywords":[],"startsNewTopic":false,)"
                       R"("continuesPreviousPage":false,"topicShiftScore":0,"evidence":[],"source":"rule"})");
  // The title is the one key that was left out before. The empty lists, the false flags and the
  // zero score were written already and now just change value.
  s.PossibleTitle = "T";
  s.Keywords = {"k"};
  s.Evidence = {"e"};
  s.StartsNewTopic = true;
  s.TopicShiftScore = 0.5;
  const std::string summary = encode(s);
  EXPECT_EQ(summary, R"({"page":4,"summary":"about","keywords":["k"],"possibleTitle":"T","startsNewTopic":true,)"
                     R"("continuesPreviousPage":false,"topicShiftScore":0.5,"evidence":["e"],"source":"rule"})");
  auto sback = readPDFAutoOutlinePageSummary(*core::ParseJSON(summary));
  ASSERT_TRUE(sback);
  EXPECT_EQ(encode(*sback), summary);
  EXPECT_TRUE(sback->AIInput.empty());

  pdfAutoOutlinePageCalibration c;
  c.PrintedPage = 1;
  // Being set decides whether the index is written, not its value, so index 0 appears while the
  // page number, left unset, does not.
  c.PDFPageIndex = 0;
  EXPECT_EQ(encode(c), R"({"printedPage":1,"pdfPageIndex":0})");
}

// If the reader filled in the version strings a new draft carries, a file without them would pass
// for one made by the present detector. A null list reads as an empty one.
TEST(OutlineRecordsTest, ADraftFileWithoutVersionsReadsBackWithoutThem) {
  auto back = readPDFAutoOutlineDraft(*core::ParseJSON(R"({"resourceId":"r","items":null})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->DetectorVersion.empty());
  EXPECT_TRUE(back->Items.empty());
  // A null list is accepted, but a list holding something that is not an item fails the whole
  // draft.
  EXPECT_FALSE(readPDFAutoOutlineDraft(*core::ParseJSON(R"({"items":[1]})")));
}

TEST(OutlineTextTest, ShortIDsAreBase36OfTheClock) {
  const std::string a = randomShortID();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << a;
  // Nanoseconds since 1970 take 12 or 13 base-36 digits for centuries to come.
  EXPECT_GE(a.size(), 12u);
  // Today's clock is about 1.8e18 nanoseconds, between 36^11 (about 1.3e17) and 36^12 (about
  // 4.7e18), which gives 12 digits. The thirteenth digit arrives about 150 years after 1970.
  EXPECT_LE(a.size(), 13u);
}

TEST(OutlineTextTest, DedupeKeepsOneNormalisedCopyInFirstSeenOrder) {
  EXPECT_EQ(dedupeStrings({"  b  a ", "c", "b a", "", "   ", "c ", "\tb\u3000a", "d"}),
            (std::vector<std::string>{"b a", "c", "d"}));
  EXPECT_TRUE(dedupeStrings({}).empty());
}

}  // namespace
}  // namespace tarnwick::outline
