/*
 * Moves items into the trash step by step, alone or as a batch, so that an item leaves its store
 * only after its entry is stored. Both paths begin a journal record, build and append the entry,
 * note its id in the record, remove the item and commit. An ordinary failure undoes the steps and
 * fails the record, while a stop asked for by the test hook returns at once and leaves everything
 * as it lies.
 */
#include "trash/trash_in.h"

#include <algorithm>
#include <mutex>

#include "core/ids.h"
#include "core/unicode.h"

#include "trash/journal.h"
#include "trash/store.h"

namespace tarnwick::trash {

namespace {

std::mutex crashHookMutex;
std::function<bool(std::string_view)> crashHook;  // guarded by crashHookMutex

}  // namespace

void SetTrashCrashPointForTest(std::function<bool(std::string_view)> fn) {
  std::lock_guard lock(crashHookMutex);
  crashHook = std::move(fn);
}

bool trashCrashPoint(std::string_view step) {
  std::function<bool(std::string_view)> fn;
  {
    std::lock_guard lock(crashHookMutex);
    // Copied out so that the hook runs without the mutex, which is not re-entrant: a hook may then
    // set or clear the hook itself.
    fn = crashHook;
  }
  return fn && fn(step);
}

core::Error trashStoppedAfter(std::string_view step) {
  return core::MakeError("stopped after " + std::string(step), std::string(kTrashStopped));
}

namespace {

std::unexpected<core::Error> crashed(std::string_view step) { return core::Fail(trashStoppedAfter(step)); }

}  // namespace

core::Result<TrashEntry> runTrashIn(const TrashInSteps& steps) {
  core::OrderedJson payload = core::OrderedJson::object();
  payload["kind"] = steps.kind;
  payload["sourceId"] = steps.source_id;
  auto op = BeginTrashOperation("delete", {}, payload);
  if (!op) return core::Fail(op.error());
  if (trashCrashPoint("begun")) return crashed("begun");
  // The outcome of failing the record is dropped, so that the caller gets the error that ended the
  // move.
  auto fail = [&](const core::Error& err) {
    (void)FailTrashOperation(op->ID, &err);
    return core::Fail(err);
  };

  if (steps.plan) {
    auto planned = steps.plan();
    if (!planned) return fail(planned.error());
    payload["entryId"] = planned->entry_id;
    if (!planned->file_path.empty()) payload["filePath"] = planned->file_path;
    // The payload goes in whole, with "kind" and "sourceId" again. An error here ends the move
    // before build has touched a file.
    if (auto st = UpdateTrashOperationPayload(op->ID, payload); !st) return fail(st.error());
    if (trashCrashPoint("planned")) return crashed("planned");
  }

  auto built = steps.build();
  // undo is not called here, as there is no entry to hand it: a build that fails has to put back
  // by itself what it moved.
  if (!built) return fail(built.error());
  if (trashCrashPoint("built")) return crashed("built");
  auto entry = AppendTrashEntry(*built);
  // A stop inside the append is told apart by its code before the failure branch, which would undo
  // the move and fail the record.
  if (!entry && entry.error().Has(kTrashStopped)) return core::Fail(entry.error());
  if (!entry) {
    if (steps.undo) steps.undo(*built);
    return fail(entry.error());
  }
  if (trashCrashPoint("appended")) return crashed("appended");
  (void)UpdateTrashOperationEntries(op->ID, {entry->ID});
  if (trashCrashPoint("recorded")) return crashed("recorded");

  if (auto st = steps.remove(*entry); !st) {
    // The item is still in its store: its entry goes again, so that it is not listed twice.
    (void)RemoveTrashEntries({entry->ID});
    if (steps.undo) steps.undo(*entry);
    return fail(st.error());
  }
  if (trashCrashPoint("removed")) return crashed("removed");
  // The item has left its store by now, so a failed commit is returned without undoing anything:
  // the entry stays in the trash.
  if (auto st = CommitTrashOperation(op->ID); !st) return core::Fail(st.error());
  return entry;
}

// The k-th move, record, built entry and stored entry belong together throughout, so each list
// must keep the order of `moves`. `moved` is added to, not cleared.
core::Status runTrashInBatch(const std::vector<TrashInSteps>& moves, std::vector<TrashEntry>& moved,
                             const TrashBatchRemove& remove_all) {
  if (moves.empty()) return {};
  for (const TrashInSteps& m : moves) {
    // All moves are checked before the first record is begun, so a refused batch writes nothing.
    if (m.plan) return core::Fail("a move with a plan goes alone", std::string(core::kInvalid));
  }
  std::vector<core::OrderedJson> payloads;
  payloads.reserve(moves.size());
  for (const TrashInSteps& m : moves) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["kind"] = m.kind;
    payload["sourceId"] = m.source_id;
    payloads.push_back(std::move(payload));
  }
  // Records that were written before a failure here stay pending without entries: the
  // start-up recovery fails them.
  auto ops = BeginTrashOperations("delete", payloads);
  if (!ops) return core::Fail(ops.error());
  if (trashCrashPoint("begun")) return crashed("begun");
  std::vector<std::string> op_ids;
  op_ids.reserve(ops->size());
  for (const TrashOperation& op : *ops) op_ids.push_back(op.ID);
  // Fails the records from `from` on; those before it are committed.
  auto stop = [&](std::size_t from, const core::Error& err) {
    // With five records and `from` 2, records 0 and 1 are committed and 2 to 4 failed; `from` 0
    // fails them all.
    std::vector<std::string> done(op_ids.begin(), op_ids.begin() + static_cast<std::ptrdiff_t>(from));
    std::vector<std::string> failed(op_ids.begin() + static_cast<std::ptrdiff_t>(from), op_ids.end());
    (void)finishTrashOperations(failed, kTrashOpFailed, err.message);
    (void)finishTrashOperations(done, kTrashOpCommitted, "");
    return core::Fail(err);
  };

