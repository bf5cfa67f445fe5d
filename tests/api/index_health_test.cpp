// The index routes over a workspace whose index has drifted from its files.
#include <fstream>
#include <iterator>

#include "api/index/index_health.h"
#include "database/database_reindex.h"
#include "database/definitions_store.h"
#include "index/database_rows.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;

// Drift is made behind the index's back, with raw SQL on its tables and with files put straight
// into the resource folder. The routes are then asked over HTTP, so each test sees what a client
// would see.
class IndexHealthTest : public WorkspaceTest {
 protected:
  // Takes the index mutex for the one statement and frees it on return, so the request that
  // follows can lock the index itself. The SQL is run as given, so ids joined into it must hold no
  // quotes.
  void Exec(const std::string& sql) {
    std::lock_guard lock(index::DBMutex());
    index::DB()->exec(sql);
  }
  // The key is a path relative to the resource folder, such as "pdf/paper-copy.pdf".
  fs::path ResourceFile(const std::string& key) { return filesys::DataDir() / "resources" / key; }
  // An output stream does not create folders, so the parent is made first. The stream is a
  // temporary that closes at the end of the statement, so the bytes are on file before the next
  // request.
  void Put(const std::string& key, const std::string& bytes) {
    fs::create_directories(ResourceFile(key).parent_path());
    std::ofstream(ResourceFile(key), std::ios::binary) << bytes;
  }
  // An absent file gives a marker text, which keeps a deleted file apart from an empty one.
  std::string Get(const std::string& key) {
    std::ifstream in(ResourceFile(key), std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<missing>";
  }
  // The reply with its keys in the order they were sent.
  struct OrderedReply {
    int status = 0;
    core::OrderedJson body;
  };
  // Parses without exceptions: a body that is not JSON becomes a discarded value, so tests look at
  // the status before they index into the body.
  OrderedReply Ordered(const std::string& method, const std::string& target) {
    tarnwick::testing::HttpRequest r;
    r.method = method;
    r.target = target;
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), r);
    return {resp.status, core::OrderedJson::parse(resp.body, nullptr, false)};
  }
  static std::vector<std::string> Keys(const core::OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // An entry without an id adds an empty string, so it shows up as a difference in the comparison
  // and is not silently dropped.
  static std::vector<std::string> Ids(const core::OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("id", ""));
    return out;
  }
  // Returns a pointer into the list, valid only while the reply lives, or null when no entry has
  // the id. With duplicates the first one wins.
  static const core::OrderedJson* Find(const core::OrderedJson& list, const std::string& id) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) return &e;
    }
    return nullptr;
  }
};

// The order matters too. The same eight entries are expected from a drifted, a repaired and a
// closed index.
const std::vector<std::string> kSummaryIds = {"documents", "blocks", "relations", "tags",
                                              "resources", "mindmaps", "databases", "graph"};

