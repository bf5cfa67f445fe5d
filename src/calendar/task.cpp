/*
 * Converts calendar entries and their reminders between JSON and records, and brings a record to
 * one canonical form. Reading checks only the JSON type of each value. Judging the content is a
 * separate step, normalizeCalendarTask, which replaces bad values with defaults instead of
 * failing. Writing appends text straight to the caller's buffer, and the tree form is parsed back
 * from that text, so both share one list of keys. Date key parsing also serves to recognise
 * generated copies by their id. The functions share only constant tables, so what they return
 * depends on their arguments, apart from a generated id and the clock stamp.
 */
#include "calendar/task.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <set>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"

namespace tarnwick::calendar {

namespace {

using core::Json;
using core::OrderedJson;

// The normaliser turns a value outside this list into "calendarTask", so a new entity type must be
// added here or it is lost on the next normalisation.
constexpr std::array<std::string_view, 6> kEntityTypes = {"calendarTask", "noteActivity", "reminder",
                                                          "habit",        "pomodoroSession", "virtualOccurrence"};
// A value outside this list, including an empty one, is normalised to "manual".
constexpr std::array<std::string_view, 6> kSourceTypes = {"manual",         "pomodoro",        "documentBlock",
                                                          "relationIndex", "repeatExpansion", "documentActivity"};
// Statuses kept as given; any other text makes the status follow from the completed and abandoned
// flags.
constexpr std::array<std::string_view, 6> kStatuses = {"todo", "doing", "done", "archived", "abandoned", "cancelled"};
// Rules written as a bare word. Blank and "none" are accepted separately, and the "freq" of an
// object rule has its own, shorter list.
constexpr std::array<std::string_view, 7> kPresetRules = {"daily",   "weekly", "biweekly",  "monthly",
                                                          "workday", "yearly", "lunar-year"};

// Exact, case-sensitive match, so "Done" is not "done"; callers trim first where surrounding
// blanks should be tolerated.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  for (std::string_view s : list) {
    if (s == v) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Typed readers of one object key: absent and null leave the target as it is.
struct FieldReader {
  // Held by reference, so the JSON object must outlive the reader.
  const Json& j;
  // The first mistake found. Reading goes on after it, so the caller must check this before using
  // the record.
  std::optional<core::Error> error;

  // Gives null for both an absent key and an explicit null, which is how the readers below leave
  // the field's default in place.
  const Json* find(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  // Goes through jsonInt64, so 1.5 or a number beyond 64 bits is an error and is never rounded or
  // cut.
  void integer(const char* key, int64_t& out) {
    if (const Json* v = find(key)) {
      if (auto n = jsonInt64(*v)) out = *n;
      else fail(key, "a 64-bit integer");
    }
  }
  // Replaces the target instead of adding to it. A null element becomes an empty string, while an
  // element of another type fails the key and leaves the list partly filled, which does no harm as
  // the error discards the record.
  void texts(const char* key, std::vector<std::string>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_array()) return fail(key, "a list of strings");
      out.clear();
      for (const Json& e : *v) {
        if (e.is_null()) {
          out.emplace_back();
        } else if (e.is_string()) {
          out.push_back(e.get<std::string>());
        } else {
          return fail(key, "a list of strings");
        }
      }
    }
  }
  // Keeps the earliest error, so the message names the first wrong key in reading order.
  void fail(const char* key, std::string_view kind) {
    if (!error) error = jsonFieldError(key, kind);
  }
};

// A null element yields an empty reminder, in line with a null entry; any other non-object fails,
// and with it the entry that holds it.
core::Result<CalendarTaskReminder> reminderFromJSON(const Json& j) {
  CalendarTaskReminder r;
  if (j.is_null()) return r;
  if (!j.is_object()) return core::Fail(jsonFieldError("reminders", "a list of objects"));
  FieldReader f{j, {}};
  f.text("id", r.ID);
  f.text("taskId", r.TaskID);
  f.text("triggerAt", r.TriggerAt);
  f.integer("offsetMinutes", r.OffsetMinutes);
  f.text("method", r.Method);
  f.text("dismissedAt", r.DismissedAt);
  f.text("firedAt", r.FiredAt);
  f.text("status", r.Status);
  f.text("createdAt", r.CreatedAt);
  f.text("updatedAt", r.UpdatedAt);
  if (f.error) return core::Fail(*f.error);
  return r;
}

}  // namespace

