// The log file writer: appends whole lines to "<prefix>-<date>[-NN].log" in one folder,
// moving to a new file at every local date change and whenever a line would take the
// open file past its size limit, and pruning old files whenever it opens one: at once
// for the first file, on a thread of its own after a move, since deleting a large file
// can take the file system a tenth of a second (it frees and discards every block) and
// the writes must not wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time_format.h"

namespace tarnwick::observability {

// "backend-2026-06-06.log" for index 0, "backend-2026-06-06-01.log" from index 1 on.
std::string rotatingLogFileName(std::string_view prefix, std::string_view date, int index);

class rotatingWriter {
 public:
  using ClockFn = std::function<core::TimePoint()>;

  // Opens today's first file for appending at once (whatever its size).
  static core::Result<std::unique_ptr<rotatingWriter>> Create(std::filesystem::path dir,
                                                              std::string prefix,
                                                              int64_t max_bytes, ClockFn now);

  rotatingWriter(const rotatingWriter&) = delete;
  rotatingWriter& operator=(const rotatingWriter&) = delete;
  ~rotatingWriter();

  // Writes `data` whole to the right file in one write call. After Close it writes
  // nothing. Threads write at once: the lock only picks the file and counts the bytes,
  // and the append-only descriptor keeps each line whole.
  core::Status Write(std::string_view data);
  // Closes the open file, after a prune still on its way; later writes are dropped.
  core::Status Close();

  // The file currently open (empty when none); for tests.
  std::filesystem::path CurrentPath() const;

 private:
  rotatingWriter(std::filesystem::path dir, std::string prefix, int64_t max_bytes, ClockFn now);
  // Closes the open file, opens the one for (date, index) and records its size. Expects
  // mu_ held.
  core::Status openLocked(const std::string& date, int index);
  // Asks the pruning thread for a pass over the folder, starting it the first time.
  // Expects mu_ held.
  void requestPruneLocked();
  // The pruning thread: a pass per request, keeping the file open at the time.
  void runPruner();
  // Ends the pruning thread once the pass asked for is done.
  void stopPruner();

  const std::filesystem::path dir_;
  const std::string prefix_;
  const int64_t max_bytes_;
  const ClockFn now_;

  mutable std::mutex mu_;
  // Guarded by mu_: the open file and where the writer stands.
  std::string date_;             // YYYY-MM-DD of the open file; empty before the first open
  int index_ = 0;                // index of the open file within date_
  int64_t size_ = 0;             // bytes in the open file
  // The open file, shared with writes still running when a rotation replaces it (its
  // last holder closes it); null when no file is open.
  std::shared_ptr<const int> fd_;
  std::filesystem::path path_;   // path of the open file
  bool closed_ = false;          // set by Close; writes are dropped from then on
  bool prune_wanted_ = false;    // a pass is asked for
  bool prune_stop_ = false;      // the pruning thread is to end
  std::condition_variable prune_cv_;  // waited on with mu_: prune_wanted_ or prune_stop_
  std::thread pruner_;           // started by the first move to a new file

  // pruner_ is joined outside mu_ (by Close or the destructor); prune_mu_ orders those.
  std::mutex prune_mu_;
};

}  // namespace tarnwick::observability
