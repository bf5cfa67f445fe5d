#include "filesys/document_hooks.h"

#include <mutex>
#include <shared_mutex>

#include "core/lock_order.h"

namespace tarnwick::filesys {

namespace {

// g_hooks_mu guards the three slots. Hooks are called after it is released, so saves on
// several threads may run hooks at the same time.
core::RankedSharedMutex<core::LockRank::kDocumentHooks> g_hooks_mu;
DocumentWriteHook g_write_hook;
DocumentDeleteHook g_delete_hook;
DocumentChangesHook g_changes_hook;

}  // namespace

void SetDocumentIndexHooks(DocumentWriteHook on_write, DocumentDeleteHook on_delete,
                           DocumentChangesHook on_changes) {
  std::unique_lock lock(g_hooks_mu);
  g_write_hook = std::move(on_write);
  g_delete_hook = std::move(on_delete);
  g_changes_hook = std::move(on_changes);
}

void notifyDocumentWritten(const model::Block& doc) {
  DocumentWriteHook hook;
  {
    std::shared_lock lock(g_hooks_mu);
    hook = g_write_hook;
  }
  if (hook) (void)hook(doc);
}

void notifyDocumentWritten(const model::Block& doc, const DocumentChangeSet& changes) {
  DocumentChangesHook hook;
  {
    std::shared_lock lock(g_hooks_mu);
    hook = g_changes_hook;
  }
  if (!hook) return notifyDocumentWritten(doc);
  (void)hook(doc, changes);
}

void notifyDocumentDeleted(const std::string& id) {
  DocumentDeleteHook hook;
  {
    std::shared_lock lock(g_hooks_mu);
    hook = g_delete_hook;
  }
  if (hook) (void)hook(id);
}

}  // namespace tarnwick::filesys
