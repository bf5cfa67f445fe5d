#include "api/trash/trash.h"

#include <charconv>
#include <limits>

#include "core/unicode.h"
#include "trash/check.h"
#include "trash/list_item.h"
#include "trash/store.h"

namespace tarnwick::api {

namespace {

// A decimal integer after trimming; text that is no number is 0, a number beyond the
// range saturates.
int64_t queryInt(std::string_view raw) {
  std::string_view s = core::TrimSpace(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || v > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

core::OrderedJson rawJSON(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = core::ParseOrderedJSON(text);
  return j ? std::move(*j) : core::OrderedJson(nullptr);
}

}  // namespace

void handleTrashList(http::Context& c) {
  auto page = trash::ListTrashIndex(c.req.Query("kind"), c.req.Query("q"), c.req.Query("sort"),
                                    c.req.Query("direction"), queryInt(c.req.Query("offset")),
                                    queryInt(c.req.Query("limit")));
  if (!page) {
    c.JSON(500, http::ErrorBody(page.error().message));
    return;
  }
  core::OrderedJson items = core::OrderedJson::array();
  for (const trash::TrashIndexItem& item : page->Items) items.push_back(ToJSON(trash::trashItemFromIndex(item)));
  core::OrderedJson counts = core::OrderedJson::object();
  for (const auto& [kind, n] : page->Counts) counts[kind] = n;
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["items"] = std::move(items);
  body["counts"] = std::move(counts);
  body["total"] = page->Total;
  body["offset"] = page->Offset;
  body["limit"] = page->Limit;
  c.JSON(200, body);
}

void handleTrashDetail(http::Context& c) {
  auto entry = trash::GetTrashEntry(c.req.Param("id"));
  if (!entry) {
    if (entry.error().Has(core::kNotExist)) {
      c.JSON(404, http::ErrorBody("trash entry not found"));
    } else {
      c.JSON(500, http::ErrorBody(entry.error().message));
    }
    return;
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["item"] = ToJSON(trash::trashItemFromEntry(*entry));
  body["snapshot"] = rawJSON(entry->Snapshot);
  c.JSON(200, body);
}

void handleTrashCheck(http::Context& c) {
  // A body that does not bind is no repair.
  bool fix = false;
  if (auto body = c.BindJSON(); body && body->is_object()) {
    if (const core::Json* v = trash::findKeyFold(*body, "fix"); v != nullptr && v->is_boolean()) fix = v->get<bool>();
  }
  trash::TrashCheckResult r = trash::CheckAndRepairTrash(fix);
  core::OrderedJson report = trash::TrashCheckReportJSON(r.OK, r.Issues);
  core::OrderedJson body = core::OrderedJson::object();
  if (r.Err) {
    body["ok"] = false;
    body["error"] = r.Err->message;
    body["report"] = std::move(report);
    c.JSON(500, body);
    return;
  }
  body["ok"] = true;
  body["report"] = std::move(report);
  c.JSON(200, body);
}

}  // namespace tarnwick::api
