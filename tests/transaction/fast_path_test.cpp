// The worker's fast path against the full computation: the same random edit sequence runs
// once with the read cache, edits in place (the worker's reused older tree, and only the
// edited blocks normalised, compared and checked), incremental block writes, the
// history's kept newest content and the note's kept canonical text, and once with every
// one of them off (reads assemble from the files, every transaction copies and normalises
// the whole document, every write writes the whole store from change sets found by
// flattening both trees, every recording rebuilds the stored chain and encodes the whole
// note). After every step each stored file, every history row and the document a read
// returns must be the same.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "core/context.h"
#include "filesys/block_store.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/json_store.h"
#include "filesys/workspace_settings.h"
#include "model/block_tree.h"
#include "support/history_journal.h"
#include "support/temp_dir.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

namespace fs = std::filesystem;
using testutil::MakeDoc;

// Every file of the data directory but the databases and logs, by relative path, with the
// directory itself written as "$DIR" (pending.json and the rows name it).
using Files = std::map<std::string, std::string>;

std::string Placeholder(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "$DIR");
  return text;
}

Files Snapshot(const fs::path& dir) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (rel.starts_with("indexes/") || rel.starts_with("logs/")) continue;
    // An emptied change journal stays as a file (no journal); only a full one is state.
    if (rel.ends_with("/block-change.journal") && it->file_size() == 0) continue;
    std::string bytes = testing::ReadFile(it->path());
    if (rel.ends_with("/pending.log")) bytes = testing::WithJournalNameChecked(it->path(), std::move(bytes));
    out[rel] = Placeholder(std::move(bytes), dir.string());
  }
  return out;
}

std::string HistoryRows(const std::string& doc_id, const fs::path& dir) {
  auto rows = filesys::listResourceHistoryFromIndex(doc_id);
  if (!rows) return "error: " + rows.error().message;
  std::string out;
  for (const auto& e : *rows) {
    out += Placeholder(core::EncodeJSON(filesys::ResourceHistoryEntryToJSON(e)), dir.string());
    out += '\n';
  }
  return out;
}

// Every id below the root, in document order.
void CollectIDs(const model::Block& b, std::vector<std::string>& out) {
  for (const model::Block& c : b.Children) {
    out.push_back(c.ID);
    CollectIDs(c, out);
  }
}

struct Step {
  Files files;
  std::string rows;
  std::string result;
  std::string read;  // the document as a read returns it
};

class FastPathTest : public testutil::DataDirTest {
 protected:
  void TearDown() override {
    filesys::StopPendingResourceHistoryFlushTimers();
    filesys::SetResourceHistoryClockForTest(nullptr);
    filesys::SetHistoryFastPathForTest(true);
    filesys::SetIncrementalBlockWritesForTest(true);
    filesys::SetLockstepChangeSetForTest(true);
    SetInPlaceEditsForTest(true);
    DataDirTest::TearDown();
  }

  // A fresh data directory in `dir` and empty caches, with every fast way on or off.
  static void Start(const fs::path& dir, bool fast) {
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    CommittedOperations().Clear();
    BlockDocuments().Clear();
    filesys::SetHistoryFastPathForTest(fast);
    filesys::SetIncrementalBlockWritesForTest(fast);
    filesys::SetLockstepChangeSetForTest(fast);
    SetInPlaceEditsForTest(fast);
  }

