#include "api/calendar/calendar.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/shell/workspace_events.h"
#include "calendar/pomodoro.h"
#include "calendar/repeat.h"
#include "calendar/store.h"
#include "core/unicode.h"
#include "index/event_bus.h"

namespace tarnwick::api {

namespace {

using calendar::CalendarTask;
using core::Json;
using core::OrderedJson;

constexpr const char* kEntityType = "calendarEvent";

void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

// A reply object written as text: the lists of entries can hold thousands.
class ReplyText {
 public:
  explicit ReplyText(bool ok) { text_ = ok ? "{\"ok\":true" : "{\"ok\":false"; }
  ReplyText& tasks(const char* key, const std::vector<CalendarTask>& list) {
    calendar::AppendCalendarTaskListJSON(this->key(key), list);
    return *this;
  }
  ReplyText& occurrences(const char* key, const calendar::CalendarItems& items) {
    calendar::AppendCalendarOccurrencesJSON(this->key(key), items.LiveTasks, items.Occurrences);
    return *this;
  }
  ReplyText& value(const char* key, const OrderedJson& v) {
    this->key(key) += core::EncodeJSON(v);
    return *this;
  }
  std::string& key(const char* k) {
    text_ += ",\"";
    text_ += k;
    text_ += "\":";
    return text_;
  }
  std::string finish() {
    text_ += '}';
    return std::move(text_);
  }
  void send(http::Context& c, int status) { c.String(status, "application/json; charset=utf-8", finish()); }

 private:
  std::string text_;
};

// Marks the entry dirty for every database and tells open clients; a failed mark is left
// to the next full refresh.
void afterWrite(std::string_view entity_id, std::string_view reason, std::string title) {
  if (!core::TrimSpace(entity_id).empty()) {
    (void)index::MarkDatabaseEntityDirty("", entity_id, kEntityType, reason);
  }
  publish("relation-updated", "calendar", std::move(title));
}

// The request's fields, each of the type it must have; the first misfit is the error.
struct RequestFields {
  const Json& body;
  std::optional<std::string> error;

