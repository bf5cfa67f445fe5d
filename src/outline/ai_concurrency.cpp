/*
 * Runs one chat request through an adaptive window shared by the callers of the same endpoint. The
 * registry maps a key to one limiter, so its running count, streaks and cool-down are common to
 * the jobs using that registry. For each attempt a slot is taken, the request sent and the slot
 * given back; only then is the outcome reported to the limiter, which moves the window. Waiting
 * goes through the injected clock with no lock held.
 */
#include "outline/ai_concurrency.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "outline/page_lines.h"

namespace tarnwick::outline {

namespace {

using namespace std::chrono_literals;

// 0 or a negative count gives 1 and 40 gives 16, so a limiter can admit at least one request.
int clampWindow(int n) { return std::clamp(n, 1, 16); }

class systemAIClock final : public pdfAutoOutlineAIClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  core::Status Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    if (ctx.WaitFor(std::chrono::duration_cast<core::Context::Duration>(d))) {
      return core::Fail(ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled))));
    }
    return {};
  }
};

// The fallback carries the cancelled code, so a context that is done but holds no error still
// reads as a cancellation.
core::Error contextError(const core::Context& ctx) {
  return ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled)));
}

// The same error with its text rewritten; the code and the cause chain stay, so callers
// still see a cancellation or a deadline for what it is.
core::Error withText(core::Error err, std::string text) {
  err.message = std::move(text);
  return err;
}

}  // namespace

std::shared_ptr<pdfAutoOutlineAIClock> systemPDFAutoOutlineAIClock() {
  static const auto clock = std::make_shared<systemAIClock>();
  return clock;
}

pdfAutoOutlineAdaptiveAILimiter::pdfAutoOutlineAdaptiveAILimiter(int max, std::shared_ptr<pdfAutoOutlineAIClock> clock)
    : clock_(std::move(clock)), max_(clampWindow(max)), limit_(max_) {}

// The caller holds mu_. The mutex is not recursive, so taking it here would deadlock.
pdfAutoOutlineAdaptiveAISnapshot pdfAutoOutlineAdaptiveAILimiter::snapshotLocked() const {
  pdfAutoOutlineAdaptiveAISnapshot s;
  s.max = max_ > 0 ? max_ : 1;
  s.limit = limit_ <= 0 ? 1 : std::min(limit_, s.max);
  s.running = std::max(running_, 0);
  s.cooldownUntil = cooldownUntil_;
  return s;
}

pdfAutoOutlineAdaptiveAISnapshot pdfAutoOutlineAdaptiveAILimiter::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

void pdfAutoOutlineAdaptiveAILimiter::setMax(int n) {
  n = clampWindow(n);
  std::lock_guard lock(mu_);
  max_ = n;
  // Running requests are left alone: with 8 running and a new ceiling of 4, acquire admits nobody
  // until the count falls below 4.
  if (limit_ <= 0 || limit_ > n) limit_ = n;
}

// Polls instead of being woken: release and the observe methods signal nobody, so each turn reads
// the state afresh under the lock and sleeps outside it.
core::Result<pdfAutoOutlineAdaptiveAISnapshot> pdfAutoOutlineAdaptiveAILimiter::acquire(const core::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return core::Fail(contextError(ctx));
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard lock(mu_);
      const auto now = clock_->Now();
      limit_ = limit_ <= 0 ? 1 : std::min(limit_, std::max(max_, 1));
      // The cool-down is tested before the free slots, so it holds callers back even when nothing
      // is running.
      if (now < cooldownUntil_) {
        wait = cooldownUntil_ - now;
      } else if (running_ < limit_) {
        ++running_;
        return snapshotLocked();
      } else {
        wait = kAutoOutlineAIPollInterval;
      }
    }
    // A cool-down of 12 s is slept in pieces of at most 2 s, so a change made meanwhile is seen at
    // the next turn.
    if (wait <= 0ns || wait > kAutoOutlineAIMaxWait) wait = kAutoOutlineAIMaxWait;
    if (auto slept = clock_->Sleep(ctx, wait); !slept) return core::Fail(slept.error());
  }
}

