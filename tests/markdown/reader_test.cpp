// The dialect reader over the case files testdata/reader_blocks.txt (block grammar) and
// testdata/inline.txt (inline content), plus the limits on nesting.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "markdown/case_file.h"
#include "markdown/dump.h"
#include "markdown/inline.h"
#include "markdown/reader.h"

namespace tarnwick::markdown {
namespace {

using testing::Case;
using testing::DumpDoc;
using testing::LoadCases;

// Gathers the ids of a block and everything below it, the root included. The multiset keeps
// repeats, which is what lets the caller notice them.
void collectIDs(const model::Block& b, std::multiset<std::string>& ids) {
  ids.insert(b.ID);
  for (const model::Block& c : b.Children) collectIDs(c, ids);
}

TEST(MarkdownReaderTest, BlockCases) {
  const auto cases = LoadCases("reader_blocks.txt");
  // LoadCases reports a file it cannot open but still returns an empty list; without this check
  // the loop would simply have nothing to run.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
    // Options with a value are stored without their "@" and flags with it, so the lookups here are
    // "title" and "@preserve-id".
    const std::string title = c.values.count("title") ? c.values.at("title") : "";
    auto doc = ParseMarkdownToDoc(c.input, title, c.flags.count("@preserve-id") > 0);
    ASSERT_TRUE(doc) << doc.error().message;
    // Every case needs a "blocks" section, since at() throws when there is none.
    EXPECT_EQ(DumpDoc(*doc), c.expect.at("blocks"));
    EXPECT_EQ(doc->Type, "doc");
    EXPECT_TRUE(doc->Properties["created"].is_string());
    std::multiset<std::string> ids;
    collectIDs(*doc, ids);
    // A set folds repeats, so the two sizes agree only when each id occurs once: a, b, b gives 2
    // against 3.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "ids repeat";
  }
}

// The html, runs and cell sections are each optional and are checked only when the case has them.
// The comparison between the two ways of reading runs for any case whose html holds a less-than
// sign, whatever sections it has.
TEST(MarkdownReaderTest, InlineCases) {
  const auto cases = LoadCases("inline.txt");
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
    const std::string html = preserveInlineMarkdown(c.input, {});
    if (c.expect.count("html")) {
      EXPECT_EQ(html, c.expect.at("html"));
    }
    if (c.expect.count("runs")) {
      auto runs = InlineContentFromText(c.input, {});
      ASSERT_TRUE(runs) << runs.error().message;
      EXPECT_EQ(testing::DumpContent(*runs), c.expect.at("runs"));
    }
    // Written markup is mapped without the HTML parser; whenever the parser would run, it
    // must give the same runs, and the same for a table cell.
    if (html.find('<') != std::string::npos) {
      auto direct = InlineContentFromText(c.input, {});
      auto parsed = inlineContentFromPreservedHTML(html);
      ASSERT_TRUE(direct && parsed);
      // A single run whose text is the html itself means that nothing in it was taken as markup,
      // so there is no parsed result to compare and the check is skipped.
      if (parsed->size() != 1 || (*parsed)[0].value("text", "") != html) {
        EXPECT_EQ(testing::DumpContent(*direct), testing::DumpContent(*parsed));
      }
      auto cell = TableCellHTML(c.input, {});
      auto sanitized = sanitizeInlineHTML(html);
      ASSERT_TRUE(cell && sanitized);
      // The two cells are compared by the runs they read back to, not as strings, so they may
      // spell the same content differently.
      EXPECT_EQ(testing::DumpContent(*inlineContentFromPreservedHTML(*cell)),
                testing::DumpContent(*inlineContentFromPreservedHTML(*sanitized)));
    }
    if (c.expect.count("cell")) {
      // The "cell" section pins the exact string that sanitizing the preserved html gives, whereas
      // the check above only compares what the cells mean.
      auto cell = sanitizeInlineHTML(html);
      ASSERT_TRUE(cell) << cell.error().message;
      EXPECT_EQ(*cell, c.expect.at("cell"));
    }
  }
}

