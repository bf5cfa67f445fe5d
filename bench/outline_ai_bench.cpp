// The outline job with every AI stage on a generated 300-page book without headings (a
// topic named inside a sentence every tenth page), against a loopback chat endpoint that
// takes 200 ms for each answer: 50 page-summary batches, 30 page chunks, the title list
// and the agent correction. Prints the requests sent by mode, the wall time, the
// limiter's window and the most requests that ran at once.
// Goal: the AI stages keep the window full (8 at once by default), so the job takes about
// the sum of its stages' rounds of 200 ms, not the sum of its requests.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "engine_bench_main.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "outline/ai_concurrency.h"
#include "outline/jobs.h"
#include "outline/pipeline.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/fake_endpoint.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 300;

std::string topic(int n) { return fmt::format("Harbour District Number {}", n); }

std::string book() {
  std::vector<testing::PageSpec> specs(kPages);
  for (int p = 0; p < kPages; ++p) {
    for (int line = 0; line < 20; ++line) {
      specs[p].runs.push_back({fmt::format("page {} line {}: the quick brown fox jumps over the lazy dog", p + 1, line + 1),
                               72, 700.0 - line * 20, 10});
    }
    if (p % 10 == 0) {
      specs[p].runs.push_back(
          {fmt::format("this part of the guide is about {} and what to see there", topic(p / 10 + 1)), 72, 730, 10});
    }
  }
  return testing::MakePDF(specs);
}

std::string completion(const core::Json& content) {
  return core::Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content.dump()}}}}}}}.dump();
}

// Answers by the payload's mode after 200 ms.
std::string answer(const std::string& raw, std::mutex& mu, std::map<std::string, int>& modes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto body = core::ParseJSON(raw);
  auto payload = core::ParseJSON((*body)["messages"][1]["content"].get<std::string>());
  const std::string mode = (*payload)["mode"];
  {
    std::lock_guard lock(mu);
    ++modes[mode];
  }
  core::Json items = core::Json::array();
  if (mode == "page-summary-only") {
    for (const auto& p : (*payload)["pages"]) {
      items.push_back({{"page", p["page"]}, {"summary", "AI summary"}, {"keywords", {"quiet body text"}}});
    }
  } else if (mode == "page-chunk-outline-candidate-extraction") {
    for (const auto& p : (*payload)["pages"]) {
      const std::string text = p["text"];
      const auto at = text.find("about Harbour District Number ");
      if (at == std::string::npos) continue;
      const std::string t = "Harbour District Number " + std::to_string(std::atoi(text.c_str() + at + 30));
      items.push_back({{"title", t}, {"page", p["page"]}, {"confidence", 0.8}, {"evidence", t}});
    }
  } else if (mode == "layout-framework-first-outline-generation") {
    for (const auto& e : (*payload)["titleList"]) {
      items.push_back({{"title", e["title"]}, {"page", e["page"]}, {"level", 1}, {"sourceLineIndex", e["lineIndex"]},
                       {"confidence", 0.9}, {"source", e["source"]}});
    }
  }
  return completion({{"items", items}, {"warnings", core::Json::array()}});
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runEngineBenchmark(argc, argv, [](const testing::TempDir& dir) {
    std::mutex mu;
    std::map<std::string, int> modes;
    testing::FakeEndpoint ep([&](const testing::FakeRequest& r, testing::FakeConnection& c) {
      c.Reply(200, "application/json", answer(r.body, mu, modes));
    });
    const auto pdf = testing::WritePDF(dir / "book.pdf", book());
    auto engine = pdfium::NewService();
    auto index = pdfindex::NewService(engine, pdfindex::DefaultConfig());
    const auto svc = outline::pdfAutoOutlineServicesFor(engine, index, nullptr);
    outline::pdfAutoOutlineJob job("bench-ai", "book", core::Context::Background().WithCancel(),
                                   outline::systemPDFAutoOutlineClock());
    job.start("准备目录标题...");
    outline::pdfAutoOutlineGenerateRequest request;
    request.UseAI = true;
    request.Language = "en";
    request.AI.BaseURL = ep.URL();
    request.AI.Model = "bench-model";
    request = outline::normalizePDFAutoOutlineRequest(request);
    outline::pdfAutoOutlineAILimiterRegistry limiters;
    // The text index reads the pages before the clock starts: the AI stages are measured.
    (void)index->EnsureDocument(core::Context::Background(), "book", pdf);

    const auto start = Clock::now();
    outline::runPDFAutoOutlineJob(svc, job, "book", pdf, request, outline::pdfAutoOutlineAIStagesFor(limiters));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto s = job.snapshotForResponse();
    const auto window = limiters.limiterFor(request.AI)->snapshot();
    int sent = 0;
    for (const auto& [mode, n] : modes) sent += n;
    std::printf("%d pages: %s (%s), %zu items, source %s; %.2f s wall\n", kPages, s.Status.c_str(),
                s.Error.empty() ? s.Message.c_str() : s.Error.c_str(), s.Draft ? s.Draft->Items.size() : 0,
                s.Draft ? s.Draft->Source.c_str() : "-", seconds);
    std::printf("requests sent: %d\n", sent);
    for (const auto& [mode, n] : modes) std::printf("    %4d  %s\n", n, mode.c_str());
    std::printf("limiter window %d/%d at the end; at most %d requests ran at once\n", window.limit, window.max,
                limiters.peakRunning());
    return s.Status == "completed" ? 0 : 1;
  });
}
