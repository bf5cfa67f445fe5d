#include "filesys/document_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include <fmt/core.h>

#include "core/context.h"
#include "filesys/block_store.h"
#include "filesys/doc_tree.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/history/resource_history_restore.h"
#include "trash/moves.h"
#include "trash/restore.h"
#include "model/normalize.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::Doc;
using testing::HistoryTest;
using testing::Paragraph;

// Replaces a file the way an editor outside the process does: a new file renamed over it.
void ReplaceFromOutside(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".outside";
  tarnwick::testing::WriteFile(tmp, data);
  fs::rename(tmp, path);
}

class DocumentListingTest : public HistoryTest {
 protected:
  void TearDown() override {
    SetDocumentListingCacheEnabledForTest(true);
    ::unsetenv("DISABLE_TREE_REFCOUNTS");
    HistoryTest::TearDown();
  }

  // Everything the listings show: the tree in both modes, the document list and the
  // visibility counts of the hiding rule.
  std::string Snapshot(const std::vector<std::string>& notebooks) {
    std::string out;
    for (bool light : {false, true}) {
      if (light) ::setenv("DISABLE_TREE_REFCOUNTS", "1", 1);
      for (const DocTreeItem& item : GetDocumentTree()) {
        out += core::EncodeJSON(DocTreeItemToJSON(item)) + "\n";
      }
      // The kept encoding the routes send, which must follow every change too.
      out += *EncodedDocumentTree() + "\n";
      ::unsetenv("DISABLE_TREE_REFCOUNTS");
    }
    for (const DocumentSummary& s : ListDocuments()) out += core::EncodeJSON(DocumentSummaryToJSON(s)) + "\n";
    for (const std::string& nb : notebooks) {
      const NotebookVisibility v = notebookDocumentVisibility(nb);
      out += fmt::format("{}: {} visible, {} hidden\n", nb, v.visible, v.hidden);
    }
    return out;
  }
  std::string ColdSnapshot(const std::vector<std::string>& notebooks) {
    SetDocumentListingCacheEnabledForTest(false);
    std::string s = Snapshot(notebooks);
    SetDocumentListingCacheEnabledForTest(true);
    return s;
  }
};

TEST_F(DocumentListingTest, AnUnchangedFileIsNotReadAgain) {
  model::Block a = Doc("a", "A", {Paragraph("a-p", "x")});
  model::Block b = Doc("b", "B", {Paragraph("b-p", "y")});
  ASSERT_TRUE(WriteDocument(a));
  ASSERT_TRUE(WriteDocument(b));
  const ListedDocumentFiles first = ListNotebookDocumentFiles("notebook-1");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(RenameDocument("b", "B2"));
  const ListedDocumentFiles second = ListNotebookDocumentFiles("notebook-1");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]) << "a was read again";
  EXPECT_NE(second[1], first[1]);
  EXPECT_EQ(second[1]->full.title, "B2");
}

// A large folder is read on several threads: every entry still comes back in file-name
// order with its own file's view, files that do not parse included, and a listing after a
// few of them change reads only those.
TEST_F(DocumentListingTest, AFolderReadOnSeveralThreadsListsEachFileInOrder) {
  std::vector<std::string> stems;
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("doc{:03}", i);
    model::Block d = Doc(id, "Title " + id, {Paragraph(id + "-p", "x")});
    ASSERT_TRUE(WriteDocumentWithoutHistory(d));
    stems.push_back(id);
  }
  const fs::path folder = DataDir() / "notebook-1";
  for (int i = 0; i < 400; i += 37) tarnwick::testing::WriteFile(folder / (stems[i] + ".json"), "{broken");
  auto expectInOrder = [&](const ListedDocumentFiles& files, const std::string& renamed_prefix) {
    ASSERT_EQ(files.size(), stems.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(files[i]->stem, stems[i]);
      EXPECT_EQ(files[i]->parsed, i % 37 != 0) << stems[i];
      if (!files[i]->parsed) continue;
      EXPECT_EQ(files[i]->full.title, (i % 50 == 1 ? renamed_prefix : "Title ") + stems[i]);
    }
  };
  const ListedDocumentFiles first = ListNotebookDocumentFiles("notebook-1");
  expectInOrder(first, "Title ");
  for (int i = 1; i < 400; i += 50) {
    model::Block d = Doc(stems[i], "Renamed " + stems[i], {Paragraph(stems[i] + "-p", "x")});
    ASSERT_TRUE(WriteDocumentWithoutHistory(d));
  }
  const ListedDocumentFiles second = ListNotebookDocumentFiles("notebook-1");
  expectInOrder(second, "Renamed ");
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (i % 50 != 1) {
      EXPECT_EQ(second[i], first[i]) << stems[i] << " was read again";
    }
  }
  SetDocumentListingCacheEnabledForTest(false);
  expectInOrder(ListNotebookDocumentFiles("notebook-1"), "Renamed ");
}

TEST_F(DocumentListingTest, ReferenceDataCountsAsTheTreeDoes) {
  // A target owned by two documents belongs to the later one; a pair counts once.
  model::Block d1 = Doc("d1", "", {Paragraph("t", "((t)) ((t))"), Paragraph("u", "((d2))")});
  model::Block d2 = Doc("d2", "", {Paragraph("t", "((u))")});
  const auto counts = countDocumentRefs({d1, d2});
  EXPECT_EQ(counts, (std::map<std::string, int>{{"d1", 1}, {"d2", 2}}));
}

