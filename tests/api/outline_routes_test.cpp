// The automatic outline over HTTP: jobs started on PDFs the engine makes here (bookmarks,
// a printed contents page, styled headings, a book whose printed pages run two behind the
// PDF's, scanned pages), polled to their end, cancelled and superseded, and their drafts
// confirmed into the PDF's reading state.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "api/outline/outline_routes.h"
#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "ocr/ocr_plugins.h"
#include "outline/work_files.h"
#include "pdfocr/scheduler.h"
#include "plugin_test_util.h"
#include "support/fake_endpoint.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::PageSpec;
using tarnwick::testing::TextRun;

// Each line sits 14 points below the one before: top 700 with n = 4 gives baselines at 700, 686,
// 672 and 658. All runs are 10-point regular text, so a heading in a test stands out only by its
// own size, weight or position.
std::vector<TextRun> bodyLines(double top, int n) {
  std::vector<TextRun> runs;
  for (int i = 0; i < n; ++i) {
    runs.push_back(TextRun{fmt::format("line {} is a plain body sentence of the page", i + 1), 72, top - 14.0 * i, 10});
  }
  return runs;
}

// The content stream scales a 50 by 70 pixel image to 500 by 700 points at (50, 50) and has no
// text operator. The page therefore carries no text layer, and only OCR could give it words.
tarnwick::testing::RawPage imagePage() {
  tarnwick::testing::RawPage p;
  p.content = "q 500 0 0 700 50 50 cm /Im0 Do Q";
  p.xobjects = {{"Im0", tarnwick::testing::ImageXObject(50, 70)}};
  return p;
}

// A file that cannot be opened reads as an empty string, so callers check the parse result or
// search the text. Binary mode keeps line ends exactly as written, which the checks on the work
// files' format rely on.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shared base for the outline tests. A test adds PDFs, starts jobs over HTTP and polls them. The
// fixture remembers the hash of each added PDF so that TearDown can stop the background work on it
// before the workspace is removed.
class OutlineRoutesTest : public WorkspaceTest {
 protected:
  // The base class comes first, because it sets up the services and the workspace that the rest
  // uses. Resetting the jobs keeps those of an earlier test out of this one, since the job
  // registry is reached through a free function and is not owned by the fixture.
  void SetUp() override {
    WorkspaceTest::SetUp();
    tarnwick::testing::UseBuiltEngine();
    resetPDFAutoOutlineJobsForTest(nullptr);
  }
  void TearDown() override {
    // Every pipeline ends before the data directory goes.
    resetPDFAutoOutlineJobsForTest(nullptr);
    // Cancelling drops the queued work, but a page already being recognised may still be running,
    // so the loop below waits until no hash has a running page.
    for (const auto& h : hashes_) pdfocr::Cancel(Services().ocr_scheduler, h);
    // At most 2000 waits of 5 ms, about 10 seconds, so that a stuck page cannot hang the whole
    // test run.
    for (int i = 0; i < 2000; ++i) {
      bool running = false;
      for (const auto& h : hashes_) running |= pdfocr::Snapshot(Services().ocr_scheduler, h).Running > 0;
      if (!running) break;
      std::this_thread::sleep_for(5ms);
    }
    // Nor does the text index still read the pages when the process ends.
    for (const auto& h : hashes_) Services().text_index->Cancel(h);
    // The index is waited for as a whole and not by hash, for at most 4000 waits of 5 ms, about 20
    // seconds.
    for (int i = 0; i < 4000 && !Services().text_index->Idle(); ++i) std::this_thread::sleep_for(5ms);
    WorkspaceTest::TearDown();
  }
  // A catalogue PDF of these bytes.
  void AddPDF(const std::string& id, const std::string& bytes) {
    // The stored file is named from the id and the resource's file name: "marks" becomes
    // "marks-marks.pdf". Hash() builds the same path, so the two must change together. The file
    // has to be written before EnsureDocument, which derives the hash from it. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    AddResource(id, id + ".pdf", "");
    const fs::path file = filesys::GetResourcePath("pdf", id + "-" + id + ".pdf");
    tarnwick::testing::WriteFile(file, bytes);
    auto meta = Services().text_index->EnsureDocument(core::Context::Background(), id, file);
    ASSERT_TRUE(meta) << meta.error().text();
    hashes_.push_back(meta->PDFHash);
  }
  // Asks the text index again instead of searching hashes_, which keeps no ids. Gives an empty
  // string when the document cannot be indexed.
  std::string Hash(const std::string& id) {
    auto meta = Services().text_index->EnsureDocument(core::Context::Background(), id,
                                                      filesys::GetResourcePath("pdf", id + "-" + id + ".pdf"));
    return meta ? meta->PDFHash : std::string();
  }
  // Returns as soon as the job is accepted and does not wait for it. Tests that need the job while
  // it is still running call this; the others use Run.
  Reply Generate(const std::string& id, const core::Json& body = nullptr) {
    return Call("POST", "/api/pdf/" + id + "/outline/auto-generate", body);
  }
  // Polls until the job leaves "running"; the last reply.
  Reply WaitEnd(const std::string& id, const std::string& job, std::chrono::seconds limit = 60s) {
    Reply r;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      r = Call("GET", "/api/pdf/" + id + "/outline/jobs/" + job);
      // An error status also ends the polling, so the caller's own checks see the failing reply at
      // once and not after the time limit.
      if (r.status != 200 || r.body.value("status", "") != "running") return r;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    // A timeout is recorded without stopping the test, and the last reply is still returned, so
    // the caller's status check fails as well and shows where the job stood.
    ADD_FAILURE() << "job still running: " << r.body;
    return r;
  }
  // The checks are EXPECT and not ASSERT because googletest's fatal assertions return without a
  // value and so cannot be used in a function that returns a Reply.
  Reply Run(const std::string& id, const core::Json& body = nullptr) {
    auto started = Generate(id, body);
    EXPECT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(started.body.value("status", ""), "running");
    return WaitEnd(id, started.body.value("jobId", ""));
  }
  // (title, level, PDF page number) of the draft's items.
  static std::vector<std::tuple<std::string, int, int>> Items(const core::Json& draft) {
    // Missing fields become an empty title or 0, so an incomplete item shows up as a difference in
    // the comparison and does not throw.
    std::vector<std::tuple<std::string, int, int>> out;
    for (const auto& i : draft["items"]) {
      out.emplace_back(i.value("title", ""), i.value("level", 0), i.value("pageNumber", 0));
    }
    return out;
  }
  // Work files live in two places: the index directory is keyed by the resource id, the cache
  // directory by the hash of the PDF's content. A test must look for a file in the right one; some
  // names, such as heading-candidates.json, occur in both.
  fs::path IndexDir(const std::string& id) { return outline::pdfAutoOutlineIndexDir(id); }
  fs::path CacheDir(const std::string& id) { return outline::pdfAutoOutlineCacheDir(Hash(id)); }

