/*
 * Prints a stored document as PDF through a headless browser, or returns the same page as HTML.
 * The document goes through the Markdown exporter and the HTML renderer into one self-contained
 * page with its style sheet; for PDF, workspace images are embedded as data addresses within a
 * byte budget. The page is then loaded into a tab of a shared, leased browser, given time to
 * settle, and printed over the DevTools protocol. One deadline covers everything from getting the
 * browser to receiving the PDF. The handlers at the end check the request and set the reply
 * headers.
 */
#include "api/exchange/export_pdf.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "api/shell/body_reader.h"
#include "api/exchange/export_import.h"
#include "core/base64.h"
#include "core/html_escape.h"
#include "core/process.h"
#include "core/unicode.h"
#include "devtools/browser.h"
#include "core/path.h"
#include "filesys/assets/asset_store.h"
#include "filesys/file_util.h"
#include "filesys/pdf/pdf_images.h"
#include "http/static_files.h"
#include "markdown/html_render.h"

namespace tarnwick::api {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Covers the wait for a browser, opening the tab, loading, settling and printing together, not
// each step by itself.
constexpr auto kPrintTimeout = 45s;
// Spent on every print, whether or not the page has images, and counted against the time-out
// above.
constexpr auto kSettleTime = 900ms;
// Pause between two checks for the page body.
constexpr auto kBodyPoll = 25ms;
// A kept browser without exports ends after this long, giving its memory back.
constexpr auto kPrintBrowserIdle = 3min;
// What one printed page carries of the workspace's images, all together.
constexpr uint64_t kMaxInlinedImageBytes = 96ull << 20;

// Goes unescaped into the page's style element. Its page size takes effect in print because the
// print settings prefer the CSS size. Code blocks wrap, since paper cannot scroll sideways, and
// the break rules try to keep headings with their text and to keep code, images and tables in one
// piece.
constexpr std::string_view kStyleSheet = R"css(@page {
  size: A4;
  margin: 14mm 12mm 16mm;
}
:root {
  color-scheme: light;
}
* {
  box-sizing: border-box;
}
html,
body {
  margin: 0;
  padding: 0;
  background: #ffffff;
  color: #111111;
  font-family: "Inter", "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
  -webkit-font-smoothing: antialiased;
  text-rendering: geometricPrecision;
}
body {
  font-size: 16px;
  line-height: 1.78;
}
.print-shell {
  width: 100%;
}
.print-header {
  margin: 0 0 18px;
  padding: 0 0 18px;
  border-bottom: 1px solid #e5e7eb;
}
.print-title {
  margin: 0;
  color: #0b0b0b;
  font-size: 30px;
  line-height: 1.2;
  font-weight: 900;
  letter-spacing: -0.02em;
}
.print-content {
  color: #111111;
}
.print-content > :first-child {
  margin-top: 0;
}
.print-content > :last-child {
  margin-bottom: 0;
}
.print-content h1,
.print-content h2,
.print-content h3,
.print-content h4,
.print-content h5,
.print-content h6 {
  color: #0b0b0b;
  font-weight: 850;
  line-height: 1.28;
  page-break-after: avoid;
  break-after: avoid-page;
}
.print-content h1 {
  font-size: 30px;
  margin: 1.4em 0 0.55em;
}
.print-content h2 {
  font-size: 25px;
  margin: 1.3em 0 0.5em;
}
.print-content h3 {
  font-size: 21px;
  margin: 1.2em 0 0.45em;
}
.print-content h4,
.print-content h5,
.print-content h6 {
  font-size: 18px;
  margin: 1.1em 0 0.4em;
}
.print-content p,
.print-content ul,
.print-content ol,
.print-content blockquote,
.print-content pre,
.print-content table {
  margin: 0 0 1em;
}
.print-content ul,
.print-content ol {
  padding-left: 1.5em;
}
.print-content li + li {
  margin-top: 0.28em;
}
.print-content a {
  color: #0f4cbd;
  text-decoration: underline;
  text-decoration-thickness: 1.5px;
  text-underline-offset: 2px;
}
.print-content strong,
.print-content b {
  color: #111111;
  font-weight: 800;
}
.print-content em,
.print-content i {
  color: #1f2937;
}
.print-content code {
  color: #7c2d12;
  background: #fff1eb;
  border: 1px solid #fed7cc;
  border-radius: 6px;
  padding: 1px 6px;
  font-size: 0.92em;
  font-family: "JetBrains Mono", "Cascadia Code", Consolas, monospace;
}
.print-content pre {
  overflow-x: auto;
  color: #111827;
  background: #f3f4f6;
  border: 1px solid #d1d5db;
  border-radius: 14px;
  padding: 14px 16px;
  white-space: pre-wrap;
  word-break: break-word;
  break-inside: avoid;
}
.print-content pre code {
  background: transparent;
  border: 0;
  color: inherit;
  padding: 0;
}
.print-content blockquote {
  color: #1f2937;
  background: #f8fafc;
  border-left: 4px solid #94a3b8;
  border-radius: 0 10px 10px 0;
  padding: 10px 0 10px 16px;
}
.print-content hr {
  border: 0;
  border-top: 1px solid #d1d5db;
  margin: 1.6em 0;
}
.print-content img {
  display: block;
  max-width: 100%;
  height: auto;
  border-radius: 14px;
  break-inside: avoid;
}
.print-content table {
  width: 100%;
  border-collapse: collapse;
  break-inside: avoid;
}
.print-content thead tr {
  background: #f8fafc;
}
.print-content th,
.print-content td {
  border: 1px solid #cbd5e1;
  padding: 10px 12px;
  text-align: left;
  vertical-align: top;
}
.print-content th {
  font-weight: 800;
})css";

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// An unset variable and a blank one look the same to the caller: both give an empty string.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

