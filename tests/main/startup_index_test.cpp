// The built backend's first start on a workspace without an index: it answers at once
// while the index is built beside it, the index status says building and then ready, and
// the rows it ends with are those of a full rebuild.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "filesys/fs_fixture.h"
#include "index/workspace_index.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The document, block and relation rows, in a fixed order.
std::vector<std::vector<testing::SqlRow>> Dump(const fs::path& db) {
  // The outer index is the position of the query: 0 documents, 1 blocks, 2 segments, 3 relations.
  // The failure messages of the final comparison use the same number. Each query needs its ORDER
  // BY, because SQLite promises no row order without one and equal tables could then compare as
  // different.
  std::vector<std::vector<testing::SqlRow>> out;
  for (const char* sql :
       {"SELECT id, type, title, path, notebook_id, created_at, updated_at, deleted FROM documents ORDER BY id",
        "SELECT block_id, doc_id, parent_id, type, text, position, updated_at FROM blocks ORDER BY block_id",
        "SELECT * FROM block_segments ORDER BY block_id, segment_index",
        "SELECT id, relation_type, source_id, source_doc_id, target_id, target_doc_id, title FROM relations "
        "ORDER BY id"}) {
    out.push_back(testing::QueryRows(db, sql));
  }
  return out;
}

// A status other than 200 is recorded as a failure but does not stop the test. A body that does
// not parse becomes a null value, so the caller's own comparison reports it.
core::Json GetJSON(uint16_t port, const std::string& target) {
  auto r = testing::Get(port, target);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  auto j = core::ParseJSON(r.body);
  return j ? *j : core::Json();
}

TEST(StartupIndexTest, AFirstStartAnswersAtOnceAndBuildsTheIndexBeside) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  filesys::SetDataDirForTest(data);
  filesys::InitDataDir();
  // Without hooks these writes do not feed an index in the test process; the check below that no
  // database exists depends on that.
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  // Replaces the sync step with one that reports success at once, which keeps writing 2000
  // documents fast. It is put back right after the loop.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  constexpr int kDocs = 2000;
  for (int i = 0; i < kDocs; ++i) {
    // Padding to four digits gives doc0000 to doc1999, so the search for doc1999 further down aims
    // at the last document written.
    const std::string id = fmt::format("doc{:04}", i);
    // The title link to doc0000 and the block reference to doc0001-a give the relations query rows
    // to compare.
    model::Block d = filesys::testing::Doc(
        id, "Doc " + id,
        {filesys::testing::Paragraph(id + "-a", "alpha " + id + " [[Doc doc0000]]"),
         filesys::testing::Paragraph(id + "-b", "beta ((doc0001-a))")});
    ASSERT_TRUE(filesys::WriteDocumentWithoutHistory(d));
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  const fs::path db = data / "indexes" / "workspace.db";
  ASSERT_FALSE(fs::exists(db));

  const uint16_t port = testing::FreePort();
  // Taken before the process is launched, so `answered` covers the whole start and not just the
  // first request.
  const auto t0 = std::chrono::steady_clock::now();
  testing::BackendProcess b({"TARNWICK_DATA_DIR=" + data.string(), "BACKEND_PORT=" + std::to_string(port),
                             "CLIPPER_PORT=" + std::to_string(testing::FreePort()), "DISABLE_PDF=1"});
  ASSERT_EQ(b.WaitUntilServing(port, "/api/index/status"), 200) << b.Stderr();
  const auto answered = std::chrono::steady_clock::now() - t0;
  core::Json status = GetJSON(port, "/api/index/status");
  EXPECT_EQ(status["index"]["state"], "building") << status;
  // The client's first calls are served meanwhile; a search says what it may lack.
  EXPECT_EQ(GetJSON(port, "/api/workspace/bootstrap")["ok"], true);
  core::Json search = GetJSON(port, "/api/search/v2?q=alpha%20doc1999");
  // The build may finish between the status call and this search, so the field may be absent; if
  // present, it must say building.
  if (search.contains("index")) EXPECT_EQ(search["index"]["state"], "building");

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Any state other than building ends the loop, so a failed build is reported at once by the
  // check below instead of after 60 seconds.
  while (status["index"]["state"] == "building" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    status = GetJSON(port, "/api/index/status");
  }
  ASSERT_EQ(status["index"]["state"], "ready") << status;
  EXPECT_EQ(status["index"]["indexed"], kDocs);
  EXPECT_EQ(status["index"]["total"], kDocs);
  search = GetJSON(port, "/api/search/v2?q=alpha%20doc1999");
  EXPECT_FALSE(search.contains("index"));
  // Only the block doc1999-a holds both words: doc1999-b has no "alpha", and the other documents
  // do not mention doc1999.
  EXPECT_EQ(search["total"], 1) << search;
  b.Signal(SIGTERM);
  ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  // Far below the time the rebuild took: the port did not wait for it.
  EXPECT_LT(answered, 5s);

  // The backend has exited by now, so its rows are final and this process can remove the file.
  // They must be copied out before the removal, since the rebuild writes to the same path.
  const auto built = Dump(db);
  fs::remove(db);
  // Makes the rebuild read the documents from disk rather than from copies cached while this
  // process wrote them.
  filesys::DocumentCache().Clear();
  ASSERT_TRUE(index::InitIndex());
  index::CloseIndex();
  const auto fresh = Dump(db);
  ASSERT_EQ(built.size(), fresh.size());
  for (std::size_t t = 0; t < fresh.size(); ++t) {
    // Two empty results would compare as equal, so each query must return at least one row.
    EXPECT_FALSE(fresh[t].empty()) << "query " << t;
    EXPECT_EQ(built[t], fresh[t]) << "query " << t;
  }
  // The override is global to the test process and would otherwise still point later tests at this
  // temporary folder.
  filesys::SetDataDirForTest({});
}

}  // namespace
}  // namespace tarnwick::main
