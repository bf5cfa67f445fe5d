// The Markdown reader's throughput on a 5 MB text that mixes every block form with inline
// markup: bytes processed per second is the figure to read (MB/s). A second run reads one
// 5 MB paragraph line, the worst case for the inline substitutions.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
