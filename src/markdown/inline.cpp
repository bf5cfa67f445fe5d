#include "markdown/inline.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/unicode.h"
#include "markdown/html_fragment.h"

namespace tarnwick::markdown {

namespace {

// Markup that the substitutions write uses these bytes in place of "<", ">" and the
// double quote until the fragment is finished. Escaping a capture then never touches
// markup an earlier step wrote, and later steps can tell written markup from the text's
// own characters. Valid UTF-8 never holds these bytes.
constexpr char kLT = '\xFC';
constexpr char kGT = '\xFD';
constexpr char kQT = '\xFE';
// Characters of captured text that must not act as markup stand as these bytes until the
// end, in the place of "<", ">", the two quotes and a bare "&". The fragment then writes
// them as character references; a text that holds no markup at all gets them back as
// they were written.
constexpr char kEscLT = '\xF8';
constexpr char kEscGT = '\xF9';
constexpr char kEscQT = '\xFA';
constexpr char kEscAP = '\xFB';
constexpr char kEscAmp = '\xF5';
// A backslash-escaped mark character stands as this byte followed by the character plus
// kLiteralShift (a byte no pattern names) until the end, so that it never opens or closes
// a mark, code span, link or formula. Valid UTF-8 never holds kLiteral, so the pair is
// never mistaken for text.
constexpr char kLiteral = '\xF6';
constexpr unsigned char kLiteralShift = 0x60;
// The escapable characters that take part in the marks; the other escapable ones are
// simply freed.
constexpr std::string_view kMarkCharacters = "\\`*_[]()!~^=$";

// The plain character behind a marker or escape byte, or 0.
char plainOf(char c) {
  switch (c) {
    case kLT: case kEscLT: return '<';
    case kGT: case kEscGT: return '>';
    case kQT: case kEscQT: return '"';
    case kEscAP: return '\'';
    case kEscAmp: return '&';
    default: return 0;
  }
}

// The escaped character of a kLiteral pair, from its second byte.
char literalOf(char shifted) {
  return static_cast<char>(static_cast<unsigned char>(shifted) - kLiteralShift);
}

// The plain text behind marker, escape and literal bytes.
std::string plainText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == kLiteral && i + 1 < s.size()) {
      out += literalOf(s[++i]);
      continue;
    }
    const char p = plainOf(c);
    out += p ? p : c;
  }
  return out;
}


