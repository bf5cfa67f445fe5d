/*
 * Turns blocks, their properties and written link text into the strings and references a graph is
 * built from. A block's text is gathered by recursive walks over its inline JSON and child blocks
 * into lists of pieces, which are then joined. The link parsers take text, let the index's
 * scanners find the written forms, and resolve each find through title maps supplied by the
 * caller. Tags and folder titles go through similar maps, with fallbacks when no usable name is
 * recorded. The trimming, uniqueness and value-printing helpers near the end are shared by the
 * functions above them, so changing one alters several results.
 */
#include "graph/block_text.h"

#include <charconv>

#include <re2/re2.h>

#include "core/percent.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/block_links.h"
#include "index/document_relations.h"

namespace tarnwick::graph {

namespace {

// Fourteen digits beginning with 20, a hyphen, then lower-case letters or digits. The object is
// built on first use and never freed, so it stays usable during program exit.
const RE2& generatedIDPattern() {
  static const RE2* re = new RE2(R"(^20\d{12}-[a-z0-9]+$)");
  return *re;
}

// "page" and the first "highlight" of a URL query.
void readPDFQuery(std::string_view query, PDFRef& ref) {
  bool have_highlight = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key, value;
    // A pair that cannot be decoded is skipped alone; the pairs after it still count.
    if (!core::PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (!core::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value, true)) {
      continue;
    }
    // Page 0 means not found yet, so an unusable value leaves room for a later one:
    // "page=x&page=3" gives 3.
    if (key == "page" && ref.Page == 0) {
      int64_t page = 0;
      const char* b = value.data();
      // std::from_chars accepts no leading plus sign, so it is stepped over here.
      if (!value.empty() && value[0] == '+') ++b;
      auto [ptr, ec] = std::from_chars(b, value.data() + value.size(), page);
      ref.Page = ec == std::errc() && ptr == value.data() + value.size() && !value.empty() ? page : 0;
    } else if (key == "highlight" && !have_highlight) {
      // The flag, not the text, marks the first highlight, so an empty first value still shuts out
      // later ones.
      ref.HighlightID = value;
      have_highlight = true;
    }
  }
}

// An object gives its own fields in the fixed key order, then its children; numbers, booleans and
// nulls met outside those fields add nothing.
void walkInline(const core::Json& v, std::vector<std::string>& pieces) {
  if (v.is_string()) {
    pieces.push_back(v.get<std::string>());
  } else if (v.is_object()) {
    for (const char* key : {"text", "href", "url", "refId", "docId", "blockId", "title", "alt"}) {
      if (auto it = v.find(key); it != v.end()) pieces.push_back(asString(*it));
    }
    if (auto it = v.find("children"); it != v.end()) walkInline(*it, pieces);
  } else if (v.is_array()) {
    for (const core::Json& e : v) walkInline(e, pieces);
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  // The separator depends on position, so empty pieces keep theirs: "a", "", "b" join with two
  // spaces between a and b.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += pieces[i];
  }
  return out;
}

void collectInto(const model::Block& b, std::vector<std::string>& parts) {
  parts.push_back(inlineText(b.Content));
  parts.push_back(b.Markdown);
  if (b.Properties.is_object()) {
    for (const char* key : {"url", "href", "text", "title", "caption", "formula", "image_alt", "html_source",
                            "mermaid_source"}) {
      if (auto it = b.Properties.find(key); it != b.Properties.end()) parts.push_back(asString(*it));
    }
  }
  for (const model::Block& child : b.Children) {
    std::vector<std::string> sub;
    collectInto(child, sub);
    parts.push_back(std::string(trimSpace(joined(sub))));
  }
}

}  // namespace

std::string inlineText(const model::InlineContent& content) {
  std::vector<std::string> pieces;
  for (const core::Json& run : content) walkInline(run, pieces);
  return joined(pieces);
}

std::string collectBlockText(const model::Block* block) {
  if (block == nullptr) return {};
  std::vector<std::string> parts;
  collectInto(*block, parts);
  return std::string(trimSpace(joined(parts)));
}

std::string mapBlockType(const model::Block& block) {
  const std::string type = core::TrimLower(block.Type);
  const std::string subtype = core::TrimLower(block.Subtype);
  // Tested first, so a subtype such as "h2" makes a heading whatever the type says.
  if (type.find("heading") != std::string::npos || subtype.rfind('h', 0) == 0) return "heading";
  if (type == "quote" || type == "blockquote") return "quote";
  if (type == "code" || type == "code_block") return "code_block";
  if (type == "table") return "table";
  if (type == "image") return "image";
  if (type == "attachment" || type == "file") return "attachment";
  return "block";
}

std::string blockTitle(const model::Block& block) {
  std::string title(trimSpace(inlineText(block.Content)));
  if (title.empty()) title = std::string(trimSpace(block.Markdown));
  if (title.empty() && block.Properties.is_object()) {
    if (auto it = block.Properties.find("title"); it != block.Properties.end()) title = asString(*it);
  }
  if (title.empty()) title = block.Type;
  // The cut also collapses white space, and the dots come on top of the 80 characters.
  return truncate(title, 80);
}

std::vector<std::string> parseBlockRefs(std::string_view text) {
  std::vector<std::string> ids;
  index::ForEachWrittenBlockRef(text, [&](std::string_view id) { appendUnique(ids, id); });
  return ids;
}