// The unsigned case must come first, because the JSON library also counts unsigned numbers as
// integers. Without the limit check, 9223372036854775808 would wrap to a negative number. A value
// such as 3.0 is stored as a float and gives nullopt even though it is whole.
std::optional<int64_t> jsonInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

core::Error jsonFieldError(std::string_view key, std::string_view kind) {
  return core::MakeError(fmt::format("json: field \"{}\" must be {}", key, kind), std::string(core::kInvalid));
}

// The revision travels twice: in the message for people, and as a typed detail so that
// conflictRevision need not parse the text.
core::Error calendarConflict(int64_t revision) {
  core::Error e = core::MakeError(fmt::format("calendar state revision conflict: current revision {}", revision),
                                  std::string(kCalendarConflictCode));
  e.detail = CalendarStateConflictError{revision};
  return e;
}

// Looks at the attached detail, not at the code or message, so an error that only carries the
// conflict code gives nullopt.
std::optional<int64_t> conflictRevision(const core::Error& e) {
  if (const auto* d = core::FindDetail<CalendarStateConflictError>(e)) return d->Revision;
  return std::nullopt;
}

namespace {

// One JSON object written as text, keys in the order they are put.
class TextObject {
 public:
  // The opening brace is written on construction and the closing one on destruction, so scope
  // decides where the object ends. Nothing else may be appended to the buffer after the last key
  // until this object is gone. Copying is barred since a copy would write a second closing brace.
  explicit TextObject(std::string& out) : out_(out) { out_ += '{'; }
  ~TextObject() { out_ += '}'; }
  TextObject(const TextObject&) = delete;
  TextObject& operator=(const TextObject&) = delete;