// The patterns only name ASCII characters, so matching bytes gives the same matches as
// matching code points, and the marker bytes stay ordinary characters.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2::Options opt = bytePatterns();
  RE2 comment{R"re(<!--[\s\S]*?-->)re", opt};
  RE2 backslashEscape{R"re(\\([\\`*_{}\[\]()#+\-.!|~^=$<>]))re", opt};
  RE2 code{R"re(`([^`]+)`)re", opt};
  RE2 email{R"re(<([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})>)re", opt};
  RE2 imageLink{R"re(\[!\[([^\]]*)\]\(([^)]+)\)\]\(([^)]+)\))re", opt};
  RE2 image{R"re(!\[([^\]]*)\]\(([^)]+)\))re", opt};
  RE2 linkWithTitle{R"re(\[([^\]]+)\]\(([^)\s]+)\s+"([^"]*)"\))re", opt};
  RE2 link{R"re(\[([^\]]+)\]\(([^)]+)\))re", opt};
  // Destinations in angle brackets may hold parentheses and blanks.
  RE2 imageAngle{R"re(!\[([^\]]*)\]\(<([^<>\n]*)>\))re", opt};
  RE2 linkAngle{R"re(\[([^\]]+)\]\(<([^<>\n]*)>\))re", opt};
  RE2 refImage{R"re(!\[([^\]]*)\]\[([^\]]*)\])re", opt};
  RE2 refLink{R"re(\[([^\]]+)\]\[([^\]]*)\])re", opt};
  // The marker bytes end an address like the characters they stand for.
  RE2 bareURL{"(https?://[^\\s<>\\[\\]\"'\\)\\x{F8}-\\x{FB}\\x{FC}-\\x{FE}]+)", opt};
  RE2 bold{R"re(\*\*(.+?)\*\*)re", opt};
  RE2 boldUnderscore{R"re(__(.+?)__)re", opt};
  RE2 italic{R"re(\*([^*\n]+?)\*)re", opt};
  RE2 italicUnderscore{R"re((?m)\b_([^_\n]+?)_\b)re", opt};
  RE2 strike{R"re(~~(.+?)~~)re", opt};
  RE2 subscript{R"re(~([^~\n]+?)~)re", opt};
  RE2 highlight{R"re(==([^=\n]+?)==)re", opt};
  RE2 superscript{R"re(\^([^\^\n]+?)\^)re", opt};
  RE2 math{R"re(\$([^\$\n]+?)\$)re", opt};
  RE2 plainNumber{R"re(^\d+\.?\d*$)re", opt};
  RE2 gate{R"re((?i)</?(strong|b|em|i|u|s|strike|del|code|mark|sup|sub|a|span|br|img)(\s|/|>))re",
           opt};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

using Groups = std::array<std::string_view, 4>;

// Rewrites every non-overlapping match, left to right. `fn` appends the replacement and
// returns true, or returns false to leave the match as it is.
template <class F>
void replaceEach(std::string& text, const RE2& re, F&& fn) {
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 4);
  re2::StringPiece m[4];
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, n)) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    if (!any) {
      out.reserve(text.size() + text.size() / 4 + 64);
      any = true;
    }
    out.append(text, pos, start - pos);
    Groups g;
    for (int i = 0; i < n; ++i) {
      g[i] = m[i].data() ? std::string_view(m[i].data(), m[i].size()) : std::string_view();
    }
    if (!fn(g, out)) out.append(text, start, end - start);
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (!any) return;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// "&name;", "&#123;" or "&#x1F;" at `amp`: already a character reference.
bool charRefAt(std::string_view s, std::size_t amp) {
  std::size_t i = amp + 1;
  if (i >= s.size()) return false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto isAlnum = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t first;
  if (s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    first = i;
    while (i < s.size() && i - first < 8 && (hex ? isHex(s[i]) : isDigit(s[i]))) ++i;
  } else {
    first = i;
    if (!isAlnum(s[i]) || isDigit(s[i])) return false;
    while (i < s.size() && i - first < 32 && isAlnum(s[i])) ++i;
  }
  return i > first && i < s.size() && s[i] == ';';
}

// Text of a capture: characters that could act as markup are escaped, character
// references and written markup kept. Escaping escaped text again changes nothing. In an
// attribute value the written markup is escaped too.
void appendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '<': out += kEscLT; break;
      case '>': out += kEscGT; break;
      case '"': out += kEscQT; break;
      case '\'': out += kEscAP; break;
      case '&': out += charRefAt(s, i) ? '&' : kEscAmp; break;
      case kLT: out += attribute ? kEscLT : c; break;
      case kGT: out += attribute ? kEscGT : c; break;
      case kQT: out += attribute ? kEscQT : c; break;
      default: out += c;
    }
  }
}
void appendText(std::string& out, std::string_view s) { appendEscaped(out, s, false); }
void appendAttrValue(std::string& out, std::string_view s) { appendEscaped(out, s, true); }

// An address value. It is checked as the plain characters it stands for, and every "&"
// in it is escaped, so the parsed value is exactly the address that was checked; an
// unsafe address is written empty.
void appendURLValue(std::string& out, std::string_view s) {
  const std::string url = plainText(s);
  if (!IsSafeDocumentURL(url)) return;
  for (char c : url) {
    switch (c) {
      case '<': out += kEscLT; break;
      case '>': out += kEscGT; break;
      case '"': out += kEscQT; break;
      case '\'': out += kEscAP; break;
      case '&': out += kEscAmp; break;
      default: out += c;
    }
  }
}

void openTag(std::string& out, std::string_view name) {
  out += kLT;
  out += name;
}
void endOpenTag(std::string& out) { out += kGT; }
void closeTag(std::string& out, std::string_view name) {
  out += kLT;
  out += '/';
  out += name;
  out += kGT;
}
enum class Value { kText, kURL };
void attr(std::string& out, std::string_view name, std::string_view value, Value kind = Value::kText) {
  out += ' ';
  out += name;
  out += '=';
  out += kQT;
  if (kind == Value::kURL) {
    appendURLValue(out, value);
  } else {
    appendAttrValue(out, value);
  }
  out += kQT;
}

