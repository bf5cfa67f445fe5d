#include "api/documents/transactions.h"

#include "api/shell/workspace_events.h"
#include "model/transaction.h"
#include "transaction/worker.h"

namespace tarnwick::api {

void handleTransaction(http::Context& c) {
  auto body = c.BindJSON();
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().message));
    return;
  }
  auto tx = model::TransactionFromJSON(*body);
  if (!tx) {
    c.JSON(400, http::ErrorBody(tx.error().message));
    return;
  }
  // Waits on this request thread; a job once queued is performed even if the client
  // goes away meanwhile.
  const model::TransactionResult result =
      transaction::EnqueueTransactionWithContext(c.ctx, std::move(*tx));
  if (result.OK) {
    for (const auto& [doc_id, version] : result.AffectedDocs) publish("relation-updated", doc_id);
    c.JSON(200, model::TransactionResultToJSON(result));
    return;
  }
  c.JSON(result.Conflict ? 409 : result.Invalid ? 400 : result.NotFound ? 404 : 500,
         model::TransactionResultToJSON(result));
}

}  // namespace tarnwick::api
