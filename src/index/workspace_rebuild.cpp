#include "index/workspace_rebuild.h"

#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/document_index.h"
#include "index/workspace_index.h"
#include "observability/logger.h"

namespace tarnwick::index {

namespace {

// A batch ends at whichever comes first; the connection is held while a batch is written.
constexpr std::size_t kBatchDocuments = 256;
constexpr std::size_t kBatchBlocks = 50'000;

std::size_t countBlocks(const model::Block& doc) {
  std::size_t n = 0;
  std::vector<const model::Block*> stack{&doc};
  while (!stack.empty()) {
    const model::Block* b = stack.back();
    stack.pop_back();
    ++n;
    for (const model::Block& c : b->Children) stack.push_back(&c);
  }
  return n;
}

void logSkipped(const char* action, const std::string& id, const core::Error& err) {
  observability::Warn(core::Context::Background(), "index", action, "finish",
                      observability::FieldsWithError(
                          {{"resourceType", core::Json("note")}, {"resourceId", core::Json(id)}}, err),
                      "重建索引时跳过失败的文档");
}

core::Status exec(const IndexLease& lease, const char* sql) {
  return Guard([&]() -> core::Status {
    lease.db().exec(sql);
    return {};
  });
}

// Writes the batch in one transaction, each document under its own savepoint.
core::Status writeBatch(const std::vector<model::Block>& batch) {
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  for (const model::Block& doc : batch) {
    if (auto st = exec(*lease, "SAVEPOINT reindex_document"); !st) {
      dropIndexedStates(*lease);
      return st;
    }
    auto st = reindexDocumentTx(*lease, doc);
    if (!st) {
      auto undone = exec(*lease, "ROLLBACK TO reindex_document");
      forgetIndexedState(*lease, doc.ID);
      logSkipped("workspace_index.reindex_document", doc.ID, st.error());
      if (!undone) {
        dropIndexedStates(*lease);
        return undone;
      }
    }
    if (auto released = exec(*lease, "RELEASE reindex_document"); !released) {
      dropIndexedStates(*lease);
      return released;
    }
  }
  if (auto st = tx->Commit(); !st) {
    dropIndexedStates(*lease);
    return st;
  }
  commitIndexedStates(*lease);
  return {};
}

}  // namespace

core::Status ReindexWorkspaceRelations() {
  if (!IndexOpen()) return core::Fail(notInitialized());
  std::set<std::string> active;
  std::vector<model::Block> batch;
  std::size_t batch_blocks = 0;
  // Documents are read before the connection is taken: reading takes document locks that a
  // transaction's writer may hold while it waits for the index.
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    const std::string id(core::TrimSpace(s.ID));
    if (id.empty()) continue;
    active.insert(id);
    auto doc = filesys::ReadDocument(id);
    if (!doc) continue;  // unreadable: its rows stay, and it is not retired
    batch_blocks += countBlocks(*doc);
    batch.push_back(std::move(*doc));
    if (batch.size() >= kBatchDocuments || batch_blocks >= kBatchBlocks) {
      if (auto st = writeBatch(batch); !st) return st;
      batch.clear();
      batch_blocks = 0;
    }
  }
  if (!batch.empty()) {
    if (auto st = writeBatch(batch); !st) return st;
  }
  if (auto st = markDocumentsOutsideActiveSetDeleted(active); !st) {
    logSkipped("workspace_index.retire_document", "", st.error());
  }
  return ClearLegacyNoteMindmapRelations();
}

}  // namespace tarnwick::index