  // One run of `steps` random transactions on a fresh document in `dir`. `interval`: the
  // throttle's revisionIntervalSeconds (0: every changed save stores an entry).
  std::vector<Step> Run(const fs::path& dir, bool fast, unsigned seed, int steps,
                        int64_t interval = 60) {
    Start(dir, fast);
    core::TimePoint now = core::TimePoint(std::chrono::seconds(1'900'000'000));
    filesys::SetResourceHistoryClockForTest([&now] { return now; });
    filesys::WorkspaceSettings settings = filesys::DefaultWorkspaceSettings();
    settings.History.RevisionIntervalSeconds = interval;
    EXPECT_TRUE(filesys::SaveWorkspaceSettings(settings));

    // Written through the store alone, so that no wall-clock stamp differs between runs.
    // Large enough that most single edits stay a patch rather than change its size by 30%.
    model::Block doc = MakeDoc("D", {{"A", {{"A1"}, {"A2"}}}, {"B"}, {"C", {{"C1"}}}, {"E"},
                                     {"F", {{"F1"}, {"F2"}, {"F3"}}}, {"G"}, {"H"}, {"I"}});
    doc.Properties["created"] = "2030-01-01T00:00:00Z";
    doc.Properties["updated"] = "2030-01-01T00:00:00Z";
    EXPECT_TRUE(filesys::writeFullBlockStore(doc));

    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // A few texts only, so that edits often bring back content history already stores.
    const std::vector<std::string> texts = {"alpha", "beta", "gamma", "delta"};
    std::vector<Step> out;
    int made = 0;
    std::shared_ptr<const model::Block> held;
    std::string held_text;
    for (int step = 0; step < steps; ++step) {
      if (!fast) filesys::DocumentCache().Clear();
      auto current = filesys::ReadDocument("D");
      EXPECT_TRUE(current);
      if (!current) break;
      std::vector<std::string> ids;
      CollectIDs(*current, ids);
      const int64_t rev = current->Revision;
      const std::string op_id = fmt::format("op{}", step);
      std::string op;
      const std::size_t kind = ids.size() < 3 ? 1 : pick(18);
      auto paragraph = [&](const std::string& id) {
        return core::Json{{"id", id},
                          {"type", "paragraph"},
                          {"content", core::Json::array({{{"type", "text"}, {"text", texts[pick(texts.size())]}}})}};
      };
      auto place_of = [&](const std::string& id) {
        const model::Block* b = model::FindBlockByID(*current, id);
        return b->ParentID.empty() ? std::string("D") : b->ParentID;
      };
      if (kind == 14) {
        // A block that brings children along, now and then one whose own id is not the
        // operation's. (Ids the normalisation makes afresh differ between the runs: such
        // edits are compared in the table below.)
        const std::string& after = ids[pick(ids.size())];
        const std::string id = fmt::format("N{}", made++);
        core::Json block = paragraph(pick(5) == 0 ? fmt::format("N{}", made++) : id);
        core::Json inner = paragraph(fmt::format("N{}", made++));
        inner["children"] = core::Json::array({paragraph(fmt::format("N{}", made++))});
        block["children"] = core::Json::array(
            {paragraph(fmt::format("N{}", made++)), inner});
        op = core::EncodeJSON(core::Json{{"opId", op_id}, {"action", pick(2) ? "insert" : "append"},
                                         {"id", id}, {"parentID", place_of(after)},
                                         {"previousID", after}, {"baseRevision", rev}, {"block", block}});
      } else if (kind == 15) {
        // An insert of an id the document holds: nothing happens, unless a delete of it
        // goes first, and then it comes back elsewhere with new content.
        const std::string& id = ids[pick(ids.size())];
        const std::string& after = current->Children[pick(current->Children.size())].ID;
        const bool again = pick(2) == 0;
        if (again) {
          op = fmt::format(R"({{"opId":"{}a","action":"delete","id":"{}","baseRevision":{}}},)", op_id, id, rev);
        }
        op += core::EncodeJSON(core::Json{{"opId", op_id}, {"action", "insert"}, {"id", id},
                                          {"parentID", "D"}, {"previousID", after},
                                          {"baseRevision", rev}, {"block", paragraph(id)}});
      } else if (kind == 16) {
        // A move to where the block stands already: nothing changes.
        const std::string& id = ids[pick(ids.size())];
        const std::string parent = place_of(id);
        const model::Block* p = parent == "D" ? &*current : model::FindBlockByID(*current, parent);
        std::string previous;
        for (std::size_t i = 1; i < p->Children.size(); ++i) {
          if (p->Children[i].ID == id) previous = p->Children[i - 1].ID;
        }
        op = fmt::format(
            R"({{"opId":"{}","action":"move","id":"{}","parentID":"{}","previousID":"{}","baseRevision":{}}})",
            op_id, id, parent, previous, rev);
      } else if (kind == 17) {
        // A block goes, and another moves into the parent it left (or below it; some of
        // these fail, which is fine).
        const std::string& gone = ids[pick(ids.size())];
        op = fmt::format(
            R"({{"opId":"{}a","action":"delete","id":"{}","baseRevision":{}}},{{"opId":"{}","action":"move","id":"{}","parentID":"{}","baseRevision":{}}})",
            op_id, gone, rev, op_id, ids[pick(ids.size())], place_of(gone), rev);
      } else if (kind < 5) {  // one block's text
        op = testutil::UpdateOpJSON(op_id, ids[pick(ids.size())], texts[pick(texts.size())], rev);
      } else if (kind == 10) {  // a property, beside a stamp the history drops
        op = fmt::format(
            R"({{"opId":"{}","action":"set_attrs","id":"{}","attrs":{{"color":"{}","updated":"{}"}},"baseRevision":{}}})",
            op_id, ids[pick(ids.size())], texts[pick(texts.size())], step, rev);
      } else if (kind == 11) {  // folding changes only a key the history drops
        op = fmt::format(R"({{"opId":"{}","action":"{}","id":"{}","baseRevision":{}}})", op_id,
                         pick(2) ? "fold" : "unfold", ids[pick(ids.size())], rev);
      } else if (kind == 12) {  // a move below another block: the subtree changes depth
        op = fmt::format(
            R"({{"opId":"{}","action":"move","id":"{}","parentID":"{}","baseRevision":{}}})",
            op_id, ids[pick(ids.size())], ids[pick(ids.size())], rev);
      } else if (kind == 13) {
        // An update that sends the block's children again without their place in the
        // document: once normalised, they come out as they were stored.
        const std::string& id = ids[pick(ids.size())];
        const model::Block* b = model::FindBlockByID(*current, id);
        core::Json kids = core::Json::array();
        for (const model::Block& c : b->Children) {
          kids.push_back({{"id", c.ID},
                          {"type", c.Type},
                          {"content", core::Json(c.Content)},
                          {"orderKey", c.OrderKey},
                          {"properties", core::Json(c.Properties)},
                          {"revision", c.Revision}});
        }
        core::Json update = core::Json::parse(testutil::UpdateOpJSON(op_id, id, texts[pick(texts.size())], rev));
        update["block"]["children"] = std::move(kids);
        op = core::EncodeJSON(update);
      } else if (kind < 7) {  // a new block after a random one, or first
        const std::string& after = ids[pick(ids.size())];
        const model::Block* prev = model::FindBlockByID(*current, after);
        op = fmt::format(
            R"({{"opId":"{}","action":"insert","id":"N{}","parentID":"{}","previousID":"{}","baseRevision":{}}})",
            op_id, made++, prev->ParentID.empty() ? "D" : prev->ParentID, after, rev);
      } else if (kind < 8) {
        op = fmt::format(R"({{"opId":"{}","action":"delete","id":"{}","baseRevision":{}}})", op_id,
                         ids[pick(ids.size())], rev);
      } else {  // a move under the root after another block; some fail, which is fine
        op = fmt::format(
            R"({{"opId":"{}","action":"move","id":"{}","parentID":"D","previousID":"{}","baseRevision":{}}})",
            op_id, ids[pick(ids.size())], current->Children[pick(current->Children.size())].ID,
            rev);
      }
      // Now and then a second operation in the same transaction: another block's text or
      // property, the same block again, or one aimed at another document whose block
      // named here only has its revision raised.
      if (kind < 5 && pick(3) == 0) {
        const std::string& id = ids[pick(ids.size())];
        switch (pick(3)) {
          case 0:
            op += "," + testutil::UpdateOpJSON(op_id + "b", id, texts[pick(texts.size())], rev);
            break;
          case 1:
            op += fmt::format(
                R"(,{{"opId":"{}b","action":"set_attrs","id":"{}","attrs":{{"color":"{}"}},"baseRevision":{}}})",
                op_id, id, texts[pick(texts.size())], rev);
            break;
          default:
            op += fmt::format(
                R"(,{{"opId":"{}b","action":"fold","docId":"X","id":"{}","baseRevision":{}}})",
                op_id, id, rev);
        }
      }
      // A reader that keeps the document for a while: the worker may not reuse a tree
      // someone still reads.
      if (pick(6) == 0 && !held) {
        held = filesys::ReadDocumentShared("D").value_or(nullptr);
        if (held) held_text = model::EncodeBlockIndent(*held);
      }
      if (held && pick(3) == 0) {
        EXPECT_EQ(model::EncodeBlockIndent(*held), held_text) << "a held document changed";
        held.reset();
      }
      model::Transaction tx = testutil::Tx(R"({"docId":"D","doOperations":[)" + op + "]}");
      model::TransactionResult r = performTransaction(core::Context::Background(), tx);
      // Mostly quick saves (staged), now and then past the throttle or the snapshot time,
      // and now and then a listing that flushes a due staged change.
      const std::size_t wait = pick(10);
      now += wait < 6 ? std::chrono::seconds(2) : wait < 9 ? std::chrono::seconds(61)
                                                             : std::chrono::seconds(1200);
      if (pick(8) == 0) (void)filesys::ListResourceHistory("D");
      // Another writer of entries: a manual snapshot of content the note never had.
      if (pick(12) == 0) {
        if (auto now_doc = filesys::ReadDocument("D")) {
          now_doc->Properties["title"] = fmt::format("snapshot {}", step);
          (void)filesys::SaveResourceSnapshot("note", "D", "notes/D", "manual",
                                              core::Json(model::BlockToJSON(*now_doc)));
        }
      }
      // A writer of the whole store between transactions, with no change set: one block's
      // text changes while the revision stays.
      if (pick(10) == 0) {
        if (auto now_doc = filesys::ReadDocument("D")) {
          std::vector<std::string> all;
          CollectIDs(*now_doc, all);
          if (!all.empty()) {
            model::Block* b = model::FindBlockByID(*now_doc, all[pick(all.size())]);
            b->Content = model::TextContent(fmt::format("rewritten {}", step));
            EXPECT_TRUE(filesys::writeFullBlockStore(*now_doc));
          }
        }
      }
      filesys::StopPendingResourceHistoryFlushTimers();
      if (!fast) filesys::DocumentCache().Clear();
      auto read = filesys::ReadDocument("D");
      out.push_back({Snapshot(dir), HistoryRows("D", dir),
                     fmt::format("{} {} {}", r.OK, r.Error, r.Revisions["D"]),
                     read ? model::EncodeBlockIndent(*read) : read.error().message});
    }
    filesys::SetResourceHistoryClockForTest(nullptr);
    return out;
  }
};

TEST_F(FastPathTest, RandomEditsStoreTheSameBytesAsTheFullComputation) {
  // Throttled as by default, and with an entry stored on every changed save, so that
  // nearly every save builds its patch from the blocks that changed.
  for (auto [seed, interval] : {std::pair{1u, 60}, {2u, 60}, {3u, 60}, {4u, 0}, {5u, 0}, {6u, 0}}) {
    SCOPED_TRACE(fmt::format("seed {} interval {}", seed, interval));
    testing::TempDir fast_dir, full_dir;
    const uint64_t from_changes = filesys::notePatchesFromChangesForTest();
    const uint64_t splices = filesys::noteTextSplicesForTest();
    const std::vector<Step> fast = Run(fast_dir.path(), true, seed, 120, interval);
    const uint64_t fast_patches = filesys::notePatchesFromChangesForTest() - from_changes;
    // Most saves spliced the note's text from the last one instead of walking every block.
    EXPECT_GT(filesys::noteTextSplicesForTest() - splices, 60u);
    const std::vector<Step> full = Run(full_dir.path(), false, seed, 120, interval);
    EXPECT_EQ(filesys::notePatchesFromChangesForTest() - from_changes, fast_patches);
    // The fast run built patches from change sets, on every save when nothing throttles.
    EXPECT_GT(fast_patches, interval == 0 ? 20u : 0u);
    ASSERT_EQ(fast.size(), full.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      SCOPED_TRACE(fmt::format("seed {} step {}", seed, i));
      ASSERT_EQ(fast[i].result, full[i].result);
      ASSERT_EQ(fast[i].rows, full[i].rows);
      ASSERT_EQ(fast[i].read, full[i].read);
      for (const auto& [path, bytes] : full[i].files) {
        auto it = fast[i].files.find(path);
        ASSERT_NE(it, fast[i].files.end()) << "missing on the fast path: " << path;
        ASSERT_EQ(it->second, bytes) << path;
      }
      ASSERT_EQ(fast[i].files.size(), full[i].files.size());
    }
    // The sequence reached every kind of history record.
    bool patch = false, staged = false;
    for (const Step& s : fast) {
      patch = patch || s.rows.find(R"("kind":"patch")") != std::string::npos;
      for (const auto& [path, bytes] : s.files) staged = staged || path.ends_with("pending.json");
    }
    EXPECT_TRUE(patch) << seed;
    EXPECT_EQ(staged, interval != 0) << seed;
  }
}

// An insert whose block brings along a child with the id of a block further down: the
// normalisation gives that later block a fresh id, though no operation names it. Its
// content must still move to a file of its new id, as the full computation writes it.
TEST_F(FastPathTest, ABlockRenamedByTheNormalisationIsWrittenUnderItsNewID) {
  auto run = [&](const fs::path& dir, bool fast) {
    Start(dir, fast);
    // One history clock for both runs: the two must not differ by a second's turn.
    const core::TimePoint now = core::TimePoint(std::chrono::seconds(1'900'000'000));
    filesys::SetResourceHistoryClockForTest([now] { return now; });
    model::Block doc = MakeDoc("D", {{"A"}, {"B", {{"B1"}}}, {"C"}});
    EXPECT_TRUE(filesys::writeFullBlockStore(doc));
    model::Transaction tx = testutil::Tx(
        R"({"docId":"D","doOperations":[{"opId":"o1","action":"insert","id":"N","parentID":"D",)"
        R"("baseRevision":1,"block":{"id":"N","type":"paragraph","children":[)"
        R"({"id":"B","type":"paragraph","content":[{"type":"text","text":"new"}]}]}}]})");
    model::TransactionResult r = performTransaction(core::Context::Background(), tx);
    EXPECT_TRUE(r.OK) << r.Error;
    filesys::DocumentCache().Clear();
    auto read = filesys::ReadDocument("D");
    EXPECT_TRUE(read);
    // The fresh id differs between runs: both runs name it alike for the comparison.
    std::string text = read ? model::EncodeBlockIndent(*read) : read.error().message;
    std::string renamed;
    if (read && read->Children.size() == 4) renamed = read->Children[2].ID;
    Files files = Snapshot(dir);
    Files named;
    for (auto& [path, bytes] : files) {
      std::string p = path, b = bytes;
      for (std::string* t : {&p, &b, &text}) {
        for (std::size_t at; !renamed.empty() && (at = t->find(renamed)) != std::string::npos;) {
          t->replace(at, renamed.size(), "$RENAMED");
        }
      }
      named[p] = b;
    }
    return std::pair{named, text};
  };
  testing::TempDir fast_dir, full_dir;
  const auto fast = run(fast_dir.path(), true);
  const auto full = run(full_dir.path(), false);
  EXPECT_NE(full.second.find("$RENAMED"), std::string::npos) << "the later block kept its id";
  EXPECT_EQ(fast.second, full.second);
  EXPECT_EQ(fast.first, full.first);
}

// Writes every id GenerateID could have made ("20301231235959-abc1234") as "$FRESH": the
// two runs make different ones.
std::string WithoutFreshIDs(std::string text) {
  auto fresh_at = [&](std::size_t i) {
    if (i + 22 > text.size() || text[i + 14] != '-') return false;
    for (std::size_t k = 0; k < 14; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[i + k]))) return false;
    }
    for (std::size_t k = 15; k < 22; ++k) {
      const char c = text[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'z')) return false;
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (fresh_at(i)) {
      out += "$FRESH";
      i += 22;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Structural edits of a document the worker committed last, which its account of the
// change must hand to the whole computation or must get right itself: each runs after a
// first edit has made the document the worker's, once with every fast way on and once
// with them off, and must leave the same files, read and result.
TEST_F(FastPathTest, StructuralEditsOfACommittedDocumentMatchTheFullComputation) {
  struct Case {
    const char* name;
    const char* ops;
  };
  const Case cases[] = {
      {"a brought child takes the id of a block that stays",
       R"({"opId":"o2","action":"insert","id":"N","parentID":"D","previousID":"A","baseRevision":2,)"
       R"("block":{"id":"N","type":"paragraph","children":[{"id":"B1","type":"paragraph"}]}})"},
      {"a brought child takes the document's id",
       R"({"opId":"o2","action":"append","id":"N","parentID":"C","baseRevision":2,)"
       R"("block":{"id":"N","type":"paragraph","children":[{"id":"D","type":"paragraph"}]}})"},
      {"an update brings a child with the id of a block elsewhere",
       R"({"opId":"o2","action":"update","id":"A","baseRevision":2,)"
       R"("block":{"id":"A","type":"paragraph","children":[{"id":"C","type":"paragraph"}]}})"},
      {"an update sends its children again",
       R"({"opId":"o2","action":"update","id":"B","baseRevision":2,)"
       R"("block":{"id":"B","type":"paragraph","children":[{"id":"B1","type":"paragraph","orderKey":"00000000"}]}})"},
      {"a brought block without an id",
       R"({"opId":"o2","action":"append","id":"N","parentID":"B","baseRevision":2,"block":{"id":"","type":"paragraph"}})"},
      {"a brought child without an id",
       R"({"opId":"o2","action":"append","id":"N","parentID":"B","baseRevision":2,)"
       R"("block":{"id":"N","type":"paragraph","children":[{"type":"paragraph"}]}})"},
      {"every block goes",
       R"({"opId":"o2","action":"delete","id":"A","baseRevision":2},{"opId":"o3","action":"delete","id":"B","baseRevision":2},)"
       R"({"opId":"o4","action":"delete","id":"C","baseRevision":2},{"opId":"o5","action":"delete","id":"L1","baseRevision":2})"},
      {"a block goes and comes back with its child",
       R"({"opId":"o2","action":"delete","id":"B","baseRevision":2},{"opId":"o3","action":"prepend","id":"B","parentID":"C","baseRevision":2,)"
       R"("block":{"id":"B","type":"paragraph","children":[{"id":"B1","type":"paragraph"}]}})"},
      {"an insert of an id the document holds",
       R"({"opId":"o2","action":"insert","id":"A1","parentID":"C","baseRevision":2,"block":{"id":"A1","type":"paragraph"}})"},
      {"a move to where the block stands",
       R"({"opId":"o2","action":"move","id":"B","parentID":"D","previousID":"A","baseRevision":2})"},
      {"a move to the deepest level allowed",
       R"({"opId":"o2","action":"move","id":"C","parentID":"L199","baseRevision":2})"},
      {"a move one level deeper than allowed",
       R"({"opId":"o2","action":"move","id":"B","parentID":"L199","baseRevision":2})"},
      {"an insert below the deepest level allowed",
       R"({"opId":"o2","action":"append","id":"N","parentID":"L200","baseRevision":2})"},
      {"a brought block with an id no file may have",
       R"({"opId":"o2","action":"append","id":"N","parentID":"A","baseRevision":2,)"
       R"("block":{"id":"N","type":"paragraph","children":[{"id":"a/b","type":"paragraph"}]}})"},
  };
  auto run = [&](const fs::path& dir, bool fast, const char* ops) {
    Start(dir, fast);
    const core::TimePoint now = core::TimePoint(std::chrono::seconds(1'900'000'000));
    filesys::SetResourceHistoryClockForTest([now] { return now; });
    model::Block doc = MakeDoc("D", {{"A", {{"A1"}}}, {"B", {{"B1"}}}, {"C"}});
    // A chain whose last block stands at the deepest level a document may have.
    model::Block chain;
    for (int level = core::kMaxBlockDepth; level >= 1; --level) {
      model::Block b = testutil::BlockOf({fmt::format("L{}", level)}, "");
      if (!chain.ID.empty()) b.Children.push_back(std::move(chain));
      chain = std::move(b);
    }
    doc.Children.push_back(std::move(chain));
    EXPECT_TRUE(filesys::writeFullBlockStore(doc));
    model::Transaction first = testutil::Tx(
        R"({"docId":"D","doOperations":[{"opId":"o1","action":"set_attrs","id":"A","attrs":{"color":"red"},"baseRevision":1}]})");
    EXPECT_TRUE(performTransaction(core::Context::Background(), first).OK);
    model::Transaction tx = testutil::Tx(std::string(R"({"docId":"D","doOperations":[)") + ops + "]}");
    model::TransactionResult r = performTransaction(core::Context::Background(), tx);
    if (!fast) filesys::DocumentCache().Clear();
    auto read = filesys::ReadDocument("D");
    Files files;
    for (const auto& [path, bytes] : Snapshot(dir)) files[WithoutFreshIDs(path)] = WithoutFreshIDs(bytes);
    return std::tuple{fmt::format("{} {} {}", r.OK, r.Error, r.Revisions["D"]),
                      WithoutFreshIDs(read ? model::EncodeBlockIndent(*read) : read.error().message), files};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fast_dir, full_dir;
    const auto [fast_result, fast_read, fast_files] = run(fast_dir.path(), true, c.ops);
    const auto [full_result, full_read, full_files] = run(full_dir.path(), false, c.ops);
    EXPECT_EQ(fast_result, full_result);
    EXPECT_EQ(fast_read, full_read);
    for (const auto& [path, bytes] : full_files) {
      auto it = fast_files.find(path);
      ASSERT_NE(it, fast_files.end()) << "missing on the fast path: " << path;
      EXPECT_EQ(it->second, bytes) << path;
    }
    EXPECT_EQ(fast_files.size(), full_files.size());
  }
}

}  // namespace
}  // namespace tarnwick::transaction