TEST(MarkdownReaderTest, SafeAddresses) {
  struct Row {
    const char* url;
    bool safe;
  };
  // The refused schemes are also written with capitals, a leading blank, a tab or control
  // character inside, and character references, because a browser may still read such spellings as
  // the scheme. Paths from the root are expected to pass only below /api/assets/:
  // "/api/assets/a/../../x" enters a, returns to assets and then leaves it for /api/x, so it is
  // refused. Dots after the question mark belong to the query and do not move the path.
  const Row rows[] = {
      {"http://example.com/a", true},   {"HTTPS://example.com", true},
      {"mailto:a@b.cd", true},          {"images/a.png", true},
      {"./a.png", true},                {"../a.png", true},
      {"#section", true},               {"?q=1", true},
      {"/api/assets/a.png", true},      {"javascript:alert(1)", false},
      {" JavaScript:alert(1)", false},  {"java\tscript:alert(1)", false},
      {"data:text/html,x", false},      {"vbscript:x", false},
      {"//evil.example/x", false},      {"\\\\evil.example\\x", false},
      {"/etc/passwd", false},           {"/api/documents", false},
      // Character references are read as a renderer would read them.
      {"&#106;avascript:alert(1)", false}, {"&#x6A;avascript:alert(1)", false},
      {"&#X6a;AvAsCrIpT:alert(1)", false}, {"jav&#x09;ascript:alert(1)", false},
      {"javascript&colon;alert(1)", false}, {"java\x01script:alert(1)", false},
      {"&#47;&#47;evil.example", false},  {"https://e.org/?a=1&amp;b=2", true},
      // Asset addresses are paths that stay inside the assets.
      {"/api/assets/a.png?v=1#top", true}, {"/api/assets/./a.png", true},
      {"/api/assets/sub/a.png", true},    {"/api/assets/../x", false},
      {"/api/assets/a/../../x", false},   {"/api/assets/%2e%2E/documents", false},
      {"/api/assets/..\\x", false},     {"/api/assets/..%2Fx", false},
      {"/api/assets/&#46;&#46;/x", false}, {"/api/assets/a.png?../x", true},
  };
  for (const Row& r : rows) EXPECT_EQ(IsSafeDocumentURL(r.url), r.safe) << r.url;
}

// Nesting deep enough to overflow a recursive walk is refused with a clear error; the
// same shapes at a modest depth read normally.
TEST(MarkdownReaderTest, DeepNestingFailsCleanly) {
  // Here n counts copies; the helper of the same name in the next test takes a size in bytes.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string list;
  // Item i is indented by 2 * i blanks, which makes it a child of item i - 1 and the list 5000
  // levels deep. The indentation alone adds up to 4999 * 5000 bytes, about 25 MB.
  for (int i = 0; i < 5000; ++i) list += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  // The checks after the loop pick the first four shapes by index, so a new shape belongs at the
  // end.
  const std::string deep[] = {
      ">\n" + repeat(">", 200000) + " deep",
      list,
      repeat("<span>", 300000) + "x",
      "| " + repeat("<b>", 300000) + " |",
      repeat("<details><summary>s</summary>\n", 50) + "x\n" + repeat("</details>\n", 50),
  };
  for (const std::string& text : deep) {
    auto doc = ParseMarkdownToDoc(text, "", false);
    if (doc) continue;  // a shape that does not nest in this dialect reads normally
    EXPECT_TRUE(doc.error().Has(core::kInvalid));
    // The wording is part of the check: a refusal for some other reason would also be kInvalid but
    // would not speak of levels.
    EXPECT_NE(doc.error().message.find("levels deep"), std::string::npos) << doc.error().message;
  }
  // The loop accepts a shape that reads normally, so on its own it would pass if nothing were ever
  // refused. These four must fail.
  EXPECT_FALSE(ParseMarkdownToDoc(deep[0], "", false));
  EXPECT_FALSE(ParseMarkdownToDoc(deep[1], "", false));
  EXPECT_FALSE(ParseMarkdownToDoc(deep[2], "", false));
  EXPECT_FALSE(ParseMarkdownToDoc(deep[3], "", false));

  // Thirty quote levels on one line and thirty open elements on the next have to stay within the
  // limit, so lowering it below such depths breaks this test.
  auto ok = ParseMarkdownToDoc(repeat(">", 30) + " q\n" + repeat("<b>", 30) + "x", "", false);
  ASSERT_TRUE(ok) << ok.error().message;
  // Elements that close each other ("<p>", "<li>") do not nest, however many there are.
  ok = ParseMarkdownToDoc(repeat("<p>x", 500) + repeat("<li>y", 500) + " **b**", "", false);
  ASSERT_TRUE(ok) << ok.error().message;
  // The Markdown after a thousand unclosed elements must still be read: the last run of the first
  // block is the bold one.
  EXPECT_EQ(ok->Children[0].Content.back()["type"], "bold");
}