void wrap(std::string& text, const RE2& re, std::string_view tag) {
  replaceEach(text, re, [&](const Groups& g, std::string& out) {
    openTag(out, tag);
    endOpenTag(out);
    appendText(out, g[1]);
    closeTag(out, tag);
    return true;
  });
}

void writeImage(std::string& out, std::string_view src, std::string_view alt) {
  openTag(out, "img");
  attr(out, "src", src, Value::kURL);
  attr(out, "alt", alt);
  out += " /";
  endOpenTag(out);
}

void writeLink(std::string& out, std::string_view href, std::string_view title,
               bool with_title, std::string_view text) {
  openTag(out, "a");
  attr(out, "href", href, Value::kURL);
  attr(out, "data-href", href, Value::kURL);
  if (with_title) attr(out, "title", title);
  endOpenTag(out);
  appendText(out, text);
  closeTag(out, "a");
}

const linkRef* lookup(const linkRefMap& refs, const Groups& g) {
  const std::string label = core::ToLower(g[2].empty() ? g[1] : g[2]);
  auto it = refs.find(label);
  return it == refs.end() ? nullptr : &it->second;
}

// Where an address lies: inside an open anchor, or inside a tag that a step wrote.
// Scans forward only, so all addresses of a text cost one pass.
class MarkupScanner {
 public:
  explicit MarkupScanner(std::string_view s) : s_(s) {}
  void AdvanceTo(std::size_t to) {
    for (; pos_ < to; ++pos_) {
      const char c = s_[pos_];
      if (c == kLT) last_lt_ = pos_;
      if (c == kGT) last_gt_ = pos_;
      if (c != '<' && c != kLT) continue;
      std::string_view rest = s_.substr(pos_ + 1);
      if (rest.starts_with("a ")) last_open_ = pos_;
      if (rest.size() >= 3 && rest.starts_with("/a") && (rest[2] == '>' || rest[2] == kGT)) {
        last_close_ = pos_;
      }
    }
  }
  bool InsideAnchor() const { return last_open_ != kNone && (last_close_ == kNone || last_open_ > last_close_); }
  bool InsideWrittenTag() const { return last_lt_ != kNone && (last_gt_ == kNone || last_lt_ > last_gt_); }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t last_open_ = kNone, last_close_ = kNone, last_lt_ = kNone, last_gt_ = kNone;
};

void convertInlineBareURLs(std::string& text) {
  if (text.find("http") == std::string::npos) return;
  MarkupScanner scan(text);
  replaceEach(text, P().bareURL, [&](const Groups& g, std::string& out) {
    const std::size_t at = static_cast<std::size_t>(g[0].data() - text.data());
    scan.AdvanceTo(at);
    const bool attribute_value =
        at >= 2 && text[at - 2] == '=' && (text[at - 1] == '"' || text[at - 1] == kQT);
    if (attribute_value || scan.InsideAnchor() || scan.InsideWrittenTag()) return false;
    const std::string_view u = g[1];
    openTag(out, "a");
    attr(out, "href", u, Value::kURL);
    attr(out, "data-href", u, Value::kURL);
    attr(out, "title", u);
    attr(out, "target", "_blank");
    attr(out, "rel", "noopener noreferrer");
    endOpenTag(out);
    appendText(out, u);
    closeTag(out, "a");
    return true;
  });
}

