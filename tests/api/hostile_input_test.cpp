// Requests a hostile page or a broken client would send, over real HTTP against the
// router the server builds: each is refused with a clear reply, nothing is written, and
// the server answers the next request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "api/workspace_fixture.h"
#include "filesys/notebooks.h"
#include "model/block_tree.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;

class HostileInputTest : public WorkspaceTest {
 protected:
  tarnwick::testing::HttpResponse Raw(const std::string& method, const std::string& target,
                                      std::string body) {
    tarnwick::testing::HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", "application/json"});
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  }
  void ExpectServerUp() { EXPECT_EQ(Call("GET", "/api/tree").status, 200); }
  // Bytes of every file under the data directory.
  std::uintmax_t DataBytes() {
    std::uintmax_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(filesys::DataDir())) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }
  // A document "D" whose blocks form one chain `depth` levels deep (b1 under the root,
  // b2 under b1, ...); its revision.
  int64_t ChainDocument(int depth) {
    model::Block doc;
    doc.ID = "D";
    doc.Type = "doc";
    doc.Properties = {{"title", "Deep"}, {"notebook", "notebook-1"}};
    model::Block* at = &doc;
    for (int i = 1; i <= depth; ++i) {
      model::Block b;
      b.ID = fmt::format("b{}", i);
      b.Type = "paragraph";
      b.Properties = model::EmptyProperties();
      at->Children.push_back(std::move(b));
      at = &at->Children.back();
    }
    EXPECT_TRUE(filesys::WriteDocument(doc));
    auto back = filesys::ReadDocument("D");
    EXPECT_TRUE(back);
    return back ? back->Revision : -1;
  }
};

std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(HostileInputTest, DeeplyNestedBodiesAnswer400OnEveryJSONRoute) {
  // 100,000 levels once overflowed the stack in the copies and conversions after parsing.
  const std::string arrays(100000, '[');
  const std::string objects = Nested(100000, R"({"a":)", "1", "}");
  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {
      {"POST", "/api/transactions"},        {"POST", "/api/resources/N/save"},
      {"PUT", "/api/workspace/settings"},   {"POST", "/api/documents"},
      {"POST", "/api/tags"},                {"PUT", "/api/storage/locations"},
      {"POST", "/api/notebooks"},           {"PUT", "/api/documents/N/rename"},
  };
  const uint64_t syncs = core::AtomicWriteSyncCount();
  for (const Route& r : routes) {
    for (const std::string* body : {&arrays, &objects}) {
      SCOPED_TRACE(fmt::format("{} {} {}", r.method, r.path, body->substr(0, 6)));
      auto res = Raw(r.method, r.path, *body);
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_NE(res.body.find(fmt::format("nesting deeper than {} levels", core::kMaxRequestJSONDepth)),
                std::string::npos)
          << res.body;
    }
  }
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  ExpectServerUp();
}

TEST_F(HostileInputTest, StoredFilesNestedPastTheLimitAreReadAsErrors) {
  // Files edited or damaged outside: each read refuses the nesting instead of walking it,
  // and the routes over them answer without taking the server down.
  ChainDocument(1);
  const std::string deep(100000, '[');
  struct File {
    const char* rel;
    const char* read_by;
  } files[] = {
      {"notebook-1/D.json", "/api/documents/D"},
      {"notes/D/document.json", "/api/documents/D"},
      {"storage/workspace-settings.json", "/api/workspace/settings"},
      {"storage/notebooks.json", "/api/tree"},
      {"tags/tags.json", "/api/tags"},
      {"storage/recent.json", "/api/recent"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.rel);
    tarnwick::testing::WriteFile(filesys::DataDir() / f.rel, deep);
    filesys::DocumentCache().Clear();
    const int status = Call("GET", f.read_by).status;
    EXPECT_TRUE(status == 200 || status == 404 || status == 500) << status;
    ExpectServerUp();
  }
  auto doc = filesys::ReadDocument("D");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message.find("nesting deeper than"), std::string::npos) << doc.error().message;
}

