/*
 * Keeps a list per thread of the locks it holds and tests a lock about to be waited for against
 * it. Check runs before the wait, Acquired once the lock is held and Released when it is given up;
 * a breach ends the process with both locks named. HeldByThisThread and Carry copy the list to a
 * thread that works for a holder, with those entries marked as carried.
 */
#include "core/lock_order.h"

#include <unistd.h>

#include <cstdlib>

namespace tarnwick::core {

std::string_view LockRankName(LockRank rank) {
  switch (rank) {
    case LockRank::kWorkspaceNaming: return "workspace naming lock";
    case LockRank::kTrash: return "trash lock";
    case LockRank::kTagReferences: return "tag references lock";
    case LockRank::kPDFState: return "PDF state lock";
    case LockRank::kDocumentWrite: return "document write lock";
    case LockRank::kWorkspaceSettings: return "workspace settings lock";
    case LockRank::kDatabaseDefinitions: return "database definitions lock";
    case LockRank::kResourceHistory: return "resource history lock";
    case LockRank::kCardStore: return "card store lock";
    case LockRank::kAssetManifest: return "asset manifest lock";
    case LockRank::kIndexConnection: return "index connection lease";
    case LockRank::kIndexReader: return "index reader lease";
    case LockRank::kBlockDocIndex: return "block-doc index lock";
    case LockRank::kCommittedOps: return "committed operations lock";
    case LockRank::kDocumentHooks: return "document hooks lock";
    case LockRank::kTags: return "tags lock";
    case LockRank::kDocumentCache: return "document cache lock";
  }
  return "unranked lock";
}

namespace lock_order {

namespace {

// What this thread holds (and carries), oldest first. Plain values only, so that it is
// usable while the allocator itself takes locks of no rank.
thread_local std::vector<Held> t_held;

std::string describe(LockRank rank, std::string_view key) {
  std::string s(LockRankName(rank));
  s += " (rank " + std::to_string(static_cast<int>(rank));
  if (!key.empty()) {
    s += ", key \"";
    s += key;
    s += '"';
  }
  s += ')';
  return s;
}

[[noreturn]] void fail(std::string_view what, LockRank rank, std::string_view key, const Held& held) {
  std::string msg = "fatal: lock order violated: ";
  msg += what;
  msg += ' ';
  msg += describe(rank, key);
  msg += held.carried ? " while carrying " : " while holding ";
  msg += describe(held.rank, held.key);
  if (held.carried) msg += ", which the thread this one works for holds";
  msg += " (see core/lock_order.h)\n";
  // Written straight to the descriptor, since abort need not flush buffered streams.
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  std::abort();
}

}  // namespace

void Check(LockRank rank, const void* lock, std::string_view key, bool recursive) {
  // This pass comes before any rank is compared: a holder of key "a" at rank 500 that has since
  // taken a lock of rank 910 may still take "a" again, which the second loop would refuse.
  for (const Held& h : t_held) {
    if (h.lock == lock && h.key == key) {
      if (h.carried) fail("taking", rank, key, h);
      if (!recursive) fail("taking again", rank, key, h);
      return;  // a recursive hold taken again adds no edge
    }
  }
  for (const Held& h : t_held) {
    // Equal rank is refused too, except above a lower key of the same table: with "a" held, "b"
    // passes; with "b" held, "a" aborts.
    if (static_cast<int>(h.rank) < static_cast<int>(rank)) continue;
    // Keys of one table go up.
    if (h.lock == lock && h.key < key) continue;
    fail("taking", rank, key, h);
  }
}

void Acquired(LockRank rank, const void* lock, std::string_view key) {
  // One entry per hold, so a key taken twice is listed twice and needs two Released calls.
  t_held.push_back(Held{rank, lock, std::string(key), false});
}

void Released(const void* lock, std::string_view key) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock && it->key == key && !it->carried) {
      // A reverse iterator's base lies one element after it, so stepping on first makes erase hit
      // the very entry found.
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

std::vector<Held> HeldByThisThread() {
  // Entries this thread itself carries are copied along, so work nested several threads deep still
  // runs under the whole chain.
  std::vector<Held> out = t_held;
  for (Held& h : out) h.carried = true;
  return out;
}

Carry::Carry(std::vector<Held> held) : count_(held.size()) {
  for (Held& h : held) {
    h.carried = true;
    t_held.push_back(std::move(h));
  }
}

Carry::~Carry() {
  // Carried entries stay below whatever the work took and released in between.
  std::size_t left = count_;
  // Stops after as many carried entries as the constructor added, stepping over the thread's own
  // holds.
  for (auto it = t_held.begin(); it != t_held.end() && left > 0;) {
    if (it->carried) {
      it = t_held.erase(it);
      --left;
    } else {
      ++it;
    }
  }
}

}  // namespace lock_order

}  // namespace tarnwick::core
