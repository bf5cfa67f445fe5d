// The least Markdown reader: chunks split on blank lines, fenced code kept whole,
// headings by their hashes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "markdown/reader.h"
#include "model/block_tree.h"

namespace tarnwick::markdown {
namespace {

struct Want {
  std::string type, subtype, text, markdown;
};

struct Case {
  const char* name;
  std::string input;
  std::vector<Want> want;
};

TEST(ParseMarkdownBlocksTest, Table) {
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blanks", "\n  \n\t\n", {}},
      {"two paragraphs, multi-line kept",
       "one\ntwo\n\n\nthree",
       {{"paragraph", "", "one\ntwo", "one\ntwo"}, {"paragraph", "", "three", "three"}}},
      {"heading levels",
       "# Title\n\n###### Six\n\n####### seven\n\n#nospace",
       {{"heading", "h1", "Title", "# Title"},
        {"heading", "h6", "Six", "###### Six"},
        {"paragraph", "", "####### seven", "####### seven"},
        {"paragraph", "", "#nospace", "#nospace"}}},
      {"fence keeps blank lines and starts its own block",
       "intro\n```cpp\na\n\nb\n```\nafter",
       {{"paragraph", "", "intro", "intro"},
        {"code", "", "a\n\nb", "```cpp\na\n\nb\n```"},
        {"paragraph", "", "after", "after"}}},
      {"unclosed fence runs to the end",
       "```\nx\n\ny",
       {{"code", "", "x\n\ny", "```\nx\n\ny"}}},
      {"crlf line ends", "# H\r\n\r\np\r\n", {{"heading", "h1", "H", "# H"}, {"paragraph", "", "p", "p"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = ParseMarkdownBlocks(c.input);
    ASSERT_EQ(blocks.size(), c.want.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].Type, c.want[i].type);
      EXPECT_EQ(blocks[i].Subtype, c.want[i].subtype);
      EXPECT_EQ(model::GetContentText(blocks[i].Content), c.want[i].text);
      EXPECT_EQ(blocks[i].Markdown, c.want[i].markdown);
      EXPECT_FALSE(blocks[i].ID.empty());
      ids.insert(blocks[i].ID);
    }
    EXPECT_EQ(ids.size(), blocks.size()) << "ids must be fresh";
  }
}

}  // namespace
}  // namespace tarnwick::markdown
