// The holder of the texts kept from one write of a PDF's annotations to the next (the
// mind-map file, the lists of a reply or of the history): a few values, taken out whole by
// their user and given back (core::LentValues), each dropped once its PDF is left alone.
// They are megabytes for a PDF of thousands of annotations, worth keeping only while the
// PDF is being edited.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/lent_values.h"
#include "filesys/history/resource_history_timer.h"

namespace tarnwick::filesys {

// How long a kept text stays unused before it may be dropped; it goes between one and two
// of these after its last use.
inline constexpr std::chrono::nanoseconds kPDFAnnotationTextsIdle = std::chrono::minutes(1);
// The idle time of every holder (0: the default), for tests.
void SetPDFAnnotationTextsIdleForTest(std::chrono::nanoseconds idle);
std::chrono::nanoseconds PDFAnnotationTextsIdle();
// How many kept values all holders hold now (each counts itself while it lives).
std::size_t KeptPDFAnnotationTextsForTest();
void CountKeptPDFAnnotationTexts(int change);

// A value kept in a holder: counted while it lives, stamped when given back.
struct KeptPDFAnnotationTextsValue {
  KeptPDFAnnotationTextsValue() { CountKeptPDFAnnotationTexts(1); }
  ~KeptPDFAnnotationTextsValue() { CountKeptPDFAnnotationTexts(-1); }
  KeptPDFAnnotationTextsValue(const KeptPDFAnnotationTextsValue&) = delete;
  KeptPDFAnnotationTextsValue& operator=(const KeptPDFAnnotationTextsValue&) = delete;
  std::chrono::steady_clock::time_point used{};
};

// T derives from KeptPDFAnnotationTextsValue. A round of the timer, every idle time while
// values were given back since the last one, drops the values not used for the idle time.
template <class T, std::size_t Max>
class KeptPDFAnnotationTexts {
 public:
  template <class Match>
  std::unique_ptr<T> Take(Match&& match) {
    return values_.Take(std::forward<Match>(match));
  }

  void Give(std::unique_ptr<T> value) {
    value->used = std::chrono::steady_clock::now();
    values_.Give(std::move(value));
    given_.store(true);
    std::lock_guard hold(mu_);
    arm();
  }

 private:
  // Holds mu_. A timer set for a longer idle time than the one now in force is set anew.
  void arm() {
    const std::chrono::nanoseconds idle = PDFAnnotationTextsIdle();
    if (timer_ && armed_for_ <= idle) return;
    if (timer_) timer_->Stop();
    armed_for_ = idle;
    timer_ = OneShotTimer::Start(idle, [this, armed = ++armed_]() { round(armed); });
  }

  void round(uint64_t armed) {
    {
      std::lock_guard hold(mu_);
      // A timer set anew since: this one's round is no longer due.
      if (armed != armed_) return;
      timer_.reset();
    }
    const auto oldest = std::chrono::steady_clock::now() - PDFAnnotationTextsIdle();
    bool dropped = false;
    while (std::unique_ptr<T> idle = values_.Take([&](const T& v) { return v.used <= oldest; })) dropped = true;
    // What the dropped texts held goes back to the system, not only to the allocator.
    if (dropped) malloc_trim(0);
    // A value given back since the last round may be kept still: another round.
    if (given_.exchange(false)) {
      std::lock_guard hold(mu_);
      arm();
    }
  }

  core::LentValues<T, Max> values_;
  std::atomic<bool> given_{false};
  std::mutex mu_;
  std::shared_ptr<OneShotTimer> timer_;  // guarded by mu_
  std::chrono::nanoseconds armed_for_{};  // guarded by mu_
  uint64_t armed_ = 0;                     // guarded by mu_: timers set so far
};

}  // namespace tarnwick::filesys