// The error code overloads return false instead of throwing, so a path that cannot be examined
// counts as no file.
bool isFileNotDirectory(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// The base of the printed page's relative addresses, which its links keep: this
// listener's own end of the connection, never the Host header the client chose (which
// could point the page anywhere). The listener speaks plain HTTP. The browser loads
// nothing from it: the page's workspace images are inlined.
std::string listenerBaseURL(const http::Request& req) {
  std::string host = req.local_addr;
  // An empty result makes the page builder leave out the base element.
  if (host.empty() || req.local_port == 0) return {};
  // A dual-stack listener reports IPv4 clients as mapped IPv6 addresses.
  if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) host = host.substr(7);
  // A colon left after the mapped prefix is gone means a real IPv6 address, which a URL needs in
  // brackets to tell its colons from the one before the port. Testing earlier would put brackets
  // around mapped IPv4 addresses too.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(req.local_port);
}

// Called once a wait was cut short. It passes on the context's own error, such as a time-out, and
// falls back to a plain cancellation if the context gives none.
core::Error contextError(const core::Context& ctx) {
  return ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled)));
}

}  // namespace

// Puts the HTML straight into a blank page, so it needs neither a temporary file nor a server
// address. The order matters: page events are enabled before the navigation whose load event is
// awaited, and the frame id is read only after that navigation has finished.
core::Status loadHTMLInTab(devtools::Tab& tab, std::string_view html, const core::Context& run) {
  if (auto r = tab.Call("Page.enable", core::Json::object(), run); !r) return core::Fail(r.error());
  auto nav = tab.Call("Page.navigate", {{"url", "about:blank"}}, run);
  if (!nav) return core::Fail(nav.error());
  // The protocol reports a failed navigation inside an otherwise successful reply, so checking the
  // call alone would miss it.
  if (const std::string err = nav->value("errorText", ""); !err.empty()) {
    return core::Fail("page load error " + err);
  }
  if (auto r = tab.WaitEvent("Page.loadEventFired", run); !r) return core::Fail(r.error());

  auto tree = tab.Call("Page.getFrameTree", core::Json::object(), run);
  if (!tree) return core::Fail(core::Wrap(tree.error(), "get frame tree failed"));
  // Each level is checked to be an object before it is read; a reply of another shape leaves the
  // id empty and ends in the error below.
  std::string frame_id;
  if (auto ft = tree->find("frameTree"); ft != tree->end() && ft->is_object()) {
    if (auto fr = ft->find("frame"); fr != ft->end() && fr->is_object()) frame_id = fr->value("id", "");
  }
  if (frame_id.empty()) return core::Fail("get frame tree failed: no main frame");
  if (auto r = tab.Call("Page.setDocumentContent", {{"frameId", frame_id}, {"html", html}}, run); !r) {
    return core::Fail(r.error());
  }
  return {};
}

