// The PDF state and annotation routes over real HTTP: the revision check and its 409
// replies, the empty-overwrite rule, the annotation routes' list edits, what the index,
// the catalogue and the relations hold afterwards, two clients racing one base, and the
// stores a whole-state write must keep (viewer state, named mind maps).
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "api/pdf_resource_fixture.h"
#include "support/history_journal.h"
#include "api/resources/pdf_state_transaction.h"
#include "filesys/data_dir.h"
#include "filesys/history/resource_history.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"

namespace tarnwick::api {
namespace {

class PDFStateRoutesTest : public testing::PDFResourceTest {
 protected:
  static core::Json Annot(const std::string& id, const std::string& kind = "highlight") {
    return {{"id", id}, {"kind", kind}, {"pageNumber", 1}, {"title", "t-" + id}};
  }
  Reply Post(const core::Json& annotation, const std::string& base) {
    core::Json body{{"annotation", annotation}};
    if (!base.empty()) body["baseRevision"] = base;
    return Call("POST", "/api/pdf/" + id_ + "/annotations", body);
  }
  std::vector<std::string> ListedIDs() {
    auto r = Call("GET", "/api/pdf/" + id_ + "/annotations");
    std::vector<std::string> out;
    for (const auto& a : r.body["annotations"]) out.push_back(a["id"]);
    return out;
  }
  int64_t Scalar(const std::string& sql) {
    SQLite::Database db((filesys::DataDir() / "indexes" / "workspace.db").string());
    SQLite::Statement q(db, sql);
    q.bind(1, id_);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }
};

TEST_F(PDFStateRoutesTest, PutChecksTheBaseRevision) {
  auto got = Call("GET", "/api/pdf/" + id_ + "/state");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["revision"], "0");
  EXPECT_EQ(got.body["state"]["name"], "pdf1.pdf");

