/*
 * Serves the dated copies of a document by passing the route's id and date to the filesys history
 * calls. Listing loads the full history and cuts one page out of it, with the total sent along so
 * that a client knows when to stop. Failures become status codes here, and no handler keeps state
 * between requests.
 */
#include "api/documents/history.h"

#include <algorithm>
#include <charconv>

#include "core/revision.h"
#include "filesys/document_history.h"

namespace tarnwick::api {

namespace {

// A decimal integer, or `fallback` when the text is not one.
int64_t parseIntOr(const std::string& text, int64_t fallback) {
  // The entire text has to be a number: "12x" stops short of the end, and a value too large for 64
  // bits sets ec, so both give the fallback.
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return fallback;
  return v;
}

}  // namespace

void handleListHistory(http::Context& c) {
  auto items = filesys::ListHistory(c.req.Param("id"));
  int64_t limit = parseIntOr(c.req.Query("limit"), 50);
  if (limit < 1) limit = 50;
  int64_t offset = parseIntOr(c.req.Query("offset"), 0);
  if (offset < 0) offset = 0;
  const int64_t total = static_cast<int64_t>(items.size());
  // An offset past the end gives an empty page, not an error. With 50 items, offset 45 and limit
  // 20, start is 45 and only 5 items remain, so stop is 50.
  const int64_t start = std::min(offset, total);
  // limit has no upper bound: keep offset + limit from overflowing.
  const int64_t stop = limit > total - start ? total : start + limit;
  core::Json page = core::Json::array();
  for (int64_t i = start; i < stop; ++i) page.push_back(filesys::DocumentHistoryItemToJSON(items[i]));
  core::OrderedJson body;
  body["ok"] = true;
  body["history"] = std::move(page);
  body["total"] = total;
  c.JSON(200, body);
}

void handleReadHistory(http::Context& c) {
  auto doc = filesys::ReadHistory(c.req.Param("id"), c.req.Param("date"));
  if (!doc) {
    c.JSON(404, http::ErrorBody("history not found"));
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, body);
}

void handleDeleteHistory(http::Context& c) {
  if (auto st = filesys::DeleteHistory(c.req.Param("id"), c.req.Param("date")); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

void handleRestoreHistory(http::Context& c) {
  auto doc = filesys::RestoreHistory(c.req.Param("id"), c.req.Param("date"));
  if (!doc) {
    // A revision overflow is answered with 400, other restore failures with 500.
    c.JSON(doc.error().Has(core::kRevisionOverflow) ? 400 : 500, http::ErrorBody(doc.error().message));
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, body);
}

}  // namespace tarnwick::api
