// The queue in front of the worker, the committed-operation cache, and the worker itself:
// a full queue, a sender that stops waiting, and StartWorker called twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/context.h"
#include "filesys/document_lock.h"
#include "filesys/json_store.h"
#include "model/block_tree.h"
#include "transaction/committed_ops.h"
#include "transaction/transaction_queue.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using namespace std::chrono_literals;
using testutil::MakeDoc;
using testutil::Tx;

// Tests the queue, the result slot and the committed-operation cache on objects of their own, then
// the running worker through EnqueueTransactionWithContext. Except in the lock test, a WorkerGate
// holds the worker inside a write while std::async threads submit more transactions; the queue
// depth shows when they have arrived, and releasing the gate lets them run. Revisions trace what
// was performed: document D is saved at revision 1, and a successful fold or unfold raises it by
// one. Queue and worker are reached through free functions and outlive a test, so a job left
// behind would carry over into the next one.
std::shared_ptr<TransactionJob> Job() { return std::make_shared<TransactionJob>(); }

// With two slots, two pushes fill the queue. The three ways a further push can end are then tried
// on the full queue: timeout, ended context, freed slot.
TEST(TransactionQueueUnit, WaitsForASlotUntilTimeoutOrContextEnd) {
  TransactionQueue q(2);
  const auto bg = core::Context::Background();
  EXPECT_EQ(q.PushWithContext(bg, Job(), 10ms), TransactionQueue::PushOutcome::kQueued);
  EXPECT_EQ(q.PushWithContext(bg, Job(), 10ms), TransactionQueue::PushOutcome::kQueued);
  EXPECT_EQ(q.Depth(), 2u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PushWithContext(bg, Job(), 150ms), TransactionQueue::PushOutcome::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // An ended context answers at once, also before waiting.
  core::Context ctx = bg.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PushWithContext(ctx, Job(), 10s), TransactionQueue::PushOutcome::kContextDone);
  // The bound lies far below the push timeout of 10s, so only the cancel after 50ms can have ended
  // the wait, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread uses ctx by reference and must be joined before it is destroyed; destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  EXPECT_EQ(q.PushWithContext(ctx, Job(), 10s), TransactionQueue::PushOutcome::kContextDone);

  // A slot freed by the worker lets a waiting sender in, in order.
  auto third = Job();
  std::thread popper([&] {
    std::this_thread::sleep_for(50ms);
    q.Pop();
  });
  EXPECT_EQ(q.PushWithContext(bg, third, 10s), TransactionQueue::PushOutcome::kQueued);
  popper.join();
  // The popper took the first job and this call takes the second, so the next Pop has to return
  // the third if the order of arrival is kept.
  q.Pop();
  EXPECT_EQ(q.Pop(), third);
  EXPECT_EQ(q.Depth(), 0u);
}

// A wait that gives up after 50ms leaves the slot usable: a result put in later is still delivered
// to the next wait.
TEST(ResultSlotUnit, DeliversOneResultOrGivesUpWithTheContext) {
  ResultSlot slot;
  core::Context ctx = core::Context::Background().WithTimeout(50ms);
  EXPECT_FALSE(slot.WaitWithContext(ctx).has_value());
  model::TransactionResult r;
  r.OK = true;
  r.Version = 7;
  slot.Put(r);
  r.Version = 8;
  slot.Put(r);  // the slot keeps its first result
  auto got = slot.WaitWithContext(core::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Version, 7);
}

// A lookup succeeds only if every id is known, and it answers with the result of the last id
// listed, as the swapped pair "a", "c" shows: 2 one way, 1 the other.
TEST(CommittedOperationCacheUnit, AllIdsMustBeKnownAndThe4097thStartsAgain) {
  CommittedOperationCache cache;
  model::TransactionResult r1, r2;
  r1.OK = r2.OK = true;
  r1.Version = 1;
  r2.Version = 2;
  cache.Record({}, r1);
  EXPECT_EQ(cache.Size(), 0u);
  cache.Record({"a", "b"}, r1);
  cache.Record({"c"}, r2);
  EXPECT_EQ(cache.Lookup({"a", "c"})->Version, 2);
  EXPECT_EQ(cache.Lookup({"c", "a"})->Version, 1);
  EXPECT_FALSE(cache.Lookup({"a", "x"}));
  EXPECT_FALSE(cache.Lookup({}));

  // The ids a, b and c are already held, so 4093 fill ids bring the size to 4096. Reaching the
  // limit exactly drops nothing; only a record that would pass it empties the cache first.
  for (int i = 0; cache.Size() < CommittedOperationCache::kMaxIDs; ++i) {
    cache.Record({"fill-" + std::to_string(i)}, r1);
  }
  EXPECT_EQ(cache.Size(), 4096u);
  cache.Record({"last-1", "last-2"}, r2);  // 4098 ids: only these two stay
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Lookup({"a"}));
  EXPECT_EQ(cache.Lookup({"last-1", "last-2"})->Version, 2);
}

