// Pieces of one indented JSON text, written apart and joined later: a store that keeps the
// text of a large value part by part re-encodes only the parts that changed.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::core {

// Appends the indented text of `value` as it stands `depth` containers deep inside a larger
// indented value: its inner lines carry that depth's indent, and the depth limit counts
// from the outer value's top. Fails as TryEncodeJSONIndent does (the text appended so far
// is then of no use).
Status TryAppendJSONIndentAt(std::string& out, const Json& value, int depth);
Status TryAppendJSONIndentAt(std::string& out, const OrderedJson& value, int depth);

// Appends a line break with the indent of `depth` containers, as the indented writer puts
// before each member or element at that depth.
void AppendJSONIndentNewline(std::string& out, int depth);

}  // namespace tarnwick::core
