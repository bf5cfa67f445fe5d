// The PDF outline cache through the document route, with real PDFs: bookmarks, a printed
// contents page, neither; nothing is written again while nothing changed, a custom outline
// saved at the same time is kept, and a sidecar that cannot be read is left alone.
#include <gtest/gtest.h>

#include <thread>

#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/resource_files.h"
#include "outline/pdf_outline_cache.h"
#include "support/pdf_fixtures.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::PageSpec;

// Requests documents over HTTP and compares the outline in each reply with the one cached in the
// PDF's outline sidecar. AddPDF puts a PDF in place, Document makes the request, and Sidecar and
// Cache read the file it left behind. Comparing the sidecar before and after another Document call
// shows whether anything was rewritten. The same file holds the user's custom outline, so writers
// have to take turns through the PDF state lock. The parser of printed contents lines is tested at
// the end without the route.
class PDFOutlineCacheTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    tarnwick::testing::UseBuiltEngine();
  }
  void AddPDF(const std::string& id, const std::string& bytes) {
    // The resource's file name and the path below must agree: id "toc" with "book.pdf" is stored
    // as "toc-book.pdf".
    AddResource(id, "book.pdf", "");
    tarnwick::testing::WriteFile(filesys::GetResourcePath("pdf", id + "-book.pdf"), bytes);
  }
  core::Json Document(const std::string& id) {
    auto r = Call("GET", "/api/pdf/" + id + "/document");
    // A fatal assertion cannot be used in a function that returns a value, so a failed request is
    // noted and the test goes on with its body.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  std::string Sidecar(const std::string& id) {
    const fs::path p = filesys::PDFOutlineStatePath(id);
    return fs::exists(p) ? tarnwick::testing::ReadFile(p) : "";
  }
  // Needs a sidecar on disk: for a missing one Sidecar gives an empty string, which does not parse
  // as JSON.
  core::Json Cache(const std::string& id) { return (*core::ParseJSON(Sidecar(id)))["outlineCache"]; }
};

// A 12-page PDF whose page 3 is a printed table of contents.
std::string ContentsPDF() {
  // Twelve pages are enough for the printed targets 4, 7 and 9 to exist; an entry that points past
  // the last page is dropped.
  std::vector<PageSpec> pages(12);
  pages[2].runs = {{"Contents", 72, 720, 16},
                   {"Introduction .......... 4", 72, 690, 12},
                   {"Methods .......... 7", 72, 670, 12},
                   {"2.1 Sampling .......... 9", 72, 650, 12}};
  pages[5].runs = {{"Chapter text without entries", 72, 700, 12}};
  return tarnwick::testing::MakePDF(pages);
}

TEST_F(PDFOutlineCacheTest, BookmarksAreCachedAndAnUnchangedPDFWritesNothing) {
  // Page indexes here start at 0 and those in the outline at 1, so "First" on 0 is cached as page
  // 1. The nested "Inner" is flattened into the same list as the third item and keeps its depth as
  // level 2.
  AddPDF("bm", tarnwick::testing::MakeOutlinePDF(4, {{"First", 0}, {"Second", 2, "dest", {{"Inner", 3}}}}));
  auto doc = Document("bm");
  ASSERT_EQ(doc["document"]["outline"].size(), 3u) << doc;
  const auto cache = Cache("bm");
  EXPECT_EQ(cache["schemaVersion"], 1);
  EXPECT_FALSE(cache.contains("includeTextScan"));
  ASSERT_EQ(cache["items"].size(), 3u) << cache;
  EXPECT_EQ(cache["items"][0]["title"], "First");
  EXPECT_EQ(cache["items"][0]["pageNumber"], 1);
  EXPECT_FALSE(cache["items"][0].contains("source"));
  EXPECT_EQ(cache["items"][2]["level"], 2);

  const std::string first = Sidecar("bm");
  // The time is compared too, because a rewrite with identical bytes would pass the content check.
  const auto stamp = fs::last_write_time(filesys::PDFOutlineStatePath("bm"));
  Document("bm");
  EXPECT_EQ(Sidecar("bm"), first);
  EXPECT_EQ(fs::last_write_time(filesys::PDFOutlineStatePath("bm")), stamp);
}

TEST_F(PDFOutlineCacheTest, PrintedContentsPageBecomesTheOutline) {
  AddPDF("toc", ContentsPDF());
  auto doc = Document("toc");
  const auto& outline = doc["document"]["outline"];
  // Four lines are printed but three entries result, as the heading "Contents" has no page number.
  ASSERT_EQ(outline.size(), 3u) << doc;
  EXPECT_EQ(outline[0]["id"], "pdf-outline-text-3-1");
  EXPECT_EQ(outline[0]["title"], "Introduction");
  EXPECT_EQ(outline[0]["pageNumber"], 4);
  EXPECT_EQ(outline[2]["title"], "2.1 Sampling");
  EXPECT_EQ(outline[2]["level"], 2);
  const auto cache = Cache("toc");
  EXPECT_EQ(cache["includeTextScan"], true);
  EXPECT_EQ(cache["items"][1]["source"], "text");

  // The cached scan is the outline next time: nothing read again, nothing written.
  const std::string first = Sidecar("toc");
  EXPECT_EQ(Document("toc")["document"]["outline"], outline);
  EXPECT_EQ(Sidecar("toc"), first);
}