TEST_F(HostileInputTest, ABlockTreeNeverGrowsPastTheLimit) {
  // A document already at the limit: an edit that keeps its depth passes; one insert or
  // one move that nests a block a level deeper is refused with 400 and writes nothing.
  int64_t rev = ChainDocument(core::kMaxBlockDepth);
  const std::string deepest = fmt::format("b{}", core::kMaxBlockDepth);
  const std::string parent = fmt::format("b{}", core::kMaxBlockDepth - 1);
  auto tx = [&](int n, const std::string& op) {
    return Raw("POST", "/api/transactions",
               fmt::format(R"({{"docId":"D","doOperations":[{{"opId":"o{}","baseRevision":{},{}}}]}})",
                           n, rev, op));
  };
  auto ok = tx(1, fmt::format(R"("action":"insert","id":"S","parentID":"{}","previousID":"{}")",
                              parent, deepest));
  ASSERT_EQ(ok.status, 200) << ok.body;
  rev += 1;

  const uint64_t syncs = core::AtomicWriteSyncCount();
  const std::string refused[] = {
      fmt::format(R"("action":"insert","id":"X","parentID":"{}")", deepest),
      fmt::format(R"("action":"move","id":"S","parentID":"{}")", deepest),
      // One insert carrying a whole deep subtree (well within the body's own limit).
      fmt::format(R"("action":"insert","id":"Y","parentID":"b1","block":{})",
                  Nested(core::kMaxBlockDepth, R"({"id":"y","type":"paragraph","children":[)",
                         R"({"id":"z","type":"paragraph"})", "]}")),
  };
  int n = 2;
  for (const std::string& op : refused) {
    auto res = tx(n++, op);
    EXPECT_EQ(res.status, 400) << op.substr(0, 80);
    EXPECT_NE(res.body.find(fmt::format("blocks nested deeper than {} levels", core::kMaxBlockDepth)),
              std::string::npos)
        << res.body;
  }
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  auto doc = filesys::ReadDocument("D");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Revision, rev);
  EXPECT_EQ(model::BlockTreeDepth(*doc), core::kMaxBlockDepth);
  ExpectServerUp();
}

TEST_F(HostileInputTest, AWholeSaveCannotStoreBlocksPastTheLimit) {
  // Within the body's own nesting limit, but deeper than any document may be.
  ChainDocument(1);
  auto rev = Call("GET", "/api/resources/D").body;
  const uint64_t syncs = core::AtomicWriteSyncCount();
  auto res = Raw("POST", "/api/resources/D/save",
                 fmt::format(R"({{"baseRevision":{},"content":{{"type":"doc","children":[{}]}}}})",
                             rev.value("currentRevision", 0),
                             Nested(core::kMaxBlockDepth + 1, R"({"id":"y","type":"paragraph","children":[)",
                                    R"({"id":"z","type":"paragraph"})", "]}")));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find(fmt::format("blocks nested deeper than {} levels", core::kMaxBlockDepth)),
            std::string::npos)
      << res.body;
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  ExpectServerUp();
}

TEST_F(HostileInputTest, NotebookChainsAreBoundedInTheTreeAndRefusedOnCreate) {
  // A registry edited outside whose parents chain 10,000 deep: the tree answers, cut at
  // the limit; deleting the chain's root still reaches every descendant; nothing new is
  // created below the limit.
  constexpr int kChain = 10000;
  core::Json records = core::Json::array();
  for (int i = 0; i < kChain; ++i) {
    core::Json r = {{"id", fmt::format("nb-{}", i)}, {"title", fmt::format("N{}", i)},
                    {"created", "2024-01-01T00:00:00Z"}, {"updated", "2024-01-01T00:00:00Z"}};
    if (i > 0) r["parentId"] = fmt::format("nb-{}", i - 1);
    records.push_back(std::move(r));
  }
  tarnwick::testing::WriteFile(filesys::DataDir() / "storage" / "notebooks.json",
                               core::EncodeJSON(records));
  auto tree = Call("GET", "/api/tree");
  ASSERT_EQ(tree.status, 200);
  int depth = 0;
  for (const core::Json* at = &tree.body["tree"]; at->is_array() && !at->empty(); ++depth) {
    const core::Json* next = nullptr;
    for (const core::Json& n : *at) {
      if (n.value("id", "").starts_with("nb-")) next = &n;
    }
    if (!next || !next->contains("children")) break;
    at = &(*next)["children"];
  }
  EXPECT_GE(depth, core::kMaxBlockDepth - 1);
  EXPECT_LE(depth, core::kMaxBlockDepth);
  const std::string deep_parent = fmt::format("nb-{}", core::kMaxBlockDepth - 1);
  auto refused = Call("POST", "/api/notebooks", {{"title", "deeper"}, {"parentId", deep_parent}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body.value("error", ""),
            fmt::format("notebooks nested deeper than {} levels", core::kMaxBlockDepth));
  auto ok = Call("POST", "/api/notebooks",
                 {{"title", "fits"}, {"parentId", fmt::format("nb-{}", core::kMaxBlockDepth - 2)}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(filesys::NotebookDescendantIDs("nb-0").size(), static_cast<std::size_t>(kChain));
  ExpectServerUp();
}

TEST_F(HostileInputTest, NestingBoundsWhatOneTransactionWrites) {
  // Stored JSON is indented per level, so a 4 KB list nested 2,000 deep once wrote 24 MB.
  ChainDocument(1);
  const uint64_t syncs = core::AtomicWriteSyncCount();
  const std::uintmax_t before = DataBytes();
  auto res = Raw("POST", "/api/transactions",
                 fmt::format(R"({{"docId":"D","doOperations":[{{"opId":"w1","baseRevision":1,)"
                             R"("action":"set_attrs","id":"b1","attrs":{{"deep":{}}}}}]}})",
                             Nested(2000, "[", "0", "]")));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  EXPECT_EQ(DataBytes(), before);
  ExpectServerUp();
}

}  // namespace
}  // namespace tarnwick::api::testing