void pdfAutoOutlineAdaptiveAILimiter::release() {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
}

pdfAutoOutlineAdaptiveAISnapshot pdfAutoOutlineAdaptiveAILimiter::observeSuccess() {
  std::lock_guard lock(mu_);
  failureStreak_ = 0;
  if (limit_ < max_) {
    // A window of 4 needs 4 successes to become 5, then 5 more to become 6; a window of 1 needs 2.
    // A counted failure starts the count again.
    if (++successStreak_ >= std::max(2, limit_)) {
      ++limit_;
      successStreak_ = 0;
    }
  } else {
    successStreak_ = 0;
  }
  return snapshotLocked();
}

pdfAutoOutlineAdaptiveAILimiter::failure pdfAutoOutlineAdaptiveAILimiter::observeConcurrencyFailure(
    const core::Error& err) {
  std::lock_guard lock(mu_);
  // Other errors change neither streaks, window nor cool-down; counted = false tells the caller
  // not to retry.
  if (!isPDFAutoOutlineAIConcurrencyError(err)) return {snapshotLocked(), false, 0ns};
  successStreak_ = 0;
  ++failureStreak_;
  if (limit_ <= 0) limit_ = std::max(max_, 1);
  if (limit_ > 1) limit_ = std::max(limit_ / 2, 1);
  std::chrono::nanoseconds cooldown = kAutoOutlineAIFirstCooldown;
  // Counted failures with no success between them give 1.2, 2.4, 4.8, 9.6 and then 12 s, as the
  // doubling to 19.2 is cut by the cap below. Stopping at the cap also keeps a long streak from
  // overflowing the duration.
  for (int i = 1; i < failureStreak_ && cooldown < kAutoOutlineAIMaxCooldown; ++i) cooldown *= 2;
  cooldown = std::min<std::chrono::nanoseconds>(cooldown, kAutoOutlineAIMaxCooldown);
  cooldownUntil_ = clock_->Now() + cooldown;
  return {snapshotLocked(), true, cooldown};
}

pdfAutoOutlineAILimiterRegistry::pdfAutoOutlineAILimiterRegistry(std::shared_ptr<pdfAutoOutlineAIClock> clock,
                                                                 std::chrono::nanoseconds request_timeout)
    : clock_(std::move(clock)), requestTimeout_(request_timeout) {}

std::shared_ptr<pdfAutoOutlineAdaptiveAILimiter> pdfAutoOutlineAILimiterRegistry::limiterFor(
    const pdfAutoOutlineAIConfig& ai) {
  const int workers = configuredPDFAutoOutlineAIWorkerCount();
  std::shared_ptr<pdfAutoOutlineAdaptiveAILimiter> limiter;
  {
    std::lock_guard lock(mu_);
    // operator[] leaves an empty slot for a new key, filled on the next line under the same lock,
    // so two first callers get the same limiter.
    auto& slot = limiters_[pdfAutoOutlineAILimiterKey(ai)];
    if (!slot) slot = std::make_shared<pdfAutoOutlineAdaptiveAILimiter>(workers, clock_);
    limiter = slot;
  }
  limiter->setMax(workers);
  return limiter;
}

int pdfAutoOutlineAILimiterRegistry::peakRunning() const {
  std::lock_guard lock(mu_);
  return peakRunning_;
}

void pdfAutoOutlineAILimiterRegistry::notePeakRunning(int running) {
  std::lock_guard lock(mu_);
  peakRunning_ = std::max(peakRunning_, running);
}

pdfAutoOutlineAILimiterRegistry& pdfAutoOutlineAILimiters() {
  static pdfAutoOutlineAILimiterRegistry registry;
  return registry;
}

