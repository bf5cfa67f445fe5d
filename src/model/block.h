// The block record: every note is a tree of blocks whose root has the type "doc"; the
// root's id is the document id and its children are the document's top-level blocks.
// Everything here works in memory on values the caller owns: no locks, no files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::model {

// A property map: a JSON object from text keys to any JSON value, or null for an absent
// map. Absent and empty are told apart in memory (normalisation reports filling an absent
// map as a change); on disk both are written alike.
using Properties = core::Json;
// The inline runs of a block, each a JSON object. Only "type" and "text" are read here;
// every other key belongs to the editors and passes through.
using InlineContent = std::vector<core::Json>;

struct Block {
  std::string ID;
  std::string DocID;
  std::string ParentID;
  std::string OrderKey;
  std::string Type;
  std::string Subtype;
  InlineContent Content;
  model::Properties Attrs;
  std::string Markdown;
  model::Properties Properties;  // the merge of the four buckets below
  model::Properties SystemProps;
  model::Properties UserProps;
  model::Properties ComputedProps;
  model::Properties RelationProps;
  std::vector<Block> Children;
  // True when the children list is absent (JSON null or missing), as in a block file;
  // such a block writes "children": null. Blocks made in code have a present list.
  bool ChildrenAbsent = false;
  std::vector<std::string> ChildrenIDs;
  std::vector<std::string> RootBlockIDs;
  int64_t Revision = 0;
  bool Deleted = false;
};

// True for an absent map and for an empty object.
bool PropertiesEmpty(const Properties& p);
// An empty, present property map.
Properties EmptyProperties();

// The JSON form, fields in declared order with their omit-when-empty rules. Without
// children, "children" is written as null (the per-block store's block file form).
core::OrderedJson BlockToJSON(const Block& b, bool with_children = true);
// The same record as a generic value (keys in byte order), as parsing its text gives it.
core::Json BlockToSortedJSON(const Block& b);
// Decodes a block; a field of the wrong JSON type is an error (code kInvalid).
core::Result<Block> BlockFromJSON(core::Json j);
core::Result<Block> ParseBlock(std::string_view text);
// Two-space indented JSON, as the stores write it. The Try form fails where the writer
// refuses the value (nesting deeper than core::kMaxJSONDepth, NaN): stores use that one.
std::string EncodeBlockIndent(const Block& b);
core::Result<std::string> TryEncodeBlockIndent(const Block& b);

// True when the compact JSON encodings of the two blocks (children included) would be
// byte for byte equal; compares field by field without encoding.
bool SameEncoding(const Block& a, const Block& b);
// The same test for everything except the children themselves: own fields, the
// "children" null-or-list form and the number of children.
bool SameOwnEncoding(const Block& a, const Block& b);

}  // namespace tarnwick::model
