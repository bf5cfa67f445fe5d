// Database tallies and document schema sync at workspace scale: 10,000 notes (each with a
// few links to other notes), 200 PDFs with five annotations each, 30,000 cards credited to
// notes, a few hundred calendar tasks.
// - BM_CollectComputedProperties: the whole tally pass (tree, PDFs, mind maps, PDF cards,
//   calendar, relations with link titles).
// - BM_SchemaSyncUnchanged: a database update whose fields every note already mirrors.
//   Goal: no transaction, under 1 s.
// - BM_SchemaSyncOneNewField: the same update with one new field: one transaction per note.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>
#include <SQLiteCpp/Transaction.h>

#include "calendar/store.h"
#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/atomic_write.h"
#include "core/context.h"
#include "database/computed_properties.h"
#include "database/property_schema_sync.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/pdf_annotations.h"
#include "index/relation_queries.h"
#include "index/relation_store.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "transaction/worker.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kDocs = 10000, kPDFs = 200, kCards = 30000, kDecks = 100, kTasks = 300;

struct Workspace {
  fs::path dir;
  std::vector<std::string> docs;
  database::databaseConfig db;
};

database::databaseFieldConfig UserField(std::string id, std::string type) {
  database::databaseFieldConfig f;
  f.ID = std::move(id);
  f.Name = f.ID;
  f.Type = std::move(type);
  f.Origin = "user";
  f.Writable = true;
  return f;
}

Workspace& Built() {
  static Workspace* w = [] {
    auto* w = new Workspace();
    w->dir = fs::temp_directory_path() / fmt::format("tarnwick-dbprops-bench-{}", ::getpid());
    fs::remove_all(w->dir);
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(w->dir);
    filesys::InitDataDir();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    if (!index::InitIndex() || !cards::InitCardStore()) std::abort();
    for (int i = 0; i < kDocs; ++i) {
      model::Block d;
      d.ID = fmt::format("20261217120000-{:07d}", i);
      d.Type = "doc";
      d.Properties = {{"title", fmt::format("Note {}", i)}, {"notebook", "notebook-1"}};
      model::Block p;
      p.ID = d.ID + "-p";
      p.Type = "paragraph";
      p.Markdown = "Some text of the note, a line long.";
      d.Children.push_back(std::move(p));
      if (!filesys::WriteDocumentWithoutHistory(d)) std::abort();
      w->docs.push_back(d.ID);
    }
    // Links: each note links to the next three.
    {
      std::vector<index::RelationRecord> rows;
      for (int i = 0; i < kDocs; ++i) {
        for (int k = 1; k <= 3; ++k) {
          index::RelationRecord r;
          r.RelationType = "doc_link";
          r.SourceType = "doc";
          r.SourceID = w->docs[i];
          r.SourceDocID = w->docs[i];
          r.SourceBlockID = w->docs[i] + "-p";
          r.TargetType = "doc";
          r.TargetID = w->docs[(i + k) % kDocs];
          r.TargetDocID = r.TargetID;
          rows.push_back(std::move(r));
        }
      }
      auto lease = index::UseIndex();
      if (!lease) std::abort();
      SQLite::Transaction tx(lease->db());
      if (!index::upsertRelationsTx(*lease, rows, index::relationTimeNow())) std::abort();
      tx.commit();
    }
    for (int i = 0; i < kPDFs; ++i) {
      index::Resource r;
      r.ID = fmt::format("pdf-{}", i);
      r.Kind = "pdf";
      r.Name = r.ID + ".pdf";
      r.FileName = r.ID + ".pdf";
      r.DocID = w->docs[i * 7];
      if (!index::CreateResource(r)) std::abort();
      std::vector<filesys::PDFAnnotation> annotations;
      for (int a = 0; a < 5; ++a) {
        filesys::PDFAnnotation an;
        an.ID = fmt::format("a{}", a);
        an.Kind = "highlight";
        an.PageNumber = a + 1;
        an.Tags = std::vector<filesys::PDFAnnotationTag>{{fmt::format("tag{}", a), ""}};
        an.PDFOnly = a == 4;
        annotations.push_back(std::move(an));
      }
      if (!index::SavePDFAnnotations(r.ID, annotations)) std::abort();
    }
    {
      const std::string now = cards::CardTimeNow();
      cards::CardStoreLock lock(cards::cardStoreMutex());
      std::vector<cards::CardDeckStore> stores(kDecks);
      for (int d = 0; d < kDecks; ++d) {
        stores[d].Deck.ID = fmt::format("deck-bench-{}", d);
        stores[d].Deck.Name = fmt::format("Deck {}", d);
        stores[d].Deck.AnkiPackage = cards::normalizeAnkiPackageSpec(stores[d].Deck.Name, {});
      }
      for (int i = 0; i < kCards; ++i) {
        cards::CardDeckStore& s = stores[i % kDecks];
        cards::Card c;
        c.ID = fmt::format("card-bench-{}", i);
        c.Front = fmt::format("Question {}", i);
        c.SourceType = "note";
        c.SourceID = w->docs[i % kDocs];
        c.Tags = {fmt::format("tag{}", i % 50)};
        c = cards::normalizeCard(now, c);
        cards::ensureCardAnkiFields(c);
        c.DeckIDs = {s.Deck.ID};
        s.Memories.push_back(cards::defaultCardMemory(c.ID, false, now));
        s.Cards.push_back(std::move(c));
      }
      for (auto& s : stores) {
        if (!cards::saveCardDeckStore(s)) std::abort();
      }
      if (!cards::reindexCardRelationsLocked()) std::abort();
    }
    for (int i = 0; i < kTasks; ++i) {
      calendar::CalendarTask t;
      t.ID = fmt::format("task-{}", i);
      t.Title = t.ID;
      t.Date = "2026-12-17";
      t.SourceID = w->docs[i];
      if (!calendar::UpsertCalendarTask(fmt::format("op-{}", i), t)) std::abort();
    }
    transaction::StartWorker();
    w->db.ID = "bench";
    w->db.Fields = {UserField("stage", "select"), UserField("score", "number")};
    w->db.Fields[0].Options = {{"o1", "Todo", "red", ""}, {"o2", "Done", "green", ""}};
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), w->db)) std::abort();
    return w;
  }();
  return *w;
}

