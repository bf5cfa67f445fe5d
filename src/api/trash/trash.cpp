/*
 * Answers the trash's HTTP routes: list, detail, restore plan, restore, permanent delete and
 * consistency check. The handlers turn the request into arguments for the trash module and its
 * result into a JSON reply; the work on the entries is done there. Plan, restore and delete share
 * bindEntries, which reads the body's ids, loads their entries and, on failure, sends the reply
 * itself, so a handler that gets nothing back must simply return.
 */
#include "api/trash/trash.h"

#include <charconv>
#include <limits>

#include "api/shell/workspace_events.h"
#include "core/unicode.h"
#include "trash/check.h"
#include "trash/list_item.h"
#include "trash/restore.h"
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
  // A lone sign ends here as 0. A second sign or an inner space, as in "+-5" or "- 5", fails the
  // digit test below and is 0 too.
  if (s.empty()) return 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The magnitude is parsed unsigned and compared with the largest int64, 9223372036854775807.
  // "-9223372036854775808" is one above that, so it takes this branch and returns the minimum,
  // which is its exact value; the negation below therefore cannot overflow.
  if (ec == std::errc::result_out_of_range || v > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Parses stored text so that it can be embedded as JSON instead of as a quoted string. Empty text
// and text that does not parse both become null, so one bad snapshot does not fail the reply.
core::OrderedJson rawJSON(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = core::ParseOrderedJSON(text);
  return j ? std::move(*j) : core::OrderedJson(nullptr);
}

// The "ids" of a body, each a string; anything else fails as the JSON reader would.
core::Result<std::vector<std::string>> bodyIDs(const core::Json& body) {
  std::vector<std::string> ids;
  if (!body.is_object()) return core::Fail("request body must be a JSON object", std::string(core::kInvalid));
  const core::Json* list = trash::findKeyFold(body, "ids");
  // A missing or null list is an empty list and no error; a single element that is not a string
  // rejects the whole body.
  if (list == nullptr || list->is_null()) return ids;
  if (!list->is_array()) return core::Fail("ids: expected a list of strings", std::string(core::kInvalid));
  for (const core::Json& id : *list) {
    if (!id.is_string()) return core::Fail("ids: expected a list of strings", std::string(core::kInvalid));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The body's ids and their entries, or the reply already sent (400 or 500).
struct boundEntries {
  std::vector<std::string> ids;
  std::vector<trash::TrashEntry> entries;
  // Kept for the further keys a restore reads after the ids.
  core::Json body;
};
// Nothing returned means the reply has gone out; sending another would answer the request twice. A
// malformed body or id list is the client's error (400), a failed lookup the server's (500).
std::optional<boundEntries> bindEntries(http::Context& c) {
  auto body = c.BindJSON();
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().message));
    return std::nullopt;
  }
  auto ids = bodyIDs(*body);
  if (!ids) {
    c.JSON(400, http::ErrorBody(ids.error().message));
    return std::nullopt;
  }
  auto entries = trash::GetTrashEntries(*ids);
  if (!entries) {
    c.JSON(500, http::ErrorBody(entries.error().message));
    return std::nullopt;
  }
  return boundEntries{std::move(*ids), std::move(*entries), std::move(*body)};
}

// An object of entry id to a text; any other shape fails.
core::Status bindTextMap(const core::Json& body, std::string_view key,
                         const std::function<void(const std::string&, const core::Json&)>& fn) {
  const core::Json* m = trash::findKeyFold(body, key);
  // An absent or null map is allowed and leaves fn uncalled, so both maps of a restore request are
  // optional.
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) return core::Fail(std::string(key) + ": expected an object", std::string(core::kInvalid));
  for (const auto& [id, v] : m->items()) fn(id, v);
  return {};
}

// Builds the restore's arguments from the body: the ids plus the per-entry answers to tag
// conflicts and the chosen targets for mind-map cards, both keyed by entry id.
core::Result<trash::TrashRestoreRequest> restoreRequest(const core::Json& body, std::vector<std::string> ids) {
  trash::TrashRestoreRequest req;
  req.ids = std::move(ids);
  // The callback returns nothing, so it notes a wrong shape here and the check after the loop
  // turns it into an error. A null value is no error: that entry just gets no answer. The flag is
  // still false when the second map is read, since a true one has already returned.
  bool bad = false;
  auto st = bindTextMap(body, "tagConflicts", [&](const std::string& id, const core::Json& v) {
    if (!v.is_object()) {
      bad = bad || !v.is_null();
      return;
    }
    req.tag_conflicts[id] = {trash::textFold(v, "action"), trash::textFold(v, "name")};
  });
  if (!st) return core::Fail(st.error());
  if (bad) return core::Fail("tagConflicts: expected objects", std::string(core::kInvalid));
  st = bindTextMap(body, "mindmapCardTargets", [&](const std::string& id, const core::Json& v) {
    if (v.is_string()) req.mindmap_card_targets[id] = v.get<std::string>();
    else bad = bad || !v.is_null();
  });
  if (!st) return core::Fail(st.error());
  if (bad) return core::Fail("mindmapCardTargets: expected strings", std::string(core::kInvalid));
  return req;
}

}  // namespace

void handleTrashRestorePlan(http::Context& c) {
  auto bound = bindEntries(c);
  if (!bound) return;
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["plan"] = ToJSON(trash::buildTrashRestorePlan(bound->entries));
  c.JSON(200, body);
}

void handleTrashRestore(http::Context& c) {
  auto bound = bindEntries(c);
  if (!bound) return;
  // The ids are moved out, so bound->ids must not be read after this line; the entries and the
  // body stay usable. The request is checked before the test for empty entries, so malformed maps
  // get a 400 even when no entry matches.
  auto req = restoreRequest(bound->body, std::move(bound->ids));
  if (!req) {
    c.JSON(400, http::ErrorBody(req.error().message));
    return;
  }
  if (bound->entries.empty()) {
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = true;
    c.JSON(200, body);
    return;
  }
  // The trash module decides status and body; workspace events come back through the callback,
  // which passes them to publish.
  trash::TrashReply reply = trash::restoreTrashEntries(
      *req, bound->entries, [](const trash::TrashEvent& ev) { publish(ev.type, ev.resource_id, ev.title); });
  c.JSON(reply.status, reply.body);
}

void handleTrashDelete(http::Context& c) {
  auto bound = bindEntries(c);
  if (!bound) return;
  // The requested ids go along with the entries found, so the purge also learns of ids that have
  // no entry.
  trash::TrashReply reply = trash::purgeTrashEntries(bound->ids, bound->entries);
  c.JSON(reply.status, reply.body);
}

void handleTrashList(http::Context& c) {
  // Missing numbers reach the index as 0 and negative ones unchanged. The reply gives the offset
  // and limit of the page the index returned, not the query's text.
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
    // Only a not-exist error becomes a 404 with a fixed text; any other is a 500 with its own
    // message.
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
    // Repair needs a real JSON true: "fix": "true" or 1 leaves fix false, and the call only
    // checks.
    if (const core::Json* v = trash::findKeyFold(*body, "fix"); v != nullptr && v->is_boolean()) fix = v->get<bool>();
  }
  trash::TrashCheckResult r = trash::CheckAndRepairTrash(fix);
  core::OrderedJson report = trash::TrashCheckReportJSON(r.OK, r.Issues);
  core::OrderedJson body = core::OrderedJson::object();
  // A check that failed still sends its report beside the error, so the issues found are not lost
  // with the 500.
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