namespace {

// Steps of one print in the browser's tab, all under the run's time-out.
core::Result<std::string> printInTab(devtools::Tab& tab, std::string_view html, const core::Context& run) {
  if (auto st = loadHTMLInTab(tab, html, run); !st) return core::Fail(st.error());
  // Repeats until the script reports a body. The loop has no count of its own; the run's deadline
  // ends it, either in the call or in the wait.
  for (;;) {
    // Returning by value puts the plain boolean into the reply, where it is read as result.value.
    auto r = tab.Call("Runtime.evaluate", {{"expression", "document.body !== null"}, {"returnByValue", true}}, run);
    if (!r) return core::Fail(r.error());
    auto value = r->find("result");
    if (value != r->end() && value->is_object() && value->value("value", false)) break;
    if (run.WaitFor(kBodyPoll)) return core::Fail(contextError(run));
  }
  // Images and fonts get a moment to settle.
  if (run.WaitFor(kSettleTime)) return core::Fail(contextError(run));

  // Lengths are in inches, and 8.27 by 11.69 is A4. The style sheet's @page size takes precedence
  // over the paper size given here. Backgrounds are off by default in printing, and without them
  // code blocks and table heads would lose their shading.
  core::Json settings{{"printBackground", true},   {"preferCSSPageSize", true}, {"paperWidth", 8.27},
                      {"paperHeight", 11.69},      {"marginTop", 0.5},          {"marginBottom", 0.6},
                      {"marginLeft", 0.45},        {"marginRight", 0.45},       {"displayHeaderFooter", false},
                      {"landscape", false}};
  auto printed = tab.Call("Page.printToPDF", std::move(settings), run);
  if (!printed) return core::Fail(core::Wrap(printed.error(), "print pdf failed"));
  // The protocol carries the PDF as base64 text. Damaged text becomes an error here instead of a
  // broken file for the client.
  auto pdf = core::Base64DecodeStrict(printed->value("data", ""));
  if (!pdf) return core::Fail(core::Wrap(pdf.error(), "print pdf failed"));
  return std::move(*pdf);
}

}  // namespace

// Takes off all trailing slashes because the page builder adds exactly one: a base ending in two
// slashes loses both and gets one back. Anything but an http or https address, blank text
// included, gives an empty string, which means no base element.
std::string normalizeExportBaseURL(std::string_view url) {
  std::string_view s = core::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return {};
}

