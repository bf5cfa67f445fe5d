/*
 * Serves notes and their stored revisions over HTTP: handlers take an id and sometimes a JSON
 * body, call the filesys layer and answer JSON. Save and restore hold a write lock from the
 * comparison of the caller's baseRevision with the current revision until the write is done; a
 * mismatch is answered 409 by refuseRevision. The filesys layer hands revisions over as text,
 * which becomes an integer here, with 0 for text that is not a number. Failures leave as an error
 * body with a 4xx or 500 status, and a handler returns as soon as it has written one.
 */
#include "api/history/resource_history.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/revision.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_gc.h"
#include "filesys/history/resource_history_restore.h"

namespace tarnwick::api {

namespace {

// The whole text has to be the number. "12" gives 12 and "-3" gives -3, while "12a" stops before
// the end and yields nothing, as do an empty text, a leading blank or plus sign, and a value
// beyond 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Text that does not parse counts as revision 0, so a caller that sends baseRevision 0 matches a
// resource whose revision reads as empty.
int64_t revisionNumber(const std::string& text) { return parseDecimal(text).value_or(0); }

int64_t currentRevision(std::string_view type, std::string_view id) {
  return revisionNumber(filesys::CurrentResourceRevision(type, id));
}
int64_t historyRevision(std::string_view type, std::string_view id) {
  return revisionNumber(filesys::CurrentResourceHistoryRevision(type, id));
}

// The type comes from the id alone; an id for which the lookup names no type is handled as a note.
std::string historyType(std::string_view id) {
  std::string type = filesys::ResourceTypeAndPathForHistory(id).first;
  return type.empty() ? "note" : type;
}

// The typed fields of a request body; a field of the wrong type is a binding error.
core::Result<std::string> stringField(const core::Json& body, const char* key) {
  auto it = body.find(key);
  // An absent field and a null one both read as an empty string. Callers treat that as "not
  // given": a save then falls back to the path's id and to the type "note".
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(std::string("invalid value for \"") + key + "\": expected string");
  return it->get<std::string>();
}
core::Result<std::optional<int64_t>> intField(const core::Json& body, const char* key) {
  auto it = body.find(key);
  // Absent is an empty optional and no error, so that refuseRevision can tell a missing
  // baseRevision from one that differs.
  if (it == body.end() || it->is_null()) return std::optional<int64_t>();
  if (it->is_number_integer()) return std::optional<int64_t>(it->get<int64_t>());
  if (it->is_number_unsigned() && it->get<uint64_t>() <= INT64_MAX) {
    return std::optional<int64_t>(static_cast<int64_t>(it->get<uint64_t>()));
  }
  // Quoted digits such as "7" and fractions such as 1.5 end here; nothing is converted or rounded.
  return core::Fail(std::string("invalid value for \"") + key + "\": expected integer");
}

// The 409 of the base-revision check, or nothing when the base matches.
bool refuseRevision(http::Context& c, const std::optional<int64_t>& base, int64_t current) {
  // True means the 409 is already written and the caller must return at once. With base 4 and
  // current 5 the client gets "resource revision conflict" and currentRevision 5, from which it
  // can reload; without a base it gets the same status and number under the other message.
  if (base && *base == current) return false;
  core::OrderedJson body = http::ErrorBody(base ? "resource revision conflict" : "baseRevision is required");
  body["conflict"] = true;
  body["currentRevision"] = current;
  c.JSON(409, body);
  return true;
}

// Stored JSON goes out embedded as a value, not as a string.
core::OrderedJson embedded(const std::string& content) {
  // Content that does not parse is sent as null, and the answer around it still succeeds.
  auto value = core::ParseOrderedJSON(content);
  return value ? std::move(*value) : core::OrderedJson();
}

void errorByNotFound(http::Context& c, const core::Error& err) {
  // Not found is tested first, then a revision overflow, which is answered as a bad request; any
  // other failure is a 500.
  const int status = filesys::IsHistoryNotFound(err)           ? 404
                     : err.Has(core::kRevisionOverflow) ? 400
                                                                : 500;
  c.JSON(status, http::ErrorBody(err.message));
}

}  // namespace

void handleGetResource(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto doc = filesys::ReadDocument(id);
  // Listed even for a missing document: the listing may flush or rebuild the index.
  auto list = filesys::ListResourceHistory(id);
  // A listing that fails or is empty gives 0 and does not fail the read; otherwise the number is
  // that of the first entry listed.
  const int64_t history_revision = list && !list->empty() ? list->front().HistoryRevision : 0;
  if (!doc) {
    c.JSON(404, http::ErrorBody("resource not found"));
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = id;
  body["resourceType"] = "note";
  body["currentRevision"] = currentRevision("note", id);
  body["historyRevision"] = history_revision;
  body["content"] = model::BlockToJSON(*doc);
  c.JSON(200, body);
}

// The first check to fail decides the answer, in this order: field types, resource id, base
// revision, resource type, content, reserved id, and last the revision raise and the write. A
// stale base is therefore reported even when the content is bad too.
void handleSaveResource(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto req = c.BindJSONObject();
  std::string resource_id, resource_type;
  std::optional<int64_t> base;
  std::optional<core::Status> bad;
  if (req) {
    auto rid = stringField(*req, "resourceId");
    auto rtype = stringField(*req, "resourceType");
    auto b = intField(*req, "baseRevision");
    auto reason = stringField(*req, "reason");
    // Keeps only the first error, in the order resourceId, resourceType, baseRevision, reason, so
    // a body with several wrong fields gets a predictable message.
    for (const core::Error* e : {rid ? nullptr : &rid.error(), rtype ? nullptr : &rtype.error(),
                                 b ? nullptr : &b.error(), reason ? nullptr : &reason.error()}) {
      if (e && !bad) bad = core::Status(std::unexpected(*e));
    }
    if (!bad) {
      resource_id = *rid;
      resource_type = *rtype;
      base = *b;
    }
  } else {
    bad = core::Status(std::unexpected(req.error()));
  }
  if (bad) {
    c.JSON(400, http::ErrorBody(bad->error().message));
    return;
  }
  // The body may leave its id out, but one that is given has to equal the id in the path.
  if (resource_id.empty()) resource_id = id;
  if (resource_id != id) {
    c.JSON(400, http::ErrorBody("resource id mismatch"));
    return;
  }
  if (resource_type.empty()) resource_type = "note";
  // The content is decoded before the lock is taken (it may be large); its errors are
  // answered only after the revision and type checks, in that order.
  std::optional<model::Block> doc;
  const char* content_error = nullptr;
  auto content = req->find("content");
  // "changes" is looked at only when "content" is absent. A "content" that is present but null is
  // not replaced by it and counts as invalid.
  if (content == req->end()) content = req->find("changes");
  if (content == req->end() || !content->is_object()) {
    content_error = "invalid note content";
  } else {
    core::Json object = *content;
    // The path's id overwrites the one inside the content, so the block that is written belongs to
    // the document that was locked and checked.
    object["id"] = id;
    // A failure to parse the edited object again and a failure to decode it as a block end in the
    // same message.
    auto reparsed = core::ParseJSON(core::EncodeJSON(object));
    auto decoded = reparsed ? model::BlockFromJSON(std::move(*reparsed))
                            : core::Result<model::Block>(std::unexpected(reparsed.error()));
    if (decoded) {
      doc = std::move(*decoded);
    } else {
      content_error = "invalid note document";
    }
  }
  // Held from the base-revision check through the write: two saves from one base must not
  // both pass the check.
  auto lock = filesys::LockDocumentForWrite(id);
  if (refuseRevision(c, base, currentRevision(resource_type, id))) return;
  if (resource_type != "note") {
    c.JSON(400, http::ErrorBody("unsupported resource type"));
    return;
  }
  if (content_error) {
    c.JSON(400, http::ErrorBody(content_error));
    return;
  }
  // A save may create the document; it must not take an id a notebook or a folder of the
  // data directory answers to.
  if (!filesys::ReadDocument(id) && filesys::IsReservedDocumentID(id)) {
    c.JSON(400, http::ErrorBody("document id is reserved"));
    return;
  }
  // Takes the same block that WriteDocument stores below, so it has to run before the write, and
  // with the lock still held.
  if (auto st = filesys::RaiseRevisionForWholeSaveLocked(*doc); !st) {
    c.JSON(400, http::ErrorBody(st.error().message));
    return;
  }
  if (auto st = filesys::WriteDocument(*doc); !st) {
    // A document the store refuses (blocks nested too deep, an unsafe block id) is the
    // client's fault.
    c.JSON(st.error().Has(core::kInvalid) ? 400 : 500, http::ErrorBody(st.error().message));
    return;
  }
  // The write is done, so waiting writers may go on while the answer is put together.
  lock.Unlock();
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = id;
  body["resourceType"] = resource_type;
  body["currentRevision"] = currentRevision("note", id);
  body["historyRevision"] = historyRevision("note", id);
  body["content"] = model::BlockToJSON(*doc);
  c.JSON(200, body);
}

void handleSnapshotResource(http::Context& c) {
  const std::string id = c.req.Param("id");
  std::optional<int64_t> base;
  // Errors in the body are not reported as such: an unreadable body or a baseRevision of the wrong
  // type leaves base empty, and refuseRevision then answers 409 with "baseRevision is required". A
  // missing document is answered 404 before that.
  if (auto req = c.BindJSONObject()) {
    if (auto b = intField(*req, "baseRevision")) base = *b;
  }
  auto doc = filesys::ReadDocument(id);
  if (!doc) {
    c.JSON(404, http::ErrorBody("resource not found"));
    return;
  }
  if (refuseRevision(c, base, currentRevision("note", id))) return;
  auto entry = filesys::SaveResourceSnapshot("note", id, filesys::GetDocumentPath(id).string(),
                                             "manual", model::BlockToJSON(*doc));
  if (!entry) {
    c.JSON(500, http::ErrorBody(entry.error().message));
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  // A snapshot can succeed without yielding an entry; the client then sees null under "entry".
  body["entry"] = *entry ? filesys::ResourceHistoryEntryToJSON(**entry) : core::OrderedJson();
  c.JSON(200, body);
}

void handleListResourceHistory(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto list = filesys::ListResourceHistory(id);
  // Here a failed listing is the answer itself, where handleGetResource only reports revision 0.
  if (!list) {
    c.JSON(500, http::ErrorBody(list.error().message));
    return;
  }
  core::OrderedJson history = core::OrderedJson::array();
  for (const auto& e : *list) history.push_back(filesys::ResourceHistoryEntryToJSON(e));
  core::OrderedJson body;
  body["ok"] = true;
  body["history"] = std::move(history);
  body["total"] = list->size();
  // The history may belong to something other than a note, so the type is looked up before the
  // revision is asked for.
  body["currentRevision"] = currentRevision(historyType(id), id);
  c.JSON(200, body);
}

void handleReadResourceRevision(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto revision = parseDecimal(c.req.Param("revision"));
  // Zero, negative numbers and text that is no number are refused before the store is asked.
  if (!revision || *revision <= 0) {
    c.JSON(400, http::ErrorBody("valid historyRevision is required"));
    return;
  }
  auto read = filesys::ReadResourceRevision(id, *revision);
  if (!read) {
    errorByNotFound(c, read.error());
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = id;
  body["historyRevision"] = *revision;
  body["entry"] = filesys::ResourceHistoryEntryToJSON(read->Entry);
  body["content"] = embedded(read->Content);
  c.JSON(200, body);
}

// Restores one stored revision over the current content and answers the new state. The revision
// comes from the body, or from the query when the body can't be used.
void handleRestoreResource(http::Context& c) {
  const std::string id = c.req.Param("id");
  int64_t revision = 0;
  std::optional<int64_t> base;
  auto req = c.BindJSONObject();
  if (req) {
    auto h = intField(*req, "historyRevision");
    auto r = intField(*req, "revision");
    auto b = intField(*req, "baseRevision");
    if (h && r && b) {
      revision = h->value_or(0);
      // Zero counts as not given: historyRevision 0 with revision 7 restores 7. A negative
      // historyRevision is kept and is refused below.
      if (revision == 0) revision = r->value_or(0);
      base = *b;
    } else {
      // One field of the wrong type discards the whole body, including the fields that were good.
      req = core::Result<core::Json>(std::unexpected(core::MakeError("invalid body")));
    }
  }
  // A body that was read but names no revision does not come here; it is answered 400 even if the
  // query has one.
  if (!req) revision = parseDecimal(c.req.Query("revision")).value_or(0);
  if (revision <= 0) {
    c.JSON(400, http::ErrorBody("historyRevision is required"));
    return;
  }
  const std::string type = historyType(id);
  // Held from the base-revision check through the restore's write (the restore takes the
  // same lock again); other restores and writers of the resource wait for it.
  std::optional<filesys::ResourceWriteLock> lock = filesys::LockResourceForWrite(id);
  if (refuseRevision(c, base, currentRevision(type, id))) return;
  auto restored = filesys::RestoreResourceRevision(id, revision);
  // Released on success and failure alike, before either answer is written.
  lock.reset();
  if (!restored) {
    errorByNotFound(c, restored.error());
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["resourceId"] = id;
  body["currentRevision"] = currentRevision(type, id);
  body["historyRevision"] = historyRevision(type, id);
  body["content"] = embedded(*restored);
  c.JSON(200, body);
}

namespace {

// Both collection routes answer the usage report, or 500 with the failure.
template <class Report>
void replyHistoryStorage(http::Context& c, const core::Result<Report>& report) {
  if (!report) {
    c.JSON(500, http::ErrorBody(report.error().message));
    return;
  }
  core::OrderedJson body;
  body["ok"] = true;
  body["storage"] = filesys::ResourceHistoryStorageToJSON(*report);
  c.JSON(200, body);
}

}  // namespace

// The collection call returns before the reply is begun, so its failure can still become a 500.
void handleResourceHistoryGC(http::Context& c) { replyHistoryStorage(c, filesys::RunResourceHistoryGC()); }

void handleResourceHistoryStorage(http::Context& c) {
  replyHistoryStorage(c, filesys::ResourceHistoryStorageUsage());
}

}  // namespace tarnwick::api