  auto put = Call("PUT", "/api/pdf/" + id_ + "/state",
                  {{"baseRevision", " 0 "}, {"annotations", core::Json::array({Annot("a")})}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["revision"], "1");
  EXPECT_EQ(put.body["state"]["annotations"].size(), 1u);
  const core::Json file = *core::ParseJSON(tarnwick::testing::ReadFile(filesys::PDFStatePath(id_)));
  EXPECT_EQ(file["revision"], 1);
  EXPECT_EQ(file["data"]["annotations"], core::Json::array());  // the index holds them

  struct Case {
    core::Json body;
  } stale[] = {{{{"baseRevision", "0"}}}, {{{"baseRevision", "01"}}}, {{{"baseUpdatedAt", "2026-01-01T00:00:00Z"}}},
               {core::Json::object()}};
  for (const Case& c : stale) {
    core::Json body = c.body;
    body["annotations"] = core::Json::array({Annot("b")});
    auto r = Call("PUT", "/api/pdf/" + id_ + "/state", body);
    EXPECT_EQ(r.status, 409) << body.dump();
    EXPECT_EQ(r.body["code"], "pdf_state_conflict");
    EXPECT_EQ(r.body["revision"], "1");
    EXPECT_EQ(r.body["state"]["annotations"][0]["id"], "a");
    EXPECT_FALSE(r.body.contains("conflict"));
  }
  EXPECT_EQ(Call("PUT", "/api/pdf/nope/state", {{"baseRevision", "0"}}).status, 404);
}

TEST_F(PDFStateRoutesTest, EmptyingAStateNeedsTheExplicitReason) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  struct Case {
    core::Json extra;
    int status;
  } cases[] = {
      {{{"state", {{"resourceId", "x"}}}}, 409},
      {{{"allowEmptyState", true}, {"emptyStateReason", "EXPLICIT-DELETE-ALL"}}, 409},
      {{{"allowEmptyState", false}, {"emptyStateReason", "explicit-delete-all"}}, 409},
      {{{"allowEmptyState", true}, {"emptyStateReason", " explicit-delete-all "}}, 200},
  };
  for (const Case& c : cases) {
    core::Json body = c.extra;
    body["baseRevision"] = Base();
    auto r = Call("PUT", "/api/pdf/" + id_ + "/state", body);
    EXPECT_EQ(r.status, c.status) << body.dump();
    if (c.status == 409) EXPECT_EQ(r.body["code"], "pdf_state_empty_overwrite");
  }
  EXPECT_TRUE(ListedIDs().empty());
  EXPECT_EQ(Scalar("SELECT deleted FROM pdf_annotations WHERE resource_id = ?"), 1);
}

TEST_F(PDFStateRoutesTest, AnnotationRoutesEditTheList) {
  auto missing = Post(Annot("a"), "");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body["code"], "pdf_state_revision_required");
  EXPECT_EQ(missing.body["revision"], "0");

  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  auto second = Post(Annot("b"), "1");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["revision"], "2");
  EXPECT_EQ(second.body["annotation"]["meta"]["revision"], 1);
  const std::string created = second.body["annotation"]["createdAt"];

  core::Json again = Annot("b");
  again["title"] = "changed";
  auto updated = Post(again, "2");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body["annotation"]["revision"], 2);
  EXPECT_EQ(updated.body["annotation"]["createdAt"], created);

  core::Json blank_id = Annot("");
  blank_id["title"] = "patched";
  auto patched = Call("PATCH", "/api/pdf/" + id_ + "/annotations/a", {{"annotation", blank_id}, {"baseRevision", "3"}});
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["annotation"]["title"], "patched");
  auto moved = Call("PATCH", "/api/pdf/" + id_ + "/annotations/a", {{"annotation", Annot("z")}, {"baseRevision", "4"}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body["error"], "annotation id cannot be changed");
  EXPECT_EQ(Call("PATCH", "/api/pdf/" + id_ + "/annotations/nope", {{"annotation", Annot("")}}).status, 404);

  auto deleted = Call("DELETE", "/api/pdf/" + id_ + "/annotations/a?baseRevision=4");
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  EXPECT_EQ(deleted.body["annotation"]["deleted"], true);
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"b"});
  EXPECT_EQ(Scalar("SELECT annotation_count FROM pdf_catalog WHERE resource_id = ?"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'pdf_card' AND source_id = ?"), 1);
}

TEST_F(PDFStateRoutesTest, ARefusedAnnotationStoresNothing) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  for (const core::Json& bad : {Annot("b", "Highlight"), core::Json{{"id", "c"}, {"kind", "note"}, {"pageNumber", 0}}}) {
    auto r = Post(bad, "1");
    EXPECT_EQ(r.status, 500) << bad.dump();
  }
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"a"});
  EXPECT_EQ(Base(), "1");
}

TEST_F(PDFStateRoutesTest, TwoClientsFromOneBaseOneWinsNothingIsLost) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  constexpr int kClients = 4;
  std::vector<int> status(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { status[i] = Post(Annot("c" + std::to_string(i)), "1").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), kClients - 1);
  EXPECT_EQ(ListedIDs().size(), 2u);  // the first annotation and the winner's
  EXPECT_EQ(Base(), "2");
}

