// Flashcards at workspace scale: 1,000, 10,000 and 50,000 cards spread over 100 decks
// (each card with a source, two tags and a few reviews). Goal: a single-card update under
// 20 ms at 50,000 cards, its cost following the deck it writes, not the workspace: a save
// writes only the rows that changed and the card relations are derived again for the
// changed cards alone.
// - BM_CreateCard, BM_UpdateCard, BM_DeleteCard, BM_ReviewCard: one card, the whole
//   operation (load, save in one transaction, relation update).
// - BM_FloorOneRowUpdate: the floor beside them, one card row rewritten in a transaction
//   of its own on the same database.
// - BM_FilterCards: the listing's filter and order over 30,000 cards in memory.
#include <benchmark/benchmark.h>

#include "index_bench.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "cards/review.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "index/workspace_index.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Deck size follows from this: 1,000, 10,000 and 50,000 cards give decks of 10, 100 and 500.
constexpr int kDecks = 100;

// Only names are kept here; the cards themselves lie in the store under dir. The benchmarks rely
// on the position rule to pass a card's deck without looking it up.
struct Workspace {
  fs::path dir;
  std::vector<std::string> decks;
  std::vector<std::string> cards;  // card i lies in deck i % kDecks
};

// The same number gives the same card, so a benchmark can rebuild a stored card's text without
// loading it. Card 725 gets res-125, page 325, tag25 and topic4. The record is raw: WorkspaceOf
// normalises it before saving.
cards::Card SampleCard(int i) {
  cards::Card c;
  c.ID = "card-bench-" + std::to_string(i);
  c.Front = "Question " + std::to_string(i) + " about the subject of this deck";
  c.Back = "Answer " + std::to_string(i) + ", a few words longer than the question itself";
  c.SourceType = "pdf";
  c.SourceID = "res-" + std::to_string(i % 300);
  c.SourceTitle = "Book " + std::to_string(i % 300);
  c.SourceLocator = core::Json{{"page", i % 400}};
  c.Tags = {"tag" + std::to_string(i % 50), "topic" + std::to_string(i % 7)};
  return c;
}

// Makes the workspace of the given size current, building it on first request. The index and data
// directory are shared by the whole process, so only one size is open at a time and each benchmark
// must call this before touching cards. A size already made is reopened even if it was the last
// one used, so each run starts on a newly opened index.
Workspace& WorkspaceOf(int total) {
  static std::map<int, Workspace> made;
  if (auto it = made.find(total); it != made.end()) {
    // The index is closed before the directory changes and opened again after it, so that it opens
    // the database of the new directory. The document cache is emptied because its entries may
    // come from the previous workspace.
    index::CloseIndex();
    filesys::SetDataDirForTest(it->second.dir);
    filesys::DocumentCache().Clear();
    if (!index::InitIndex()) std::abort();
    return it->second;
  }
  index::CloseIndex();
  Workspace w;
  w.dir = fs::path("/tmp/i63-cards") / ("cards-bench-" + std::to_string(total));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  if (!index::InitIndex() || !cards::InitCardStore()) std::abort();
  const std::string now = cards::CardTimeNow();
  {
    // The lock lasts for this block only: BM_LoadDeck and BM_SaveUnchangedDeck take the same mutex
    // themselves after this function has returned.
    cards::CardStoreLock lock(cards::cardStoreMutex());
    std::vector<cards::CardDeckStore> stores(kDecks);
    for (int d = 0; d < kDecks; ++d) {
      stores[d].Deck.ID = "deck-bench-" + std::to_string(d);
      stores[d].Deck.Name = "Deck " + std::to_string(d);
      stores[d].Deck.AnkiPackage = cards::normalizeAnkiPackageSpec(stores[d].Deck.Name, {});
      w.decks.push_back(stores[d].Deck.ID);
    }
    for (int i = 0; i < total; ++i) {
      cards::CardDeckStore& s = stores[i % kDecks];
      cards::Card c = cards::normalizeCard(now, SampleCard(i));
      cards::ensureCardAnkiFields(c);
      c.DeckIDs = {s.Deck.ID};
      cards::CardMemory m = cards::defaultCardMemory(c.ID, false, now);
      // Each pass feeds the memory it got back into the next, so the card ends with the schedule
      // of three reviews: remember, fuzzy, remember.
      for (int r = 0; r < 3; ++r) {
        m = cards::calculateNextMemory(r == 1 ? "fuzzy" : "remember", core::Now(), m);
        cards::ReviewLog l;
        l.ID = "review-bench-" + std::to_string(i) + "-" + std::to_string(r);
        l.CardID = c.ID;
        l.DeckID = s.Deck.ID;
        l.Rating = "remember";
        l.ReviewedAt = now;
        s.ReviewLogs.push_back(l);
      }
      s.Cards.push_back(c);
      s.Memories.push_back(m);
      // Cards are pushed in order of i, so w.cards[i] is card i and its deck is w.decks[i %
      // kDecks].
      w.cards.push_back(c.ID);
    }
    for (auto& s : stores) {
      if (!cards::saveCardDeckStore(s)) std::abort();
    }
    // Relations are derived once, after all hundred decks are saved, instead of once per deck.
    if (!cards::reindexCardRelationsLocked()) std::abort();
  }
  // Entered in the map only when complete. The returned reference stays good while other sizes are
  // added, since a std::map does not move its elements.
  return made.emplace(total, std::move(w)).first->second;
}

void Counters(benchmark::State& state) { state.counters["cards"] = static_cast<double>(state.range(0)); }

