/*
 * Remembers the results of committed transactions by operation id, so that a repeated one can be
 * answered with its earlier result. recordCommittedTransaction and committedTransactionResult both
 * take their ids from transactionOpIDs, which makes them agree on the keys, and one mutex guards
 * the map.
 */
#include "transaction/committed_ops.h"

#include "core/unicode.h"

namespace tarnwick::transaction {

std::optional<model::TransactionResult> CommittedOperationCache::Lookup(
    const std::vector<std::string>& op_ids) const {
  if (op_ids.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // Every id must be known: after a and b were recorded, a with b hits, but a with c misses. The
  // last id's result is returned.
  for (const std::string& id : op_ids) {
    if (!results_.contains(id)) return std::nullopt;
  }
  return results_.at(op_ids.back());
}

void CommittedOperationCache::Record(const std::vector<std::string>& op_ids,
                                     const model::TransactionResult& result) {
  if (op_ids.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& id : op_ids) results_[id] = result;
  if (results_.size() > kMaxIDs) {
    // Past the limit everything older is forgotten at once, and only the transaction just recorded
    // is kept.
    results_.clear();
    for (const std::string& id : op_ids) results_[id] = result;
  }
}

std::size_t CommittedOperationCache::Size() const {
  std::lock_guard lock(mu_);
  return results_.size();
}

void CommittedOperationCache::Clear() {
  std::lock_guard lock(mu_);
  results_.clear();
}

CommittedOperationCache& CommittedOperations() {
  static auto* cache = new CommittedOperationCache();
  return *cache;
}

// Blank ids are left out. If none remain, the list is empty, and Lookup finds nothing and Record
// stores nothing.
std::vector<std::string> transactionOpIDs(const model::Transaction& tx) {
  std::vector<std::string> ids;
  ids.reserve(tx.DoOperations.size());
  for (const model::Operation& op : tx.DoOperations) {
    std::string_view id = core::TrimSpace(op.OpID);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

std::optional<model::TransactionResult> committedTransactionResult(const model::Transaction& tx) {
  return CommittedOperations().Lookup(transactionOpIDs(tx));
}

void recordCommittedTransaction(const model::TransactionResult& result,
                                const model::Transaction& tx) {
  CommittedOperations().Record(transactionOpIDs(tx), result);
}

}  // namespace tarnwick::transaction
