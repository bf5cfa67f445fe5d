// The engine's pure rules from tables: byte texts, cache key parts, pixel sizes with the
// pixel cap, colour texts, the bold and native-text verdicts, titles and the size check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.h"
#include "pdfium/rules.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfium {
namespace {

// Feeds tables of inputs to the pure rule functions and compares exact results; no engine is
// started. Rules that depend on configuration read the environment when they are called, so a case
// sets its variable through an EnvGuard and loses it at the end of the scope. The guard unsets the
// variable instead of restoring an earlier value, and it keeps the name as a bare pointer, so the
// name must outlive it. The size check at the end also follows its error through a wrapper to the
// typed detail.
struct EnvGuard {
  const char* name;
  explicit EnvGuard(const char* n, const char* value) : name(n) {
    if (value) ::setenv(n, value, 1); else ::unsetenv(n);
  }
  ~EnvGuard() { ::unsetenv(name); }
};

TEST(EngineRules, FormatBudgetBytes) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and reads 1024.0.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {300ll << 20, "300.0 MB"},
      {5ll << 30, "5.0 GB"}, {2048ll << 40, "2.0 PB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(formatBudgetBytes(n), want) << n;
}

TEST(EngineRules, SanitizeCachePart) {
  // Other characters become one underscore each, counted by character and not by byte: the
  // two-byte letter gives one. Underscores at the ends are then removed, so "../x" turns into
  // "___x" and then "x". Hyphens stay, and a result may be empty.
  const std::pair<const char*, const char*> cases[] = {
      {"  Ab c/\xC3\xA9-1_  ", "Ab_c__-1"}, {"---", "---"}, {"__", ""}, {"", ""}, {"../x", "x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizeCachePart(in), want) << in;
}

TEST(EngineRules, ConfiguredInt64ReadsTrimmedDecimalsElseFallback) {
  // Trailing letters reject the whole value, so "12x" is not read as 12. Zero and negative numbers
  // are returned as they are; what they mean is up to the caller.
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 7}, {"", 7}, {"abc", 7}, {"12x", 7}, {" 42 ", 42}, {"0", 0}, {"-5", -5}, {"+9", 9},
  };
  for (auto [value, want] : cases) {
    EnvGuard env("TARNWICK_TEST_INT", value);
    EXPECT_EQ(configuredInt64("TARNWICK_TEST_INT", 7), want) << (value ? value : "(unset)");
  }
}

TEST(EngineRules, BudgetFieldsBelowOneTakeDefaults) {
  auto b = normalizeMemoryBudgetConfig({0, -1, 0, -900});
  EXPECT_EQ(b.MaxOpenDocuments, 3);
  EXPECT_EQ(b.MaxRenderedPages, 12);
  EXPECT_EQ(b.MaxRenderedImageMemoryMB, 512);
  EXPECT_EQ(b.DocumentSessionTimeoutSec, 900);
  // Values from 1 up are kept, even far below the defaults.
  EXPECT_EQ(normalizeMemoryBudgetConfig({1, 2, 3, 4}).MaxRenderedPages, 2);
}

TEST(EngineRules, ClampRenderDimensions) {
  struct Case {
    // A null leaves the variable unset, which means the built-in cap of 9,000,000 pixels.
    const char* cap;  // PDFIUM_MAX_RENDER_PIXELS
    int width;
    double pw, ph;
    int want_w, want_h;
  } cases[] = {
      {nullptr, 1440, 612, 792, 1440, 1863},
      {nullptr, 0, 612, 792, 1440, 1863},
      {nullptr, 10000, 612, 792, 2637, 3412},  // 3600 first, then the cap
      {nullptr, 3600, 612, 792, 2637, 3412},
      {nullptr, 3600, 842, 595, 3569, 2522},   // a little above the cap: the height is derived again
      {"0", 3600, 612, 792, 3600, 4658},
      {"-1", 3600, 612, 792, 3600, 4658},
      {nullptr, 500, 0, 792, 500, 500},        // unknown page size: square
      {"100", 1440, 612, 792, 8, 10},
      // A very tall page: the long side at most what the encoder takes, aspect kept.
      {"0", 1440, 100, 14400, 454, 65376},
      {nullptr, 1440, 1, 14400, 4, 57600},
  };
  for (const auto& c : cases) {
    EnvGuard env("PDFIUM_MAX_RENDER_PIXELS", c.cap);
    // With a cap of 100, 1440 × 1863 is scaled by sqrt(100 / 2682720), giving a width of 8; the
    // height is then 8 × 792 / 612, cut to 10. Scaling 1863 directly would give 11.
    auto [w, h] = clampRenderDimensions(c.width, c.pw, c.ph);
    EXPECT_EQ(w, c.want_w) << c.width << " " << c.pw << "x" << c.ph;
    EXPECT_EQ(h, c.want_h) << c.width << " " << c.pw << "x" << c.ph;
  }
}

TEST(EngineRules, FitKeepsTheAspectAndGivesTheRatio) {
  auto [fw, fh] = fitPageIntoPixels(612, 792, 1440, 1863);
  EXPECT_EQ(fh, 1863);
  // The smaller scale wins: 1863 / 792 is 2.3523 and 1440 / 612 is 2.3529, so the height fits
  // exactly and the width ends just under 1440.
  EXPECT_NEAR(fw / 612, 1863.0 / 792, 1e-9);
  EXPECT_LE(fw, 1440);
}

TEST(EngineRules, TextColour) {
  EXPECT_EQ(formatPDFiumTextColor(300, 0, 0, 255), "#FF0000");
  EXPECT_EQ(formatPDFiumTextColor(300, 0, 0, 128), "#FF000080");
  // Fully transparent text has no colour text at all, instead of one ending in 00.
  EXPECT_EQ(formatPDFiumTextColor(1, 2, 3, 0), "");
  // Alpha is clamped to 255 as well, and full alpha adds no suffix.
  EXPECT_EQ(formatPDFiumTextColor(10, 171, 255, 999), "#0AABFF");
}

TEST(EngineRules, BoldVerdict) {
  // The name alone is enough, in any letter case, although 400 is a regular weight.
  EXPECT_TRUE(isBoldFont(400, "Arial-SemiBOLD"));
  EXPECT_TRUE(isBoldFont(700, "Plain"));
  EXPECT_FALSE(isBoldFont(599, "Plain"));
  EXPECT_TRUE(isBoldFont(0, "  Source Han Heavy "));
  EXPECT_FALSE(isBoldFont(0, ""));
}

TEST(EngineRules, NativeTextVerdict) {
  PageTextRect boxed;
  boxed.Text = "A";
  boxed.PointRect = {10, 20, 18, 8};
  PageTextRect flat = boxed;
  flat.PointRect.Right = flat.PointRect.Left;
  PageTextRect blank = boxed;
  blank.Text = " ";
  // Text that is all white space is decided first, so even a usable box does not change the
  // verdict.
  EXPECT_EQ(classifyNativePageText(" \n\t ", {boxed}), "native-empty");
  // There is text, but one rectangle has no width and the other holds just a space, so nothing can
  // be placed on the page.
  EXPECT_EQ(classifyNativePageText("A", {flat, blank}), "native-failed");
  EXPECT_EQ(classifyNativePageText("A", {flat, boxed}), "native-ok");
}

TEST(EngineRules, OutlineTitles) {
  EXPECT_EQ(cleanOutlineTitle("  Line\nbreak  and\t tab ", 1), "Line break and tab");
  // With nothing left after cleaning, the number passed in becomes part of a fallback title.
  EXPECT_EQ(cleanOutlineTitle(" \xE3\x80\x80 ", 3), "目录 3");  // an ideographic space is white space too
}

TEST(EngineRules, SourceSizeCheck) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.pdf", std::string(1001, 'x'));
  testing::WriteFile(dir / "b.pdf", std::string(1000, 'x'));
  // The cast gives all items of the list one type, which the loop needs. Unset, empty, unreadable,
  // zero and negative values all switch the check off.
  for (const char* off : {(const char*)nullptr, "", "nope", "0", "-3"}) {
    EnvGuard env("PDFIUM_MAX_SOURCE_BYTES", off);
    EXPECT_TRUE(checkPDFSourceBudget(dir / "a.pdf")) << (off ? off : "(unset)");
  }
  EnvGuard env("PDFIUM_MAX_SOURCE_BYTES", "1000");
  // A file of exactly the limit passes; one byte more fails.
  EXPECT_TRUE(checkPDFSourceBudget(dir / "b.pdf"));
  auto st = checkPDFSourceBudget(dir / "a.pdf");
  ASSERT_FALSE(st);
  // Callers add context to errors, so the typed detail must still be found through the wrapper.
  const core::Error wrapped = core::Wrap(st.error(), "outer");
  const auto* m = core::FindDetail<MemoryLimitError>(wrapped);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code, "pdf_memory_limit");
  EXPECT_EQ(m->LimitBytes, 1000);
  EXPECT_EQ(m->ActualBytes, 1001);
  EXPECT_EQ(m->Message, "PDF 文件过大，已停止渲染以保护内存（1001 B > 1000 B）。请压缩或拆分 PDF 后再打开。");
  EXPECT_EQ(st.error().text(), m->Message);
  EXPECT_TRUE(st.error().Has("pdf_memory_limit"));
  // A file that cannot be measured is a failure, not a pass.
  EXPECT_FALSE(checkPDFSourceBudget(dir / "missing.pdf"));
}

}  // namespace
}  // namespace tarnwick::pdfium
