/*
 * Holds the engine's decisions on limits, sizes, cache names, colours and text. Most functions
 * depend on their arguments alone; configuredInt64 reads the environment, and checkPDFSourceBudget
 * also asks the file system for a size. Render sizes pass through a chain: the width is
 * normalised, a height is derived from the page's aspect, the pixel cap shrinks both, and the
 * long-side limit comes last.
 */
#include "pdfium/rules.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "core/path.h"
#include "core/unicode.h"

namespace tarnwick::pdfium {

MemoryBudgetConfig normalizeMemoryBudgetConfig(MemoryBudgetConfig c) {
  const MemoryBudgetConfig d;
  if (c.MaxOpenDocuments < 1) c.MaxOpenDocuments = d.MaxOpenDocuments;
  if (c.MaxRenderedPages < 1) c.MaxRenderedPages = d.MaxRenderedPages;
  if (c.MaxRenderedImageMemoryMB < 1) c.MaxRenderedImageMemoryMB = d.MaxRenderedImageMemoryMB;
  if (c.DocumentSessionTimeoutSec < 1) c.DocumentSessionTimeoutSec = d.DocumentSessionTimeoutSec;
  return c;
}

int64_t configuredInt64(const char* name, int64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  // from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
  std::string_view v = core::TrimSpace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text must be a number: "12MB" stops at the M and gives the fallback, as does a value
  // too large for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return out;
}

std::string formatBudgetBytes(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  double v = static_cast<double>(count) / 1024;
  // Divides until the value is below 1024: 1536 gives "1.5 KB". Past TB the loop ends and PB takes
  // whatever is left.
  for (const char* unit : {"KB", "MB", "GB", "TB"}) {
    if (v < 1024) return fmt::format("{:.1f} {}", v, unit);
    v /= 1024;
  }
  return fmt::format("{:.1f} PB", v);
}

std::string sanitizeCachePart(std::string_view s) {
  s = core::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Steps by decoded character, so a multi-byte one becomes a single underscore: "a/é" first
    // becomes "a__" and is then trimmed to "a". A length of zero still advances one byte, or the
    // loop would not end.
    std::size_t len = 1;
    core::DecodeRune(s, i, &len);
    const char c = s[i];
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '_');
    out.push_back(keep ? c : '_');
    i += len == 0 ? 1 : len;
  }
  const auto first = out.find_first_not_of('_');
  // Nothing usable was left, so the caller gets an empty part and has to cope with it.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

core::Status checkPDFSourceBudget(const std::filesystem::path& file) {
  const int64_t limit = configuredInt64("PDFIUM_MAX_SOURCE_BYTES", 0);
  if (limit <= 0) return {};
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return core::Fail(core::FileError("stat", file, errno));
  const int64_t size = st.st_size;
  // A file of exactly the limit passes. The refusal carries both byte counts in its detail, so a
  // caller need not parse them out of the message.
  if (size <= limit) return {};
  MemoryLimitError m;
  m.LimitBytes = limit;
  m.ActualBytes = size;
  m.Message = fmt::format("PDF 文件过大，已停止渲染以保护内存（{} > {}）。请压缩或拆分 PDF 后再打开。",
                          formatBudgetBytes(size), formatBudgetBytes(limit));
  core::Error e = core::MakeError(m.Message, m.Code);
  e.detail = m;
  return core::Fail(std::move(e));
}

namespace {

// Rounds down but gives at least 1. A page size that is zero, negative or NaN fails the test and
// yields a square image.
int derivedHeight(int64_t w, double pw, double ph) {
  if (!(pw > 0 && ph > 0)) return static_cast<int>(w);
  const int64_t h = static_cast<int64_t>(static_cast<double>(w) * ph / pw);
  return static_cast<int>(std::max<int64_t>(h, 1));
}

}  // namespace

int normalizeRenderWidth(int width) {
  if (width <= 0) return 1440;
  return std::min(width, 3600);
}

int64_t configuredRenderPixelCap() { return configuredInt64("PDFIUM_MAX_RENDER_PIXELS", 9000000); }

std::pair<int, int> clampRenderDimensions(int width, double pw, double ph) {
  return clampRenderDimensionsWithCap(width, pw, ph, configuredRenderPixelCap());
}

