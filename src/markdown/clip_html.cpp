/*
 * Turns clipped HTML into Markdown by walking a parsed tree recursively and appending to a growing
 * output string. ClipHTMLToMarkdown checks the nesting depth, parses, and hands the root to a
 * Renderer, whose one() picks the output for each node. The handlers look at the end of the string
 * so far to decide on spaces and blank lines, while content that needs a marker or a line prefix
 * is first rendered on its own by inner(). DecodeHTMLCharacterReferences shares the parser and the
 * text collector, but not the renderer.
 */
#include "markdown/clip_html.h"

#include <algorithm>
#include <string_view>

#include "core/html_escape.h"
#include "markdown/html_fragment.h"
#include "markdown/inline.h"
#include "markdown/writer.h"

namespace tarnwick::markdown {

namespace {

bool isSpace(char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\f'; }

void trimRight(std::string& s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Every line of `text` with `first` before the first and `rest` before the others.
std::string prefixLines(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out;
  bool start = true;
  std::size_t pos = 0;
  // The bound includes text.size(), so empty text still gives one prefixed line, and a final
  // newline is followed by one more, empty, line.
  while (pos <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    // Blank continuation lines take the prefix without its trailing spaces: "> " becomes ">", and
    // an all-space indent becomes nothing, because npos + 1 wraps to 0.
    out += start ? first : (line.empty() ? std::string_view(rest).substr(0, rest.find_last_not_of(' ') + 1) : rest);
    out += line;
    if (nl < text.size()) out += '\n';
    start = false;
    pos = nl + 1;
  }
  return out;
}

// Appends the raw text below the node in document order, without folding, escaping or trimming.
// Comments are neither text-like nor elements, so they add nothing.
void textOf(const GumboNode* node, std::string& out) {
  if (IsTextLike(node)) {
    out += node->v.text.text;
    return;
  }
  if (const GumboVector* kids = ChildrenOf(node)) {
    for (unsigned i = 0; i < kids->length; ++i) textOf(static_cast<const GumboNode*>(kids->data[i]), out);
  }
}

// Text inside an element the inline reader keeps as markup: HTML-escaped, and "`" and
// "|" as references so that no code span starts and no table cell ends inside.
std::string escapedElementText(std::string_view text) {
  std::string out;
  // Escaping has to come first: run after the replacements, it would escape the "&" of the
  // references themselves.
  for (char ch : core::escapeHTML(text)) {
    if (ch == '`') out += "&#96;";
    else if (ch == '|') out += "&#124;";
    else out += ch;
  }
  return out;
}

class Renderer {
 public:
  explicit Renderer(const ClipImageSource& image_source) : image_source_(image_source) {}

  std::string Render(const GumboNode* node) {
    std::string out;
    children(node, out);
    return out;
  }

 private:
  void children(const GumboNode* node, std::string& out) {
    if (const GumboVector* kids = ChildrenOf(node)) {
      for (unsigned i = 0; i < kids->length; ++i) one(static_cast<const GumboNode*>(kids->data[i]), out);
    }
  }

  // Trimming first makes repeated calls harmless: when one block ends where the next begins, a
  // single blank line is left, and none at the very start of the output.
  static void blockBreak(std::string& out) {
    trimRight(out);
    if (!out.empty()) out += "\n\n";
  }

  // A page's text as text, blanks folded, escaped so that no mark opens in it.
  void inlineText(std::string_view text, std::string& out) {
    // Blanks fold across node borders because the test is on the end of `out`: "a " followed by "
    // b" from the next node gives "a b".
    std::size_t i = 0;
    while (i < text.size()) {
      if (isSpace(text[i])) {
        if (!out.empty() && !isSpace(out.back())) out += ' ';
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && !isSpace(text[end])) ++end;
      AppendLiteralText(out, text.substr(i, end - i));
      i = end;
    }
  }

  // The node's content rendered on its own, trimmed.
  std::string inner(const GumboNode* node) {
    std::string s;
    children(node, s);
    return trimmed(s);
  }

  // inner() trims the content so that the marks touch the text, which Markdown needs to read them
  // as emphasis. A space goes in front if the output does not end in a blank: "foo" directly
  // followed by a bold "bar" gives "foo **bar**". Empty content leaves no marks behind.
  void wrapped(const GumboNode* node, std::string_view mark, std::string& out) {
    const std::string s = inner(node);
    if (s.empty()) return;
    if (!out.empty() && !isSpace(out.back())) out += ' ';
    out += mark;
    out += s;
    out += mark;
  }

  void list(const GumboNode* node, bool ordered, std::string& out) {
    blockBreak(out);
    int n = 0;
    const GumboVector* kids = ChildrenOf(node);
    for (unsigned i = 0; kids && i < kids->length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids->data[i]);
      if (!IsElement(kid)) continue;
      const std::string item = kid->v.element.tag == GUMBO_TAG_LI ? inner(kid) : Render(kid);
      if (trimmed(item).empty()) continue;
      // The number rises only for items with content, so a skipped empty item leaves no gap in the
      // numbering.
      const std::string marker = ordered ? std::to_string(++n) + ". " : "- ";
      // Later lines are indented by the marker's width, two columns for "- " and four for "10. ",
      // so that nested lists and further paragraphs stay inside their item.
      out += prefixLines(item, marker, std::string(marker.size(), ' '));
      out += '\n';
    }
    blockBreak(out);
  }

  // The first row found becomes the header, whatever its cells were in the page. Short rows are
  // padded to the widest one: rows (a, b) and (c) give "| a | b |", then "| --- | --- |", then "|
  // c |  |".
  void table(const GumboNode* node, std::string& out) {
    std::vector<std::vector<std::string>> rows;
    collectRows(node, rows);
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    blockBreak(out);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out += '|';
      for (std::size_t i = 0; i < width; ++i) out += ' ' + (i < rows[r].size() ? rows[r][i] : "") + " |";
      out += '\n';
      if (r == 0) {
        out += '|';
        for (std::size_t i = 0; i < width; ++i) out += " --- |";
        out += '\n';
      }
    }
    blockBreak(out);
  }

  void collectRows(const GumboNode* node, std::vector<std::vector<std::string>>& rows) {
    const GumboVector* kids = ChildrenOf(node);
    for (unsigned i = 0; kids && i < kids->length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids->data[i]);
      if (!IsElement(kid)) continue;
      if (kid->v.element.tag != GUMBO_TAG_TR) {
        // Descends through groups such as tbody until a row is met. Rows themselves are not
        // searched further, so a table nested in a cell becomes that cell's text instead of adding
        // rows here.
        collectRows(kid, rows);
        continue;
      }
      std::vector<std::string> cells;
      const GumboVector* tds = ChildrenOf(kid);
      for (unsigned j = 0; tds && j < tds->length; ++j) {
        const auto* td = static_cast<const GumboNode*>(tds->data[j]);
        if (!IsElement(td)) continue;
        std::string cell = inner(td);
        // A Markdown table row is a single line, so breaks inside the cell become spaces.
        for (char& ch : cell) if (ch == '\n') ch = ' ';
        // A cell is split at every "|"; a reference keeps the character in the cell.
        std::string escaped;
        for (char ch : cell) {
          if (ch == '|') escaped += "&#124;";
          else escaped += ch;
        }
        cells.push_back(std::move(escaped));
      }
      if (!cells.empty()) rows.push_back(std::move(cells));
    }
  }

