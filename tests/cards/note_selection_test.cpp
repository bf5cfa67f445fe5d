// A note selection as card text and as the page the capture photographs.
#include <gtest/gtest.h>

#include "cards/note_selection.h"

namespace tarnwick::cards {
namespace {

// Builds a block for the cases below. Properties default to an empty object and not to null, and
// the children are given last because most cases have none.
model::Block B(std::string id, std::string type, std::string text = "", core::Json props = core::Json::object(),
               std::vector<model::Block> children = {}) {
  model::Block b;
  b.ID = std::move(id);
  b.Type = std::move(type);
  // Empty text leaves the content without any run, so a block with no text differs from one that
  // holds an empty run.
  if (!text.empty()) b.Content = {core::Json{{"type", "text"}, {"text", text}}};
  b.Properties = std::move(props);
  b.Children = std::move(children);
  return b;
}

TEST(NoteSelectionTest, BlocksResolveInSelectionOrderSkippingBlankRepeatedAndUnknownIds) {
  model::Block doc = B("doc1", "doc", "", core::Json::object(),
                       {B("a", "paragraph", "A"), B("b", "bullet_list", "B", core::Json::object(), {B("c", "code", "x=1")})});
  auto got = resolveNoteSelectionBlocks(doc, {" c ", "", "a", "c", "nope", "  "});
  // " c " is trimmed and the second "c" dropped, while blanks and "nope" match nothing. Since "c"
  // sits inside "b", the search goes down into children, and it comes first because the selection
  // names it first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "c");
  EXPECT_EQ(got[1].ID, "a");
  EXPECT_TRUE(resolveNoteSelectionBlocks(doc, {"", "zz"}).empty());
  // The document's own root can be selected too.
  EXPECT_EQ(resolveNoteSelectionBlocks(doc, {"doc1"}).front().Children.size(), 2u);
}

TEST(NoteSelectionTest, PlainTextOfRunsBlocksAndSelections) {
  struct Case {
    const char* in;
    const char* want;
  } norm[] = {
      {"one\r\n\r\n  two  ", "one\n\ntwo"},
      {"a\rb", "a\nb"},
      {"  x \t y  \n z ", "x y\nz"},
      {"\n\n", ""},
  };
  // Every line ending becomes \n, each line is trimmed, and blanks or tabs inside a line shrink to
  // one space. Empty lines between text stay, those at the ends go.
  for (const auto& c : norm) EXPECT_EQ(normalizeCardExtractPlainText(c.in), c.want) << c.in;

  model::InlineContent runs = {
      core::Json{{"type", "text"}, {"text", "a"}},
      core::Json{{"type", "break"}},
      core::Json{{"type", "code"}, {"text", "b"}},
      core::Json{{"type", "image"}, {"alt", "pic"}},
      core::Json{{"type", "inline_math"}, {"formula", "x^2"}},
      core::Json{{"type", "link"}, {"children", {{{"type", "text"}, {"text", "L"}}, 7}}},
      core::Json{{"type", "text"}, {"text", 5}},
      core::Json("not a run"),
  };
  // A break gives a newline, an image its alt text, a formula its source and a link the text of
  // its children. The number 7 in the link, the text that is a number and the bare string are
  // skipped without an error.
  EXPECT_EQ(cardExtractInlinePlainText(runs), "a\nbpicx^2L");

  // A list item's code child counts; tables, formulas and images give no text of their own.
  model::Block item = B("b", "bullet_list", "  item  ", core::Json::object(), {B("c", "code", "x = 1")});
  // The block's own text is trimmed, and the child's text follows on a line of its own.
  EXPECT_EQ(blockPlainText(item), "item\nx = 1");
  // The table between the two adds nothing, not even an empty line.
  EXPECT_EQ(blocksPlainText({item, B("t", "table", "", {{"table_data", "a\tb"}}), B("p", "paragraph", "end")}),
            "item\nx = 1\nend");
}

TEST(NoteSelectionTest, TextualTypes) {
  // Headings count from level 1 to 6; the list below has "heading7" and a bare "heading" as types
  // that don't.
  for (const char* t : {"paragraph", "heading1", "heading6", "quote", "bullet_list", "ordered_list", "task_list"}) {
    EXPECT_TRUE(isCardExtractTextualType(t)) << t;
  }
  for (const char* t : {"code", "heading7", "heading", "table", "image", "math", "columns", ""}) {
    EXPECT_FALSE(isCardExtractTextualType(t)) << t;
  }
}

TEST(NoteSelectionTest, EachBlockKindHasItsMarkup) {
  // Children are treated by type. A paragraph puts them after itself, a quote keeps them inside,
  // and a code block drops them, so "gone" appears nowhere in the expected markup.
  struct Case {
    // Flags are not read alike: a task counts as checked only with a boolean true, while the table
    // accepts the string "true" for its header. Numbers follow a general format, so 1500000 reads
    // 1.5e+06, and a null cell reads <nil>.
    model::Block block;
    // Table text is split into lines and tabs, with blank lines skipped and cells trimmed. In JSON
    // data a bare string becomes a row of one cell and an empty array gives no row. Data of any
    // other kind, such as 5, ends in the placeholder.
    const char* want;
  } cases[] = {
      {B("1", "paragraph", "a<b", core::Json::object(), {B("2", "paragraph", "c")}), "<p>a&lt;b</p><p>c</p>"},
      {B("1", "heading3", "T"), "<h3>T</h3>"},
      {B("1", "quote", "q", core::Json::object(), {B("2", "paragraph", "c")}), "<blockquote>q<p>c</p></blockquote>"},
      {B("1", "bullet_list", "i"), "<ul><li>i</li></ul>"},
      {B("1", "ordered_list", "i"), "<ol><li>i</li></ol>"},
      {B("1", "task_list", "t", {{"checked", true}}),
       R"(<div class="task-line"><input type="checkbox" disabled checked><span>t</span></div>)"},
      {B("1", "task_list", "t", {{"checked", "true"}}),
       R"(<div class="task-line"><input type="checkbox" disabled><span>t</span></div>)"},
      {B("1", "code", "a & b", {{"language", " js "}}, {B("2", "paragraph", "gone")}),
       R"(<figure class="extract-code-block"><div class="code-label">js</div><pre><code>a &amp; b</code></pre></figure>)"},
      {B("1", "code", "x"), R"(<figure class="extract-code-block"><pre><code>x</code></pre></figure>)"},
      {B("1", "html", "inline", {{"html_source", "<b>x</b>"}}),
       R"(<figure class="extract-code-block html"><div class="code-label">html</div><pre><code>&lt;b&gt;x&lt;/b&gt;</code></pre></figure>)"},
      {B("1", "math", "E=mc^2"),
       R"(<figure class="extract-code-block math"><div class="code-label">LaTeX</div><pre><code>E=mc^2</code></pre></figure>)"},
      {B("1", "mermaid", "", {{"mermaid_source", "graph"}}),
       R"(<figure class="extract-code-block mermaid"><div class="code-label">mermaid</div><pre><code>graph</code></pre></figure>)"},
      {B("1", "chart", "raw", {{"chart_data", 1500000}}),
       R"(<figure class="extract-code-block chart"><div class="code-label">chart</div><pre><code>1.5e+06</code></pre></figure>)"},
      {B("1", "image", "", {{"image_src", "/api/assets/a\".png"}, {"image_alt", "A"}}),
       R"(<figure class="extract-image"><img src="/api/assets/a&quot;.png" alt="A"></figure>)"},
      {B("1", "image", "", core::Json::object(), {B("2", "paragraph", "cap")}),
       R"(<div class="extract-placeholder">图片</div><p>cap</p>)"},
      {B("1", "table", "", {{"table_data", "  \n a\tb \n\n c "}, {"table_has_header", "true"}}),
       "<table><tbody><tr><th>a</th><th>b</th></tr><tr><td>c</td></tr></tbody></table>"},
      {B("1", "table", "", {{"table_data", core::Json::parse(R"([["x", 2, true, null], "row", []])")}}),
       "<table><tbody><tr><td>x</td><td>2</td><td>true</td><td>&lt;nil&gt;</td></tr><tr><td>row</td></tr></tbody></table>"},
      {B("1", "table", "", {{"table_data", 5}}), R"(<div class="extract-placeholder">空表格</div>)"},
      {B("1", "columns", "", core::Json::object(), {B("2", "column", "", core::Json::object(), {B("3", "paragraph", "p")})}),
       R"(<div class="extract-columns"><div class="extract-columns"><p>p</p></div></div>)"},
      {B("1", "divider"), "<hr>"},
      {B("1", "callout", "said"), "<p>said</p>"},
      {B("1", "callout", "", core::Json::object(), {B("2", "paragraph", "in")}), "<p>in</p>"},
      {B("1", "weird<type>"), R"(<div class="extract-placeholder">weird&lt;type&gt;</div>)"},
  };
  // The last cases show what a type without markup of its own falls back to: its text as a
  // paragraph, else its children, else a placeholder with the escaped type name. The type is
  // printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(renderCardExtractBlockHTML(c.block), c.want) << c.block.Type;
}

TEST(NoteSelectionTest, ThePageHoldsTheBlocksUnderItsBaseAndPolicy) {
  const std::string page = buildCardExtractHTML({B("1", "paragraph", "P"), B("2", "code", "c")}, "http://127.0.0.1:4000");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"));
  // The base is passed without a slash at its end and gets one here, so that relative addresses
  // resolve below it.
  EXPECT_NE(page.find("\n<base href=\"http://127.0.0.1:4000/\">\n<style>\n* { box-sizing: border-box; }\n"),
            std::string::npos);
  // The same base must also stand in the content policy, or the page's own images would be
  // blocked.
  EXPECT_NE(page.find("img-src data: http://127.0.0.1:4000/;"), std::string::npos);
  EXPECT_NE(page.find("<body>\n  <main id=\"card-extract-root\" class=\"card-extract-root\"><p>P</p><figure"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</main>\n</body>\n</html>"));
  // No base: an empty line where it stood, and only inline data may load.
  const std::string bare = buildCardExtractHTML({B("1", "paragraph", "P")}, "");
  EXPECT_NE(bare.find("img-src data:; font-src data:\">\n\n<style>"), std::string::npos);
  // The image source the caller maps in.
  const std::string mapped = buildCardExtractHTML({B("1", "image", "", {{"image_src", "/api/assets/x.png"}})}, "",
                                                  [](std::string_view s) -> std::optional<std::string> {
                                                    // The mapper gives a replacement for a source it
                                                    // knows and nullopt for others. Here the image turns
                                                    // into inline data, which the policy admits even
                                                    // without a base.
                                                    if (s == "/api/assets/x.png") return "data:image/png;base64,AA==";
                                                    return std::nullopt;
                                                  });
  // The block has no alt text, yet the attribute is still written, with an empty value.
  EXPECT_NE(mapped.find(R"(<img src="data:image/png;base64,AA==" alt="">)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cards
