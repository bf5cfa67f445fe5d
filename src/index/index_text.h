// The texts the index keeps and compares: a property read as text, a field of a flattened
// block record read as text, and the searchable text of a block and of inline content.
// Pure functions; none fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::index {

// The untrimmed text form of a value: a text itself, a number in decimal, a boolean as
// "true" or "false", anything else as compact JSON; empty for null.
std::string valueText(const core::Json& v);

// The trimmed text form of props[key]: a text itself, a number in decimal, a boolean as
// "true" or "false", anything else as compact JSON; empty when the map, the key or the
// value is absent or null.
std::string stringProperty(const core::Json& props, std::string_view key);
// The same reading of a key of a flattened block record.
std::string stringMapValue(const core::Json& record, std::string_view key);

// What the block text reads of a block: its inline runs, its markdown and its properties.
struct BlockRecordView {
  std::span<const core::Json> content;
  std::string_view markdown;
  const core::Json* properties = nullptr;  // an object, or null for none
};
BlockRecordView blockRecordView(const model::Block& b);
// Of a record as CollectAllBlocks makes it ("content", "markdown", "properties").
BlockRecordView blockRecordView(const core::Json& record);

// The inline text, the trimmed markdown and the "title", "text", "caption", "url", "href",
// "formula", "mermaid_source" and "html_source" properties (untrimmed, an empty text
// still a part), joined by single spaces and trimmed.
std::string blockIndexText(const BlockRecordView& block);
std::string blockIndexText(const core::Json& record);

// Texts, list elements, and of an object the values of "text", "href", "url", "refId",
// "docId", "blockId", "title", "alt", "formula" and then "children", depth first, joined
// by single spaces and trimmed; other scalars as compact JSON.
std::string inlineIndexText(const core::Json& value);
std::string inlineIndexText(std::span<const core::Json> runs);

}  // namespace tarnwick::index
