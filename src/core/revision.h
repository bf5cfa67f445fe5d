// Revisions of documents and blocks only ever rise; at the 64-bit limit they cannot rise
// further, and a change that would need that is refused rather than wrapped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::core {

// The code of errors that refuse a revision past the limit; routes answer them 400.
inline constexpr std::string_view kRevisionOverflow = "revision_overflow";

// `revision` + 1, or nothing when that does not fit.
inline std::optional<int64_t> NextRevision(int64_t revision) {
  int64_t next = 0;
  if (__builtin_add_overflow(revision, int64_t{1}, &next)) return std::nullopt;
  return next;
}

// The revision a whole save stores: past both the current document and the content saved.
inline std::optional<int64_t> NextSavedRevision(int64_t current, int64_t saved) {
  return NextRevision(std::max(current, saved));
}

}  // namespace tarnwick::core