TEST_F(PDFOutlineCacheTest, NoOutlineIsRememberedUntilThePDFChanges) {
  std::vector<PageSpec> pages(5);
  pages[0].runs = {{"Plain text only", 72, 700, 12}};
  AddPDF("none", tarnwick::testing::MakePDF(pages));
  EXPECT_TRUE(Document("none")["document"]["outline"].empty());
  const auto cache = Cache("none");
  // This flag tells a PDF that was scanned without result from one whose text was not scanned yet.
  EXPECT_EQ(cache["includeTextScan"], true);
  EXPECT_TRUE(cache.value("items", core::Json::array()).empty()) << cache;
  const std::string first = Sidecar("none");
  EXPECT_TRUE(Document("none")["document"]["outline"].empty());
  EXPECT_EQ(Sidecar("none"), first);
}

TEST_F(PDFOutlineCacheTest, ACustomOutlineSavedMeanwhileIsNeverLost) {
  AddPDF("race", ContentsPDF());
  constexpr int kSaves = 25;
  std::thread saver([&] {
    for (int i = 0; i < kSaves; ++i) {
      // The lock covers the load as well as the save. Otherwise a cache written in between would
      // be overwritten by the older state, or this item lost in the same way.
      auto lock = filesys::LockPDFState("race");
      auto s = filesys::LoadPDFOutlineState("race");
      filesys::PDFOutlineState state = s ? *s : filesys::PDFOutlineState{};
      state.ResourceID = "race";
      if (!state.CustomOutline) state.CustomOutline.emplace();
      filesys::PDFCustomOutlineItem item;
      item.ID = "c" + std::to_string(i);
      item.Title = "Custom " + std::to_string(i);
      item.PageNumber = 1;
      state.CustomOutline->push_back(item);
      state.UpdatedAt.clear();
      ASSERT_TRUE(filesys::SavePDFOutlineState(state));
    }
  });
  for (int i = 0; i < kSaves; ++i) Document("race");
  saver.join();
  // One more request after the last save makes the cache check below independent of how the two
  // threads interleaved.
  Document("race");
  auto stored = filesys::LoadPDFOutlineState("race");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->CustomOutline->size(), static_cast<size_t>(kSaves));
  // Comparing ids in order also catches an item that was lost and another stored twice, which the
  // size alone would miss.
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ((*stored->CustomOutline)[i].ID, "c" + std::to_string(i));
  ASSERT_TRUE(stored->OutlineCache);
  EXPECT_EQ(stored->OutlineCache->Items->size(), 3u);
}

TEST_F(PDFOutlineCacheTest, AnUnreadableSidecarIsLeftAlone) {
  AddPDF("bad", ContentsPDF());
  // The array is never closed, so parsing fails. Writing a cache over the file would destroy what
  // is left of the user's outline.
  tarnwick::testing::WriteFile(filesys::PDFOutlineStatePath("bad"), "{\"customOutline\": [");
  EXPECT_EQ(Document("bad")["document"]["outline"].size(), 3u);  // the reply still has it
  EXPECT_EQ(Sidecar("bad"), "{\"customOutline\": [");
}

TEST(PDFTextOutlineLines, EntriesTheirPagesAndLevels) {
  struct Case {
    std::string line;
    int pages;
    bool found;
    std::string title;
    int page, level;
  };
  // The level follows the numbering: "2.1" has two parts and gives 2, "1.2.3" gives 3. Page 250 is
  // past the 200 given, and "12 .... 4" has a number where the title should be, so neither is an
  // entry.
  const Case cases[] = {
      {"第一章 总论 …… 1", 200, true, "第一章 总论", 1, 1},
      {"2.1 Sampling .... 17", 200, true, "2.1 Sampling", 17, 2},
      {"1.2.3 Deep part ... 5", 200, true, "1.2.3 Deep part", 5, 3},
      {"Results .... 250", 200, false, "", 0, 0},
      {"第 12 页", 200, false, "", 0, 0},
      {"目录", 200, false, "", 0, 0},
      {"12 .... 4", 200, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto e = outline::parsePDFTextOutlineLine(c.line, c.pages);
    ASSERT_EQ(e.has_value(), c.found) << c.line;
    // For a refused line the title, page and level in the table are only fillers.
    if (!e) continue;
    EXPECT_EQ(e->Title, c.title) << c.line;
    EXPECT_EQ(e->PageNumber, c.page) << c.line;
    EXPECT_EQ(e->Level, c.level) << c.line;
  }
  // A chapter line wraps onto the next; in a short PDF the joined entry's page is past it.
  EXPECT_EQ(outline::buildPDFTextOutlineLogicalLines({"第三章", "结果分析 23"}, 200),
            (std::vector<std::string>{"第三章 结果分析 23"}));
  EXPECT_FALSE(outline::parsePDFTextOutlineLine("第三章 结果分析 23", 20));
}

}  // namespace
}  // namespace tarnwick::api::testing