  const Json* find(const char* key) const {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string text(const char* key) {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return misfit(key, "a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<int64_t> revision(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    auto n = calendar::jsonInt64(*v);
    if (!n) misfit(key, "a 64-bit integer");
    return n;
  }
  void misfit(const char* key, const char* kind) {
    if (!error) error = calendar::jsonFieldError(key, kind).message;
  }
};

// The state a 409 of the whole-state save carries, at the top level and under "state".
void respondStateConflict(http::Context& c, const std::string& message, std::optional<int64_t> conflict_revision) {
  ReplyText reply(false);
  reply.value("code", "calendar_state_conflict").value("error", message);
  auto state = calendar::ListCalendarStateWithRevision();
  if (!state) {
    if (conflict_revision) reply.value("revision", *conflict_revision);
    return reply.send(c, 409);
  }
  std::string tasks, deleted;
  calendar::AppendCalendarTaskListJSON(tasks, state->Tasks);
  calendar::AppendCalendarTaskListJSON(deleted, state->DeletedTasks);
  const std::string revision = std::to_string(state->Revision);
  reply.key("state") += "{\"tasks\":" + tasks + ",\"deletedTasks\":" + deleted + ",\"revision\":" + revision + "}";
  reply.key("revision") += revision;
  reply.key("tasks") += tasks;
  reply.key("deletedTasks") += deleted;
  reply.send(c, 409);
}

// A 409 for a conflicting entry write; false when the failure is no conflict.
bool calendarPatchConflict(http::Context& c, const core::Error& e, const CalendarTask& task, int64_t revision) {
  auto conflict = calendar::conflictRevision(e);
  if (!conflict) return false;
  OrderedJson body = OrderedJson::object();
  body["ok"] = false;
  body["code"] = "calendar_task_conflict";
  body["error"] = e.message;
  body["task"] = calendar::ToJSON(task);
  body["revision"] = revision != 0 ? revision : *conflict;
  c.JSON(409, body);
  return true;
}

using PatchOperation = calendar::CalendarTaskWrite (*)(std::string_view, const Json&, std::string_view,
                                                       std::optional<int64_t>);

void handleCalendarTaskRangeOperation(http::Context& c, PatchOperation op, bool range, const char* reason) {
  const std::string id = c.req.Param("id");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  RequestFields f{*body, {}};
  const std::string operation_id = f.text("operationId");
  const auto base = f.revision("baseRevision");
  Json patch = Json::object();
  if (const Json* p = f.find("patch")) {
    if (p->is_object()) patch = *p;
    else f.misfit("patch", "an object");
  }
  Json scope = nullptr;
  if (auto it = body->find("scope"); it != body->end()) scope = *it;
  if (f.error) return fail(c, 400, *f.error);
  auto result = op(id, patch, operation_id, base);
  if (!result.ok()) {
    if (calendarPatchConflict(c, *result.Error, result.Task, result.Revision)) return;
    return fail(c, 400, result.Error->message);
  }
  afterWrite(result.Task.ID, reason, id);
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["task"] = calendar::ToJSON(result.Task);
  if (range) reply["scope"] = scope;
  reply["revision"] = result.Revision;
  c.JSON(200, reply);
}

// Delete and restore take an optional body: what does not decode is left out.
Json optionalBody(http::Context& c) {
  auto body = c.BindJSON();
  if (!body || !body->is_object()) return Json::object();
  return std::move(*body);
}

std::string optionalText(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> optionalRevision(const Json& body) {
  Json copy = body;
  RequestFields f{copy, {}};
  auto rev = f.revision("baseRevision");
  return f.error ? std::nullopt : rev;
}

void respondEntryOnly(http::Context& c, const calendar::CalendarTaskWrite& result, const std::string& id,
                      const char* reason) {
  if (!result.ok()) {
    CalendarTask only_id;
    only_id.ID = id;
    if (calendarPatchConflict(c, *result.Error, only_id, result.Revision)) return;
    return fail(c, 400, result.Error->message);
  }
  afterWrite(id, reason, id);
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["revision"] = result.Revision;
  c.JSON(200, reply);
}

}  // namespace

std::string CalendarItemsReply(const calendar::CalendarItems& items) {
  OrderedJson sessions = OrderedJson::array();
  for (const auto& s : items.PomodoroSessions) sessions.push_back(calendar::ToJSON(s));
  return ReplyText(true)
      .tasks("manualTasks", items.ManualTasks)
      .tasks("reminderTasks", items.ReminderTasks)
      .tasks("noteActivityItems", items.NoteActivityItems)
      .value("pomodoroSessions", sessions)
      .occurrences("virtualOccurrences", items)
      .tasks("deletedTasks", items.DeletedTasks)
      .value("revision", items.Revision)
      .finish();
}

void handleCalendarTasksGet(http::Context& c) {
  auto state = calendar::ListCalendarStateWithRevision();
  if (!state) return fail(c, 500, state.error().message);
  ReplyText(true)
      .tasks("tasks", state->Tasks)
      .tasks("deletedTasks", state->DeletedTasks)
      .value("revision", state->Revision)
      .send(c, 200);
}

void handleCalendarItemsGet(http::Context& c) {
  std::vector<std::string> modules;
  const std::string list = c.req.Query("modules");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = core::TrimSpace(rest.substr(0, comma));
    if (!name.empty()) modules.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto items = calendar::ListCalendarItems(c.req.Query("from"), c.req.Query("to"), modules);
  if (!items) return fail(c, 500, items.error().message);
  c.String(200, "application/json; charset=utf-8", CalendarItemsReply(*items));
}

void handleCalendarTasksPost(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  RequestFields f{*body, {}};
  const std::string operation_id = f.text("operationId");
  if (f.error) return fail(c, 400, *f.error);
  auto task = calendar::CalendarTaskFromJSON(body->contains("task") ? (*body)["task"] : Json());
  if (!task) return fail(c, 400, task.error().message);
  auto result = calendar::UpsertCalendarTaskStored(operation_id, *task);
  if (!result.ok()) return fail(c, 400, result.Error->message);
  // The entry as sent; one sent without an id is answered as stored, so that the client
  // learns the id it was given.
  const bool sent_id = !core::TrimSpace(task->ID).empty();
  afterWrite(result.Task.ID, "calendar-create", result.Task.ID);
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["task"] = calendar::ToJSON(sent_id ? *task : result.Task);
  reply["revision"] = result.Revision;
  c.JSON(200, reply);
}

void handleCalendarTasksPut(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  RequestFields f{*body, {}};
  const auto base = f.revision("baseRevision");
  if (f.error) return fail(c, 400, *f.error);
  auto tasks = calendar::CalendarTaskListFromJSON(body->contains("tasks") ? (*body)["tasks"] : Json(), "tasks");
  if (!tasks) return fail(c, 400, tasks.error().message);
  auto deleted = calendar::CalendarTaskListFromJSON(body->contains("deletedTasks") ? (*body)["deletedTasks"] : Json(),
                                                    "deletedTasks");
  if (!deleted) return fail(c, 400, deleted.error().message);
  if (!base) return respondStateConflict(c, "calendar state changed on server", std::nullopt);
  auto saved = calendar::SaveCalendarStateWithRevision(*tasks, *deleted, base);
  if (saved.Error) {
    if (auto rev = calendar::conflictRevision(*saved.Error)) return respondStateConflict(c, saved.Error->message, rev);
    return fail(c, 500, saved.Error->message);
  }
  std::vector<index::DatabaseEntityMark> marks;
  for (const auto* list : {&*tasks, &*deleted}) {
    for (const CalendarTask& t : *list) {
      const std::string id(core::TrimSpace(t.ID));
      if (!id.empty()) marks.push_back({"", id, kEntityType, "calendar-state-save"});
    }
  }
  // One transaction for the marks of a save, however many entries it lists.
  (void)index::MarkDatabaseEntitiesDirty(marks);
  publish("relation-updated", "calendar", "");
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["revision"] = saved.Revision;
  c.JSON(200, reply);
}

void handleCalendarTaskPatch(http::Context& c) {
  handleCalendarTaskRangeOperation(c, calendar::PatchCalendarTask, false, "calendar-update");
}

void handleCalendarTaskMove(http::Context& c) {
  handleCalendarTaskRangeOperation(c, calendar::MoveCalendarTask, true, "calendar-range-update");
}

void handleCalendarTaskResize(http::Context& c) {
  handleCalendarTaskRangeOperation(c, calendar::ResizeCalendarTask, true, "calendar-range-update");
}

void handleCalendarTaskDelete(http::Context& c) {
  const std::string id = c.req.Param("id");
  const Json body = optionalBody(c);
  auto result = calendar::SoftDeleteCalendarTask(id, optionalText(body, "operationId"), optionalText(body, "deleteReason"),
                                                 optionalText(body, "deletedBy"), optionalRevision(body));
  respondEntryOnly(c, result, id, "calendar-delete");
}

void handleCalendarTaskRestore(http::Context& c) {
  const std::string id = c.req.Param("id");
  const Json body = optionalBody(c);
  auto result = calendar::RestoreCalendarTask(id, optionalText(body, "operationId"), optionalRevision(body));
  respondEntryOnly(c, result, id, "calendar-restore");
}

void handlePomodoroSessionsPost(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  RequestFields f{*body, {}};
  const std::string operation_id = f.text("operationId");
  if (f.error) return fail(c, 400, *f.error);
  auto session = calendar::PomodoroSessionFromJSON(body->contains("session") ? (*body)["session"] : Json());
  if (!session) return fail(c, 400, session.error().message);
  auto result = calendar::CreatePomodoroSession(operation_id, *session);
  if (!result) return fail(c, 400, result.error().message);
  publish("relation-updated", "calendar", result->Session.TaskID);
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["session"] = calendar::ToJSON(result->Session);
  reply["revision"] = result->Revision;
  c.JSON(200, reply);
}

void registerCalendarRoutes(http::RouteGroup& api) {
  calendar::InstallCalendarRelationRebuild();
  api.GET("/calendar/tasks", handleCalendarTasksGet);
  api.GET("/calendar/items", handleCalendarItemsGet);
  api.POST("/calendar/tasks", handleCalendarTasksPost);
  api.PUT("/calendar/tasks", handleCalendarTasksPut);
  api.PATCH("/calendar/tasks/:id", handleCalendarTaskPatch);
  api.DELETE("/calendar/tasks/:id", handleCalendarTaskDelete);
  api.POST("/calendar/tasks/:id/restore", handleCalendarTaskRestore);
  api.PATCH("/calendar/tasks/:id/move", handleCalendarTaskMove);
  api.PATCH("/calendar/tasks/:id/resize", handleCalendarTaskResize);
  api.POST("/calendar/pomodoro-sessions", handlePomodoroSessionsPost);
}

}  // namespace tarnwick::api
