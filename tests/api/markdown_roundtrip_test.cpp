// Markdown export and import as a pair: a document exported, imported again and exported
// once more gives the same text and the same blocks, and a CommonMark reader (the one the
// printable page uses) sees the exported text with the same block structure.
#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <string>

#include "api/workspace_fixture.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using MarkdownRoundTripTest = WorkspaceTest;

// The addresses of a block's links and images, in order: "{link:u,image:s}".
void runAddresses(const core::Json& runs, std::string& out) {
  // A block without content arrives here as null, through the null that field() returns in
  // ourKinds, and simply adds no address.
  if (!runs.is_array()) return;
  for (const core::Json& r : runs) {
    const std::string type = r.value("type", "");
    if (type == "link") out += "link:" + r.value("href", "") + ",";
    if (type == "image") out += "image:" + r.value("src", "") + ",";
    // The run's own address goes out before those of its children, so an image inside a link gives
    // "link:u,image:s,". inlineAddresses walks in the same order; if one of the two changed alone,
    // equal documents would compare as different.
    if (r.contains("children")) runAddresses(r["children"], out);
  }
}

// The block kinds as a CommonMark reader shows them: fenced forms are code, formulas
// paragraphs, the details and columns markers raw HTML blocks around their children. The
// task-list extension of cmark-gfm sees a task item only on a line that begins with its
// marker, so inside a quote (`quoted`) a task item is a bullet item with "[ ]" in its text.
void ourKinds(const core::Json& b, std::string& out, bool quoted = false) {
  const std::string type = b.value("type", "");
  // A key the block lacks reads as null (a const json's [] may not be asked for one).
  static const core::Json none;
  // Both arms of the conditional are const lvalues, so the caller gets a reference into b or to
  // the static null, without a copy. The null has to be static: a local of this lambda would be
  // gone by the time the reference is used.
  const auto field = [&](const char* key) -> const core::Json& {
    auto it = b.find(key);
    return it == b.end() ? none : *it;
  };
  // Once a quote has been passed, `quoted` stays true for everything below it, through lists,
  // details and columns alike. A task item in a bullet item in a quote therefore still counts as a
  // bullet item.
  auto kids = [&](const core::Json& node) {
    if (!node.contains("children")) return;
    for (const core::Json& c : node["children"]) ourKinds(c, out, quoted || type == "quote");
  };
  // The opening tag and its summary line form one raw HTML block, which CommonMark ends at the
  // blank line after them; the children are then read as ordinary Markdown until the closing tag
  // makes a second HTML block. The summary text is not compared here.
  if (type == "details") {
    out += "html ";
    kids(b);
    out += "html ";
    return;
  }
  // An HTML comment block ends on the line that holds its closing mark, so the columns line and
  // each column line are separate HTML blocks even without a blank line between them. One column
  // with one paragraph gives "html html paragraph html ".
  if (type == "columns") {
    out += "html ";
    for (const core::Json& column : field("children")) {
      out += "html ";
      kids(column);
    }
    out += "html ";
    return;
  }
  // A type that is not mapped below goes out under its own name, so cmarkKinds has to spell it the
  // same way: "paragraph", "heading2", "code", "divider", "table", "image". A new block type needs
  // an entry on both sides.
  std::string kind = type;
  if (type == "mermaid" || type == "chart" || type == "audio") kind = "code";
  if (type == "math") kind = "paragraph";
  if (type == "task_list" && quoted) kind = "bullet_list";
  std::string addresses;
  runAddresses(field("content"), addresses);
  // An image block keeps its address in its properties, not in its content, so this replaces what
  // runAddresses gathered. The result, "image{image:s,} ", is what cmarkKinds writes for a
  // paragraph that holds a single image.
  if (type == "image") {
    const core::Json& props = field("properties");
    addresses = "image:" + (props.is_object() ? props.value("image_src", "") : std::string()) + ",";
  }
  out += kind;
  if (!addresses.empty()) out += "{" + addresses + "}";
  // The brackets are written even around no children, as containerKinds does: a bullet item with
  // one childless bullet item below it gives "bullet_list[ bullet_list[ ] ] ". They are what tells
  // a child from a sibling in the flat string.
  if (type == "quote" || type == "bullet_list" || type == "ordered_list" || type == "task_list") {
    out += "[ ";
    kids(b);
    out += "]";
  }
  out += " ";
}

