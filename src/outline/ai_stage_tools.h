// What the outline's AI stages share: the chat request of one stage (a system message of
// fixed lines and one JSON payload with its keys in byte order), the reading of a reply
// that must be strict JSON (a lower-case "json" code fence is the one wrapping allowed),
// and the bounded pool of workers that sends a stage's batches.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/agent_relay.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "outline/ai_concurrency.h"
#include "outline/records.h"

namespace tarnwick::outline {

// One AI stage call's answer: what it found, its warnings (the limiter's and the reply's)
// and its error, if any.
template <class T>
struct pdfAutoOutlineAIStageOutput {
  std::vector<T> items;
  std::vector<std::string> warnings;
  std::optional<core::Error> error;
};

// The reply without a code fence: only a fence that opens with three backquotes (and the
// word json in lower case directly after them) and closes with three is removed.
std::string stripPDFAutoOutlineAIReplyFence(std::string_view reply);
// The fence-stripped reply as one JSON object; a decoding error's text follows
// `error_prefix` ("AI output is not strict JSON: ").
core::Result<core::Json> parsePDFAutoOutlineAIReplyObject(std::string_view reply, std::string_view error_prefix);
// The reply's "warnings": absent or null gives an empty list.
core::Result<std::vector<std::string>> pdfAutoOutlineAIReplyWarnings(const core::Json& reply);

// A stage's reply: {"items", "warnings"}, either absent or null meaning empty.
template <class T>
struct pdfAutoOutlineAIReply {
  std::vector<T> items;
  std::vector<std::string> warnings;
};
template <class T>
using pdfAutoOutlineAIItemReader = std::function<core::Result<T>(const core::Json&)>;
template <class T>
core::Result<pdfAutoOutlineAIReply<T>> parsePDFAutoOutlineAIReply(std::string_view reply,
                                                                 std::string_view error_prefix,
                                                                 const pdfAutoOutlineAIItemReader<T>& read) {
  auto fail = [&](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, std::string(error_prefix) + e.text()));
  };
  auto obj = parsePDFAutoOutlineAIReplyObject(reply, error_prefix);
  if (!obj) return core::Fail(obj.error());
  pdfAutoOutlineAIReply<T> out;
  auto items = ai::objectListField(*obj, "items");
  if (!items) return fail(items.error());
  for (const auto& j : **items) {
    if (j.is_null()) continue;
    auto item = read(j);
    if (!item) return fail(item.error());
    out.items.push_back(std::move(*item));
  }
  auto warnings = pdfAutoOutlineAIReplyWarnings(*obj);
  if (!warnings) return fail(warnings.error());
  out.warnings = std::move(*warnings);
  return out;
}

// Messages system (the lines joined with "\n") then user (the payload); the endpoint from
// the request's settings.
ai::agentChatRequest pdfAutoOutlineAIChatRequest(const pdfAutoOutlineGenerateRequest& request,
                                                 const std::vector<std::string_view>& system_lines,
                                                 std::string payload, double temperature);
// The payload text: a generic value, so every object has its keys in byte order.
core::Result<std::string> encodePDFAutoOutlineAIPayload(const core::Json& payload);

// Sends one stage request through the limiters and reads its reply. Success: the items,
// and the limiter's warnings followed by the reply's. Failure (the chat or the reading):
// the error and the limiter's warnings.
template <class T>
pdfAutoOutlineAIStageOutput<T> sendPDFAutoOutlineAIStageRequest(
    const core::Context& ctx, const pdfAutoOutlineGenerateRequest& request, const ai::agentChatRequest& chat,
    pdfAutoOutlineAILimiterRegistry& limiters,
    const std::function<core::Result<pdfAutoOutlineAIReply<T>>(std::string_view)>& parse) {
  pdfAutoOutlineAIStageOutput<T> out;
  auto reply = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(ctx, request, chat, limiters);
  out.warnings = std::move(reply.warnings);
  if (reply.error) {
    out.error = std::move(reply.error);
    return out;
  }
  auto parsed = parse(reply.text);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  out.items = std::move(parsed->items);
  out.warnings.insert(out.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
  return out;
}

// The payload encoded and sent as one stage request with these system lines and this
// temperature; a payload that cannot be encoded is the stage's error.
template <class T>
pdfAutoOutlineAIStageOutput<T> sendPDFAutoOutlineAIStagePayload(
    const core::Context& ctx, const pdfAutoOutlineGenerateRequest& request, const core::Json& payload,
    const std::vector<std::string_view>& system_lines, double temperature, pdfAutoOutlineAILimiterRegistry& limiters,
    const std::function<core::Result<pdfAutoOutlineAIReply<T>>(std::string_view)>& parse) {
  auto text = encodePDFAutoOutlineAIPayload(payload);
  if (!text) {
    pdfAutoOutlineAIStageOutput<T> out;
    out.error = text.error();
    return out;
  }
  return sendPDFAutoOutlineAIStageRequest<T>(
      ctx, request, pdfAutoOutlineAIChatRequest(request, system_lines, std::move(*text), temperature), limiters, parse);
}

// Runs fn(i) for i in 0..count-1 on min(workers, count) threads (at least one); no new
// index is taken once ctx has ended. The results in the order they were finished.
template <class R>
std::vector<R> runPDFAutoOutlineAIWorkers(const core::Context& ctx, std::size_t count, int workers,
                                          const std::function<R(std::size_t)>& fn) {
  std::vector<R> results;
  if (count == 0) return results;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      R r = fn(i);
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    }
  };
  const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1, count);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace tarnwick::outline
