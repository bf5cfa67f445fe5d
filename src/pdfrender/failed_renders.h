// Renders that failed, remembered for a while by render key and the state of the PDF
// file, so that a page the engine cannot draw (a document it gives up on, a page that
// never finishes) is answered at once with the same error instead of costing a render
// slot and the engine's time-out on every visit. A rewritten or replaced file is another
// state and is rendered again; so is a page whose failure has been forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_identity.h"

namespace tarnwick::pdfrender {

class FailedRenders {
 public:
  using Clock = std::chrono::steady_clock;
  // Five minutes: long enough that a viewer scrolling back and forth over a broken page
  // does not wait for it again, short enough that an engine fault that has gone (memory
  // pressure, a killed engine) costs little.
  static constexpr std::chrono::seconds kDefaultTTL{300};
  static constexpr std::size_t kDefaultMaxEntries = 512;

  explicit FailedRenders(std::chrono::seconds ttl = kDefaultTTL, std::size_t max_entries = kDefaultMaxEntries);

  // The error remembered for the key while the file is in the same state.
  std::optional<core::Error> Find(const std::string& key, const std::optional<core::FileIdentity>& source,
                                  Clock::time_point now);
  // Full, it first drops what has expired, then the oldest entries.
  void Remember(const std::string& key, const std::optional<core::FileIdentity>& source, core::Error err,
                Clock::time_point now);
  std::size_t Size() const;

 private:
  struct Entry {
    std::optional<core::FileIdentity> source;
    core::Error err;
    Clock::time_point at;
  };

  const std::chrono::seconds ttl_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace tarnwick::pdfrender