// Holds the worker inside a document write (the store's write hook runs on the worker
// thread) until released.
class WorkerGate {
 public:
  // The hook captures this, so it may stay installed only as long as the gate lives. It runs for
  // every document write, including one made on the test's own thread, which would then block
  // itself.
  WorkerGate() {
    filesys::SetDocumentIndexHooks(
        [this](const model::Block&) -> core::Status {
          // A promise can be set only once and a second set_value throws, so the flag lets just
          // the first write report its arrival.
          if (!entered_flag_.exchange(true)) entered_.set_value();
          // Waiting on a shared_future can be repeated. Once the gate is released, later writes
          // pass here without stopping.
          released_.wait();
          return {};
        },
        nullptr);
  }
  // Release does nothing the second time, so a test may already have called it. The hooks are then
  // cleared because they point into this object.
  ~WorkerGate() {
    Release();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
  }
  // Call this once per gate: get_future throws when it is called again on the same promise.
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  // Has to stay below release_, since members are initialized in the order of their declaration
  // and this one takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> entered_flag_{false};
  std::atomic<bool> released_flag_{false};
};

class WorkerTest : public testutil::DataDirTest {
 protected:
  // The worker is started only after the base fixture has set the fresh data directory. D is saved
  // before a test installs a gate, so this write is not held up, and its revision 1 is what the
  // first transaction of a test names as its base.
  void SetUp() override {
    DataDirTest::SetUp();
    StartWorker();
    StartWorker();  // idempotent
    Save(MakeDoc("D", {{"A"}, {"B"}}));
  }
  // Blocks until the result is there or the context ends, which is why tests call it through
  // std::async while the gate is closed.
  model::TransactionResult Submit(const std::string& json,
                                  const core::Context& ctx = core::Context::Background()) {
    return EnqueueTransactionWithContext(ctx, Tx(json));
  }
  // Polls for up to 5 seconds (500 times 10ms). The depth counts waiting jobs only, not the one
  // the worker has already taken.
  void WaitForDepth(std::size_t depth) {
    for (int i = 0; i < 500 && QueueDepth() != depth; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(QueueDepth(), depth);
  }
};

TEST_F(WorkerTest, AFullQueueRefusesAfterTwoSeconds) {
  EXPECT_EQ(QueueCapacity(), 100u);
  WorkerGate gate;
  auto busy = std::async(std::launch::async, [&] {
    return Submit(R"({"docId":"D","baseVersions":{"D":"1"},"doOperations":[{"opId":"q0","action":"fold","id":"A"}]})");
  });
  // Without this wait the first job could still occupy a slot, and the 100 jobs below would not
  // all fit.
  gate.WaitEntered();
  std::vector<std::future<model::TransactionResult>> waiting;
  for (int i = 0; i < 100; ++i) {
    // These transactions carry no operations, so they succeed although no document "nope" exists.
    waiting.push_back(std::async(std::launch::async, [&] { return Submit(R"({"docId":"nope"})"); }));
  }
  WaitForDepth(100);

  const auto start = std::chrono::steady_clock::now();
  model::TransactionResult full = Submit(R"({"docId":"nope"})");
  // The lower bound leaves 100ms of tolerance below the two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_FALSE(full.OK);
  EXPECT_FALSE(full.Conflict);
  EXPECT_EQ(full.Error, "transaction queue is full");

  gate.Release();
  EXPECT_TRUE(busy.get().OK);
  // Collecting all results first makes the depth check below independent of timing.
  for (auto& f : waiting) EXPECT_TRUE(f.get().OK);
  EXPECT_EQ(QueueDepth(), 0u);
}

TEST_F(WorkerTest, ASenderThatStopsWaitingStillHasItsJobPerformed) {
  WorkerGate gate;
  auto busy = std::async(std::launch::async, [&] {
    return Submit(R"({"docId":"D","baseVersions":{"D":"1"},"doOperations":[{"opId":"c0","action":"fold","id":"A"}]})");
  });
  gate.WaitEntered();

  // Names base version 2, the revision D reaches through the fold held at the gate, so it fits
  // only if it runs after that one.
  const std::string job =
      R"({"docId":"D","baseVersions":{"D":"2"},"doOperations":[{"opId":"c1","action":"fold","id":"B"}]})";
  core::Context ctx = core::Context::Background().WithCancel();
  auto gone = std::async(std::launch::async, [&] { return Submit(job, ctx); });
  // The cancel has to come after the job is queued; otherwise the job would be refused, as in the
  // second submit below.
  WaitForDepth(1);
  ctx.Cancel();
  model::TransactionResult r = gone.get();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "context canceled");