// Texts that once made the reader take quadratic time or memory: each reads within a
// few seconds, and the document stays within a small multiple of the input's size.
TEST(MarkdownReaderTest, HostileTextsReadInLinearTime) {
  // Appends whole copies until the size is reached, so the result may run over by less than one
  // copy, which the reserve allows for. With the 33-byte link text and 10485760 bytes that is
  // 317751 copies and 23 bytes over. An empty s would never end the loop.
  auto repeat = [](const std::string& s, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + s.size());
    while (out.size() < bytes) out += s;
    return out;
  };
  // Each copy ends in a line feed, the last one too, so whatever a row appends starts on a line of
  // its own.
  auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
  };
  // A quadratic reader takes minutes on these; sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kLinearTimeBound = 30.0;
#else
  constexpr double kLinearTimeBound = 5.0;
#endif
  struct Row {
    const char* name;
    std::string text;
  };
  // Many rows repeat an opening line whose closing line is absent, far below or outside the item.
  // A reader that searched ahead from each of 48000 openers to the end would visit 48000 * 47999 /
  // 2 lines, about 1.15 billion. The last row makes 32 lines of just over 32 KiB each, in contrast
  // to the rows that are one 10 MB line.
  const Row rows[] = {
      {"unclosed details lines", lines("<details>", 48000)},
      {"unclosed columns lines", lines("<!-- columns -->", 48000)},
      {"columns lines before a column marker far below", lines("<!-- columns -->", 48000) + "<!-- /columns -->\n"},
      {"details lines closed once at the end", lines("<details>", 48000) + "</details>\n"},
      {"details lines under an item, closed only after the item",
       "- a\n" + lines("  <details>", 48000) + "</details>\n"},
      {"alignment rows under an item", "- a\n" + lines("  | --- |", 48000)},
      {"unclosed fences under items", lines("- a\n  ```", 24000)},
      {"unclosed formulas under items", lines("- a\n  $$", 24000)},
      {"columns starts under an item, a column marker only after it",
       "- a\n" + lines("  <!-- columns -->", 48000) + "<!-- column -->\n"},
      {"details nested three deep, many times, at the margin and under an item",
       lines("<details>\n<summary>a</summary>\n<details>\n<summary>b</summary>\n<details>\nx\n</details>\n</details>\n"
             "</details>", 6000) +
           "- a\n" +
           lines("  <details>\n  <summary>a</summary>\n  <details>\n  <details>\n  x\n  </details>\n  </details>\n  </details>",
                 6000)},
      {"one long quote of mixed blocks, lists, quotes and details in it",
       "> q\n" + lines(">\n> para\n>\n> - item\n>   - sub\n>   > in item\n>\n> ```\n> code\n> ```\n>\n> | a |\n> | --- |\n"
                       "> | b |\n>\n> > nested\n> > > deeper\n>\n> ## head\n>\n> <details>\n> <summary>s</summary>\n>\n> x",
                       3000)},
      {"unclosed details and fences in a quote", "> q\n>\n" + lines("> <details>\n> - a\n>   ```", 16000)},
      {"one 10 MB line dense with inline marks",
       repeat("**b** *i* `c` ~s~ ==m== ^p^ $x$ [l](u) __u__ ~~d~~ ", 10u << 20)},
      {"one 10 MB line of links and addresses", repeat("[a](http://e.x/(p)) http://e.x/q ", 10u << 20)},
      {"lines of dense marks short enough to get their runs",
       repeat(repeat("**b** *i* `c` [l](u) ", 32u << 10) + "\n", 1u << 20)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A steady clock is used because a change of the system time cannot move it. Only the parse
    // lies between the two readings; building the texts and encoding the result are not timed.
    const auto start = std::chrono::steady_clock::now();
    auto doc = ParseMarkdownToDoc(r.text, "", false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_LT(seconds, kLinearTimeBound);
    // Size is measured on the encoded JSON of the whole tree, so text copied into many blocks
    // shows up here even when reading was quick. For 48000 lines of "details" with their brackets,
    // 480000 bytes, the limit is 9.6 million bytes.
    const std::size_t stored = model::BlockToJSON(*doc).dump().size();
    // A block costs some hundred bytes of its own, so short lines weigh most.
    EXPECT_LE(stored, 20 * r.text.size()) << stored << " bytes from " << r.text.size();
  }
}

}  // namespace
}  // namespace tarnwick::markdown