TEST_F(PDFStateRoutesTest, AWholeStateWriteKeepsViewerStateAndNamedMindmaps) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  filesys::PDFViewerState viewer;
  viewer.CurrentPage = 7;
  viewer.AutoOCREnabled = true;
  ASSERT_TRUE(filesys::SavePDFViewerState(id_, viewer));
  auto side = filesys::LoadPDFMindmapState(id_);
  ASSERT_TRUE(side);
  filesys::PDFMindmapStore named;
  named.MindmapID = "pdf-mindmap-n";
  filesys::PDFAnnotation node;
  node.ID = "only-in-the-named-map";
  named.Nodes = std::vector<filesys::PDFAnnotation>{node};
  side->Mindmaps->insert(side->Mindmaps->begin(), named);
  ASSERT_TRUE(filesys::SavePDFMindmapState(*side));

  auto got = Call("GET", "/api/pdf/" + id_ + "/state");
  ASSERT_EQ(got.body["state"]["annotations"].size(), 1u);
  EXPECT_EQ(got.body["state"]["annotations"][0]["id"], "a");  // a named map's nodes are not the PDF's

  core::Json state = got.body["state"];
  state.erase("viewerState");
  state["mindmapLayout"] = "tree";
  auto put = Call("PUT", "/api/pdf/" + id_ + "/state", {{"baseRevision", "1"}, {"state", state}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  auto kept = filesys::LoadPDFViewerState(id_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->CurrentPage, 7);
  EXPECT_EQ(kept->AutoOCREnabled, std::optional<bool>(true));
  auto after = filesys::LoadPDFMindmapState(id_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MindmapLayout, "tree");
  ASSERT_FALSE(after->Mindmaps->empty());
  EXPECT_EQ(after->Mindmaps->front().MindmapID, "pdf-mindmap-n");
  EXPECT_EQ(after->Mindmaps->front().Nodes->front().ID, "only-in-the-named-map");
}

TEST_F(PDFStateRoutesTest, TheIndexIsTheOnlySourceOfAnnotationsOnLoad) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  // A tag rename goes through the index; the state answered follows it.
  core::Json tagged = Annot("a");
  tagged["tags"] = core::Json::array({{{"name", "old"}}});
  ASSERT_EQ(Post(tagged, "1").status, 200);
  ASSERT_TRUE(index::RenamePDFAnnotationTagReferences("old", "new"));
  auto got = Call("GET", "/api/pdf/" + id_ + "/state");
  EXPECT_EQ(got.body["state"]["annotations"][0]["tags"][0]["name"], "new");
}

