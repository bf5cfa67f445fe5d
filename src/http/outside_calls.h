// A bound on the requests that wait on something outside this process: an outgoing call
// to a chat endpoint or a web translator, an engine program. Such a wait lasts as long
// as the other side takes (tens of seconds, minutes for an engine), so without a bound a
// few hundred of them would hold every thread of the worker pool and no other route
// would answer. A route declares itself with RouteOptions::waits_outside; beyond the
// bound it answers 503 at once. The bound is well below the pool's, so that the pool
// always keeps threads for everything else.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/context.h"

namespace tarnwick::http {

inline constexpr std::size_t kMaxOutsideCalls = 64;
inline constexpr std::string_view kOutsideCallsBusyText =
    "too many requests are waiting on outside services at once; try again shortly";

// One place of the bound, held by a request while its handler runs.
class OutsidePlace {
 public:
  OutsidePlace(OutsidePlace&& o) noexcept : held_(o.held_) { o.held_ = false; }
  OutsidePlace(const OutsidePlace&) = delete;
  OutsidePlace& operator=(const OutsidePlace&) = delete;
  OutsidePlace& operator=(OutsidePlace&&) = delete;
  ~OutsidePlace();
  // A place, or nothing when all are taken.
  static std::optional<OutsidePlace> TryTake();
  // Places taken now.
  static std::size_t InUse();

 private:
  OutsidePlace() : held_(true) {}
  bool held_;
};

// Runs `handler` in a place of the bound, or answers 503 with kOutsideCallsBusyText.
Handler LimitOutsideWaits(Handler handler);

}  // namespace tarnwick::http
