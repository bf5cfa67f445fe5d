#include "markdown/reader.h"

#include <re2/re2.h>

#include <memory>
#include <optional>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "markdown/writer.h"
#include "model/safe_id.h"

namespace tarnwick::markdown {

namespace {

constexpr std::string_view kDefaultTitle = "导入的文档";
constexpr std::string_view kDefaultSummary = "点击展开";

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2::Options opt = patternOptions();
  RE2 linkRefDef{R"re(^\[([^\]]+)\]:\s+(\S+)(?:\s+"([^"]*)")?$)re", opt};
  RE2 blockID{R"re(<!--\s*block-id:([a-zA-Z0-9\-]+)\s*-->)re", opt};
  RE2 heading{R"re(^(#{1,6})\s+(.+)$)re", opt};
  RE2 ordered{R"re(^\d+\.\s+)re", opt};
  RE2 detailsOpen{R"re((?is)^<details\b[^>]*\bopen(?:\s|>|=))re", opt};
  RE2 summary{R"re((?is)<summary\b[^>]*>(.*?)</summary>)re", opt};
  RE2 tag{R"re(<[^>]+>)re", opt};
  RE2 detailsStart{R"re((?is)^<details\b[^>]*>)re", opt};
  RE2 detailsEnd{R"re((?is)</details>\s*$)re", opt};
  RE2 columnsStart{R"re(^<!--\s*columns(?:\s+block-id:([a-zA-Z0-9\-]+))?\s*-->)re", opt};
  RE2 columnsEnd{R"re(^<!--\s*/columns\s*-->)re", opt};
  RE2 column{R"re(^<!--\s*column\s*-->)re", opt};
  RE2 alignmentRow{R"re(^\|[\s\-:|]+$)re", opt};
  RE2 alignmentCell{R"re(^:?-+:?$)re", opt};
  RE2 imageLine{R"re(^!\[([^\]]*)\]\(([^)]+)\)$)re", opt};
  // The writer puts an address holding parentheses or blanks between "<" and ">".
  RE2 imageLineAngle{R"re(^!\[([^\]]*)\]\(<([^<>\n]+)>\)$)re", opt};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string_view trim(std::string_view s) { return core::TrimSpace(s); }
std::string_view sv(const re2::StringPiece& p) {
  return p.data() ? std::string_view(p.data(), p.size()) : std::string_view();
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Up to `strip` leading blanks of the line removed: a form nested under a list item is
// read at the item's content indentation.
std::string_view dedent(std::string_view line, std::size_t strip) {
  while (strip-- > 0 && !line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to,
                 std::size_t strip = 0) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += dedent(lines[i], strip);
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimLeadingSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Spaces count 1, tabs 2.
int indentWidth(std::string_view line) {
  int count = 0;
  for (char c : line) {
    if (c == ' ') count += 1;
    else if (c == '\t') count += 2;
    else break;
  }
  return count;
}

// Two columns make one level.
int getIndentLevel(std::string_view line) { return indentWidth(line) / 2; }

bool isDivider(std::string_view t) { return t == "---" || t == "***" || t == "___" || t == "==="; }
bool isOrderedListItem(std::string_view t) { return RE2::PartialMatch(t, P().ordered); }
bool isBulletItem(std::string_view t) { return t.starts_with("- ") || t.starts_with("* "); }
bool isListItem(std::string_view t) { return isBulletItem(t) || isOrderedListItem(t); }
bool isIndentedLine(std::string_view line) {
  return line.size() >= 4 && (line[0] == ' ' || line[0] == '\t');
}
bool isHTMLComment(std::string_view t) {
  return t.size() >= 7 && t.starts_with("<!--") && t.ends_with("-->") &&
         t.find("column") == std::string_view::npos && t.find("block-id:") == std::string_view::npos;
}
bool isLinkReferenceDefinition(std::string_view t) {
  return t.starts_with('[') && RE2::FullMatch(t, P().linkRefDef);
}
bool isTextBlockType(std::string_view type) {
  return type == "paragraph" || type == "quote" || type == "details" || type == "task_list" ||
         type == "bullet_list" || type == "ordered_list" ||
         (type.size() == 8 && type.starts_with("heading") && type[7] >= '1' && type[7] <= '6');
}

// Whitespace-separated words, white space as Unicode defines it.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    const char32_t r = core::DecodeRune(s, i, &len);
    if (core::IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

struct qLineInfo {
  int depth;
  std::string_view content;
};

core::Error tooDeep() {
  return core::MakeError("markdown nests more than " + std::to_string(kMaxBlockDepth) +
                             " levels deep",
                         std::string(core::kInvalid));
}

using Lines = std::vector<std::string_view>;

// For each line, the index of the first line at or after it that ends a details block,
// marks a column, or ends a columns block (the line count when there is none). Built in
// one backward pass, so that a form that looks ahead never scans the rest of the text.
// Also, for each line, the first non-blank line after it that is indented less (where a
// form nested under a list item must have ended). Details blocks pair their opening and
// end lines as they nest (one forward pass with a stack): `detailsPair` is the end line of
// an opening line, the line count when it has none; `nextPairedDetails` the first opening
// line at or after a line that has one.
struct LineMarks {
  std::vector<std::size_t> nextDetailsEnd, nextColumn, nextColumnsEnd, nextOutdent;
  std::vector<std::size_t> detailsPair, nextPairedDetails;

  explicit LineMarks(const Lines& lines) {
    const std::size_t n = lines.size();
    nextDetailsEnd.assign(n + 1, n);
    nextColumn.assign(n + 1, n);
    nextColumnsEnd.assign(n + 1, n);
    nextOutdent.assign(n + 1, n);
    detailsPair.assign(n + 1, n);
    nextPairedDetails.assign(n + 1, n);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string lower = asciiLower(core::TrimSpace(lines[i]));
      const bool ends = lower.find("</details>") != std::string::npos;
      if (lower.starts_with("<details")) {
        if (ends) {
          detailsPair[i] = i;
        } else {
          open.push_back(i);
        }
      } else if (ends && !open.empty()) {
        detailsPair[open.back()] = i;
        open.pop_back();
      }
    }
    std::vector<std::size_t> shallower;  // later non-blank lines, indentation rising to the top
    for (std::size_t i = n; i-- > 0;) {
      const std::string_view t = core::TrimSpace(lines[i]);
      const int width = indentWidth(lines[i]);
      while (!shallower.empty() && indentWidth(lines[shallower.back()]) >= width) shallower.pop_back();
      nextOutdent[i] = shallower.empty() ? n : shallower.back();
      if (!t.empty()) shallower.push_back(i);
      nextDetailsEnd[i] = asciiLower(t).find("</details>") != std::string::npos ? i : nextDetailsEnd[i + 1];
      const bool comment = t.starts_with("<!--");
      nextColumn[i] = comment && RE2::PartialMatch(t, P().column) ? i : nextColumn[i + 1];
      nextColumnsEnd[i] = comment && RE2::PartialMatch(t, P().columnsEnd) ? i : nextColumnsEnd[i + 1];
      nextPairedDetails[i] = detailsPair[i] < n ? i : nextPairedDetails[i + 1];
    }
  }
};

// A form that matched: its blocks and the number of lines it consumed.
struct Parsed {
  std::vector<model::Block> blocks;
  std::size_t consumed = 0;
};

class Reader {
 public:
  Reader(bool preserve_id, const linkRefMap& refs) : preserve_(preserve_id), refs_(refs) {}

  const std::optional<core::Error>& error() const { return error_; }

  // The line loop over one text at nesting `depth` (0 for a document's root blocks), from
  // its line `from` on.
  std::vector<model::Block> parseLines(const Lines& lines, int depth, std::size_t from = 0) {
    std::vector<model::Block> out;
    if (!enter(depth)) return out;
    marks_.push_back({&lines, nullptr});
    std::size_t i = from;
    while (i < lines.size() && !error_) {
      const std::string_view t = trim(lines[i]);
      if (t.empty() || isHTMLComment(t) || isLinkReferenceDefinition(t)) {
        ++i;
        continue;
      }
      std::optional<Parsed> p;
      if (!p) p = tryParseCodeBlock(lines, i, t);
      if (!p) p = tryParseIndentedCodeBlock(lines, i, t);
      if (!p) p = tryParseMathBlock(lines, i, t);
      if (!p) p = tryParseDetails(lines, i, t, depth);
      if (!p) p = tryParseColumns(lines, i, t, depth);
      if (!p && isDivider(t)) p = one(makeBlock("divider", "", nullptr, ""));
      if (!p) p = tryParseHeading(t);
      if (!p) p = tryParseQuote(lines, i, depth);
      if (!p) p = tryParseList(lines, i, t, depth);
      if (!p) p = tryParseTable(lines, i, t);
      if (!p) p = tryParseImage(t);
      if (!p) {
        auto [text, id] = extractBlockIDFromContent(t);
        p = one(makeBlock("paragraph", text, nullptr, id));
      }
      for (model::Block& b : p->blocks) out.push_back(std::move(b));
      i += std::max<std::size_t>(p->consumed, 1);
    }
    marks_.pop_back();
    return out;
  }

  // A nested text parsed as a document of its own; its blocks, or one empty paragraph.
  std::vector<model::Block> parseNested(std::string_view text, int depth) {
    const Lines lines = splitLines(text);
    std::vector<model::Block> blocks = parseLines(lines, depth);
    if (blocks.empty() && !error_) blocks.push_back(makeBlock("paragraph", "", nullptr, ""));
    return blocks;
  }

  model::Block makeBlock(std::string_view type, std::string_view text, core::Json props,
                         std::string_view comment_id) {
    model::Block b;
    // A kept id becomes a file name in the block store, so it must pass the same rule.
    b.ID = preserve_ && model::IsSafeID(comment_id) ? std::string(comment_id) : core::GenerateID();
    b.Type = std::string(type);
    b.Properties = props.is_object() ? std::move(props) : model::EmptyProperties();
    if (!text.empty()) {
      if (isTextBlockType(type)) {
        auto runs = InlineContentFromText(text, refs_);
        if (runs) {
          b.Content = std::move(*runs);
        } else if (!error_) {
          error_ = runs.error();
        }
      } else {
        b.Content.push_back(core::Json{{"type", "text"}, {"text", std::string(text)}});
      }
    }
    return b;
  }

 private:
  static Parsed one(model::Block b, std::size_t consumed = 1) {
    Parsed p;
    p.blocks.push_back(std::move(b));
    p.consumed = consumed;
    return p;
  }

  bool enter(int depth) {
    if (depth > kMaxBlockDepth && !error_) error_ = tooDeep();
    return !error_;
  }

  // A run of at least as many backquotes as the opening fence, and nothing else.
  static bool closesFence(std::string_view t, std::size_t fence) {
    return t.size() >= fence && t.find_first_not_of('`') == std::string_view::npos;
  }

  // `strip`: the blanks before a fence nested under a list item, removed from its body.
  std::optional<Parsed> tryParseCodeBlock(const Lines& lines, std::size_t i, std::string_view t,
                                          std::size_t strip = 0) {
    if (!t.starts_with("```")) return std::nullopt;
    // A longer fence lets the body hold "```" lines; only as long a fence closes it.
    const std::size_t fence = std::min(t.find_first_not_of('`'), t.size());
    auto [info, id] = extractBlockIDFromContent(trim(t.substr(fence)));
    std::size_t end = i + 1;
    while (end < lines.size() && !closesFence(trim(lines[end]), fence)) ++end;
    const std::string body = join(lines, i + 1, end, strip);
    const std::size_t consumed = (end < lines.size() ? end + 1 : end) - i;

    core::Json props = core::Json::object();
    if (info == "mermaid") {
      props["mermaid_source"] = body;
      return one(makeBlock("mermaid", body, std::move(props), id), consumed);
    }
    if (info == "audio") {
      std::string transcript = parseAudioFence(body, props);
      return one(makeBlock("audio", transcript, std::move(props), id), consumed);
    }
    if (info.starts_with("chart")) {
      const auto words = fields(info);
      props["chart_type"] = words.size() > 1 ? std::string(words[1]) : std::string("bar");
      props["chart_data"] = body;
      return one(makeBlock("chart", body, std::move(props), id), consumed);
    }
    props["language"] = info;
    return one(makeBlock("code", body, std::move(props), id), consumed);
  }

  // The header lines of an audio fence into `props`; returns the transcript.
  static std::string parseAudioFence(const std::string& body, core::Json& props) {
    static const std::pair<std::string_view, std::string_view> kKeys[] = {
        {"id", "audio_id"},         {"audioid", "audio_id"},     {"audio_id", "audio_id"},
        {"src", "audio_src"},       {"url", "audio_src"},        {"title", "audio_title"},
        {"status", "audio_status"}, {"summary", "audio_summary"}, {"duration", "audio_duration"},
        {"peaks_json", "audio_peaks_json"}, {"transcript_json", "audio_transcript_json"},
    };
    const Lines lines = splitLines(body);
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
      const std::string_view line = trim(lines[i]);
      if (line.empty()) {
        ++i;
        break;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      const std::string key = core::ToLower(trim(line.substr(0, colon)));
      std::string_view prop;
      for (const auto& [k, p] : kKeys) {
        if (k == key) prop = p;
      }
      if (prop.empty()) break;
      props[std::string(prop)] = std::string(trim(line.substr(colon + 1)));
    }
    std::string transcript(trim(join(lines, i, lines.size())));
    if (!transcript.empty()) props["transcript"] = transcript;
    return transcript;
  }

  std::optional<Parsed> tryParseIndentedCodeBlock(const Lines& lines, std::size_t i,
                                                  std::string_view t) {
    if (!isIndentedLine(lines[i]) || isListItem(t) || isDivider(t) ||
        RE2::PartialMatch(t, P().heading)) {
      return std::nullopt;
    }
    std::size_t end = i;
    std::string body;
    while (end < lines.size() && !trim(lines[end]).empty() && isIndentedLine(lines[end])) {
      std::string_view l = lines[end];
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (end > i) body += '\n';
      body += l;
      ++end;
    }
    core::Json props{{"language", ""}};
    return one(makeBlock("code", body, std::move(props), ""), end - i);
  }

  // The id of a line that opens a math block (empty without one), or nothing.
  static std::optional<std::string> mathOpening(std::string_view t) {
    if (t == "$$") return std::string();
    // The writer puts a block-id comment behind the opening "$$"; that line opens too, or
    // a document written with its ids would lose every formula and what follows it.
    if (!t.starts_with("$$")) return std::nullopt;
    auto [rest, comment_id] = extractBlockIDFromContent(t);
    if (rest != "$$" || comment_id.empty()) return std::nullopt;
    return comment_id;
  }

  // `strip`: as for a fence.
  std::optional<Parsed> tryParseMathBlock(const Lines& lines, std::size_t i, std::string_view t,
                                          std::size_t strip = 0) {
    std::optional<std::string> id = mathOpening(t);
    if (!id) return std::nullopt;
    std::size_t end = i + 1;
    while (end < lines.size() && trim(lines[end]) != "$$") ++end;
    const std::string body = join(lines, i + 1, end, strip);
    const std::size_t consumed = (end < lines.size() ? end + 1 : end) - i;
    core::Json props{{"formula", body}};
    return one(makeBlock("math", body, std::move(props), *id), consumed);
  }

  std::optional<Parsed> tryParseDetails(const Lines& lines, std::size_t i, std::string_view t,
                                        int depth) {
    if (!asciiLower(t.substr(0, 8)).starts_with("<details")) return std::nullopt;
    const std::size_t end = detailsEnd(marks(lines), i);
    if (end == lines.size()) return std::nullopt;
    return details(lines, i, end, t, depth, 0);
  }

  // The end line of the details block opening at line i: its pair, so that details nest,
  // else the first end line after it.
  static std::size_t detailsEnd(const LineMarks& m, std::size_t i) {
    return m.detailsPair[i] < m.detailsPair.size() - 1 ? m.detailsPair[i] : m.nextDetailsEnd[i];
  }

  // The details block of lines i to end, each with up to `strip` leading blanks removed.
  Parsed details(const Lines& lines, std::size_t i, std::size_t end, std::string_view t, int depth,
                 std::size_t strip) {
    auto [tag_text, id] = extractBlockIDFromContent(t);
    const bool collapsed = !RE2::PartialMatch(tag_text, P().detailsOpen);

    std::string first(dedent(lines[i], strip));
    RE2::GlobalReplace(&first, P().blockID, "");
    // The summary is one of its own lines, before any details block nested in it.
    const LineMarks& lm = marks(lines);
    const std::size_t inner = std::min(lm.nextPairedDetails[i + 1], end + 1);
    std::string own = first;
    if (inner > i + 1) own += "\n" + join(lines, i + 1, inner, strip);
    std::string rest = inner <= end ? "\n" + join(lines, inner, end + 1, strip) : "";

    std::string summary;
    re2::StringPiece m;
    if (RE2::PartialMatch(own, P().summary, &m)) {
      summary.assign(m.data(), m.size());
      RE2::GlobalReplace(&summary, P().tag, "");
      summary = std::string(trim(summary));
    }
    if (summary.empty()) summary = kDefaultSummary;

    RE2::Replace(&own, P().detailsStart, "");
    RE2::GlobalReplace(&own, P().summary, "");
    std::string body = rest.empty() ? own : own + rest;
    RE2::Replace(&body, P().detailsEnd, "");
    body = std::string(trim(body));

    model::Block details = makeBlock("details", summary, core::Json{{"is_collapsed", collapsed}}, id);
    if (!body.empty()) details.Children = parseNested(body, depth + 1);
    return one(std::move(details), end - i + 1);
  }

  // The columns block from line i up to its end line or line `limit`, each line with up to
  // `strip` leading blanks removed (a block nested under a list item).
  std::optional<Parsed> tryParseColumns(const Lines& lines, std::size_t i, std::string_view t,
                                        int depth, std::size_t strip = 0,
                                        std::size_t limit = std::string_view::npos) {
    re2::StringPiece id;
    if (!t.starts_with("<!--") || !RE2::PartialMatch(t, P().columnsStart, &id)) return std::nullopt;
    limit = std::min(limit, lines.size());
    // Without a column marker before its end line this is no columns block; found in
    // constant time, so that many such lines cost no more than one pass.
    const LineMarks& m = marks(lines);
    if (i + 1 >= limit || m.nextColumn[i + 1] >= std::min(m.nextColumnsEnd[i + 1], limit)) return std::nullopt;
    model::Block columns = makeBlock("columns", "", nullptr, sv(id));
    std::size_t k = i + 1;
    for (; k < limit && !error_; ++k) {
      const std::string_view tk = trim(lines[k]);
      if (tk.starts_with("<!--") && RE2::PartialMatch(tk, P().columnsEnd)) {
        ++k;
        break;
      }
      if (tk.starts_with("<!--") && RE2::PartialMatch(tk, P().column)) {
        columns.Children.push_back(makeBlock("column", "", nullptr, ""));
        continue;
      }
      if (tk.empty() || columns.Children.empty()) continue;
      if (!enter(depth + 1)) break;
      std::string alone(dedent(lines[k], strip));
      alone += '\n';
      for (model::Block& b : parseNested(alone, depth + 2)) {
        columns.Children.back().Children.push_back(std::move(b));
      }
    }
    if (columns.Children.empty()) return std::nullopt;
    return one(std::move(columns), k - i);
  }

  std::optional<Parsed> tryParseHeading(std::string_view t) {
    re2::StringPiece hashes, rest;
    if (!t.starts_with('#') || !RE2::PartialMatch(t, P().heading, &hashes, &rest)) return std::nullopt;
    auto [text, id] = extractBlockIDFromContent(sv(rest));
    return one(makeBlock("heading" + std::to_string(hashes.size()), text, nullptr, id));
  }

  // A quote takes the run of lines whose trim begins with ">", each with one quote mark
  // less, at the depth of its first line (a shallower line later in the run is dropped).
  std::optional<Parsed> tryParseQuote(const Lines& lines, std::size_t i, int depth) {
    if (!trim(lines[i]).starts_with('>')) return std::nullopt;
    std::size_t end = i;
    while (end < lines.size() && trim(lines[end]).starts_with('>')) ++end;
    if (!enter(depth)) return one(model::Block{}, end - i);
    // Deeper than the limit fails anyway, so the count stops there.
    const int first = quoteMarks(trim(lines[i]), kMaxBlockDepth + 1).depth;
    if (!enter(depth + first - 1)) return one(model::Block{}, end - i);
    Lines inner;
    inner.reserve(end - i);
    for (std::size_t k = i; k < end; ++k) {
      const qLineInfo q = quoteMarks(trim(lines[k]), first);
      if (q.depth == first) inner.push_back(q.content);
    }
    return one(buildQuoteBlock(inner, depth + first - 1), end - i);
  }

  // Up to `levels` quote marks off the front of a trimmed line: the blanks between marks go
  // with them, and one blank after the last, so that the indentation of a list or code
  // inside the quote stays. The depth is the number of marks taken.
  static qLineInfo quoteMarks(std::string_view t, int levels) {
    int depth = 0;
    while (depth < levels && t.starts_with('>')) {
      t.remove_prefix(1);
      ++depth;
      if (depth < levels) {
        t = trimLeadingSpaces(t);
      } else if (t.starts_with(' ')) {
        t.remove_prefix(1);
      }
    }
    return {depth, t};
  }

  // A line that opens a block of another form, which ends the text of a quote.
  static bool opensBlock(std::string_view t) {
    if (t.starts_with("```") || isDivider(t) || isListItem(t) || t.starts_with('|') || mathOpening(t)) return true;
    if (t.starts_with('#')) return RE2::PartialMatch(t, P().heading);
    if (t.starts_with("![")) return RE2::FullMatch(t, P().imageLineAngle) || RE2::FullMatch(t, P().imageLine);
    if (t.starts_with("<!--")) return RE2::PartialMatch(t, P().columnsStart);
    return asciiLower(t.substr(0, 8)).starts_with("<details");
  }

  // The quote of these lines (their marks taken off), at `depth`. Its text is its first
  // lines up to a blank one or one that opens another block; quote lines among them make
  // child quotes (deeper lines between text lines). The lines after that are read as
  // blocks of their own, the quote's further children, as a document's lines are.
  model::Block buildQuoteBlock(const Lines& inner, int depth) {
    std::string text;
    bool first = true;
    std::vector<model::Block> children;
    std::size_t k = 0;
    while (k < inner.size() && !error_) {
      const std::string_view t = trim(inner[k]);
      if (t.empty() || opensBlock(t)) break;
      if (t.starts_with('>')) {
        Parsed q = *tryParseQuote(inner, k, depth + 1);
        children.push_back(std::move(q.blocks.front()));
        k += q.consumed;
        continue;
      }
      if (!first) text += '\n';
      text += t;
      first = false;
      ++k;
    }
    model::Block quote = makeBlock("quote", text, nullptr, "");
    if (k < inner.size() && !error_) {
      for (model::Block& b : parseLines(inner, depth + 1, k)) children.push_back(std::move(b));
    }
    quote.Children = std::move(children);
    return quote;
  }

  // The item a list line makes, or a paragraph of the whole trim when `paragraph` allows.
  model::Block listItem(std::string_view t) {
    if (t.starts_with("- [ ] ") || t.starts_with("- [x] ") || t.starts_with("- [X] ")) {
      const bool checked = t[3] != ' ';
      return makeBlock("task_list", trimLeadingSpaces(t.substr(6)), core::Json{{"checked", checked}}, "");
    }
    if (isBulletItem(t)) return makeBlock("bullet_list", trimLeadingSpaces(t.substr(2)), nullptr, "");
    if (isOrderedListItem(t)) {
      std::string text(t);
      RE2::Replace(&text, P().ordered, "");
      return makeBlock("ordered_list", text, nullptr, "");
    }
    return makeBlock("paragraph", t, nullptr, "");
  }

  std::optional<Parsed> tryParseList(const Lines& lines, std::size_t i, std::string_view t,
                                     int depth) {
    if (!isListItem(t)) return std::nullopt;
    Parsed p;
    std::size_t j = i;
    while (j < lines.size() && !error_) {
      const std::string_view tj = trim(lines[j]);
      if (tj.empty()) {
        ++j;
        // One blank line keeps the list going before an item, or before a deeper line
        // that belongs to the last item.
        if (j < lines.size() && isListItem(trim(lines[j]))) continue;
        if (!p.blocks.empty() && continuesAfterBlank(lines, j, 0)) continue;
        break;
      }
      const int level = getIndentLevel(lines[j]);
      if (level == 0 || p.blocks.empty()) {
        if (!isListItem(tj)) break;
        p.blocks.push_back(listItem(tj));
        ++j;
        continue;
      }
      auto [child, used] = nestedLine(lines, j, level, depth + 1);
      p.blocks.back().Children.push_back(std::move(child));
      j += used;
    }
    p.consumed = j - i;
    return p;
  }

  // A deeper line below a list item: a quote, fenced code, formula, table, details or
  // columns block from there, a heading, divider or image line, or a nested item with its
  // own deeper lines below it.
  std::pair<model::Block, std::size_t> nestedLine(const Lines& lines, std::size_t j, int level,
                                                  int depth) {
    const std::string_view t = trim(lines[j]);
    if (t.starts_with('>')) {
      Parsed q = *tryParseQuote(lines, j, depth);
      return {std::move(q.blocks.front()), q.consumed};
    }
    std::optional<Parsed> p = nestedForm(lines, j, t, depth);
    if (p) return {std::move(p->blocks.front()), p->consumed};
    return parseNestedListItem(lines, j, level, depth);
  }

  std::optional<Parsed> nestedForm(const Lines& lines, std::size_t j, std::string_view t, int depth) {
    const int width = indentWidth(lines[j]);
    if (t.starts_with("```")) {
      if (!enter(depth)) return one(model::Block{});
      return tryParseCodeBlock(lines, j, t, static_cast<std::size_t>(width));
    }
    if (t.starts_with('|')) {
      // Only the rows at this indentation or deeper; a shallower row is no part of it.
      // A run of rows without a table (alignment rows only) holds none from any line in
      // it either; remembered, so that such a run is scanned once.
      MarksSlot& slot = marks_.back();
      if (j < slot.no_table_end) return std::nullopt;
      std::size_t end = j;
      while (end < lines.size() && trim(lines[end]).starts_with('|') && indentWidth(lines[end]) >= width) ++end;
      const Lines rows(lines.begin() + static_cast<std::ptrdiff_t>(j), lines.begin() + static_cast<std::ptrdiff_t>(end));
      if (!enter(depth)) return one(model::Block{});
      std::optional<Parsed> table = tryParseTable(rows, 0, t);
      if (!table) slot.no_table_end = end;
      return table;
    }
    if (asciiLower(t.substr(0, 8)).starts_with("<details")) {
      // Its end line must come before the text goes back left of its start.
      const LineMarks& m = marks(lines);
      const std::size_t end = detailsEnd(m, j);
      if (end >= m.nextOutdent[j]) return std::nullopt;
      if (!enter(depth)) return one(model::Block{});
      return details(lines, j, end, t, depth, static_cast<std::size_t>(width));
    }
    if (mathOpening(t)) {
      if (!enter(depth)) return one(model::Block{});
      return tryParseMathBlock(lines, j, t, static_cast<std::size_t>(width));
    }
    if (t.starts_with("<!--")) {
      // Its lines end where the text goes back left of its start.
      if (!enter(depth)) return one(model::Block{});
      return tryParseColumns(lines, j, t, depth, static_cast<std::size_t>(width), marks(lines).nextOutdent[j]);
    }
    std::optional<Parsed> line;
    if (isDivider(t)) {
      line = one(makeBlock("divider", "", nullptr, ""));
    } else if (t.starts_with('#')) {
      line = tryParseHeading(t);
    } else if (t.starts_with("![")) {
      line = tryParseImage(t);
    }
    if (line && !enter(depth)) return one(model::Block{});
    return line;
  }

  // Line j, after a blank line, still belongs below an item at `level`: it is deeper and
  // not a dash divider (that one starts a block of its own wherever it is indented; the
  // writer marks a divider below an item with asterisks).
  static bool continuesAfterBlank(const Lines& lines, std::size_t j, int level) {
    if (j >= lines.size()) return false;
    const std::string_view t = trim(lines[j]);
    return !t.empty() && getIndentLevel(lines[j]) > level && (!isDivider(t) || t == kItemDivider);
  }

  std::pair<model::Block, std::size_t> parseNestedListItem(const Lines& lines, std::size_t j,
                                                           int level, int depth) {
    if (!enter(depth)) return {model::Block{}, 1};
    model::Block item = listItem(trim(lines[j]));
    std::size_t k = j + 1;
    while (k < lines.size() && !error_) {
      if (trim(lines[k]).empty()) {
        // One blank line before a line that is still deeper than this item stays inside it.
        if (continuesAfterBlank(lines, k + 1, level)) {
          ++k;
          continue;
        }
        break;
      }
      const int lk = getIndentLevel(lines[k]);
      if (lk <= level) break;
      auto [child, used] = nestedLine(lines, k, lk, depth + 1);
      item.Children.push_back(std::move(child));
      k += used;
    }
    return {std::move(item), k - j};
  }

  // A row without one leading and one trailing "|", split at every "|".
  static std::vector<std::string_view> splitRow(std::string_view row) {
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    std::vector<std::string_view> cells;
    std::size_t pos = 0;
    while (true) {
      const std::size_t bar = row.find('|', pos);
      cells.push_back(row.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
      if (bar == std::string_view::npos) return cells;
      pos = bar + 1;
    }
  }

  static core::Json parseTableAlignments(std::string_view row) {
    core::Json out = core::Json::array();
    for (std::string_view cell : splitRow(row)) {
      cell = trim(cell);
      if (!RE2::FullMatch(cell, P().alignmentCell)) continue;
      const bool left = cell.starts_with(':'), right = cell.ends_with(':');
      out.push_back(left && right ? "center" : right ? "right" : "left");
    }
    return out;
  }

  core::Json parseTableRow(std::string_view row) {
    core::Json out = core::Json::array();
    for (std::string_view cell : splitRow(row)) {
      // A cell keeps its fragment as markup, so only markup the runs know survives.
      auto html = TableCellHTML(trim(cell), refs_);
      if (!html) {
        if (!error_) error_ = html.error();
        return out;
      }
      out.push_back(std::move(*html));
    }
    return out;
  }

  std::optional<Parsed> tryParseTable(const Lines& lines, std::size_t i, std::string_view t) {
    if (!t.starts_with('|')) return std::nullopt;
    core::Json rows = core::Json::array();
    core::Json align = core::Json::array();
    std::size_t end = i;
    for (; end < lines.size(); ++end) {
      const std::string_view row = trim(lines[end]);
      if (!row.starts_with('|')) break;
      if (RE2::FullMatch(row, P().alignmentRow)) {
        align = parseTableAlignments(row);
      } else {
        rows.push_back(parseTableRow(row));
      }
    }
    if (rows.empty()) return std::nullopt;
    core::Json props{{"table_data", std::move(rows)}};
    if (!align.empty()) props["table_align"] = std::move(align);
    return one(makeBlock("table", "", std::move(props), ""), end - i);
  }

  std::optional<Parsed> tryParseImage(std::string_view t) {
    re2::StringPiece alt, src;
    if (!t.starts_with("![")) return std::nullopt;
    if (!RE2::FullMatch(t, P().imageLineAngle, &alt, &src) && !RE2::FullMatch(t, P().imageLine, &alt, &src)) {
      return std::nullopt;
    }
    const std::string_view url = sv(src);
    core::Json props{{"image_src", IsSafeDocumentURL(url) ? std::string(url) : std::string()},
                     {"image_alt", std::string(sv(alt))}};
    return one(makeBlock("image", sv(alt), std::move(props), ""));
  }

  // The marks of the text being read; each nested text gets its own.
  const LineMarks& marks(const Lines& lines) {
    // The forms that look ahead run only on the text of the innermost parseLines.
    MarksSlot& slot = marks_.back();
    if (slot.lines != &lines) slot = {&lines, nullptr};
    if (!slot.marks) slot.marks = std::make_unique<LineMarks>(lines);
    return *slot.marks;
  }

  // One slot per text being read (innermost last), filled when a form first needs it.
  // Also where the last run of rows without a table ends in that text.
  struct MarksSlot {
    const Lines* lines;
    std::unique_ptr<LineMarks> marks;
    std::size_t no_table_end = 0;
  };

  bool preserve_;
  const linkRefMap& refs_;
  std::optional<core::Error> error_;
  std::vector<MarksSlot> marks_;
};

std::string toValidUTF8(std::string_view s) {
  if (core::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    core::AppendRune(out, core::DecodeRune(s, i, &len));
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

}  // namespace

std::string extractTitle(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    const std::string_view t = trim(line);
    if (t.starts_with("# ")) return std::string(t.substr(2));
  }
  return {};
}

std::pair<std::string, std::string> extractBlockIDFromContent(std::string_view text) {
  re2::StringPiece id;
  if (text.find("<!--") == std::string_view::npos || !RE2::PartialMatch(text, P().blockID, &id)) {
    return {std::string(text), {}};
  }
  std::string out(text);
  const std::string first(sv(id));
  RE2::GlobalReplace(&out, P().blockID, "");
  return {std::string(trim(out)), first};
}

linkRefMap collectLinkReferences(const std::vector<std::string_view>& lines) {
  linkRefMap refs;
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    re2::StringPiece label, url, title;
    if (!t.starts_with('[') || !RE2::FullMatch(t, P().linkRefDef, &label, &url, &title)) continue;
    refs[core::ToLower(sv(label))] = linkRef{std::string(sv(url)), std::string(sv(title))};
  }
  return refs;
}

core::Result<model::Block> ParseMarkdownToDoc(std::string_view input, std::string_view title,
                                              bool preserve_id, TitleLine first_line) {
  // A byte order mark is no text of the first line.
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  // Invalid bytes would be replaced on the way to disk anyway; the patterns and the HTML
  // parser then see the same text as the stored result.
  const std::string text = toValidUTF8(input);
  Lines lines = splitLines(text);

  model::Block doc;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  std::string chosen(title);
  if (chosen.empty()) chosen = extractTitle(text);
  if (chosen.empty()) chosen = kDefaultTitle;
  const std::string now = core::FormatRFC3339Nano(core::Now());
  doc.Properties = core::Json{{"title", chosen}, {"created", now}, {"updated", now}};
  // The title line an export starts with names the document; read as a heading too, it
  // would be added again by every export and import.
  if (first_line == TitleLine::kTitle && trim(lines[0]).starts_with("# ") &&
      trim(lines[0]).substr(2) == chosen && (lines.size() == 1 || trim(lines[1]).empty())) {
    lines.erase(lines.begin());
  }

  // Definitions anywhere in the document, nested texts included, resolve everywhere in it.
  const linkRefMap refs = collectLinkReferences(lines);
  Reader reader(preserve_id, refs);
  doc.Children = reader.parseLines(lines, 0);
  if (reader.error()) return std::unexpected(*reader.error());
  if (doc.Children.empty()) doc.Children.push_back(reader.makeBlock("paragraph", "", nullptr, ""));
  return doc;
}

}  // namespace tarnwick::markdown
