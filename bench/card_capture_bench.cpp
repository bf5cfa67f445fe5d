// Card content from selections, over HTTP on a test server:
// - BM_OcclusionScan30Pages: the occlusion scan of 30 pages with colours given (page
//   text, a render at 1200 pixels and both detectors on every page), each iteration on a
//   PDF the engine has not seen, so nothing comes from its caches;
// - BM_NoteSelectionImage: one note selection photographed by the headless browser
//   (started and ended per capture), when a browser is installed.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "api/exchange/export_pdf.h"
#include "api/shell/routes.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"
#include "http_bench.h"
#include "index_bench.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// A page of body text with a light band under a red phrase and green words further down.
testing::RawPage Page(int n) {
  testing::RawPage p;
  p.fonts = {{"F0", "Helvetica"}};
  std::string content = "1 0.93 0.4 rg 100 640 220 20 re f BT /F0 14 Tf 0.8 0.1 0.1 rg 110 645 Td (Capital " +
                        std::to_string(n) + ") Tj ET ";
  for (int line = 0; line < 30; ++line) {
    content += fmt::format("BT /F0 11 Tf 0 0 0 rg 72 {} Td (Body text of the page, line {} of thirty.) Tj ET ",
                           600 - line * 16, line);
  }
  content += "BT /F0 14 Tf 0.1 0.6 0.1 rg 110 90 Td (Green words) Tj ET";
  p.content = std::move(content);
  return p;
}

struct Workspace {
  testing::TempDir dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<testing::TestServer> server;
  std::string pdf;
  int next = 0;

  Workspace() {
    filesys::SetDataDirForTest(dir.path());
    filesys::InitDataDir();
    index::CloseIndex();
    (void)index::InitIndex();
    testing::UseBuiltEngine();
    std::vector<testing::RawPage> pages;
    for (int i = 0; i < 30; ++i) pages.push_back(Page(i + 1));
    pdf = testing::MakeRawPDF(pages);
    router = api::SetupRouter();
    server = std::make_unique<testing::TestServer>(*router);
  }
  ~Workspace() {
    server.reset();
    index::CloseIndex();
    filesys::SetDataDirForTest({});
  }
  // A new catalogue row for a copy of the PDF: the engine has cached nothing of it.
  std::string FreshPDF() {
    index::Resource r;
    r.ID = fmt::format("scan{}", next++);
    r.Kind = "pdf";
    r.Name = r.OriginalName = "scan.pdf";
    r.FileName = r.ID + "-scan.pdf";
    (void)index::CreateResource(r);
    testing::WritePDF(filesys::GetResourcePath("pdf", r.FileName), pdf + "\n% " + r.ID + "\n");
    return r.ID;
  }
};

Workspace& W() {
  static Workspace* w = new Workspace();
  return *w;
}

void BM_OcclusionScan30Pages(benchmark::State& state) {
  core::Json pages = core::Json::array();
  for (int i = 1; i <= 30; ++i) pages.push_back(i);
  const std::string body = core::EncodeJSON(core::Json{{"pages", pages}, {"colors", {"#ffee66", "#cc1a1a"}}});
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = W().FreshPDF();
    state.ResumeTiming();
    auto r = testing::Send("127.0.0.1", W().server->port(), bench::Request("/api/pdf/" + id + "/smart-occlusions/scan", body),
                           std::chrono::seconds(120));
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
    auto j = core::ParseJSON(r.body);
    found = j ? (*j)["candidates"].size() : 0;
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_OcclusionScan30Pages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_NoteSelectionImage(benchmark::State& state) {
  if (api::resolveBrowserExecutablePath().empty()) {
    state.SkipWithError("no browser installed");
    return;
  }
  auto imported = testing::Send("127.0.0.1", W().server->port(),
                                bench::Request("/api/import/markdown",
                                               core::EncodeJSON(core::Json{{"markdown", "Question\n\n```\nanswer = 42\n```\n"},
                                                                           {"title", "card"}})));
  auto doc = core::ParseJSON(imported.body);
  const std::string id = doc ? (*doc)["doc"].value("id", "") : "";
  std::vector<std::string> blocks;
  if (auto stored = filesys::ReadDocument(id)) {
    for (const auto& b : stored->Children) blocks.push_back(b.ID);
  }
  const std::string body = core::EncodeJSON(core::Json{{"docId", id}, {"blockIds", blocks}});
  for (auto _ : state) {
    auto r = testing::Send("127.0.0.1", W().server->port(), bench::Request("/api/cards/note-selection/resolve", body),
                           std::chrono::seconds(60));
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
}
BENCHMARK(BM_NoteSelectionImage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

// The index's background threads end before the process does.
int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