  void one(const GumboNode* node, std::string& out) {
    if (IsTextLike(node)) {
      if (node->type == GUMBO_NODE_COMMENT) return;
      inlineText(node->v.text.text, out);
      return;
    }
    if (!IsElement(node)) return;
    switch (node->v.element.tag) {
      case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_HEAD: case GUMBO_TAG_IFRAME: case GUMBO_TAG_SVG: case GUMBO_TAG_BUTTON:
      case GUMBO_TAG_INPUT: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_OBJECT:
        return;
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        // Rendered before the break is written, so an empty heading adds no "#" marks; its line
        // breaks become spaces because a heading is one line.
        std::string text = inner(node);
        for (char& ch : text) if (ch == '\n') ch = ' ';
        blockBreak(out);
        if (!text.empty()) {
          // Relies on the tag constants H1 to H6 being consecutive: H3 gives 1 + 2 = 3 marks.
          out += std::string(1 + node->v.element.tag - GUMBO_TAG_H1, '#') + " " + text;
          blockBreak(out);
        }
        return;
      }
      case GUMBO_TAG_BR:
        // Because earlier blanks are trimmed, newlines included, several breaks in a row leave one
        // newline, not a paragraph gap.
        trimRight(out);
        out += '\n';
        return;
      case GUMBO_TAG_HR:
        blockBreak(out);
        out += "---";
        blockBreak(out);
        return;
      case GUMBO_TAG_UL: list(node, false, out); return;
      case GUMBO_TAG_OL: list(node, true, out); return;
      case GUMBO_TAG_TABLE: table(node, out); return;
      case GUMBO_TAG_BLOCKQUOTE: {
        // A quote inside this one already has its own prefix here, so its lines end up with "> >
        // ".
        const std::string text = inner(node);
        blockBreak(out);
        if (!text.empty()) {
          out += prefixLines(text, "> ", "> ");
          blockBreak(out);
        }
        return;
      }
      case GUMBO_TAG_PRE: {
        std::string text;
        // Code takes the raw text, since inlineText would fold its indentation and escape its
        // characters.
        textOf(node, text);
        if (text.starts_with('\n')) text.erase(0, 1);
        trimRight(text);
        blockBreak(out);
        const std::string fence = CodeFence(text);
        out += fence + "\n" + text + "\n" + fence;
        blockBreak(out);
        return;
      }
      case GUMBO_TAG_CODE: {
        std::string text;
        textOf(node, text);
        if (text.empty()) return;
        // A code span is read between single backticks; one holding a backtick (or a
        // "|", which would split a table cell) is written as the element itself, which
        // the reader keeps.
        if (text.find_first_of("`|") == std::string::npos) out += "`" + text + "`";
        else out += "<code>" + escapedElementText(text) + "</code>";
        return;
      }
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B: wrapped(node, "**", out); return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I: wrapped(node, "*", out); return;
      case GUMBO_TAG_S: case GUMBO_TAG_DEL: case GUMBO_TAG_STRIKE: wrapped(node, "~~", out); return;
      case GUMBO_TAG_IMG: {
        std::string src = trimmed(AttributeOf(node, "src"));
        // The callback sees only non-empty addresses; without one the page's address is kept. An
        // empty result drops the image together with its alternative text.
        if (!src.empty() && image_source_) src = image_source_(src);
        if (src.empty()) return;
        std::string alt = trimmed(AttributeOf(node, "alt"));
        // A bracket could end the image's label early and a newline could break it, so they become
        // spaces.
        for (char& ch : alt) if (ch == '\n' || ch == '[' || ch == ']') ch = ' ';
        out += "![" + alt + "](" + src + ")";
        return;
      }
      case GUMBO_TAG_A: {
        const std::string href = trimmed(AttributeOf(node, "href"));
        // Rendering the content may call the image callback, so the result is kept and reused
        // below; a second rendering would call it again for the same images.
        const std::string rendered = inner(node);
        // A link around an image keeps the image: the page's picture matters more than
        // where it pointed.
        if (href.empty() || rendered.find("![") != std::string::npos) {
          out += rendered;
          return;
        }
        // The label is plain text: marks inside a link label would cost the link.
        std::string raw, label;
        textOf(node, raw);
        inlineText(raw, label);
        label = trimmed(label);
        for (char& ch : label) if (ch == '[' || ch == ']') ch = ' ';
        // With neither an image nor any text there is nothing to show, so the link is dropped.
        if (label.empty()) return;
        out += "[" + label + "](" + href + ")";
        return;
      }
      case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_NAV: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_DL:
      // An li directly under a list is handled by list(); this case takes those met elsewhere, as
      // plain blocks.
      case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_LI:
        blockBreak(out);
        children(node, out);
        blockBreak(out);
        return;
      default:
        // Other elements are transparent: their children continue in the same output, so a span in
        // mid-sentence causes no break.
        children(node, out);
        return;
    }
  }

