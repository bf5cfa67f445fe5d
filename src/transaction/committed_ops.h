// The committed-operation cache: results of successful transactions by operation id, so
// that a retried transaction is answered without a second write. In memory only; a
// restart forgets it and earlier ids are performed again if resent.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/lock_order.h"
#include "model/transaction.h"

namespace tarnwick::transaction {

class CommittedOperationCache {
 public:
  static constexpr std::size_t kMaxIDs = 4096;

  CommittedOperationCache() = default;
  CommittedOperationCache(const CommittedOperationCache&) = delete;
  CommittedOperationCache& operator=(const CommittedOperationCache&) = delete;

  // The result stored under the last id when every id is present; none when any is
  // missing or the list is empty.
  std::optional<model::TransactionResult> Lookup(const std::vector<std::string>& op_ids) const;
  // Stores the result under every id. Past kMaxIDs ids the cache starts again with only
  // these ids. Nothing for an empty list.
  void Record(const std::vector<std::string>& op_ids, const model::TransactionResult& result);
  std::size_t Size() const;
  void Clear();

 private:
  mutable core::RankedMutex<core::LockRank::kCommittedOps> mu_;
  std::unordered_map<std::string, model::TransactionResult> results_;  // guarded by mu_
};

// The process-wide cache the worker uses.
CommittedOperationCache& CommittedOperations();

// Each operation's opId without surrounding blanks, in order, empty ones left out; only
// the operations to do count.
std::vector<std::string> transactionOpIDs(const model::Transaction& tx);
std::optional<model::TransactionResult> committedTransactionResult(const model::Transaction& tx);
void recordCommittedTransaction(const model::TransactionResult& result,
                                const model::Transaction& tx);

}  // namespace tarnwick::transaction
