#include "markdown/writer.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/value_text.h"
#include "markdown/inline.h"

namespace tarnwick::markdown {

namespace {

constexpr std::string_view kFence = "```";

const core::Json* property(const model::Block& b, const char* key) {
  if (!b.Properties.is_object()) return nullptr;
  auto it = b.Properties.find(key);
  return it == b.Properties.end() ? nullptr : &*it;
}

// The property when it is a string, else nothing.
const std::string* stringProperty(const model::Block& b, const char* key) {
  const core::Json* v = property(b, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string stringOr(const model::Block& b, const char* key, std::string_view fallback) {
  const std::string* s = stringProperty(b, key);
  return s ? *s : std::string(fallback);
}

bool isTrue(const model::Block& b, const char* key) {
  const core::Json* v = property(b, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string field(const core::Json& run, const char* key) {
  auto it = run.find(key);
  return it != run.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string cellText(const core::Json& v) { return core::PrintedValueText(v); }

bool isListItemType(const std::string& type) {
  return type == "bullet_list" || type == "ordered_list" || type == "task_list";
}

// Forms whose first line ends the paragraph above it; anything else written right below
// a list item's line would continue the item's text for CommonMark readers.
bool interruptsText(const std::string& type) {
  return isListItemType(type) || type == "quote" || type == "code" || type == "html" ||
         type == "mermaid" || type == "chart" || type == "audio" || type == "details" ||
         type == "columns" || (type.size() == 8 && type.starts_with("heading"));
}

// The runs as text; with `escape_text`, text runs escaped as the inline reader needs.
std::string runsText(const model::InlineContent& content, bool escape_text);

class Writer {
 public:
  explicit Writer(bool preserve_id) : preserve_(preserve_id) {}

  // `indent` starts the block's first line: blanks below list items (as wide as the
  // item's marker, so that CommonMark readers nest the same way).
  void block(const model::Block& b, const std::string& indent) {
    const std::string& type = b.Type;
    const std::string id = preserve_ && !b.ID.empty() ? " <!-- block-id:" + b.ID + " -->" : "";
    auto text = [&] { return contentToText(b.Content); };
    // The body of a fenced form or formula is read verbatim: nothing escaped.
    auto body = [&] { return runsText(b.Content, false); };
    // Every line of a fenced form carries the indentation: a body line left of it would end
    // the list item or the quote for a CommonMark reader.
    auto fenced = [&](std::string_view info, const std::string& body) {
      const std::string fence = CodeFence(body);
      out_ += indent + fence;
      out_ += info;
      out_ += id + "\n";
      indentedLines(body, indent);
      out_ += indent + fence;
      out_ += "\n\n";
    };

    if (type == "doc" || type == "column") {
      children(b, indent);
    } else if (type.size() == 8 && type.starts_with("heading") && type[7] >= '1' && type[7] <= '6') {
      out_ += indent + std::string(static_cast<std::size_t>(type[7] - '0'), '#') + " " + text() + id + "\n\n";
    } else if (type == "code") {
      fenced(stringOr(b, "language", ""), body());
    } else if (type == "html") {
      fenced("html", stringOr(b, "html_source", body()));
    } else if (type == "mermaid") {
      fenced("mermaid", stringOr(b, "mermaid_source", body()));
    } else if (type == "chart") {
      fenced("chart " + stringOr(b, "chart_type", "bar"), stringOr(b, "chart_data", body()));
    } else if (type == "math") {
      out_ += indent + "$$" + id + "\n" + stringOr(b, "formula", body()) + "\n$$\n\n";
    } else if (type == "audio") {
      audio(b, indent, id);
    } else if (type == "image") {
      out_ += indent + "![" + stringOr(b, "image_alt", "") + "](" + Destination(stringOr(b, "image_src", "")) + ")" + id + "\n\n";
    } else if (type == "quote") {
      quote(b, indent);
    } else if (type == "table") {
      table(b, indent, id);
    } else if (type == "divider") {
      out_ += indent + "---\n\n";
    } else if (type == "details") {
      out_ += indent + "<details" + (isTrue(b, "is_collapsed") ? "" : " open") + ">" + id + "\n";
      out_ += indent + "<summary>" + text() + "</summary>\n\n";
      children(b, indent);
      out_ += indent + "</details>\n\n";
    } else if (type == "columns") {
      out_ += indent + "<!-- columns" + (id.empty() ? "" : " block-id:" + b.ID) + " -->\n";
      for (const model::Block& c : b.Children) {
        out_ += indent + "<!-- column -->\n";
        block(c, indent);
      }
      out_ += indent + "<!-- /columns -->\n\n";
    } else if (isListItemType(type)) {
      listItem(b, indent, id);
    } else {
      out_ += indent + text() + id + "\n\n";
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Each line of `text` after `indent`, each ended by a line feed.
  void indentedLines(std::string_view text, const std::string& indent) {
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t nl = std::min(text.find('\n', at), text.size());
      out_ += indent;
      out_.append(text, at, nl - at);
      out_ += '\n';
      at = nl + 1;
    }
  }

  void children(const model::Block& b, const std::string& indent) {
    for (const model::Block& c : b.Children) block(c, indent);
  }

  // An item's line, then its children one level deeper without blank lines between
  // items (a blank line there would end the list for readers). Only a top-level item is
  // followed by an empty line.
  void listItem(const model::Block& b, const std::string& indent, const std::string& id) {
    std::string marker = "- ";
    if (b.Type == "ordered_list") marker = "1. ";
    if (b.Type == "task_list") marker = std::string("- [") + (isTrue(b, "checked") ? "x" : " ") + "] ";
    out_ += indent + marker + contentToText(b.Content) + id + "\n";
    // Children start where the item's text does after "- " or "1. ".
    const std::string inner = indent + std::string(b.Type == "ordered_list" ? 3 : 2, ' ');
    ++list_depth_;
    for (const model::Block& c : b.Children) {
      if (!interruptsText(c.Type) && !out_.ends_with("\n\n")) out_ += "\n";
      if (c.Type == "divider") {
        out_ += inner;
        out_ += kItemDivider;
        out_ += "\n\n";
      } else {
        block(c, inner);
      }
    }
    --list_depth_;
    if (list_depth_ == 0) out_ += "\n";
  }

  // Each line of the text after "> ", then each child written as on its own with "> "
  // before every line, so that readers keep all of it inside the quote. A line of ">"
  // alone parts the children (and the text from the first unless that is a quote): the
  // text that follows a block would otherwise run on in it. The quote ends with an empty
  // line, or its last line would take in the text that follows it.
  void quote(const model::Block& b, const std::string& indent) {
    const std::string t = contentToText(b.Content);
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = t.find('\n', pos);
      out_ += indent + "> " + t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    for (std::size_t i = 0; i < b.Children.size(); ++i) {
      const model::Block& c = b.Children[i];
      if (i > 0 || c.Type != "quote") out_ += indent + ">\n";
      Writer inner(preserve_);
      inner.block(c, "");
      std::string_view lines = inner.out_;
      while (lines.ends_with('\n')) lines.remove_suffix(1);
      for (std::size_t at = 0; at <= lines.size();) {
        const std::size_t nl = std::min(lines.find('\n', at), lines.size());
        out_ += indent + (nl == at ? ">" : "> ");
        out_.append(lines, at, nl - at);
        out_ += '\n';
        at = nl + 1;
      }
    }
    out_ += "\n";
  }

  void audio(const model::Block& b, const std::string& indent, const std::string& id) {
    static constexpr std::pair<const char*, const char*> kKeys[] = {
        {"audio_src", "src: "},         {"audio_id", "audio_id: "},
        {"audio_duration", "duration: "}, {"audio_title", "title: "},
        {"audio_status", "status: "},   {"audio_summary", "summary: "},
        {"audio_transcript_json", "transcript_json: "}, {"audio_peaks_json", "peaks_json: "},
    };
    std::string body;
    for (const auto& [prop, key] : kKeys) {
      const std::string* v = stringProperty(b, prop);
      if (v && !v->empty()) body += indent + key + *v + "\n";
    }
    std::string transcript;
    for (const char* key : {"corrected_transcript", "transcript"}) {
      const std::string* v = stringProperty(b, key);
      if (v && !v->empty()) {
        transcript = *v;
        break;
      }
    }
    if (transcript.empty()) transcript = runsText(b.Content, false);
    const std::string fence = CodeFence(body + "\n" + transcript);
    out_ += indent + fence + "audio" + id + "\n" + body;
    if (!transcript.empty()) {
      out_ += "\n";
      indentedLines(transcript, indent);
    }
    out_ += indent + fence + "\n\n";
  }

  void table(const model::Block& b, const std::string& indent, const std::string& id) {
    const core::Json* data = property(b, "table_data");
    if (!data || !data->is_array() || data->empty()) {
      out_ += indent + id + "\n\n";
      return;
    }
    for (std::size_t i = 0; i < data->size(); ++i) {
      const core::Json& row = (*data)[i];
      if (!row.is_array()) continue;  // skipped, but it keeps its place
      out_ += indent + "| ";
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (k) out_ += " | ";
        out_ += cellText(row[k]);
      }
      out_ += " |\n";
      if (i == 0) {
        out_ += indent + "|";
        for (std::size_t k = 0; k < row.size(); ++k) out_ += " --- |";
        out_ += "\n";
      }
    }
    out_ += "\n";
  }

  int list_depth_ = 0;  // list items open around the block being written
  bool preserve_;
  std::string out_;
};

std::string runsText(const model::InlineContent& content, bool escape_text) {
  // Runs nest through "children"; an explicit stack keeps deep nesting off the call stack.
  struct Item {
    const core::Json* run;    // a run still to write, or
    std::string_view literal;  // text to write when run is null
  };
  std::vector<Item> stack;
  std::vector<std::unique_ptr<std::string>> closings;  // the "](href)" of open links
  std::string out;
  auto pushChildren = [&](const core::Json& run) {
    auto it = run.find("children");
    if (it == run.end() || !it->is_array()) return;
    for (std::size_t i = it->size(); i-- > 0;) {
      if ((*it)[i].is_object()) stack.push_back({&(*it)[i], {}});
    }
  };
  for (std::size_t i = content.size(); i-- > 0;) {
    if (content[i].is_object()) stack.push_back({&content[i], {}});
  }
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!item.run) {
      out += item.literal;
      continue;
    }
    const core::Json& run = *item.run;
    auto t = run.find("type");
    if (t == run.end() || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "text") {
      if (escape_text) {
        AppendLiteralText(out, field(run, "text"));
      } else {
        out += field(run, "text");
      }
    } else if (type == "code") {
      out += "`" + field(run, "text") + "`";
    } else if (type == "link") {
      out += "[";
      closings.push_back(std::make_unique<std::string>("](" + Destination(field(run, "href")) + ")"));
      stack.push_back({nullptr, *closings.back()});
      pushChildren(run);
    } else if (type == "image") {
      out += "![" + field(run, "alt") + "](" + Destination(field(run, "src")) + ")";
    } else if (type == "inline_math") {
      out += "$" + field(run, "formula") + "$";
    } else if (type == "break") {
      // A line feed would end the block; the reader takes the element back as a break.
      out += "<br>";
    } else if (type == "bold" || type == "italic" || type == "underline" || type == "strike" ||
               type == "mark" || type == "colored" || type == "sub" || type == "sup" ||
               type == "blockref") {
      pushChildren(run);
    }
  }
  return out;
}

}  // namespace

// A fence longer than every backquote run that opens a line of the body, so that a body
// holding a fence line cannot close the block early.
std::string CodeFence(std::string_view body) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::size_t run = 0;
    while (run < line.size() && line[run] == '`') ++run;
    longest = std::max(longest, run);
    pos = nl + 1;
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string Destination(std::string_view address) {
  // Inside "<" and ">" a destination may hold parentheses and blanks.
  for (char c : address) {
    if (c == '(' || c == ')' || c == ' ' || c == '\t') return "<" + std::string(address) + ">";
  }
  return std::string(address);
}

std::string contentToText(const model::InlineContent& content) { return runsText(content, true); }

std::string BlockToMarkdown(const model::Block& block, int depth, bool preserve_id) {
  Writer w(preserve_id);
  w.block(block, std::string(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' '));
  return w.take();
}

std::string DocToMarkdown(const model::Block& doc, bool preserve_id) {
  const std::string* title = stringProperty(doc, "title");
  const std::string head = title && !title->empty() ? "# " + *title + "\n\n" : "";
  return head + BlockToMarkdown(doc, 0, preserve_id);
}

}  // namespace tarnwick::markdown
