// The workspace the database benchmarks run over, built once per process in a fresh data
// directory: notes in "notebook-1" (each with one paragraph) linking to the next three,
// PDFs with their annotations (every fifth one PDF-only), cards spread over decks and
// credited to notes, and calendar tasks naming notes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <SQLiteCpp/Transaction.h>

#include "calendar/store.h"
#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/pdf_annotations.h"
#include "index/relation_queries.h"
#include "index/relation_store.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "peak_resident.h"
#include "transaction/worker.h"

namespace tarnwick::bench {

// Callers name only the counts they change. docs and decks must be above zero, since they serve as
// divisors below, and docs at least 4, or a note's three links would reach itself.
struct DatabaseWorkspaceSize {
  int docs = 10000;
  int pdfs = 200;
  int annotations_per_pdf = 5;
  int cards = 30000;
  int decks = 100;
  int tasks = 300;
};

// docs is in creation order: docs[i] is the ID ending in i, padded to seven digits.
struct DatabaseWorkspace {
  std::filesystem::path dir;
  std::vector<std::string> docs;
};

// The folders of the workspaces built, removed when the benchmarks end.
inline std::vector<std::filesystem::path>& BuiltDatabaseWorkspaces() {
  // A static inside an inline function is one object for the whole program, so the builder and the
  // runner see the same list.
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

// Sets up the data directory first, then the index and card store, then the content; links, PDFs,
// cards and tasks take their note IDs from w.docs, so the notes come first. Any failed step
// aborts, as timings over a partial workspace would mean nothing.
inline DatabaseWorkspace BuildDatabaseWorkspace(const std::string& name, const DatabaseWorkspaceSize& n) {
  namespace fs = std::filesystem;
  DatabaseWorkspace w;
  // The process ID keeps simultaneous runs apart; remove_all then clears what an earlier process
  // with the same ID may have left.
  w.dir = fs::temp_directory_path() / fmt::format("tarnwick-{}-bench-{}", name, ::getpid());
  fs::remove_all(w.dir);
  BuiltDatabaseWorkspaces().push_back(w.dir);
  // Replaces the file flush with a function that reports success at once. It stays in place after
  // the build, so the benchmarks' own atomic writes are timed without flushes too.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  if (!index::InitIndex() || !cards::InitCardStore()) std::abort();
  for (int i = 0; i < n.docs; ++i) {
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
    w.docs.push_back(d.ID);
  }
  // Links: each note links to the next three.
  {
    std::vector<index::RelationRecord> rows;
    for (int i = 0; i < n.docs; ++i) {
      for (int k = 1; k <= 3; ++k) {
        index::RelationRecord r;
        r.RelationType = "doc_link";
        r.SourceType = "doc";
        r.SourceID = w.docs[i];
        r.SourceDocID = w.docs[i];
        r.SourceBlockID = w.docs[i] + "-p";
        r.TargetType = "doc";
        // The index wraps round: of 10,000 notes, the last, 9999, links to 0, 1 and 2.
        r.TargetID = w.docs[(i + k) % n.docs];
        r.TargetDocID = r.TargetID;
        rows.push_back(std::move(r));
      }
    }
    auto lease = index::UseIndex();
    if (!lease) std::abort();
    // One transaction covers all the rows, 30,000 for 10,000 notes. It rolls back if destroyed
    // without the commit, and the enclosing braces end it and the lease before the PDFs are
    // stored.
    SQLite::Transaction tx(lease->db());
    if (!index::upsertRelationsTx(*lease, rows, index::relationTimeNow())) std::abort();
    tx.commit();
  }
  for (int i = 0; i < n.pdfs; ++i) {
    index::Resource r;
    r.ID = fmt::format("pdf-{}", i);
    r.Kind = "pdf";
    r.Name = r.ID + ".pdf";
    r.FileName = r.ID + ".pdf";
    // A stride of 7 spreads the PDFs: 200 of them belong to notes 0, 7, 14 and so on up to 1393,
    // all different.
    r.DocID = w.docs[(i * 7) % n.docs];
    if (!index::CreateResource(r)) std::abort();
    std::vector<filesys::PDFAnnotation> annotations;
    for (int a = 0; a < n.annotations_per_pdf; ++a) {
      filesys::PDFAnnotation an;
      // Unique only within its PDF: every PDF has an a0.
      an.ID = fmt::format("a{}", a);
      an.Kind = "highlight";
      an.PageNumber = a % 50 + 1;
      an.Tags = std::vector<filesys::PDFAnnotationTag>{{fmt::format("tag{}", a % 5), ""}};
      // True for a = 4, 9, 14, the same annotations that carry tag4.
      an.PDFOnly = a % 5 == 4;
      annotations.push_back(std::move(an));
    }
    if (!index::SavePDFAnnotations(r.ID, annotations)) std::abort();
  }
  {
    const std::string now = cards::CardTimeNow();
    // Held to the end of the block, across the deck saves and reindexCardRelationsLocked.
    cards::CardStoreLock lock(cards::cardStoreMutex());
    std::vector<cards::CardDeckStore> stores(n.decks);
    for (int d = 0; d < n.decks; ++d) {
      stores[d].Deck.ID = fmt::format("deck-bench-{}", d);
      stores[d].Deck.Name = fmt::format("Deck {}", d);
      stores[d].Deck.AnkiPackage = cards::normalizeAnkiPackageSpec(stores[d].Deck.Name, {});
    }
    for (int i = 0; i < n.cards; ++i) {
      // Cards are dealt round the decks: with 30,000 cards and 100 decks, deck 7 gets cards 7,
      // 107, 207 and so on, 300 in all.
      cards::CardDeckStore& s = stores[i % n.decks];
      cards::Card c;
      c.ID = fmt::format("card-bench-{}", i);
      c.Front = fmt::format("Question {}", i);
      c.SourceType = "note";
      c.SourceID = w.docs[i % n.docs];
      c.Tags = {fmt::format("tag{}", i % 50)};
      c = cards::normalizeCard(now, c);
      cards::ensureCardAnkiFields(c);
      c.DeckIDs = {s.Deck.ID};
      s.Memories.push_back(cards::defaultCardMemory(c.ID, false, now));
      // The move comes last because the memory above still needs c.ID.
      s.Cards.push_back(std::move(c));
    }
    // Decks are saved once filled, so there is one save per deck rather than one per card.
    for (auto& s : stores) {
      if (!cards::saveCardDeckStore(s)) std::abort();
    }
    if (!cards::reindexCardRelationsLocked()) std::abort();
  }
  for (int i = 0; i < n.tasks; ++i) {
    calendar::CalendarTask t;
    t.ID = fmt::format("task-{}", i);
    t.Title = t.ID;
    t.Date = "2026-12-17";
    t.SourceID = w.docs[i % n.docs];
    // Each task has its own operation ID, op-0, op-1 and so on.
    if (!calendar::UpsertCalendarTask(fmt::format("op-{}", i), t)) std::abort();
  }
  return w;
}

// Runs the benchmarks; then the transaction worker ends and the index closes before the
// process does (a thread still running at exit aborts it), and the workspaces go.
inline int RunDatabaseBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The worker gets up to 30 seconds to finish. It stops before the index closes, and the folders
  // go last, when neither still uses their files.
  transaction::StopWorker(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  index::CloseIndex();
  for (const auto& dir : BuiltDatabaseWorkspaces()) std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace tarnwick::bench
