// Document information over real engines: the pre-order outline with its ids, levels,
// titles and targets, the two disk caches and when they miss, and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "core/json.h"
#include "engine_fixture.h"

namespace tarnwick::pdfium::testing {
namespace {

using tarnwick::testing::Bookmark;
namespace fs = std::filesystem;

class DocumentInfoTest : public EngineTest {};

TEST_F(DocumentInfoTest, OutlineIsPreOrderWithIdsLevelsTitlesAndTargets) {
  std::vector<Bookmark> marks = {
      {"A", 0, "dest", {{"A1", 1, "dest", {}}, {"A2", 9, "dest", {}}}},
      {"   ", 2, "action", {}},
      {"Line\nbreak  title", 0, "dest", {{"minus", -1, "dest", {}}, {"no target", 0, "none", {}}}},
  };
  auto pdf = tarnwick::testing::WritePDF(tmp_ / "outline.pdf", tarnwick::testing::MakeOutlinePDF(5, marks));
  auto info = svc_->GetDocumentInfo("res-1", pdf);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->PageCount, 5);
  EXPECT_EQ(info->DefaultWidth, 612);
  EXPECT_EQ(info->DefaultHeight, 792);
  EXPECT_EQ(info->CacheVersion, "v5-outline-info");
  struct Want {
    const char* title;
    std::optional<int> page;
    int level;
  } want[] = {{"A", 1, 1},        {"A1", 2, 2},    {"A2", std::nullopt, 2},
              {"目录 4", 3, 1},    {"Line break title", 1, 1},
              {"minus", std::nullopt, 2}, {"no target", std::nullopt, 2}};
  ASSERT_EQ(info->Outline.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& o = info->Outline[i];
    EXPECT_EQ(o.ID, "pdf-outline-bookmark-" + std::to_string(i + 1));
    EXPECT_EQ(o.Title, want[i].title) << i;
    EXPECT_EQ(o.PageNumber, want[i].page) << i;
    EXPECT_EQ(o.Level, want[i].level) << i;
  }
}

TEST_F(DocumentInfoTest, FullAndFastCachesAndWhenTheyMiss) {
  auto pdf = tarnwick::testing::WritePDF(tmp_ / "o.pdf",
                                         tarnwick::testing::MakeOutlinePDF(2, {{"Intro", 1, "dest", {}}}));
  auto key = pdfSourceCacheKey("r", pdf);
  ASSERT_TRUE(key);

  // Fast first: only the fast cache, with no outline.
  auto fast = svc_->GetDocumentInfoFast("r", pdf);
  ASSERT_TRUE(fast) << fast.error().text();
  EXPECT_EQ(fast->CacheVersion, "v1-fast-info");
  EXPECT_TRUE(fast->Outline.empty());
  EXPECT_TRUE(fs::exists(fastDocumentInfoCachePath(*key)));
  EXPECT_FALSE(fs::exists(documentInfoCachePath(*key)));

  // Full after fast opens the document again and writes the full cache.
  auto full = svc_->GetDocumentInfo("r", pdf);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Outline.size(), 1u);
  const std::string stored = tarnwick::testing::ReadFile(documentInfoCachePath(*key));
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "compact JSON";
  EXPECT_NE(stored.find("\"cacheVersion\":\"v5-outline-info\""), std::string::npos) << stored;

  // Fast after full answers the full information, from disk: the engine is not needed.
  svc_->ReleaseDocument("r", pdf);
  svc_->WaitForReleasesForTest();
  EXPECT_EQ(svc_->OpenSessions(), 0);
  auto again = svc_->GetDocumentInfoFast("r", pdf);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CacheVersion, "v5-outline-info");
  EXPECT_EQ(again->Outline.size(), 1u);
  EXPECT_EQ(svc_->OpenSessions(), 0);

  // An entry of another version, or with no pages, is a miss and is overwritten.
  tarnwick::testing::WriteFile(documentInfoCachePath(*key),
                               R"({"pageCount":9,"outline":[],"cacheVersion":"v4-outline-info"})");
  auto recomputed = svc_->GetDocumentInfo("r", pdf);
  ASSERT_TRUE(recomputed);
  EXPECT_EQ(recomputed->PageCount, 2);
  EXPECT_NE(tarnwick::testing::ReadFile(documentInfoCachePath(*key)).find("v5-outline-info"), std::string::npos);

  // A new modification time is a new source key: both caches miss.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pdf.c_str(), times, 0), 0);
  auto touched = pdfSourceCacheKey("r", pdf);
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *key);
  ASSERT_TRUE(svc_->GetDocumentInfoFast("r", pdf));
  EXPECT_TRUE(fs::exists(fastDocumentInfoCachePath(*touched)));
}

