/*
 * Answers HTTP requests about one PDF by asking the engine during the request and wrapping its
 * result as JSON. A handler first turns the request into a PDF resource and then, where it needs
 * one, into a page number. A helper that comes back with nothing has already written the reply, so
 * the caller must return at once and write no second one. Engine failures leave through one
 * function, which picks the status.
 */
#include "api/pdf/pdfium_routes.h"

#include <charconv>
#include <limits>

#include "api/outline/pdf_outline_cache.h"
#include "api/resources/resource_file_repair.h"
#include "api/resources/resources.h"
#include "api/shell/routes.h"
#include "filesys/resource_files.h"
#include "pdfindex/page_text_index.h"
#include "pdfium/records.h"
#include "pdfium/service.h"

namespace tarnwick::api {

std::optional<index::Resource> getPDFResourceOrFail(http::Context& c) {
  auto row = getResourceOrFail(c);
  if (!row) return std::nullopt;
  // The kind is checked before the file, so a resource of another kind gets 400 even if its file
  // is missing as well.
  if (row->Kind != "pdf") {
    c.JSON(400, http::ErrorBody("resource is not a PDF"));
    return std::nullopt;
  }
  if (!ensureResourceFileAvailable(c.ctx, &*row)) {
    respondResourceFileMissing(c, "PDF 原文件缺失，无法打开");
    return std::nullopt;
  }
  return row;
}

void respondPDFRenderError(http::Context& c, const core::Error& err) {
  // The size-limit error is recognised by the detail attached to it, not by its text, and keeps
  // its own code and byte counts in the reply.
  if (const auto* m = core::FindDetail<pdfium::MemoryLimitError>(err)) {
    core::OrderedJson body;
    body["ok"] = false;
    body["code"] = m->Code;
    body["error"] = m->Message;
    body["limitBytes"] = m->LimitBytes;
    body["actualBytes"] = m->ActualBytes;
    c.JSON(413, body);
    return;
  }
  c.JSON(500, http::ErrorBody(err.text()));
}

std::optional<int64_t> parsePositiveInt(std::string_view text) {
  std::string_view digits = text;
  // The sign is set aside only to check that a digit follows. This also turns away empty text
  // before text.front() is read below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t v = 0;
  // from_chars takes a minus but no plus, so a leading plus is stepped over: "+12" gives 12. "-3"
  // parses and then fails the range check, "12a" stops short of the end, and a number beyond 64
  // bits sets ec.
  auto [end, ec] = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

std::optional<int> pdfPageNumberOr400(http::Context& c) {
  const auto page = parsePositiveInt(c.req.Param("pageNumber"));
  // Held to the int range before the cast, so 3000000000 gets a 400 instead of turning into
  // another page.
  if (!page || *page > std::numeric_limits<int>::max()) {
    c.JSON(400, http::ErrorBody("invalid pageNumber"));
    return std::nullopt;
  }
  return static_cast<int>(*page);
}

int positiveQueryInt(const http::Request& req, std::string_view name) {
  const auto v = parsePositiveInt(req.Query(name));
  // A bad value is no error here: "0", "abc" and 3000000000 all give 0, and the caller cannot tell
  // them apart.
  return v && *v <= std::numeric_limits<int>::max() ? static_cast<int>(*v) : 0;
}

int positiveQueryInt(http::Context& c, std::string_view name) { return positiveQueryInt(c.req, name); }

std::optional<PDFTarget> resolvePDF(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return std::nullopt;
  // The path is worked out while res is still whole, because the next line moves it away.
  std::filesystem::path file = filesys::GetResourcePath(res->Kind, res->FileName);
  return PDFTarget{std::move(*res), std::move(file)};
}

namespace {

core::OrderedJson documentReply(const pdfium::DocumentInfo& info) {
  core::OrderedJson body;
  body["ok"] = true;
  body["document"] = pdfium::ToJSON(info);
  return body;
}

}  // namespace

void handlePDFDocumentInfo(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  const auto file = filesys::GetResourcePath(res->Kind, res->FileName);
  auto& engine = *Services().engine;
  const auto outline = c.req.QueryOpt("outline");
  // Only the exact values "false" and "0" choose the fast call. An absent parameter or "False"
  // takes the full one, which also refreshes the outline cache.
  if (outline && (*outline == "false" || *outline == "0")) {
    auto info = engine.GetDocumentInfoFast(res->ID, file);
    if (!info) return respondPDFRenderError(c, info.error());
    return c.JSON(200, documentReply(*info));
  }
  auto info = engine.GetDocumentInfo(res->ID, file);
  if (!info) return respondPDFRenderError(c, info.error());
  (void)persistPDFOutlineCacheForDocument(c.ctx, &*info, *res);  // a failed refresh fails nothing
  c.JSON(200, documentReply(*info));
}

void handlePDFDocumentRelease(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  // Nothing is read back from the call, so "ok" says only that the release was asked for.
  Services().engine->ReleaseDocument(res->ID, filesys::GetResourcePath(res->Kind, res->FileName));
  core::OrderedJson body;
  body["ok"] = true;
  c.JSON(200, body);
}

void handlePDFPageAnalysis(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  // Checked after the resource, so an unknown id is reported ahead of a bad page number.
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  auto analysis = Services().engine->AnalyzePage(res->ID, filesys::GetResourcePath(res->Kind, res->FileName), *page);
  if (!analysis) return respondPDFRenderError(c, analysis.error());
  core::OrderedJson body;
  body["ok"] = true;
  body["analysis"] = pdfium::ToJSON(*analysis);
  c.JSON(200, body);
}

void handlePDFRuntimePageTextIndex(http::Context& c) {
  auto res = getPDFResourceOrFail(c);
  if (!res) return;
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  auto text = Services().engine->GetPageText(res->ID, filesys::GetResourcePath(res->Kind, res->FileName), *page,
                                             positiveQueryInt(c, "width"));
  if (!text) return respondPDFRenderError(c, text.error());
  auto [index, status] = pdfindex::RuntimePageTextIndexFromPageText(*page, &*text, 0, 0);
  // No index cache is involved: the Meta says only what every index shares.
  pdfindex::Meta meta;
  meta.IndexVersion = pdfindex::kIndexVersion;
  meta.DPI = pdfindex::kIndexDPI;
  meta.CoordSystem = pdfindex::kCoordSystem;
  // Taken from the status, so both parts of the reply carry the same time.
  meta.UpdatedAt = status.UpdatedAt;
  core::OrderedJson body;
  body["ok"] = true;
  body["meta"] = pdfindex::ToJSON(meta);
  body["status"] = pdfindex::ToJSON(status);
  body["textIndex"] = pdfindex::ToJSON(index);
  c.JSON(200, body);
}

}  // namespace tarnwick::api
