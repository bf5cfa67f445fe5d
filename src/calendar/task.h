// The records of the calendar and the pure rules every write and read applies to them:
// entries (tasks and notes placed on days), their reminders, the repeat rule text, the
// normaliser with its status rule, the habit and generated-copy classifiers and date keys.
// Nothing here touches storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::calendar {

struct CalendarTaskReminder {
  std::string ID;
  std::string TaskID;
  std::string TriggerAt;
  int64_t OffsetMinutes = 0;
  std::string Method;
  std::string DismissedAt;
  std::string FiredAt;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const CalendarTaskReminder&) const = default;
};

// A repeat rule: a preset word or the text of a JSON object, kept as sent.
using RepeatRuleJSON = std::string;

struct CalendarTask {
  std::string ID;
  std::string Title;
  std::string EntityType;
  std::string SourceType;
  std::string Date;
  std::string EndDate;
  std::string EndDateKey;
  std::string Time;
  std::string EndTime;
  std::string TimeKind;
  std::string StartAt;
  std::string EndAt;
  bool IsAllDay = false;
  std::string Timezone;
  std::string DateKey;
  int64_t DurationMinutes = 0;
  RepeatRuleJSON RepeatRule;
  // Absent (no reminder rows) and empty both write no "reminders" key.
  std::vector<CalendarTaskReminder> Reminders;
  int64_t ReminderOffsetMinutes = 0;
  std::string Color;
  std::string Type;
  std::string Status;
  bool Completed = false;
  std::string CompletedAt, AbandonedAt, CancelledAt, ArchivedAt;
  bool Readonly = false;
  std::string Source;
  std::string SourceID;
  std::string ParentID;
  std::vector<std::string> Tags;
  bool Pinned = false;
  bool Abandoned = false;
  std::string FocusStartedAt;
  int64_t PomodoroCount = 0;
  std::string PomodoroDayKey;
  int64_t PomodoroDayCount = 0;
  bool Deleted = false;
  std::string DeletedAt, DeletedBy, DeleteReason, TombstoneUntil;
  int64_t Revision = 0;
  std::string OperationID;
  std::string FieldRevisionsJSON;
  // Only on generated copies (repeat occurrences, day copies); never stored.
  std::string RepeatSourceID;
  std::string RangeSourceID;
  std::string CreatedAt, UpdatedAt;
  bool operator==(const CalendarTask&) const = default;
};

// The failure of a base-revision comparison; `Revision` is the revision it found.
struct CalendarStateConflictError {
  int64_t Revision = 0;
};
inline constexpr std::string_view kCalendarConflictCode = "calendar_conflict";
// "calendar state revision conflict: current revision %d", carrying the detail above.
core::Error calendarConflict(int64_t revision);
// The conflict's revision when `e` is one.
std::optional<int64_t> conflictRevision(const core::Error& e);

inline constexpr std::string_view kAllDayTime = "全天";
inline constexpr std::string_view kDefaultColor = "#2f6f9f";
inline constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";

// JSON in the declared key order; every key but "id", "title", "color" and "type" is left
// out when empty, zero or false. The text writers give the same bytes as encoding ToJSON,
// straight into the reply, so that a list of thousands of entries builds no tree of values.
void AppendCalendarTaskJSON(std::string& out, const CalendarTask& t);
void AppendCalendarTaskListJSON(std::string& out, const std::vector<CalendarTask>& tasks);
core::OrderedJson ToJSON(const CalendarTask& t);
// A JSON object into an entry; a key of the wrong type (a number for "repeatRule", a
// fraction or an out-of-range number for a whole-number key) fails the whole record.
// Null reads as the empty entry.
core::Result<CalendarTask> CalendarTaskFromJSON(const core::Json& j);
core::Result<std::vector<CalendarTask>> CalendarTaskListFromJSON(const core::Json& j, std::string_view key);

// The JSON value of a rule text: a trimmed text that begins with "{" and holds a JSON
// object goes in as that object; anything else as a string (a blank one as "").
core::OrderedJson encodeRepeatRuleJSON(std::string_view rule);
// Null gives "", a string its content, an object its compact text with sorted keys;
// anything else fails.
core::Result<RepeatRuleJSON> decodeRepeatRuleJSON(const core::Json& v);

std::string normalizeCalendarTaskStatus(const CalendarTask& t);
bool isValidCalendarRepeatRule(std::string_view rule);
CalendarTask normalizeCalendarTask(CalendarTask t, std::string_view stamp, bool deleted);
bool isCalendarHabitTask(const CalendarTask& t);
bool isCalendarVirtualOccurrenceTask(const CalendarTask& t);

// A civil date; the calendar's arithmetic is on days, never on instants, so a zone's
// clock changes cannot shift a date.
using CalendarDate = std::chrono::sys_days;
// The trimmed text's first ten characters as YYYY-MM-DD.
std::optional<CalendarDate> parseCalendarDateKey(std::string_view text);
std::string formatCalendarDateKey(CalendarDate d);

// A JSON number that is a whole number within 64 bits; nullopt for anything else.
std::optional<int64_t> jsonInt64(const core::Json& v);
// `json: field "<key>" must be <kind>`, code kInvalid: a request key of the wrong type.
core::Error jsonFieldError(std::string_view key, std::string_view kind);

// The write's stamp: the local time now, RFC 3339 in whole seconds.
std::string calendarStamp();

}  // namespace tarnwick::calendar