// Random sequences of every kind of write, each followed by a listing through the cache
// and one that reads every file: both must show the same.
TEST_F(DocumentListingTest, CachedListingsMatchColdOnesAfterRandomWrites) {
  NoThrottle();
  auto nb_a = CreateNotebook("A", "");
  auto nb_b = CreateNotebook("B", "");
  ASSERT_TRUE(nb_a && nb_b);
  const std::vector<std::string> notebooks = {"notebook-1", nb_a->ID, nb_b->ID};
  const std::vector<std::string> ids = {"d0", "d1", "d2", "d3", "d4", "d5"};
  // Titles of one length, so that many rewrites keep the file size.
  const std::vector<std::string> titles = {"Plan", "plan", ".hid", "Work", "Ab c"};
  std::mt19937 rng(20261216);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto paragraphs = [&](const std::string& id) {
    std::vector<model::Block> ps;
    for (int i = 0; i < 3; ++i) {
      ps.push_back(Paragraph(fmt::format("{}-p{}", id, i), fmt::format("see (({}-p{}))", pick(ids), rng() % 3)));
    }
    return ps;
  };
  std::vector<trash::TrashEntry> trashed;

  for (int step = 0; step < 400; ++step) {
    const std::string id = pick(ids);
    const int op = static_cast<int>(rng() % 12);
    std::string what;
    switch (op) {
      case 0: {  // whole save into a random notebook
        model::Block d = Doc(id, pick(titles), paragraphs(id));
        d.Properties["notebook"] = pick(notebooks);
        d.Properties["tags"] = Json::array({pick(titles), pick(titles)});
        if (rng() % 4 == 0) d.Properties["hidden"] = true;
        what = "save";
        (void)WriteDocument(d);
        break;
      }
      case 1: {  // a transaction's change-set write: newer block store than the file
        auto before = ReadDocument(id);
        if (!before) break;
        model::Block after = *before;
        after.Properties["title"] = pick(titles);
        if (!after.Children.empty()) after.Children[0].Content = model::TextContent(fmt::format("((({}-p1)))", pick(ids)));
        after.Revision = before->Revision + 1;
        what = "change set";
        (void)WriteDocumentBlockChangesWithContext(core::Context::Background(), &*before, after, {});
        break;
      }
      case 2:
        what = "rename";
        (void)RenameDocument(id, pick(titles));
        break;
      case 3:
        what = "move";
        (void)MoveDocument(id, pick(notebooks));
        break;
      case 4:
        what = "delete";
        (void)DeleteDocument(id);
        break;
      case 5: {
        what = "trash or restore";
        if (!trashed.empty() && rng() % 2 == 0) {
          (void)trash::restoreTrashEntryItem("", "", "", trashed.back());
          trashed.pop_back();
        } else if (auto e = trash::trashDocumentWithEntry(id)) {
          trashed.push_back(*e);
        }
        break;
      }
      case 6:
        what = "history restore";
        (void)RestoreResourceRevision(id, 1 + static_cast<int64_t>(rng() % 3));
        break;
      case 7: {  // the whole-document file replaced from outside
        const fs::path path = GetDocumentPath(id);
        if (!fs::exists(path)) break;
        auto doc = model::ParseBlock(tarnwick::testing::ReadFile(path));
        if (!doc) break;
        doc->Properties["title"] = pick(titles);
        what = "outside whole file";
        ReplaceFromOutside(path, model::EncodeBlockIndent(*doc));
        break;
      }
      case 8: {  // document.json replaced from outside
        auto meta = readDocumentMetaFromBlockStore(id);
        if (!meta) break;
        meta->Properties["title"] = pick(titles);
        meta->Properties["icon"] = pick(titles);
        what = "outside metadata";
        ReplaceFromOutside(noteDocumentMetaPath(id), core::EncodeJSON(StoredDocumentMetaToJSON(*meta)));
        break;
      }
      case 9: {  // damage from outside: an unreadable file, or the block store gone
        what = "outside damage";
        if (rng() % 2 == 0) {
          ReplaceFromOutside(data() / pick(notebooks) / (id + ".json"), "{");
        } else {
          fs::remove_all(noteDocumentDir(id));
        }
        break;
      }
      case 10: {  // the registry: a notebook renamed, or moved under another
        what = "notebook change";
        const std::string nb = rng() % 2 == 0 ? nb_a->ID : nb_b->ID;
        if (rng() % 2 == 0) {
          (void)RenameNotebook(nb, pick(titles));
          break;
        }
        // The registry edited from outside: the notebook hung under the other one, or
        // back at the root.
        auto registry = core::ParseJSON(tarnwick::testing::ReadFile(notebooksRegistryPath()));
        if (!registry || !registry->is_array()) break;
        for (Json& r : *registry) {
          if (r.value("id", "") != nb) continue;
          if (rng() % 2 == 0) {
            r.erase("parentId");
          } else {
            r["parentId"] = nb == nb_a->ID ? nb_b->ID : nb_a->ID;
          }
        }
        ReplaceFromOutside(notebooksRegistryPath(), core::EncodeJSON(*registry));
        break;
      }
      case 11: {  // the whole-document file rewritten in place from outside (same inode)
        const fs::path path = GetDocumentPath(id);
        if (!fs::exists(path)) break;
        auto doc = model::ParseBlock(tarnwick::testing::ReadFile(path));
        if (!doc) break;
        doc->Properties["updated"] = fmt::format("2026-01-0{}T00:00:00Z", 1 + rng() % 9);
        what = "outside in-place write";
        tarnwick::testing::WriteFile(path, model::EncodeBlockIndent(*doc));
        break;
      }
    }
    const std::string cached = Snapshot(notebooks);
    ASSERT_EQ(cached, ColdSnapshot(notebooks)) << "step " << step << ": " << what << " of " << id;
  }
}

}  // namespace
}  // namespace tarnwick::filesys