// The title and the base address are escaped here, but the body goes in as it is, so the caller
// must pass finished HTML and not raw text.
std::string buildPrintableHTMLDoc(std::string_view title, std::string_view body_html, std::string_view base_url) {
  const std::string t = core::escapeHTML(title);
  std::string base;
  // The closing slash matters: without it, relative addresses would resolve against the parent of
  // the last path segment.
  if (!base_url.empty()) base = "<base href=\"" + core::escapeHTML(base_url) + "/\">";
  std::string out;
  // Room for the two large parts plus the fixed markup, to spare repeated growth while appending;
  // a long title merely makes the string grow.
  out.reserve(body_html.size() + kStyleSheet.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>" + t + "</title>\n";
  out += base + "\n";
  out += "<style>\n";
  out += kStyleSheet;
  out += "\n</style>\n</head>\n<body>\n<div class=\"print-shell\">\n<header class=\"print-header\">\n";
  out += "<h1 class=\"print-title\">" + t + "</h1>\n</header>\n<main class=\"print-content\">\n";
  out += body_html;
  out += "</main>\n</div>\n</body>\n</html>\n";
  return out;
}

namespace {

// The common path of both exports, which differ only in the image rewrite: the HTML export passes
// none, the PDF export passes the inliner. Errors from reading the document are passed on
// unchanged, so their text reaches the client.
core::Result<PrintablePage> printablePage(std::string_view doc_id, bool preserve_id, std::string_view base_url,
                                          const markdown::ImageAddressRewrite& image_address) {
  auto exported = ExportDocToMarkdown(doc_id, preserve_id);
  if (!exported) return core::Fail(exported.error());
  const std::string title = trimmed(exported->title);
  auto html = markdown::RenderMarkdownHTML(exported->markdown, image_address);
  if (!html) return core::Fail(core::Wrap(html.error(), "render markdown html failed"));
  PrintablePage page;
  // The fallback applies to a title of nothing but spaces as well, since the title was trimmed
  // first. It reaches the page heading, the file name and the title headers alike.
  page.title = title.empty() ? "Untitled" : title;
  page.html = buildPrintableHTMLDoc(page.title, *html, normalizeExportBaseURL(base_url));
  return page;
}

}  // namespace

// An empty optional means that the address is not replaced: it names no workspace asset, is of
// another type, cannot be read or does not fit. The budget is shared by the images of a page and
// shrinks only when one is embedded.
std::optional<std::string> inlineWorkspaceImage(std::string_view address, uint64_t& budget) {
  const std::string name = filesys::pdfGlobalAssetFilenameFromURL(address);
  if (name.empty() || filesys::IsAssetManifestFileName(name)) return std::nullopt;
  // The name comes from the document's text, so it is joined with a check instead of being
  // appended to the directory.
  auto path = core::CheckedJoin(filesys::AssetsDir(), {name});
  if (!path) return std::nullopt;
  const std::string type = http::ContentTypeByExtension(name);
  // The image types the page renderer keeps in a data address; others stay as they are.
  if (type != "image/png" && type != "image/jpeg" && type != "image/gif" && type != "image/webp") {
    return std::nullopt;
  }
  std::error_code ec;
  // Asking for the size first keeps a file that is too large from being read into memory at all.
  const auto size = fs::file_size(*path, ec);
  if (ec || size > budget) return std::nullopt;
  auto bytes = filesys::ReadFileBytes(*path);
  // Checked again on the bytes read, because the file may have grown since. The budget is
  // unsigned, and subtracting more than is left would wrap around to a huge value.
  if (!bytes || bytes->size() > budget) return std::nullopt;
  // Counts file bytes, not the base64 text, which is about a third longer. With 96 MiB to spend, a
  // 60 MiB image leaves 36, a following one of 40 is refused, and a later one of 30 still fits.
  budget -= bytes->size();
  return "data:" + type + ";base64," + core::Base64Encode(*bytes);
}

// Without an image rewrite the page keeps the addresses the renderer produced.
core::Result<PrintablePage> ExportPrintableHTML(std::string_view doc_id, bool preserve_id, std::string_view base_url) {
  return printablePage(doc_id, preserve_id, base_url, {});
}

core::Result<PrintedPDF> ExportDocToPDF(const core::Context& ctx, std::string_view doc_id, bool preserve_id,
                                        std::string_view base_url) {
  // One budget for each export; the rewrite holds it by reference, so images draw on it in the
  // order in which they are rendered.
  uint64_t budget = kMaxInlinedImageBytes;
  auto page = printablePage(doc_id, preserve_id, base_url,
                            [&budget](std::string_view address) { return inlineWorkspaceImage(address, budget); });
  if (!page) return core::Fail(page.error());
  auto pdf = renderPrintableHTMLToPDF(ctx, page->html);
  if (!pdf) return core::Fail(pdf.error());
  return PrintedPDF{std::move(*pdf), std::move(page->title)};
}

// Gathers candidates in order of preference and returns the first that is an existing file: the
// two environment variables, then the names found in PATH, then the usual Windows install folders.
// An explicit setting therefore wins, but one that points nowhere is passed over instead of
// failing the export.
std::string resolveBrowserExecutablePath() {
  std::vector<std::string> candidates{envTrimmed("CHROME_PATH"), envTrimmed("EDGE_PATH")};
  for (const char* name : {"msedge.exe", "msedge", "chrome.exe", "chrome", "chromium.exe", "chromium"}) {
    if (auto p = core::LookPath(name)) candidates.push_back(p->string());
  }
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  // Adds nothing when the variable is unset or empty; otherwise the result would be a relative
  // path below the working directory.
  auto under = [&](const char* var, const fs::path& rel) {
    const char* v = std::getenv(var);
    if (v && *v) candidates.push_back((fs::path(v) / rel).string());
  };
  under("LOCALAPPDATA", chrome);
  under("LOCALAPPDATA", edge);
  under("ProgramFiles", chrome);
  under("ProgramFiles(x86)", chrome);
  under("ProgramFiles", edge);
  under("ProgramFiles(x86)", edge);
  // Existence is tested only here, for all candidates alike, so the steps above may add blanks and
  // guesses freely.
  for (const std::string& c : candidates) {
    const std::string t = trimmed(c);
    if (!t.empty() && isFileNotDirectory(t)) return t;
  }
  return {};
}

// Switches are written without leading dashes, with a value after an equals sign where they take
// one. Some stand in both groups; each repeat has the same value, so it changes nothing. When
// altering such a switch, change both places.
std::vector<std::string> printBrowserSwitches() {
  return {
      // The customary automation set.
      "no-first-run", "no-default-browser-check", "headless", "hide-scrollbars", "mute-audio",
      "disable-background-networking", "enable-features=NetworkService,NetworkServiceInProcess",
      "disable-background-timer-throttling", "disable-backgrounding-occluded-windows", "disable-breakpad",
      "disable-client-side-phishing-detection", "disable-default-apps", "disable-dev-shm-usage",
      "disable-extensions",
      // The browser's private-network protection stays on: the notes it prints are outside
      // input, and an image address in one must not reach a loopback or LAN service. The
      // workspace's own images are put into the page instead (inlineWorkspaceImage).
      "disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "disable-hang-monitor", "disable-ipc-flooding-protection", "disable-popup-blocking",
      "disable-prompt-on-repost", "disable-renderer-backgrounding", "disable-sync",
      "force-color-profile=srgb", "metrics-recording-only", "safebrowsing-disable-auto-update",
      "enable-automation", "password-store=basic", "use-mock-keychain",
      // Printing's own, on top.
      "headless", "disable-gpu", "hide-scrollbars", "disable-dev-shm-usage", "font-render-hinting=medium",
      "force-color-profile=srgb", "no-first-run", "no-default-browser-check"};
}

// The output parameter tells whether the search succeeded. If it did not, a default name is still
// returned, so that the launch is attempted and its failure can be explained by browserJobError.
std::string browserLaunchExecutable(bool& found) {
  std::string exe = resolveBrowserExecutablePath();
  found = !exe.empty();
  // A result without a forward slash is looked up in PATH to get a full path; if that finds
  // nothing, the result stays as it was.
  if (found && exe.find('/') == std::string::npos) {
    if (auto p = core::LookPath(exe)) exe = p->string();
  }
  if (!found) exe = devtools::DefaultBrowserExecutable();
  return exe;
}

// Adds the hint about a missing browser only when the search had failed, since a launch error
// alone seldom tells the user that. The cause is passed along with the new text.
core::Error browserJobError(std::string_view what, const core::Error& cause, bool found) {
  std::string text = std::string(what) + ": " + cause.message;
  if (!found) text += "; browser not found in PATH or common install locations";
  return core::WrapWithText(cause, std::move(text));
}

core::Result<std::string> renderPrintableHTMLToPDF(const core::Context& ctx, std::string_view html) {
  bool found = false;
  const std::string exe = browserLaunchExecutable(found);
  // Gives the failures of all steps below the same prefix and, where it applies, the missing
  // browser hint.
  auto fail = [&](const core::Error& cause) {
    return core::Fail(browserJobError("render printable html failed", cause, found));
  };

  // Derived from the caller's context, so the work stops at whichever comes first, the caller's
  // end or the print time-out.
  const core::Context run = ctx.WithTimeout(kPrintTimeout);
  // Declared before the tab on purpose: locals are destroyed in reverse order, so the tab goes
  // while the browser is still leased.
  auto lease = printBrowser().Acquire({exe, printBrowserSwitches()}, run);
  if (!lease) return fail(lease.error());
  auto tab = devtools::Tab::Open(lease->Get(), run);
  if (!tab) return fail(tab.error());
  auto pdf = printInTab(**tab, html, run);
  if (!pdf) return fail(pdf.error());
  return pdf;
}

// One instance serves all prints in the process. It is created on first use, and the language
// makes that initialisation happen once even when requests arrive together.
devtools::SharedBrowser& printBrowser() {
  // Outlives request threads still running at exit; process stop ends the browser.
  static auto* browser = new devtools::SharedBrowser(kPrintBrowserIdle);
  return *browser;
}

// Returns the name without an extension, which the handler adds. If sanitising leaves "notes.md"
// as it is, the result is "notes".
std::string exportPDFFileName(std::string_view display_title) {
  std::string name = filesys::sanitizeAssetUploadName(trimmed(display_title));
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  // Only a dot after the last separator begins an extension; one in a folder part is left alone. A
  // name that is nothing but an extension ends up empty and becomes "document".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) name.resize(dot);
  return name.empty() ? "document" : name;
}

void handleExportStatic(http::Context& c) {
  // Never a base address and never ids, whatever the client asks.
  auto page = ExportPrintableHTML(c.req.Param("id"), false, "");
  if (!page) {
    c.JSON(404, http::ErrorBody(page.error().message));
    return;
  }
  c.String(200, "text/html; charset=utf-8", page->html);
}

void handleExportPDF(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  BodyReader in{*body, {}};
  const std::string doc_id = trimmed(in.Text("docId"));
  const bool preserve_id = in.Flag("preserveId");
  if (!in.error.empty()) {
    c.JSON(400, http::ErrorBody(in.error));
    return;
  }
  // Unlike the Markdown export, a missing id does not stand for all documents; a PDF is made of a
  // single one.
  if (doc_id.empty()) {
    c.JSON(400, http::ErrorBody("docId is required"));
    return;
  }
  auto printed = ExportDocToPDF(c.ctx, doc_id, preserve_id, listenerBaseURL(c.req));
  if (!printed) {
    c.JSON(500, http::ErrorBody(printed.error().message));
    return;
  }
  auto& h = c.w.Header();
  // With inline the browser shows the PDF in its viewer, and the file name serves when the user
  // saves it.
  h.Set("Content-Disposition", "inline; filename=\"" + exportPDFFileName(printed->title) + ".pdf\"");
  h.Set("X-Export-Title", printed->title);
  // Base64 is plain ASCII, so a title in any script can travel in a header this way and be decoded
  // exactly by the client.
  h.Set("X-Export-Title-Base64", core::Base64Encode(printed->title));
  c.String(200, "application/pdf", printed->pdf);
}

}  // namespace tarnwick::api