// Looks only at the descendants of n, each link or image before what it contains. The alt text of
// an image is a set of child nodes in cmark, so the walk goes on below images too.
void inlineAddresses(cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    const cmark_node_type t = cmark_node_get_type(c);
    if (t == CMARK_NODE_LINK) out += std::string("link:") + cmark_node_get_url(c) + ",";
    if (t == CMARK_NODE_IMAGE) out += std::string("image:") + cmark_node_get_url(c) + ",";
    inlineAddresses(c, out);
  }
}

// Declared ahead because containerKinds and cmarkKinds call each other for nested blocks.
void cmarkKinds(cmark_node* n, std::string& out);

// The children of a quote or list item after its first paragraph, which is its own text.
void containerKinds(cmark_node* n, std::string& addresses, std::string& out) {
  // Our quotes and list items hold their first line as content of the block itself, whereas cmark
  // wraps it in a paragraph child. That paragraph is skipped as a block and only its addresses are
  // kept, so an item that is just a link gives "bullet_list{link:u,}[ ] ". When the first child is
  // something else, such as a heading, nothing is skipped.
  cmark_node* c = cmark_node_first_child(n);
  if (c && cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH) {
    inlineAddresses(c, addresses);
    c = cmark_node_next(c);
  }
  std::string inner;
  for (; c; c = cmark_node_next(c)) cmarkKinds(c, inner);
  if (!addresses.empty()) out += "{" + addresses + "}";
  out += "[ " + inner + "]";
}

void cmarkKinds(cmark_node* n, std::string& out) {
  // The tasklist extension leaves the node type of an item as it is and changes only its type
  // string, so a task item can be told from a bullet item by this name alone.
  const std::string type = cmark_node_get_type_string(n);
  std::string addresses;
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_PARAGRAPH: {
      // Only a paragraph whose single child is an image counts as an image block. With text beside
      // it, the image stays part of a paragraph, which then reads "paragraph{image:s,} ".
      cmark_node* only = cmark_node_first_child(n);
      inlineAddresses(n, addresses);
      const bool image = only && !cmark_node_next(only) && cmark_node_get_type(only) == CMARK_NODE_IMAGE;
      out += image ? "image" : "paragraph";
      if (!addresses.empty()) out += "{" + addresses + "}";
      break;
    }
    case CMARK_NODE_HEADING:
      inlineAddresses(n, addresses);
      out += "heading" + std::to_string(cmark_node_get_heading_level(n));
      if (!addresses.empty()) out += "{" + addresses + "}";
      break;
    case CMARK_NODE_CODE_BLOCK: out += "code"; break;
    case CMARK_NODE_THEMATIC_BREAK: out += "divider"; break;
    case CMARK_NODE_HTML_BLOCK: out += "html"; break;
    case CMARK_NODE_BLOCK_QUOTE:
      out += "quote";
      containerKinds(n, addresses, out);
      break;
    // This case returns instead of breaking because each item has already written its closing
    // blank; one more would make the strings differ. Leaving out the list also means that it does
    // not matter whether neighbouring items fall into one cmark list or several.
    case CMARK_NODE_LIST:
      // Items are blocks of their own here; the list around them is not.
      for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) cmarkKinds(c, out);
      return;
    case CMARK_NODE_ITEM: {
      // Ordered or not is a property of the list node, so the parent is asked. The task test below
      // comes first, and a task item is thus never reported as a bullet or ordered item.
      const bool ordered = cmark_node_get_list_type(cmark_node_parent(n)) == CMARK_ORDERED_LIST;
      out += type == "tasklist" ? "task_list" : ordered ? "ordered_list" : "bullet_list";
      containerKinds(n, addresses, out);
      break;
    }
    // Tables come from an extension whose node type is set at registration and cannot be a case
    // label, so they are matched by name. Any other node is written with its cmark name, which
    // makes it easy to find in the output of a failed comparison.
    default:
      out += type == "table" ? "table" : "other:" + type;
  }
  out += " ";
}

