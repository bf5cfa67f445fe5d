/*
 * Finds and runs an external layout program on a page image and turns its JSON into text regions
 * for recognition. analyzePaddlePDFOCRLayout leads the way: it checks the switch, resolves the
 * program, runs it under a time limit, parses the output, then filters, pads, sorts, merges and
 * numbers the boxes. A failed step yields no layout instead of an error, so the caller needs
 * another way to lay out the page. A second path builds a tag naming the engine and model for the
 * recognition version string. Settings are read from the environment at each call, with no cached
 * state.
 */
#include "ocr/layout/paddle_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "core/process.h"
#include "core/unicode.h"
#include "ocr/ocr_core.h"
#include "ocr/ocr_plugins.h"
#include "observability/plain_log.h"

namespace tarnwick::ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDefaultLayoutTimeout{8000};
// No bound is put on the setting, but a deadline past this (about 31 years) would
// overflow the clock's arithmetic and end the program at once.
constexpr long long kLongestLayoutTimeoutMs = 1'000'000'000'000;
constexpr std::string_view kLayoutTagPrefix = "layout=paddle-doclayout:";
constexpr int kModelBoxPadding = 6;
constexpr int kMergedBoxPadding = 2;

// Spelled as sanitizeLayoutLabel returns them, in lower case with underscores; an entry written
// otherwise would never match. Keep the array size equal to the list: a larger size would leave
// empty entries, which match a region without a label.
constexpr std::array<std::string_view, 18> kTextLabels = {
    "text",        "footer",       "header",         "abstract",       "footnote",        "doc_title",
    "aside_text",  "references",   "chart_title",    "page_number",    "table_title",     "figure_title",
    "sidebar_text", "table_caption", "document_title", "figure_caption", "paragraph_title", "table_of_contents"};

std::string programName() { return executableName("paddle-layout"); }

