// Small helpers every database domain shares: the plain text form of a property value,
// lists read from loose values, the id and file name rules, a document's excerpt, the
// notebook choice and fresh block ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::database {

// The plain text form of a value: null empty; a text unchanged; "true"/"false"; a whole
// number held as an integer in decimal; a floating-point number in its shortest form,
// with an exponent below 1e-4 and from 1e6 on ("1.5e+06"); an object or a list its
// compact JSON (keys in byte order; empty when it cannot be encoded).
std::string plainText(const core::Json& value);

// A value read as a list of texts: null empty; a list of texts as it is; a list of other
// values their trimmed plain texts, blank ones left out; a text split at , ; ， ； and line
// feeds (runs count once), pieces trimmed, blank ones left out; anything else its plain
// text as the only item.
std::vector<std::string> stringifyList(const core::Json& value);
// The first non-blank item, trimmed, of the values each read as a list; "" when none.
std::string firstStringValue(std::initializer_list<const core::Json*> values);
// The trimmed plain text form; "" for no value.
std::string stringValue(const core::Json& value);
// The member of a JSON object under exactly this key; null when absent or no object.
const core::Json* jsonMember(const core::Json& map, std::string_view key);
// A list of texts as a JSON array.
core::Json jsonTextList(const std::vector<std::string>& items);

// The id rule of databases, fields and views: trimmed, lower-cased, every character other
// than a–z, 0–9, "_" and "-" turned into "-", leading and trailing "-" and "_" stripped;
// a blank value or result becomes prefix + "-" + a generated id.
std::string sanitizeDatabaseID(std::string_view value, std::string_view prefix);
// The same rule without the generated fallback: "" when nothing is left.
std::string databaseIDText(std::string_view value);
// A file name from a database name: trimmed, "database" when blank, each of \ / : * ? " < > |
// turned into "_".
std::string sanitizeDatabaseFilename(std::string_view name);

// Up to 180 code points of a document's text: each block's Markdown (else its first run's
// text), joined with spaces; a block met once more than 240 bytes are gathered is skipped
// with its descendants.
std::string documentExcerpt(const model::Block& document);
// The first id that names an existing notebook, else "notebook-1".
std::string firstNotebookID(const std::vector<std::string>& ids);
// Gives the block and every descendant a new generated id; nothing else changes.
void reassignBlockIDs(model::Block& block);

}  // namespace tarnwick::database