std::string commonMarkKinds(const std::string& markdown) {
  // Registration has to come before the lookup by name below, which finds only registered
  // extensions. The flag is static since this function runs again for every text compared.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                     &cmark_parser_free);
  // Attached before any text is fed, because cmark builds blocks while it is being fed. Without
  // "table" the pipe rows would read as paragraphs, and without "tasklist" the task items as
  // bullet items.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // The finished tree belongs to the caller and not to the parser, hence a second owner with its
  // own free function. Finishing also closes the blocks still open at the end of the text.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), &cmark_node_free);
  std::string out;
  for (cmark_node* c = cmark_node_first_child(doc.get()); c; c = cmark_node_next(c)) cmarkKinds(c, out);
  return out;
}

// Blocks without their ids (fresh on every import), for comparing two imports.
core::Json withoutIDs(core::Json b) {
  // Works on its own copy, so the reply passed in stays unchanged and can still be read for its id
  // and title afterwards.
  if (!b.is_object()) return b;
  // These keys hold ids, links between blocks, revisions and times, which may differ between two
  // imports of the same text. Erasing a key that a block lacks has no effect, so one list serves
  // every block type.
  for (const char* key : {"id", "docId", "parentId", "orderKey", "childrenIds", "rootBlockIds", "revision",
                          "updated", "created"}) {
    b.erase(key);
  }
  // The times can also stand inside the properties. The remaining properties, such as a code
  // block's language, stay in the comparison.
  if (b.contains("properties") && b["properties"].is_object()) {
    for (const char* key : {"updated", "created"}) b["properties"].erase(key);
  }
  if (b.contains("children")) {
    for (core::Json& c : b["children"]) c = withoutIDs(c);
  }
  return b;
}

