// The Anki package of a large deck: 5,000 cards, 1,000 of them image-occlusion cards whose
// images (200 KB each, incompressible, as photos are) lie in card-assets. Goal: peak
// resident size under twice the package's size; the package is written out as it is built,
// so the images pass through one at a time.
// - BM_ExportAnkiPackage: buildAnkiPackage of the store into a file; counters: the
//   package's size and the process's peak resident size (both in MB).
// - BM_FloorCopyImages: the floor beside it, every image file read and written out once
//   to one file, with no collection, no zip and no compression.
// - BM_FloorDeflateImages/<level>: every image read and deflated by zlib alone at that
//   level, the bytes thrown away: the cost the zip's compression cannot go below.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>

#include "cards/anki_export.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/pdf/pdf_images.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kCards = 5000;
constexpr int kImages = 1000;
constexpr std::size_t kImageBytes = 200 * 1024;

struct Deck {
  fs::path dir;
  cards::CardDeckStore store;
};

Deck& TheDeck() {
  static Deck* deck = [] {
    auto* d = new Deck;
    d->dir = fs::temp_directory_path() / ("anki-bench-" + std::to_string(::getpid()));
    fs::create_directories(d->dir / "data");
    filesys::SetDataDirForTest(d->dir / "data");
    filesys::InitDataDir();
    fs::create_directories(filesys::CardAssetsDir());
    std::mt19937_64 rng(7);
    std::string bytes(kImageBytes, '\0');
    d->store.Deck.ID = "deck-bench";
    d->store.Deck.Name = "Bench deck";
    for (int i = 0; i < kCards; ++i) {
      cards::Card c;
      c.ID = "card-" + std::to_string(i);
      c.Front = "Question " + std::to_string(i) + " about the subject of this deck";
      c.Back = "Answer " + std::to_string(i) + ", a few words longer than the question itself";
      c.Tags = {"tag" + std::to_string(i % 50)};
      c.UpdatedAt = "2024-02-01T00:00:00Z";
      c.Type = i % 3 == 0 ? "reverse" : "basic";
      if (i % (kCards / kImages) == 0) {
        for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
          const uint64_t v = rng();
          std::memcpy(bytes.data() + k, &v, 8);
        }
        const std::string name = "img-" + std::to_string(i) + ".png";
        std::ofstream(filesys::CardAssetsDir() / name, std::ios::binary) << bytes;
        c.Type = "image_occlusion";
        c.ImageData = "/api/card-assets/" + name;
        c.SourceLocator = core::Json{{"occlusions", core::Json::array({{{"x", 10}, {"y", 10}, {"width", 20}, {"height", 5}}})}};
      }
      cards::CardMemory m;
      m.CardID = c.ID;
      m.Status = i % 2 ? "review" : "new";
      m.Ease = 2.5;
      m.IntervalDays = i % 30;
      m.Reviews = i % 2 ? 3 : 0;
      m.DueAt = "2024-03-05T08:00:00Z";
      d->store.Cards.push_back(std::move(c));
      d->store.Memories.push_back(std::move(m));
    }
    return d;
  }();
  return *deck;
}

double PeakMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ExportAnkiPackage(benchmark::State& state) {
  Deck& d = TheDeck();
  const fs::path out = d.dir / "deck.apkg";
  for (auto _ : state) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    auto st = cards::buildAnkiPackage(d.store, file);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.counters["package_MB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = PeakMB();
}
BENCHMARK(BM_ExportAnkiPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FloorCopyImages(benchmark::State& state) {
  Deck& d = TheDeck();
  const fs::path out = d.dir / "floor.bin";
  std::string buf;
  for (auto _ : state) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    for (const auto& e : fs::directory_iterator(filesys::CardAssetsDir())) {
      std::ifstream in(e.path(), std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(in), {});
      file << buf;
    }
  }
  state.counters["out_MB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FloorCopyImages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FloorDeflateImages(benchmark::State& state) {
  Deck& d = TheDeck();
  std::string buf, out;
  uint64_t total = 0;
  for (auto _ : state) {
    for (const auto& e : fs::directory_iterator(filesys::CardAssetsDir())) {
      std::ifstream in(e.path(), std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(in), {});
      uLongf n = compressBound(static_cast<uLong>(buf.size()));
      out.resize(n);
      compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(buf.data()),
                static_cast<uLong>(buf.size()), static_cast<int>(state.range(0)));
      total += n;
    }
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_FloorDeflateImages)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(TheDeck().dir, ec);
  return 0;
}