// Repeated links are kept, and unresolved ones stay with an empty target. The map's keys must be
// lower-cased already, since only the written title is lowered here.
std::vector<DocLink> parseDocLinks(std::string_view text, const TitleMap& doc_ids_by_title) {
  std::vector<DocLink> links;
  index::ForEachWrittenDocLink(text, [&](std::string_view title) {
    auto it = doc_ids_by_title.find(core::ToLower(title));
    links.push_back({it == doc_ids_by_title.end() ? std::string() : it->second, std::string(title)});
  });
  return links;
}

std::vector<PDFRef> parsePDFRefs(std::string_view text, const TitleMap& pdf_ids_by_title) {
  std::vector<PDFRef> refs;
  index::ForEachWrittenPDFRef(text, [&](const index::WrittenPDFRef& written) {
    PDFRef ref;
    ref.PDFTitle = std::string(written.target);
    if (written.address) {
      ref.PDFID = ref.PDFTitle;
    } else if (auto it = pdf_ids_by_title.find(core::ToLower(ref.PDFTitle)); it != pdf_ids_by_title.end()) {
      ref.PDFID = it->second;
    }
    readPDFQuery(written.query, ref);
    refs.push_back(std::move(ref));
  });
  return refs;
}

std::string normalizeGraphTagName(std::string_view text, const TitleMap& tag_names) {
  std::string_view t = trimSpace(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (t.empty()) return {};
  // The exact spelling wins over the lower-cased one, and a blank recorded name counts as no
  // entry.
  if (auto it = tag_names.find(std::string(t)); it != tag_names.end()) {
    std::string name(trimSpace(it->second));
    if (!name.empty()) return name;
  }
  const std::string lower = core::ToLower(t);
  if (auto it = tag_names.find(lower); it != tag_names.end()) {
    std::string name(trimSpace(it->second));
    if (!name.empty()) return name;
  }
  // Must follow both lookups: "20240102030405-ab1" becomes its tag's name when the map has one and
  // is dropped otherwise.
  if (RE2::FullMatch(lower, generatedIDPattern())) return {};
  return std::string(t);
}

std::vector<std::string> tagsFromProperties(const core::Json& properties, const TitleMap& tag_names) {
  std::vector<std::string> tags;
  if (!properties.is_object()) return tags;
  auto it = properties.find("tags");
  if (it == properties.end()) return tags;
  auto add = [&](std::string_view raw) { appendUnique(tags, normalizeGraphTagName(raw, tag_names)); };
  if (it->is_array()) {
    for (const core::Json& e : *it) add(e.is_string() ? e.get<std::string>() : asString(e));
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    size_t start = 0;
    // Running one step past the end flushes the last piece. "#a, b;c" gives a, b and c; the empty
    // piece between comma and space is skipped. A tag name containing a space therefore survives
    // only in the array form.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == ';' || s[i] == ' ') {
        if (i > start) add(std::string_view(s).substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return tags;
}

// Lower-casing gives "Work" and "work" the same node, although appendUnique keeps them as separate
// names.
std::string tagNodeID(std::string_view name) { return "tag:" + core::TrimLower(name); }

bool isGeneratedFolderTitle(std::string_view title) {
  const std::string t = core::TrimLower(title);
  return t.rfind("notebook-", 0) == 0 || t.rfind("folder-", 0) == 0 || t.rfind("pdf:", 0) == 0;
}

std::string displayFolderTitleFromMaps(std::string_view id, std::initializer_list<const TitleMap*> maps) {
  std::string text;
  // Earlier maps take precedence; null maps and blank titles fall through to the next.
  for (const TitleMap* m : maps) {
    if (m == nullptr) continue;
    auto it = m->find(std::string(id));
    if (it != m->end() && !trimSpace(it->second).empty()) {
      text = it->second;
      break;
    }
  }
  if (text.empty()) text = std::string(trimSpace(id));
  // Replacing single bytes is sound in UTF-8, where a backslash byte never occurs inside a longer
  // character.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const size_t slash = text.rfind('/');
  // Only the last path segment is shown: "a\b" gives "b". A text ending in a slash has no such
  // segment and goes on to the checks below.
  if (slash != std::string::npos && slash + 1 < text.size()) return std::string(trimSpace(text.substr(slash + 1)));
  if (text.empty() || isGeneratedFolderTitle(text)) return "文件夹";
  return text;
}

int64_t parseMillis(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return 0;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: for "2024-01-02T00:00:00Z" the number stops at 2024, so the
  // text is read as a time instead. A bare "2024" is 2024 milliseconds.
  if (ec == std::errc() && ptr == t.data() + t.size()) return n;
  auto time = core::ParseRFC3339(t);
  return time ? core::UnixMillis(*time) : 0;
}

std::string asString(const core::Json& value) { return index::printedText(value); }

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

void appendUnique(std::vector<std::string>& list, std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return;
  // A case-sensitive linear scan that preserves first-seen order; its cost grows with the list.
  for (const std::string& e : list) {
    if (e == t) return;
  }
  list.emplace_back(t);
}

std::string truncate(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  // A space is held back until a visible character follows, which drops leading and trailing runs
  // without a separate trim.
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t c = core::DecodeRune(text, i, &len);
    // Guarantees progress, since a zero length would loop forever.
    if (len == 0) len = 1;
    if (core::IsSpace(c)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // Length is measured after collapsing: with n = 3, "a  bcd" becomes "a bcd", five code points,
  // and returns "a b...".
  if (core::RuneCount(out) <= n) return out;
  return core::TruncateRunes(out, n) + "...";
}

}  // namespace tarnwick::graph