  // Writes the comma, if one is due, then the key and colon, and returns the buffer. The caller
  // must append exactly one JSON value right away, or the text is malformed. The key is not
  // escaped.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // keys are plain ASCII
    out_ += "\":";
    return out_;
  }
  void always(std::string_view k, std::string_view v) { core::AppendJSONString(key(k), v); }
  // Leaves out an empty value; the reader gives an absent key the same empty default, so nothing
  // is lost on the way back.
  void text(std::string_view k, std::string_view v) {
    if (!v.empty()) always(k, v);
  }
  void num(std::string_view k, int64_t v) {
    if (v == 0) return;
    // The longest 64-bit value, the minimum with its sign, takes 20 characters, so the conversion
    // cannot run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    key(k).append(buf, end);
  }
  void flag(std::string_view k, bool v) {
    if (v) key(k) += "true";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The object closes when this returns, which is what lets the caller add a comma or the closing
// bracket straight after the call.
void appendReminder(std::string& out, const CalendarTaskReminder& r) {
  TextObject o(out);
  o.always("id", r.ID);
  o.always("taskId", r.TaskID);
  o.text("triggerAt", r.TriggerAt);
  o.num("offsetMinutes", r.OffsetMinutes);
  o.always("method", r.Method);
  o.text("dismissedAt", r.DismissedAt);
  o.text("firedAt", r.FiredAt);
  o.always("status", r.Status);
  o.text("createdAt", r.CreatedAt);
  o.text("updatedAt", r.UpdatedAt);
}

}  // namespace

// The keys here and in CalendarTaskFromJSON must be kept in step: a field missing from either is
// dropped on a round trip. The order of the calls is the order of keys in the output.
void AppendCalendarTaskJSON(std::string& out, const CalendarTask& t) {
  TextObject o(out);
  o.always("id", t.ID);
  o.always("title", t.Title);
  o.text("entityType", t.EntityType);
  o.text("sourceType", t.SourceType);
  o.text("date", t.Date);
  o.text("endDate", t.EndDate);
  o.text("endDateKey", t.EndDateKey);
  o.text("time", t.Time);
  o.text("endTime", t.EndTime);
  o.text("timeKind", t.TimeKind);
  o.text("startAt", t.StartAt);
  o.text("endAt", t.EndAt);
  o.flag("isAllDay", t.IsAllDay);
  o.text("timezone", t.Timezone);
  o.text("dateKey", t.DateKey);
  o.num("durationMinutes", t.DurationMinutes);
  // The test is on the raw text and the encoder trims, so a rule of blanks only is still written,
  // as an empty string.
  if (!t.RepeatRule.empty()) o.key("repeatRule") += core::EncodeJSON(encodeRepeatRuleJSON(t.RepeatRule));
  if (!t.Reminders.empty()) {
    // This is the output buffer itself, not a separate string, so the nested reminder objects land
    // in place between the brackets.
    std::string& list = o.key("reminders");
    list += '[';
    for (std::size_t i = 0; i < t.Reminders.size(); ++i) {
      if (i) list += ',';
      appendReminder(list, t.Reminders[i]);
    }
    list += ']';
  }
  o.num("reminderOffsetMinutes", t.ReminderOffsetMinutes);
  o.always("color", t.Color);
  o.always("type", t.Type);
  o.text("status", t.Status);
  o.flag("completed", t.Completed);
  o.text("completedAt", t.CompletedAt);
  o.text("abandonedAt", t.AbandonedAt);
  o.text("cancelledAt", t.CancelledAt);
  o.text("archivedAt", t.ArchivedAt);
  o.flag("readonly", t.Readonly);
  o.text("source", t.Source);
  o.text("sourceId", t.SourceID);
  o.text("parentId", t.ParentID);
  if (!t.Tags.empty()) {
    std::string& list = o.key("tags");
    list += '[';
    for (std::size_t i = 0; i < t.Tags.size(); ++i) {
      if (i) list += ',';
      core::AppendJSONString(list, t.Tags[i]);
    }
    list += ']';
  }
  o.flag("pinned", t.Pinned);
  o.flag("abandoned", t.Abandoned);
  o.text("focusStartedAt", t.FocusStartedAt);
  o.num("pomodoroCount", t.PomodoroCount);
  o.text("pomodoroDayKey", t.PomodoroDayKey);
  o.num("pomodoroDayCount", t.PomodoroDayCount);
  o.flag("deleted", t.Deleted);
  o.text("deletedAt", t.DeletedAt);
  o.text("deletedBy", t.DeletedBy);
  o.text("deleteReason", t.DeleteReason);
  o.text("tombstoneUntil", t.TombstoneUntil);
  o.num("revision", t.Revision);
  o.text("operationId", t.OperationID);
  o.text("fieldRevisionsJson", t.FieldRevisionsJSON);
  o.text("repeatSourceId", t.RepeatSourceID);
  o.text("rangeSourceId", t.RangeSourceID);
  o.text("createdAt", t.CreatedAt);
  o.text("updatedAt", t.UpdatedAt);
}

void AppendCalendarTaskListJSON(std::string& out, const std::vector<CalendarTask>& tasks) {
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    AppendCalendarTaskJSON(out, tasks[i]);
  }
  out += ']';
}

OrderedJson ToJSON(const CalendarTask& t) {
  std::string text;
  AppendCalendarTaskJSON(text, t);
  // The writer above escapes only what JSON must; its text always parses.
  return core::ParseOrderedJSON(text).value_or(OrderedJson::object());
}

