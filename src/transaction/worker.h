// The single transaction worker. Every block edit of the workspace passes through one
// bounded queue to one thread, which performs the transactions one at a time in queue
// order under revision checks, writes each changed document through the per-block store
// and answers every sender with a TransactionResult.
//
// The worker holds the write lock of every document of a transaction (filesys
// document_lock.h) from its read through its write and any write-back, so a whole save
// outside the worker cannot slip in between. A sender must therefore never hold a
// document's write lock while it waits for a transaction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/transaction.h"

namespace tarnwick::transaction {

inline constexpr std::size_t kQueueCapacity = 100;
// Above this many waiting jobs a submission logs a warning (and is still queued).
inline constexpr std::size_t kQueueBackpressureDepth = 50;
// How long a sender waits for a free slot.
inline constexpr std::chrono::seconds kEnqueueTimeout{2};

// Starts the worker thread; does nothing while it runs.
void StartWorker();
// Lets the worker perform every job queued so far and end; true when it ended before the
// deadline. Jobs queued afterwards wait for the next StartWorker. For shutdown and tests.
bool StopWorker(std::chrono::steady_clock::time_point deadline);

// Queues the transaction and waits for its result. Every failure comes back as a result
// with OK false: "transaction queue is full" when no slot frees within kEnqueueTimeout,
// the context's error text when the context ends first. A job once queued is performed
// even when the sender stops waiting.
model::TransactionResult EnqueueTransactionWithContext(const core::Context& ctx,
                                                       model::Transaction tx);

// Jobs waiting in the queue, and its size (100).
std::size_t QueueDepth();
std::size_t QueueCapacity();

// --- the worker's steps, exposed for tests ---------------------------------------------

// One transaction: replay, validation, document set, checks, apply, write (with the
// write-back of earlier documents when a later write fails), cache. Runs on the worker
// thread; tests call it directly. Completes the operations in place.
model::TransactionResult performTransaction(const core::Context& ctx, model::Transaction& tx);
// The revision in decimal when above 0, else the "updated" property when it is text,
// else empty.
std::string documentVersion(const model::Block& doc);
// The first operation base revision above 0 aimed at this document (or at none), else a
// "baseVersions" text for it that begins with a decimal integer above 0.
std::optional<int64_t> expectedBaseRevision(std::string_view doc_id, const model::Transaction& tx);
// Raises the document's revision by one and each named block's once per operation, then
// normalises without stamping "updated". A revision at the 64-bit limit (also of a block
// the operations deleted from `before`) fails with "revision overflow: doc=%s block=%s".
// With `edited` (an edit in place, see filesys::InPlaceEdit: the paths of every block the
// operations name that `doc` holds) only the root and the blocks at those paths are
// normalised, and the named blocks are found there rather than by walking the tree. `new_ids`, when given, hears whether the whole
// normalisation gave any block a fresh id.
core::Status bumpDocumentRevision(const model::Block& before, model::Block& doc,
                                  const std::vector<model::Operation>& ops,
                                  const std::vector<model::BlockPath>* edited = nullptr,
                                  bool* new_ids = nullptr);
// Off: every transaction copies, compares and normalises whole documents, as edits in
// place must match. Tests only.
void SetInPlaceEditsForTest(bool on);

}  // namespace tarnwick::transaction
