// The dialect writer over testdata/writer.txt, and round trips: a document written and
// read again keeps its blocks, their kinds, properties and text.
#include <gtest/gtest.h>

#include "markdown/case_file.h"
#include "markdown/dump.h"
#include "markdown/reader.h"
#include "markdown/writer.h"

namespace tarnwick::markdown {
namespace {

using testing::Case;
using testing::LoadCases;

// Expected text with each "$" at a line's end standing for its line feed.
std::string shownLineFeeds(const std::string& shown) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= shown.size()) {
    std::size_t nl = shown.find('\n', pos);
    std::string line = shown.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.ends_with('$')) {
      line.pop_back();
      line += '\n';
    }
    out += line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(MarkdownWriterTest, Cases) {
  const auto cases = LoadCases("writer.txt");
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
    auto doc = model::ParseBlock(c.input);
    ASSERT_TRUE(doc) << doc.error().message;
    const bool keep = c.flags.count("@preserve-id") > 0;
    if (c.expect.count("markdown")) {
      EXPECT_EQ(BlockToMarkdown(*doc, 0, keep), shownLineFeeds(c.expect.at("markdown")));
    }
    if (c.expect.count("plain")) {
      EXPECT_EQ(BlockToMarkdown(*doc, 0, false), shownLineFeeds(c.expect.at("plain")));
    }
    if (c.expect.count("document")) {
      EXPECT_EQ(DocToMarkdown(*doc, keep), shownLineFeeds(c.expect.at("document")));
    }
  }
  model::Block untitled;
  untitled.Type = "doc";
  untitled.Children.push_back(model::Block{});
  untitled.Children.back().Type = "paragraph";
  untitled.Children.back().Content.push_back(core::Json{{"type", "text"}, {"text", "x"}});
  EXPECT_EQ(DocToMarkdown(untitled, false), "x\n\n");
}

// Every form of the dialect, written and read back, gives the same tree. The writer drops
// marks, so texts here use only what it writes back.
TEST(MarkdownWriterTest, RoundTrips) {
  const std::string forms[] = {
      "plain text with `code`, [a link](http://e.x/p), ![img](/api/assets/i.png) and $x+1$",
      "# One\n## Two\n###### Six",
      "```go\nfunc main() {\n\n}\n```",
      "```\nno language\n```",
      "```mermaid\ngraph TD\n```",
      "```chart pie\na,1\nb,2\n```",
      "```audio\nsrc: /api/assets/a.mp3\nid: a1\nduration: 3\ntitle: Talk\nstatus: done\nsummary: S\n\nthe transcript\n```",
      "$$\n\\frac{a}{b}\n$$\nafter",
      "![Alt](/api/assets/p.png)",
      "> a quote\n> of two lines",
      "> a quote\nthen a paragraph",
      "| h1 | h2 |\n| --- | --- |\n| a | b |\n| c |",
      "---",
      "<details open>\n<summary>Open</summary>\ninside\n- item\n</details>",
      "<details>\n<summary>Closed</summary>\ninside\n</details>",
      "<!-- columns -->\n<!-- column -->\nleft\n<!-- column -->\nright\n# H\n<!-- /columns -->",
      "- [ ] todo\n- [x] done",
      "- a\n  - b\n    - c\n- e",
      "1. first\n   1. nested\n1. second",
      "- item\n  > quoted below",
      "escaped: 2\\*3\\*4, \\$5 or \\$6, a\\_b, \\[x\\], \\~y\\~, x\\^2\\^, \\=\\=m\\=\\=, \\`t\\` and \\\\",
  };
  auto dump = [](const model::Block& doc) {
    std::string out;
    for (const model::Block& c : doc.Children) testing::DumpBlock(c, 0, out);
    return out;
  };
  for (const std::string& md : forms) {
    SCOPED_TRACE(md);
    auto first = ParseMarkdownToDoc(md, "T", false);
    ASSERT_TRUE(first);
    const std::string written = BlockToMarkdown(*first, 0, false);
    auto second = ParseMarkdownToDoc(written, "T", false);
    ASSERT_TRUE(second);
    EXPECT_EQ(dump(*second), dump(*first)) << written;
  }
}

// Written with ids and read with ids kept, the blocks that carry an id comment keep
// their ids; a formula among them survives with what follows it.
TEST(MarkdownWriterTest, RoundTripsKeepIds) {
  const std::string md =
      "# Head\npara\n```js\nx\n```\n$$\nE\n$$\n<details open>\n<summary>S</summary>\nin\n</details>\n"
      "<!-- columns -->\n<!-- column -->\nleft\n<!-- /columns -->\nlast";
  auto first = ParseMarkdownToDoc(md, "T", false);
  ASSERT_TRUE(first);
  const std::string written = BlockToMarkdown(*first, 0, true);
  auto second = ParseMarkdownToDoc(written, "T", true);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Children.size(), first->Children.size()) << written;
  for (std::size_t i = 0; i < first->Children.size(); ++i) {
    EXPECT_EQ(second->Children[i].Type, first->Children[i].Type) << written;
    EXPECT_EQ(second->Children[i].ID, first->Children[i].ID) << written;
  }
  EXPECT_EQ(second->Children.back().Content, first->Children.back().Content);
}

}  // namespace
}  // namespace tarnwick::markdown
