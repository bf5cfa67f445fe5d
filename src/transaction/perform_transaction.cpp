// performTransaction and its helpers: what the worker does with one transaction.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "core/revision.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/block_store.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/logged_ops.h"
#include "filesys/safe_id.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "observability/logger.h"
#include "transaction/appliers.h"
#include "transaction/block_doc_index.h"
#include "transaction/committed_ops.h"
#include "transaction/worker.h"

namespace tarnwick::transaction {

using model::Block;
using model::Operation;
using model::Transaction;
using model::TransactionResult;
using observability::Fields;

namespace {

using SteadyClock = std::chrono::steady_clock;

// What a structural edit of a document this worker committed changed, found from the
// blocks the operations name: where they and their ancestors stand in both trees. Every
// other block is one the operations left alone, in the place it held.
struct restructuredEdit {
  // The named blocks in either tree and all their ancestors below the root (see
  // filesys::InPlaceEdit::open); the views point into `before` and `after`.
  std::unordered_set<std::string_view> open;
  // In `after`: the open blocks, whose own fields need normalising, and the subtrees the
  // operations brought in, which are normalised whole.
  std::vector<model::BlockPath> own, brought;
  // The open blocks both trees hold: where each stands in `after` and in `before`.
  std::vector<std::pair<model::BlockPath, model::BlockPath>> kept;
  bool came_or_went = false;
  // Some moved or brought block now lies deeper than core::kMaxBlockDepth.
  bool too_deep = false;
};

// One document the transaction read.
struct docChange {
  std::string docID;
  // The document as read, shared with the read cache and never changed.
  std::shared_ptr<const Block> before;
  // A copy of it, changed by the operations; once written, the read cache may share it,
  // so nothing changes it after the write.
  std::shared_ptr<Block> after;
  // The paths of the blocks an edit in place changes; none when the whole document is
  // copied, compared and normalised.
  std::optional<std::vector<model::BlockPath>> edited;
  // Otherwise, for a document copied from `before` (or an older tree made equal to it):
  // the blocks the operations may have changed (see filesys::InPlaceEdit::touched); none
  // when the normalisation gave a block a fresh id.
  std::optional<std::unordered_set<std::string>> touched;
  // With `touched`, for a document this worker committed: where the blocks it names and
  // their ancestors stand in both trees, so that nothing else is walked; none when the edit
  // is one the whole document has to be looked at for.
  std::optional<restructuredEdit> local;
  bool changed = false;
  std::string updated;  // version text of `after` once its revision is raised
  bool written = false;
};

TransactionResult failure(std::string error, bool conflict = false) {
  TransactionResult r;
  r.OK = false;
  r.Error = std::move(error);
  r.Conflict = conflict;
  return r;
}

std::chrono::nanoseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
}

// The documents the transaction concerns, in ascending byte order, each once. `named` is
// set when the transaction or its blocks name them, rather than every document standing in.
std::vector<std::string> documentSet(const Transaction& tx, bool* named) {
  std::set<std::string> ids;
  *named = true;
  if (!tx.DocID.empty()) {
    ids.insert(tx.DocID);
  } else {
    for (const Operation& op : tx.DoOperations) {
      for (const std::string* id : {&op.ID, &op.ParentID}) {
        if (id->empty()) continue;
        if (auto doc = findDocForBlock(*id)) ids.insert(doc->ID);
      }
    }
    if (ids.empty()) {
      *named = false;
      for (std::string& id : listAllDocIDs()) ids.insert(std::move(id));
    }
  }
  return {ids.begin(), ids.end()};
}

// A text that begins with a decimal integer (after an optional sign); none when it does
// not or the number does not fit.
std::optional<int64_t> leadingInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

// The document block itself only takes property edits: an "update" would replace the root
// with the body's block (usually without its type), and a "move" has nowhere to put it.
core::Status validateDocumentBlockOperation(const Operation& op, const Transaction& tx) {
  if (op.Action != "update" && op.Action != "move") return {};
  // With a document named, only that document's root is within reach; otherwise the id
  // itself may be a document that the engine would find.
  const bool names_document =
      op.ID == tx.DocID || op.ID == op.DocID ||
      (tx.DocID.empty() && op.DocID.empty() && !filesys::GetDocumentNotebookID(op.ID).empty());
  if (!names_document) return {};
  return core::Fail(op.Action + " is not allowed on the document block");
}

// Frees the trees the worker is done with on a thread of its own: dropping a large
// document costs about as much as copying it, and no sender needs to wait for it.
class TreeReleaser {
 public:
  void Drop(std::vector<std::shared_ptr<const void>> trees) {
    {
      std::lock_guard lock(mu_);
      for (auto& t : trees) {
        if (t) pending_.push_back(std::move(t));
      }
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !pending_.empty(); });
      std::vector<std::shared_ptr<const void>> batch;
      batch.swap(pending_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const void>> pending_;  // guarded by mu_
  bool started_ = false;                              // guarded by mu_
};

TreeReleaser& treeReleaser() {
  static auto* releaser = new TreeReleaser;  // never destroyed: its thread outlives exit
  return *releaser;
}

void releaseTrees(std::vector<std::shared_ptr<const Block>> trees) {
  if (trees.empty()) return;
  treeReleaser().Drop({std::make_move_iterator(trees.begin()), std::make_move_iterator(trees.end())});
}

// Anything else as large as a tree, such as the places of one.
void releaseElsewhere(std::shared_ptr<const void> held) {
  if (!held) return;
  std::vector<std::shared_ptr<const void>> one;
  one.push_back(std::move(held));
  treeReleaser().Drop(std::move(one));
}

void releaseLater(std::vector<docChange>& changes);

std::atomic<bool> g_in_place_edits{true};

// An operation that changes blocks where they stand: no id, no block's place and no
// children list changes, so the tree keeps its shape.
bool changesInPlace(const Operation& op, std::string_view doc_id) {
  if (op.ID.empty() || op.ID == doc_id) return false;
  if (op.Action == "update") {
    return op.Block && op.Block->ChildrenAbsent && op.Block->Children.empty() &&
           op.Block->ChildrenIDs.empty() && op.Block->Type != "doc";
  }
  return op.Action == "set_attrs" || op.Action == "delete_attrs" || op.Action == "fold" ||
         op.Action == "unfold";
}

// Where each block below the root of a committed tree stands, by id: the first block of
// each id in document order, as model::FindBlockPath finds it. Edits in place keep every
// block where it stands, so one map serves every tree a run of them commits, and an
// edit is located without walking the document.
using BlockPlaces = std::unordered_map<std::string, model::BlockPath>;

BlockPlaces placesOf(const Block& doc) {
  BlockPlaces places;
  std::vector<std::pair<const Block*, model::BlockPath>> stack;
  for (std::size_t i = doc.Children.size(); i-- > 0;) stack.push_back({&doc.Children[i], {i}});
  while (!stack.empty()) {
    auto [b, path] = std::move(stack.back());
    stack.pop_back();
    for (std::size_t i = b->Children.size(); i-- > 0;) {
      model::BlockPath child = path;
      child.push_back(i);
      stack.push_back({&b->Children[i], std::move(child)});
    }
    places.emplace(b->ID, std::move(path));
  }
  return places;
}

// The path of block `id` in `doc`: from `places` when given (a map of `doc`'s own places),
// otherwise by a walk.
std::optional<model::BlockPath> placeOf(const Block& doc, const std::string& id, const BlockPlaces* places) {
  if (!places) return model::FindBlockPath(doc, id);
  auto it = places->find(id);
  if (it == places->end()) return std::nullopt;
  // Checked, as cheaply as it is read: a map that no longer matched would misplace an edit.
  if (!model::IsDescendantPath(doc, it->second) || model::BlockAtPath(doc, it->second).ID != id) {
    return model::FindBlockPath(doc, id);
  }
  return it->second;
}

// The blocks at an edit in place's paths, by id.
std::unordered_map<std::string_view, Block*> blocksAt(Block& doc, const std::vector<model::BlockPath>& edited) {
  std::unordered_map<std::string_view, Block*> at;
  for (const model::BlockPath& p : edited) {
    Block& b = model::BlockAtPath(doc, p);
    at.emplace(b.ID, &b);
  }
  return at;
}

// Whether every operation of the transaction that applies to the document changes blocks
// in place.
bool editsInPlace(std::string_view doc_id, const Transaction& tx) {
  return std::all_of(tx.DoOperations.begin(), tx.DoOperations.end(), [&](const Operation& op) {
    return !(op.DocID.empty() || op.DocID == doc_id) || changesInPlace(op, doc_id);
  });
}

// The blocks the transaction changes in this document, once editsInPlace holds for it:
// those operations' blocks and every other block whose revision the bump raises (each
// block any operation names that `doc` holds). None when an operation that applies names
// a block `doc` does not hold. `places`, when given, says where `doc`'s blocks stand.
std::optional<std::vector<model::BlockPath>> inPlaceEdits(const Block& doc, const Transaction& tx,
                                                          const BlockPlaces* places) {
  std::vector<model::BlockPath> edited;
  std::set<std::string_view> seen;
  for (const Operation& op : tx.DoOperations) {
    const bool applies = op.DocID.empty() || op.DocID == doc.ID;
    const std::string& id = op.ID.empty() ? op.TargetID : op.ID;
    if (id.empty() || id == doc.ID || !seen.insert(id).second) continue;
    auto path = placeOf(doc, id, places);
    if (!path) {
      if (applies) return std::nullopt;
      continue;
    }
    edited.push_back(std::move(*path));
  }
  return edited;
}

// Whether an operation of the transaction applies to the document `doc_id`: it names no
// other document, and it is not a delete of the document itself (which the transaction
// leaves to the document store).
bool appliesTo(const Operation& op, std::string_view doc_id) {
  if (!op.DocID.empty() && op.DocID != doc_id) return false;
  return !(op.Action == "delete" && op.ID == doc_id);
}

// Every block id the operations name, their blocks' subtrees included.
std::unordered_set<std::string> operationNames(const std::vector<Operation>& ops) {
  std::unordered_set<std::string> out;
  for (const Operation& op : ops) {
    filesys::forEachOperationBlockID(op, [&](const std::string& id) { out.insert(id); });
  }
  return out;
}

bool insertsBlock(const Operation& op) {
  return op.Action == "insert" || op.Action == "append" || op.Action == "prepend";
}

bool replacesChildren(const Operation& op) {
  return op.Action == "update" && op.Block && !op.Block->ChildrenAbsent;
}

// A block the stores may keep as it stands once normalised: a safe id `touched` names (so
// that a second block of that id would have been seen) other than the document's, and
// neither a nested document nor a deletion mark. Checked without recursion: the subtree's
// depth is not known yet.
bool plainNamedSubtree(const Block& root, std::string_view doc_id,
                       const std::unordered_set<std::string>& touched) {
  std::vector<const Block*> stack{&root};
  while (!stack.empty()) {
    const Block* b = stack.back();
    stack.pop_back();
    if (b->ID.empty() || b->ID == doc_id || b->Type == "doc" || b->Deleted ||
        !filesys::IsSafeBlockID(b->ID) || !touched.contains(b->ID)) {
      return false;
    }
    for (const Block& c : b->Children) stack.push_back(&c);
  }
  return true;
}

// The account of a structural edit of `before` (a tree this worker committed: normal,
// validated, unique ids) that made `after` by applying `ops`; `touched` is every id they
// name. Two walks find the named blocks, one per tree, comparing ids only. None where a
// local account can't be sure: a block brought in without an id or with the id of one
// that stays, a nested document, a document left without children (its normalisation adds
// a paragraph), an insert that found its id taken beside an operation that removes blocks.
std::optional<restructuredEdit> restructured(const Block& before, const Block& after,
                                             const std::vector<Operation>& ops,
                                             const std::unordered_set<std::string>& touched) {
  // Beyond this many names the walks' comparisons cost more than the whole way.
  constexpr std::size_t kMaxNamed = 64;
  if (after.Children.empty() || touched.size() > kMaxNamed) return std::nullopt;
  std::vector<std::string_view> named;
  for (const std::string& id : touched) {
    if (!id.empty() && id != before.ID) named.push_back(id);
  }
  using Places = std::unordered_map<std::string_view, model::BlockPath>;
  auto with_ancestors = [](const Block& root, const model::BlockPath& p, Places& into,
                           std::unordered_set<std::string_view>& open) {
    for (std::size_t n = 1; n <= p.size(); ++n) {
      model::BlockPath prefix(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string& id = model::BlockAtPath(root, prefix).ID;
      open.insert(id);
      into.try_emplace(id, std::move(prefix));
    }
  };
  restructuredEdit r;
  Places in_before;  // every open block of `before`
  for (const auto& [id, p] : model::FindBlockPaths(before, named)) with_ancestors(before, p, in_before, r.open);
  // A parent that lost a child is an ancestor in `before` only: it is looked for in
  // `after` too.
  std::vector<std::string_view> sought = named;
  for (const auto& [id, p] : in_before) sought.push_back(id);
  bool repeated = false;
  Places found = model::FindBlockPaths(after, sought, &repeated);
  // A named id twice in `after`: a brought block took the id of one that stays.
  if (repeated) return std::nullopt;
  Places in_after = found;
  for (std::string_view id : named) {
    if (auto it = found.find(id); it != found.end()) with_ancestors(after, it->second, in_after, r.open);
  }
  const std::unordered_set<std::string_view> named_set(named.begin(), named.end());
  for (std::string_view id : r.open) {
    auto a = in_after.find(id);
    auto b = in_before.find(id);
    // An ancestor in `after` that is neither named nor one in `before` would have gained a
    // child no operation names: then this account is not the whole change.
    if (b == in_before.end() && !named_set.contains(id)) return std::nullopt;
    if (a == in_after.end() || b == in_before.end()) {
      r.came_or_went = true;
    } else {
      r.kept.emplace_back(a->second, b->second);
    }
    if (a == in_after.end()) continue;
    const Block& blk = model::BlockAtPath(after, a->second);
    if (blk.Type == "doc" || blk.Deleted) return std::nullopt;
    r.own.push_back(a->second);
  }
  const bool removes = std::any_of(ops.begin(), ops.end(), [&](const Operation& op) {
    return appliesTo(op, before.ID) && (op.Action == "delete" || replacesChildren(op));
  });
  for (const Operation& op : ops) {
    if (!appliesTo(op, before.ID)) continue;
    std::string_view brought;
    if (insertsBlock(op)) {
      brought = op.Block ? op.Block->ID : op.ID;
      if (brought.empty()) return std::nullopt;
      // Already in `before`: the insert found its id taken and did nothing, unless the
      // block left first and came back.
      if (in_before.contains(brought)) {
        if (removes) return std::nullopt;
        continue;
      }
    } else if (replacesChildren(op)) {
      brought = op.ID;
    } else {
      if (op.Action == "move") {
        if (auto a = in_after.find(op.ID); a != in_after.end()) {
          const model::BlockPath& p = a->second;
          r.too_deep = r.too_deep || static_cast<int>(p.size()) + model::BlockTreeDepth(model::BlockAtPath(after, p)) >
                                         core::kMaxBlockDepth;
        }
      }
      continue;
    }
    auto a = in_after.find(brought);
    if (a == in_after.end()) continue;  // gone again
    const Block& b = model::BlockAtPath(after, a->second);
    r.too_deep = r.too_deep ||
                 static_cast<int>(a->second.size()) + model::BlockTreeDepth(b) > core::kMaxBlockDepth;
    if (r.too_deep) return r;
    if (!plainNamedSubtree(b, before.ID, touched)) return std::nullopt;
    r.brought.push_back(a->second);
  }
  return r;
}

bool sameChildIDs(const Block& a, const Block& b) {
  if (a.Children.size() != b.Children.size()) return false;
  for (std::size_t i = 0; i < a.Children.size(); ++i) {
    if (a.Children[i].ID != b.Children[i].ID) return false;
  }
  return true;
}

// SameEncoding(after, before) from the account: the open blocks hold what the change can
// have reached, and every other block is the one it was, in the place it held.
bool restructuredDiffer(const Block& after, const Block& before, const restructuredEdit& r) {
  if (r.came_or_went || !model::SameOwnEncoding(after, before) || !sameChildIDs(after, before)) return true;
  for (const auto& [a, b] : r.kept) {
    const Block& x = model::BlockAtPath(after, a);
    const Block& y = model::BlockAtPath(before, b);
    if (!model::SameOwnEncoding(x, y) || !sameChildIDs(x, y)) return true;
  }
  return false;
}

// Brings `spare`, given the shape of `current` by replaying the operations that made it,
// to `current`: the blocks the change set or the operations name take their own fields
// from `current`; every other block is one the operations left alone and the write found
// unchanged, and only its id is checked. False when the shapes or ids part anywhere
// (a block the normalisation added, say): `spare` is then of no use.
bool settleReplayed(Block& spare, const Block& current, const std::unordered_set<std::string>& named) {
  if (spare.Children.size() != current.Children.size()) return false;
  for (std::size_t i = 0; i < current.Children.size(); ++i) {
    Block& s = spare.Children[i];
    const Block& c = current.Children[i];
    if (named.contains(c.ID) || named.contains(s.ID)) {
      model::AssignOwnFields(s, c);
    } else if (s.ID != c.ID) {
      return false;
    }
    if (!settleReplayed(s, c, named)) return false;
  }
  return true;
}

// settleReplayed for a commit a restructured account made: `current` differs from the
// replayed `spare` only in the root, the blocks at `own` (their own fields) and the
// subtrees at `brought`, which are taken over; the rest of the shape is only checked where
// it is cheap. False where the two part at those places.
bool settleRestructured(Block& spare, const Block& current, const std::vector<model::BlockPath>& own,
                        const std::vector<model::BlockPath>& brought) {
  if (spare.Children.size() != current.Children.size()) return false;
  auto twins = [&](const model::BlockPath& p) -> std::pair<Block*, const Block*> {
    if (!model::IsDescendantPath(spare, p) || !model::IsDescendantPath(current, p)) return {};
    Block& s = model::BlockAtPath(spare, p);
    const Block& c = model::BlockAtPath(current, p);
    if (s.ID != c.ID) return {};
    return {&s, &c};
  };
  for (const model::BlockPath& p : brought) {
    auto [s, c] = twins(p);
    if (!s) return false;
    *s = *c;
  }
  for (const model::BlockPath& p : own) {
    auto [s, c] = twins(p);
    if (!s || !sameChildIDs(*s, *c)) return false;
    model::AssignOwnFields(*s, *c);
  }
  return true;
}

// The documents the worker committed last, each with the tree the read cache was handed
// and the tree before it. The next transaction of such a document brings that older tree
// up to date and edits it, instead of copying the whole document: after an edit in place
// by copying the edited subtrees, after any other edit by replaying its operations on the
// older tree and copying the blocks they or the write's change set name. A reader still
// holding the older tree makes it copy as before.
class HotDocuments {
 public:
  static constexpr std::size_t kMaxDocuments = 4;

  // True when `doc` is a tree this worker wrote and the read cache kept as written.
  bool Committed(const Block* doc) {
    std::lock_guard lock(mu_);
    return find(doc) != hot_.end();
  }

  // True when a record keeps `tree`, as its committed or its older tree.
  bool Holds(const Block* tree) {
    std::lock_guard lock(mu_);
    return tree && std::any_of(hot_.begin(), hot_.end(), [&](const Hot& h) {
             return h.committed.get() == tree || h.spare.get() == tree;
           });
  }

  // Where the blocks of `doc`, a committed tree, stand: made on first use, then kept while
  // edits in place follow. Null when `doc` is not one.
  std::shared_ptr<const BlockPlaces> Places(const Block* doc) {
    std::lock_guard lock(mu_);
    auto it = find(doc);
    if (it == hot_.end()) return nullptr;
    if (!it->places) it->places = std::make_shared<const BlockPlaces>(placesOf(*it->committed));
    return it->places;
  }

  // The older tree of `doc`, made equal to it; null when there is none to reuse. A spare
  // that could not be settled is handed back in `dropped`.
  std::shared_ptr<Block> TakeSpare(const Block* doc, std::vector<std::shared_ptr<const Block>>& dropped) {
    std::lock_guard lock(mu_);
    auto it = find(doc);
    if (it == hot_.end() || !it->spare || it->spare.use_count() != 1) return nullptr;
    // Pairs with the release of the last other holder, whose reads are then over.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::shared_ptr<Block> spare = std::move(it->spare);
    const Block& current = *it->committed;
    for (const model::BlockPath& p : it->delta) {
      model::BlockAtPath(*spare, p) = model::BlockAtPath(current, p);
    }
    it->delta.clear();
    if (!it->replay.empty()) {
      for (const Operation& op : it->replay) (void)applyOperation(*spare, op);
      const bool settled = it->restructured
                               ? settleRestructured(*spare, current, it->own, it->brought)
                               : settleReplayed(*spare, current, it->named);
      it->replay.clear();
      it->named.clear();
      it->own.clear();
      it->brought.clear();
      if (!settled) {
        dropped.push_back(std::move(spare));
        return nullptr;
      }
    }
    model::AssignOwnFields(*spare, current);
    return spare;
  }

  // After a successful write of `after` from `before`. What is dropped is handed back for
  // freeing off the worker's path.
  // `ops` are the transaction's operations, of which those that apply to the document are
  // replayed on the older tree when the edit was not one in place. `local`, when given, is
  // the account the edit was normalised by.
  void Record(const std::string& id, const Block* before, std::shared_ptr<Block> after,
              const filesys::InPlaceEdit& edit, const std::vector<model::BlockPath>& edited,
              const restructuredEdit* local, const std::vector<Operation>& ops,
              std::vector<std::shared_ptr<const Block>>& dropped) {
    std::lock_guard lock(mu_);
    Hot next;
    next.id = id;
    if (auto it = find(before); it != hot_.end()) {
      if (edit.kept && edit.edited_only) {
        next.spare = std::move(it->committed);
        next.delta = edited;
        next.places = std::move(it->places);  // nothing moved
      } else if (edit.kept) {
        next.spare = std::move(it->committed);
        for (const Operation& op : ops) {
          if (appliesTo(op, id)) next.replay.push_back(op);
        }
        if (local) {
          next.restructured = true;
          next.own = local->own;
          next.brought = local->brought;
        } else {
          // The change set holds every id the operations name, their blocks' subtrees
          // included, so every block a replayed operation wrote takes committed's fields.
          next.named.insert(edit.changed.begin(), edit.changed.end());
        }
      }
      drop(it, dropped);
    }
    forgetLocked(id, dropped);
    if (!edit.kept) {
      if (next.spare) dropped.push_back(std::move(next.spare));
      return;
    }
    next.committed = std::move(after);
    hot_.insert(hot_.begin(), std::move(next));
    while (hot_.size() > kMaxDocuments) drop(hot_.end() - 1, dropped);
  }

  void Forget(const std::string& id, std::vector<std::shared_ptr<const Block>>& dropped) {
    std::lock_guard lock(mu_);
    forgetLocked(id, dropped);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    hot_.clear();
  }

 private:
  struct Hot {
    std::string id;
    std::shared_ptr<Block> committed;
    std::shared_ptr<Block> spare;
    std::vector<model::BlockPath> delta;  // where spare differs from committed, besides the root
    // Or: the operations that made committed from spare, and the ids whose blocks then
    // take their fields from committed.
    std::vector<Operation> replay;
    std::unordered_set<std::string> named;
    // Or, for a commit a restructured account made, where committed's blocks are taken.
    bool restructured = false;
    std::vector<model::BlockPath> own, brought;
    // Where committed's blocks stand, once an edit in place asked; spare's are the same
    // while `delta` is all that tells them apart.
    std::shared_ptr<const BlockPlaces> places;
  };

  std::vector<Hot>::iterator find(const Block* doc) {
    return std::find_if(hot_.begin(), hot_.end(),
                        [&](const Hot& h) { return doc && h.committed.get() == doc; });
  }
  void drop(std::vector<Hot>::iterator it, std::vector<std::shared_ptr<const Block>>& dropped) {
    if (it->committed) dropped.push_back(std::move(it->committed));
    if (it->spare) dropped.push_back(std::move(it->spare));
    releaseElsewhere(std::move(it->places));
    hot_.erase(it);
  }
  void forgetLocked(const std::string& id, std::vector<std::shared_ptr<const Block>>& dropped) {
    for (auto it = hot_.begin(); it != hot_.end();) {
      if (it->id == id) {
        drop(it, dropped);
        it = hot_.begin();
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<Hot> hot_;  // guarded by mu_; most recent first
};

HotDocuments& hotDocuments() {
  static auto* hot = new HotDocuments;  // never destroyed, like the releaser
  return *hot;
}

// Whether the edit in place changed anything: only the edited subtrees can differ.
bool editedDiffer(const Block& after, const Block& before, const std::vector<model::BlockPath>& edited) {
  if (!model::SameOwnEncoding(after, before)) return true;
  for (const model::BlockPath& p : edited) {
    if (!model::SameEncoding(model::BlockAtPath(after, p), model::BlockAtPath(before, p))) return true;
  }
  return false;
}

void releaseLater(std::vector<docChange>& changes) {
  std::vector<std::shared_ptr<const Block>> trees;
  for (docChange& ch : changes) {
    // Trees the hot documents keep are only let go of here, never freed: handing them to
    // the releaser would keep a second holder alive for a while.
    std::shared_ptr<const Block> after = std::move(ch.after);
    for (std::shared_ptr<const Block>* t : {&ch.before, &after}) {
      if (hotDocuments().Holds(t->get())) {
        t->reset();
      } else {
        trees.push_back(std::move(*t));
      }
    }
  }
  releaseTrees(std::move(trees));
}

}  // namespace

void SetInPlaceEditsForTest(bool on) {
  g_in_place_edits.store(on, std::memory_order_relaxed);
  hotDocuments().Clear();
}

std::string documentVersion(const Block& doc) {
  if (doc.Revision > 0) return std::to_string(doc.Revision);
  if (doc.Properties.is_object()) {
    auto it = doc.Properties.find("updated");
    if (it != doc.Properties.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<int64_t> expectedBaseRevision(std::string_view doc_id, const Transaction& tx) {
  for (const Operation& op : tx.DoOperations) {
    if (op.BaseRevision > 0 && (op.DocID.empty() || op.DocID == doc_id)) return op.BaseRevision;
  }
  auto it = tx.BaseVersions.find(std::string(doc_id));
  if (it == tx.BaseVersions.end()) return std::nullopt;
  auto v = leadingInteger(core::TrimSpace(it->second));
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Raises the document's revision by one and each operation's block's by one per operation.
// A revision at the 64-bit limit cannot rise: the error names it, and `doc` may then be
// part-bumped (the caller drops it). A deleted block's marker is stored one above the
// block, so its revision must be able to rise too.
namespace {

// The revisions bumpDocumentRevision raises, without the normalisation.
// `located`, for an edit in place: its blocks by id, every block an operation names that
// either tree holds (both hold the same ones).
core::Status raiseRevisions(const Block& before, Block& doc, const std::vector<Operation>& ops,
                            const std::unordered_map<std::string_view, Block*>* located = nullptr) {
  auto overflow = [&](std::string_view block) {
    return core::Fail(fmt::format("revision overflow: doc={} block={}", doc.ID, block),
                      std::string(core::kRevisionOverflow));
  };
  auto next = core::NextRevision(doc.Revision);
  if (!next) return overflow(doc.ID);
  doc.Revision = *next;
  for (const Operation& op : ops) {
    const std::string& id = op.ID.empty() ? op.TargetID : op.ID;
    if (id.empty() || id == doc.ID) continue;
    Block* b = nullptr;
    const Block* gone = nullptr;
    if (located) {
      auto it = located->find(id);
      if (it != located->end()) b = it->second;
    } else {
      b = model::FindBlockByID(doc, id);
      gone = b ? nullptr : model::FindBlockByID(before, id);
    }
    const int64_t current = b ? b->Revision : gone ? gone->Revision : 0;
    auto raised = core::NextRevision(current);
    if (!raised) return overflow(id);
    if (b) b->Revision = *raised;
  }
  return {};
}

}  // namespace

core::Status bumpDocumentRevision(const Block& before, Block& doc, const std::vector<Operation>& ops,
                                  const std::vector<model::BlockPath>* edited, bool* new_ids) {
  std::unordered_map<std::string_view, Block*> located;
  if (edited) located = blocksAt(doc, *edited);
  if (auto st = raiseRevisions(before, doc, ops, edited ? &located : nullptr); !st) return st;
  if (edited) {
    model::NormalizeEditedBlocks(&doc, *edited);
  } else {
    model::NormalizeLoadedDocument(&doc, new_ids);
  }
  return {};
}

TransactionResult performTransaction(const core::Context& ctx, Transaction& tx) {
  const auto start = SteadyClock::now();
  const int64_t op_count = static_cast<int64_t>(tx.DoOperations.size());

  // A retry of a committed transaction: the stored result, nothing else.
  if (auto replay = committedTransactionResult(tx)) return *replay;

  for (Operation& op : tx.DoOperations) {
    core::Status st = model::ValidateOperation(op);
    if (st) st = validateDocumentBlockOperation(op, tx);
    if (!st) {
      observability::Error(
          ctx, "async", "transaction.execute", "finish",
          observability::FieldsWithError({{"resourceType", core::Json("transaction")},
                                          {"resourceId", core::Json(tx.DocID)},
                                          {"durationMs", since(start)},
                                          {"operationCnt", core::Json(op_count)}},
                                         st.error()),
          "事务校验失败");
      return failure(fmt::format("validation failed for op {}: {}", op.Action, st.error().message));
    }
  }

  bool named = false;
  const std::vector<std::string> ids = documentSet(tx, &named);
  // Held from the first read to the last write (and any write-back) of this transaction. A
  // delete holds the same lock from its trash copy to the removal, so an edit either lands
  // before it (and is in the copy) or finds the document gone.
  std::vector<filesys::DocumentWriteLock> locks = filesys::LockDocumentsForWrite(ids);

  // Every document is checked before any operation is applied.
  std::vector<docChange> changes;
  changes.reserve(ids.size());
  for (const std::string& id : ids) {
    auto read = filesys::ReadDocumentShared(id);
    if (!read) {
      // A named document that is gone fails an edit of it: answering it would acknowledge
      // a write that nothing holds. Other unreadable documents are left out.
      if (named && !tx.DoOperations.empty() && read.error().Has(core::kNotExist)) {
        TransactionResult r = failure(fmt::format("document not found: doc={}", id));
        r.NotFound = true;
        return r;
      }
      continue;
    }
    const std::shared_ptr<const Block>& doc = *read;
    const std::string current = documentVersion(*doc);
    if (auto base = tx.BaseVersions.find(id);
        base != tx.BaseVersions.end() && !base->second.empty() && !current.empty() &&
        base->second != current) {
      return failure(
          fmt::format("document conflict: doc={} base={} current={}", id, base->second, current),
          true);
    }
    const auto expected = expectedBaseRevision(id, tx);
    if (!expected) {
      if (!tx.DoOperations.empty()) {
        return failure(fmt::format("missing baseRevision: doc={} current={}", id, doc->Revision),
                       true);
      }
    } else if (*expected != doc->Revision) {
      return failure(fmt::format("revision conflict: doc={} base={} current={}", id, *expected,
                                 doc->Revision),
                     true);
    }
    docChange ch;
    ch.docID = id;
    ch.before = doc;
    changes.push_back(std::move(ch));
  }

  const bool in_place = g_in_place_edits.load(std::memory_order_relaxed);
  for (docChange& ch : changes) {
    // A "before" this worker wrote and the cache kept as written is normal, validated and
    // plain; an edit in place of it needs only its edited blocks looked at.
    const bool committed = in_place && hotDocuments().Committed(ch.before.get());
    if (committed) {
      // The places are only made for an edit that can use them: a structural one moves them.
      if (editsInPlace(ch.before->ID, tx)) {
        const std::shared_ptr<const BlockPlaces> places = hotDocuments().Places(ch.before.get());
        ch.edited = inPlaceEdits(*ch.before, tx, places.get());
      }
      std::vector<std::shared_ptr<const Block>> unsettled;
      ch.after = hotDocuments().TakeSpare(ch.before.get(), unsettled);
      releaseTrees(std::move(unsettled));
    }
    if (!ch.after) ch.after = std::make_shared<Block>(*ch.before);
    Block& after = *ch.after;
    if (in_place && !ch.edited) ch.touched = operationNames(tx.DoOperations);
    // An edit in place found its blocks already; they stay where they are while it applies.
    std::unordered_map<std::string_view, Block*> located;
    if (ch.edited) located = blocksAt(after, *ch.edited);
    for (const Operation& op : tx.DoOperations) {
      if (!appliesTo(op, ch.docID)) continue;
      if (ch.edited) {
        auto at = located.find(op.ID);
        if (applyInPlaceAt(after, at == located.end() ? nullptr : at->second, op)) continue;
      } else if (applyOperation(after, op)) {
        continue;
      }
      // A delete of a block this document does not hold is someone else's business.
      if (op.Action == "delete" && !model::FindBlockByID(std::as_const(after), op.ID)) continue;
      observability::Error(ctx, "async", "transaction.execute", "finish",
                           {{"resourceType", core::Json("transaction")},
                            {"resourceId", core::Json(ch.docID)},
                            {"durationMs", since(start)},
                            {"operation", core::Json(op.Action)},
                            {"blockId", core::Json(op.ID)}},
                           "事务操作执行失败");
      return failure(
          fmt::format("operation failed: action={} id={} doc={}", op.Action, op.ID, ch.docID));
    }
    if (committed && ch.touched) ch.local = restructured(*ch.before, after, tx.DoOperations, *ch.touched);
    // Moves and inserts can each nest a little deeper; the stores' recursive walks must
    // never meet a tree deeper than the limit.
    if (!ch.edited && (ch.local ? ch.local->too_deep : model::BlockTreeDepth(after) > core::kMaxBlockDepth)) {
      TransactionResult r = failure(fmt::format("document {}: blocks nested deeper than {} levels",
                                                ch.docID, core::kMaxBlockDepth));
      r.Invalid = true;
      return r;
    }
    ch.changed = ch.edited  ? editedDiffer(after, *ch.before, *ch.edited)
                 : ch.local ? restructuredDiffer(after, *ch.before, *ch.local)
                            : !model::SameEncoding(after, *ch.before);
    if (ch.changed) {
      bool new_ids = false;
      if (ch.local) {
        if (auto st = raiseRevisions(*ch.before, after, tx.DoOperations); !st) {
          return failure(st.error().message);
        }
        if (!model::NormalizeRestructuredBlocks(&after, ch.local->own, ch.local->brought)) {
          ch.local.reset();
          model::NormalizeLoadedDocument(&after, &new_ids);
        }
      } else if (auto st = bumpDocumentRevision(*ch.before, after, tx.DoOperations,
                                                ch.edited ? &*ch.edited : nullptr, &new_ids);
                 !st) {
        return failure(st.error().message);
      }
      // A fresh id may have gone to a block no operation names.
      if (new_ids) {
        ch.touched.reset();
        ch.local.reset();
      }
    }
    ch.updated = documentVersion(after);
  }

  TransactionResult result;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    docChange& ch = changes[i];
    if (ch.changed) {
      filesys::InPlaceEdit edit;
      if (ch.edited) edit.edited = &*ch.edited;
      if (ch.touched) edit.touched = &*ch.touched;
      if (ch.local) edit.open = &ch.local->open;
      auto st = filesys::WriteDocumentBlockChangesWithContext(ctx, ch.before.get(), ch.after,
                                                              tx.DoOperations, &edit);
      if (!st) {
        // Whatever this transaction wrote is about to be put back by whole saves.
        std::vector<std::shared_ptr<const Block>> dropped;
        for (const docChange& c : changes) hotDocuments().Forget(c.docID, dropped);
        releaseTrees(std::move(dropped));
        // Put back what this transaction already wrote, newest first; the failed
        // document's own partial write is undone by the store.
        for (std::size_t j = i; j-- > 0;) {
          if (!changes[j].written) continue;
          Block restore = *changes[j].before;
          (void)filesys::WriteDocumentWithContext(ctx, restore);
        }
        return failure(fmt::format("write failed for doc {}: {}", ch.docID, st.error().message));
      }
      ch.written = true;
      std::vector<std::shared_ptr<const Block>> dropped;
      hotDocuments().Record(ch.docID, ch.before.get(), ch.after, edit,
                            ch.edited ? *ch.edited : std::vector<model::BlockPath>{},
                            ch.local ? &*ch.local : nullptr, tx.DoOperations, dropped);
      releaseTrees(std::move(dropped));
      updateBlockDocIndexForOperations(ch.before.get(), *ch.after, tx.DoOperations);
      result.AffectedDocs[ch.docID] = documentVersion(*ch.after);
    } else {
      result.AffectedDocs[ch.docID] = ch.updated;
    }
    result.Revisions[ch.docID] = ch.after->Revision;
  }
  locks.clear();
  releaseLater(changes);

  result.OK = true;
  for (const auto& [id, rev] : result.Revisions) result.Revision = std::max(result.Revision, rev);
  result.Version = core::UnixMillis(core::Now());
  recordCommittedTransaction(result, tx);
  observability::Info(ctx, "async", "transaction.execute", "finish",
                      {{"resourceType", core::Json("transaction")},
                       {"resourceId", core::Json(tx.DocID)},
                       {"durationMs", since(start)},
                       {"operationCnt", core::Json(op_count)},
                       {"affectedDocCnt", core::Json(static_cast<int64_t>(result.AffectedDocs.size()))},
                       {"success", core::Json(true)}},
                      "事务执行成功");
  return result;
}

}  // namespace tarnwick::transaction
