/*
 * Applies one operation to a document tree held in memory. applyOperation picks the applier by
 * action: insert, append and prepend share applyAdd, delete and move edit child lists, and the
 * remaining actions go to applyInPlaceAt with the block looked up by id. Blocks hold their
 * children by value, so a Block pointer into a list may go stale once that list gains or loses an
 * element; the code therefore looks up and checks first and edits last.
 */
#include "transaction/appliers.h"

#include <string_view>

#include "model/block_tree.h"
#include "model/property_buckets.h"

namespace tarnwick::transaction {

using model::Block;
using model::Operation;

namespace {

// The parent an insertion or a move names: the root for the document's own id.
Block* findParent(Block& doc, const Operation& op) {
  if (op.ParentID == doc.ID) return &doc;
  return model::FindBlockByID(doc, op.ParentID);
}

Block newBlockFor(const Operation& op) {
  if (op.Block) return *op.Block;  // as sent, with its own id and subtree
  Block b;
  b.ID = op.ID;
  b.Type = "paragraph";
  b.Properties = model::EmptyProperties();
  return b;
}

enum class Place { kAfterPrevious, kLast, kFirst };

// An id the document already holds is a success that changes nothing, so repeating the operation
// adds no second copy. An unknown parent fails before anything is touched.
bool applyAdd(Block& doc, const Operation& op, Place place) {
  if (!op.ID.empty() && model::FindBlockByID(doc, op.ID)) return true;
  Block* parent = findParent(doc, op);
  if (!parent) return false;
  Block b = newBlockFor(op);
  model::NormalizePropertyBuckets(&b);
  auto& kids = parent->Children;
  // The parent has a child list from here on; updateBlock would ignore the children of a source
  // block with this flag set.
  parent->ChildrenAbsent = false;
  switch (place) {
    case Place::kLast:
      kids.push_back(std::move(b));
      break;
    case Place::kFirst:
      kids.insert(kids.begin(), std::move(b));
      break;
    case Place::kAfterPrevious: {
      // Starts at the front, so an empty or unknown PreviousID puts the block first. With children
      // a, b, c and PreviousID b it lands between b and c.
      auto at = kids.begin();
      if (!op.PreviousID.empty()) {
        for (auto it = kids.begin(); it != kids.end(); ++it) {
          if (it->ID == op.PreviousID) {
            at = it + 1;
            break;
          }
        }
      }
      kids.insert(at, std::move(b));
      break;
    }
  }
  return true;
}

}  // namespace

bool applyInsert(Block& doc, const Operation& op) { return applyAdd(doc, op, Place::kAfterPrevious); }
bool applyAppend(Block& doc, const Operation& op) { return applyAdd(doc, op, Place::kLast); }
bool applyPrepend(Block& doc, const Operation& op) { return applyAdd(doc, op, Place::kFirst); }

namespace {

// The appliers of the operations that change one block where it stands, given that block
// (null when the document does not hold it).
bool updateBlock(Block& doc, Block* target, const Operation& op) {
  // The root keeps its type and fields; its properties change through set_attrs.
  if (!target || target == &doc || !op.Block) return false;
  const Block& src = *op.Block;
  // These four are overwritten even with empty values, while the fields below change only when the
  // source carries them. The target's ID stays.
  target->Content = src.Content;
  target->Type = src.Type;
  target->Subtype = src.Subtype;
  target->Markdown = src.Markdown;
  if (!src.Attrs.is_null()) target->Attrs = src.Attrs;
  // When buckets come without Properties, the old Properties are reset so that they do not linger
  // beside the new buckets. Buckets that were not sent keep their values.
  const bool has_bucket = !src.SystemProps.is_null() || !src.UserProps.is_null() ||
                          !src.ComputedProps.is_null() || !src.RelationProps.is_null();
  if (!src.Properties.is_null()) {
    target->Properties = src.Properties;
  } else if (has_bucket) {
    target->Properties = model::EmptyProperties();
  }
  if (!src.SystemProps.is_null()) target->SystemProps = src.SystemProps;
  if (!src.UserProps.is_null()) target->UserProps = src.UserProps;
  if (!src.ComputedProps.is_null()) target->ComputedProps = src.ComputedProps;
  if (!src.RelationProps.is_null()) target->RelationProps = src.RelationProps;
  // A list that is present but empty removes all children; only an absent one leaves them alone.
  if (!src.ChildrenAbsent) {
    target->Children = src.Children;
    target->ChildrenAbsent = false;
  }
  if (!src.ChildrenIDs.empty()) target->ChildrenIDs = src.ChildrenIDs;
  model::NormalizePropertyBuckets(target);
  return true;
}

}  // namespace

// The block goes with its whole subtree. An id the document does not hold is a failure.
bool applyDelete(Block& doc, const Operation& op) {
  if (op.ID == doc.ID) return false;
  Block* parent = model::FindParentBlock(doc, op.ID);
  if (!parent) return false;
  auto& kids = parent->Children;
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if (it->ID == op.ID) {
      kids.erase(it);
      return true;
    }
  }
  return false;
}