// Stale rows, a document the index lacks, a row whose document is gone, two uncatalogued
// copies of a catalogued PDF and dirty database marks: the report names each with its
// count and grades the whole; the repair fixes them all, and the next report is clean.
TEST_F(IndexHealthTest, TheReportListsEachDriftAndTheRepairClearsThemAll) {
  // Each document takes one kind of drift. The third keeps its index row as it is and only gets a
  // dirty mark in a database.
  const std::string stale = Create("Stale");
  const std::string missing = Create("Missing");
  const std::string edited = Create("Edited");
  Exec("UPDATE documents SET updated_at = '2000-01-01T00:00:00Z' WHERE id = '" + stale + "'");
  // The blocks go as well as the row, so the index keeps neither for a document whose file still
  // exists.
  Exec("DELETE FROM blocks WHERE doc_id = '" + missing + "'");
  Exec("DELETE FROM documents WHERE id = '" + missing + "'");
  Exec("INSERT INTO documents (id, type, title, updated_at, deleted) VALUES ('ghost', 'doc', 'Ghost', '', 0)");
  const std::string pdf(786432, 'p');  // two copies: 1,572,864 bytes
  // A catalogued file is stored as its id, a dash and its name, so the file put below must be
  // called res-1-paper.pdf to belong to this entry.
  AddResource("res-1", "paper.pdf", "");
  Put("pdf/res-1-paper.pdf", pdf);
  Put("pdf/paper-copy.pdf", pdf);
  Put("pdf/paper-copy-2.pdf", pdf);
  auto store = database::loadDatabaseStore();
  ASSERT_TRUE(store && !store->Databases.empty());
  const database::databaseConfig& db = store->Databases.front();
  // The records are indexed before the mark is set. The mark made next is then the single page the
  // report is expected to count.
  ASSERT_TRUE(database::reindexDatabaseRecords(db));
  ASSERT_TRUE(index::MarkDatabaseEntityDirty(db.ID, edited, "note", "edited"));

  auto before = Ordered("GET", "/api/index/health");
  ASSERT_EQ(before.status, 200);
  const core::OrderedJson& r = before.body;
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"ok", "status", "checkedAt", "repairable", "summary", "issues"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["repairable"], true);
  EXPECT_EQ(Ids(r["summary"]), kSummaryIds);
  // The ids are compared as a list, so the order of the issues is pinned along with their
  // presence.
  EXPECT_EQ(Ids(r["issues"]),
            (std::vector<std::string>{"missing-documents", "extra-documents", "stale-documents",
                                      "block-count-mismatch", "orphan-resource-files", "dirty-database-pages"}));
  const auto& issues = r["issues"];
  // Comparing the whole object makes an unexpected extra key fail as well as a wrong value.
  EXPECT_EQ(*Find(issues, "missing-documents"),
            core::OrderedJson::parse(R"({"id":"missing-documents","severity":"error","category":"文档",
              "message":"有文档没有进入索引","count":1,
              "items":[{"id":")" + missing + R"(","title":"Missing","detail":"文件存在，但文档索引缺失"}]})"));
  EXPECT_EQ((*Find(issues, "extra-documents"))["items"],
            core::OrderedJson::parse(R"([{"id":"ghost","title":"Ghost","detail":"文档索引存在，但源文件不存在或已隐藏"}])"));
  const auto& stale_item = (*Find(issues, "stale-documents"))["items"][0];
  EXPECT_EQ(stale_item["id"], stale);
  // Only the tail is compared. It repeats the time the UPDATE above wrote into the row.
  EXPECT_TRUE(stale_item["detail"].get<std::string>().ends_with("，索引更新时间 2000-01-01T00:00:00Z"))
      << stale_item;
  const auto& orphans = *Find(issues, "orphan-resource-files");
  EXPECT_EQ(orphans["severity"], "warning");
  EXPECT_EQ(orphans["count"], 2);
  // This item carries no id or title, just a text with the number of pages.
  EXPECT_EQ((*Find(issues, "dirty-database-pages"))["items"],
            core::OrderedJson::parse(R"([{"detail":"待刷新页面 1 个"}])"));
  const auto& summary = r["summary"];
  // There are three files (stale, missing, edited) and three live rows (stale, edited, ghost). The
  // totals agree, so this entry stays ok although the issues name documents on both sides.
  EXPECT_EQ(*Find(summary, "documents"),
            core::OrderedJson::parse(R"({"id":"documents","label":"文档","value":3,"detail":"索引 3 篇","status":"ok"})"));
  EXPECT_EQ((*Find(summary, "resources"))["status"], "warning");
  EXPECT_EQ((*Find(summary, "databases"))["detail"], "待刷新 1 页");
  EXPECT_EQ((*Find(summary, "databases"))["status"], "warning");

  // The repair answers with the keys of a report plus "repaired" and "repairs", and its status
  // describes the index after the work.
  auto repaired = Ordered("POST", "/api/index/repair");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  const core::OrderedJson& rr = repaired.body;
  EXPECT_EQ(Keys(rr), (std::vector<std::string>{"ok", "status", "checkedAt", "repairable", "repaired", "repairs",
                                                "summary", "issues"}));
  EXPECT_EQ(rr["repaired"], true);
  const auto& lines = rr["repairs"];
  // Stops the test here when the number differs, because the lines are read by position below.
  ASSERT_EQ(lines.size(), 4u) << lines;
  EXPECT_EQ(lines[0], "已重建文档、标签、引用、卡片、PDF 标注和日历关系索引");
  // The text ends in a count that the test leaves open, so only its start is compared.
  EXPECT_TRUE(lines[1].get<std::string>().starts_with("已重建数据库「" + db.Name + "」索引，共 ")) << lines[1];
  // Two copies of 786,432 bytes make 1,572,864, and divided by 1,048,576 that is 1.50.
  EXPECT_EQ(lines[2], "已删除重复的孤儿导入资源文件 2 个，释放 1.50 MB");
  EXPECT_EQ(lines[3], "已压缩索引数据库 WAL");
  EXPECT_EQ(rr["status"], "healthy") << rr["issues"];
  // The two copies without a catalogue entry go, while the catalogued file keeps its bytes.
  EXPECT_EQ(Get("pdf/paper-copy.pdf"), "<missing>");
  EXPECT_EQ(Get("pdf/paper-copy-2.pdf"), "<missing>");
  EXPECT_EQ(Get("pdf/res-1-paper.pdf"), pdf);

  // A separate request shows that the repaired state lasts beyond the repair's own reply.
  auto after = Ordered("GET", "/api/index/health");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body["ok"], true);
  EXPECT_EQ(after.body["status"], "healthy");
  EXPECT_EQ(after.body["repairable"], false);
  EXPECT_EQ(after.body["issues"], core::OrderedJson::array());
  EXPECT_EQ(Ids(after.body["summary"]), kSummaryIds);
  for (const auto& s : after.body["summary"]) EXPECT_EQ(s["status"], "ok") << s;
  EXPECT_EQ((*Find(after.body["summary"], "databases"))["detail"], "待刷新 0 页");
}