void convertInlineMath(std::string& text) {
  if (text.find('$') == std::string::npos) return;
  replaceEach(text, P().math, [&](const Groups& g, std::string& out) {
    const std::string_view f = g[1];
    if (RE2::FullMatch(f, P().plainNumber)) return false;
    openTag(out, "span");
    attr(out, "class", "inline-math");
    attr(out, "data-formula", f);
    endOpenTag(out);
    appendText(out, f);
    closeTag(out, "span");
    return true;
  });
}

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Stage one with the marker and escape bytes still in place.
std::string substitute(std::string_view input, const linkRefMap& refs) {
  const Patterns& p = P();
  std::string text(input);

  // 1. Comments go first, so nothing inside them converts.
  if (has(text, "<!--")) RE2::GlobalReplace(&text, p.comment, "");
  // 2. A backslash at the very end of the text is a line break, unless it is itself
  // escaped (an odd number of them ends the text).
  const std::size_t last = text.find_last_not_of('\\');
  const std::size_t trailing = text.size() - (last == std::string::npos ? 0 : last + 1);
  if (trailing % 2 == 1) {
    text.pop_back();
    text += kLT;
    text += "br";
    text += kGT;
  }
  // 3. Escapes: the backslash goes. A mark character stays literal through every later
  // step, "<" and ">" stay literal, and the other characters are freed.
  if (has(text, "\\")) {
    replaceEach(text, p.backslashEscape, [](const Groups& g, std::string& out) {
      const char c = g[1][0];
      if (kMarkCharacters.find(c) != std::string_view::npos) {
        out += kLiteral;
        out += static_cast<char>(static_cast<unsigned char>(c) + kLiteralShift);
      } else {
        appendText(out, g[1]);
      }
      return true;
    });
  }
  // 4. Code spans.
  if (has(text, "`")) wrap(text, p.code, "code");
  // 5. E-mail addresses in angle brackets.
  if (has(text, "@")) {
    replaceEach(text, p.email, [](const Groups& g, std::string& out) {
      const std::string mailto = "mailto:" + std::string(g[1]);
      openTag(out, "a");
      attr(out, "href", mailto, Value::kURL);
      attr(out, "data-href", mailto, Value::kURL);
      endOpenTag(out);
      appendText(out, g[1]);
      closeTag(out, "a");
      return true;
    });
  }
  if (has(text, "](")) {
    // 6. An image inside a link.
    replaceEach(text, p.imageLink, [](const Groups& g, std::string& out) {
      openTag(out, "a");
      attr(out, "href", g[3], Value::kURL);
      attr(out, "data-href", g[3], Value::kURL);
      attr(out, "title", g[3]);
      endOpenTag(out);
      writeImage(out, g[2], g[1]);
      closeTag(out, "a");
      return true;
    });
    // 7. Images, those with an address in angle brackets first.
    replaceEach(text, p.imageAngle, [](const Groups& g, std::string& out) {
      writeImage(out, g[2], g[1]);
      return true;
    });
    replaceEach(text, p.image, [](const Groups& g, std::string& out) {
      writeImage(out, g[2], g[1]);
      return true;
    });
    // 8. Links with an address in angle brackets, then with a quoted title.
    replaceEach(text, p.linkAngle, [](const Groups& g, std::string& out) {
      writeLink(out, g[2], g[2], true, g[1]);
      return true;
    });
    replaceEach(text, p.linkWithTitle, [](const Groups& g, std::string& out) {
      writeLink(out, g[2], g[3], true, g[1]);
      return true;
    });
    // 9. Links.
    replaceEach(text, p.link, [](const Groups& g, std::string& out) {
      writeLink(out, g[2], g[2], true, g[1]);
      return true;
    });
  }
  // 10, 11. Reference images, then reference links, by their definitions.
  if (!refs.empty() && has(text, "][")) {
    replaceEach(text, p.refImage, [&](const Groups& g, std::string& out) {
      const linkRef* ref = lookup(refs, g);
      if (!ref) return false;
      writeImage(out, ref->url, g[1]);
      return true;
    });
    replaceEach(text, p.refLink, [&](const Groups& g, std::string& out) {
      const linkRef* ref = lookup(refs, g);
      if (!ref) return false;
      writeLink(out, ref->url, ref->title, !ref->title.empty(), g[1]);
      return true;
    });
  }
  // 12. Bare web addresses.
  convertInlineBareURLs(text);
  // 13-20. Emphasis and the other marks.
  if (has(text, "**")) wrap(text, p.bold, "strong");
  if (has(text, "__")) wrap(text, p.boldUnderscore, "strong");
  if (has(text, "*")) wrap(text, p.italic, "em");
  if (has(text, "_")) wrap(text, p.italicUnderscore, "em");
  if (has(text, "~~")) wrap(text, p.strike, "s");
  if (has(text, "~")) wrap(text, p.subscript, "sub");
  if (has(text, "==")) wrap(text, p.highlight, "mark");
  if (has(text, "^")) wrap(text, p.superscript, "sup");
  // 21. Inline math, last: the marks inside a formula are already rewritten.
  convertInlineMath(text);
  return text;
}

