/*
 * Turns a selection of note blocks into card content and proposes occlusions for PDF pages. Blocks
 * that are all textual are answered as plain text; otherwise they become an HTML page that a
 * headless browser loads, measures and photographs through DevTools calls. The scan goes page by
 * page, looks for text colours and for highlight blocks in a rendered bitmap, and joins both
 * finds. Both handlers check the request before they read a document or a page. The steps of a
 * capture share one run context, so launch, load, polling and screenshot draw on the same time
 * limit.
 */
#include "api/cards/card_capture.h"

#include <chrono>
#include <cmath>
#include <unordered_set>

#include "api/exchange/export_pdf.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/body_reader.h"
#include "api/shell/routes.h"
#include "cards/note_selection.h"
#include "cards/occlusion.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "devtools/browser.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"

namespace tarnwick::api {

namespace {

using namespace std::chrono_literals;

// The clock starts before a browser slot is acquired, so time spent waiting for a slot counts
// against the limit too.
constexpr auto kCaptureTimeout = 30s;
// Time for the page to settle between the root's appearance and its measurement. The size is read
// once, right after this pause, and not again.
constexpr auto kCapturePause = 350ms;
constexpr auto kElementPoll = 25ms;
// The width asked of the renderer. Text rectangles are in points and the bitmap in pixels, so a
// page 600 points wide has 2 pixels to the point.
constexpr int kOcclusionRenderWidth = 1200;
// The images a captured page may carry inline, all of them together.
constexpr uint64_t kMaxInlinedCaptureImageBytes = 32ull << 20;

// A wait that was cut short must end in an error, so a context that reports none gets a generic
// cancellation error.
core::Error contextError(const core::Context& ctx) {
  return ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled)));
}

// Evaluates the expression in the page and returns its value.
core::Result<core::Json> evaluate(devtools::Tab& tab, const std::string& expression, const core::Context& run) {
  // returnByValue puts the value itself into the reply. Without it an object such as {width,
  // height} comes back as a remote handle with no "value" member.
  auto r = tab.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, run);
  if (!r) return core::Fail(r.error());
  // A script that throws is still a successful protocol call; the failure shows only in
  // exceptionDetails.
  if (auto ex = r->find("exceptionDetails"); ex != r->end() && ex->is_object()) {
    return core::Fail("evaluate failed: " + ex->value("text", std::string("exception")));
  }
  auto result = r->find("result");
  // A missing result or value, as for undefined, gives JSON null and no error, so callers check
  // the type of what they get.
  if (result == r->end() || !result->is_object()) return core::Json();
  auto value = result->find("value");
  return value == result->end() ? core::Json() : *value;
}

// Polls the expression until it is true or the run ends.
core::Status waitUntil(devtools::Tab& tab, const std::string& expression, const core::Context& run) {
  // The loop has no count of its own and relies on the run's time limit to end. Only a real
  // boolean true finishes it: an expression that yields an object or a number is polled on, which
  // is why callers compare explicitly, as in "!== null". A failed evaluation ends the wait at
  // once.
  for (;;) {
    auto v = evaluate(tab, expression, run);
    if (!v) return core::Fail(v.error());
    if (v->is_boolean() && v->get<bool>()) return {};
    if (run.WaitFor(kElementPoll)) return core::Fail(contextError(run));
  }
}

// Reads a measured length as whole pixels: 759.2 gives 760. Missing, non-numeric, zero and
// negative values give 0, which captureInTab takes as "use the default size". Writing the test as
// !(x > 0) catches NaN as well, and the cap comes before the cast because converting a double
// outside the range of int is undefined.
int roundedUp(const core::Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  const double x = std::ceil(it->get<double>());
  if (!(x > 0)) return 0;
  return x > 1e7 ? 10'000'000 : static_cast<int>(x);
}

