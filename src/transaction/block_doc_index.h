// The block-to-document index: a process-wide, in-memory map from block id to the id of
// the document holding the block, so that a transaction naming only blocks finds its
// documents. It is only a hint: every hit is verified by reading the document, a wrong
// entry is dropped, and a miss is resolved by reading the documents one by one.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/lock_order.h"
#include "model/block.h"
#include "model/operation.h"

namespace tarnwick::transaction {

class BlockDocIndex {
 public:
  BlockDocIndex() = default;
  BlockDocIndex(const BlockDocIndex&) = delete;
  BlockDocIndex& operator=(const BlockDocIndex&) = delete;

  std::optional<std::string> Lookup(std::string_view block_id) const;
  // Removes the entry when it still names `doc_id`.
  void DropIfNames(std::string_view block_id, std::string_view doc_id);
  // Replaces every entry of the document with the ids of its current tree.
  void IndexDocument(const model::Block& doc);
  // Brings the entries up to date after a transaction wrote `after`.
  void UpdateForOperations(const model::Block* before, const model::Block& after,
                           const std::vector<model::Operation>& ops);
  std::size_t Size() const;
  void Clear();

 private:
  // Both take the caller's write lock on mu_.
  void indexBlockSubtreeLocked(const std::string& doc_id, const model::Block& b);
  void deleteBlockSubtreeIndexLocked(const model::Block& b);
  void setLocked(const std::string& block_id, const std::string& doc_id);
  void eraseLocked(const std::string& block_id);

  mutable core::RankedSharedMutex<core::LockRank::kBlockDocIndex> mu_;
  // Guarded by mu_: block id -> document id, and its inverse, so that replacing one
  // document's entries does not walk the whole map.
  std::unordered_map<std::string, std::string> doc_of_;
  std::unordered_map<std::string, std::unordered_set<std::string>> blocks_of_;
};

// The process-wide index the worker keeps.
BlockDocIndex& BlockDocuments();

// The document (read through ReadDocument) that holds a block with this id, or none.
std::optional<model::Block> findDocForBlock(std::string_view block_id);
void indexDocumentBlocks(const model::Block& doc);
void updateBlockDocIndexForOperations(const model::Block* before, const model::Block& after,
                                      const std::vector<model::Operation>& ops);
// The ids of all stored documents, in the order ListDocuments lists them.
std::vector<std::string> listAllDocIDs();

}  // namespace tarnwick::transaction