// Unknown keys are ignored. Wrong scalar types are collected in the reader and reported at the
// end, whereas a bad repeat rule or reminder returns at once, so its error wins over an earlier
// scalar one.
core::Result<CalendarTask> CalendarTaskFromJSON(const Json& j) {
  CalendarTask t;
  if (j.is_null()) return t;
  if (!j.is_object()) return core::Fail("json: calendar task must be an object", std::string(core::kInvalid));
  FieldReader f{j, {}};
  f.text("id", t.ID);
  f.text("title", t.Title);
  f.text("entityType", t.EntityType);
  f.text("sourceType", t.SourceType);
  f.text("date", t.Date);
  f.text("endDate", t.EndDate);
  f.text("endDateKey", t.EndDateKey);
  f.text("time", t.Time);
  f.text("endTime", t.EndTime);
  f.text("timeKind", t.TimeKind);
  f.text("startAt", t.StartAt);
  f.text("endAt", t.EndAt);
  f.flag("isAllDay", t.IsAllDay);
  f.text("timezone", t.Timezone);
  f.text("dateKey", t.DateKey);
  f.integer("durationMinutes", t.DurationMinutes);
  // Looked up directly, not through the reader, because the value may be a string or an object;
  // the decoder turns null into an empty rule.
  if (auto it = j.find("repeatRule"); it != j.end()) {
    auto rule = decodeRepeatRuleJSON(*it);
    if (!rule) return core::Fail(rule.error());
    t.RepeatRule = std::move(*rule);
  }
  if (const Json* v = f.find("reminders")) {
    if (!v->is_array()) return core::Fail(jsonFieldError("reminders", "a list of objects"));
    for (const Json& e : *v) {
      auto r = reminderFromJSON(e);
      if (!r) return core::Fail(r.error());
      t.Reminders.push_back(std::move(*r));
    }
  }
  f.integer("reminderOffsetMinutes", t.ReminderOffsetMinutes);
  f.text("color", t.Color);
  f.text("type", t.Type);
  f.text("status", t.Status);
  f.flag("completed", t.Completed);
  f.text("completedAt", t.CompletedAt);
  f.text("abandonedAt", t.AbandonedAt);
  f.text("cancelledAt", t.CancelledAt);
  f.text("archivedAt", t.ArchivedAt);
  f.flag("readonly", t.Readonly);
  f.text("source", t.Source);
  f.text("sourceId", t.SourceID);
  f.text("parentId", t.ParentID);
  f.texts("tags", t.Tags);
  f.flag("pinned", t.Pinned);
  f.flag("abandoned", t.Abandoned);
  f.text("focusStartedAt", t.FocusStartedAt);
  f.integer("pomodoroCount", t.PomodoroCount);
  f.text("pomodoroDayKey", t.PomodoroDayKey);
  f.integer("pomodoroDayCount", t.PomodoroDayCount);
  f.flag("deleted", t.Deleted);
  f.text("deletedAt", t.DeletedAt);
  f.text("deletedBy", t.DeletedBy);
  f.text("deleteReason", t.DeleteReason);
  f.text("tombstoneUntil", t.TombstoneUntil);
  f.integer("revision", t.Revision);
  f.text("operationId", t.OperationID);
  f.text("fieldRevisionsJson", t.FieldRevisionsJSON);
  f.text("repeatSourceId", t.RepeatSourceID);
  f.text("rangeSourceId", t.RangeSourceID);
  f.text("createdAt", t.CreatedAt);
  f.text("updatedAt", t.UpdatedAt);
  if (f.error) return core::Fail(*f.error);
  return t;
}

