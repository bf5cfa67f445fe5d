// Tree helpers over blocks: find, copy, flatten, and the two inline-content helpers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "model/block.h"

namespace tarnwick::model {

// Depth-first pre-order search that tests the root first. The handle points into the tree.
Block* FindBlockByID(Block& root, std::string_view id);
const Block* FindBlockByID(const Block& root, std::string_view id);
// The block that has a direct child with that id; none for the root's own id.
Block* FindParentBlock(Block& root, std::string_view id);

// Where a block sits: the index of the child taken at each level from the root down
// (empty for the root itself).
using BlockPath = std::vector<std::size_t>;
// The path of the block FindBlockByID would find; none when no block has the id.
std::optional<BlockPath> FindBlockPath(const Block& root, std::string_view id);
// The paths of the blocks below the root whose ids `ids` holds, found in one pre-order
// walk without recursion (the first block of each id, as FindBlockPath finds it). The keys
// view the strings of `ids`. `repeated`, when given, hears whether an id of `ids` stands
// more than once in the tree.
std::unordered_map<std::string_view, BlockPath> FindBlockPaths(const Block& root,
                                                               const std::vector<std::string_view>& ids,
                                                               bool* repeated = nullptr);
// True when the path leads from the root to a block below it.
bool IsDescendantPath(const Block& root, const BlockPath& path);
// The block at a path the caller knows to be in the tree.
Block& BlockAtPath(Block& root, const BlockPath& path);
const Block& BlockAtPath(const Block& root, const BlockPath& path);
// Every field of `from` but its children onto `to`; `to` keeps its own children.
void AssignOwnFields(Block& to, const Block& from);

// How many levels of blocks lie below the root (0 for a root without children), counted
// without recursion. Counting stops once `limit` is passed (the result is then limit + 1),
// so a hostile tree costs no more than the limit to measure.
int BlockTreeDepth(const Block& root, int limit = core::kMaxBlockDepth);

// A deep copy: an empty id list stays empty, and the copy's children list is always
// present (also on every descendant).
Block CloneBlock(const Block& b);
Properties CloneProperties(const Properties& p);

// Gives every block below the root whose id `taken` names a fresh id (one neither taken
// nor in the tree), and makes the references inside the tree to such an id follow it:
// "((id))" in any text, content or property, and the "refId", "blockId" or "targetId" of
// a content run. Returns the replaced ids, old to new.
std::unordered_map<std::string, std::string> ReplaceTakenBlockIDs(
    Block& root, const std::function<bool(const std::string&)>& taken);

// True when the two documents hold the same content: equal in everything but the
// revisions and the document's "updated" stamp.
bool SameDocumentContent(const Block& a, const Block& b);

// Inline content for a text: none for an empty text, else one "text" node.
InlineContent TextContent(std::string_view text);
// The "text" of the first node when it is text, else empty.
std::string GetContentText(const InlineContent& content);

// The block and all its descendants in pre-order, each as a map with the keys "id",
// "root_id", "parent_id", "type", "subtype", "markdown", "content", "path", "created",
// "updated" and "properties".
std::vector<core::Json> CollectAllBlocks(const Block& b, std::string_view root_id,
                                         std::string_view parent_id,
                                         std::string_view path_prefix);

}  // namespace tarnwick::model