void BM_CollectComputedProperties(benchmark::State& state) {
  Built();
  size_t links = 0;
  for (auto _ : state) {
    auto t = database::collectDatabaseComputedProperties();
    links = t.noteLinksByDoc.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["notesWithLinks"] = static_cast<double>(links);
}

void BM_SchemaSyncUnchanged(benchmark::State& state) {
  Workspace& w = Built();
  for (auto _ : state) {
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), w.db)) {
      state.SkipWithError("sync failed");
    }
  }
}

void BM_SchemaSyncOneNewField(benchmark::State& state) {
  Workspace& w = Built();
  int n = 0;
  for (auto _ : state) {
    database::databaseConfig db = w.db;
    db.Fields.push_back(UserField(fmt::format("extra{}", n++), "text"));
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), db)) {
      state.SkipWithError("sync failed");
    }
  }
}

// Floors beside them: the listings the two passes cannot do without.
void BM_FloorListDocuments(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(filesys::ListDocuments());
}
void BM_FloorReadDocumentHeads(benchmark::State& state) {
  Built();
  for (auto _ : state) {
    for (const auto& d : filesys::ListDocuments()) benchmark::DoNotOptimize(filesys::ReadDocumentHead(d.ID));
  }
}
void BM_FloorListRelations(benchmark::State& state) {
  Built();
  size_t n = 0;
  for (auto _ : state) {
    auto rows = index::ListIndexedRelations();
    n = rows ? rows->size() : 0;
  }
  state.counters["relations"] = static_cast<double>(n);
}
void BM_FloorDocumentTree(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(filesys::GetDocumentTree());
}

BENCHMARK(BM_FloorListDocuments)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorReadDocumentHeads)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorListRelations)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorDocumentTree)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CollectComputedProperties)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SchemaSyncUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SchemaSyncOneNewField)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The worker thread ends before the process does.
  transaction::StopWorker(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  return 0;
}