// Written markup as markup; escaped characters as character references, or, with
// `literal`, as the characters themselves.
std::string finish(std::string_view s, bool literal) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case kLiteral:
        if (i + 1 < s.size()) out += literalOf(s[++i]);
        break;
      case kLT: out += '<'; break;
      case kGT: out += '>'; break;
      case kQT: out += '"'; break;
      case kEscLT: out += literal ? "<" : "&lt;"; break;
      case kEscGT: out += literal ? ">" : "&gt;"; break;
      case kEscQT: out += literal ? "\"" : "&quot;"; break;
      case kEscAP: out += literal ? "'" : "&#39;"; break;
      case kEscAmp: out += literal ? "&" : "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string preserveInlineMarkdown(std::string_view input, const linkRefMap& refs) {
  if (input.empty()) return {};
  return finish(substitute(input, refs), false);
}

namespace {

model::InlineContent textRun(std::string_view text) {
  model::InlineContent runs;
  if (!text.empty()) runs.push_back(core::Json{{"type", "text"}, {"text", std::string(text)}});
  return runs;
}

// The merging rule of every run list: empty texts dropped, adjacent texts joined.
void appendInline(model::InlineContent& list, core::Json run) {
  const bool is_text = run.value("type", "") == "text";
  if (is_text) {
    const auto& t = run["text"];
    if (!t.is_string() || t.get_ref<const std::string&>().empty()) return;
    if (!list.empty() && list.back().value("type", "") == "text") {
      list.back()["text"].get_ref<std::string&>() += t.get_ref<const std::string&>();
      return;
    }
  }
  list.push_back(std::move(run));
}

void appendAll(model::InlineContent& list, model::InlineContent runs) {
  for (core::Json& r : runs) appendInline(list, std::move(r));
}

// A parsed node as the mapping to runs reads it: one view over the HTML parser's nodes,
// one over the trees of written markup (parseWritten).
struct GumboView {
  const GumboNode* n;
  bool IsText() const { return IsTextLike(n); }
  std::string_view Text() const { return n->v.text.text; }
  bool IsElem() const { return IsElement(n); }
  GumboTag Tag() const { return n->v.element.tag; }
  std::string_view Attr(const char* name) const { return AttributeOf(n, name); }
  std::size_t Size() const {
    const GumboVector* kids = ChildrenOf(n);
    return kids ? kids->length : 0;
  }
  GumboView Child(std::size_t i) const {
    return {static_cast<const GumboNode*>(ChildrenOf(n)->data[i])};
  }
};

struct WrittenNode {
  bool text = false;
  std::string value;  // of a text node
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<WrittenNode> children;
};

struct WrittenView {
  const WrittenNode* n;
  bool IsText() const { return n->text; }
  std::string_view Text() const { return n->value; }
  bool IsElem() const { return !n->text; }
  GumboTag Tag() const { return n->tag; }
  std::string_view Attr(const char* name) const {
    for (const auto& [k, v] : n->attrs) {
      if (k == name) return v;
    }
    return {};
  }
  std::size_t Size() const { return n->children.size(); }
  WrittenView Child(std::size_t i) const { return {&n->children[i]}; }
};

// All text below a node in document order. Walks with its own stack: the markup inside
// may nest without limit.
template <class View>
std::string htmlNodeText(View node) {
  std::string out;
  std::vector<View> stack{node};
  while (!stack.empty()) {
    const View n = stack.back();
    stack.pop_back();
    if (n.IsText()) {
      out += n.Text();
    } else if (n.IsElem()) {
      for (std::size_t i = n.Size(); i-- > 0;) stack.push_back(n.Child(i));
    }
  }
  return out;
}

template <class View>
std::string_view safeURL(View el, const char* name) {
  std::string_view v = el.Attr(name);
  return !v.empty() && IsSafeDocumentURL(v) ? v : std::string_view();
}

core::Error tooDeep() {
  return core::MakeError("inline markup nests more than " + std::to_string(kMaxInlineDepth) +
                             " levels deep",
                         std::string(core::kInvalid));
}

template <class View>
core::Result<model::InlineContent> htmlNodeToInlineContent(View node, int depth);

template <class View>
core::Result<model::InlineContent> htmlChildrenToInlineContent(View node, int depth) {
  model::InlineContent out;
  if (!node.IsElem()) return out;
  if (depth > kMaxInlineDepth) return std::unexpected(tooDeep());
  for (std::size_t i = 0; i < node.Size(); ++i) {
    auto runs = htmlNodeToInlineContent(node.Child(i), depth);
    if (!runs) return runs;
    appendAll(out, std::move(*runs));
  }
  return out;
}

core::Json wrapper(std::string_view type, model::InlineContent children) {
  core::Json kids = core::Json::array();
  for (core::Json& c : children) kids.push_back(std::move(c));
  return core::Json{{"type", std::string(type)}, {"children", std::move(kids)}};
}

template <class View>
core::Result<model::InlineContent> htmlNodeToInlineContent(View node, int depth) {
  if (node.IsText()) return textRun(node.Text());
  if (!node.IsElem()) return model::InlineContent{};
  const GumboTag tag = node.Tag();
  model::InlineContent out;
  switch (tag) {
    case GUMBO_TAG_BR:
      out.push_back(core::Json{{"type", "break"}});
      return out;
    case GUMBO_TAG_IMG: {
      const std::string_view src = safeURL(node, "src");
      if (!src.empty()) {
        out.push_back(core::Json{{"type", "image"},
                                 {"src", std::string(src)},
                                 {"alt", std::string(node.Attr("alt"))}});
      }
      return out;
    }
    case GUMBO_TAG_CODE:
      out.push_back(core::Json{{"type", "code"}, {"text", htmlNodeText(node)}});
      return out;
    default:
      break;
  }
  const std::string_view cls = tag == GUMBO_TAG_SPAN ? node.Attr("class") : std::string_view();
  const bool block_ref = cls.find("block-ref") != std::string_view::npos;
  if (tag == GUMBO_TAG_SPAN && !block_ref && cls.find("inline-math") != std::string_view::npos) {
    std::string formula(node.Attr("data-formula"));
    if (formula.empty()) formula = htmlNodeText(node);
    out.push_back(core::Json{{"type", "inline_math"}, {"formula", std::move(formula)}});
    return out;
  }

  auto children = htmlChildrenToInlineContent(node, depth + 1);
  if (!children) return children;
  const char* mark = nullptr;
  switch (tag) {
    case GUMBO_TAG_B: case GUMBO_TAG_STRONG: mark = "bold"; break;
    case GUMBO_TAG_I: case GUMBO_TAG_EM: mark = "italic"; break;
    case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: mark = "strike"; break;
    case GUMBO_TAG_U: mark = "underline"; break;
    case GUMBO_TAG_SUB: mark = "sub"; break;
    case GUMBO_TAG_SUP: mark = "sup"; break;
    case GUMBO_TAG_MARK: mark = "mark"; break;
    default: break;
  }
  if (mark) {
    if (!children->empty()) out.push_back(wrapper(mark, std::move(*children)));
    return out;
  }
  if (tag == GUMBO_TAG_A) {
    std::string_view href = safeURL(node, "href");
    if (href.empty()) href = safeURL(node, "data-href");
    if (href.empty()) return children;
    core::Json link = wrapper("link", std::move(*children));
    link["href"] = std::string(href);
    out.push_back(std::move(link));
    return out;
  }
  if (block_ref) {
    core::Json ref = wrapper("blockref", std::move(*children));
    ref["refId"] = std::string(node.Attr("data-ref-id"));
    out.push_back(std::move(ref));
    return out;
  }
  return children;
}

// The tree of a stage-one result (marker and escape bytes still in place) when it holds
// only markup that the steps wrote, well nested, around text without markup or character
// references of its own. Such a fragment parses to exactly this tree, so the HTML parser
// is not needed; anything else (hand-written or misnested markup, a reference, a CR the
// parser would fold) gives nothing and goes to the parser.
std::optional<WrittenNode> parseWritten(std::string_view s) {
  for (char c : s) {
    if (c == '<' || c == '&' || c == '\r' || c == '\0') return std::nullopt;
  }
  WrittenNode root;
  std::vector<WrittenNode*> open{&root};
  std::string text;
  auto flush = [&] {
    if (text.empty()) return;
    WrittenNode t;
    t.text = true;
    t.value = std::move(text);
    open.back()->children.push_back(std::move(t));
    text.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == kGT || c == kQT) return std::nullopt;
    if (c == kLiteral && i + 1 < s.size()) {
      text += literalOf(s[i + 1]);
      i += 2;
      continue;
    }
    if (c != kLT) {
      const char p = plainOf(c);
      text += p ? p : c;
      ++i;
      continue;
    }
    const std::size_t end = s.find(kGT, i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = s.substr(i + 1, end - i - 1);
    i = end + 1;
    flush();
    if (body.starts_with('/')) {
      const GumboTag t = gumbo_tagn_enum(body.data() + 1, static_cast<unsigned>(body.size() - 1));
      if (open.size() < 2 || open.back()->tag != t) return std::nullopt;
      open.pop_back();
      continue;
    }
    std::size_t k = 0;
    while (k < body.size() && body[k] >= 'a' && body[k] <= 'z') ++k;
    WrittenNode el;
    el.tag = gumbo_tagn_enum(body.data(), static_cast<unsigned>(k));
    if (el.tag == GUMBO_TAG_UNKNOWN) return std::nullopt;
    std::string_view rest = body.substr(k);
    bool self_closed = false;
    while (!rest.empty()) {
      if (rest == " /") {
        self_closed = true;
        break;
      }
      if (rest[0] != ' ') return std::nullopt;
      rest.remove_prefix(1);
      const std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos || eq + 1 >= rest.size() || rest[eq + 1] != kQT) return std::nullopt;
      const std::size_t close = rest.find(kQT, eq + 2);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view value = rest.substr(eq + 2, close - eq - 2);
      if (value.find(kLT) != std::string_view::npos) return std::nullopt;
      el.attrs.emplace_back(std::string(rest.substr(0, eq)), plainText(value));
      rest.remove_prefix(close + 1);
    }
    const bool is_void = el.tag == GUMBO_TAG_IMG || el.tag == GUMBO_TAG_BR;
    if (self_closed && !is_void) return std::nullopt;
    if (el.tag == GUMBO_TAG_A) {
      // An anchor inside an anchor closes the outer one in HTML.
      for (const WrittenNode* n : open) {
        if (n->tag == GUMBO_TAG_A) return std::nullopt;
      }
    }
    open.back()->children.push_back(std::move(el));
    if (!is_void) {
      if (open.size() > static_cast<std::size_t>(kMaxInlineDepth)) return std::nullopt;
      open.push_back(&open.back()->children.back());
    }
  }
  flush();
  if (open.size() != 1) return std::nullopt;
  return root;
}