// Numbers from 1,000,000 up lie clear of the seeded cards, of which there are at most 50,000. The
// new card is deleted again with the clock stopped, by the ID that came back, so the decks do not
// grow from one iteration to the next.
void BM_CreateCard(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    cards::Card c = SampleCard(1'000'000 + i);
    auto made = cards::CreateCard({w.decks[i++ % kDecks]}, c);
    if (!made) std::abort();
    state.PauseTiming();
    if (!cards::BatchDeleteCards({made->ID}, true)) std::abort();
    state.ResumeTiming();
  }
  Counters(state);
}

void BM_UpdateCard(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with the three sizes, so the steps reach every card before one
    // repeats. With 1,000 cards the order is 0, 919, 838, in decks 0, 19 and 38, so successive
    // updates write different decks.
    const int n = (i * 7919) % static_cast<int>(w.cards.size());
    cards::Card c = SampleCard(n);
    // The rest of the card is as it was seeded; the counter gives each update of a run its own
    // text, so there is a change to save.
    c.Back = "edited " + std::to_string(i++);
    if (!cards::UpdateCard(w.cards[n], {w.decks[n % kDecks]}, true, c)) std::abort();
  }
  Counters(state);
}

// The card to delete is made with the clock stopped, so only the deletion is timed and the seeded
// cards survive for later benchmarks. Its numbers start at 2,000,000, away from those of
// BM_CreateCard.
void BM_DeleteCard(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = cards::CreateCard({w.decks[i++ % kDecks]}, SampleCard(2'000'000 + i));
    if (!made) std::abort();
    state.ResumeTiming();
    if (!cards::DeleteCard(made->ID, true)) std::abort();
  }
  Counters(state);
}

// Steps through the cards as BM_UpdateCard does, with another stride, while the rating moves on by
// one each time. With 1,000 cards the second review goes to card 729 in deck 29, rated fuzzy.
// Reviews are not undone between iterations.
void BM_ReviewCard(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int i = 0;
  const char* ratings[] = {"remember", "fuzzy", "skilled", "forgotten"};
  for (auto _ : state) {
    const int n = (i * 104729) % static_cast<int>(w.cards.size());
    if (!cards::ReviewCard(w.cards[n], w.decks[n % kDecks], ratings[i++ % 4])) std::abort();
  }
  Counters(state);
}

// Walks the same cards as BM_UpdateCard, so the two compare like with like. It goes past the card
// store: no deck is loaded, nothing is compared and no relations are derived. Preparing the
// statement is part of the time.
void BM_FloorOneRowUpdate(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const int n = (i * 7919) % static_cast<int>(w.cards.size());
    auto lease = index::UseIndex();
    if (!lease) std::abort();
    auto tx = index::WriteTransaction::Begin(*lease);
    if (!tx) std::abort();
    auto q = lease->Prepare("UPDATE cards SET updated_at = ? WHERE deck_id = ? AND card_id = ?");
    // The seconds run from 10 to 49 and start over, so they keep two digits and successive writes
    // differ.
    q->bind(1, "2026-01-01T00:00:" + std::to_string(10 + i++ % 40) + "Z");
    q->bind(2, w.decks[n % kDecks]);
    q->bind(3, w.cards[n]);
    q->exec();
    if (!tx->Commit()) std::abort();
  }
  Counters(state);
}

// The parts of a one-card write: loading its deck, and saving it with nothing changed.
void BM_LoadDeck(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  // Taken once, ahead of the loop, so locking is not part of the time.
  cards::CardStoreLock lock(cards::cardStoreMutex());
  for (auto _ : state) {
    auto s = cards::loadCardDeckStore(w.decks[7]);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s);
  }
  Counters(state);
}

void BM_SaveUnchangedDeck(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  cards::CardStoreLock lock(cards::cardStoreMutex());
  // Loaded once and never altered, so the loop times a save that has no edits to write. Each pass
  // gets an empty CardChanges, so nothing piles up in it.
  auto s = cards::loadCardDeckStore(w.decks[7]);
  if (!s) std::abort();
  for (auto _ : state) {
    cards::CardChanges changes;
    if (!cards::saveCardDeckStore(*s, &changes)) std::abort();
  }
  Counters(state);
}

// Works on a list in memory and opens no workspace. The fixed seed gives the same list on each
// run. Twenty days times fifty seconds make 1,000 possible due times, so about 30 of the 30,000
// cards share each one and the ordering has many ties to settle.
void BM_FilterCards(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(11);
  const char* statuses[] = {"new", "learning", "mastered", "forgotten", "paused"};
  std::vector<cards::Card> all;
  for (int i = 0; i < n; ++i) {
    cards::Card c = SampleCard(i);
    c.Memory.Status = statuses[rng() % 5];
    // Cards made in batches share their creation second, so due times repeat.
    c.Memory.DueAt = "2026-01-" + std::to_string(10 + static_cast<int>(rng() % 20)) + "T10:00:" +
                     std::to_string(10 + static_cast<int>(rng() % 50)) + "Z";
    all.push_back(std::move(c));
  }
  cards::CardQuery q;
  q.limit = 50;
  for (auto _ : state) {
    auto out = cards::filterCards(all, q);
    benchmark::DoNotOptimize(out);
  }
  state.counters["cards"] = n;
}

// Benchmarks run in the order registered, so in a full run this one builds all three workspaces
// and the later ones reopen them.
BENCHMARK(BM_CreateCard)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateCard)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteCard)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviewCard)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorOneRowUpdate)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDeck)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveUnchangedDeck)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterCards)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