// 25 documents the index lacks: one issue counting 25, showing 20. A hidden document is no
// source document, so its live row is an extra one. A missing catalogued file is an error.
TEST_F(IndexHealthTest, ItemsAreCappedAtTwentyAndHiddenDocumentsCountAsAbsent) {
  // Five more than the cap, so the count and the number of items shown must differ.
  for (int i = 0; i < 25; ++i) Create("Doc " + std::to_string(i));
  // Removes the rows and leaves the files, which turns all 25 documents into missing ones.
  Exec("DELETE FROM documents");
  model::Block hidden;
  hidden.ID = "20240101000000-hidden1";
  hidden.Type = "doc";
  hidden.Properties = {{"title", "Secret"}, {"hidden", true}};
  // The file does exist. The hidden property alone takes it out of the source documents, so the
  // row inserted next has no source.
  ASSERT_TRUE(filesys::WriteDocument(hidden));
  // As if it had been indexed before it was hidden.
  Exec("INSERT OR REPLACE INTO documents (id, type, title, deleted) VALUES ('" + hidden.ID + "', 'doc', 'Secret', 0)");
  // Adds the catalogue entry without putting a file in place.
  AddResource("res-gone", "gone.pdf", "");

  auto r = Ordered("GET", "/api/index/health");
  ASSERT_EQ(r.status, 200);
  const auto& issues = r.body["issues"];
  const auto* docs = Find(issues, "missing-documents");
  ASSERT_NE(docs, nullptr) << issues;
  // The hidden document's file is not counted here, or the number would be 26.
  EXPECT_EQ((*docs)["count"], 25);
  EXPECT_EQ((*docs)["items"].size(), 20u);
  const auto* extra = Find(issues, "extra-documents");
  ASSERT_NE(extra, nullptr) << issues;
  // The hidden document's row was inserted after the table was emptied, so it is the one expected
  // here.
  EXPECT_EQ((*extra)["items"][0]["id"], hidden.ID);
  const auto* gone = Find(issues, "missing-resource-files");
  ASSERT_NE(gone, nullptr) << issues;
  // The detail is the expected path: the pdf folder, then "res-gone", a dash and "gone.pdf".
  EXPECT_EQ((*gone)["items"], core::OrderedJson::parse(R"([{"id":"res-gone","title":"gone.pdf","detail":"pdf/res-gone-gone.pdf"}])"));
  // A lost file weighs more than a spare one: orphan files alone gave this entry a warning in the
  // test above.
  EXPECT_EQ((*Find(r.body["summary"], "resources"))["status"], "error");
  EXPECT_EQ(r.body["ok"], false);
}

// With the index closed the listings and the rebuild answer 500 with the failure's text;
// the report still answers, listing what it could not read.
TEST_F(IndexHealthTest, AClosedIndexFailsTheListingsButNotTheReport) {
  Create("Something");
  // Shows that the routes work while the index is open, so the failures further down come from
  // closing it.
  for (const char* target : {"/api/index/types", "/api/index/tags"}) {
    auto ok = Call("GET", target);
    EXPECT_EQ(ok.status, 200) << target;
    EXPECT_EQ(ok.body["ok"], true) << target;
  }
  EXPECT_EQ(Call("GET", "/api/index/types").body["types"], core::Json::array({"doc", "paragraph"}));
  EXPECT_EQ(Call("POST", "/api/index/rebuild").body, core::Json({{"ok", true}}));

  // Must follow the working calls above, since nothing in this test opens the index again.
  index::CloseIndex();
  const struct {
    const char* method;
    const char* target;
  } failing[] = {{"GET", "/api/index/types"}, {"GET", "/api/index/tags"}, {"POST", "/api/index/rebuild"},
                 {"POST", "/api/index/repair"}};
  // The repair belongs to this group: it needs the open index and fails as the listings do, unlike
  // the report.
  for (const auto& f : failing) {
    auto r = Call(f.method, f.target);
    EXPECT_EQ(r.status, 500) << f.target;
    EXPECT_EQ(r.body, core::Json({{"ok", false}, {"error", "index not initialized"}})) << f.target;
  }
  auto health = Ordered("GET", "/api/index/health");
  // The request itself succeeds, and the trouble is told in the body's status and issues.
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.body["status"], "error");
  EXPECT_NE(Find(health.body["issues"], "document-index-error"), nullptr) << health.body["issues"];
  EXPECT_EQ(Ids(health.body["summary"]), kSummaryIds);
}

}  // namespace
}  // namespace tarnwick::api::testing
