// The log file writer: appends whole lines to "<prefix>-<date>[-NN].log" in one folder,
// moving to a new file at every local date change and whenever a line would take the
// open file past its size limit, and pruning old files whenever it opens one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  // Closes the open file; later writes are dropped.
  core::Status Close();

  // The file currently open (empty when none); for tests.
  std::filesystem::path CurrentPath() const;

 private:
  rotatingWriter(std::filesystem::path dir, std::string prefix, int64_t max_bytes, ClockFn now);
  // Closes the open file, opens the one for (date, index), records its size and prunes
  // the folder. Expects mu_ held.
  core::Status openLocked(const std::string& date, int index);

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
};

}  // namespace tarnwick::observability