  std::vector<TrashEntry> built;
  built.reserve(moves.size());
  for (const TrashInSteps& m : moves) {
    auto e = m.build();
    if (!e) {
      // Only the moves before the failing one have an entry in `built`: when the third build
      // fails, moves 0 and 1 are undone.
      for (std::size_t k = 0; k < built.size(); ++k) {
        if (moves[k].undo) moves[k].undo(built[k]);
      }
      return stop(0, e.error());
    }
    // The id is chosen here, so that a failed append can be undone by it.
    if (core::TrimSpace(e->ID).empty()) e->ID = "trash-" + core::GenerateID();
    built.push_back(std::move(*e));
  }
  if (trashCrashPoint("built")) return crashed("built");
  // Passed as a copy, so that `built` is still there for undo when the append fails.
  auto entries = AppendTrashEntries(built);
  if (!entries && entries.error().Has(kTrashStopped)) return core::Fail(entries.error());
  if (!entries) {
    for (std::size_t k = 0; k < built.size(); ++k) {
      if (moves[k].undo) moves[k].undo(built[k]);
    }
    return stop(0, entries.error());
  }
  if (trashCrashPoint("appended")) return crashed("appended");
  std::vector<std::vector<std::string>> entry_ids;
  entry_ids.reserve(entries->size());
  for (const TrashEntry& e : *entries) entry_ids.push_back({e.ID});
  (void)UpdateTrashOperationsEntries(op_ids, entry_ids);
  if (trashCrashPoint("recorded")) return crashed("recorded");

  TrashBatchRemoval removal;
  if (remove_all) {
    removal = remove_all(*entries);
  } else {
    // The count is also the index of the move at work, and the break skips its increment. If the
    // third of five removals fails, `removed` is 2: entries 0 and 1 stay, and 2 to 4 go again.
    for (; removal.removed < moves.size(); ++removal.removed) {
      removal.status = moves[removal.removed].remove((*entries)[removal.removed]);
      if (!removal.status) break;
    }
  }
  // A remove_all that reports success with too low a count is taken as a failure, or records of
  // items still in their stores would be committed.
  if (removal.status && removal.removed < moves.size()) removal.status = core::Fail("an item did not leave its store");
  if (!removal.status) {
    // Capped because the count may come from remove_all, and a larger one would run past the
    // entries and records.
    const std::size_t i = std::min(removal.removed, moves.size());
    // The items from here on are still in their stores: their entries go again.
    std::vector<std::string> back;
    for (std::size_t k = i; k < entries->size(); ++k) back.push_back((*entries)[k].ID);
    (void)RemoveTrashEntries(back);
    for (std::size_t k = i; k < moves.size(); ++k) {
      if (moves[k].undo) moves[k].undo((*entries)[k]);
    }
    for (std::size_t k = 0; k < i; ++k) moved.push_back((*entries)[k]);
    return stop(i, removal.status.error());
  }
  if (trashCrashPoint("removed")) return crashed("removed");
  // Filled before the commit, so that the caller learns which items left their stores even when
  // writing the records fails.
  moved.insert(moved.end(), entries->begin(), entries->end());
  return finishTrashOperations(op_ids, kTrashOpCommitted, "");
}

}  // namespace tarnwick::trash