// Stage two from a fragment whose markup is certain to pass the gate.
core::Result<model::InlineContent> parseFragment(std::string_view fragment) {
  if (EstimatedMarkupDepth(fragment) > kMaxInlineDepth) return std::unexpected(tooDeep());
  HTMLFragment parsed(fragment);
  const GumboNode* root = parsed.Root();
  if (!root) return textRun(fragment);
  return htmlChildrenToInlineContent(GumboView{root}, 1);
}

bool passesGate(std::string_view fragment) { return RE2::PartialMatch(fragment, P().gate); }

// A text over kMaxMarkedText as `kept`; markup nested too deep is refused as it is in any
// other text.
template <class T>
core::Result<T> longText(std::string_view text, T kept) {
  if (EstimatedMarkupDepth(text) > kMaxInlineDepth) return std::unexpected(tooDeep());
  return kept;
}

}  // namespace

void AppendLiteralText(std::string& out, std::string_view text) {
  // "=" opens a mark only as "==", so a lone one is left alone.
  static constexpr std::string_view kEscaped = "\\`*_[]~^$";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool doubled_equals =
        c == '=' && ((!out.empty() && out.back() == '=') || (i + 1 < text.size() && text[i + 1] == '='));
    if (doubled_equals || kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

core::Result<model::InlineContent> inlineContentFromPreservedHTML(std::string_view fragment) {
  if (fragment.empty()) return model::InlineContent{};
  if (!passesGate(fragment)) return textRun(fragment);
  return parseFragment(fragment);
}

core::Result<model::InlineContent> InlineContentFromText(std::string_view text, const linkRefMap& refs) {
  if (text.empty()) return model::InlineContent{};
  if (text.size() > kMaxMarkedText) return longText(text, textRun(text));
  const std::string s = substitute(text, refs);
  std::string fragment = finish(s, false);
  if (!passesGate(fragment)) return textRun(finish(s, true));
  if (auto written = parseWritten(s)) return htmlChildrenToInlineContent(WrittenView{&*written}, 1);
  return parseFragment(fragment);
}

namespace {
void appendEscapedHTML(std::string& out, std::string_view s, bool attribute);
}  // namespace

core::Result<std::string> TableCellHTML(std::string_view text, const linkRefMap& refs) {
  if (text.empty()) return std::string();
  if (text.size() > kMaxMarkedText) {
    std::string out;
    appendEscapedHTML(out, text, false);
    return longText(text, std::move(out));
  }
  const std::string s = substitute(text, refs);
  // Markup the steps wrote around escaped text is already in the sanitised form.
  if (parseWritten(s)) return finish(s, false);
  return sanitizeInlineHTML(finish(s, false));
}

namespace {

void appendEscapedHTML(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// The attributes each kept element may carry; address attributes are checked.
bool keptAttribute(GumboTag tag, std::string_view name, bool* is_url) {
  *is_url = false;
  switch (tag) {
    case GUMBO_TAG_A:
      *is_url = name == "href" || name == "data-href";
      return *is_url || name == "title" || name == "target" || name == "rel";
    case GUMBO_TAG_IMG:
      *is_url = name == "src";
      return *is_url || name == "alt";
    case GUMBO_TAG_SPAN:
      return name == "class" || name == "data-ref-id" || name == "data-formula";
    default:
      return false;
  }
}

bool keptElement(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_B: case GUMBO_TAG_STRONG: case GUMBO_TAG_I: case GUMBO_TAG_EM:
    case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: case GUMBO_TAG_U:
    case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_MARK: case GUMBO_TAG_CODE:
    case GUMBO_TAG_A: case GUMBO_TAG_SPAN: case GUMBO_TAG_BR: case GUMBO_TAG_IMG:
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Result<std::string> sanitizeInlineHTML(std::string_view fragment) {
  if (fragment.find('<') == std::string_view::npos) return std::string(fragment);
  if (EstimatedMarkupDepth(fragment) > kMaxInlineDepth) return std::unexpected(tooDeep());
  HTMLFragment parsed(fragment);
  const GumboNode* root = parsed.Root();
  if (!root) {
    std::string out;
    appendEscapedHTML(out, fragment, false);
    return out;
  }
  std::string out;
  // Explicit stack of (node, closing tag to write after its children).
  struct Item {
    const GumboNode* node;
    const char* close;
  };
  std::vector<Item> stack;
  auto pushChildren = [&](const GumboNode* n) {
    const GumboVector* kids = ChildrenOf(n);
    for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids->data[i]), nullptr});
  };
  pushChildren(root);
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.close) {
      out += "</";
      out += item.close;
      out += '>';
      continue;
    }
    const GumboNode* n = item.node;
    if (IsTextLike(n)) {
      appendEscapedHTML(out, n->v.text.text, false);
      continue;
    }
    if (!IsElement(n)) continue;
    const GumboTag tag = n->v.element.tag;
    if (!keptElement(tag)) {
      pushChildren(n);
      continue;
    }
    const char* name = gumbo_normalized_tagname(tag);
    out += '<';
    out += name;
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      bool is_url = false;
      if (!keptAttribute(tag, a->name, &is_url)) continue;
      std::string_view value = a->value;
      if (is_url && !IsSafeDocumentURL(value)) value = {};
      out += ' ';
      out += a->name;
      out += "=\"";
      appendEscapedHTML(out, value, true);
      out += '"';
    }
    if (tag == GUMBO_TAG_IMG) {
      out += " />";
      continue;
    }
    out += '>';
    if (tag == GUMBO_TAG_BR) continue;
    stack.push_back({n, name});
    pushChildren(n);
  }
  return out;
}

}  // namespace tarnwick::markdown