bool applyMove(Block& doc, const Operation& op) {
  Block* target = model::FindBlockByID(doc, op.ID);
  if (!target) return false;
  Block* old_parent = model::FindParentBlock(doc, op.ID);
  if (!old_parent) return false;  // the root cannot move
  Block* new_parent = findParent(doc, op);
  if (!new_parent) return false;
  // A block cannot move into itself or below itself: the document would lose it.
  if (new_parent == target || model::FindBlockByID(*target, op.ParentID)) return false;

  auto& old_kids = old_parent->Children;
  std::size_t i = 0;
  while (i < old_kids.size() && old_kids[i].ID != op.ID) ++i;
  if (i == old_kids.size()) return false;

  // The position is counted before the block is taken out; without a PreviousID it is 0, the
  // front. Unlike in applyAdd, an unknown PreviousID fails.
  std::size_t j = 0;
  if (!op.PreviousID.empty()) {
    const auto& new_kids = new_parent->Children;
    std::size_t k = 0;
    while (k < new_kids.size() && new_kids[k].ID != op.PreviousID) ++k;
    if (k == new_kids.size()) return false;  // nothing has changed yet
    j = k + 1;
  }

  const bool same_parent = old_parent == new_parent;
  Block moved = std::move(old_kids[i]);
  old_kids.erase(old_kids.begin() + static_cast<std::ptrdiff_t>(i));
  // The erase shifted the old parent's children, so a new parent found among them moved
  // in memory: look it up again (it is not inside the moved subtree).
  if (!same_parent) new_parent = findParent(doc, op);
  if (!new_parent) return false;
  // Taking the block out moved later siblings down by one. In a, b, c, moving a after c gives i =
  // 0 and j = 3, then j = 2 in b, c, and the result is b, c, a. Moving c after a has i = 2 and j =
  // 1 and needs no correction.
  if (same_parent && i < j) --j;
  auto& new_kids = new_parent->Children;
  if (j > new_kids.size()) j = new_kids.size();
  new_parent->ChildrenAbsent = false;
  new_kids.insert(new_kids.begin() + static_cast<std::ptrdiff_t>(j), std::move(moved));
  return true;
}

namespace {

bool setAttrs(Block* target, const Operation& op) {
  if (!target) return false;
  if (op.Attrs.is_object()) {
    for (const auto& [key, value] : op.Attrs.items()) {
      model::SetBlockPropertyBucketValue(target, key, value);
    }
  }
  return true;
}

bool deleteAttrs(Block* target, const Operation& op) {
  if (!target) return false;
  // Only the keys matter here; the values are ignored. Attrs that are not an object change nothing
  // and still succeed, as in setAttrs.
  if (op.Attrs.is_object()) {
    for (const auto& [key, value] : op.Attrs.items()) {
      model::DeleteBlockPropertyBucketValue(target, key);
    }
  }
  return true;
}

bool setCollapsed(Block* target, bool collapsed) {
  if (!target) return false;
  // Unfolding stores false and does not remove the key.
  model::SetBlockPropertyBucketValue(target, "is_collapsed", core::Json(collapsed));
  return true;
}

}  // namespace

// `target` must point into `doc` itself, not to a copy: updateBlock recognises the root by its
// address. Update refuses the root, while the attribute and fold actions accept it.
bool applyInPlaceAt(Block& doc, Block* target, const Operation& op) {
  const std::string& a = op.Action;
  if (a == "update") return updateBlock(doc, target, op);
  if (a == "set_attrs") return setAttrs(target, op);
  if (a == "delete_attrs") return deleteAttrs(target, op);
  if (a == "fold") return setCollapsed(target, true);
  if (a == "unfold") return setCollapsed(target, false);
  return false;
}

bool applyOperation(Block& doc, const Operation& op) {
  const std::string& a = op.Action;
  if (a == "insert") return applyInsert(doc, op);
  if (a == "append") return applyAppend(doc, op);
  if (a == "prepend") return applyPrepend(doc, op);
  if (a == "delete") return applyDelete(doc, op);
  if (a == "move") return applyMove(doc, op);
  return applyInPlaceAt(doc, model::FindBlockByID(doc, op.ID), op);
}

}  // namespace tarnwick::transaction