namespace {

// A very tall page: its long side cut to what the image encoders take, aspect kept.
std::pair<int, int> clampLongSide(int w, int h, double pw, double ph) {
  if (h <= kMaxRenderSide) return {w, h};
  // The width is scaled by the same factor as the height: 1000 × 100000 becomes 655 × 65500. The
  // height is then derived again, and capped in case the aspect still pushes it over.
  const int nw = std::max(1, static_cast<int>(std::floor(static_cast<double>(w) * kMaxRenderSide / h)));
  return {nw, std::min(derivedHeight(nw, pw, ph), kMaxRenderSide)};
}

}  // namespace

std::pair<int, int> clampRenderDimensionsWithCap(int width, double pw, double ph, int64_t cap) {
  const int w = normalizeRenderWidth(width);
  const int h = derivedHeight(w, pw, ph);
  // Widened to 64 bits before multiplying, since the product of two ints could overflow.
  const int64_t pixels = static_cast<int64_t>(w) * h;
  if (cap <= 0 || cap >= pixels) return clampLongSide(w, h, pw, ph);
  // Pixels grow with the square of the width, hence the root. A 612 × 792 page at width 3600 is
  // 3600 × 4658, about 16.8 million pixels; a cap of 9,000,000 gives a scale near 0.733 and a
  // result of 2637 × 3412, just below the cap.
  const double scale = std::sqrt(static_cast<double>(cap) / static_cast<double>(pixels));
  const int nw = std::max(1, static_cast<int>(std::floor(static_cast<double>(w) * scale)));
  return clampLongSide(nw, derivedHeight(nw, pw, ph), pw, ph);
}

std::pair<double, double> fitPageIntoPixels(double pw, double ph, int w, int h) {
  if (!(pw > 0 && ph > 0)) return {static_cast<double>(w), static_cast<double>(h)};
  const double height_for_width = ph / pw * w;
  // The height is the tighter side: 612 × 792 into 100 × 100 would need 129.4 rows at full width,
  // so it becomes about 77.3 × 100. The min keeps rounding error from exceeding w.
  if (h <= height_for_width) return {std::min<double>(w, pw / ph * h), static_cast<double>(h)};
  return {static_cast<double>(w), height_for_width};
}

std::string formatPDFiumTextColor(unsigned r, unsigned g, unsigned b, unsigned a) {
  if (a == 0) return {};
  r = std::min(r, 255u);
  g = std::min(g, 255u);
  b = std::min(b, 255u);
  if (a >= 255) return fmt::format("#{:02X}{:02X}{:02X}", r, g, b);
  return fmt::format("#{:02X}{:02X}{:02X}{:02X}", r, g, b, a);
}

// One non-blank character with a box of some width and height is enough for "native-ok". Text
// whose characters all lack such a box is "native-failed", because it cannot be placed on the
// page.
std::string classifyNativePageText(std::string_view text, const std::vector<PageTextRect>& chars) {
  if (core::TrimSpace(text).empty()) return "native-empty";
  for (const auto& c : chars) {
    const double w = std::fabs(c.PointRect.Right - c.PointRect.Left);
    const double h = std::fabs(c.PointRect.Bottom - c.PointRect.Top);
    if (!core::TrimSpace(c.Text).empty() && w > 0 && h > 0) return "native-ok";
  }
  return "native-failed";
}

bool isBoldFont(int weight, std::string_view font_name) {
  if (weight >= 600) return true;
  const std::string name = core::TrimLower(font_name);
  // Matched anywhere in the lower-cased name, so "Arial-BoldMT" counts even when its weight is
  // below 600.
  for (const char* word : {"bold", "black", "heavy", "semibold", "demibold"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string cleanOutlineTitle(std::string_view title, int n) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < title.size();) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(title, i, &len);
    if (len == 0) len = 1;
    if (core::IsSpace(c)) {
      // The blank is only noted here and written before the next visible character, so leading and
      // trailing white space leave nothing: " A  B " becomes "A B".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(title.substr(i, len));
    }
    i += len;
  }
  if (out.empty()) return fmt::format("目录 {}", n);
  return out;
}

}  // namespace tarnwick::pdfium
