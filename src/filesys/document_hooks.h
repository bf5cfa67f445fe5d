// The document hooks let the workspace index follow every save and delete without the
// store knowing the index. The store calls them synchronously on the saving or deleting
// thread; their errors are dropped, so a failing re-index never fails a save.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "model/block.h"

namespace tarnwick::filesys {

using DocumentWriteHook = std::function<core::Status(const model::Block& doc)>;
using DocumentDeleteHook = std::function<core::Status(const std::string& id)>;

// Replaces both slots; empty functions clear them.
void SetDocumentIndexHooks(DocumentWriteHook on_write, DocumentDeleteHook on_delete);

// Run the hook, when one is set, after releasing the slot lock.
void notifyDocumentWritten(const model::Block& doc);
void notifyDocumentDeleted(const std::string& id);

}  // namespace tarnwick::filesys