  // Filled by AddPDF and read only in TearDown, to cancel and wait for the OCR and text index work
  // on each PDF.
  std::vector<std::string> hashes_;
};

using Item = std::tuple<std::string, int, int>;

// One PDF for each way of finding an outline, each run through the same checks: bookmarks, a
// printed contents page, and headings known only by their style.
TEST_F(OutlineRoutesTest, JobsOnBookmarksContentsAndHeadingsCompleteWithTheirDrafts) {
  // Bookmark targets are page indexes from 0, while the drafts count pages from 1: "Methods of
  // Work" points at 3 and is expected on page 4. The nested "Background Notes" is expected at
  // level 2.
  AddPDF("marks", tarnwick::testing::MakeOutlinePDF(
                      5, {{"Introduction", 0, "dest", {{"Background Notes", 1, "dest", {}}}},
                          {"Methods of Work", 3, "dest", {}}}));
  // Here the printed numbers agree with the PDF's pages. The heading put on index p is heads[p -
  // 2], so "Colour" goes on index 4, which is page 5, just as the contents line says.
  std::vector<PageSpec> toc(6);
  toc[0].runs = bodyLines(700, 4);
  toc[1].runs = {TextRun{"Contents", 72, 720, 18}, TextRun{"Introduction ........ 3", 72, 680, 11},
                 TextRun{"Light and shadow ........ 4", 72, 660, 11}, TextRun{"Colour ........ 5", 72, 640, 11},
                 TextRun{"Closing notes ........ 6", 72, 620, 11}};
  const char* heads[] = {"Introduction", "Light and shadow", "Colour", "Closing notes"};
  for (int p = 2; p < 6; ++p) {
    toc[p].runs = bodyLines(640, 6);
    toc[p].runs.push_back(TextRun{heads[p - 2], 72, 700, 18, "Helvetica-Bold"});
  }
  AddPDF("toc", tarnwick::testing::MakePDF(toc));
  // With neither bookmarks nor a contents page, the two bold 20-point lines over 10-point text are
  // all there is to go by. They stand on indexes 0 and 2, so pages 1 and 3 are expected.
  std::vector<PageSpec> headed(4);
  for (int p = 0; p < 4; ++p) headed[p].runs = bodyLines(640, 8);
  headed[0].runs.push_back(TextRun{"Light And Shadow", 72, 700, 20, "Helvetica-Bold"});
  headed[2].runs.push_back(TextRun{"2. Methods of work", 72, 700, 20, "Helvetica-Bold"});
  AddPDF("heads", tarnwick::testing::MakePDF(headed));

  struct Case {
    const char* id;
    const char* source;
    std::vector<Item> items;
  } cases[] = {
      {"marks", "builtin_outline", {{"Introduction", 1, 1}, {"Background Notes", 2, 2}, {"Methods of Work", 1, 4}}},
      {"toc", "toc", {{"Introduction", 1, 3}, {"Light and shadow", 1, 4}, {"Colour", 1, 5}, {"Closing notes", 1, 6}}},
      // A title-case first heading may stand at level 2.
      {"heads", "headings", {{"Light And Shadow", 2, 1}, {"2. Methods of work", 1, 3}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto r = Run(tc.id);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
    EXPECT_EQ(r.body.value("step", ""), "completed");
    EXPECT_EQ(r.body.value("progress", 0), 100);
    EXPECT_EQ(r.body.value("message", ""), "完成");
    const auto& draft = r.body["draft"];
    EXPECT_EQ(draft.value("source", ""), tc.source);
    EXPECT_EQ(draft.value("resourceId", ""), tc.id);
    EXPECT_EQ(Items(draft), tc.items) << draft;
    // The reply carries the draft twice, at the top and inside "job", and the two must stay the
    // same.
    EXPECT_EQ(r.body["job"]["draft"], draft);

    // The work files of both directories; the draft file is the job's draft.
    for (const char* f : {"heading-candidates.json", "style-profile.json", "page-summaries.json", "build-plan.json",
                          "toc-source.json", "outline.json"}) {
      EXPECT_TRUE(fs::exists(IndexDir(tc.id) / f)) << f;
    }
    for (const char* f : {"toc-pages.json", "toc-lines.json", "heading-candidates.json", "build-plan.json",
                          "page-number-map.json", "auto-outline-draft.json"}) {
      EXPECT_TRUE(fs::exists(CacheDir(tc.id) / f)) << f;
    }
    auto file = core::ParseJSON(readText(CacheDir(tc.id) / "auto-outline-draft.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(Items(*file), tc.items);
    const std::string text = readText(IndexDir(tc.id) / "toc-source.json");
    // Pins the file's format as well as its content: two-space indentation and no newline at the
    // end.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find("\n  \"selectedSource\": \"" + std::string(tc.source) + "\""), std::string::npos) << text;
  }
  // AI asked for without a model: the rules organise the outline, the nodes say AI was
  // allowed, and the draft says why no AI stage ran.
  auto ai = Run("toc", {{"useAI", true}, {"ai", {{"baseUrl", "http://127.0.0.1:9"}, {"model", " "}}}});
  ASSERT_EQ(ai.body.value("status", ""), "completed") << ai.body;
  EXPECT_EQ(Items(ai.body["draft"]), cases[1].items);
  EXPECT_EQ(ai.body["draft"]["items"][0]["source"], "ai_from_toc");
  const auto& warnings = ai.body["draft"]["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "未配置可用 AI 参数，已使用程序规则整理候选行。"), warnings.end())
      << warnings;

  // Bookmarks come first: no contents page was looked for.
  auto pages = core::ParseJSON(readText(CacheDir("marks") / "toc-pages.json"));
  ASSERT_TRUE(pages);
  EXPECT_EQ((*pages)["pages"], core::Json::array());
  auto source = core::ParseJSON(readText(IndexDir("marks") / "toc-source.json"));
  EXPECT_EQ((*source)["tocPages"], core::Json::array());
  // Nested bookmarks count too: two at the top level and one child make 3.
  EXPECT_EQ((*source)["builtinCount"], 3);
}

// A book: title page, contents page, then chapters whose printed page numbers (in the
// page feet) run two behind the PDF's; every chapter ends with its own "Exercises", all
// of which stay.
TEST_F(OutlineRoutesTest, ABookLikeDocumentPlacesEveryItemOnItsPDFPage) {
  // The printed field is the number shown in the contents and in the page foot, not the PDF's
  // page. "2.1 Meanders" has printed 7, so it stands on PDF page 9, which is index 8.
  struct Entry {
    const char* title;
    int printed;
    int level;
  };
  const Entry entries[] = {
      {"1 Sources and Springs", 1, 1}, {"1.1 Mountain Springs", 2, 2}, {"1.2 Lowland Seeps", 4, 2},
      {"Exercises", 5, 1},             {"2 Channels", 6, 1},          {"2.1 Meanders", 7, 2},
      {"2.2 Braided Rivers", 9, 2},    {"Exercises", 10, 1},          {"3 Deltas and Estuaries", 11, 1},
      {"3.1 Tidal Flats", 13, 2},      {"Exercises", 14, 1},
  };
  // Two unnumbered front pages and 14 numbered ones make 16. A printed page n is at index n +
  // kOffset - 1, so printed 1 is index 2 and printed 14 is index 15, the last.
  constexpr int kOffset = 2, kBodyPages = 14;
  std::vector<PageSpec> pages(kOffset + kBodyPages);
  pages[0].runs = {TextRun{"A Field Guide to Rivers", 120, 600, 26}};
  pages[1].runs = {TextRun{"Contents", 72, 740, 18}};
  // The 11 contents lines are 22 points apart, from 700 down to 480, so all of them fit on the one
  // contents page.
  double y = 700;
  for (const auto& e : entries) {
    pages[1].runs.push_back(TextRun{fmt::format("{} ........ {}", e.title, e.printed), 72, y, 11});
    y -= 22;
  }
  // Each body page gets its number at y = 30, well below the last text line at 446. These feet are
  // what ties the printed numbers to the PDF's pages.
  for (int printed = 1; printed <= kBodyPages; ++printed) {
    auto& page = pages[printed + kOffset - 1];
    page.runs = bodyLines(600, 12);
    page.runs.push_back(TextRun{std::to_string(printed), 300, 30, 10});
  }
  // Level 1 headings are 20 points at y = 700, level 2 headings 14 points at y = 650. Both stay
  // above the body text, which starts at 600; the check on y further down depends on that gap.
  for (const auto& e : entries) {
    pages[e.printed + kOffset - 1].runs.push_back(TextRun{e.title, 72, e.level == 1 ? 700 : 650, e.level == 1 ? 20 : 14,
                                                          "Helvetica-Bold"});
  }
  AddPDF("book", tarnwick::testing::MakePDF(pages));

  auto r = Run("book");
  ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
  const auto& draft = r.body["draft"];
  EXPECT_EQ(draft.value("source", ""), "toc");
  std::vector<Item> want;
  for (const auto& e : entries) want.emplace_back(e.title, e.level, e.printed + kOffset);
  EXPECT_EQ(Items(draft), want) << draft;
  for (const auto& item : draft["items"]) {
    SCOPED_TRACE(item.value("title", ""));
    // The draft must keep both numbers apart: for "2.1 Meanders", printedPage 7 and pdfPageIndex 7
    // + 2 - 1 = 8.
    EXPECT_EQ(item.value("pdfPageIndex", -1), item.value("printedPage", 0) + kOffset - 1);
    EXPECT_GE(item.value("locateConfidence", 0.0), 0.9);  // found on its page
    // Body text starts at 600, so a greater y shows that the item was placed at its heading and
    // not at a line of the text.
    EXPECT_GT(item.value("y", 0.0), 600);
  }
  // The map came from the page feet.
  auto map = core::ParseJSON(readText(CacheDir("book") / "page-number-map.json"));
  ASSERT_TRUE(map);
  // The title page and the contents page have no number in their feet and get no entry, so the map
  // holds the 14 body pages and begins at index 2.
  ASSERT_EQ((*map)["items"].size(), std::size_t(kBodyPages));
  EXPECT_EQ((*map)["items"][0]["pdfPageIndex"], kOffset);
  EXPECT_EQ((*map)["items"][0]["source"], "page_header_footer");
}

// A chat endpoint that answers each outline stage by the "mode" of its payload, or with
// one fixed text for every stage.
class ModeEndpoint {
 public:
  // The handler captures this and answers from the members, so the object must outlive each
  // request made to its URL. A fixed text, when given, takes the place of the answer for every
  // mode.
  explicit ModeEndpoint(std::vector<std::string> topics, std::optional<std::string> fixed = std::nullopt)
      : topics_(std::move(topics)),
        fixed_(std::move(fixed)),
        ep_([this](const tarnwick::testing::FakeRequest& r, tarnwick::testing::FakeConnection& c) {
          c.Reply(200, "application/json", answer(r.body));
        }) {}
  std::string URL() const { return ep_.URL(); }
  // Read back from the requests the endpoint recorded, in that order. An empty list shows that the
  // job sent no request at all.
  std::vector<std::string> modes() const {
    std::vector<std::string> out;
    for (const auto& r : ep_.Requests()) {
      auto body = core::ParseJSON(r.body);
      // The payload is JSON held as text in the second message, so it takes a second parse after
      // the request body itself.
      auto payload = core::ParseJSON((*body)["messages"][1]["content"].get<std::string>());
      out.push_back((*payload)["mode"]);
    }
    return out;
  }

 private:
  std::string answer(const std::string& raw) const {
    core::Json items = core::Json::array();
    auto body = core::ParseJSON(raw);
    auto payload = core::ParseJSON((*body)["messages"][1]["content"].get<std::string>());
    const std::string mode = (*payload)["mode"];
    if (fixed_) return reply(*fixed_);
    // One summary for each page asked about, with the page number in its text, so a test can tell
    // these summaries from rule-made ones and see that each landed on its own page.
    if (mode == "page-summary-only") {
      for (const auto& p : (*payload)["pages"]) {
        items.push_back({{"page", p["page"]},
                         {"summary", fmt::format("AI 摘要第 {} 页", p["page"].get<int>())},
                         {"keywords", {"quiet body text"}},
                         {"startsNewTopic", false},
                         {"continuesPreviousPage", true},
                         {"topicShiftScore", 0.1}});
      }
    } else if (mode == "page-chunk-outline-candidate-extraction") {
      // A topic is reported only for a page whose text contains it, and the topic itself is given
      // as the evidence. Each candidate can thus be traced to the text that was sent.
      for (const auto& p : (*payload)["pages"]) {
        for (const auto& t : topics_) {
          if (p["text"].get<std::string>().find(t) == std::string::npos) continue;
          items.push_back({{"title", t}, {"page", p["page"]}, {"levelHint", 1}, {"confidence", 0.8}, {"evidence", t}});
        }
      }
    } else if (mode == "layout-framework-first-outline-generation") {
      // Sends each title back with its page and line index unchanged and puts it at level 1.
      // Nothing is added or dropped, so the final outline shows what the earlier stages found.
      for (const auto& e : (*payload)["titleList"]) {
        items.push_back({{"title", e["title"]},
                         {"page", e["page"]},
                         {"level", 1},
                         {"sourceLineIndex", e["lineIndex"]},
                         {"confidence", 0.9},
                         {"source", e["source"]}});
      }
    }
    // A mode not handled above ends here with an empty item list, which is still a well-formed
    // answer.
    return reply(core::Json{{"items", items}, {"warnings", core::Json::array()}}.dump());
  }
  // Wraps the text as a chat completion. The content is a string, so the JSON answer is encoded
  // inside JSON. The brace depth matters: one level fewer would make "choices" an object and not
  // an array with one entry.
  static std::string reply(const std::string& content) {
    return core::Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
  }

  // Declared before ep_ on purpose: members are built in this order and destroyed in reverse, so
  // the handler finds topics_ and fixed_ ready from its first request until the endpoint is gone.
  const std::vector<std::string> topics_;
  const std::optional<std::string> fixed_;
  tarnwick::testing::FakeEndpoint ep_;
};

// The key is a fixed marker text that a test later searches for in the work files and the reply.
// If it changes here, that search must change with it, or it would pass without checking anything.
core::Json aiBody(const std::string& base_url, const std::string& model = "outline-model") {
  return {{"useAI", true}, {"language", "en"}, {"ai", {{"baseUrl", base_url}, {"model", model}, {"apiKey", "tw-key"}}}};
}

// Compares only the beginning, since a warning may go on with details of the failure that a test
// should not pin. The draft must contain "warnings".
bool hasWarningStartingWith(const core::Json& draft, std::string_view prefix) {
  for (const auto& w : draft["warnings"]) {
    if (w.get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

// Twelve pages of body text, four of them naming a topic inside a sentence, and no
// heading at all: only the page-chunk AI can find the sections.
TEST_F(OutlineRoutesTest, WithAIAHeadinglessDocumentGetsItsSectionsFromPageChunks) {
  const std::vector<std::string> topics = {"Harbour Lights", "Mountain Passes", "River Crossings", "Desert Roads"};
  std::vector<PageSpec> pages(12);
  // Topics go on indexes 0, 3, 6 and 9, which are pages 1, 4, 7 and 10. Their line has the same
  // size and font as the body and sits at 540, below the last body line at 574, so its style gives
  // nothing away.
  for (int p = 0; p < 12; ++p) {
    pages[p].runs = bodyLines(700, 10);
    if (p % 3 == 0) {
      pages[p].runs.push_back(
          TextRun{fmt::format("this part of the guide is about {} and what to see there", topics[p / 3]), 72, 540, 10});
    }
  }
  AddPDF("plain", tarnwick::testing::MakePDF(pages));
  ModeEndpoint ep(topics);
  auto r = Run("plain", aiBody(ep.URL()));
  ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
  const auto& draft = r.body["draft"];
  EXPECT_EQ(draft.value("source", ""), "page_chunks");
  const std::vector<Item> want = {{topics[0], 1, 1}, {topics[1], 1, 4}, {topics[2], 1, 7}, {topics[3], 1, 10}};
  EXPECT_EQ(Items(draft), want) << draft;
  for (const auto& item : draft["items"]) EXPECT_TRUE(item.value("source", "").starts_with("ai_from_")) << item;
  EXPECT_TRUE(hasWarningStartingWith(draft, "页块正文回退补充了 4 个可追溯章节候选。")) << draft["warnings"];

  // The summaries the job kept are the AI's, and the candidates came from the chunks.
  auto summaries = core::ParseJSON(readText(IndexDir("plain") / "page-summaries.json"));
  ASSERT_TRUE(summaries);
  ASSERT_EQ((*summaries)["items"].size(), 12u);
  for (const auto& s : (*summaries)["items"]) {
    EXPECT_EQ(s["source"], "ai_page_summary");
    EXPECT_EQ(s["summary"], fmt::format("AI 摘要第 {} 页", s["page"].get<int>()));
  }
  auto candidates = core::ParseJSON(readText(IndexDir("plain") / "heading-candidates.json"));
  ASSERT_TRUE(candidates);
  ASSERT_EQ((*candidates)["items"].size(), 4u);
  for (const auto& c : (*candidates)["items"]) EXPECT_EQ(c["source"], "page_chunk_topic");

  // Two summary batches (6 + 6 pages), two chunks (pages 1-10 and 11-12, both with text)
  // and the title list; the agent has nothing doubtful to look at.
  auto modes = ep.modes();
  // The order in which the requests arrive is not part of the test, so the modes are sorted. The
  // expected list below must stay in alphabetical order to match.
  std::sort(modes.begin(), modes.end());
  const std::vector<std::string> want_modes = {
      "layout-framework-first-outline-generation", "page-chunk-outline-candidate-extraction",
      "page-chunk-outline-candidate-extraction", "page-summary-only", "page-summary-only"};
  EXPECT_EQ(modes, want_modes);
  // The key never reaches a work file or the draft.
  for (const auto& f : fs::recursive_directory_iterator(IndexDir("plain"))) {
    if (f.is_regular_file()) EXPECT_EQ(readText(f.path()).find("tw-key"), std::string::npos) << f.path();
  }
  EXPECT_EQ(r.body.dump().find("tw-key"), std::string::npos);
}

// Bold 20-point chapter lines on indexes 0, 3, 6 and 9 become "Chapter 1" to "Chapter 4" on pages
// 1, 4, 7 and 10. The rules can find these without any AI.
std::vector<PageSpec> headedBook() {
  std::vector<PageSpec> pages(12);
  for (int p = 0; p < 12; ++p) {
    pages[p].runs = bodyLines(660, 10);
    if (p % 3 == 0) {
      pages[p].runs.push_back(
          TextRun{fmt::format("Chapter {} Of The Book", p / 3 + 1), 72, 720, 20, "Helvetica-Bold"});
    }
  }
  return pages;
}

// Two ways for the AI to be of no use, an answer that cannot be used and a blank model. Both must
// end in a completed job with the same four rule-made items and a warning that says why.
TEST_F(OutlineRoutesTest, AIThatAnswersNonsenseOrIsNotConfiguredLeavesTheRuleOutline) {
  AddPDF("heads", tarnwick::testing::MakePDF(headedBook()));
  const std::vector<Item> rule = {{"Chapter 1 Of The Book", 1, 1},
                                  {"Chapter 2 Of The Book", 1, 4},
                                  {"Chapter 3 Of The Book", 1, 7},
                                  {"Chapter 4 Of The Book", 1, 10}};
  {
    // The JSON inside is well formed, but the code fence around it is not part of JSON. The stages
    // must refuse the answer and not take its empty item list as an outline with no entries.
    ModeEndpoint ep({}, "```JSON\n{\"items\":[]}\n```");
    auto r = Run("heads", aiBody(ep.URL()));
    ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
    const auto& draft = r.body["draft"];
    EXPECT_EQ(Items(draft), rule) << draft;
    EXPECT_TRUE(hasWarningStartingWith(draft, "AI 页摘要失败，已保留规则摘要：AI page summary output is not strict JSON"))
        << draft["warnings"];
    EXPECT_TRUE(hasWarningStartingWith(draft, "AI 标题列表组织失败，已保留规则目录骨架：AI output is not strict JSON"))
        << draft["warnings"];
    // The endpoint was really asked, so the two warnings come from its answers and not from a
    // stage that was skipped.
    EXPECT_FALSE(ep.modes().empty());
  }
  {
    ModeEndpoint ep({});
    auto r = Run("heads", aiBody(ep.URL(), "  "));
    ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
    const auto& draft = r.body["draft"];
    EXPECT_EQ(Items(draft), rule) << draft;
    EXPECT_TRUE(hasWarningStartingWith(draft, "未配置可用 AI 参数，已使用程序规则整理候选行。")) << draft["warnings"];
    // A model name of blanks only must stop the AI stages before anything is sent, even though the
    // address works.
    EXPECT_TRUE(ep.modes().empty());
  }
}

// No option allows OCR here, so the job must end by itself in the separate state "needs_ocr". It
// still leaves a draft, with no items and a reason, and writes its files as a completed job does.
TEST_F(OutlineRoutesTest, AScannedPDFWithoutOCRNeedsOCR) {
  AddPDF("scan", tarnwick::testing::MakeRawPDF({imagePage(), imagePage(), imagePage()}));
  auto r = Run("scan");
  ASSERT_EQ(r.body.value("status", ""), "needs_ocr") << r.body;
  EXPECT_EQ(r.body.value("step", ""), "completed");
  EXPECT_EQ(r.body.value("message", ""), "需要 OCR 后才能生成目录");
  EXPECT_TRUE(r.body["draft"].value("needOCR", false));
  EXPECT_EQ(r.body["draft"]["items"], core::Json::array());
  const auto& warnings = r.body["draft"]["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "PDF 没有可用文字层，需要先 OCR；未伪造目录。"), warnings.end())
      << warnings;
  EXPECT_TRUE(fs::exists(CacheDir("scan") / "auto-outline-draft.json"));
  EXPECT_TRUE(fs::exists(IndexDir("scan") / "outline.json"));
}

TEST_F(OutlineRoutesTest, CancelSupersedeAndTheRouteErrors) {
  // Scanned pages with OCR allowed wait in the OCR queue, which stays paused meanwhile.
  AddPDF("scan", tarnwick::testing::MakeRawPDF({imagePage(), imagePage(), imagePage()}));
  AddPDF("other", tarnwick::testing::MakeRawPDF({imagePage(), imagePage()}));
  // Holds the OCR queue back for up to 10 seconds, so the jobs stay "running" long enough to be
  // looked at. It must come before the first Generate, or pages could be recognised before the
  // checks.
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 10s);
  const core::Json ocr = {{"useOCRIfNeeded", true}};
  auto first = Generate("scan", ocr);
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string a = first.body.value("jobId", "");
  auto other = Generate("other", ocr);
  const std::string b = other.body.value("jobId", "");

  // A second job for the same resource replaces the first. The old one stays readable under its
  // id, with a message that differs from that of a cancel by the user.
  auto second = Generate("scan", ocr);
  const std::string c = second.body.value("jobId", "");
  auto r = Call("GET", "/api/pdf/scan/outline/jobs/" + a);
  EXPECT_EQ(r.body.value("status", ""), "canceled");
  EXPECT_EQ(r.body.value("message", ""), "已取消旧的自动目录任务");
  // Another resource's job runs on.
  EXPECT_EQ(Call("GET", "/api/pdf/other/outline/jobs/" + b).body.value("status", ""), "running");

  r = Call("POST", "/api/pdf/scan/outline/jobs/" + c + "/cancel");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.value("status", ""), "canceled");
  EXPECT_EQ(r.body.value("message", ""), "已取消");
  EXPECT_TRUE(r.body["draft"].is_null());
  // Cancelling the job must also take its pages out of the OCR queue; otherwise they would be
  // recognised for nobody once the hold ends.
  EXPECT_EQ(pdfocr::Snapshot(Services().ocr_scheduler, Hash("scan")).Queued, 0);
  EXPECT_EQ(Call("GET", "/api/pdf/scan/outline/jobs/" + c).body.value("status", ""), "canceled");

  // A null error means two things: with 404 the router itself answered and the body is not
  // examined; with 400 the body must be JSON with "ok" false, but its wording is left open.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/pdf/other/outline/jobs/" + c, "", 404, "outline job not found"},
      {"GET", "/api/pdf/scan/outline/jobs/..%2F..%2Fetc", "", 404, nullptr},
      {"POST", "/api/pdf/scan/outline/jobs/nope/cancel", "", 404, "outline job not found"},
      {"POST", "/api/pdf/missing/outline/auto-generate", "", 404, "resource not found"},
      {"POST", "/api/pdf/..%2Fscan/outline/confirm", "", 404, nullptr},
      {"POST", "/api/pdf/..%2E/outline/confirm", "", 404, nullptr},
      {"POST", "/api/pdf/scan/outline/auto-generate", "{\"maxLevel\": \"two\"}", 400, nullptr},
      {"POST", "/api/pdf/scan/outline/auto-generate", std::string(100000, '[') , 400, nullptr},
      {"POST", "/api/pdf/scan/outline/confirm", "{\"items\": {}}", 400, nullptr},
      {"POST", "/api/pdf/scan/outline/confirm", "{\"items\": [{\"pageNumber\": 99999999999}]}", 400, nullptr},
  };
  // The first row asks for a real job under the wrong resource, so the id alone must not be
  // enough. The 100000 open brackets must give a 400 and not exhaust the stack, and 99999999999 is
  // too large for a 32-bit page number.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.body.substr(0, 40));
    // Sent as a raw request because Call takes a JSON value, and some of these bodies are not
    // valid JSON.
    tarnwick::testing::HttpRequest req;
    req.method = tc.method;
    req.target = tc.target;
    req.body = tc.body;
    if (!tc.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    EXPECT_EQ(resp.status, tc.status) << resp.body;
    if (tc.status == 404 && !tc.error) continue;  // the router's own answer
    auto j = core::ParseJSON(resp.body);
    ASSERT_TRUE(j) << resp.status << " " << resp.body;
    EXPECT_EQ((*j).value("ok", true), false);
    if (tc.error) EXPECT_EQ((*j).value("error", ""), tc.error);
  }
  // A hold of 0 ms ends the pause early, so the queue does not stay blocked for the rest of the 10
  // seconds.
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 0ms);
}

// Six requests at the same moment for one resource. Whatever their order, each gets a job that can
// still be read, and all but one of these must have been superseded.
TEST_F(OutlineRoutesTest, RacingGeneratesLeaveExactlyOneJobRunning) {
  AddPDF("scan", tarnwick::testing::MakeRawPDF({imagePage(), imagePage()}));
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 10s);
  std::vector<std::string> ids(6);
  std::vector<std::thread> clients;
  for (auto& id : ids) {
    // The loop variable is itself a reference, so the capture refers to the element in ids and
    // stays valid after the iteration. Each thread writes only its own element and ids is not
    // resized, so no lock is needed.
    clients.emplace_back([&] { id = Generate("scan", {{"useOCRIfNeeded", true}}).body.value("jobId", ""); });
  }
  // All threads must be done before ids is read, and before the count, since a late request could
  // still supersede a job.
  for (auto& t : clients) t.join();
  int running = 0;
  for (const auto& id : ids) {
    auto r = Call("GET", "/api/pdf/scan/outline/jobs/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    running += r.body.value("status", "") == "running";
  }
  EXPECT_EQ(running, 1);
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 0ms);
}

TEST_F(OutlineRoutesTest, AJobNotPolledFor75SecondsIsCancelled) {
  // The clock moves only when the test advances it, so 75 seconds of silence take no real time. It
  // must be installed before the job is started, because the reset also drops the existing jobs.
  auto clock = std::make_shared<outline::manualPDFAutoOutlineClock>(core::Now());
  resetPDFAutoOutlineJobsForTest(clock);
  AddPDF("scan", tarnwick::testing::MakeRawPDF({imagePage(), imagePage()}));
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 10s);
  auto started = Generate("scan", {{"useOCRIfNeeded", true}});
  const std::string job = started.body.value("jobId", "");
  // The job is watched through this pointer because a GET of its status would count as a poll and
  // start the 75 seconds again.
  auto job_ptr = pdfAutoOutlineJobs().getPDFAutoOutlineJob(job, "scan");
  ASSERT_TRUE(job_ptr);
  // Moving the clock makes timers due, but their work may finish a little later. The loop waits
  // for it, at most 500 times 2 ms, about one second.
  auto step = [&](std::chrono::seconds d) {
    clock->Advance(d);
    for (int i = 0; i < 500 && !pdfAutoOutlineJobs().timersSettled(); ++i) std::this_thread::sleep_for(2ms);
  };
  // 60 seconds in total is below the limit and the job runs on; the next step makes it 80, past
  // 75, and the job must be cancelled.
  step(60s);
  EXPECT_EQ(job_ptr->snapshotForResponse().Status, "running");
  step(20s);
  EXPECT_EQ(job_ptr->snapshotForResponse().Status, "canceled");
  pdfocr::MarkInteractive(Services().ocr_scheduler, "test", 0ms);
}

// The same scanned document with OCR allowed, recognised by the OCR core this build makes.
class OutlineRealOCRTest : public OutlineRoutesTest {
 protected:
  // A failed ASSERT in SetUp keeps googletest from running the test body, so a missing OCR core is
  // reported here and not as a puzzling job result.
  void SetUp() override {
    OutlineRoutesTest::SetUp();
    ASSERT_TRUE(InstallBuiltOCRCore(cwd_.path()));
  }
  // Fixture members are built before SetUp runs and destroyed after TearDown, so the working
  // directory and the engine settings hold for the whole life of the services.
  ScopedWorkingDir cwd_;
  tarnwick::testing::ScopedEnv engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  tarnwick::testing::ScopedEnv layout_{"TARNWICK_PDF_LAYOUT_ENGINE", "off"};
};

TEST_F(OutlineRealOCRTest, AScannedPDFWithOCRCompletesFromItsRecognisedHeadings) {
  const char* heads[] = {"1. Harbour Lanterns", "2. Orchard Bridges", "3. Copper Kettles"};
  std::vector<tarnwick::testing::RawPage> pages;
  // Headings of 34 points against 16-point text give a clear difference in size even after
  // recognition. The pages are made without a text layer, so the titles can come only from OCR.
  for (const char* head : heads) {
    PageSpec printed;
    printed.runs.push_back({head, 72, 680, 34});
    printed.runs.push_back({"quiet meadow river candle", 72, 560, 16});
    printed.runs.push_back({"granite tower market autumn", 72, 520, 16});
    pages.push_back(tarnwick::testing::ScannedPage(printed, 2, 0, /*text_layer=*/false));
  }
  AddPDF("scan", tarnwick::testing::MakeRawPDF(pages));
  auto started = Generate("scan", {{"useOCRIfNeeded", true}});
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string job = started.body.value("jobId", "");
  bool saw_ocr = false;
  Reply r;
  // Polls by hand because WaitEnd would return only the last reply, and the "running-ocr" step in
  // between has to be seen. The limit is 3000 waits of 20 ms, about one minute plus the time of
  // the calls.
  for (int i = 0; i < 3000; ++i) {
    r = Call("GET", "/api/pdf/scan/outline/jobs/" + job);
    if (r.body.value("step", "") == "running-ocr") {
      saw_ocr = true;
      // While OCR runs, the progress must stay within 26 to 56, the part of the bar kept for this
      // step.
      EXPECT_GE(r.body.value("progress", 0), 26);
      EXPECT_LE(r.body.value("progress", 0), 56);
    }
    if (r.body.value("status", "") != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saw_ocr);
  ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
  std::vector<std::string> titles;
  for (const auto& item : r.body["draft"]["items"]) titles.push_back(item.value("title", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{heads[0], heads[1], heads[2]})) << r.body["draft"];
}

// Starts each test with a finished job on a six-page PDF, so a draft is ready both in the job and
// in its file. The draft has three items, on pages 3, 4 and 5.
class OutlineConfirmTest : public OutlineRoutesTest {
 protected:
  void SetUp() override {
    OutlineRoutesTest::SetUp();
    std::vector<PageSpec> toc(6);
    toc[0].runs = bodyLines(700, 4);
    toc[1].runs = {TextRun{"Contents", 72, 720, 18}, TextRun{"Introduction ........ 3", 72, 680, 11},
                   TextRun{"Light and shadow ........ 4", 72, 660, 11}, TextRun{"Colour ........ 5", 72, 640, 11}};
    // These pages carry no headings, so the items and their pages rest on the contents lines
    // alone.
    for (int p = 2; p < 6; ++p) toc[p].runs = bodyLines(640, 6);
    AddPDF("book", tarnwick::testing::MakePDF(toc));
    auto r = Run("book");
    ASSERT_EQ(r.body.value("status", ""), "completed") << r.body;
    job_ = r.body.value("jobId", "");
  }
  Reply Confirm(const core::Json& body) { return Call("POST", "/api/pdf/book/outline/confirm", body); }
  // Reads the stored state directly and not through the API, so it shows what was really saved. A
  // state that fails to load and one without a custom outline both give an empty list.
  std::vector<std::string> StoredTitles() {
    auto s = filesys::LoadPDFOutlineState("book");
    std::vector<std::string> out;
    if (s && s->CustomOutline) {
      for (const auto& i : *s->CustomOutline) out.push_back(i.Title);
    }
    return out;
  }
  // Stays empty if SetUp fails, but then googletest does not run the test body.
  std::string job_;
};

TEST_F(OutlineConfirmTest, TheDraftIsStoredAsTheCustomOutlineAndTheEventPublished) {
  // Opened before the confirm, so that the event cannot be published while nobody is listening.
  auto stream = OpenStream();
  const std::string before = filesys::CurrentPDFStateRevision("book");
  auto r = Confirm({{"jobId", job_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.value("ok", false));
  ASSERT_EQ(r.body["items"].size(), 3u);
  EXPECT_EQ(r.body["items"][0]["title"], "Introduction");
  EXPECT_EQ(r.body["items"][0]["pageNumber"], 3);
  EXPECT_EQ(r.body["state"]["customOutline"], r.body["items"]);
  EXPECT_NE(r.body.value("revision", ""), before);
  EXPECT_EQ(r.body.value("revision", ""), filesys::CurrentPDFStateRevision("book"));
  EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"Introduction", "Light and shadow", "Colour"}));
  const std::string text = stream->ReadUntil("relation-updated", 5s);
  bool seen = false;
  // Type and resource must match on the same event; an update of another resource does not count.
  for (const auto& e : Events(text)) seen |= e.value("type", "") == "relation-updated" && e.value("resourceId", "") == "book";
  EXPECT_TRUE(seen) << text;

  // Cancelling the job drops its draft from the reply, not the file: an empty body with
  // the job id, or with none, still confirms the draft file.
  Call("POST", "/api/pdf/book/outline/jobs/" + job_ + "/cancel");
  for (const core::Json& body : {core::Json{{"jobId", job_}}, core::Json(nullptr)}) {
    r = Confirm(body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["items"].size(), 3u);
  }
}

TEST_F(OutlineConfirmTest, TheDraftFileCountsOnlyForItsDetectorVersion) {
  resetPDFAutoOutlineJobsForTest(nullptr);  // the job is gone; only the file is left
  const fs::path file = CacheDir("book") / "auto-outline-draft.json";
  auto draft = core::ParseJSON(readText(file));
  ASSERT_TRUE(draft);
  (*draft)["detectorVersion"] = "pdf-auto-outline-detector-v21";
  // Only the version was changed and the items are intact, so the refusal below can have no other
  // cause.
  ASSERT_TRUE(core::AtomicWriteFile(file, core::EncodeJSON(*draft)));
  const std::string before = filesys::CurrentPDFStateRevision("book");
  auto r = Confirm({{"jobId", job_}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body.value("error", ""), "auto outline draft is empty");
  // The refused confirm must not touch the stored state, so its revision is unchanged.
  EXPECT_EQ(filesys::CurrentPDFStateRevision("book"), before);
}

TEST_F(OutlineConfirmTest, ItemsSentAreNormalisedAndKept) {
  // The PDF has 6 pages, so index 6 is past the end and that item is dropped, as is the one with a
  // blank title. An index of -1 falls back to pageNumber: 5 becomes index 4. Levels are held
  // within 1 to 4, so 7 becomes 4 and 0 becomes 1, and a confidence of 3 becomes 1.
  const core::Json items = core::Json::array({
      {{"id", "a"}, {"title", "  Summary  "}, {"pdfPageIndex", 2}, {"level", 1}},
      {{"id", "a"}, {"title", "Summary"}, {"pdfPageIndex", 4}, {"level", 7}, {"confidence", 3}},
      {{"title", "Later"}, {"pdfPageIndex", -1}, {"pageNumber", 5}, {"level", 0}},
      {{"title", "Off the end"}, {"pdfPageIndex", 6}},
      {{"title", "   "}, {"pdfPageIndex", 1}},
  });
  auto r = Confirm({{"items", items}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& got = r.body["items"];
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0]["id"], "a") << got.dump();
  EXPECT_EQ(got[0]["title"], "Summary");
  EXPECT_EQ(got[0]["pageNumber"], 3);
  // The reply is in page order, not in the order sent. "Later" and the second "Summary" both stand
  // on page 5, and the one at level 1 comes first.
  EXPECT_EQ(got[1]["title"], "Later");
  EXPECT_EQ(got[1]["pdfPageIndex"], 4);
  EXPECT_EQ(got[1]["level"], 1);
  // An item without an id gets one made from its place in the list as sent, where "Later" is
  // third, although it comes out second.
  EXPECT_TRUE(got[1]["id"].get<std::string>().starts_with("outline_3_"));
  EXPECT_EQ(got[1]["source"], "auto_outline");
  // Both "Summary" items stay: titles may repeat, ids may not.
  EXPECT_EQ(got[2]["id"], "a_2");
  EXPECT_EQ(got[2]["pageNumber"], 5);
  EXPECT_EQ(got[2]["level"], 4);
  EXPECT_EQ(got[2]["confidence"], 1);
}

TEST_F(OutlineConfirmTest, AStaleBaseRevisionOrAnUnreadableStateWritesNothing) {
  auto r = Confirm({{"jobId", job_}});
  ASSERT_EQ(r.status, 200);
  const std::string current = r.body.value("revision", "");
  // The base matches, so this confirm is accepted and the revision moves on. That makes the value
  // in current out of date for the next request.
  r = Confirm({{"jobId", job_}, {"baseRevision", current}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string now = r.body.value("revision", "");

  r = Confirm({{"items", core::Json::array({{{"title", "Replaced"}, {"pdfPageIndex", 1}}})}, {"baseRevision", current}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body.value("code", ""), "pdf_state_conflict");
  // The conflict reply names the revision now in force, so a client can load that state and try
  // again.
  EXPECT_EQ(r.body.value("revision", ""), now);
  EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"Introduction", "Light and shadow", "Colour"}));

  // A stored state that cannot be read is not replaced by a fresh one.
  const fs::path core_file = filesys::PDFStatePath("book");
  ASSERT_TRUE(core::AtomicWriteFile(core_file, "{\"schemaVersion\": 1, \"data\": [broken"));
  // Without this, the good state read earlier could be served from the cache and the broken file
  // would not be noticed.
  filesys::invalidatePDFStateReadCache("book");
  r = Confirm({{"items", core::Json::array({{{"title", "Replaced"}, {"pdfPageIndex", 1}}})}});
  EXPECT_EQ(r.status, 500) << r.body;
  // The file must be left byte for byte as it was, so that whatever can still be recovered from it
  // is not lost.
  EXPECT_EQ(readText(core_file), "{\"schemaVersion\": 1, \"data\": [broken");
  EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"Introduction", "Light and shadow", "Colour"}));
}

}  // namespace
}  // namespace tarnwick::api::testing