std::string pdfAutoOutlineAILimiterKey(const pdfAutoOutlineAIConfig& ai) {
  // Without this folding, spellings that differ in case or a trailing slash would each get a
  // window and a cool-down of their own.
  std::string base = core::TrimLower(ai.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ai::normalizeAgentProvider(ai.Provider) + "|" + base + "|" + core::TrimLower(ai.Model);
}

bool isPDFAutoOutlineAIConcurrencyError(const core::Error& err) {
  static constexpr std::array<std::string_view, 24> kMarks = {
      "remote returned 408", "remote returned 409", "remote returned 425", "remote returned 429",
      "remote returned 500", "remote returned 502", "remote returned 503", "remote returned 504",
      "remote returned 529", "rate limit",          "rate_limit",          "too many requests",
      "too many concurrent", "concurrency",         "concurrent",          "overloaded",
      "server busy",         "temporarily unavailable", "try again",       "timeout",
      "deadline exceeded",   "connection reset",    "connection refused",  "eof"};
  // The marks are lower case and may match anywhere in the text, so a status is recognised only
  // through its wording.
  const std::string lower = core::ToLower(err.text());
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

core::Status sleepWithContext(pdfAutoOutlineAIClock& clock, const core::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= 0ns) return {};
  return clock.Sleep(ctx, d);
}

std::string redactPDFAutoOutlineAISecrets(std::string_view text, std::string_view api_key) {
  static const RE2 bearer(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)");
  static const RE2 key_like(R"(\bsk-[A-Za-z0-9_\-]{6,})");
  std::string out(text);
  const std::string_view key = core::TrimSpace(api_key);
  if (!key.empty()) {
    // The search resumes 10 characters on, the length of "[redacted]", so a key that occurs in the
    // replacement itself cannot loop for ever. A blank key is excluded above because find would
    // match it everywhere.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 10)) {
      out.replace(at, key.size(), "[redacted]");
    }
  }
  RE2::GlobalReplace(&out, bearer, "Bearer [redacted]");
  RE2::GlobalReplace(&out, key_like, "[redacted]");
  return out;
}

pdfAutoOutlineAIChatResult runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(
    const core::Context& ctx, const pdfAutoOutlineGenerateRequest& request, const ai::agentChatRequest& chat,
    pdfAutoOutlineAILimiterRegistry& limiters) {
  auto limiter = limiters.limiterFor(request.AI);
  pdfAutoOutlineAIChatResult out;
  for (int attempt = 0; attempt < kAutoOutlineAIAttempts; ++attempt) {
    auto slot = limiter->acquire(ctx);
    if (!slot) {
      out.error = slot.error();
      return out;
    }
    limiters.notePeakRunning(slot->running);
    // The request's own deadline: a hung endpoint ends this attempt, and the time-out
    // counts as a concurrency failure like any other.
    const core::Context call = ctx.WithTimeout(
        std::chrono::duration_cast<core::Context::Duration>(limiters.requestTimeout()));
    auto reply = ai::runAgentChat(call, chat.Provider, chat.BaseURL, chat.APIKey, chat.Model, chat.Messages,
                                  chat.Temperature);
    call.Cancel();
    // Given back before the outcome is judged, so the cool-down sleep below does not occupy a
    // slot.
    limiter->release();
    if (reply) {
      const auto s = limiter->observeSuccess();
      if (attempt > 0) {
        out.warnings.push_back(fmt::format("AI 上行限流后已自动降并发重试成功，当前并发窗口 {}/{}。", s.limit, s.max));
      }
      out.text = std::move(reply->Text);
      out.raw = std::move(reply->Raw);
      return out;
    }
    const core::Error err = withText(reply.error(), redactPDFAutoOutlineAISecrets(reply.error().text(), chat.APIKey));
    const auto failed = limiter->observeConcurrencyFailure(err);
    // A counted failure of the fifth attempt still narrows the window for others, but ends this
    // request with its error.
    if (failed.counted && attempt < kAutoOutlineAIAttempts - 1) {
      out.warnings.push_back(fmt::format("AI 接口疑似并发受限，已将上行并发降到 {}/{}，等待后重试。",
                                         failed.snapshot.limit, failed.snapshot.max));
      // Waits on the caller's ctx, as call is already cancelled. acquire then tests the cool-down
      // again, in case another caller has prolonged it.
      if (auto slept = sleepWithContext(*limiters.clock(), ctx, failed.cooldown); !slept) {
        out.error = slept.error();
        return out;
      }
      continue;
    }
    out.error = err;
    return out;
  }
  return out;
}

}  // namespace tarnwick::outline
