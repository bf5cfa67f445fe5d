// GET /api/tree and GET /api/workspace/bootstrap send a kept encoding of the tree while
// nothing it was built from changed. After each kind of change, made through the stores or
// behind the server's back, both replies must be byte for byte what a computation from
// the files alone gives.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/documents/notebooks.h"
#include "api/shell/routes.h"
#include "api/shell/workspace_bootstrap.h"
#include "api/documents/workspace_names.h"
#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/document_listing.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/recent.h"
#include "filesys/tags.h"
#include "model/block_tree.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;

// The single paragraph gets the document's id plus "-p", so a text such as "((b-p))" names the
// paragraph of document b.
model::Block Document(const std::string& id, const std::string& title, const std::string& notebook,
                      const std::string& text) {
  model::Block doc;
  doc.ID = id;
  doc.Type = "doc";
  doc.Properties = {{"title", title}, {"notebook", notebook}, {"tags", core::Json::array({"work"})}};
  model::Block p;
  p.ID = id + "-p";
  p.Type = "paragraph";
  p.Content = model::TextContent(text);
  p.Properties = model::EmptyProperties();
  doc.Children = {p};
  return doc;
}

// Runs a server in the test process over a temporary data folder, so a test can change files, call
// the stores and ask the server about the same data.
class ListingRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sync step is replaced by one that reports success at once, so writes do not wait for the
    // disk.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    ::unsetenv("TARNWICK_BACKUP_DIR");
    // The data folder is set before it is initialised and before the router is built. The caches
    // and the name repair state belong to the process, so they are reset to keep an earlier test's
    // documents out.
    filesys::SetDataDirForTest(tmp_.path());
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    ResetWorkspaceNameRepairForTest();
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  // The server stops before the hooks and the sync step are taken away, so no request is running
  // while they change. The listing cache is process-wide too and is left switched on for the next
  // test.
  void TearDown() override {
    filesys::SetDocumentListingCacheEnabledForTest(true);
    server_.reset();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    core::SetAtomicWriteSyncForTest(nullptr);
  }

  std::string Get(const std::string& target) {
    testing::HttpRequest r;
    r.method = "GET";
    r.target = target;
    testing::HttpResponse res = testing::Send("127.0.0.1", server_->port(), r);
    EXPECT_EQ(res.status, 200) << target;
    return res.body;
  }
  // Both replies as a computation that reads every file gives them.
  std::pair<std::string, std::string> Fresh() {
    // Both measures are needed: with the listing cache off, documents could still come from the
    // document cache. The reply builders are then called directly and not through the server. The
    // listing cache is switched back on before returning, so later requests use it again.
    filesys::SetDocumentListingCacheEnabledForTest(false);
    filesys::DocumentCache().Clear();
    std::pair<std::string, std::string> out{core::EncodeJSON(documentTreeReply()),
                                            core::EncodeJSON(workspaceBootstrapBody())};
    filesys::SetDocumentListingCacheEnabledForTest(true);
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the router it was given, and
  // the folder goes last.
  testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(ListingRepliesTest, KeptRepliesFollowEveryChange) {
  // This notebook serves as the target of the move and is later renamed, first through the store
  // and then from outside.
  auto nb = filesys::CreateNotebook("Work", "");
  ASSERT_TRUE(nb);
  for (const char* id : {"a", "b", "c"}) {
    model::Block d = Document(id, std::string("Doc ") + id, "notebook-1", "see ((b-p))");
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  // The times lie one second apart, which gives the two recent entries a definite order.
  ASSERT_TRUE(filesys::AddRecentDoc("a", "Doc a", "2026-01-01T00:00:00Z"));
  ASSERT_TRUE(filesys::AddRecentDoc("c", "Doc c", "2026-01-01T00:00:01Z"));

  // Edits a JSON file with plain file calls, so the stores are not told of it. The two ways of
  // writing leave different traces: rewriting in place keeps the inode, while the rename puts a
  // new file under the old name.
  auto outside = [](const fs::path& path, const std::function<void(core::Json&)>& change,
                    bool in_place) {
    auto j = core::ParseJSON(testing::ReadFile(path));
    ASSERT_TRUE(j) << path;
    change(*j);
    const std::string text = core::EncodeJSON(*j);
    if (in_place) {
      testing::WriteFile(path, text);  // same inode
    } else {
      // The new text is written beside the target, so the rename stays within one folder and
      // replaces the file in one step.
      testing::WriteFile(path.string() + ".new", text);
      fs::rename(path.string() + ".new", path);
    }
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing", [] {}},
      {"create", [] {
         model::Block d = Document("d", "Doc d", "notebook-1", "((a-p))");
         ASSERT_TRUE(filesys::WriteDocument(d));
       }},
      {"rename", [] { ASSERT_TRUE(filesys::RenameDocument("b", "Renamed b")); }},
      {"move", [&] { ASSERT_TRUE(filesys::MoveDocument("b", nb->ID)); }},
      {"delete", [] { ASSERT_TRUE(filesys::DeleteDocument("d")); }},
      {"notebook rename", [&] { ASSERT_TRUE(filesys::RenameNotebook(nb->ID, "Play")); }},
      {"whole file replaced from outside",
       [&] {
         // The title is part of what the replies show, so a kept tree that missed the new file
         // would differ from the fresh one.
         outside(filesys::GetDocumentPath("a"), [](core::Json& j) { j["properties"]["title"] = "Outside"; },
                 false);
       }},
      {"whole file rewritten in place from outside",
       [&] {
         outside(filesys::GetDocumentPath("c"),
                 [](core::Json& j) { j["properties"]["updated"] = "2030-01-01T00:00:00Z"; }, true);
       }},
      {"block-store metadata hides a recent document from outside",
       [&] {
         // Only the metadata file is changed, not the whole document file. Document c is in the
         // recent list, so the bootstrap reply has to drop it.
         outside(filesys::noteDocumentMetaPath("c"), [](core::Json& j) { j["properties"]["hidden"] = true; },
                 true);
       }},
      {"a document file dropped in from outside",
       [&] {
         // The file goes straight into the notebook's folder, and no store call announces it.
         model::Block e = Document("e", "Doc e", nb->ID, "((b-p))");
         testing::WriteFile(tmp_.path() / nb->ID / "e.json", model::EncodeBlockIndent(e));
       }},
      {"registry rewritten in place from outside",
       [&] {
         // The registry is an array of notebooks, and only the entry with this id gets a new
         // title.
         outside(filesys::notebooksRegistryPath(),
                 [&](core::Json& j) {
                   for (core::Json& r : j) {
                     if (r.value("id", "") == nb->ID) r["title"] = "Outside";
                   }
                 },
                 true);
       }},
      {"tag created", [] { ASSERT_TRUE(filesys::CreateTag("Work", "#123", "", "")); }},
  };
  // Steps build on each other: the delete removes what "create" added, and later steps find b
  // already renamed and moved.
  for (const auto& step : steps) {
    step.change();
    // The first call after a change may rebuild; the second is served from what it kept.
    for (int call = 0; call < 2; ++call) {
      // Both replies are taken before the fresh computation, because that one empties the document
      // cache. They are compared as text, so even a change in key order fails.
      const std::string tree = Get("/api/tree");
      const std::string bootstrap = Get("/api/workspace/bootstrap");
      const auto [fresh_tree, fresh_bootstrap] = Fresh();
      EXPECT_EQ(tree, fresh_tree) << step.what << ", call " << call;
      EXPECT_EQ(bootstrap, fresh_bootstrap) << step.what << ", call " << call;
    }
  }
  // The recent list leaves out exactly the documents whose whole read is hidden.
  auto boot = core::ParseJSON(Get("/api/workspace/bootstrap"));
  ASSERT_TRUE(boot);
  std::vector<std::string> recent;
  for (const core::Json& r : (*boot)["recent"]) recent.push_back(r.value("id", ""));
  // Document a stays although its file was replaced, and c is gone since its metadata was marked
  // hidden.
  EXPECT_EQ(recent, (std::vector<std::string>{"a"}));
  // A whole read must agree with the list: it reports c as hidden although the mark was written to
  // the metadata file alone.
  auto c = filesys::ReadDocument("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(filesys::IsHiddenDocumentProperties(c->Properties));
}

// Readers of the kept tree on several threads while documents change: each reply is a
// whole tree (it parses), and once the writes stop the replies equal a fresh computation.
TEST_F(ListingRepliesTest, ConcurrentReadersAndWritersAgreeAtTheEnd) {
  for (const char* id : {"a", "b"}) {
    model::Block d = Document(id, std::string("Doc ") + id, "notebook-1", "((a-p))");
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  // Shared between the readers and the main thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Even threads
    // read the tree and odd ones the bootstrap reply, both by direct calls without HTTP.
    readers.emplace_back([&, t] {
      while (!stop) {
        const std::string body =
            t % 2 == 0 ? documentTreeReplyText() : workspaceBootstrapReplyText();
        // Readers only count failures, and the main thread checks the number after joining them.
        if (!core::ParseJSON(body)) ++bad;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    // Five ids are used in turn, so n1 is written at i = 1, 6, 11, 16, 21 and 26. Writes therefore
    // both create documents and replace existing ones.
    const std::string id = "n" + std::to_string(i % 5);
    model::Block d = Document(id, "New " + std::to_string(i), "notebook-1", "((b-p))");
    ASSERT_TRUE(filesys::WriteDocument(d));
    ASSERT_TRUE(filesys::RenameDocument("a", "Doc a " + std::to_string(i)));
    // Deletes at i = 0, 3, 6 and so on up to 27, where n2 goes for good. The run ends with n0, n1,
    // n3 and n4 beside a and b.
    if (i % 3 == 0) (void)filesys::DeleteDocument(id);
  }
  stop = true;
  // The comparison below needs quiet: all writes are done and no reader is left to use the caches
  // that the fresh computation clears.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  const auto [fresh_tree, fresh_bootstrap] = Fresh();
  EXPECT_EQ(Get("/api/tree"), fresh_tree);
  EXPECT_EQ(Get("/api/workspace/bootstrap"), fresh_bootstrap);
}

}  // namespace
}  // namespace tarnwick::api
