// One move of an item into the trash, journaled as a "delete" record: the record is begun,
// the item read and its entry stored, the entry's id put into the record, the item taken
// out of its store, and the record committed. A failure fails the record with its text; a
// record left pending by a stop after the entry was stored names that entry, so that the
// start-up recovery commits it, and one left pending before names none and is failed.
// No lock is held across the steps: each journal and store call takes the trash lock for
// its own run, and files move outside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "trash/records.h"

namespace tarnwick::trash {

// What a move will take out of its place before the entry is stored: the entry's id (which
// names the file's folder in the trash) and the file's own path.
struct TrashMovePlan {
  std::string entry_id;
  std::string file_path;  // empty: no file moves
};

struct TrashInSteps {
  std::string kind;       // the record's payload: {"kind", "sourceId"}
  std::string source_id;
  // Chooses the entry id and the file that build will move. Journaled ("entryId",
  // "filePath" beside "kind" and "sourceId") before build runs, so that the start-up
  // recovery can put a moved file back, or finish the move, whichever step a stop hit.
  std::function<core::Result<TrashMovePlan>()> plan;
  // Reads the item and gives its entry, the payload as snapshot (an empty id is filled by
  // the store). May move files into the trash.
  std::function<core::Result<TrashEntry>()> build;
  // Takes the item out of its store once its entry is stored.
  std::function<core::Status(const TrashEntry&)> remove;
  // Puts back what build changed outside the trash (a moved file) when a later step fails;
  // the entry has been taken out of the trash again by then.
  std::function<void(const TrashEntry&)> undo;
};

core::Result<TrashEntry> runTrashIn(const TrashInSteps& steps);

// Many moves of the same kind, each with its own record and entry as runTrashIn makes
// them, their writes brought together: the records are begun together, the entries
// stored together (the index written once), the records given their entries together, the
// items removed one by one, and the records committed together. Moves with a plan are
// not taken (they go one by one). `moved` gets the entries of the items that left their
// stores, in order. A failure stops the batch: the moves whose items are still in their
// stores are undone (entries out again, records failed with its text), and it is returned.
// `remove_all`, when given, takes the items out in place of each move's remove: in order,
// stopping at the first that fails, it gives how many left and that failure.
struct TrashBatchRemoval {
  std::size_t removed = 0;
  core::Status status;
};
using TrashBatchRemove = std::function<TrashBatchRemoval(const std::vector<TrashEntry>&)>;
core::Status runTrashInBatch(const std::vector<TrashInSteps>& moves, std::vector<TrashEntry>& moved,
                             const TrashBatchRemove& remove_all = nullptr);

// Test hook: called with the name of each step a move into the trash has just finished
// ("begun", "planned" for a move with a plan, "built", "entries saved", "appended",
// "recorded", "removed"); true makes the move stop there at once, doing nothing more, as a crash of the process would. Null removes it.
void SetTrashCrashPointForTest(std::function<bool(std::string_view step)> fn);
// True when the hook asks the move to stop after `step`.
bool trashCrashPoint(std::string_view step);
// The error of a move the hook stopped (code kTrashStopped): the steps above it return it
// at once, undoing nothing, as a crash would leave them.
inline constexpr std::string_view kTrashStopped = "trash_stopped";
core::Error trashStoppedAfter(std::string_view step);

}  // namespace tarnwick::trash
