// Repeat rules and occurrences: a repeating or multi-day entry is stored once and turned
// into generated copies, one per date it falls on inside the range a client shows, and the
// range reply is assembled from the stored entries, the copies and the pomodoro sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/pomodoro.h"
#include "calendar/task.h"
#include "core/error.h"

namespace tarnwick::calendar {

struct calendarRepeatRuleModel {
  std::string Freq;  // "daily", "weekly", "monthly" or "yearly"
  int64_t Interval = 0;
  std::vector<int64_t> ByWeekday;   // 0 Sunday .. 6 Saturday
  std::vector<int64_t> ByMonthDay;  // 1 .. 31
  std::string Until;
  int64_t Count = 0;
  std::string Timezone;
  std::vector<std::string> Exceptions;
};

// The model of a rule text for an entry starting on `start`; nullopt when it does not repeat.
std::optional<calendarRepeatRuleModel> normalizeCalendarRepeatRuleModel(std::string_view rule, CalendarDate start);
// Checks the frequency and cleans the lists of a model decoded from JSON.
bool normalizeCalendarRepeatRuleFields(calendarRepeatRuleModel& m);
// Whether the rule starting on `start` falls on `date`. Weekly rules step whole weeks from
// the start; monthly and yearly rules take every interval-th month or year from the start's.
bool isCalendarRepeatDateIncluded(CalendarDate date, CalendarDate start, const calendarRepeatRuleModel& m);
// The rule's dates from `range_start` to `limit` (both included), ascending. The walk starts
// at the range, not at the series start, so an old series costs no more than a new one; a
// "count" counts from the series start; a month or year without the rule's day is skipped.
// At most kMaxRepeatTurns steps are taken within the range.
inline constexpr int kMaxRepeatTurns = 1600;
std::vector<CalendarDate> getCalendarRepeatDates(CalendarDate start, CalendarDate range_start, CalendarDate limit,
                                                 const calendarRepeatRuleModel& m);
// "endDate" when it reads as a date key, else "endDateKey" when it does.
std::optional<CalendarDate> calendarTaskRangeEnd(const CalendarTask& t);

std::vector<CalendarTask> expandCalendarVirtualOccurrencesForRange(const std::vector<CalendarTask>& tasks,
                                                                   std::string_view from, std::string_view to);

struct CalendarItems {
  std::vector<CalendarTask> ManualTasks;
  std::vector<CalendarTask> ReminderTasks;
  std::vector<CalendarTask> NoteActivityItems;
  std::vector<PomodoroSession> PomodoroSessions;
  std::vector<CalendarTask> VirtualOccurrences;
  std::vector<CalendarTask> DeletedTasks;
  int64_t Revision = 0;
};
core::Result<CalendarItems> ListCalendarItems(std::string_view from, std::string_view to,
                                              const std::vector<std::string>& modules);

}  // namespace tarnwick::calendar
