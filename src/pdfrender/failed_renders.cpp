/*
 * Keeps a bounded, mutex-guarded map of render errors, whose entries lapse by age and match only
 * the same file identity; the time comes from the caller.
 */
#include "pdfrender/failed_renders.h"

#include <algorithm>

namespace tarnwick::pdfrender {

FailedRenders::FailedRenders(std::chrono::seconds ttl, std::size_t max_entries)
    : ttl_(ttl), max_(std::max<std::size_t>(max_entries, 1)) {}

std::optional<core::Error> FailedRenders::Find(const std::string& key, const std::optional<core::FileIdentity>& source,
                                               Clock::time_point now) {
  if (!source) return std::nullopt;  // a file that cannot be examined has no state to match
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry aged exactly ttl_ already counts as expired.
  if (now - it->second.at >= ttl_) {
    entries_.erase(it);
    return std::nullopt;
  }
  // A mismatch leaves the entry in place; the next Remember for the key overwrites it.
  if (it->second.source != source) return std::nullopt;
  return it->second.err;
}

void FailedRenders::Remember(const std::string& key, const std::optional<core::FileIdentity>& source, core::Error err,
                             Clock::time_point now) {
  if (!source) return;
  std::lock_guard lock(mu_);
  // Replacing a known key does not grow the map, so it evicts nothing even when full.
  if (entries_.size() >= max_ && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= ttl_; });
    while (entries_.size() >= max_) {
      // max_ is at least 1, so the map is not empty here and min_element gives a real entry.
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(key, Entry{source, std::move(err), now});
}

std::size_t FailedRenders::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tarnwick::pdfrender
