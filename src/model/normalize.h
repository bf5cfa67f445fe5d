// The normalisation every document passes through when it is loaded, written or changed
// by a transaction. It establishes, for a block of type "doc":
// - the root has at least one child, a non-empty id, DocID equal to its id, no parent,
//   and RootBlockIDs equal to its ChildrenIDs;
// - every block has a unique non-empty id, DocID equal to the root id, ParentID equal to
//   its parent's id, an order key, a revision of at least 1, present property maps with
//   "properties" equal to the merge of its buckets, a present children list, and
//   ChildrenIDs listing its children in order.
#pragma once

#include <string_view>

#include <vector>

#include "model/block.h"
#include "model/block_tree.h"

namespace tarnwick::model {

// Normalises and stamps "updated" (properties and system bucket) with the current local
// time. Blocks whose type is not "doc" are left alone.
void NormalizeDocument(Block* doc);
// The same steps without stamping "updated". `new_ids`, when given, is set to whether
// any block got a fresh id (a missing or repeated one, or the paragraph an empty
// document receives).
void NormalizeLoadedDocument(Block* doc, bool* new_ids = nullptr);

// NormalizeLoadedDocument for a document edited in place: every block outside the
// subtrees at `edited` is normal already, and the edits changed no id, no block's place
// and no children list. Only the root and those subtrees are normalised then, with the
// result NormalizeLoadedDocument would give. Where a precondition it can check fails (an
// empty id or children list, a path that leads nowhere) it normalises the whole document.
void NormalizeEditedBlocks(Block* doc, const std::vector<BlockPath>& edited);

// NormalizeLoadedDocument for a document whose structure the edits changed: every block
// but the root, the blocks at `own` and the subtrees at `brought` is normal already and
// holds the children it held, ids are unique and none is empty, and the root keeps a
// child. Only those blocks (at `own` without their children) are normalised then, with
// the result NormalizeLoadedDocument would give. False, with nothing changed, when a
// precondition it can check fails (an empty id or children list, a path that leads
// nowhere): the caller normalises the whole document.
bool NormalizeRestructuredBlocks(Block* doc, const std::vector<BlockPath>& own,
                                 const std::vector<BlockPath>& brought);

// Fills DocID, ParentID, a missing order key ("%08d" of the index), a revision of at
// least 1 and ChildrenIDs, for the block and its subtree.
void NormalizeBlockStorageFields(Block* b, std::string_view doc_id, std::string_view parent_id,
                                 int index);
// Gives fresh ids to blocks whose id is empty or already used earlier in pre-order, and
// makes absent property maps and children lists present. True when anything changed.
bool EnsureUniqueBlockIDs(Block* root);

}  // namespace tarnwick::model
