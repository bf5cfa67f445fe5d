#include "index/maintenance_window.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "filesys/history/resource_history.h"
#include "index/document_index.h"

namespace tarnwick::index {

namespace {

struct Window {
  // Taken by the hooks for a moment and by the maintenance between its steps, never while
  // an index write runs.
  std::mutex mu;
  std::condition_variable writers_done;
  bool held = false;        // guarded by mu: a maintenance runs, saves are held back
  int direct_writers = 0;   // guarded by mu: saves writing their rows now
  // guarded by mu: each held-back document's latest state, nullopt for a deletion.
  std::map<std::string, std::optional<model::Block>> pending;
  // guarded by mu: the ids of the round being written, until it is written.
  std::vector<std::string> writing;
};

Window& window() {
  static Window* w = new Window();
  return *w;
}

// One maintenance at a time; taken before Window::mu.
std::mutex& maintenanceMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Holds the save back (true), or counts the caller as writing until writeDone().
bool holdBack(const std::string& id, std::optional<model::Block> doc) {
  Window& w = window();
  std::lock_guard lock(w.mu);
  if (w.held) {
    w.pending.insert_or_assign(id, std::move(doc));
    return true;
  }
  ++w.direct_writers;
  return false;
}

void writeDone() {
  Window& w = window();
  std::lock_guard lock(w.mu);
  if (--w.direct_writers == 0) w.writers_done.notify_all();
}

template <class F>
core::Status writeNow(F&& write) {
  core::Status st = write();
  writeDone();
  return st;
}

// Writes what the saves left, until none is left; then saves write directly again. A save
// arriving meanwhile is still held back and written by the next round, so a document's
// rows always end at its latest state.
void writeHeldBack() {
  Window& w = window();
  for (;;) {
    std::map<std::string, std::optional<model::Block>> batch;
    {
      std::lock_guard lock(w.mu);
      w.writing.clear();
      if (w.pending.empty()) {
        w.held = false;
        return;
      }
      batch.swap(w.pending);
      for (const auto& [id, doc] : batch) w.writing.push_back(id);
    }
    // Errors are dropped, as the hooks' are; a failing document is on
    // documentsFailingToIndex() for the next rebuild.
    for (auto& [id, doc] : batch) {
      if (doc) {
        (void)ReindexDocument(*doc);
      } else {
        (void)MarkDocumentDeleted(id);
      }
    }
  }
}

}  // namespace

core::Status RunWithSavesHeldBack(const std::function<core::Status()>& fn) {
  std::lock_guard one_at_a_time(maintenanceMutex());
  Window& w = window();
  {
    std::unique_lock lock(w.mu);
    w.held = true;
    // A save that began before the hold may be waiting for the connection: it goes first,
    // so that no save waits for the maintenance.
    w.writers_done.wait(lock, [&] { return w.direct_writers == 0; });
  }
  // The history's counters rows of those saves would wait for the database's write lock.
  filesys::HoldHistoryCounterRows(true);
  const core::Status st = fn();
  filesys::HoldHistoryCounterRows(false);
  writeHeldBack();
  return st;
}

core::Status RunIndexMaintenance(const std::function<core::Status(const IndexLease&)>& fn) {
  return RunWithSavesHeldBack([&]() -> core::Status {
    auto lease = UseIndex();
    return lease ? fn(*lease) : core::Fail(lease.error());
  });
}

core::Status indexSavedDocument(const model::Block& doc) {
  if (holdBack(doc.ID, doc)) return {};
  return writeNow([&] { return ReindexDocument(doc); });
}

core::Status indexSavedDocumentChanges(const model::Block& doc, const filesys::DocumentChangeSet& changes) {
  // Held back, the rows are written whole later: what the changes describe may no longer
  // be the step from the stored rows by then.
  if (holdBack(doc.ID, doc)) return {};
  return writeNow([&] { return ReindexDocumentChanges(doc, changes); });
}

core::Status indexDeletedDocument(const std::string& id) {
  if (holdBack(id, std::nullopt)) return {};
  return writeNow([&] { return MarkDocumentDeleted(id); });
}

std::vector<std::string> heldBackDocumentIDs() {
  Window& w = window();
  std::lock_guard lock(w.mu);
  std::vector<std::string> ids = w.writing;
  for (const auto& [id, doc] : w.pending) ids.push_back(id);
  return ids;
}

std::size_t heldBackDocumentWrites() {
  Window& w = window();
  std::lock_guard lock(w.mu);
  return w.pending.size();
}

}  // namespace tarnwick::index
