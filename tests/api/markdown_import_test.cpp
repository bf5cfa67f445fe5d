// Markdown import over HTTP: the document lands in a notebook with a unique title, its
// blocks come from the reader, the event stream hears of it, and refused text or bodies
// store nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "api/workspace_fixture.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/fs_fixture.h"
#include "filesys/safe_id.h"
#include "model/block_tree.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using MarkdownImportTest = WorkspaceTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> childTypes(const core::Json& doc) {
  std::vector<std::string> out;
  for (const auto& c : doc["children"]) out.push_back(c.value("type", ""));
  return out;
}

TEST_F(MarkdownImportTest, ImportsIntoDefaultNotebookWithUniqueTitleAndEvent) {
  auto stream = OpenStream();
  const std::string md = "# Trip\n\nPack **boots**.\n- map\n- [x] tickets\n";
  auto r = Call("POST", "/api/import/markdown", {{"markdown", md}, {"notebook", "no-such-notebook"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  const core::Json doc = r.body["doc"];
  const std::string id = doc.value("id", "");
  EXPECT_EQ(doc["properties"]["title"], "Trip");
  EXPECT_EQ(doc["properties"]["notebook"], "notebook-1");
  EXPECT_EQ(doc["properties"]["imported"], true);
  // The title line names the document and is no block of its own.
  EXPECT_EQ(childTypes(doc), (std::vector<std::string>{"paragraph", "bullet_list", "task_list"}));
  EXPECT_EQ(doc["children"][0]["content"][1]["type"], "bold");
  EXPECT_TRUE(std::filesystem::exists(filesys::DataDir() / "notebook-1" / (id + ".json")));

  // What was answered is what was stored.
  auto stored = filesys::ReadDocument(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Children.size(), 3u);
  EXPECT_EQ(Title(id), "Trip");

  // The same title again gets the sibling counter.
  r = Call("POST", "/api/import/markdown", {{"markdown", md}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "Trip(1)");
  const std::string second = r.body["doc"].value("id", "");

  const std::string got = stream->ReadUntil(second, 5s);
  std::vector<core::Json> imported;
  for (const core::Json& e : Events(got)) {
    if (e.value("type", "") == "document-imported") imported.push_back(e);
  }
  ASSERT_EQ(imported.size(), 2u) << got;
  EXPECT_EQ(imported[0]["resourceId"], id);
  EXPECT_EQ(imported[0]["title"], "Trip");
  EXPECT_EQ(imported[1]["title"], "Trip(1)");
}

TEST_F(MarkdownImportTest, TitleNotebookAndKeptIds) {
  const std::string nb = Notebook("Work");
  auto r = Call("POST", "/api/import/markdown",
                {{"markdown", "# From text\n\nkept <!-- block-id:kept-1 -->\nbad <!-- block-id:-x -->"},
                 {"title", "Given"},
                 {"preserveId", true},
                 {"notebook", nb}});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json doc = r.body["doc"];
  EXPECT_EQ(doc["properties"]["title"], "Given");
  EXPECT_EQ(doc["properties"]["notebook"], nb);
  ASSERT_EQ(doc["children"].size(), 3u);
  EXPECT_EQ(doc["children"][1]["id"], "kept-1");
  // An id that cannot be a file name is replaced by a fresh one instead of failing.
  EXPECT_NE(doc["children"][2]["id"], "-x");
  EXPECT_TRUE(std::filesystem::exists(filesys::DataDir() / nb / (doc.value("id", "") + ".json")));

  // A blank title wins over the text and becomes the default name.
  r = Call("POST", "/api/import/markdown", {{"markdown", "# From text"}, {"title", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "未命名");

  // Empty text still gives a document with one paragraph.
  r = Call("POST", "/api/import/markdown", core::Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "导入的文档");
  EXPECT_EQ(childTypes(r.body["doc"]), std::vector<std::string>{"paragraph"});
}

TEST_F(MarkdownImportTest, RefusedBodiesAndTextStoreNothing) {
  const std::size_t before = filesys::ListDocuments().size();
  struct Row {
    const char* name;
    std::string body;
    int status;
  };
  const Row rows[] = {
      {"not json", "{", 400},
      {"not an object", "[]", 400},
      {"markdown of the wrong kind", R"({"markdown": 5})", 400},
      {"preserveId of the wrong kind", R"({"markdown": "x", "preserveId": "yes"})", 400},
      {"nested too deeply", core::EncodeJSON(core::Json{{"markdown", ">\n" + std::string(5000, '>') + " x"}}), 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tarnwick::testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/import/markdown";
    req.body = row.body;
    req.headers.push_back({"Content-Type", "application/json"});
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    EXPECT_EQ(resp.status, row.status) << resp.body;
    auto j = core::ParseJSON(resp.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["ok"], false);
    EXPECT_FALSE((*j).value("error", "").empty());
  }
  EXPECT_EQ(filesys::ListDocuments().size(), before);
}

// A large file of many lines imports whole.
TEST_F(MarkdownImportTest, LargeFileImports) {
  std::string md = "# Big\n";
  int lines = 1;
  while (md.size() < 5u * 1024 * 1024 || lines < 50000) {
    switch (lines % 5) {
      case 0: md += "Paragraph " + std::to_string(lines) + " with **bold**, `code` and http://e.x/" + std::string(40, 'p') + "\n"; break;
      case 1: md += "- item " + std::to_string(lines) + " " + std::string(60, 'l') + "\n"; break;
      case 2: md += "> quoted " + std::string(70, 'q') + "\n"; break;
      case 3: md += "| a | b | " + std::string(60, 't') + " |\n"; break;
      default: md += "\n"; break;
    }
    ++lines;
  }
  tarnwick::testing::HttpRequest req;
  req.method = "POST";
  req.target = "/api/import/markdown";
  req.body = core::EncodeJSON(core::Json{{"markdown", md}});
  req.headers.push_back({"Content-Type", "application/json"});
  // What counts is that the reader and the stores take a file this size; the tens of
  // thousands of per-block fsyncs would only measure the disk of the machine running this.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  struct RestoreSync {
    ~RestoreSync() { core::SetAtomicWriteSyncForTest({}); }
  } restore_sync;
  auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req, 300s);
  ASSERT_EQ(resp.status, 200) << resp.body.substr(0, 300);
  auto reply = core::ParseJSON(resp.body);
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["doc"].value("id", "");
  auto stored = filesys::ReadDocument(id);
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->Children.size(), 30000u);
}

// The blocks of a long import are written before it takes the naming lock, which it then
// holds only to choose the title and store the document: a document create sent while the
// blocks are written is not held up behind them. The flushes of the block files wait
// until that create has answered (or 30 s have passed), so a create queued behind the
// import could not answer in that time.
TEST_F(MarkdownImportTest, ACreateIsNotHeldUpBehindALongImport) {
  std::string md;
  for (int i = 0; i < 1500; ++i) md += "Paragraph " + std::to_string(i) + "\n\n";
  // The first block folder flushed is the import's; the create's own blocks pass.
  std::mutex m;
  fs::path import_blocks;
  std::promise<void> writing_blocks;
  std::promise<void> create_answered;
  std::shared_future<void> answered = create_answered.get_future().share();
  core::SetAtomicWriteSyncForTest([&](int fd) {
    std::error_code ec;
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || file.parent_path().filename() != "blocks") return 0;
    {
      std::lock_guard lock(m);
      if (import_blocks.empty()) {
        import_blocks = file.parent_path();
        writing_blocks.set_value();
      }
      if (file.parent_path() != import_blocks) return 0;
    }
    answered.wait_for(30s);
    return 0;
  });
  struct RestoreSync {
    ~RestoreSync() { core::SetAtomicWriteSyncForTest({}); }
  } restore_sync;
  auto import = std::async(std::launch::async, [&] {
    return Call("POST", "/api/import/markdown", {{"markdown", md}, {"title", "Long"}});
  });
  ASSERT_EQ(writing_blocks.get_future().wait_for(20s), std::future_status::ready)
      << "the import flushed no block file";

  auto created = std::async(std::launch::async, [&] { return Create("Meanwhile"); });
  const bool in_time = created.wait_for(30s) == std::future_status::ready;
  create_answered.set_value();
  ASSERT_TRUE(in_time) << "a create waited behind the import";
  EXPECT_FALSE(created.get().empty());

  ASSERT_EQ(import.wait_for(60s), std::future_status::ready);
  const Reply r = import.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // Read back from the disk, the document is the one the import answered, and its block
  // folder holds its blocks and nothing else.
  const fs::path notes = filesys::DataDir() / "notes";
  const std::string id = r.body["doc"].value("id", "");
  filesys::DocumentCache().Clear();
  auto stored = filesys::ReadDocument(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(core::Json(model::BlockToJSON(*stored)), r.body["doc"]);
  EXPECT_EQ(stored->Children.size(), 1500u);
  EXPECT_EQ(std::distance(fs::directory_iterator(notes / id / "blocks"), fs::directory_iterator()), 1500);
}

// Kept ids that the workspace already uses (another document's block, a notebook's id,
// another document's id) are replaced by fresh ones, and references inside the imported
// text follow them; the other document keeps answering lookups and search.
TEST_F(MarkdownImportTest, KeptIdsTheWorkspaceUsesAreReplaced) {
  model::Block other = filesys::testing::Doc("other-doc", "Other", {filesys::testing::Paragraph("held-1", "orchard words")});
  ASSERT_TRUE(filesys::WriteDocument(other));
  const std::string md =
      "taken <!-- block-id:held-1 -->\n"
      "notebook <!-- block-id:notebook-1 -->\n"
      "document <!-- block-id:other-doc -->\n"
      "free <!-- block-id:free-1 -->\n"
      "see ((held-1)) and ((free-1))\n";
  auto r = Call("POST", "/api/import/markdown", {{"markdown", md}, {"preserveId", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json kids = r.body["doc"]["children"];
  ASSERT_EQ(kids.size(), 5u) << kids;
  const std::string fresh = kids[0].value("id", "");
  for (std::size_t i = 0; i < 3; ++i) {
    for (const char* taken : {"held-1", "notebook-1", "other-doc"}) EXPECT_NE(kids[i]["id"], taken) << i;
    EXPECT_TRUE(filesys::IsSafeBlockID(kids[i].value("id", ""))) << kids[i]["id"];
  }
  EXPECT_EQ(kids[3]["id"], "free-1");
  EXPECT_EQ(kids[4]["content"][0]["text"], "see ((" + fresh + ")) and ((free-1))");

  r = Call("GET", "/api/blocks/held-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["root_id"], "other-doc");
  r = Call("GET", "/api/blocks/other-doc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["block"]["type"], "doc");
  r = Call("GET", "/api/search/v2?q=orchard");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> found;
  for (const core::Json& x : r.body["results"]) found.push_back(x.value("id", ""));
  EXPECT_NE(std::find(found.begin(), found.end(), "held-1"), found.end()) << r.body;
}

}  // namespace
}  // namespace tarnwick::api