// All or nothing: one bad element fails the whole list with that element's error, which does not
// give its position. A null list reads as empty, and a null element as an empty entry.
core::Result<std::vector<CalendarTask>> CalendarTaskListFromJSON(const Json& j, std::string_view key) {
  std::vector<CalendarTask> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return core::Fail(jsonFieldError(key, "a list of objects"));
  out.reserve(j.size());
  for (const Json& e : j) {
    auto t = CalendarTaskFromJSON(e);
    if (!t) return core::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// For example, {"freq":"daily"} goes out as an object, while "weekly" and the broken text {freq go
// out as strings.
OrderedJson encodeRepeatRuleJSON(std::string_view rule) {
  const std::string_view text = core::TrimSpace(rule);
  if (text.starts_with("{")) {
    // A stored text that only looks like an object goes out as a string, so that one bad
    // row never breaks a reply that lists it.
    if (auto parsed = core::ParseOrderedJSON(text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::string(text);
}

// Only the JSON type is checked, so a rule with an unknown word or "freq" passes here and is
// cleared later by the normaliser.
core::Result<RepeatRuleJSON> decodeRepeatRuleJSON(const Json& v) {
  if (v.is_null()) return RepeatRuleJSON{};
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return core::Fail(jsonFieldError("repeatRule", "a string or an object"));
  return core::EncodeJSON(v);
}

std::string normalizeCalendarTaskStatus(const CalendarTask& t) {
  const std::string status = trimmed(t.Status);
  if (oneOf(kStatuses, status)) return status;
  if (t.Completed) return "done";
  if (t.Abandoned) return "abandoned";
  return "todo";
}

// Accepts blank, "none", a preset word, or an object whose "freq" is one of four words. Other keys
// of the object are not looked at. So "biweekly" is valid as a bare word, but {"freq":"biweekly"}
// is not, and neither is {}.
bool isValidCalendarRepeatRule(std::string_view rule) {
  const std::string_view text = core::TrimSpace(rule);
  if (text.empty() || text == "none") return true;
  if (text.starts_with("{")) {
    auto parsed = core::ParseJSON(text);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find("freq");
    if (it == parsed->end() || !it->is_string()) return false;
    const std::string freq = it->get<std::string>();
    return freq == "daily" || freq == "weekly" || freq == "monthly" || freq == "yearly";
  }
  return oneOf(kPresetRules, text);
}

// Never fails: each unusable value is replaced or cleared. The order matters, since later steps
// read fields that earlier ones have settled. The deleted argument decides the state and overrides
// the entry's own flag.
CalendarTask normalizeCalendarTask(CalendarTask t, std::string_view stamp, bool deleted) {
  t.ID = trimmed(t.ID);
  if (t.ID.empty()) t.ID = core::GenerateID();
  t.Title = trimmed(t.Title);
  if (t.Title.empty()) t.Title = "Untitled";
  if (t.Color.empty()) t.Color = kDefaultColor;
  if (t.Type != "note" && t.Type != "task") t.Type = "task";
  // Relies on Type having been settled just above. Only an empty entity type follows from it; an
  // unknown one becomes "calendarTask" even for a note.
  if (t.EntityType.empty()) t.EntityType = t.Type == "note" ? "noteActivity" : "calendarTask";
  if (!oneOf(kEntityTypes, t.EntityType)) t.EntityType = "calendarTask";
  if (!oneOf(kSourceTypes, t.SourceType)) t.SourceType = "manual";
  if (!isValidCalendarRepeatRule(t.RepeatRule)) t.RepeatRule.clear();
  if (t.ReminderOffsetMinutes < 0) t.ReminderOffsetMinutes = 0;
  // Trimmed before the kind is worked out, so that a time of blanks counts as no time.
  t.Time = trimmed(t.Time);
  t.EndTime = trimmed(t.EndTime);
  t.TimeKind = trimmed(t.TimeKind);
  if (t.TimeKind == "allDay") {
    t.TimeKind = "all-day";
  } else if (t.TimeKind != "point" && t.TimeKind != "range" && t.TimeKind != "all-day") {
    // The kind is derived from the times. With no kind given, 09:00 to 10:00 becomes "range",
    // 09:00 to 09:00 or with no end becomes "point", and an empty time becomes "all-day".
    if (t.Time.empty() || t.Time == kAllDayTime) t.TimeKind = "all-day";
    else if (!t.EndTime.empty() && t.EndTime != t.Time) t.TimeKind = "range";
    else t.TimeKind = "point";
  }
  // The times are made to agree with the kind, whether it was sent or derived. Clearing the end
  // time of all-day and point entries also keeps EndAt from being filled in below.
  if (t.TimeKind == "all-day") {
    t.Time = kAllDayTime;
    t.EndTime.clear();
    t.IsAllDay = true;
  } else if (t.TimeKind == "point") {
    t.EndTime.clear();
  }
  if (t.DateKey.empty()) t.DateKey = t.Date;
  if (t.Timezone.empty()) t.Timezone = kDefaultTimezone;
  // Only an empty StartAt is filled in; one that was sent is kept as it is. Date 2024-05-01 with
  // time 09:30 gives 2024-05-01T09:30:00, without a zone offset, and an all-day entry gets
  // midnight.
  if (t.StartAt.empty() && !t.Date.empty()) {
    if (t.IsAllDay || t.Time.empty() || t.Time == kAllDayTime) t.StartAt = t.Date + "T00:00:00";
    else t.StartAt = t.Date + "T" + t.Time + ":00";
  }
  // Needs both an end date and an end time; a range without an end date leaves EndAt empty.
  if (t.EndAt.empty() && !t.EndDate.empty() && !t.EndTime.empty()) t.EndAt = t.EndDate + "T" + t.EndTime + ":00";
  if (t.DurationMinutes < 0) t.DurationMinutes = 0;
  t.Status = normalizeCalendarTaskStatus(t);
  t.ParentID = trimmed(t.ParentID);
  t.FocusStartedAt = trimmed(t.FocusStartedAt);
  t.PomodoroDayKey = trimmed(t.PomodoroDayKey);
  if (t.PomodoroCount < 0) t.PomodoroCount = 0;
  if (t.PomodoroDayCount < 0) t.PomodoroDayCount = 0;
  // Tags are trimmed, and blanks and repeats are dropped with the first occurrence keeping its
  // place: " a", "a", "", "b" becomes "a", "b". Comparison is by exact bytes, so tags differing in
  // case both stay.
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const std::string& tag : t.Tags) {
    std::string name = trimmed(tag);
    if (name.empty() || !seen.insert(name).second) continue;
    tags.push_back(std::move(name));
  }
  t.Tags = std::move(tags);
  if (t.CreatedAt.empty()) t.CreatedAt = stamp;
  if (t.UpdatedAt.empty()) t.UpdatedAt = stamp;
  t.Deleted = deleted;
  // An existing deletion time is kept, so normalising a deleted entry again does not move it. A
  // live entry loses all traces of deletion, so none of them outlast a restore.
  if (deleted) {
    if (t.DeletedAt.empty()) t.DeletedAt = stamp;
  } else {
    t.DeletedAt.clear();
    t.DeletedBy.clear();
    t.DeleteReason.clear();
    t.TombstoneUntil.clear();
  }
  return t;
}

// Either sign is enough: the source label or the id prefix, both compared after trimming.
bool isCalendarHabitTask(const CalendarTask& t) {
  return core::TrimSpace(t.Source) == "习惯" || core::TrimSpace(t.ID).starts_with("habit-");
}

// Recognises a generated copy by its types, by a link to its source entry, or by an id that ends
// in a date. The id test covers copies that come back with their other marks missing.
bool isCalendarVirtualOccurrenceTask(const CalendarTask& t) {
  if (t.EntityType == "virtualOccurrence" || t.SourceType == "repeatExpansion") return true;
  if (!core::TrimSpace(t.RepeatSourceID).empty() || !core::TrimSpace(t.RangeSourceID).empty()) return true;
  const std::string_view id = core::TrimSpace(t.ID);
  // The last separator is used, so a source id may contain "::" itself: a::b::2024-05-01 is a
  // copy, while a::b is not.
  const auto pos = id.rfind("::");
  if (pos == std::string_view::npos) return false;
  const std::string_view rest = id.substr(pos + 2);
  return !rest.empty() && parseCalendarDateKey(rest).has_value();
}

// Trimming comes before the cut to ten characters, so " 2024-05-01T09:30" reads as 2024-05-01. A
// shorter form such as 2024-5-1 is rejected, not padded.
std::optional<CalendarDate> parseCalendarDateKey(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (s.size() > 10) s = s.substr(0, 10);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Accepts digits only, so signs and blanks inside a part fail. The length check above keeps the
  // indexes within the text.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                        std::chrono::day(unsigned(d))};
  // Rejects well-formed dates that do not exist, such as 2023-02-29, before the conversion to
  // days, which would otherwise roll them over or give an unspecified day.
  if (!ymd.ok()) return std::nullopt;
  return CalendarDate(ymd);
}

std::string formatCalendarDateKey(CalendarDate d) {
  const std::chrono::year_month_day ymd{d};
  const int y = int(ymd.year());
  // The template below has room for exactly four year digits and no sign, so years outside 0 to
  // 9999 take the general formatter.
  if (y < 0 || y > 9999) return fmt::format("{:04d}-{:02d}-{:02d}", y, unsigned(ymd.month()), unsigned(ymd.day()));
  // Every walk of a repeat rule formats its dates: by hand, without a format string.
  std::string out = "0000-00-00";
  // Fills a field from its last digit backwards, so leading zeros appear by themselves: 5 in two
  // digits gives 05.
  auto put = [&](std::size_t at, unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) out[at + std::size_t(i)] = char('0' + v % 10);
  };
  put(0, unsigned(y), 4);
  put(5, unsigned(ymd.month()), 2);
  put(8, unsigned(ymd.day()), 2);
  return out;
}

std::string calendarStamp() { return core::FormatRFC3339(core::Now()); }

}  // namespace tarnwick::calendar
