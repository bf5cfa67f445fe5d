/*
 * Checks how cancellation and deadlines move through a tree of contexts. Each test derives
 * children from a background context, then cancels a node or lets its time run out, and looks at
 * Done(), Err() and the registered callbacks across the tree. Cancellation travels down to derived
 * contexts and leaves parents and siblings alone. Where a timer or a second thread does the
 * cancelling, elapsed time is bounded on both sides or from above, so a slow wake-up also fails.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithMeta(RequestMeta{.trace_id = "t1", .session_id = {}, .client_module = {}, .client_action = {}}).WithCancel();
  Context sibling = root.WithCancel();
  {
    Context dropped = child.WithCancel();  // destroyed before the cancel
  }
  std::atomic<int> fired{0};
  grandchild.OnCancel([&] { ++fired; });

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Meta().trace_id, "t1");
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Has(kCancelled));
  EXPECT_EQ(grandchild.Err()->message, "context canceled");

  child.Cancel(MakeError("second", "other"));  // idempotent: first reason stays
  EXPECT_EQ(child.Err()->message, "context canceled");
  EXPECT_EQ(fired.load(), 1);

  // A child of a cancelled context starts cancelled.
  Context late = child.WithTimeout(1h);
  // An hour cannot have passed, so both the state and the kCancelled code come from the parent
  // rather than from the new deadline.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Err()->Has(kCancelled));
}

TEST(Context, DeadlineFiresWithoutPolling) {
  const auto start = SteadyClock::now();
  Context ctx = Context::Background().WithTimeout(300ms);
  Context child = ctx.WithCancel();
  ASSERT_TRUE(child.GetDeadline());
  EXPECT_EQ(*child.GetDeadline(), *ctx.GetDeadline());
  EXPECT_FALSE(ctx.Done());

  std::atomic<bool> fired{false};
  child.OnCancel([&] { fired = true; });
  // Nobody asks Done() here: the timer itself must cancel.
  for (int i = 0; i < 300 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  // The lower bound is sound because start was read before the context was made.
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Has(kDeadline));
  EXPECT_EQ(ctx.Err()->message, "context deadline exceeded");
}

TEST(Context, WaitForAndCallbacks) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(20ms));

  std::atomic<int> a{0}, b{0};
  const uint64_t ida = ctx.OnCancel([&] { ++a; });
  ctx.OnCancel([&] { ++b; });
  ctx.RemoveCallback(ida);

  // The thread holds its own copy of the context; cancelling that copy must wake the wait on the
  // original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  const auto start = SteadyClock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // Joining first means Cancel() has returned before the callback counters are read.
  canceller.join();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);

  int now = 0;
  ctx.OnCancel([&] { ++now; });  // already cancelled: runs at once
  EXPECT_EQ(now, 1);
  ctx.Wait();  // returns at once
}

TEST(Context, ShorterDeadlineWinsAndPastDeadlineIsDone) {
  Context outer = Context::Background().WithTimeout(1h);
  Context inner = outer.WithTimeout(10h);
  // Asking for 10h under a 1h parent gives the parent's deadline, as a child cannot outlive it.
  EXPECT_EQ(*inner.GetDeadline(), *outer.GetDeadline());
  Context past = outer.WithDeadline(SteadyClock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Has(kDeadline));
  EXPECT_FALSE(outer.Done());
}

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.GetDeadline());
  EXPECT_FALSE(Context::Background().WithCancel().Done());
}

}  // namespace
}  // namespace tarnwick::core
