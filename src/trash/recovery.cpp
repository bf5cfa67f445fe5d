#include "trash/recovery.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "filesys/file_util.h"
#include "trash/check.h"
#include "trash/files.h"
#include "trash/journal.h"
#include "trash/paths.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

namespace {

std::mutex completersMutex;
// Guarded by completersMutex.
std::map<std::string, TrashDeleteCompleter, std::less<>>& completers() {
  static auto* m = new std::map<std::string, TrashDeleteCompleter, std::less<>>();
  return *m;
}

TrashDeleteCompleter completerFor(std::string_view kind) {
  std::lock_guard lock(completersMutex);
  auto it = completers().find(kind);
  return it == completers().end() ? TrashDeleteCompleter() : it->second;
}

void failRecord(const TrashOperation& op, const std::string& text) {
  const core::Error err = core::MakeError(text);
  (void)FailTrashOperation(op.ID, &err);
}

// Undoes a planned move: the file returns to its path, and the entry stored under the
// planned id goes. The record stays pending when the file cannot be put back, so that the
// repair never takes the trashed file for an orphan.
void sendBack(const TrashOperation& op, const std::string& entry_id, const std::string& file_path,
              const std::string& why) {
  if (!file_path.empty()) {
    const fs::path target(file_path);
    const std::string name = trashPathID(entry_id) + "/" + target.filename().string();
    if (TrashResourceFileExists(name)) {
      if (filesys::PathExists(target)) return;  // two copies: left for the check to show
      if (auto st = RestoreTrashResourceFile(name, target); !st) return;
    }
  }
  (void)RemoveTrashEntries({entry_id});
  (void)DeleteTrashEntryFiles(entry_id);
  failRecord(op, why);
}

}  // namespace

void RegisterTrashDeleteCompleter(std::string kind, TrashDeleteCompleter fn) {
  std::lock_guard lock(completersMutex);
  completers()[std::move(kind)] = std::move(fn);
}

void recoverPendingTrashOperations() {
  auto pending = ListTrashOperations(kTrashOpPending);
  if (!pending) return;
  for (const TrashOperation& op : *pending) {
    if (op.Type == "delete") {
      core::Json payload;
      if (auto parsed = core::ParseJSON(op.Payload.empty() ? "{}" : op.Payload)) payload = std::move(*parsed);
      const std::string planned = textFold(payload, "entryId");
      if (!planned.empty()) {
        const std::string file_path = textFold(payload, "filePath");
        if (op.EntryIDs.empty()) {
          sendBack(op, planned, file_path, "delete operation has no committed trash entry");
          continue;
        }
        auto entry = GetTrashEntry(op.EntryIDs.front());
        TrashDeleteCompleter complete = completerFor(textFold(payload, "kind"));
        // A completer that fails may have done part of its work: the record stays pending
        // for the next start rather than sending back what may already have left its store.
        if (entry && complete && !complete(*entry)) continue;
        (void)CommitTrashOperation(op.ID);
        continue;
      }
      if (!op.EntryIDs.empty()) {
        (void)CommitTrashOperation(op.ID);
      } else {
        failRecord(op, "delete operation has no committed trash entry");
      }
      continue;
    }
    if (op.Type == "restore") {
      replayTrashRestoreOperation(op);
      continue;
    }
    if (op.Type == "purge") {
      replayTrashPurgeOperation(op);
      continue;
    }
    failRecord(op, "unsupported trash operation: " + op.Type);
  }
  (void)CheckAndRepairTrash(true);
}

}  // namespace tarnwick::trash