  // Held by reference, so the callback must outlive the renderer; ClipHTMLToMarkdown uses the
  // renderer only within one expression.
  const ClipImageSource& image_source_;
};

}  // namespace

core::Result<std::string> ClipHTMLToMarkdown(std::string_view html, const ClipImageSource& image_source) {
  // Checked before parsing because the renderer and textOf recurse with each level of the tree, so
  // nesting costs stack.
  if (EstimatedMarkupDepth(html) > kMaxClipHTMLDepth) return core::Fail("html nested too deeply", "invalid");
  // Declared before the fragment and so destroyed after it: Gumbo nodes can hold pointers into the
  // source text.
  const std::string text(html);
  HTMLFragment fragment(text);
  if (!fragment.Root()) return std::string();
  std::string out = Renderer(image_source).Render(fragment.Root());
  return trimmed(out);
}

std::string DecodeHTMLCharacterReferences(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // Only the text is wanted: with every "<" escaped the parser sees no tags, and its
  // tokenizer applies the full table of named and numeric references.
  std::string escaped;
  escaped.reserve(text.size());
  // For example "a &lt; b < c" is parsed as "a &lt; b &lt; c" and comes back as "a < b < c".
  for (char ch : text) {
    if (ch == '<') escaped += "&lt;";
    else escaped += ch;
  }
  HTMLFragment fragment(escaped);
  std::string out;
  if (fragment.Root()) textOf(fragment.Root(), out);
  return out;
}

}  // namespace tarnwick::markdown