  // A context that ended before the job was queued: the job is not queued.
  model::TransactionResult never = Submit(job, ctx);
  EXPECT_EQ(never.Error, "context canceled");
  EXPECT_EQ(QueueDepth(), 1u);

  gate.Release();
  ASSERT_TRUE(busy.get().OK);
  // The sender has left and nobody receives this result, so the committed-operation cache is
  // polled until the job shows up there.
  for (int i = 0; i < 500 && !committedTransactionResult(Tx(job)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(committedTransactionResult(Tx(job)));
  EXPECT_EQ(Read("D").Revision, 3);
  // The resend is answered from the cache, not performed again.
  model::TransactionResult resent = Submit(job);
  EXPECT_TRUE(resent.OK) << resent.Error;
  // The answer repeats the revision of the first run; D stays at 3 although the job names base
  // version 2.
  EXPECT_EQ(resent.Revisions, (std::map<std::string, int64_t>{{"D", 3}}));
  EXPECT_EQ(Read("D").Revision, 3);
}

TEST_F(WorkerTest, TheWorkerReadsAndWritesUnderTheDocumentLock) {
  // A whole save outside the worker holds the document's lock ...
  filesys::DocumentWriteLock lock = filesys::LockDocumentForWrite("D");
  auto edit = std::async(std::launch::async, [&] {
    return Submit(R"({"docId":"D","baseVersions":{"D":"1"},"doOperations":[{"opId":"l1","action":"fold","id":"A"}]})");
  });
  // Still waiting after 200ms, the worker is held up by the lock and not by a gate, since this
  // test has none.
  EXPECT_EQ(edit.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(filesys::RenameDocument("D", "renamed"));
  lock.Unlock();
  // ... so the worker reads the document only afterwards, and neither change is lost.
  model::TransactionResult r = edit.get();
  ASSERT_TRUE(r.OK) << r.Error;
  // Makes the read below come from disk, so it proves that both changes were stored.
  filesys::DocumentCache().Clear();
  model::Block d = Read("D");
  EXPECT_EQ(d.Properties.value("title", ""), "renamed");
  EXPECT_EQ(model::FindBlockByID(d, "A")->Properties.value("is_collapsed", false), true);
}


// Shutdown: every job queued before the stop is performed, the worker then ends, and a
// job queued later waits for the next start.
TEST_F(WorkerTest, StopPerformsWhatWasQueuedAndEndsTheWorker) {
  WorkerGate gate;
  auto busy = std::async(std::launch::async, [&] {
    return Submit(R"({"docId":"D","baseVersions":{"D":"1"},"doOperations":[{"opId":"s0","action":"fold","id":"A"}]})");
  });
  gate.WaitEntered();
  auto queued = std::async(std::launch::async, [&] {
    return Submit(R"({"docId":"D","baseVersions":{"D":"2"},"doOperations":[{"opId":"s1","action":"fold","id":"B"}]})");
  });
  // Makes sure that s1 is in the queue before the stop is requested; the other way round it would
  // stay there for the next start.
  WaitForDepth(1);
  auto stopped = std::async(std::launch::async, [] {
    return StopWorker(std::chrono::steady_clock::now() + 10s);
  });
  WaitForDepth(2);  // the stop waits behind the queued job
  gate.Release();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(busy.get().OK);
  EXPECT_TRUE(queued.get().OK);
  EXPECT_EQ(Read("D").Revision, 3);

  const std::string late =
      R"({"docId":"D","baseVersions":{"D":"3"},"doOperations":[{"opId":"s2","action":"unfold","id":"A"}]})";
  // No worker is running, so only the context's 200ms end this wait. The job itself stays queued,
  // as the depth of 1 shows.
  EXPECT_EQ(Submit(late, core::Context::Background().WithTimeout(200ms)).Error,
            "context deadline exceeded");
  EXPECT_EQ(QueueDepth(), 1u);
  // Takes up the job left in the queue, which raises D from 3 to 4.
  StartWorker();
  for (int i = 0; i < 500 && !committedTransactionResult(Tx(late)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Read("D").Revision, 4);
}

}  // namespace
}  // namespace tarnwick::transaction