// Both marks of an annotation save reach the databases' row cache, written together.
TEST_F(PDFStateRoutesTest, AnAnnotationSaveMarksThePDFAndTheAnnotationDirty) {
  ASSERT_EQ(Post(Annot("a"), "0").status, 200);
  const std::string marked =
      "SELECT COUNT(*) FROM dirty_entities WHERE database_id = '' AND dirty_reason = 'pdf-annotation-save' AND ";
  EXPECT_EQ(Scalar(marked + "entity_id = ? AND entity_type = 'pdf'"), 1);
  EXPECT_EQ(Scalar(marked + "entity_id = 'a' AND entity_type = 'annotation' AND ? <> ''"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dirty_entities WHERE ? <> ''"), 2);
}

// The annotation store converts the listed rows in place; it must give what the general
// conversion gives, for annotations that use every part of the record.
TEST_F(PDFStateRoutesTest, TheStoreListsWhatTheConversionOfTheIndexGives) {
  core::Json rich = Annot("rich");
  rich["quads"] = core::Json::array({{{"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}, {"x3", 5}, {"y3", 6}, {"x4", 7}, {"y4", 8}}});
  rich["noteDocRevision"] = "3";
  rich["noteDocUpdatedAt"] = "2026-01-01T00:00:00Z";
  rich["rects"] = core::Json::array({{{"x1", 0.5}, {"y1", 1}, {"x2", 2}, {"y2", 3}}});
  rich["comments"] = core::Json::array({{{"id", "c"}, {"text", "hi"}}});
  rich["metadata"] = {{"entityRef", {{"entityType", "card"}, {"entityId", "k"}, {"pageNumber", "7"}}}};
  rich["summaryFor"] = core::Json::array({"plain"});
  ASSERT_EQ(Post(rich, "0").status, 200);
  ASSERT_EQ(Post(Annot("plain"), "1").status, 200);
  auto rows = index::ListPDFAnnotations(id_);
  ASSERT_TRUE(rows);
  auto stored = loadPDFAnnotationStore(id_);
  ASSERT_TRUE(stored);
  const auto want = pdfAnnotationsFromIndex(*rows);
  ASSERT_EQ(stored->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(core::EncodeJSON(ToJSON((*stored)[i])), core::EncodeJSON(ToJSON(want[i])));
  }
}

TEST_F(PDFStateRoutesTest, AHistoryRestoreOfAnnotationsReachesTheIndex) {
  ASSERT_EQ(Post(Annot("first"), "0").status, 200);
  ASSERT_EQ(Post(Annot("second"), "1").status, 200);
  auto rows = filesys::ListResourceHistory(id_ + "#annotations");
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  const int64_t oldest = rows->back().HistoryRevision;
  const std::string current = filesys::CurrentResourceRevision("pdf_annotations", id_ + "#annotations");
  auto r = Call("POST", "/api/resources/" + id_ + "%23annotations/restore",
                {{"historyRevision", oldest}, {"baseRevision", std::stoll(current)}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

// Two PDFs take the same random sequence of annotation posts, patches, deletes, mind-map
// node posts and patches, whole-state writes and writes from another connection: one with the kept annotation texts, the cache
// of live rows and the one-annotation edits on (only the edited row written, the list never
// copied), one with every text encoded, every listing read afresh and every edit saved as
// the whole list. After each step both must hold the same rows, relations,
// catalogue row, state files and history files, and have given the same replies (times
// masked, the PDF ids swapped).
class PDFStateKeptTextsTest : public PDFStateRoutesTest {
 protected:
  void SetUp() override {
    PDFStateRoutesTest::SetUp();
    // One time for every recording: each save after the first is staged, never left to the
    // clock to decide.
    filesys::SetResourceHistoryClockForTest([t = core::Now()] { return t; });
    MakePDF(kFast);
    MakePDF(kFull);
  }
  void TearDown() override {
    filesys::SetPDFAnnotationTextsForTest(true);
    SetPDFAnnotationEditsForTest(true);
    index::SetPDFAnnotationCacheForTest(true);
    filesys::SetPDFMindmapDefaultNodesSkippedForTest(true);
    filesys::SetResourceHistoryClockForTest(nullptr);
    PDFStateRoutesTest::TearDown();
  }
  static constexpr const char* kFast = "fastpdf";
  static constexpr const char* kFull = "fullpdf";
  // On: the kept annotation texts, the cache of live rows, the one-annotation edits and the
  // mind-map file read without its default nodes; off: each one's full computation.
  static void UseFastPaths(bool on) {
    filesys::SetPDFAnnotationTextsForTest(on);
    SetPDFAnnotationEditsForTest(on);
    index::SetPDFAnnotationCacheForTest(on);
    filesys::SetPDFMindmapDefaultNodesSkippedForTest(on);
  }
  // One step of a random sequence on both PDFs: `step` (given the PDF, its base revision and
  // whether the fast paths are on) on the fast PDF with them on, on the full one with them
  // off, each then read back with a GET of `then`. Both must answer and store the same.
  template <class Step>
  void ExpectStepAlike(const std::string& label, const std::string& then, Step step) {
    std::string replies[2], stored[2];
    for (int fast = 1; fast >= 0; --fast) {
      const std::string pdf = fast ? kFast : kFull;
      UseFastPaths(fast == 1);
      replies[fast] = step(pdf, filesys::CurrentPDFStateRevision(pdf), fast == 1);
      replies[fast] += "\n" + Send(pdf, "GET", then, nullptr);
      stored[fast] = Stored(pdf);
    }
    ASSERT_EQ(replies[1], replies[0]) << label;
    ASSERT_EQ(stored[1], stored[0]) << label;
  }

  // Times masked; the full PDF's id written as the fast one's.
  static std::string Masked(std::string text, const std::string& id) {
    RE2::GlobalReplace(&text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?)", "<time>");
    RE2::GlobalReplace(&text, R"(\.tmp\.\d+)", ".tmp");
    // A history journal line holds only the changed middle of a text, which can begin or
    // end inside a time: the pieces of one at either end are masked too.
    RE2::GlobalReplace(&text, R"((?m)^(\{"at":\d+,"cut":\d+,"length":\d+,"put":")[0-9:.TZ+-]*\d[0-9:.TZ+-]*)",
                       R"(\1<time>)");
    RE2::GlobalReplace(&text, R"((?m)^(\{"at":\d+,"cut":\d+,"length":\d+,"put":".*?)[0-9:.TZ+-]*\d[0-9:.TZ+-]*("\}$))",
                       R"(\1<time>\2)");
    if (id == kFull) RE2::GlobalReplace(&text, kFull, kFast);
    return text;
  }
  std::string Send(const std::string& id, std::string method, std::string target, const core::Json& body) {
    tarnwick::testing::HttpRequest r;
    r.method = std::move(method);
    r.target = "/api/pdf/" + id + std::move(target);
    if (!body.is_null()) {
      r.body = core::EncodeJSON(body);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), r);
    return std::to_string(resp.status) + " " + Masked(resp.body, id);
  }
  // Everything stored about the PDF, as masked text.
  std::string Stored(const std::string& id) {
    SQLite::Database db((filesys::DataDir() / "indexes" / "workspace.db").string());
    std::string out;
    auto rows = [&](const std::string& sql) {
      SQLite::Statement q(db, sql);
      for (int i = 1; i <= q.getBindParameterCount(); ++i) q.bind(i, id);
      while (q.executeStep()) {
        for (int c = 0; c < q.getColumnCount(); ++c) out += q.getColumn(c).getString() + "|";
        out += "\n";
      }
    };
    rows("SELECT * FROM pdf_annotations WHERE resource_id = ? ORDER BY id");
    rows("SELECT * FROM pdf_catalog WHERE resource_id = ?");
    rows("SELECT relation_type, source_type, source_id, target_type, target_id, title, metadata_json, deleted "
         "FROM relations WHERE source_id = ? OR source_id LIKE ? || ':%' OR target_id LIKE ? || ':%' "
         "ORDER BY 1, 3, 5");
    std::vector<std::filesystem::path> files = {filesys::PDFStatePath(id)};
    for (const auto& e : std::filesystem::recursive_directory_iterator(filesys::DataDir() / "pdfs" / id)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      out += std::filesystem::relative(f, filesys::DataDir()).string() + ":\n";
      std::string bytes = tarnwick::testing::ReadFile(f);
      if (f.filename() == "pending.log") bytes = tarnwick::testing::WithJournalNameChecked(f, std::move(bytes));
      out += bytes + "\n";
    }
    return Masked(out, id);
  }
};

TEST_F(PDFStateKeptTextsTest, EveryStepStoresAndAnswersWhatTheFullEncodingDoes) {
  std::mt19937 random(2025);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto annotation = [&](const std::string& id) {
    core::Json a{{"id", id}, {"kind", pick(4) ? "highlight" : "note"}, {"pageNumber", 1 + pick(3)},
                 {"title", "t" + std::to_string(pick(4))},
                 // Listings are newest first: distinct times keep both PDFs in one order.
                 {"createdAt", "2026-01-01T00:00:0" + id.substr(1) + "Z"}};
    if (pick(2)) a["parentId"] = "a" + std::to_string(pick(6));
    if (pick(3) == 0) a["tags"] = core::Json::array({{{"name", pick(2) ? "topic" : "#Other"}}});
    if (pick(4) == 0) a["metadata"] = {{"k", pick(3)}, {"nested", {{"x", "<&>"}}}};
    if (pick(5) == 0) a["content"] = {{"title", "from parts"}, {"excerpt", "e"}};
    if (pick(4) == 0) a["mapX"] = pick(50);
    return a;
  };
  // Rows written outside the routes, as a load or an import writes them: absent lists
  // stored as null, which the first save through a route writes again as empty lists (more
  // rows than a save reads one by one).
  for (const char* pdf : {kFast, kFull}) {
    std::vector<filesys::PDFAnnotation> loaded;
    for (int i = 0; i < 70; ++i) {
      filesys::PDFAnnotation& a = loaded.emplace_back();
      a.ID = "b" + std::to_string(i);
      a.Kind = "highlight";
      a.PageNumber = 1 + i % 3;
      a.Title = "loaded " + std::to_string(i);
      a.CreatedAt = "2025-01-01T00:00:00Z";
      if (i % 2) a.ParentID = "b0";
    }
    ASSERT_TRUE(index::SavePDFAnnotations(pdf, loaded));
  }
  for (int step = 0; step < 60; ++step) {
    const std::string id = "a" + std::to_string(pick(6));
    const int op = pick(8);
    const core::Json sent = annotation(id);
    const bool drop_first = pick(2) == 0;
    std::vector<core::Json> states;
    if (op == 4) {
      // A whole state as a client would send it back: the current one with one change.
      filesys::SetPDFAnnotationTextsForTest(false);
      for (const char* pdf : {kFast, kFull}) {
        auto r = Call("GET", std::string("/api/pdf/") + pdf + "/state");
        core::Json s = r.body["state"];
        if (s["annotations"].size() > 1 && drop_first) s["annotations"].erase(0);
        s["annotations"].push_back(sent);
        states.push_back(s);
      }
    }
    auto send = [&](const std::string& pdf, const std::string& base, bool fast) -> std::string {
      switch (op) {
        case 0:
        case 1: return Send(pdf, "POST", "/annotations", {{"annotation", sent}, {"baseRevision", base}});
        case 2:
          return Send(pdf, "PATCH", "/annotations/" + id, {{"annotation", sent}, {"baseRevision", base}});
        case 3: return Send(pdf, "DELETE", "/annotations/" + id + "?baseRevision=" + base, nullptr);
        case 4: return Send(pdf, "PUT", "/state", {{"state", states[fast ? 0 : 1]}, {"baseRevision", base}});
        case 6: return Send(pdf, "POST", "/mindmap/nodes", {{"node", sent}, {"baseRevision", base}});
        case 7:
          return Send(pdf, "PATCH", "/mindmap/nodes/" + id, {{"node", sent}, {"baseRevision", base}});
        default: {
          // Another connection changes a row behind the index's back.
          SQLite::Database db((filesys::DataDir() / "indexes" / "workspace.db").string(), SQLite::OPEN_READWRITE);
          // Its pdf_only as SQL compares it, whatever the row's decoded flag says: the
          // summary's node count must follow the table.
          static const char* const kPDFOnly[] = {"0", "1", "'x'", "0.5", "NULL"};
          db.exec("UPDATE pdf_annotations SET title = title || '+', deleted = " + std::to_string(step % 2) +
                  ", pdf_only = " + kPDFOnly[step % 5] + " WHERE resource_id = '" + pdf + "' AND id = '" + id +
                  "'");
          // Now and then the lists of every row as such a load stores them: the next save
          // writes them all again, with nothing else changed but their time.
          if (step % 3 == 0) {
            db.exec("UPDATE pdf_annotations SET comments_json = NULL, summary_for_json = 'null' WHERE resource_id = '" +
                    pdf + "'");
          }
          // And another writer adds an edge to the mind-map file in place, behind the kept
          // reads of it: later replies and relations must see it.
          if (auto m = filesys::LoadPDFMindmapState(pdf)) {
            m->MindmapEdges->push_back({"e" + std::to_string(step), id, "a0", "default", {}, "2026-01-01T00:00:00Z"});
            tarnwick::testing::WriteFile(filesys::PDFMindmapStatePath(pdf), core::EncodeJSONIndent(ToJSON(*m)));
          }
          return Send(pdf, "GET", "/state", nullptr) + "\n" + Send(pdf, "GET", "/mindmap", nullptr);
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(
        ExpectStepAlike("step " + std::to_string(step) + " op " + std::to_string(op), "/annotations", send));
  }
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

// The mind-map routes' writes on both PDFs, in a random sequence that grows, shrinks and
// reorders the node list, unhooks children and summaries, adds and deletes edges, adds named
// stores and has another writer reorder the file's stores: the mind-map file made from the
// last one written (each node's text kept where it stood) must be, byte for byte, the one
// the full encoding makes, and every reply and stored row the same.
TEST_F(PDFStateKeptTextsTest, EveryMindmapWriteStoresAndAnswersWhatTheFullComputationDoes) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto node = [&](const std::string& id) {
    core::Json n{{"id", id}, {"kind", "highlight"}, {"pageNumber", 1}, {"title", "t" + std::to_string(pick(5))},
                 {"createdAt", "2026-01-01T00:00:0" + id.substr(1) + "Z"}};
    if (pick(3)) n["parentId"] = "a" + std::to_string(pick(8));
    if (pick(4) == 0) n["summaryFor"] = {"a" + std::to_string(pick(8)), " a" + std::to_string(pick(8)) + " "};
    if (pick(3) == 0) n["layerId"] = pick(2) ? "L1" : "L2";
    if (pick(3) == 0) n["mapX"] = pick(40);
    if (pick(5) == 0) n["metadata"] = {{"note", "\u00e9\"<&>"}};
    if (pick(6) == 0) n.erase("createdAt");  // a PATCH then keeps the stored one
    return n;
  };
  // Both start from the same few nodes, one of them with an edge.
  for (const char* pdf : {kFast, kFull}) {
    for (int i = 0; i < 4; ++i) {
      const core::Json n{{"id", "a" + std::to_string(i)}, {"kind", "note"}, {"pageNumber", 1 + i},
                         {"parentId", i ? "a0" : ""}, {"createdAt", "2026-01-01T00:00:0" + std::to_string(i) + "Z"}};
      ASSERT_EQ(Send(pdf, "POST", "/mindmap/nodes", {{"node", n}, {"baseRevision", filesys::CurrentPDFStateRevision(pdf)}})
                    .substr(0, 3),
                "200");
    }
  }
  for (int step = 0; step < 70; ++step) {
    const std::string id = "a" + std::to_string(pick(8));
    const int op = pick(9);
    const core::Json sent = node(id);
    const std::string edge_id = "e" + std::to_string(pick(5));
    const core::Json edge{{"id", edge_id}, {"fromId", id}, {"toId", "a" + std::to_string(pick(8))},
                          {"layerId", pick(2) ? "L1" : ""}, {"createdAt", "2026-01-01T00:00:00Z"}};
    const core::Json store{{"mindmapId", "m" + std::to_string(step)}, {"nodes", core::Json::array({node(id)})},
                           {"edges", core::Json::array()}};
    auto send = [&](const std::string& pdf, const std::string& base, bool) -> std::string {
      switch (op) {
        case 0:
        case 1: return Send(pdf, "POST", "/mindmap/nodes", {{"node", sent}, {"baseRevision", base}});
        case 2:
          return Send(pdf, "PATCH", "/mindmap/nodes/" + id, {{"node", sent}, {"baseRevision", base}});
        case 3: return Send(pdf, "DELETE", "/mindmap/nodes/" + id + "?baseRevision=" + base, nullptr);
        case 4: return Send(pdf, "POST", "/mindmap/edges", {{"edge", edge}, {"baseRevision", base}});
        case 5:
          return Send(pdf, "DELETE", "/mindmap/edges/" + edge_id + "?baseRevision=" + base, nullptr);
        case 6: return Send(pdf, "POST", "/mindmaps", {{"mindmap", store}, {"baseRevision", base}});
        case 7: return Send(pdf, "POST", "/annotations", {{"annotation", sent}, {"baseRevision", base}});
        default: {
          // Another writer stores the file with its stores in the other order.
          auto path = filesys::PDFMindmapStatePath(pdf);
          if (std::filesystem::exists(path)) {
            core::Json file = *core::ParseJSON(tarnwick::testing::ReadFile(path));
            std::reverse(file["mindmaps"].begin(), file["mindmaps"].end());
            tarnwick::testing::WriteFile(path, core::EncodeJSONIndent(file));
          }
          return Send(pdf, "GET", "/mindmap", nullptr);
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(
        ExpectStepAlike("step " + std::to_string(step) + " op " + std::to_string(op), "/mindmap", send));
  }
}

}  // namespace
}  // namespace tarnwick::api
