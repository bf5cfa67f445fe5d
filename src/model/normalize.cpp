#include "model/normalize.h"

#include <string>
#include <unordered_set>

#include <fmt/core.h>

#include "core/time_format.h"
#include "model/ids.h"
#include "model/property_buckets.h"

namespace tarnwick::model {

namespace {

// EnsureUniqueBlockIDs, answering how many blocks got a fresh id (and whether anything
// changed in `changed_out`).
std::size_t uniqueBlockIDs(Block* root, bool* changed_out = nullptr);

// Returns how many blocks got a fresh id.
std::size_t normalizeDocument(Block* doc, bool stamp) {
  if (!doc || doc->Type != "doc") return 0;
  std::size_t fresh = 0;
  if (doc->Children.empty()) {
    ++fresh;
    Block paragraph;
    paragraph.ID = GenerateID();
    paragraph.Type = "paragraph";
    paragraph.Properties = EmptyProperties();
    doc->Children.push_back(std::move(paragraph));
    doc->ChildrenAbsent = false;
  }
  if (!doc->Properties.is_object()) doc->Properties = EmptyProperties();
  NormalizePropertyBuckets(doc);
  if (doc->Revision < 1) doc->Revision = 1;
  doc->DocID = doc->ID;
  if (stamp) {
    const std::string now = core::FormatRFC3339Nano(core::Now());
    doc->Properties["updated"] = now;
    if (!doc->SystemProps.is_object()) doc->SystemProps = EmptyProperties();
    doc->SystemProps["updated"] = now;
  }
  fresh += uniqueBlockIDs(doc);
  NormalizeBlockStorageFields(doc, doc->ID, "", 0);
  return fresh;
}

// What EnsureUniqueBlockIDs does to a block besides its id.
bool presentMapsAndChildren(Block& b) {
  bool changed = false;
  if (!b.Properties.is_object()) {
    b.Properties = EmptyProperties();
    changed = true;
  }
  if (b.ChildrenAbsent) {
    b.ChildrenAbsent = false;
    changed = true;
  }
  return changed;
}

void presentMapsAndChildrenBelow(Block& b) {
  for (Block& c : b.Children) {
    presentMapsAndChildren(c);
    presentMapsAndChildrenBelow(c);
  }
}

// NormalizeBlockStorageFields for the block alone, not its children.
void ownStorageFields(Block& b, std::string_view doc_id, std::string_view parent_id, int index) {
  // Written only where they differ: a loaded document is mostly normal already, and
  // rebuilding every id list would cost an allocation per block.
  if (b.DocID != doc_id) b.DocID = doc_id;
  if (b.ParentID != parent_id) b.ParentID = parent_id;
  if (b.OrderKey.empty()) b.OrderKey = fmt::format("{:08d}", index);
  if (b.Revision < 1) b.Revision = 1;
  bool ids_current = b.ChildrenIDs.size() == b.Children.size();
  for (std::size_t i = 0; ids_current && i < b.Children.size(); ++i) {
    ids_current = b.ChildrenIDs[i] == b.Children[i].ID;
  }
  if (!ids_current) {
    b.ChildrenIDs.clear();
    b.ChildrenIDs.reserve(b.Children.size());
    for (const Block& c : b.Children) b.ChildrenIDs.push_back(c.ID);
  }
  if (b.Type == "doc" && b.RootBlockIDs != b.ChildrenIDs) b.RootBlockIDs = b.ChildrenIDs;
}

// Pre-order walk of the descendants for EnsureUniqueBlockIDs.
// The set holds views of the ids of blocks already walked; none of them changes or moves
// during the walk.
void uniqueDescendants(Block& b, std::unordered_set<std::string_view>& seen, bool& changed,
                       std::size_t& fresh) {
  for (Block& c : b.Children) {
    if (c.ID.empty() || seen.contains(c.ID)) {
      std::string id;
      do {
        id = GenerateID();
      } while (seen.contains(id));
      c.ID = std::move(id);
      changed = true;
      ++fresh;
    }
    seen.insert(c.ID);
    if (presentMapsAndChildren(c)) changed = true;
    uniqueDescendants(c, seen, changed, fresh);
  }
}

std::size_t uniqueBlockIDs(Block* root, bool* changed_out) {
  bool changed = false;
  std::size_t fresh = 0;
  std::unordered_set<std::string_view> seen;
  if (root->ID.empty()) {
    root->ID = GenerateID();
    changed = true;
    ++fresh;
  }
  seen.insert(root->ID);
  if (presentMapsAndChildren(*root)) changed = true;
  uniqueDescendants(*root, seen, changed, fresh);
  if (changed_out) *changed_out = changed;
  return fresh;
}

}  // namespace

void NormalizeDocument(Block* doc) { normalizeDocument(doc, true); }

void NormalizeLoadedDocument(Block* doc, bool* new_ids) {
  const std::size_t fresh = normalizeDocument(doc, false);
  if (new_ids) *new_ids = fresh > 0;
}

namespace {

// The steps of normalizeDocument in their order, each on the root, the blocks at `own`
// (alone) and the subtrees at `whole` only: the rest would come out as it is. False, with
// nothing changed, when a precondition it can check fails.
bool normalizeLocally(Block* doc, const std::vector<BlockPath>& own, const std::vector<BlockPath>& whole) {
  bool local = !doc->Children.empty() && !doc->ID.empty();
  for (const std::vector<BlockPath>* paths : {&own, &whole}) {
    for (std::size_t i = 0; local && i < paths->size(); ++i) {
      local = IsDescendantPath(*doc, (*paths)[i]) && !BlockAtPath(*doc, (*paths)[i]).ID.empty();
    }
  }
  if (!local) return false;
  if (!doc->Properties.is_object()) doc->Properties = EmptyProperties();
  NormalizeOwnPropertyBuckets(doc);
  for (const BlockPath& p : own) NormalizeOwnPropertyBuckets(&BlockAtPath(*doc, p));
  for (const BlockPath& p : whole) NormalizePropertyBuckets(&BlockAtPath(*doc, p));
  if (doc->Revision < 1) doc->Revision = 1;
  doc->DocID = doc->ID;
  presentMapsAndChildren(*doc);
  for (const BlockPath& p : own) presentMapsAndChildren(BlockAtPath(*doc, p));
  for (const BlockPath& p : whole) {
    Block& b = BlockAtPath(*doc, p);
    presentMapsAndChildren(b);
    presentMapsAndChildrenBelow(b);
  }
  ownStorageFields(*doc, doc->ID, "", 0);
  auto parent_id = [&](const BlockPath& p) -> const std::string& {
    return BlockAtPath(*doc, BlockPath(p.begin(), p.end() - 1)).ID;
  };
  for (const BlockPath& p : own) {
    ownStorageFields(BlockAtPath(*doc, p), doc->ID, parent_id(p), static_cast<int>(p.back()));
  }
  for (const BlockPath& p : whole) {
    NormalizeBlockStorageFields(&BlockAtPath(*doc, p), doc->ID, parent_id(p), static_cast<int>(p.back()));
  }
  return true;
}

}  // namespace

void NormalizeEditedBlocks(Block* doc, const std::vector<BlockPath>& edited) {
  if (!doc || doc->Type != "doc") return;
  if (!normalizeLocally(doc, {}, edited)) NormalizeLoadedDocument(doc);
}

bool NormalizeRestructuredBlocks(Block* doc, const std::vector<BlockPath>& own,
                                 const std::vector<BlockPath>& brought) {
  if (!doc) return false;
  if (doc->Type != "doc") return true;  // left alone, as NormalizeLoadedDocument leaves it
  return normalizeLocally(doc, own, brought);
}

void NormalizeBlockStorageFields(Block* b, std::string_view doc_id, std::string_view parent_id,
                                 int index) {
  if (!b) return;
  ownStorageFields(*b, doc_id, parent_id, index);
  for (std::size_t i = 0; i < b->Children.size(); ++i) {
    NormalizeBlockStorageFields(&b->Children[i], doc_id, b->ID, static_cast<int>(i));
  }
}

bool EnsureUniqueBlockIDs(Block* root) {
  if (!root) return false;
  bool changed = false;
  uniqueBlockIDs(root, &changed);
  return changed;
}

}  // namespace tarnwick::model
