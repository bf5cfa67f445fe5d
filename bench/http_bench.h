// What the benchmarks that speak HTTP to a test server share: requests, the percentiles
// they report, and timed one-block edits of a document through the transaction route.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "filesys/json_store.h"
#include "support/http_client.h"

namespace tarnwick::bench {

inline tarnwick::testing::HttpRequest Request(const std::string& target, const std::string& body = {}) {
  tarnwick::testing::HttpRequest r;
  r.method = body.empty() ? "GET" : "POST";
  r.target = target;
  r.body = body;
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// The p50 and p99 of the times (milliseconds) as the case's counters.
inline void ReportPercentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// One edit per iteration of the paragraph `<doc>-b<n % blocks>` to `text(n)`, each on the
// revision the last one answered; the times of the replies in milliseconds.
template <class Text>
std::vector<double> TimeEdits(benchmark::State& state, uint16_t port, const std::string& doc, int blocks,
                              const std::string& op_prefix, Text&& text) {
  auto stored = filesys::ReadDocument(doc);
  int64_t rev = stored ? stored->Revision : 0;
  static uint64_t n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string block = doc + "-b" + std::to_string(n % blocks);
    core::Json op = {{"opId", fmt::format("{}-{}-{}", op_prefix, rev, n)},
                     {"action", "update"},
                     {"id", block},
                     {"baseRevision", rev},
                     {"block",
                      {{"id", block},
                       {"type", "paragraph"},
                       {"content", core::Json::array({{{"type", "text"}, {"text", text(n)}}})}}}};
    ++n;
    const std::string body =
        core::EncodeJSON(core::Json{{"docId", doc}, {"doOperations", core::Json::array({op})}});
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = tarnwick::testing::Send("127.0.0.1", port, Request("/api/transactions", body));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    auto j = core::ParseJSON(resp.body);
    if (resp.status != 200 || !j) {
      state.SkipWithError(fmt::format("HTTP {}: {}", resp.status, resp.body).c_str());
      break;
    }
    rev = (*j)["revisions"][doc].get<int64_t>();
  }
  return ms;
}

}  // namespace tarnwick::bench
