// The engine's pure rules: byte counts, cache key parts, pixel sizes, budget defaults and
// the verdicts on page text. No PDFium and no files, so they are tested from tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pdfium/records.h"

namespace tarnwick::pdfium {

struct MemoryBudgetConfig {
  int MaxOpenDocuments = 3;
  int MaxRenderedPages = 12;
  int MaxRenderedImageMemoryMB = 512;
  int DocumentSessionTimeoutSec = 900;
};
// Every field below 1 takes its default.
MemoryBudgetConfig normalizeMemoryBudgetConfig(MemoryBudgetConfig c);

// The named variable, trimmed, as a base-10 64-bit integer; `fallback` when empty or
// unparsable. Read on every call.
int64_t configuredInt64(const char* name, int64_t fallback);

// "1023 B", "1.5 KB", "300.0 MB", …
std::string formatBudgetBytes(int64_t count);

// Trimmed; ASCII letters, digits, "-" and "_" kept, one "_" for every other character;
// "_" trimmed from both ends.
std::string sanitizeCachePart(std::string_view s);

// The size check against PDFIUM_MAX_SOURCE_BYTES (0 or less: no limit). Fails with the
// file system's error or with a MemoryLimitError carried as the error's detail.
core::Status checkPDFSourceBudget(const std::filesystem::path& file);

// The longest side an image of a page may have: the JPEG encoder takes no more.
inline constexpr int kMaxRenderSide = 65500;

// The pixel width and height a page of these point sizes is drawn at for a requested
// width: 0 or less is 1440, at most 3600, then bounded by PDFIUM_MAX_RENDER_PIXELS and
// by kMaxRenderSide (aspect kept).
std::pair<int, int> clampRenderDimensions(int width, double page_width, double page_height);
// The same with the pixel cap given (0 or less: none), for an engine process whose
// environment may be older than the backend's.
std::pair<int, int> clampRenderDimensionsWithCap(int width, double page_width, double page_height, int64_t cap);
// PDFIUM_MAX_RENDER_PIXELS, 9,000,000 when unset.
int64_t configuredRenderPixelCap();
// The request width before the page is known: 0 or less is 1440, at most 3600.
int normalizeRenderWidth(int width);

// How a page fits into W × H pixels with its aspect kept: the fitted width and height
// (before rounding up to whole pixels).
std::pair<double, double> fitPageIntoPixels(double page_width, double page_height, int w, int h);

// "#RRGGBB", "#RRGGBBAA" with the alpha last, or empty for alpha 0.
std::string formatPDFiumTextColor(unsigned r, unsigned g, unsigned b, unsigned a);

// "native-empty", "native-ok" or "native-failed".
std::string classifyNativePageText(std::string_view text, const std::vector<PageTextRect>& chars);

// Weight 600 or more, or a name that says bold, black, heavy, semibold or demibold.
bool isBoldFont(int weight, std::string_view font_name);

// A bookmark title split at runs of white space and joined with single blanks;
// "目录 <n>" when nothing is left.
std::string cleanOutlineTitle(std::string_view title, int n);

}  // namespace tarnwick::pdfium