// Each row goes through import, export, delete, import and export. The two exports must match as
// text and the two imports as blocks, and cmark must see the exported text with the same
// structure. The row's input is not compared with the export as text, since the writer may lay out
// the same blocks differently, for instance with other blank lines.
TEST_F(MarkdownRoundTripTest, ExportImportExportKeepsEveryBlockForm) {
  struct Row {
    const char* name;
    std::string markdown;
    std::string title;  // the imported document's title
    std::string text;   // when set, the one text run of the first block after the title
    // Rows are filled by position, so a row that sets this flag has to give `text` first, as ""
    // when there is nothing to check. Such a row must also begin with a title line, because the
    // comparison below expects a heading1 in front.
    bool input_reads_alike = false;  // the input itself reads as CommonMark reads it
  };
  const Row rows[] = {
      {"the title line is read back as the title, not added as a heading again",
       "# Plan\n\nbody\n\n# Plan\n\nthe same heading again", "Plan"},
      {"a byte order mark does not hide the title line", "\xEF\xBB\xBF# Bom\n\ntext", "Bom"},
      {"list items with deeper children keep their siblings, three levels",
       "# Lists\n\n- a\n  - b\n    - c\n      - d\n    - c2\n  - e\n- f\n  1. g\n     1. h\n        1. i\n  1. j\n"
       "1. k\n   - l\n     - m\n   - n\n",
       "Lists"},
      {"task items keep their children",
       "# Tasks\n\n- [ ] task\n  - [x] done child\n    - grandchild\n      1. deep\n  - sibling\n- [x] next\n",
       "Tasks"},
      {"nested quotes stay nested, and the paragraph after them apart",
       "# Quotes\n\n> one\n> > two\n> > > three\n> > two again\n> one again\n\nafter\n\n- item\n  > quoted below\n  - next",
       "Quotes"},
      {"a break stays inside its block",
       "# Breaks\n\nline one<br>line two\n\n- item<br>second line\n  - child<br>of the child\n\n## head<br>ing",
       "Breaks"},
      {"code holding fence lines gets a longer fence",
       "# Code\n\n````md\n```js\nx\n```\n````\n\n`````\n````\n`````\n\n```mermaid\ngraph\n```\n\n"
       "````chart pie\n```\na,1\n````\n\n```audio\nsrc: /api/assets/a.mp3\n\nsaid ``` once\n```",
       "Code"},
      {"addresses holding parentheses or blanks",
       "# Links\n\nsee [paren](http://e.x/a_(b)) and [space](<http://e.x/a b>) and ![i](</api/assets/a (1).png>)\n\n"
       "![alone](</api/assets/b (2).png>)\n\n- [item](http://e.x/w_(x)_y)",
       "Links"},
      {"every other form, nested where the dialect nests",
       "# All\n\n## Second\n\n###### Sixth\n\npara with `code`, $x^2$ and [a link](http://e.x/p)\n\n---\n\n$$\nE = mc^2\n$$\n\n"
       "| h1 | h2 |\n| --- | --- |\n| a | b |\n\n![img](/api/assets/p.png)\n\n"
       "<details open>\n<summary>More</summary>\n\ninside\n\n- x\n  - y\n    - z\n\n> q\n> > qq\n\n</details>\n\n"
       "<details>\n<summary>Closed</summary>\n\nhidden\n\n</details>\n\n"
       "<!-- columns -->\n<!-- column -->\nleft\n\n<!-- column -->\n# right\n\n<!-- /columns -->\n\nlast",
       "All"},
      {"tables under a bullet, an ordered and a task item, one three levels deep",
       "# Tables\n\n- a\n\n  | h1 | h2 |\n  | --- | --- |\n  | x | y |\n\n- b\n1. c\n\n   | h |\n   | --- |\n   | z |\n\n"
       "- [ ] d\n  1. e\n     - f\n\n       | t |\n       | --- |\n       | u |\n\n     - g\n- [x] h\n",
       "Tables", "", true},
      {"details blocks under a bullet, an ordered and a task item, one three levels deep",
       "# Folds\n\n- a\n  <details open>\n  <summary>S</summary>\n\n  inside\n\n  - x\n\n  </details>\n\n- b\n"
       "1. c\n   <details>\n   <summary>T</summary>\n\n   > q\n\n   </details>\n\n"
       "- [ ] d\n  - e\n    1. f\n       <details>\n       <summary>U</summary>\n\n       deep\n\n       </details>\n\n"
       "    1. g\n- [x] h\n",
       "Folds", "", true},
      {"code blocks under a bullet, an ordered and a task item, one three levels deep",
       "# Fences\n\n- a\n  ```go\n  x := 1\n\n  y\n  ```\n- b\n1. c\n   ````md\n   ```\n   inner\n   ```\n   ````\n"
       "- [ ] d\n  - e\n    1. f\n       ```\n       deep\n       ```\n    1. g\n",
       "Fences", "", true},
      {"lists and task items in a quote, a quote in a list in a quote, a list in a quote in a list",
       "# QLists\n\n> quoted\n>\n> - a\n>   - b\n>     - [ ] c\n>       - [x] d\n>   1. e\n>      > inner\n>      >\n"
       ">      > - f\n>      >   - g\n>\n> - h\n\n- i\n  > q\n  >\n  > 1. j\n  >    - [ ] k\n\nafter\n",
       "QLists", "", true},
      {"code in a quote, in a list in a quote and in a quote in a list, fence lines in it",
       "# QCode\n\n> q\n>\n> ```js\n> x = 1\n>\n>   y\n> ```\n>\n> ````md\n> ```\n> inner\n> ```\n> ````\n>\n"
       "> - a\n>   ```\n>   in item\n>   ```\n>   > b\n>   >\n>   > ```\n>   > deep\n>   > ```\n\n"
       "- c\n  > d\n  >\n  > ```go\n  > z\n  > ```\n",
       "QCode", "", true},
      {"tables in a quote, in a list in a quote and in a quote in a list",
       "# QTables\n\n> q\n>\n> | h1 | h2 |\n> | --- | --- |\n> | a | b |\n>\n> - a\n>\n>   | t |\n>   | --- |\n>   | u |\n\n"
       "- b\n  > c\n  >\n  > | x |\n  > | --- |\n  > | y |\n",
       "QTables", "", true},
      {"headings in a quote and in a quote in a list in a quote",
       "# QHeads\n\n> q\n>\n> ## head\n>\n> - a\n>   > b\n>   >\n>   > ### deep\n\n- c\n  > d\n  >\n  > #### low\n",
       "QHeads", "", true},
      {"details in a quote, a quote in details in a quote, details in a quote in a list",
       "# QFolds\n\n> q\n>\n> <details open>\n> <summary>S</summary>\n>\n> inside\n>\n> > deep\n>\n> </details>\n\n"
       "- a\n  > b\n  >\n  > <details>\n  > <summary>T</summary>\n  >\n  > - x\n  >   > y\n  >\n  > </details>\n",
       "QFolds", "", true},
      {"breaks and paragraphs in a quote, sibling quotes, breaks three levels down",
       "# QBreaks\n\n> one<br>two\n> > first\n>\n> > second<br>line\n>\n> para<br>more\n>\n"
       "> - item<br>text\n>   > in<br>item\n>   >\n>   > para<br>deep\n",
       "QBreaks", "", true},
      {"every block form under a bullet item, and under an item in a quote in an item",
       R"md(# UnderBullet

- a
  ## heading

  ***

  ![img](/api/assets/p.png)

  $$
  E = mc^2
  x
  $$

  ```mermaid
  graph
  ```

  ```chart pie
  a,1
  ```

  ```audio
  src: /api/assets/a.mp3

  said once
  and twice
  ```

  <!-- columns -->
  <!-- column -->
  left

  <!-- column -->
  ### right

  <!-- /columns -->

  para

- b
  > q
  >
  > ***
  >
  > $$
  > m
  > $$
  >
  > - c
  >   #### deep
  >
  >   ***
  >
  >   ![deep](/api/assets/d.png)
  >
  >   $$
  >   y
  >   $$
)md",
       "UnderBullet", "", true},
      {"every block form under an ordered and a task item, three levels deep",
       R"md(# UnderOrdered

1. a
   ## heading

   ***

   ![img](/api/assets/p.png)

   $$
   E = mc^2
   $$

   - [ ] b
     ### task heading

     ***

     ![t](/api/assets/t.png)

     $$
     z
     $$

     1. c
        ##### deepest

        ***

        ![c](/api/assets/c.png)

        $$
        w
        $$

        ```audio
        title: T

        spoken
        ```

        <!-- columns -->
        <!-- column -->
        ## in column

        <!-- /columns -->

- [x] d
  ###### six
)md",
       "UnderOrdered", "", true},
      {"every block form in a details block, in details in an item in details",
       R"md(# InDetails

<details open>
<summary>S</summary>

## heading

---

![img](/api/assets/p.png)

$$
E
$$

```audio
src: /api/assets/a.mp3

said
```

<!-- columns -->
<!-- column -->
left

<!-- /columns -->

<details>
<summary>Inner</summary>

### inner heading

---

| h | i |
| --- | --- |
| c | d |

```mermaid
graph
```

> q
> > qq

- a
  <details open>
  <summary>Deep</summary>

  #### deep heading

  ---

  ![d](/api/assets/d.png)

  $$
  f
  $$

  </details>

</details>

after inner

</details>

after
)md",
       "InDetails", "", true},
      {"text holding the characters of the marks keeps them",
       "# Marks\n\n2\\*3\\*4, \\$5 or \\$6, a\\_b \\[x\\](y) \\~y\\~ x\\^2\\^ \\=\\=m\\=\\= \\`t\\` \\\\\n\n"
       "- \\*item\\*\n  - \\_child\\_\n\n> \\~quote\\~\n\n## \\^head\\^\n\n"
       "<details open>\n<summary>\\$s\\$</summary>\n\n\\[in\\]\n\n</details>",
       "Marks", "2*3*4, $5 or $6, a_b [x](y) ~y~ x^2^ ==m== `t` \\"},
  };
  // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets the row
  // go on.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = Call("POST", "/api/import/markdown", {{"markdown", row.markdown}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["doc"]["properties"]["title"], row.title);
    // Dumping the text through Json escapes its backslashes and quotes before it is put into the
    // literal. Comparing the whole content array also shows that the text is one plain run: the
    // input 2\*3\*4 has to come back as 2*3*4, with no emphasis run split off.
    if (!row.text.empty()) {
      EXPECT_EQ(first.body["doc"]["children"][0]["content"],
                core::Json::parse(R"([{"type":"text","text":)" + core::Json(row.text).dump() + "}]"));
    }
    // A form read as something else both times shows only against the input.
    if (row.input_reads_alike) {
      std::string read = "heading1 ";
      for (const core::Json& b : first.body["doc"]["children"]) ourKinds(b, read);
      // In the row with tables under items, the task item d reads "task_list[ ordered_list[
      // bullet_list[ table ] bullet_list[ ] ] ] " on both sides. A table that slipped out of its
      // item would move outside the brackets and show here.
      EXPECT_EQ(commonMarkKinds(row.markdown), read) << row.markdown;
    }
    const std::string first_id = first.body["doc"].value("id", "");
    // Exported without preserveId, so the text carries no block-id comments. The second import
    // makes new ids, and with ids in the text the two exports could not be equal.
    auto exported = Call("POST", "/api/export/markdown", {{"docId", first_id}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    const std::string text = exported.body.value("markdown", "");

    // Removed first, so that the second import may take the same title.
    ASSERT_EQ(Call("DELETE", "/api/documents/" + first_id).status, 200);
    auto second = Call("POST", "/api/import/markdown", {{"markdown", text}});
    ASSERT_EQ(second.status, 200) << second.body;
    // Were the first document still there, the title would come back with a counter, as in
    // "Plan(1)", and the second export would differ in its first line.
    EXPECT_EQ(second.body["doc"]["properties"]["title"], row.title);
    auto again = Call("POST", "/api/export/markdown", {{"docId", second.body["doc"].value("id", "")}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body.value("markdown", ""), text);
    // Only the children are compared; of the document's own properties, the title is checked
    // above. Indented dumps put each value on its own line, so a mismatch can be found in long
    // output.
    EXPECT_EQ(withoutIDs(second.body["doc"])["children"].dump(1), withoutIDs(first.body["doc"])["children"].dump(1))
        << text;

    // The title line is a heading to CommonMark; the rest must match block for block.
    std::string ours = "heading1 ";
    for (const core::Json& b : second.body["doc"]["children"]) ourKinds(b, ours);
    EXPECT_EQ(commonMarkKinds(text), ours) << text;
    // Leaves none of the row's documents behind, so a later row may use the same title again.
    ASSERT_EQ(Call("DELETE", "/api/documents/" + second.body["doc"].value("id", "")).status, 200);
  }
}

// The printable page renders the export: quotes and the paragraph after them stay apart,
// ordered lists nest, and a break inside a block shows as a line break.
TEST_F(MarkdownRoundTripTest, PrintablePageKeepsQuotesListsAndBreaksApart) {
  struct Row {
    const char* name;
    std::string markdown;
    std::string expected;  // a part of the rendered page
  };
  // The expected parts include tags and line ends exactly. "after" has to follow the closing
  // blockquote tag, since without a blank line in the export CommonMark would draw it into the
  // quoted paragraph. The list items hold no p tags, which also requires that the export puts no
  // blank lines between nested items.
  const Row rows[] = {
      {"the paragraph after a quote", "> quoted\n\nafter", "<blockquote>\n<p>quoted</p>\n</blockquote>\n<p>after</p>"},
      {"a nested quote", "> outer\n> > inner",
       "<blockquote>\n<p>outer</p>\n<blockquote>\n<p>inner</p>\n</blockquote>\n</blockquote>"},
      {"nested ordered lists", "1. one\n   1. two\n      1. three",
       "<ol>\n<li>one\n<ol>\n<li>two\n<ol>\n<li>three</li>\n</ol>\n</li>\n</ol>\n</li>\n</ol>"},
      {"a break", "one<br>two", "<p>one<br />\ntwo</p>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The title is given, so it is not taken from the text. The documents are not deleted between
    // rows; the page is fetched by the id in the reply, so the title each one ends up with does
    // not matter.
    auto r = Call("POST", "/api/import/markdown", {{"markdown", row.markdown}, {"title", "P"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = tarnwick::testing::Get(server_->port(), "/api/export/static/" + r.body["doc"].value("id", ""));
    ASSERT_EQ(page.status, 200) << page.body;
    // Searches for a part of the page, so the markup around the document's content can change
    // without breaking the test.
    EXPECT_NE(page.body.find(row.expected), std::string::npos) << page.body;
  }
}

}  // namespace
}  // namespace tarnwick::api
