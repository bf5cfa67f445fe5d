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

// One generated copy: the entry at `Source` of the expanded list, on `Date`; a repeat
// occurrence, or else a day copy of a multi-day entry.
struct CalendarOccurrence {
  std::size_t Source = 0;
  CalendarDate Date;
  bool Repeat = false;
};
// The copies, entry by entry in the order given, each entry's by ascending date.
std::vector<CalendarOccurrence> expandCalendarOccurrences(const std::vector<CalendarTask>& tasks,
                                                          std::string_view from, std::string_view to);
// The copy itself: the whole source entry with its id, dates, kinds and source id replaced.
CalendarTask calendarOccurrenceTask(const CalendarTask& source, const CalendarOccurrence& o);
std::vector<CalendarTask> expandCalendarVirtualOccurrencesForRange(const std::vector<CalendarTask>& tasks,
                                                                   std::string_view from, std::string_view to);
// The copies as a JSON list, the same bytes as writing each copy: the copies of one entry
// differ only in their date, so each entry is written once and its copies stamped from it.
void AppendCalendarOccurrencesJSON(std::string& out, const std::vector<CalendarTask>& sources,
                                   const std::vector<CalendarOccurrence>& occurrences);

struct CalendarItems {
  std::vector<CalendarTask> ManualTasks;
  std::vector<CalendarTask> ReminderTasks;
  std::vector<CalendarTask> NoteActivityItems;
  std::vector<PomodoroSession> PomodoroSessions;
  // The virtual occurrences, as copies of the live entries they come from.
  std::vector<CalendarTask> LiveTasks;
  std::vector<CalendarOccurrence> Occurrences;
  std::vector<CalendarTask> DeletedTasks;
  int64_t Revision = 0;
  std::vector<CalendarTask> VirtualOccurrences() const;
};
core::Result<CalendarItems> ListCalendarItems(std::string_view from, std::string_view to,
                                              const std::vector<std::string>& modules);

}  // namespace tarnwick::calendar
