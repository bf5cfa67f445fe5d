#include "markdown/writer.h"

#include <charconv>
#include <memory>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json.h"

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

// Numbers as a general text form: the shortest exact digits, in exponent form (with a
// sign and at least two digits) when the decimal exponent is below -4 or at least 6.
std::string numberText(double x) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string cellText(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  if (v.is_number()) return numberText(v.get<double>());
  return core::EncodeJSON(v);  // lists and maps: a generic form of our own
}

class Writer {
 public:
  explicit Writer(bool preserve_id) : preserve_(preserve_id) {}

  void block(const model::Block& b, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const std::string& type = b.Type;
    const std::string id = preserve_ && !b.ID.empty() ? " <!-- block-id:" + b.ID + " -->" : "";
    auto text = [&] { return contentToText(b.Content); };
    auto fenced = [&](std::string_view info, const std::string& body) {
      out_ += indent;
      out_ += kFence;
      out_ += info;
      out_ += id + "\n" + body + "\n";
      out_ += kFence;
      out_ += "\n\n";
    };

    if (type == "doc" || type == "column") {
      children(b, depth);
    } else if (type.size() == 8 && type.starts_with("heading") && type[7] >= '1' && type[7] <= '6') {
      out_ += indent + std::string(static_cast<std::size_t>(type[7] - '0'), '#') + " " + text() + id + "\n\n";
    } else if (type == "code") {
      fenced(stringOr(b, "language", ""), text());
    } else if (type == "html") {
      fenced("html", stringOr(b, "html_source", text()));
    } else if (type == "mermaid") {
      fenced("mermaid", stringOr(b, "mermaid_source", text()));
    } else if (type == "chart") {
      fenced("chart " + stringOr(b, "chart_type", "bar"), stringOr(b, "chart_data", text()));
    } else if (type == "math") {
      out_ += indent + "$$" + id + "\n" + stringOr(b, "formula", text()) + "\n$$\n\n";
    } else if (type == "audio") {
      audio(b, indent, id);
    } else if (type == "image") {
      out_ += indent + "![" + stringOr(b, "image_alt", "") + "](" + stringOr(b, "image_src", "") + ")" + id + "\n\n";
    } else if (type == "quote") {
      const std::string t = text();
      std::size_t pos = 0;
      while (true) {
        const std::size_t nl = t.find('\n', pos);
        out_ += indent + "> " + t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      children(b, depth + 1);
    } else if (type == "table") {
      table(b, indent, id);
    } else if (type == "divider") {
      out_ += indent + "---\n\n";
    } else if (type == "details") {
      out_ += indent + "<details" + (isTrue(b, "is_collapsed") ? "" : " open") + ">" + id + "\n";
      out_ += indent + "<summary>" + text() + "</summary>\n\n";
      children(b, depth);
      out_ += indent + "</details>\n\n";
    } else if (type == "columns") {
      out_ += indent + "<!-- columns" + (id.empty() ? "" : " block-id:" + b.ID) + " -->\n";
      for (const model::Block& c : b.Children) {
        out_ += indent + "<!-- column -->\n";
        block(c, depth);
      }
      out_ += indent + "<!-- /columns -->\n\n";
    } else if (type == "task_list") {
      out_ += indent + "- [" + (isTrue(b, "checked") ? "x" : " ") + "] " + text() + id + "\n\n";
    } else if (type == "bullet_list" || type == "ordered_list") {
      out_ += indent + (type == "bullet_list" ? "- " : "1. ") + text() + id + "\n";
      children(b, depth + 1);
      out_ += "\n";
    } else {
      out_ += indent + text() + id + "\n\n";
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void children(const model::Block& b, int depth) {
    for (const model::Block& c : b.Children) block(c, depth);
  }

  void audio(const model::Block& b, const std::string& indent, const std::string& id) {
    static constexpr std::pair<const char*, const char*> kKeys[] = {
        {"audio_src", "src: "},         {"audio_id", "audio_id: "},
        {"audio_duration", "duration: "}, {"audio_title", "title: "},
        {"audio_status", "status: "},   {"audio_summary", "summary: "},
        {"audio_transcript_json", "transcript_json: "}, {"audio_peaks_json", "peaks_json: "},
    };
    out_ += indent + std::string(kFence) + "audio" + id + "\n";
    for (const auto& [prop, key] : kKeys) {
      const std::string* v = stringProperty(b, prop);
      if (v && !v->empty()) out_ += indent + key + *v + "\n";
    }
    std::string transcript;
    for (const char* key : {"corrected_transcript", "transcript"}) {
      const std::string* v = stringProperty(b, key);
      if (v && !v->empty()) {
        transcript = *v;
        break;
      }
    }
    if (transcript.empty()) transcript = contentToText(b.Content);
    if (!transcript.empty()) out_ += "\n" + transcript + "\n";
    out_ += indent + std::string(kFence) + "\n\n";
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

  bool preserve_;
  std::string out_;
};

}  // namespace

std::string contentToText(const model::InlineContent& content) {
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
      out += field(run, "text");
    } else if (type == "code") {
      out += "`" + field(run, "text") + "`";
    } else if (type == "link") {
      out += "[";
      closings.push_back(std::make_unique<std::string>("](" + field(run, "href") + ")"));
      stack.push_back({nullptr, *closings.back()});
      pushChildren(run);
    } else if (type == "image") {
      out += "![" + field(run, "alt") + "](" + field(run, "src") + ")";
    } else if (type == "inline_math") {
      out += "$" + field(run, "formula") + "$";
    } else if (type == "break") {
      out += "\n";
    } else if (type == "bold" || type == "italic" || type == "underline" || type == "strike" ||
               type == "mark" || type == "colored" || type == "sub" || type == "sup" ||
               type == "blockref") {
      pushChildren(run);
    }
  }
  return out;
}

std::string BlockToMarkdown(const model::Block& block, int depth, bool preserve_id) {
  Writer w(preserve_id);
  w.block(block, depth);
  return w.take();
}

std::string DocToMarkdown(const model::Block& doc, bool preserve_id) {
  const std::string* title = stringProperty(doc, "title");
  const std::string head = title && !title->empty() ? "# " + *title + "\n\n" : "";
  return head + BlockToMarkdown(doc, 0, preserve_id);
}

}  // namespace tarnwick::markdown
