/*
 * Turns JSON values and blocks into plain text for the index. Property reads go through valueText,
 * while inline content is walked recursively and its pieces gathered in a Joiner. Block text takes
 * a non-owning view first, so model blocks and flattened records share one routine that joins
 * inline text, markdown and properties in a fixed order.
 */
#include "index/index_text.h"

#include "core/unicode.h"

namespace tarnwick::index {

// The untrimmed text form of a value; empty for null.
std::string valueText(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return {};
    case core::Json::value_t::string: return v.get<std::string>();
    case core::Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case core::Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above the int64_t maximum, such as
    // 18446744073709551615, keep their digits.
    case core::Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case core::Json::value_t::number_float: return core::FormatJSONNumber(v.get<double>());
    default: {
      auto text = core::TryEncodeJSON(v);
      return text ? *text : std::string();
    }
  }
}

namespace {

// Parts joined by single spaces, as they come.
struct Joiner {
  // The flag, not an empty out, decides about the separator, so an empty part still takes its
  // place: "a", "" and "b" give "a  b" with two spaces.
  std::string out;
  bool first = true;
  void Add(std::string_view part) {
    if (!first) out += ' ';
    out += part;
    first = false;
  }
  std::string Trimmed() const { return std::string(core::TrimSpace(out)); }
};

void collectInline(const core::Json& v, Joiner& parts) {
  static constexpr const char* kKeys[] = {"text",  "href",  "url", "refId",  "docId",
                                          "blockId", "title", "alt", "formula", "children"};
  switch (v.type()) {
    case core::Json::value_t::null: return;
    case core::Json::value_t::string: parts.Add(v.get_ref<const std::string&>()); return;
    case core::Json::value_t::array:
      for (const core::Json& e : v) collectInline(e, parts);
      return;
    case core::Json::value_t::object:
      // The order comes from kKeys, not from the object: {"children": [{"text": "b"}], "text":
      // "a"} gives "a b". Values under other keys are ignored.
      for (const char* key : kKeys) {
        if (auto it = v.find(key); it != v.end()) collectInline(*it, parts);
      }
      return;
    default: {
      auto text = core::TryEncodeJSON(v);
      if (text && !text->empty() && *text != "null") parts.Add(*text);
      return;
    }
  }
}

}  // namespace

std::string stringProperty(const core::Json& props, std::string_view key) {
  if (!props.is_object()) return {};
  auto it = props.find(key);
  if (it == props.end()) return {};
  if (it->is_string()) return std::string(core::TrimSpace(it->get_ref<const std::string&>()));
  return std::string(core::TrimSpace(valueText(*it)));
}

std::string stringMapValue(const core::Json& record, std::string_view key) {
  return stringProperty(record, key);
}

BlockRecordView blockRecordView(const model::Block& b) {
  // The view borrows from the block, so the block must outlive it and stay unchanged while it is
  // used.
  return {b.Content, b.Markdown, b.Properties.is_object() ? &b.Properties : nullptr};
}

// A field that is absent or of the wrong type stays empty in the view instead of failing. The view
// points into the record, which must outlive it.
BlockRecordView blockRecordView(const core::Json& record) {
  BlockRecordView view;
  if (!record.is_object()) return view;
  if (auto it = record.find("content"); it != record.end() && it->is_array()) {
    view.content = it->get_ref<const core::Json::array_t&>();
  }
  if (auto it = record.find("markdown"); it != record.end() && it->is_string()) {
    view.markdown = it->get_ref<const std::string&>();
  }
  if (auto it = record.find("properties"); it != record.end() && it->is_object()) {
    view.properties = &*it;
  }
  return view;
}

std::string blockIndexText(const BlockRecordView& block) {
  static constexpr const char* kPropertyKeys[] = {"title",   "text",    "caption",        "url",
                                                  "href",    "formula", "mermaid_source", "html_source"};
  Joiner parts;
  if (!block.content.empty()) {
    // Empty inline text and blank markdown are left out entirely, so they add no stray separator.
    if (std::string inline_text = inlineIndexText(block.content); !inline_text.empty()) {
      parts.Add(inline_text);
    }
  }
  if (std::string_view md = core::TrimSpace(block.markdown); !md.empty()) parts.Add(md);
  if (block.properties) {
    for (const char* key : kPropertyKeys) {
      auto it = block.properties->find(key);
      // Null is skipped but empty text is added: markdown "m" with title "" and url "x" gives "m
      // x". Changing this would alter the text produced for such blocks.
      if (it != block.properties->end() && !it->is_null()) parts.Add(valueText(*it));
    }
  }
  return parts.Trimmed();
}

std::string blockIndexText(const core::Json& record) { return blockIndexText(blockRecordView(record)); }

std::string inlineIndexText(const core::Json& value) {
  Joiner parts;
  collectInline(value, parts);
  return parts.Trimmed();
}

std::string inlineIndexText(std::span<const core::Json> runs) {
  Joiner parts;
  // One Joiner spans all runs, so the result equals that of a JSON array holding the same
  // elements.
  for (const core::Json& run : runs) collectInline(run, parts);
  return parts.Trimmed();
}

}  // namespace tarnwick::index