// The path in its shortest form, without a trailing separator (so that its parent is the
// folder above it).
fs::path cleaned(const fs::path& p) {
  // "a/b/." normalises to "a/b/", whose file name is empty, and its parent is then "a/b". The test
  // for a relative part keeps a bare root such as "/" as it is.
  fs::path out = p.lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// A coordinate of the model cut towards zero, kept within int range (NaN counts as 0).
int truncated(double v) {
  // NaN is the one value unequal to itself. Converting a double beyond int range is undefined,
  // hence the clamp; its limit of 1e9 also leaves room to add the box padding without overflow.
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

// A missing or null field keeps its default, while a field of the wrong type fails the region.
// decodeResult then fails as a whole, so one malformed region discards the complete line.
bool decodeRegion(const core::Json& j, paddleLayoutRegion& out) {
  if (!j.is_object()) return false;
  if (auto it = j.find("label"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.Label = it->get<std::string>();
  }
  if (auto it = j.find("score"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return false;
    out.Score = it->get<double>();
  }
  if (auto it = j.find("bbox"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    // Numbers past the fourth are checked for type but not stored, and a shorter list leaves the
    // remaining coordinates at their defaults.
    for (std::size_t i = 0; i < it->size(); ++i) {
      const core::Json& v = (*it)[i];
      if (v.is_null()) continue;
      if (!v.is_number()) return false;
      if (i < 4) out.BBox[i] = v.get<double>();
    }
  }
  return true;
}

// The document must be an object with a "regions" key: the iterator found for it is used without a
// check. parsePaddleLayoutJSONOutput tests this beforehand.
bool decodeResult(const core::Json& doc, paddleLayoutResult& out) {
  for (auto [key, field] : {std::pair{"engine", &out.Engine}, std::pair{"model", &out.Model}}) {
    if (auto it = doc.find(key); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
    }
  }
  const auto regions = doc.find("regions");
  // A null list is a valid answer with no regions, not a parse failure.
  if (regions->is_null()) return true;
  if (!regions->is_array()) return false;
  for (const core::Json& r : *regions) {
    paddleLayoutRegion region;
    if (!decodeRegion(r, region)) return false;
    out.Regions.push_back(std::move(region));
  }
  return true;
}

}  // namespace

std::string sanitizeLayoutLabel(std::string_view label) {
  // The trimmed text is copied into a string within this one statement, while the lowered
  // temporary still exists. Trimming comes before the replacement, so outer blanks do not become
  // underscores: " Doc-Title " gives "doc_title".
  std::string out(core::TrimSpace(core::ToLower(label)));
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

bool pdfLayoutEngineSwitchedOff() {
  const char* raw = std::getenv("TARNWICK_PDF_LAYOUT_ENGINE");
  if (!raw) return false;
  const std::string v(core::TrimSpace(core::ToLower(raw)));
  // Other values, the empty one included, leave the engine switched on.
  return v == "off" || v == "none" || v == "disabled";
}

std::string configuredPaddleLayoutModel() {
  const char* raw = std::getenv("TARNWICK_PDF_LAYOUT_MODEL");
  const std::string_view v = raw ? core::TrimSpace(raw) : std::string_view();
  return v.empty() ? std::string(kDefaultPDFLayoutModel) : std::string(v);
}

std::chrono::milliseconds configuredPaddleLayoutTimeout() {
  const char* raw = std::getenv("TARNWICK_PDF_LAYOUT_TIMEOUT_MS");
  if (!raw) return kDefaultLayoutTimeout;
  const std::string_view v = core::TrimSpace(raw);
  // Fifteen digits always fit a long long, so stoll cannot throw here. They can still exceed the
  // longest timeout, which is why the value is capped below. " 2500 " gives 2500 ms, while "-5",
  // "2.5" and "0" fall back to the default.
  if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultLayoutTimeout;
  }
  const long long ms = std::stoll(std::string(v));
  return ms > 0 ? std::chrono::milliseconds(std::min(ms, kLongestLayoutTimeoutMs)) : kDefaultLayoutTimeout;
}

std::vector<fs::path> paddleLayoutPluginCandidates(const std::vector<fs::path>& plugin_dirs,
                                                   std::string_view platform) {
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const fs::path& base : plugin_dirs) {
    const fs::path candidate = cleaned(base / "paddle-layout" / platform);
    // Paths differing just in letter case count as one folder. The first spelling is kept, and the
    // order of the given folders is the order of preference.
    std::string key = core::ToLower(candidate.string());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(candidate);
  }
  return out;
}

// The marker lies one level above the platform folder. Cleaning first matters: with a trailing
// separator, parent_path would return the platform folder itself.
bool paddleLayoutPluginReady(const fs::path& platform_dir) {
  return fileExists(cleaned(platform_dir).parent_path() / kPaddleLayoutReadyMarker);
}

// Accepts either file name on either platform, whereas resolvePaddleLayoutCore looks for the one
// name that programName gives.
bool paddleLayoutExecutableExists(const fs::path& dir) {
  return fileExists(dir / "paddle-layout.exe") || fileExists(dir / "paddle-layout");
}

bool paddleLayoutAnyRootReady(const std::vector<fs::path>& roots) {
  for (const fs::path& raw : roots) {
    const fs::path root = cleaned(raw);
    fs::path chosen = root;
    // A root may be the platform folder itself or the folder above it that holds the marker. In
    // the second case the search steps down into this machine's platform folder.
    if (!paddleLayoutPluginReady(root) && fileExists(root / kPaddleLayoutReadyMarker)) {
      chosen = root / ocrPlatformName();
    }
    if (paddleLayoutPluginReady(chosen) && paddleLayoutExecutableExists(chosen)) return true;
  }
  return false;
}

std::optional<resolvedPaddleLayoutCore> resolvePaddleLayoutCore() {
  const std::string program = programName();
  for (const fs::path& plugins : pluginBaseDirs()) {
    // Candidates are asked for one plugin folder at a time, so that the program can be checked
    // against the very folder it was found under. A candidate failing one of the three tests is
    // passed over for the next.
    for (const fs::path& dir : paddleLayoutPluginCandidates({plugins}, ocrPlatformName())) {
      const fs::path exe = dir / program;
      if (paddleLayoutPluginReady(dir) && fileExists(exe) && core::CheckTrustedProgram(plugins, exe)) {
        return resolvedPaddleLayoutCore{exe, dir};
      }
    }
  }
  return std::nullopt;
}

std::string activePDFLayoutEngineVersionFromRoots(const std::vector<fs::path>& roots) {
  if (pdfLayoutEngineSwitchedOff()) return "";
  // Without roots the full lookup runs, including the program check; with roots, just the marker
  // and the executable are looked for.
  const bool ready = roots.empty() ? resolvePaddleLayoutCore().has_value() : paddleLayoutAnyRootReady(roots);
  return ready ? std::string(kLayoutTagPrefix) + configuredPaddleLayoutModel() : "";
}

// Adding the tag twice has no effect, because a version already containing it is returned as it
// is. "v2" becomes "v2+layout=paddle-doclayout:" followed by the model name. A blank version stays
// empty and gets no tag.
std::string pdfOCRVersionWithLayoutFromRoots(std::string_view version, const std::vector<fs::path>& roots) {
  const std::string v(core::TrimSpace(version));
  if (v.empty()) return v;
  const std::string tag = activePDFLayoutEngineVersionFromRoots(roots);
  if (tag.empty() || v.find(tag) != std::string::npos) return v;
  return v + "+" + tag;
}

core::Result<paddleLayoutResult> parsePaddleLayoutJSONOutput(std::string_view output) {
  for (const std::string& line : engineJSONLines(output)) {
    auto doc = core::ParseJSON(line);
    // A line without "regions" is the program's log, however much it looks like JSON.
    if (!doc || !doc->is_object() || !doc->contains("regions")) continue;
    // A fresh result for each line keeps fields of a half-decoded line out of the next one. The
    // first line that decodes fully is returned.
    paddleLayoutResult result;
    if (decodeResult(*doc, result)) return result;
  }
  return core::Fail("failed to parse Paddle layout JSON", std::string(core::kInvalid));
}

core::Result<paddleLayoutResult> runPaddleLayoutCore(const core::Context& ctx, const fs::path& executable,
                                                     const fs::path& dir, const fs::path& image,
                                                     std::string_view model) {
  const auto limit = configuredPaddleLayoutTimeout();
  // The options hold a pointer to this context, so it has to outlive the run. The same limit is
  // set on the context and on the process.
  const core::Context run_ctx = ctx.WithTimeout(limit);
  core::ProcessOptions opts;
  opts.argv = {executable.string(), "--image", normalizeOCRCommandImagePath(image), "--model", std::string(model),
               "--json"};
  opts.cwd = dir;
  opts.timeout = limit;
  opts.context = &run_ctx;
  // Error output arrives in the same text as the JSON. That lets failure messages quote it, and it
  // is why the parser has to step over log lines.
  opts.output = core::ProcessOptions::Output::kMerged;
  auto run = core::RunProcess(opts);
  const auto ended = run_ctx.Err();
  // Either the process limit or the context's deadline may be noticed first, and both give the
  // same deadline error. This comes before the exit code test, as a process stopped for time can
  // also end with a failing code.
  if ((run && run->timed_out) || (ended && ended->Has(core::kDeadline))) {
    return core::Fail("Paddle layout timed out after " + observability::FormatDuration(limit),
                      std::string(core::kDeadline));
  }
  if (!run) return core::Fail("Paddle layout failed: " + run.error().text() + ": ");
  if (run->output_too_large || run->cancelled || run->exit_code != 0) {
    std::string failure = run->cancelled && ended ? ended->text() : engineExitFailure(*run);
    // Too much output takes precedence over the other reasons in the message. The shift by 20
    // turns bytes into MiB: 8388608 gives 8.
    if (run->output_too_large) failure = "output over " + std::to_string(opts.max_output_bytes >> 20) + " MiB";
    return core::Fail("Paddle layout failed: " + failure + ": " + trimCommandOutput(run->output));
  }
  return parsePaddleLayoutJSONOutput(run->output);
}

bool paddleLayoutRegionIsOCRText(const paddleLayoutRegion& region) {
  // Just scores above 0 can be too low: 0.27 is refused and 0.28 accepted, while 0 is not held
  // against the region.
  if (region.Score > 0 && region.Score < 0.28) return false;
  const std::string label = sanitizeLayoutLabel(region.Label);
  return std::find(kTextLabels.begin(), kTextLabels.end(), label) != kTextLabels.end();
}

// Padding is added before clamping, so a box at the border stays within the image. On a 100 by 55
// image, (10.9, 20, 50.2, 60) becomes (4, 14)-(56, 55). A box left without area gives an empty
// rectangle, which the caller drops.
imageRect paddleLayoutRegionImageRect(int W, int H, const paddleLayoutRegion& region) {
  W = std::max(0, W);
  H = std::max(0, H);
  const int l = std::clamp(truncated(region.BBox[0]) - kModelBoxPadding, 0, W);
  const int t = std::clamp(truncated(region.BBox[1]) - kModelBoxPadding, 0, H);
  const int r = std::clamp(truncated(region.BBox[2]) + kModelBoxPadding, 0, W);
  const int b = std::clamp(truncated(region.BBox[3]) + kModelBoxPadding, 0, H);
  if (l >= r || t >= b) return {};
  return {l, t, r, b};
}

bool paddleLayoutRegionsShouldMerge(const imageRect& a, const imageRect& b) {
  if (a.empty() || b.empty()) return false;
  if (imageHorizontalOverlapRatio(a, b) < 0.55) return false;
  // The gap is measured from whichever box is above, and it is negative when the two overlap
  // vertically; such boxes stay apart. Heights of 20 and 40 allow a gap of up to 20, and for very
  // flat boxes the limit is 10.
  const int gap = b.MinY >= a.MaxY ? b.MinY - a.MaxY : a.MinY - b.MaxY;
  if (gap < 0) return false;
  return gap <= std::max(10, std::min(a.height(), b.height()));
}

// One pass over the list: each region joins the first kept one of its kind that fits, and later
// regions are compared with the grown box. Kept regions are not compared with each other again.
// The input should be sorted from the top, since the result depends on its order.
std::vector<pdfOCRRegion> mergePaddleLayoutOCRRegions(std::vector<pdfOCRRegion> regions, int iw, int ih, double pw,
                                                      double ph) {
  std::vector<pdfOCRRegion> kept;
  for (pdfOCRRegion& r : regions) {
    auto m = std::find_if(kept.begin(), kept.end(), [&](const pdfOCRRegion& k) {
      return k.Kind == r.Kind && paddleLayoutRegionsShouldMerge(k.ImageRect, r.ImageRect);
    });
    if (m == kept.end()) {
      kept.push_back(std::move(r));
      continue;
    }
    // Each merge grows the box by another 2 px per side within the image. The page box and crop
    // are derived from it, so they must be recomputed whenever it changes.
    m->ImageRect = expandImageRect(imageRectUnion(m->ImageRect, r.ImageRect), kMergedBoxPadding, iw, ih);
    m->PageRect = pdfOCRImageRectToPageRect(m->ImageRect, pw, ph, iw, ih);
    m->CropOffset = cropOffsetFromImageRect(m->ImageRect);
  }
  return kept;
}

std::optional<paddleLayoutOCRLayout> paddleLayoutResultToOCRLayout(const paddleLayoutResult& result,
                                                                   const pdfindex::PageStatus& status,
                                                                   const pdfrender::CachedPageImage& record) {
  const pdfOCRRegion page = fullPDFOCRRegion(status, record);
  // The page box starts at (0, 0), so its right and top edges are the page's width and height.
  const double pw = page.PageRect[2], ph = page.PageRect[3];
  const int iw = record.Width, ih = record.Height;
  if (pw <= 0 || ph <= 0 || iw <= 0 || ih <= 0) return std::nullopt;
  std::vector<pdfOCRRegion> regions;
  for (const paddleLayoutRegion& r : result.Regions) {
    if (!paddleLayoutRegionIsOCRText(r)) continue;
    const imageRect rect = paddleLayoutRegionImageRect(iw, ih, r);
    if (rect.empty()) continue;
    pdfOCRRegion region = pdfOCRRegionFromImageRect(rect, pw, ph, record);
    region.Kind = "layout-" + sanitizeLayoutLabel(r.Label);
    regions.push_back(std::move(region));
  }
  if (regions.empty()) return std::nullopt;
  // Top to bottom, then left to right. Boxes with the same corner keep the program's order, which
  // makes merging and numbering repeatable.
  std::stable_sort(regions.begin(), regions.end(), [](const pdfOCRRegion& a, const pdfOCRRegion& b) {
    return a.ImageRect.MinY != b.ImageRect.MinY ? a.ImageRect.MinY < b.ImageRect.MinY
                                                : a.ImageRect.MinX < b.ImageRect.MinX;
  });
  regions = mergePaddleLayoutOCRRegions(std::move(regions), iw, ih, pw, ph);
  // Numbering after the merge gives ids without gaps. Each region already has a kind by now, so
  // the default kind is not used.
  assignPDFOCRRegionIDs(regions, "layout-text");
  paddleLayoutOCRLayout out;
  out.Analysis = newPDFOCRLayoutAnalysis("paddle-doclayout", pw, ph, iw, ih);
  pdfindex::LayoutAnalysis& a = out.Analysis;
  for (const pdfOCRRegion& r : regions) {
    // The confidence is a fixed 0.9, not the model's score, which a merged region would have
    // several of.
    a.Regions.push_back(layoutRegionFromOCRRegion(r, r.RegionID, r.ColumnID, r.Kind, 0.9));
  }
  a.TextBlocks = a.Regions;
  // Moved last, because the loop above still reads the regions.
  out.Regions = std::move(regions);
  return out;
}

// The cheap checks come first, so no process is started when the engine is off or not installed.
// The error text of a failed run is dropped here; the caller sees just an empty result, the same
// as for a page without text regions.
std::optional<paddleLayoutOCRLayout> analyzePaddlePDFOCRLayout(const core::Context& ctx, const fs::path& image,
                                                               const pdfindex::PageStatus& status,
                                                               const pdfrender::CachedPageImage& record) {
  if (pdfLayoutEngineSwitchedOff()) return std::nullopt;
  const auto core_path = resolvePaddleLayoutCore();
  if (!core_path) return std::nullopt;
  auto result = runPaddleLayoutCore(ctx, core_path->Executable, core_path->Dir, image, configuredPaddleLayoutModel());
  if (!result || result->Regions.empty()) return std::nullopt;
  return paddleLayoutResultToOCRLayout(*result, status, record);
}

}  // namespace tarnwick::ocr
