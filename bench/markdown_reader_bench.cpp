// The Markdown reader's throughput on a 5 MB text that mixes every block form with inline
// markup: bytes processed per second is the figure to read (MB/s). A second run reads one
// 5 MB paragraph line, the worst case for the inline substitutions. The last runs read
// hostile texts at n and 2n (a line dense with inline marks; lines that open details or
// columns blocks and never close them): the time per run should double, not quadruple.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "markdown/reader.h"

namespace {

using namespace tarnwick;

std::string MixedText(std::size_t bytes) {
  static const std::string kSection =
      "## Section heading with `code`\n"
      "A paragraph with **bold**, *italic*, ~~strike~~, ==mark==, $x^2$ and a [link](http://example.com/a).\n"
      "Another line with http://example.com/bare and an image ![alt](/api/assets/p.png) and a [ref][r].\n"
      "- bullet item one\n"
      "  - nested item with _emphasis_\n"
      "- [x] task done\n"
      "1. numbered\n"
      "> a quote line\n"
      ">> a deeper quote\n"
      "| Name | Value |\n"
      "| :--- | ---: |\n"
      "| a | **1** |\n"
      "```js\n"
      "const x = 1;\n"
      "```\n"
      "$$\n"
      "E = mc^2\n"
      "$$\n"
      "<details open>\n"
      "<summary>More</summary>\n"
      "Hidden text\n"
      "</details>\n"
      "---\n"
      "\n";
  std::string out = "# Mixed\n[r]: http://example.com/ref\n";
  while (out.size() < bytes) out += kSection;
  return out;
}

void BM_ParseMixed(benchmark::State& state) {
  const std::string text = MixedText(5u << 20);
  for (auto _ : state) {
    auto doc = markdown::ParseMarkdownToDoc(text, "", false);
    benchmark::DoNotOptimize(doc);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMillisecond);

void BM_ParseOneLongParagraph(benchmark::State& state) {
  std::string text;
  while (text.size() < (5u << 20)) text += "word **bold** `code` [l](u.html) http://e.x/p *i* ";
  for (auto _ : state) {
    auto doc = markdown::ParseMarkdownToDoc(text, "", false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOneLongParagraph)->Unit(benchmark::kMillisecond);

std::string Repeat(const std::string& s, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + s.size());
  while (out.size() < bytes) out += s;
  return out;
}

void BM_DenseInlineLine(benchmark::State& state) {
  const std::string text =
      Repeat("**b** *i* `c` ~s~ ==m== ^p^ $x$ [l](u) __u__ ~~d~~ ", static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto doc = markdown::ParseMarkdownToDoc(text, "", false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DenseInlineLine)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// The same marks in lines of 64 KiB, each short enough to get its runs.
void BM_DenseInlineLines(benchmark::State& state) {
  const std::string line = Repeat("**b** *i* `c` ~s~ ==m== ^p^ $x$ [l](u) __u__ ~~d~~ ", 64u << 10) + "\n";
  const std::string text = Repeat(line, static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto doc = markdown::ParseMarkdownToDoc(text, "", false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DenseInlineLines)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_UnclosedLines(benchmark::State& state, const char* line) {
  const std::string text = Repeat(std::string(line) + "\n", static_cast<std::size_t>(state.range(0)) * (std::strlen(line) + 1));
  for (auto _ : state) {
    auto doc = markdown::ParseMarkdownToDoc(text, "", false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_UnclosedLines, details, "<details>")->Arg(24000)->Arg(48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnclosedLines, columns, "<!-- columns -->")->Arg(24000)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