// The order matters: the root must exist before it is measured, since getBoundingClientRect on
// null throws and would fail the capture. Size comes first, then the wait for visibility, then the
// position, so that the position is read as late as possible before the screenshot.
core::Result<capturedCardImage> captureInTab(devtools::Tab& tab, std::string_view html, const core::Context& run) {
  if (auto st = loadHTMLInTab(tab, html, run); !st) return core::Fail(st.error());
  const std::string root = "document.querySelector('#card-extract-root')";
  if (auto st = waitUntil(tab, root + " !== null", run); !st) return core::Fail(st.error());
  if (run.WaitFor(kCapturePause)) return core::Fail(contextError(run));

  auto size = evaluate(tab,
                       "(() => { const r = " + root +
                           ".getBoundingClientRect(); return {width: Math.ceil(r.width), height: Math.ceil(r.height)}; })()",
                       run);
  if (!size) return core::Fail(size.error());
  capturedCardImage out;
  if (size->is_object()) {
    out.width = roundedUp(*size, "width");
    out.height = roundedUp(*size, "height");
  }

  // A root that stays hidden or without area is polled until the run ends, so it gives an error
  // and not a blank picture.
  const std::string visible = "(() => { const e = " + root +
                              "; if (!e) return false; const r = e.getBoundingClientRect(); "
                              "return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; })()";
  if (auto st = waitUntil(tab, visible, run); !st) return core::Fail(st.error());
  // The element's place in the document on whole pixels, and the size measured above, so
  // that the picture is exactly as large as the reply says.
  auto box = evaluate(tab,
                      "(() => { const r = " + root +
                          ".getBoundingClientRect(); return {x: Math.round(r.left + window.scrollX), "
                          "y: Math.round(r.top + window.scrollY)}; })()",
                      run);
  if (!box) return core::Fail(box.error());
  if (!box->is_object()) return core::Fail("screenshot failed: no element box");
  // The clip is in document coordinates, hence the scroll offset added above: a root at -200 in a
  // window scrolled by 500 lies at 300. captureBeyondViewport lets the clip reach past the window,
  // so a tall selection is not cut off at its lower edge.
  core::Json clip{{"x", box->value("x", 0.0)},
                  {"y", box->value("y", 0.0)},
                  {"width", out.width < 1 ? 760 : out.width},
                  {"height", out.height < 1 ? 120 : out.height},
                  {"scale", 1}};
  auto shot = tab.Call("Page.captureScreenshot",
                       {{"format", "png"}, {"clip", clip}, {"captureBeyondViewport", true}, {"fromSurface", true}}, run);
  if (!shot) return core::Fail(core::Wrap(shot.error(), "screenshot failed"));
  auto png = core::Base64DecodeStrict(shot->value("data", ""));
  if (!png) return core::Fail(core::Wrap(png.error(), "screenshot failed"));
  out.png = std::move(*png);
  // The same defaults as in the clip; change them together, or the reported size no longer matches
  // the picture.
  if (out.width < 1) out.width = 760;
  if (out.height < 1) out.height = 120;
  return out;
}

}  // namespace

core::Result<capturedCardImage> renderCardExtractHTMLToPNG(const core::Context& ctx, std::string_view html) {
  bool found = false;
  const std::string exe = browserLaunchExecutable(found);
  // Each failure below goes through here, so its message is built with the knowledge of whether a
  // browser executable was found.
  auto fail = [&](const core::Error& cause) {
    return core::Fail(browserJobError("render note selection image failed", cause, found));
  };
  // One browser per capture; its tab, then the browser, go on every way out (in the
  // reverse order of their declarations below), and the run's limit with them.
  const core::Context run = ctx.WithTimeout(kCaptureTimeout);
  auto slot = devtools::BrowserSlot::Acquire(run);
  if (!slot) return fail(slot.error());
  auto browser = devtools::Browser::Launch({exe, printBrowserSwitches()}, std::move(*slot), run);
  if (!browser) return fail(browser.error());
  auto tab = devtools::Tab::Open(**browser, run);
  if (!tab) return fail(tab.error());
  auto image = captureInTab(**tab, html, run);
  if (!image) return fail(image.error());
  return image;
}

