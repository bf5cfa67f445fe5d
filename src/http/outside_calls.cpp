/*
 * Keeps one process-wide count of the handlers now waiting on outside work, so a wrapped handler
 * takes a place before it runs or the client gets a 503 at once.
 */
#include "http/outside_calls.h"

#include <atomic>

namespace tarnwick::http {

namespace {

std::atomic<std::size_t> g_in_use{0};  // places taken; changed only by TryTake and release

}  // namespace

OutsidePlace::~OutsidePlace() {
  if (held_) g_in_use.fetch_sub(1);
}

std::optional<OutsidePlace> OutsidePlace::TryTake() {
  std::size_t now = g_in_use.load();
  // A failed exchange reloads `now`, so every retry tests the bound again and the count cannot
  // pass it.
  do {
    if (now >= kMaxOutsideCalls) return std::nullopt;
  } while (!g_in_use.compare_exchange_weak(now, now + 1));
  return OutsidePlace();
}

std::size_t OutsidePlace::InUse() { return g_in_use.load(); }

Handler LimitOutsideWaits(Handler handler) {
  return [handler = std::move(handler)](Context& c) {
    auto place = OutsidePlace::TryTake();
    if (!place) {
      c.w.Header().Set("Retry-After", "1");
      c.JSON(503, ErrorBody(kOutsideCallsBusyText));
      return;
    }
    handler(c);
  };
}

}  // namespace tarnwick::http
