/*
 * Finds the document that holds a block, using two maps that mirror each other: block to document,
 * and document to its blocks. Public methods take mu_ once and leave the edits to the Locked
 * helpers, which keep both maps in step. findDocForBlock asks the index, checks the answer against
 * the stored document and, if that fails, walks all documents and indexes the one that matches.
 * Documents are read without holding the lock.
 */
#include "transaction/block_doc_index.h"

#include <mutex>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "model/block_tree.h"
#include "model/transaction.h"

namespace tarnwick::transaction {

using model::Block;

namespace {

// Pre-order ids of the tree; a block with an empty id is skipped with its subtree.
void collectIDs(const Block& b, std::vector<std::string>& out) {
  if (b.ID.empty()) return;
  out.push_back(b.ID);
  for (const Block& c : b.Children) collectIDs(c, out);
}

}  // namespace

std::optional<std::string> BlockDocIndex::Lookup(std::string_view block_id) const {
  std::shared_lock lock(mu_);
  auto it = doc_of_.find(std::string(block_id));
  if (it == doc_of_.end()) return std::nullopt;
  return it->second;
}

// Another thread may have indexed the block under a different document since the caller's Lookup;
// comparing the document keeps that newer entry.
void BlockDocIndex::DropIfNames(std::string_view block_id, std::string_view doc_id) {
  std::unique_lock lock(mu_);
  auto it = doc_of_.find(std::string(block_id));
  if (it != doc_of_.end() && it->second == doc_id) eraseLocked(it->first);
}

void BlockDocIndex::IndexDocument(const Block& doc) {
  if (doc.ID.empty()) return;
  // The tree is walked before the lock is taken, to hold it for less time.
  std::vector<std::string> ids;
  collectIDs(doc, ids);
  std::unique_lock lock(mu_);
  if (auto old = blocks_of_.find(doc.ID); old != blocks_of_.end()) {
    // eraseLocked would change the very set this loop walks, so the entries are erased directly.
    // If the document had blocks a and b and now has a and c, b disappears here and c is added
    // below.
    for (const std::string& id : old->second) doc_of_.erase(id);
    blocks_of_.erase(old);
  }
  for (const std::string& id : ids) setLocked(id, doc.ID);
}

void BlockDocIndex::UpdateForOperations(const Block* before, const Block& after,
                                        const std::vector<model::Operation>& ops) {
  if (after.ID.empty()) return;
  std::unique_lock lock(mu_);
  setLocked(after.ID, after.ID);
  for (const model::Operation& op : ops) {
    const std::string& id = op.ID.empty() ? op.TargetID : op.ID;
    if (op.Action == "delete") {
      if (id.empty()) continue;
      // The deleted subtree is only in the tree from before the transaction; its descendants'
      // entries can be found nowhere else.
      const Block* gone = before ? model::FindBlockByID(*before, id) : nullptr;
      if (gone) {
        deleteBlockSubtreeIndexLocked(*gone);
      } else {
        // Without that tree only the named id is dropped; entries of its descendants stay until a
        // lookup finds them wrong.
        eraseLocked(id);
      }
      continue;
    }
    if (!model::IsOperationAction(op.Action)) continue;
    if (op.Block) {
      indexBlockSubtreeLocked(after.ID, *op.Block);
    } else if (!id.empty()) {
      setLocked(id, after.ID);
    }
  }
}

std::size_t BlockDocIndex::Size() const {
  std::shared_lock lock(mu_);
  return doc_of_.size();
}

void BlockDocIndex::Clear() {
  std::unique_lock lock(mu_);
  doc_of_.clear();
  blocks_of_.clear();
}

void BlockDocIndex::indexBlockSubtreeLocked(const std::string& doc_id, const Block& b) {
  if (b.ID.empty()) return;
  setLocked(b.ID, doc_id);
  for (const Block& c : b.Children) indexBlockSubtreeLocked(doc_id, c);
}

void BlockDocIndex::deleteBlockSubtreeIndexLocked(const Block& b) {
  if (b.ID.empty()) return;
  eraseLocked(b.ID);
  for (const Block& c : b.Children) deleteBlockSubtreeIndexLocked(c);
}

void BlockDocIndex::setLocked(const std::string& block_id, const std::string& doc_id) {
  // try_emplace leaves an existing entry as it is, so a block that changes documents must first
  // leave the old document's set. Sets that become empty are removed.
  auto [it, inserted] = doc_of_.try_emplace(block_id, doc_id);
  if (!inserted) {
    if (it->second == doc_id) return;
    if (auto old = blocks_of_.find(it->second); old != blocks_of_.end()) {
      old->second.erase(block_id);
      if (old->second.empty()) blocks_of_.erase(old);
    }
    it->second = doc_id;
  }
  blocks_of_[doc_id].insert(block_id);
}

void BlockDocIndex::eraseLocked(const std::string& block_id) {
  auto it = doc_of_.find(block_id);
  if (it == doc_of_.end()) return;
  if (auto old = blocks_of_.find(it->second); old != blocks_of_.end()) {
    old->second.erase(block_id);
    if (old->second.empty()) blocks_of_.erase(old);
  }
  // This comes last: `it` names the document whose set is edited above, and DropIfNames passes the
  // map's own key as block_id, which dies with the entry.
  doc_of_.erase(it);
}

BlockDocIndex& BlockDocuments() {
  // Allocated and not deleted, so the index stays usable while other static objects are destroyed
  // at exit.
  static auto* index = new BlockDocIndex();
  return *index;
}

std::optional<Block> findDocForBlock(std::string_view raw_id) {
  const std::string id(core::TrimSpace(raw_id));
  if (id.empty()) return std::nullopt;
  if (auto doc_id = BlockDocuments().Lookup(id)) {
    // Verified outside the lock: a save that bypassed the index may have moved the block.
    auto doc = filesys::ReadDocument(*doc_id);
    if (doc && model::FindBlockByID(*doc, id)) return std::move(*doc);
    BlockDocuments().DropIfNames(id, *doc_id);
  }
  for (const std::string& doc_id : listAllDocIDs()) {
    auto doc = filesys::ReadDocument(doc_id);
    if (!doc || !model::FindBlockByID(*doc, id)) continue;
    // The whole document is indexed, so lookups of its other blocks can hit next time.
    BlockDocuments().IndexDocument(*doc);
    return std::move(*doc);
  }
  return std::nullopt;
}

void indexDocumentBlocks(const Block& doc) { BlockDocuments().IndexDocument(doc); }

void updateBlockDocIndexForOperations(const Block* before, const Block& after,
                                      const std::vector<model::Operation>& ops) {
  BlockDocuments().UpdateForOperations(before, after, ops);
}

std::vector<std::string> listAllDocIDs() {
  std::vector<std::string> ids;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) ids.push_back(s.ID);
  return ids;
}

}  // namespace tarnwick::transaction
