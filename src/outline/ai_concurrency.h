// The one way an outline job's AI request reaches the user's chat endpoint. A limiter per
// endpoint and model bounds how many requests run at once; a refusal that looks like rate
// limiting or overload halves the window and holds back every caller of that endpoint for
// a growing cool-down, and the request is tried again; successes widen the window slowly.
// Every request has its own deadline, so an endpoint that stops answering costs one
// attempt's time, not the job.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent_relay.h"
#include "core/context.h"
#include "core/error.h"
#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr std::chrono::milliseconds kAutoOutlineAIPollInterval{180};
inline constexpr std::chrono::milliseconds kAutoOutlineAIMaxWait{2000};
inline constexpr std::chrono::milliseconds kAutoOutlineAIFirstCooldown{1200};
inline constexpr std::chrono::milliseconds kAutoOutlineAIMaxCooldown{12000};
inline constexpr int kAutoOutlineAIAttempts = 5;
// No chat endpoint takes longer than this to answer one outline request.
inline constexpr std::chrono::seconds kAutoOutlineAIRequestTimeout{120};

// The limiters' time: the present instant and waiting. Tests give one that only moves when
// somebody waits, so that cool-downs of seconds pass at once.
class pdfAutoOutlineAIClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~pdfAutoOutlineAIClock() = default;
  virtual TimePoint Now() = 0;
  // Waits d, or until ctx ends (then its error).
  virtual core::Status Sleep(const core::Context& ctx, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<pdfAutoOutlineAIClock> systemPDFAutoOutlineAIClock();

struct pdfAutoOutlineAdaptiveAISnapshot {
  int max = 1;
  int limit = 1;
  int running = 0;
  pdfAutoOutlineAIClock::TimePoint cooldownUntil{};
};

class pdfAutoOutlineAdaptiveAILimiter {
 public:
  pdfAutoOutlineAdaptiveAILimiter(int max, std::shared_ptr<pdfAutoOutlineAIClock> clock);
  pdfAutoOutlineAdaptiveAILimiter(const pdfAutoOutlineAdaptiveAILimiter&) = delete;
  pdfAutoOutlineAdaptiveAILimiter& operator=(const pdfAutoOutlineAdaptiveAILimiter&) = delete;

  // Clamped to 1..16; lowers the window when it is above the new ceiling, never raises it.
  void setMax(int n);
  // Blocks until a slot is free and no cool-down runs, or ctx ends (its error, no slot).
  // Call release() once for every slot taken.
  core::Result<pdfAutoOutlineAdaptiveAISnapshot> acquire(const core::Context& ctx);
  void release();
  pdfAutoOutlineAdaptiveAISnapshot observeSuccess();
  struct failure {
    pdfAutoOutlineAdaptiveAISnapshot snapshot;
    bool counted = false;
    std::chrono::nanoseconds cooldown{0};
  };
  failure observeConcurrencyFailure(const core::Error& err);
  pdfAutoOutlineAdaptiveAISnapshot snapshot() const;

 private:
  pdfAutoOutlineAdaptiveAISnapshot snapshotLocked() const;

  const std::shared_ptr<pdfAutoOutlineAIClock> clock_;
  // Held only for bookkeeping, never across a wait or a request.
  mutable std::mutex mu_;
  int max_;                                       // guarded by mu_
  int limit_;                                     // guarded by mu_
  int running_ = 0;                               // guarded by mu_
  int successStreak_ = 0;                         // guarded by mu_
  int failureStreak_ = 0;                         // guarded by mu_
  pdfAutoOutlineAIClock::TimePoint cooldownUntil_{};  // guarded by mu_
};

// The limiters by endpoint and model, created on first use and kept for the life of the
// registry. The process has one (pdfAutoOutlineAILimiters); tests make their own with a
// clock and a request deadline of their choice.
class pdfAutoOutlineAILimiterRegistry {
 public:
  explicit pdfAutoOutlineAILimiterRegistry(
      std::shared_ptr<pdfAutoOutlineAIClock> clock = systemPDFAutoOutlineAIClock(),
      std::chrono::nanoseconds request_timeout = kAutoOutlineAIRequestTimeout);
  pdfAutoOutlineAILimiterRegistry(const pdfAutoOutlineAILimiterRegistry&) = delete;
  pdfAutoOutlineAILimiterRegistry& operator=(const pdfAutoOutlineAILimiterRegistry&) = delete;

  // The endpoint's limiter (the key is ignored), its ceiling set anew from the configured
  // AI worker count.
  std::shared_ptr<pdfAutoOutlineAdaptiveAILimiter> limiterFor(const pdfAutoOutlineAIConfig& ai);
  const std::shared_ptr<pdfAutoOutlineAIClock>& clock() const { return clock_; }
  std::chrono::nanoseconds requestTimeout() const { return requestTimeout_; }
  // The largest window any limiter of this registry has let run at once.
  int peakRunning() const;
  void notePeakRunning(int running);

 private:
  const std::shared_ptr<pdfAutoOutlineAIClock> clock_;
  const std::chrono::nanoseconds requestTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<pdfAutoOutlineAdaptiveAILimiter>, std::less<>> limiters_;  // guarded by mu_
  int peakRunning_ = 0;                                                                              // guarded by mu_
};
pdfAutoOutlineAILimiterRegistry& pdfAutoOutlineAILimiters();

// "provider|base url|model": the provider normalised, the base URL trimmed, lower-cased and
// without trailing "/", the model trimmed and lower-cased.
std::string pdfAutoOutlineAILimiterKey(const pdfAutoOutlineAIConfig& ai);
bool isPDFAutoOutlineAIConcurrencyError(const core::Error& err);
core::Status sleepWithContext(pdfAutoOutlineAIClock& clock, const core::Context& ctx, std::chrono::nanoseconds d);

// Key-like strings ("Bearer …", "sk-…", the request's own key) replaced by "[redacted]":
// endpoint error bodies echo headers and keys, and these texts end up in warnings.
std::string redactPDFAutoOutlineAISecrets(std::string_view text, std::string_view api_key = {});

struct pdfAutoOutlineAIChatResult {
  std::string text;
  std::string raw;
  std::vector<std::string> warnings;
  std::optional<core::Error> error;
};
// At most 5 attempts; only concurrency errors are retried, after the limiter's cool-down.
// `request` picks the limiter; `chat` goes to runAgentChat unchanged.
pdfAutoOutlineAIChatResult runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(
    const core::Context& ctx, const pdfAutoOutlineGenerateRequest& request, const ai::agentChatRequest& chat,
    pdfAutoOutlineAILimiterRegistry& limiters = pdfAutoOutlineAILimiters());

}  // namespace tarnwick::outline
