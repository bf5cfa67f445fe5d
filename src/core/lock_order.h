// The one lock order of the process. Every process-wide lock has a rank here, and a thread
// takes locks in ascending rank only: while it holds a lock of rank r it may take locks of
// rank above r, never one at or below it. The order, outermost first:
//
//   workspace naming    held from choosing a unique sibling name until the write is done;
//                       the writes below run under it
//   tag references      one tag rename or delete rewriting documents at a time (and an
//                       attach never between the rewrite and the record's removal)
//   PDF state           per PDF, ascending id; its writers save history under it
//   asset manifest      the asset manifest file; its rebuild reads documents under it
//   document write      per document, ascending id; the worker holds it from its read to
//                       its write, and the history and the index hook run under it
//   workspace settings  the settings file; its save records history under it
//   resource history    per resource: the history of one note, PDF domain or the
//                       settings
//   card store          all work on the flashcard deck stores, their relation re-index
//                       included (which reads documents)
//   index connection    the lease of the workspace database's one connection
//   index reader        the lease of one of its reader connections (one at a time)
//   block-doc index     the transaction engine's block-to-document index
//   committed ops       the transaction engine's cache of committed operation ids
//   document hooks      the hook slots (read only to copy a slot; hooks run outside it)
//   tags                tags.json: changed and saved under it, nothing else; documents
//                       are rewritten after it is released, and readers on hooks use the
//                       published snapshot instead
//   document cache      the read cache of documents
//   trash               the trash's index, entry files, journal and trashed-tag keys; a
//                       move into the trash takes it once per step and reads and deletes
//                       the item outside it (a document under its write lock)
//
// The last ones are leaves: nothing is taken while they are held. A lock of a keyed table
// (documents, PDF states, histories) may be taken again by its holder, and several keys of
// one table are taken in ascending key order.
//
// Work that a lock holder runs on another thread and waits for (core::RunBeside) carries
// the holder's locks with it: to the order it runs under them, and it must not take one
// of them itself, since their holder is waiting for it.
//
// Builds with TARNWICK_LOCK_ORDER_CHECKS (Debug and sanitizer builds, or the CMake option)
// check the rank on every acquisition and abort with both locks named; other builds pay
// nothing: the ranked types are the plain mutexes.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#ifndef TARNWICK_LOCK_ORDER_CHECKS
#define TARNWICK_LOCK_ORDER_CHECKS 0
#endif

namespace tarnwick::core {

inline constexpr bool kLockOrderChecks = TARNWICK_LOCK_ORDER_CHECKS != 0;

enum class LockRank : int {
  kWorkspaceNaming = 100,
  kTagReferences = 300,
  kPDFState = 400,
  kAssetManifest = 450,
  kDocumentWrite = 500,
  kWorkspaceSettings = 550,
  kDatabaseDefinitions = 560,
  kResourceHistory = 600,
  kCardStore = 650,
  kIndexConnection = 700,
  kIndexReader = 710,
  kBlockDocIndex = 800,
  kCommittedOps = 810,
  kDocumentHooks = 900,
  kTags = 910,
  kDocumentCache = 920,
  kTrash = 930,
};

std::string_view LockRankName(LockRank rank);

namespace lock_order {

// Before this thread waits for `lock` (any object standing for one lock or one table of
// keyed locks) under `key`: aborts, naming both, when a lock it holds (or carries) ranks
// at or above it, unless it is the same table at a lower key or, for a recursive lock, the
// same key held by this thread itself.
void Check(LockRank rank, const void* lock, std::string_view key, bool recursive);
// Once it holds it, and once it let it go.
void Acquired(LockRank rank, const void* lock, std::string_view key);
void Released(const void* lock, std::string_view key);

// What this thread holds and carries, to hand to work it waits for on another thread.
struct Held {
  LockRank rank;
  const void* lock;
  std::string key;
  bool carried;  // held by the thread this one works for
};
std::vector<Held> HeldByThisThread();

// Carries another thread's locks on this thread while it lives.
class Carry {
 public:
  explicit Carry(std::vector<Held> held);
  ~Carry();
  Carry(const Carry&) = delete;
  Carry& operator=(const Carry&) = delete;

 private:
  std::size_t count_;
};

}  // namespace lock_order

// A mutex of type M with rank R; with Checked, every hold is checked and recorded.
template <class M, LockRank R, bool Checked = kLockOrderChecks>
class RankedLock {
 public:
  void lock() { take([this] { mu_.lock(); }); }
  bool try_lock() { return tryTake([this] { return mu_.try_lock(); }); }
  void unlock() { give([this] { mu_.unlock(); }); }

 protected:
  template <class F>
  void take(F&& wait) {
    if constexpr (Checked) lock_order::Check(R, this, {}, false);
    wait();
    if constexpr (Checked) lock_order::Acquired(R, this, {});
  }
  template <class F>
  bool tryTake(F&& attempt) {
    if (!attempt()) return false;
    if constexpr (Checked) lock_order::Acquired(R, this, {});
    return true;
  }
  template <class F>
  void give(F&& release) {
    if constexpr (Checked) lock_order::Released(this, {});
    release();
  }

  M mu_;
};

// A std::mutex with a rank.
template <LockRank R, bool Checked = kLockOrderChecks>
using RankedMutex = RankedLock<std::mutex, R, Checked>;

// A std::shared_mutex with a rank; shared and exclusive holds rank alike.
template <LockRank R, bool Checked = kLockOrderChecks>
class RankedSharedMutex : public RankedLock<std::shared_mutex, R, Checked> {
 public:
  void lock_shared() { this->take([this] { this->mu_.lock_shared(); }); }
  bool try_lock_shared() { return this->tryTake([this] { return this->mu_.try_lock_shared(); }); }
  void unlock_shared() { this->give([this] { this->mu_.unlock_shared(); }); }
};

}  // namespace tarnwick::core
