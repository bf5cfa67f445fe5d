// The lock-order checker: locks taken in rank order (and keys of one table in ascending
// order) pass; anything else aborts with both locks named, before the thread waits.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/beside.h"
#include "core/lock_order.h"

namespace tarnwick::core {
namespace {

// Checked whatever the build, so that the checker itself is always under test.
using Naming = RankedMutex<LockRank::kWorkspaceNaming, true>;
using Trash = RankedMutex<LockRank::kTrash, true>;
using Tags = RankedMutex<LockRank::kTags, true>;
using Hooks = RankedSharedMutex<LockRank::kDocumentHooks, true>;

// A keyed table as the document locks use it: one object, keys as their ids.
struct Keys {
  void Lock(std::string_view key) {
    lock_order::Check(LockRank::kDocumentWrite, this, key, true);
    lock_order::Acquired(LockRank::kDocumentWrite, this, key);
  }
  void Unlock(std::string_view key) { lock_order::Released(this, key); }
};

TEST(LockOrderTest, TheOrderPasses) {
  Naming naming;
  Tags tags;
  Hooks hooks;
  Keys docs;
  {
    std::lock_guard a(naming);
    docs.Lock("a");
    docs.Lock("b");
    docs.Lock("a");  // held already: taken again
    std::shared_lock h(hooks);
    std::lock_guard t(tags);
    docs.Unlock("a");
    docs.Unlock("b");
    docs.Unlock("a");
  }
  // Released out of order, then taken again the other way round: nothing is left behind.
  {
    std::unique_lock t(tags);
    t.unlock();
    std::lock_guard a(naming);
  }
}

struct Inversion {
  const char* name;
  std::function<void()> run;
  const char* message;  // what the abort says
};

TEST(LockOrderDeathTest, AnInversionAbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Inversion cases[] = {
      {"a lower rank under a higher one",
       [] {
         Naming naming;
         Tags tags;
         std::lock_guard t(tags);
         std::lock_guard a(naming);
       },
       "lock order violated: taking workspace naming lock \\(rank 100\\) while holding tags lock \\(rank 910\\)"},
      {"anything under the trash lock, a leaf",
       [] {
         Trash trash;
         Keys docs;
         std::lock_guard t(trash);
         docs.Lock("a");
       },
       "taking document write lock \\(rank 500, key \"a\"\\) while holding trash lock \\(rank 930\\)"},
      {"a lock of the same rank",
       [] {
         Tags one, two;
         std::lock_guard a(one);
         std::lock_guard b(two);
       },
       "taking tags lock \\(rank 910\\) while holding tags lock \\(rank 910\\)"},
      {"a plain lock taken again by its holder",
       [] {
         Tags tags;
         tags.lock();
         tags.lock();
       },
       "taking again tags lock"},
      {"keys of one table going down",
       [] {
         Keys docs;
         docs.Lock("b");
         docs.Lock("a");
       },
       "taking document write lock \\(rank 500, key \"a\"\\) while holding document write lock "
       "\\(rank 500, key \"b\"\\)"},
      {"a shared hold under a higher rank",
       [] {
         Hooks hooks;
         Tags tags;
         std::lock_guard t(tags);
         std::shared_lock h(hooks);
       },
       "taking document hooks lock \\(rank 900\\) while holding tags lock"},
  };
  for (const Inversion& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
}

// Work run beside a lock holder runs under the holder's locks: it may not take one of them
// (its holder waits for it) nor anything ranked below them.
TEST(LockOrderDeathTest, WorkRunBesideCarriesTheCallersLocks) {
  if (!kLockOrderChecks) GTEST_SKIP() << "carried only where the build checks the order";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Inversion cases[] = {
      {"the holder's own document",
       [] {
         Keys docs;
         docs.Lock("a");
         RunBeside([&] { docs.Lock("a"); }).get();
       },
       "taking document write lock \\(rank 500, key \"a\"\\) while carrying document write lock "
       "\\(rank 500, key \"a\"\\), which the thread this one works for holds"},
      {"a lower rank",
       [] {
         Keys docs;
         Naming naming;
         docs.Lock("a");
         RunBeside([&] { std::lock_guard t(naming); }).get();
       },
       "taking workspace naming lock \\(rank 100\\) while carrying document write lock"},
  };
  for (const Inversion& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
  // A leaf beside a document passes, and leaves nothing carried behind.
  Keys docs;
  Tags tags;
  docs.Lock("a");
  RunBeside([&] { std::lock_guard t(tags); }).get();
  docs.Unlock("a");
  RunBeside([&] { docs.Lock("a"); docs.Unlock("a"); }).get();
}

}  // namespace
}  // namespace tarnwick::core