void handleResolveCardNoteSelection(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string doc_id(core::TrimSpace(in.Text("docId")));
  const std::vector<std::string> ids = in.TextList("blockIds");
  const std::string selected = in.Text("selectedText");
  const std::string base_url = in.Text("baseUrl");
  // The reads above record a misfit and carry on, so this check has to follow the last read and
  // precede the first use of a value.
  if (!in.error.empty()) return c.JSON(400, http::ErrorBody(in.error));
  if (doc_id.empty()) return c.JSON(400, http::ErrorBody("docId is required"));
  auto doc = filesys::ReadDocument(doc_id);
  if (!doc) return c.JSON(404, http::ErrorBody("document not found"));
  const std::vector<model::Block> blocks = cards::resolveNoteSelectionBlocks(*doc, ids);
  if (blocks.empty()) return c.JSON(400, http::ErrorBody("blockIds is required"));

  // The user's own selection wins. The text of the blocks stands in only when the selection is
  // empty after normalizing.
  std::string excerpt = cards::normalizeCardExtractPlainText(selected);
  if (excerpt.empty()) excerpt = cards::normalizeCardExtractPlainText(cards::blocksPlainText(blocks));
  // Two paragraphs also give "multi": the count decides, not whether the types differ.
  const std::string block_type = blocks.size() == 1 ? blocks.front().Type : "multi";
  // all_of is true for an empty list; the check for empty blocks above keeps that case from
  // passing as text.
  const bool textual = std::all_of(blocks.begin(), blocks.end(),
                                   [](const model::Block& b) { return cards::isCardExtractTextualType(b.Type); });
  core::OrderedJson reply;
  reply["ok"] = true;
  if (textual) {
    reply["mode"] = "text";
    if (!excerpt.empty()) {
      reply["content"] = excerpt;
      reply["excerpt"] = excerpt;
    }
    if (!block_type.empty()) reply["blockType"] = block_type;
    return c.JSON(200, reply);
  }

  // The workspace's own images go into the page as data: the browser keeps its
  // private-network protection and the page's policy lets it load nothing else of ours.
  uint64_t budget = kMaxInlinedCaptureImageBytes;
  const std::string html = cards::buildCardExtractHTML(
      blocks, normalizeExportBaseURL(base_url),
      [&budget](std::string_view address) { return inlineWorkspaceImage(address, budget); });
  auto image = renderCardExtractHTMLToPNG(c.ctx, html);
  if (!image) return c.JSON(500, http::ErrorBody(image.error().message));
  reply["mode"] = "image";
  if (!excerpt.empty()) reply["excerpt"] = excerpt;
  reply["imageData"] = "data:image/png;base64," + core::Base64Encode(image->png);
  reply["imageWidth"] = image->width;
  reply["imageHeight"] = image->height;
  if (!block_type.empty()) reply["blockType"] = block_type;
  c.JSON(200, reply);
}

namespace {

// The four edges share one type, so swapping two of them would still compile; keep the order left,
// top, right, bottom.
cards::occlusionPageText occlusionText(const pdfium::PageText& text) {
  cards::occlusionPageText out;
  out.Width = text.Width;
  out.Height = text.Height;
  out.Chars.reserve(text.Rects.size());
  for (const auto& r : text.Rects) {
    out.Chars.push_back({r.Text, r.PointRect.Left, r.PointRect.Top, r.PointRect.Right, r.PointRect.Bottom, r.TextColor});
  }
  return out;
}

}  // namespace

