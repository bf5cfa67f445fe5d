// Clipped HTML read as the dialect's Markdown: each construct a page commonly holds, the
// parts of a page that are not content, and refused nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/clip_html.h"
#include "markdown/reader.h"

namespace tarnwick::markdown {
namespace {

// Each output is compared as one whole string, so the blank line between blocks, the escapes and
// the missing line feed at the end all count.
TEST(ClipHTML, Constructs) {
  struct Case {
    std::string html, want;
  };
  // Code that holds a backtick or a pipe becomes a code element with that character as a
  // reference, because a backtick could end the span and a pipe could split a table cell. For the
  // fence that grows, the longest run of backticks beginning a line is four, so the fence takes
  // five.
  const std::vector<Case> cases = {
      {"<h1>T</h1><p>a\n   b</p><p>c<br>d</p>", "# T\n\na b\n\nc\nd"},
      {"<h3>x <em>y</em></h3>", "### x *y*"},
      {"<p><strong>b</strong> <i>i</i> <del>s</del> <code>c`d</code></p>", "**b** *i* ~~s~~ <code>c&#96;d</code>"},
      {"<p><code>a&lt;b</code> <code>x|y`</code></p>", "`a<b` <code>x&#124;y&#96;</code>"},
      {"<p>2*3*4 $5 a_b [x] ~y~ x^2 \\ `t`</p>", "2\\*3\\*4 \\$5 a\\_b \\[x\\] \\~y\\~ x\\^2 \\\\ \\`t\\`"},
      {"<p>go <a href=' https://e.org '>the <b>site</b></a></p>", "go [the site](https://e.org)"},
      {"<a href='https://e.org'><img src='/p.png' alt='P'></a>", "![P](/p.png)"},
      {"<p><a name='x'>anchor</a><img alt='no src'></p>", "anchor"},
      {"<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul>", "- a\n- b\n\n  - c"},
      {"<ol><li>one</li><li><p>two</p><p>more</p></li></ol>", "1. one\n2. two\n\n   more"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"<pre><code>x = 1\n  y</code></pre>", "```\nx = 1\n  y\n```"},
      // A fence only grows for backticks that begin a line of the code.
      {"<pre>s = \"```\"</pre>", "```\ns = \"```\"\n```"},
      {"<pre>```js\n  ````\nx</pre>", "`````\n```js\n  ````\nx\n`````"},
      {"<table><tr><th>h</th><th>k</th></tr><tr><td>1|2</td><td>3</td></tr></table>",
       "| h | k |\n| --- | --- |\n| 1&#124;2 | 3 |"},
      {"<p>a &amp; b &lt;c&gt;</p><hr><p>d</p>", "a & b <c>\n\n---\n\nd"},
      {"<script>evil()</script><style>p{}</style><p>kept</p><!-- note -->", "kept"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = ClipHTMLToMarkdown(c.html);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

// The page's text comes back as that text once the clip is read: no character of it opens
// a mark.
TEST(ClipHTML, TextReadsBackAsWritten) {
  // The loop pastes these between paragraph tags without escaping them, so a new entry must not
  // hold a less-than sign or an ampersand.
  const std::vector<std::string> texts = {
      "2*3*4 and $5 or $6",
      "a_b _c_ ~y~ ~~z~~ x^2^ ==m== [x](y) `t` ![i](p.png)",
      "ends in a backslash \\",
  };
  for (const std::string& text : texts) {
    auto md = ClipHTMLToMarkdown("<p>" + text + "</p>");
    ASSERT_TRUE(md) << text;
    auto doc = ParseMarkdownToDoc(*md, "T", false);
    ASSERT_TRUE(doc) << *md;
    ASSERT_EQ(doc->Children.size(), 1u) << *md;
    // One text run equal to the input is the whole proof: a mark that opened would split the
    // content or change a run's type.
    EXPECT_EQ(doc->Children[0].Content, (model::InlineContent{core::Json{{"type", "text"}, {"text", text}}}))
        << *md;
  }
}

TEST(ClipHTML, ImageAddressesGoThroughTheCallersMap) {
  // An empty answer drops the image along with its alt text. The lookup of "keep.png" matches
  // although the attribute has blanks around it, so the map is given the trimmed address.
  const ClipImageSource map = [](std::string_view src) { return src == "keep.png" ? "/api/assets/k.png" : ""; };
  auto got = ClipHTMLToMarkdown("<p><img src=' keep.png ' alt='K'><img src='drop.png' alt='D'></p>", map);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "![K](/api/assets/k.png)");
}

TEST(ClipHTML, DeepNestingIsRefused) {
  std::string deep;
  // The count follows the limit, ten elements past it, so the test still holds when the constant
  // changes.
  for (int i = 0; i < kMaxClipHTMLDepth + 10; ++i) deep += "<span>";
  auto got = ClipHTMLToMarkdown(deep + "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(core::kInvalid));
}

TEST(ClipHTML, CharacterReferences) {
  // Named, decimal and hexadecimal references are decoded, an unknown name stays as written, and
  // tags pass through as plain text.
  EXPECT_EQ(DecodeHTMLCharacterReferences("a &amp; &lt;b&gt; &#39;&#x4e2d; &eacute; &nosuch; <i>"),
            "a & <b> '中 é &nosuch; <i>");
  // Blanks and line feeds are kept here, whereas a clipped paragraph folds them.
  EXPECT_EQ(DecodeHTMLCharacterReferences("  lead\n\ntrail  "), "  lead\n\ntrail  ");
}

}  // namespace
}  // namespace tarnwick::markdown