TEST_F(DocumentInfoTest, FirstCacheWriteStartsTheWholeCachePrune) {
  const fs::path old = pdfiumCacheRoot() / "analysis" / "v4" / "gone" / "p1.json";
  const fs::path recent = pdfiumCacheRoot() / "documents" / "kept.json";
  tarnwick::testing::WriteFile(old, "{}");
  tarnwick::testing::WriteFile(recent, "{}");
  const auto fifteen_days = std::chrono::hours(24 * 15);
  fs::last_write_time(old, fs::file_time_type::clock::now() - fifteen_days);
  ASSERT_TRUE(svc_->GetDocumentInfo("r", LetterPDF("p.pdf")));
  for (int i = 0; i < 300 && fs::exists(old); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(old)) << "older than 14 days";
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(old.parent_path())) << "directories stay";
}

TEST_F(DocumentInfoTest, SourceKeyNamesOneVersionOfOneFile) {
  auto pdf = LetterPDF("k.pdf");
  auto key = pdfSourceCacheKey("  Ab c/x  ", pdf);
  ASSERT_TRUE(key);
  struct stat st{};
  ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
  const std::string tail = "-" + std::to_string(st.st_size) + "-" +
                           std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(key->rfind("Ab_c_x-", 0), 0u) << *key;
  EXPECT_TRUE(key->ends_with(tail)) << *key;
  EXPECT_EQ(key->size(), std::string("Ab_c_x-").size() + 16 + tail.size());
  // Another spelling of the same path is cleaned to the same key; "__" falls back to "pdf".
  fs::create_directories(pdf.parent_path() / "sub");
  EXPECT_EQ(*pdfSourceCacheKey("  Ab c/x  ", pdf.parent_path() / "." / "sub" / ".." / pdf.filename()), *key);
  EXPECT_EQ(pdfSourceCacheKey("__", pdf)->rfind("pdf-", 0), 0u);
  EXPECT_FALSE(pdfSourceCacheKey("r", tmp_ / "missing.pdf"));
}

TEST_F(DocumentInfoTest, RefusalsLeaveNoCacheFile) {
  // A document without pages.
  auto empty = tarnwick::testing::WritePDF(tmp_ / "empty.pdf", tarnwick::testing::MakePDF({}));
  auto none = svc_->GetDocumentInfo("e", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "pdf has no pages");
  EXPECT_FALSE(fs::exists(documentInfoCachePath(*pdfSourceCacheKey("e", empty))));

  // Not a PDF at all: the engine's own error, and the backend carries on.
  auto junk = tarnwick::testing::WritePDF(tmp_ / "junk.pdf", "not a pdf at all");
  auto bad = svc_->GetDocumentInfoFast("j", junk);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("load pdf"), std::string::npos) << bad.error().text();

  // Over the source limit: the memory error before any cache or engine.
  auto pdf = LetterPDF("big.pdf");
  ASSERT_TRUE(svc_->GetDocumentInfo("b", pdf));
  ::setenv("PDFIUM_MAX_SOURCE_BYTES", "100", 1);
  for (auto r : {svc_->GetDocumentInfo("b", pdf), svc_->GetDocumentInfoFast("b", pdf)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(core::FindDetail<MemoryLimitError>(r.error()), nullptr);
  }
  EXPECT_FALSE(svc_->GetPageText("b", pdf, 1, 0));
  EXPECT_FALSE(svc_->RenderPage("b", pdf, 1, 0));
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
