#include "trash/trash_in.h"

#include <mutex>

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
    fn = crashHook;
  }
  return fn && fn(step);
}

core::Result<TrashEntry> runTrashIn(const TrashInSteps& steps) {
  auto crashed = [](std::string_view step) { return core::Fail("stopped after " + std::string(step)); };
  core::OrderedJson payload = core::OrderedJson::object();
  payload["kind"] = steps.kind;
  payload["sourceId"] = steps.source_id;
  auto op = BeginTrashOperation("delete", {}, payload);
  if (!op) return core::Fail(op.error());
  if (trashCrashPoint("begun")) return crashed("begun");
  auto fail = [&](const core::Error& err) {
    (void)FailTrashOperation(op->ID, &err);
    return core::Fail(err);
  };

  if (steps.plan) {
    auto planned = steps.plan();
    if (!planned) return fail(planned.error());
    payload["entryId"] = planned->entry_id;
    if (!planned->file_path.empty()) payload["filePath"] = planned->file_path;
    if (auto st = UpdateTrashOperationPayload(op->ID, payload); !st) return fail(st.error());
    if (trashCrashPoint("planned")) return crashed("planned");
  }

  auto built = steps.build();
  if (!built) return fail(built.error());
  if (trashCrashPoint("built")) return crashed("built");
  auto entry = AppendTrashEntry(*built);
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
  if (auto st = CommitTrashOperation(op->ID); !st) return core::Fail(st.error());
  return entry;
}

}  // namespace tarnwick::trash
