// A document as one printable HTML page (its Markdown rendered and set into a fixed
// template and style sheet), and that page printed to an A4 PDF by a headless
// Chromium-family browser. Routes: GET /api/export/static/:id and POST /api/export/pdf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devtools/browser.h"
#include "http/context.h"

namespace tarnwick::api {

struct PrintablePage {
  std::string html;
  std::string title;  // the display title: trimmed, "Untitled" when blank
};

// Errors of the Markdown export unchanged ("document not found: ..."), or "render
// markdown html failed: ...".
core::Result<PrintablePage> ExportPrintableHTML(std::string_view doc_id, bool preserve_id,
                                                std::string_view base_url);

struct PrintedPDF {
  std::string pdf;
  std::string title;
};
core::Result<PrintedPDF> ExportDocToPDF(const core::Context& ctx, std::string_view doc_id,
                                        bool preserve_id, std::string_view base_url);

// The page template around the rendered HTML; `base_url` (already cleaned) becomes the
// page's base element when not empty.
std::string buildPrintableHTMLDoc(std::string_view title, std::string_view body_html,
                                  std::string_view base_url);
// Trimmed, trailing "/" removed; kept only when it begins with "http://" or "https://".
std::string normalizeExportBaseURL(std::string_view url);

// Prints the page in a fresh browser context of the kept printing browser, which is
// started when none runs (or it ended, hangs, or another executable was chosen). Waits
// while four exports already print (the wait ends with the context); from the start of
// the browser, or from the request for a page in the running one, to the last byte the
// run is bounded by 45 seconds. The page and its context are closed on every way out.
// Errors: "render printable html failed: ...", with "; browser not found in PATH or
// common install locations" added when no browser was found.
core::Result<std::string> renderPrintableHTMLToPDF(const core::Context& ctx, std::string_view html);

// The kept printing browser. Its Shutdown ends it and removes its profile (at process
// stop); exports still printing finish first.
devtools::SharedBrowser& printBrowser();

// CHROME_PATH, EDGE_PATH, the browser names on PATH, then the usual per-user and
// program-files install folders; the first that names an existing file that is not a
// directory, or empty.
std::string resolveBrowserExecutablePath();

// The data address a printed page uses for a workspace image ("/api/assets/<name>" of a
// PNG, JPEG, GIF or WebP file), taking its size from `budget`; nothing for any other
// address, a missing file, or one the budget cannot hold. The printing browser keeps its
// private-network protection on, so it could not load the image from this listener.
std::optional<std::string> inlineWorkspaceImage(std::string_view address, uint64_t& budget);

// The switches a printing browser is started with.
std::vector<std::string> printBrowserSwitches();

// The executable a browser job starts: the one found (resolved through PATH when only a
// name), else the DevTools client's own choice; `found` says whether one was found.
std::string browserLaunchExecutable(bool& found);
// "<what>: <cause>", with "; browser not found in PATH or common install locations"
// added when no browser was found.
core::Error browserJobError(std::string_view what, const core::Error& cause, bool found);
// Opens about:blank in the tab, waits for its load and puts `html` in as the main
// frame's document.
core::Status loadHTMLInTab(devtools::Tab& tab, std::string_view html, const core::Context& run);

// The file name of a printed document (without ".pdf"): the title sanitised as an upload
// name, its extension removed, "document" when nothing is left.
std::string exportPDFFileName(std::string_view display_title);

void handleExportStatic(http::Context& c);
void handleExportPDF(http::Context& c);

}  // namespace tarnwick::api
