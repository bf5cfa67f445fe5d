/*
 * Turns chosen blocks of a note into normalised plain text or into one HTML page. Ids are first
 * resolved to copied blocks; from there two separate recursive walks go over a block and its
 * children, one joining text and one writing markup. Both read a block's inline runs through the
 * same helper. The markup walk escapes text on its way into the page, and the page builder wraps
 * the result in a fixed style sheet and a content policy. No state is kept between calls.
 */
#include "cards/note_selection.h"

#include <unordered_set>

#include "core/html_escape.h"
#include "core/json.h"
#include "core/value_text.h"
#include "core/unicode.h"
#include "model/block_tree.h"

namespace tarnwick::cards {

namespace {

// The class names must match those the render functions write. Body and root are both fixed at 760
// pixels, and border-box sizing takes the padding out of that: 760 - 2 * 26 leaves 708 for
// content. The first-child and last-child rules drop the outer margins, so that only the root's
// padding frames the blocks.
constexpr std::string_view kStyleSheet = R"css(
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; background: #ffffff; color: #111827; font-family: "Inter", "Segoe UI", "PingFang SC", "Microsoft YaHei", Arial, sans-serif; -webkit-font-smoothing: antialiased; }
body { width: 760px; overflow: hidden; }
.card-extract-root { width: 760px; padding: 24px 26px; background: #ffffff; color: #111827; font-size: 18px; line-height: 1.65; }
.card-extract-root > :first-child { margin-top: 0; }
.card-extract-root > :last-child { margin-bottom: 0; }
h1, h2, h3, h4, h5, h6 { margin: 0.9em 0 0.45em; color: #0f172a; line-height: 1.25; font-weight: 800; }
h1 { font-size: 30px; }
h2 { font-size: 26px; }
h3 { font-size: 23px; }
h4, h5, h6 { font-size: 20px; }
p, ul, ol, blockquote, pre, table { margin: 0 0 1em; }
ul, ol { padding-left: 1.5em; }
li + li { margin-top: 0.25em; }
blockquote { border-left: 4px solid #94a3b8; background: #f8fafc; padding: 10px 14px; color: #334155; }
pre { white-space: pre-wrap; word-break: break-word; background: #f8fafc; border: 1px solid #e5e7eb; border-radius: 10px; padding: 12px 14px; }
code { font-family: "Cascadia Code", Consolas, monospace; font-size: 0.92em; }
.extract-code-block { margin: 0 0 1em; border: 1px solid #cbd5e1; border-radius: 12px; overflow: hidden; background: #f8fafc; }
.extract-code-block .code-label { padding: 7px 12px; background: #e2e8f0; color: #334155; font-size: 13px; font-weight: 700; }
.extract-code-block pre { margin: 0; border: 0; border-radius: 0; background: #f8fafc; }
.extract-placeholder { border: 1px dashed #cbd5e1; border-radius: 10px; padding: 14px; color: #64748b; background: #f8fafc; }
table { width: 100%; border-collapse: collapse; table-layout: auto; }
th, td { border: 1px solid #cbd5e1; padding: 9px 11px; text-align: left; vertical-align: top; }
th { background: #f1f5f9; font-weight: 800; }
img { display: block; max-width: 100%; height: auto; }
hr { border: 0; border-top: 1px solid #d1d5db; margin: 1.3em 0; }
)css";

// A missing key and a value that is not a string both give an empty string, so callers need no
// type checks of their own.
std::string runField(const core::Json& run, const char* key) {
  auto it = run.find(key);
  return it != run.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A template because the top level is the model's InlineContent while nested children are a plain
// JSON array. Recursion brings text out of wrapping runs: an unlisted type with the children text
// "a", break, text "b" gives "a\nb".
template <typename Runs>
std::string runsText(const Runs& runs) {
  std::string out;
  for (const core::Json& run : runs) {
    if (!run.is_object()) continue;
    const std::string type = runField(run, "type");
    if (type == "text" || type == "code") {
      out += runField(run, "text");
    } else if (type == "break") {
      out += '\n';
    } else if (type == "image") {
      out += runField(run, "alt");
    } else if (type == "inline_math") {
      out += runField(run, "formula");
    } else if (auto kids = run.find("children"); kids != run.end() && kids->is_array()) {
      out += runsText(*kids);
    }
  }
  return out;
}

// A property's printed text, trimmed; a missing or null property is empty.
std::string prop(const model::Block& b, const char* key) {
  if (!b.Properties.is_object()) return {};
  auto it = b.Properties.find(key);
  if (it == b.Properties.end() || it->is_null()) return {};
  return std::string(core::TrimSpace(core::PrintedValueText(*it)));
}

// Used with prop, which trims, so a property of blanks alone also falls back to the block's inline
// text.
std::string orText(std::string value, const std::string& text) { return value.empty() ? text : value; }

// Label and code are escaped here, so callers must pass them raw; text escaped beforehand would
// show its entities. The extra class is written as it stands and has to be a plain literal. An
// empty label leaves out the label bar.
std::string codeFigure(std::string_view extra_class, const std::string& label, const std::string& code) {
  std::string out = "<figure class=\"extract-code-block";
  if (!extra_class.empty()) {
    out += ' ';
    out += extra_class;
  }
  out += "\">";
  if (!label.empty()) out += "<div class=\"code-label\">" + core::escapeHTML(label) + "</div>";
  out += "<pre><code>" + core::escapeHTML(code) + "</code></pre></figure>";
  return out;
}

// The size test comes first and makes reading type[7] valid. "heading3" passes; "heading7" and
// "heading12" do not.
bool isHeadingType(std::string_view type) {
  return type.size() == 8 && type.starts_with("heading") && type[7] >= '1' && type[7] <= '6';
}

}  // namespace

std::vector<model::Block> resolveNoteSelectionBlocks(const model::Block& document, const std::vector<std::string>& ids) {
  std::vector<model::Block> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(core::TrimSpace(raw));
    // The id is recorded before the lookup, so even an id that matches no block is searched for
    // only once. The first occurrence decides the position in the result.
    if (id.empty() || !seen.insert(id).second) continue;
    if (const model::Block* b = model::FindBlockByID(document, id)) out.push_back(model::CloneBlock(*b));
  }
  return out;
}

bool isCardExtractTextualType(std::string_view type) {
  return type == "paragraph" || isHeadingType(type) || type == "quote" || type == "bullet_list" ||
         type == "ordered_list" || type == "task_list";
}

// Works in two passes: line ends are unified first, so that the second pass has to split at '\n'
// only. "a\r\n b\t c\r" becomes "a\n b\t c\n", then "a\nb c\n", and the last trim gives "a\nb c".
// Empty lines between two texts stay.
std::string normalizeCardExtractPlainText(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      // Skips the '\n' of a pair so that "\r\n" counts as one line end, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = unified.find('\n', start);
    const std::string_view line =
        std::string_view(unified).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // White space runs become one blank; ends dropped.
    std::string collapsed;
    bool pending_space = false;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t len = 1;
      const char32_t r = core::DecodeRune(line, i, &len);
      if (core::IsSpace(r)) {
        // A blank is only noted here and written when a further character follows, which is what
        // drops blanks at the line's end. Noting it only when something has been collected drops
        // those at the start.
        pending_space = !collapsed.empty();
      } else {
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed.append(line.substr(i, len));
      }
      i += len;
    }
    out += collapsed;
    // The last line has no '\n' after it, so the exit comes after its text is added. An empty
    // input passes through once and yields an empty string.
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return std::string(core::TrimSpace(out));
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string n = normalizeCardExtractPlainText(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string cardExtractInlinePlainText(const model::InlineContent& runs) {
  return runsText(runs);
}

namespace {

// The separator depends on whether anything has been written yet, not on the index, so an empty
// first part would get no line of its own. Both callers pass non-empty parts.
std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

}  // namespace

// The block's own text goes in first and each child adds its whole subtree, so the order is
// depth-first: "A" with child "B", which holds "C", gives "A\nB\nC".
std::string blockPlainText(const model::Block& block) {
  std::vector<std::string> parts{cardExtractInlinePlainText(block.Content)};
  for (const model::Block& child : block.Children) parts.push_back(blockPlainText(child));
  return joinLines(nonEmptyStrings(parts));
}

std::string blocksPlainText(const std::vector<model::Block>& blocks) {
  std::vector<std::string> parts;
  for (const model::Block& b : blocks) {
    std::string t = blockPlainText(b);
    if (!t.empty()) parts.push_back(std::move(t));
  }
  return joinLines(parts);
}

// An empty array gives a row without cells, which the table function below removes; any other
// single value becomes a one-cell row.
std::vector<std::string> normalizeCardExtractTableRow(const core::Json& value) {
  std::vector<std::string> cells;
  if (value.is_array()) {
    for (const core::Json& cell : value) cells.push_back(core::PrintedValueText(cell));
  } else {
    cells.push_back(core::PrintedValueText(value));
  }
  return cells;
}

// Null, numbers, objects and other kinds match neither branch and give no rows, which the renderer
// shows as a placeholder. The text "a\tb\n\nc" gives the rows {a, b} and {c}.
std::vector<std::vector<std::string>> normalizeCardExtractTableRows(const core::Json& value) {
  std::vector<std::vector<std::string>> rows;
  if (value.is_array()) {
    for (const core::Json& row : value) rows.push_back(normalizeCardExtractTableRow(row));
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      // min turns "not found" into the text's length, so the last line needs no special case:
      // start then becomes size + 1 and ends the loop.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = core::TrimSpace(std::string_view(text).substr(start, end - start));
      if (!line.empty()) {
        std::vector<std::string> cells;
        std::size_t at = 0;
        while (true) {
          const std::size_t tab = line.find('\t', at);
          cells.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
          if (tab == std::string_view::npos) break;
          at = tab + 1;
        }
        rows.push_back(std::move(cells));
      }
      start = end + 1;
    }
  }
  // Drops only rows with no cells at all; a row holding one empty string stays.
  std::erase_if(rows, [](const std::vector<std::string>& r) { return r.empty(); });
  return rows;
}

std::string renderCardExtractTableHTML(const model::Block& block) {
  core::Json data;
  bool header = false;
  if (block.Properties.is_object()) {
    if (auto it = block.Properties.find("table_data"); it != block.Properties.end()) data = *it;
    if (auto it = block.Properties.find("table_has_header"); it != block.Properties.end()) {
      // The flag counts as set for a boolean true or the exact string "true"; other values leave
      // the first row as ordinary cells.
      header = (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
    }
  }
  const auto rows = normalizeCardExtractTableRows(data);
  if (rows.empty()) return "<div class=\"extract-placeholder\">空表格</div>";
  std::string out = "<table><tbody>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<tr>";
    // Rows without cells are already gone, so the header row is the first one that has cells, not
    // necessarily the first in the stored data.
    const char* tag = header && r == 0 ? "th" : "td";
    for (const std::string& cell : rows[r]) {
      out += std::string("<") + tag + ">" + core::escapeHTML(cell) + "</" + tag + ">";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  return out;
}

std::string renderCardExtractChildrenHTML(const std::vector<model::Block>& children, const CardExtractImageSource& image) {
  std::string out;
  for (const model::Block& child : children) out += renderCardExtractBlockHTML(child, image);
  return out;
}

// Dispatches on the block type and returns from the first branch that fits. The raw text is kept
// beside the escaped one because codeFigure escapes for itself. Children are rendered only in
// branches that call the lambda: code-like blocks, tables and dividers leave theirs out, while
// quotes and lists put them inside their own element.
std::string renderCardExtractBlockHTML(const model::Block& block, const CardExtractImageSource& image) {
  const std::string& type = block.Type;
  const std::string raw_text = cardExtractInlinePlainText(block.Content);
  const std::string text = core::escapeHTML(raw_text);
  auto children = [&] { return renderCardExtractChildrenHTML(block.Children, image); };
  if (type == "paragraph") return "<p>" + text + "</p>" + children();
  if (isHeadingType(type)) {
    // isHeadingType has checked that the last character is '1' to '6', so it can be used directly
    // as the tag's level.
    const char level = type.back();
    return std::string("<h") + level + ">" + text + "</h" + level + ">" + children();
  }
  if (type == "quote") return "<blockquote>" + text + children() + "</blockquote>";
  if (type == "bullet_list") return "<ul><li>" + text + children() + "</li></ul>";
  if (type == "ordered_list") return "<ol><li>" + text + children() + "</li></ol>";
  if (type == "task_list") {
    bool checked = false;
    if (block.Properties.is_object()) {
      auto it = block.Properties.find("checked");
      checked = it != block.Properties.end() && it->is_boolean() && it->get<bool>();
    }
    return std::string("<div class=\"task-line\"><input type=\"checkbox\" disabled") + (checked ? " checked" : "") +
           "><span>" + text + "</span></div>" + children();
  }
  if (type == "code") return codeFigure("", prop(block, "language"), raw_text);
  if (type == "html") return codeFigure("html", "html", orText(prop(block, "html_source"), raw_text));
  if (type == "math") return codeFigure("math", "LaTeX", orText(prop(block, "formula"), raw_text));
  if (type == "mermaid") return codeFigure("mermaid", "mermaid", orText(prop(block, "mermaid_source"), raw_text));
  if (type == "chart") {
    return codeFigure("chart", orText(prop(block, "chart_type"), "chart"), orText(prop(block, "chart_data"), raw_text));
  }
  if (type == "image") {
    std::string src = prop(block, "image_src");
    if (src.empty()) return "<div class=\"extract-placeholder\">图片</div>" + children();
    // Calling an empty std::function throws, and the default argument is an empty one, hence the
    // test. The replacement comes before escaping, so an inlined source is escaped too.
    if (image) {
      if (auto inlined = image(src)) src = std::move(*inlined);
    }
    return "<figure class=\"extract-image\"><img src=\"" + core::escapeHTML(src) + "\" alt=\"" +
           core::escapeHTML(prop(block, "image_alt")) + "\"></figure>" + children();
  }
  if (type == "table") return renderCardExtractTableHTML(block);
  if (type == "columns" || type == "column") return "<div class=\"extract-columns\">" + children() + "</div>";
  if (type == "divider") return "<hr>";
  // Last resort for types not named above: own text as a paragraph, else just the children, else a
  // box showing the type name, so that the block still leaves a mark on the page.
  if (!raw_text.empty()) return "<p>" + text + "</p>" + children();
  if (!block.Children.empty()) return children();
  return "<div class=\"extract-placeholder\">" + core::escapeHTML(type) + "</div>";
}

std::string buildCardExtractHTML(const std::vector<model::Block>& blocks, std::string_view base_url,
                                 const CardExtractImageSource& image) {
  // A slash is added after the base wherever it is used, so it must come without one. With an
  // empty base there is no base element and the policy allows "data:" alone.
  const std::string base = core::escapeHTML(base_url);
  // The page loads nothing of its own but inline data and what lies below its base.
  std::string sources = "data:";
  if (!base.empty()) sources += " " + base + "/";
  std::string out = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
  // default-src 'none' blocks every kind not listed again, so the inline style element needs its
  // own 'unsafe-inline' entry, and images and fonts need theirs.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src " +
         sources + "; font-src " + sources + "\">\n";
  if (!base.empty()) out += "<base href=\"" + base + "/\">";
  out += "\n<style>";
  out += kStyleSheet;
  out += "</style>\n</head>\n<body>\n  <main id=\"card-extract-root\" class=\"card-extract-root\">";
  out += renderCardExtractChildrenHTML(blocks, image);
  out += "</main>\n</body>\n</html>";
  return out;
}

}  // namespace tarnwick::cards
