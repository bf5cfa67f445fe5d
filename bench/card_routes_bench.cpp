// The flashcard routes over loopback HTTP on the real router. Goal: under 50 ms each.
// - BM_DeckCardsPage: GET /api/card-decks/:id of a deck of 5,000 cards (the whole deck,
//   no limit), and BM_DeckCardsFirstPage the same with ?limit=50.
// - BM_ReviewQueue: GET /api/card-decks/:id/review of a deck of 50,000 cards, all due.
// - BM_FloorEncode5000: the floor beside the first: the 5,000 cards' reply text encoded
//   from records already in memory, no store or HTTP.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/shell/routes.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "cards/records.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "http_bench.h"
#include "index_bench.h"
#include "index/workspace_index.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The deck's name is part of the card ID, so card 7 of deck-5k and card 7 of deck-50k stay two
// cards. The Anki fields are filled in from the normalised record, and DeckIDs is set last. The
// remainders spread the links: card 725 points at res-125, page 325, and carries tag25.
cards::Card SampleCard(int i, const std::string& deck, const std::string& now) {
  cards::Card c;
  c.ID = "card-" + deck + "-" + std::to_string(i);
  c.Front = "Question " + std::to_string(i) + " about the subject of this deck";
  c.Back = "Answer " + std::to_string(i) + ", a few words longer than the question itself";
  c.SourceType = "pdf";
  c.SourceID = "res-" + std::to_string(i % 300);
  c.SourceLocator = core::Json{{"page", i % 400}};
  c.Tags = {"tag" + std::to_string(i % 50)};
  c = cards::normalizeCard(now, std::move(c));
  cards::ensureCardAnkiFields(c);
  c.DeckIDs = {deck};
  return c;
}

// Both decks are saved before the server starts, so no request can meet a half-filled store.
// small_cards keeps the 5,000 records in memory for BM_FloorEncode5000.
struct Workspace {
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;
  std::vector<cards::Card> small_cards;

  Workspace() {
    const fs::path dir = fs::temp_directory_path() / "tarnwick-card-routes-bench";
    // The directory name is fixed, so whatever an earlier run left there is wiped before the decks
    // are saved.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The sync step becomes a call that reports success at once, which keeps disk flushes out of
    // the run.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    if (!index::InitIndex() || !cards::InitCardStore()) std::abort();
    const std::string now = cards::CardTimeNow();
    for (auto [id, count] : {std::pair{"deck-5k", 5000}, std::pair{"deck-50k", 50000}}) {
      cards::CardStoreLock lock(cards::cardStoreMutex());
      cards::CardDeckStore s;
      s.Deck.ID = id;
      s.Deck.Name = id;
      s.Deck.AnkiPackage = cards::normalizeAnkiPackageSpec(s.Deck.Name, {});
      for (int i = 0; i < count; ++i) {
        s.Cards.push_back(SampleCard(i, id, now));
        // The memory takes its ID from the card just pushed, so Cards and Memories match index by
        // index.
        s.Memories.push_back(cards::defaultCardMemory(s.Cards.back().ID, false, now));
      }
      if (count == 5000) small_cards = s.Cards;
      if (!cards::saveCardDeckStore(s)) std::abort();
    }
    router = api::SetupRouter();
    // The server gets a reference to the router, which therefore has to exist first and stay alive
    // as long as the server.
    server = std::make_unique<tarnwick::testing::TestServer>(*router);
  }
};

// Built by the first benchmark that asks, ahead of its timed loop, and never deleted, so no
// destructor stops the server at exit.
Workspace& W() {
  static Workspace* w = new Workspace();
  return *w;
}

// The steady clock counts the wait for the server as well as the building of the request. The
// library may call this several times while it settles the iteration count; ms is local, so the
// percentiles describe one run.
void TimeGets(benchmark::State& state, const std::string& target) {
  Workspace& w = W();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tarnwick::testing::Send("127.0.0.1", w.server->port(), bench::Request(target));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // A quick error reply would pass for a fast route, so anything but 200 ends the process.
    if (r.status != 200) std::abort();
    bytes = r.body.size();
  }
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
  bench::ReportPercentiles(state, std::move(ms));
}

void BM_DeckCardsPage(benchmark::State& state) { TimeGets(state, "/api/card-decks/deck-5k"); }
void BM_DeckCardsFirstPage(benchmark::State& state) { TimeGets(state, "/api/card-decks/deck-5k?limit=50"); }
void BM_ReviewQueue(benchmark::State& state) { TimeGets(state, "/api/card-decks/deck-50k/review"); }

// W() still builds the whole workspace, but outside the loop. Timed are each card's conversion to
// JSON and its encoding into one growing string.
void BM_FloorEncode5000(benchmark::State& state) {
  const std::vector<cards::Card>& list = W().small_cards;
  for (auto _ : state) {
    std::string out = "{\"ok\":true,\"cards\":[";
    for (const cards::Card& c : list) out += cards::EncodeRecord(cards::ToJSON(c)) + ",";
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_DeckCardsPage)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DeckCardsFirstPage)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReviewQueue)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorEncode5000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