void handlePDFSmartOcclusionScan(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::vector<int64_t> raw_pages = in.IntList("pages");
  const std::vector<std::string> colors = in.TextList("colors");
  const std::string text_color = in.Text("textColor");
  const int64_t tolerance = in.Int("tolerance");
  const std::optional<bool> with_text = in.OptionalFlag("includeTextColor");
  const std::optional<bool> with_blocks = in.OptionalFlag("includeHighlightBlocks");
  if (!in.error.empty()) return c.JSON(400, http::ErrorBody(in.error));

  std::vector<int> pages;
  std::unordered_set<int64_t> seen;
  for (int64_t p : raw_pages) {
    // Drops numbers that are not positive or do not fit an int, and repeats, keeping the order of
    // first appearance: [3, 0, 3, 1] becomes [3, 1].
    if (p <= 0 || p > INT32_MAX || !seen.insert(p).second) continue;
    pages.push_back(static_cast<int>(p));
    // Stops one page past the limit, not at it, so that the size check below can still see that
    // there were too many.
    if (pages.size() > static_cast<std::size_t>(cards::kMaxOcclusionScanPages)) break;  // no need to read on
  }
  if (pages.empty()) return c.JSON(400, http::ErrorBody("pages required"));
  if (pages.size() > static_cast<std::size_t>(cards::kMaxOcclusionScanPages)) {
    return c.JSON(400, http::ErrorBody("scan supports at most " + std::to_string(cards::kMaxOcclusionScanPages) + " pages"));
  }
  const int tol = cards::normalizeOcclusionTolerance(tolerance);
  // The colour limit applies to the normalized list, not to the entries as sent.
  const std::vector<std::string> targets = cards::normalizeSmartColors(colors, text_color);
  if (targets.size() > static_cast<std::size_t>(cards::kMaxOcclusionScanColors)) {
    return c.JSON(400,
                  http::ErrorBody("scan supports at most " + std::to_string(cards::kMaxOcclusionScanColors) + " colors"));
  }

  const auto path = filesys::GetResourcePath(res->Kind, res->FileName);
  auto& engine = *Services().engine;
  core::OrderedJson candidates = core::OrderedJson::array();
  cards::occlusionImage image;  // one pixel buffer for every page
  for (int page : pages) {
    // Unlike a failed rendering, a failed text read ends the whole scan, and the candidates of
    // earlier pages are not sent.
    auto text = engine.GetPageText(res->ID, path, page, 0);
    if (!text) return respondPDFRenderError(c, text.error());
    const cards::occlusionPageText page_text = occlusionText(*text);
    std::vector<cards::pdfSmartOcclusionCandidate> found;
    // An absent flag counts as true; only an explicit false turns a scan off. The text scan also
    // runs without target colours, while the block scan needs at least one.
    if (with_text.value_or(true)) found = cards::scanPDFTextColorOcclusionsForColors(page, page_text, targets, tol);
    if (!targets.empty() && with_blocks.value_or(true)) {
      // A page that does not render or decode only goes without its highlight blocks.
      auto rendered = engine.RenderPage(res->ID, path, page, kOcclusionRenderWidth);
      if (rendered && *rendered && (*rendered)->Width > 0 && (*rendered)->Height > 0 &&
          cards::decodeOcclusionImage((*rendered)->Bytes, image)) {
        auto blocks = cards::scanPDFHighlightBlockOcclusions(page, page_text, image, targets, tol);
        found.insert(found.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
      }
    }
    // Duplicates are removed after both scans are joined, so a text find can be compared with a
    // block find, but only within one page.
    for (const auto& cand : cards::dedupePDFSmartOcclusions(std::move(found))) candidates.push_back(cards::ToJSON(cand));
  }
  core::OrderedJson reply;
  reply["ok"] = true;
  reply["candidates"] = std::move(candidates);
  c.JSON(200, reply);
}

void registerCardCaptureRoutes(http::RouteGroup& api) {
  api.POST("/cards/note-selection/resolve", handleResolveCardNoteSelection);
  api.POST("/pdf/:id/smart-occlusions/scan", handlePDFSmartOcclusionScan);
}

}  // namespace tarnwick::api
