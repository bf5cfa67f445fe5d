// The document hooks let the workspace index follow every save and delete without the
// store knowing the index. The store calls them synchronously on the saving or deleting
// thread; their errors are dropped, so a failing re-index never fails a save.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "model/block.h"

namespace tarnwick::filesys {

// What a block transaction changed in one document: the document as it was before, and
// the ids of every block the transaction added, removed or changed (the ancestors of a
// change included). Both point at the writer's values and live only for the call.
struct DocumentChangeSet {
  const model::Block* before = nullptr;
  const std::vector<std::string>* changed_ids = nullptr;
  // True when the writer found, walking both trees side by side, the same ids in the same
  // places under the same parents: nothing was inserted, removed or moved, so every block
  // keeps its place and the document holds exactly the ids of `before`.
  bool same_shape = false;
  // The document's blocks by id, at least every one `changed_ids` names that the document
  // holds (the document block itself is not among them); null when the writer has none.
  using Blocks = std::unordered_map<std::string, const model::Block*>;
  const Blocks* blocks = nullptr;
};

using DocumentWriteHook = std::function<core::Status(const model::Block& doc)>;
using DocumentDeleteHook = std::function<core::Status(const std::string& id)>;
// Takes a block transaction's write instead of the write hook when it is set.
using DocumentChangesHook =
    std::function<core::Status(const model::Block& doc, const DocumentChangeSet& changes)>;

// Replaces every slot; empty functions clear them.
void SetDocumentIndexHooks(DocumentWriteHook on_write, DocumentDeleteHook on_delete,
                           DocumentChangesHook on_changes = nullptr);

// Run the hook, when one is set, after releasing the slot lock.
void notifyDocumentWritten(const model::Block& doc);
// A block transaction's write: the changes hook when set, else the write hook.
void notifyDocumentWritten(const model::Block& doc, const DocumentChangeSet& changes);
void notifyDocumentDeleted(const std::string& id);

}  // namespace tarnwick::filesys
