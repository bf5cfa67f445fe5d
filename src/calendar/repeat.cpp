/*
 * Turns rule texts into dates, dates into generated copies of calendar entries, and gathers the
 * range reply. A rule text, a keyword or a JSON object, is first normalized into a model;
 * getCalendarRepeatDates then clips the range and hands it to a daily, weekly or period walk, and
 * the walks share one Collector that applies the count and the exceptions. Occurrences carry only
 * an index into the task list, a date and a kind, so that list must stay in the same order until
 * the copies are made or written as JSON. ListCalendarItems runs the expansion before it moves the
 * tasks into its reply.
 */
#include "calendar/repeat.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "calendar/store.h"
#include "core/unicode.h"

namespace tarnwick::calendar {

namespace {

using std::chrono::days;
using std::chrono::weekday;
using std::chrono::year_month_day;

// Keyword rules such as "daily" leave the interval at 0, so the step is raised to 1 here; the
// walks divide by it.
int64_t stepOf(const calendarRepeatRuleModel& m) { return m.Interval < 1 ? 1 : m.Interval; }

int weekdayOf(CalendarDate d) { return int(weekday(d).c_encoding()); }

// Months and years counted from year 0, so that a difference is a number of steps.
int64_t monthIndex(CalendarDate d) {
  // March 2024 gives 2024 * 12 + 2 = 24290. The monthly walk reverses this: 24290 / 12 is 2024,
  // and 24290 % 12 + 1 is 3.
  const year_month_day ymd{d};
  return int64_t(int(ymd.year())) * 12 + (unsigned(ymd.month()) - 1);
}
int64_t yearIndex(CalendarDate d) { return int(year_month_day{d}.year()); }

// The set removes duplicates, which matters because weeklyDates multiplies by its size. Without
// listed weekdays the start's own is used.
std::set<int> weekdaysOf(const calendarRepeatRuleModel& m, CalendarDate start) {
  std::set<int> out;
  for (int64_t w : m.ByWeekday) out.insert(int(w));
  if (out.empty()) out.insert(weekdayOf(start));
  return out;
}

// Returns the days ascending and without duplicates. periodDates relies on that order, as it stops
// at the first date past the end.
std::vector<unsigned> monthDaysOf(const calendarRepeatRuleModel& m, CalendarDate start) {
  std::set<unsigned> days_set;
  for (int64_t d : m.ByMonthDay) days_set.insert(unsigned(d));
  if (days_set.empty()) days_set.insert(unsigned(year_month_day{start}.day()));
  return {days_set.begin(), days_set.end()};
}

// Collects the walk's dates: the exceptions are left out, while every date of the series
// counts toward "count", as a series limited by a count keeps its length when one date of
// it is taken out.
struct Collector {
  // A reference, so the model must outlive the collector. The fields are filled by position in
  // getCalendarRepeatDates, so their order matters.
  const calendarRepeatRuleModel& m;
  std::set<std::string> exceptions;
  int64_t counted = 0;  // series dates before the range, then those walked
  std::vector<CalendarDate> out;

  bool full() const { return m.Count > 0 && counted >= m.Count; }
  // Adds one series date inside the range; false once the count is reached.
  bool take(CalendarDate d) {
    if (full()) return false;
    // Counted before the exceptions are checked. With a count of 3 and the second date excepted,
    // the third call stores its date and returns false, leaving two dates in all.
    ++counted;
    if (!exceptions.contains(formatCalendarDateKey(d))) out.push_back(d);
    return !full();
  }
};

void dailyDates(CalendarDate start, CalendarDate from, CalendarDate end, Collector& c) {
  const int64_t step = stepOf(c.m);
  const int64_t n0 = (from - start).count();
  const int64_t span = (end - start).count();
  // Rounds up to the first step on or after the range start. With a step of 3 and a range 10 days
  // in, k is 3 + 1 = 4, so the walk starts on day 12 and days 0, 3, 6 and 9 are already counted.
  int64_t k = n0 / step + (n0 % step != 0);
  c.counted = k;  // the series dates before the range: indices 0 .. k-1
  for (int turns = 0; turns < kMaxRepeatTurns && !c.full(); ++turns, ++k) {
    // Comparing k by division keeps k * step within the span, so the product below cannot
    // overflow.
    if (k > span / step) break;
    if (!c.take(start + days(k * step))) break;
  }
}

void weeklyDates(CalendarDate start, CalendarDate from, CalendarDate end, Collector& c) {
  const int64_t step = stepOf(c.m);
  const std::set<int> wd = weekdaysOf(c.m, start);
  const int64_t n0 = (from - start).count();
  const int64_t span = (end - start).count();
  if (c.m.Count > 0) {
    // Each active week of seven days holds every weekday once.
    const int64_t full_weeks = n0 / 7;
    // Weeks are numbered from 0 at the start, and those divisible by the step are active. With a
    // step of 2 and 3 full weeks passed, 3 / 2 + 1 = 2 active weeks, 0 and 2, lie before the
    // range.
    c.counted = (full_weeks / step + (full_weeks % step != 0)) * int64_t(wd.size());
    if (full_weeks % step == 0) {
      // When the range opens inside an active week, that week's earlier days are counted one by
      // one.
      for (int64_t r = 0; r < n0 % 7; ++r) c.counted += wd.contains(weekdayOf(start + days(full_weeks * 7 + r)));
    }
  }
  int64_t n = n0;
  // A turn is either one day looked at or one jump over idle weeks, so the cap bounds the work
  // even if few dates match.
  for (int turns = 0; turns < kMaxRepeatTurns && !c.full() && n <= span; ++turns) {
    const int64_t week = n / 7;
    if (week % step != 0) {
      const int64_t next = week / step + 1;  // the next active week, in steps
      if (next > span / 7 / step) break;  // beyond the window (and no overflow below)
      // From week 1 with a step of 2, next is 1 and n becomes 14, the first day of week 2.
      n = next * step * 7;
      continue;
    }
    const CalendarDate d = start + days(n);
    if (wd.contains(weekdayOf(d)) && !c.take(d)) break;
    ++n;
  }
}

// Monthly and yearly rules: every step-th month (or year) from the start's, on the listed
// days that the month has.
template <class DateOf>
void periodDates(int64_t first, int64_t last, int64_t from_period, CalendarDate start, CalendarDate from,
                 CalendarDate end, const std::vector<unsigned>& day_list, DateOf date_of, Collector& c) {
  const int64_t step = stepOf(c.m);
  // Rounds down to an active period: with a step of 3 and a range 7 months in, k0 is 6. That
  // period may hold dates on either side of the range start, so the main walk sorts them out.
  const int64_t k0 = (from_period - first) / step * step;
  auto each_date = [&](int64_t k, auto&& fn) {
    for (unsigned day : day_list) {
      auto d = date_of(first + k, day);
      // Days the period lacks, such as the 31st of April, and days ahead of the start in the first
      // period are not series dates and add nothing to the count.
      if (!d || *d < start) continue;
      if (!fn(*d)) return false;
    }
    return true;
  };
  // Months and years can hold differing numbers of dates, so a counted series has its earlier
  // periods walked rather than calculated. Without a count this pass is skipped.
  if (c.m.Count > 0) {
    for (int64_t k = 0; k < k0 && !c.full(); k += step) {
      each_date(k, [&](CalendarDate) { return ++c.counted, !c.full(); });
    }
  }
  for (int64_t k = k0, turns = 0; turns < kMaxRepeatTurns && !c.full(); k += step, ++turns) {
    if (k > last - first) break;
    const bool go_on = each_date(k, [&](CalendarDate d) {
      if (d > end) return false;
      // An early date of the range's first period uses up the count but is not collected.
      if (d < from) return ++c.counted, !c.full();
      return c.take(d);
    });
    // Checked before the loop adds the step, so a huge interval cannot overflow k.
    if (!go_on || k > std::numeric_limits<int64_t>::max() - step) break;
  }
}

// Reads the fields without judging their values. Absent and null keys keep their defaults, while
// one wrong type rejects the whole rule.
core::Result<calendarRepeatRuleModel> modelFromJSON(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return core::Fail("repeat rule is not an object");
  calendarRepeatRuleModel m;
  const core::Json& j = *parsed;
  auto bad = [] { return core::Fail("repeat rule field has the wrong type"); };
  auto integer = [](const core::Json& v, int64_t& out) {
    if (v.is_null()) return true;
    auto n = jsonInt64(v);
    if (n) out = *n;
    return n.has_value();
  };
  for (auto [key, field] : {std::pair{"freq", &calendarRepeatRuleModel::Freq},
                            std::pair{"until", &calendarRepeatRuleModel::Until},
                            std::pair{"timezone", &calendarRepeatRuleModel::Timezone}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return bad();
    m.*field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"interval", &calendarRepeatRuleModel::Interval},
                            std::pair{"count", &calendarRepeatRuleModel::Count}}) {
    if (auto it = j.find(key); it != j.end() && !integer(*it, m.*field)) return bad();
  }
  for (auto [key, field] : {std::pair{"byWeekday", &calendarRepeatRuleModel::ByWeekday},
                            std::pair{"byMonthDay", &calendarRepeatRuleModel::ByMonthDay}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_array()) return bad();
    for (const auto& e : *it) {
      int64_t v = 0;
      if (!integer(e, v)) return bad();
      (m.*field).push_back(v);
    }
  }
  if (auto it = j.find("exceptions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& e : *it) {
      // A null exception becomes empty text, which equals no date key and so removes nothing.
      if (e.is_null()) m.Exceptions.emplace_back();
      else if (e.is_string()) m.Exceptions.push_back(e.get<std::string>());
      else return bad();
    }
  }
  return m;
}

}  // namespace

// Returns false only for an unknown frequency; other bad values are mended. Out-of-range days are
// dropped, and a list left empty makes the rule fall back to the start's own day. A negative count
// becomes 0, meaning no limit.
bool normalizeCalendarRepeatRuleFields(calendarRepeatRuleModel& m) {
  if (m.Freq != "daily" && m.Freq != "weekly" && m.Freq != "monthly" && m.Freq != "yearly") return false;
  if (m.Interval < 1) m.Interval = 1;
  std::erase_if(m.ByWeekday, [](int64_t v) { return v < 0 || v > 6; });
  std::erase_if(m.ByMonthDay, [](int64_t v) { return v < 1 || v > 31; });
  if (m.Count < 0) m.Count = 0;
  return true;
}

std::optional<calendarRepeatRuleModel> normalizeCalendarRepeatRuleModel(std::string_view rule, CalendarDate start) {
  const std::string_view text = core::TrimSpace(rule);
  if (text.empty() || text == "none") return std::nullopt;
  if (text.starts_with("{")) {
    auto m = modelFromJSON(text);
    // A rule that cannot be read counts as no rule, so expandCalendarOccurrences may still treat
    // its entry as a multi-day one.
    if (!m || !normalizeCalendarRepeatRuleFields(*m)) return std::nullopt;
    return std::move(*m);
  }
  calendarRepeatRuleModel m;
  if (text == "daily") {
    m.Freq = "daily";
  } else if (text == "weekly" || text == "biweekly") {
    m.Freq = "weekly";
    m.Interval = text == "weekly" ? 1 : 2;
    m.ByWeekday = {weekdayOf(start)};
  } else if (text == "workday") {
    m.Freq = "weekly";
    m.ByWeekday = {1, 2, 3, 4, 5};
  } else if (text == "monthly") {
    m.Freq = "monthly";
    m.ByMonthDay = {int64_t(unsigned(year_month_day{start}.day()))};
  } else if (text == "yearly" || text == "lunar-year") {
    m.Freq = "yearly";
  } else {
    return std::nullopt;
  }
  return m;
}

// Tests one date by arithmetic alone; the count, the until date and the exceptions play no part.
bool isCalendarRepeatDateIncluded(CalendarDate date, CalendarDate start, const calendarRepeatRuleModel& m) {
  if (date < start) return false;
  const int64_t step = stepOf(m);
  const int64_t distance = (date - start).count();
  const year_month_day ymd{date}, first{start};
  if (m.Freq == "daily") return distance % step == 0;
  // Weeks are blocks of seven days from the start, not calendar weeks. For a start on Wednesday
  // and an interval of 2, the Monday 5 days later is still in week 0, and the next one included is
  // 19 days out, in week 2.
  if (m.Freq == "weekly") return (distance / 7) % step == 0 && weekdaysOf(m, start).contains(weekdayOf(date));
  if (m.Freq == "monthly") {
    const auto listed = monthDaysOf(m, start);
    return (monthIndex(date) - monthIndex(start)) % step == 0 &&
           std::find(listed.begin(), listed.end(), unsigned(ymd.day())) != listed.end();
  }
  if (m.Freq == "yearly") {
    // A start on 29 February matches only in leap years.
    return (yearIndex(date) - yearIndex(start)) % step == 0 && ymd.month() == first.month() && ymd.day() == first.day();
  }
  return false;
}

std::vector<CalendarDate> getCalendarRepeatDates(CalendarDate start, CalendarDate range_start, CalendarDate limit,
                                                 const calendarRepeatRuleModel& m) {
  Collector c{m, {}, 0, {}};
  for (const std::string& e : m.Exceptions) c.exceptions.insert(std::string(core::TrimSpace(e)));
  CalendarDate end = limit;
  if (!m.Until.empty()) {
    // Cutting to ten bytes lets a longer stamp be read by its date part. An until text that does
    // not parse leaves the limit as it was.
    if (auto until = parseCalendarDateKey(std::string_view(m.Until).substr(0, 10)); until && *until < end) end = *until;
  }
  // Never earlier than the start, so the walks can rely on offsets that are not negative.
  const CalendarDate from = std::max(start, range_start);
  if (end < from) return {};
  if (m.Freq == "daily") {
    dailyDates(start, from, end, c);
  } else if (m.Freq == "weekly") {
    weeklyDates(start, from, end, c);
  } else if (m.Freq == "monthly") {
    periodDates(monthIndex(start), monthIndex(end), monthIndex(from), start, from, end, monthDaysOf(m, start),
                [](int64_t month, unsigned day) -> std::optional<CalendarDate> {
                  const year_month_day ymd{std::chrono::year(int(month / 12)), std::chrono::month(unsigned(month % 12) + 1),
                                           std::chrono::day(day)};
                  // ok() rejects days the month does not have, and the walk then skips them.
                  if (!ymd.ok()) return std::nullopt;
                  return CalendarDate(ymd);
                },
                c);
  } else if (m.Freq == "yearly") {
    const year_month_day first{start};
    periodDates(yearIndex(start), yearIndex(end), yearIndex(from), start, from, end,
                {unsigned(first.day())},
                [month = first.month()](int64_t y, unsigned day) -> std::optional<CalendarDate> {
                  const year_month_day ymd{std::chrono::year(int(y)), month, std::chrono::day(day)};
                  if (!ymd.ok()) return std::nullopt;
                  return CalendarDate(ymd);
                },
                c);
  }
  return std::move(c.out);
}

std::optional<CalendarDate> calendarTaskRangeEnd(const CalendarTask& t) {
  if (auto d = parseCalendarDateKey(t.EndDate)) return d;
  return parseCalendarDateKey(t.EndDateKey);
}

std::vector<CalendarOccurrence> expandCalendarOccurrences(const std::vector<CalendarTask>& tasks,
                                                          std::string_view from, std::string_view to) {
  std::vector<CalendarOccurrence> out;
  auto a = parseCalendarDateKey(from), b = parseCalendarDateKey(to);
  // With one readable bound the range is that single day; with none there is nothing to expand.
  if (!a && !b) return out;
  if (!a) a = b;
  if (!b) b = a;
  if (*b < *a) std::swap(a, b);
  const CalendarDate range_start = *a, range_end = *b;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const CalendarTask& t = tasks[i];
    // Generated copies are passed over so that they are not expanded again.
    if (isCalendarVirtualOccurrenceTask(t) || t.Deleted || t.Completed || t.Type == "note") continue;
    if (core::TrimSpace(t.Date).empty()) continue;
    const auto start = parseCalendarDateKey(t.Date);
    if (!start) continue;
    const auto last = calendarTaskRangeEnd(t);
    if (auto model = normalizeCalendarRepeatRuleModel(t.RepeatRule, *start)) {
      CalendarDate limit = range_end;
      // The end date of a repeating entry closes its series, whereas for an entry without a rule
      // it marks the last day covered.
      if (last && *last < limit) limit = *last;
      if (limit < range_start) continue;
      for (CalendarDate d : getCalendarRepeatDates(*start, range_start, limit, *model)) {
        const std::string key = formatCalendarDateKey(d);
        if (key < from || (!to.empty() && key > to)) continue;
        out.push_back({i, d, true});
      }
    } else if (last && *last > *start) {
      // The start day gets a copy too when it lies in the range.
      const CalendarDate first = std::max(*start, range_start);
      const CalendarDate final_day = std::min(*last, range_end);
      // Bounds the copies of one entry, however long it and the range are.
      int walked = 0;
      for (CalendarDate d = first; d <= final_day && walked < 3700; d += days(1), ++walked) out.push_back({i, d, false});
    }
  }
  return out;
}

// The id joins the source id, "::" and the date key, so copies of one entry on different dates
// have different ids. The kind of occurrence decides which of the two source id fields is set.
CalendarTask calendarOccurrenceTask(const CalendarTask& source, const CalendarOccurrence& o) {
  CalendarTask copy = source;
  const std::string key = formatCalendarDateKey(o.Date);
  copy.ID = source.ID + "::" + key;
  copy.Date = key;
  copy.DateKey = key;
  copy.EntityType = "virtualOccurrence";
  copy.SourceType = "repeatExpansion";
  (o.Repeat ? copy.RepeatSourceID : copy.RangeSourceID) = source.ID;
  return copy;
}

std::vector<CalendarTask> expandCalendarVirtualOccurrencesForRange(const std::vector<CalendarTask>& tasks,
                                                                   std::string_view from, std::string_view to) {
  std::vector<CalendarTask> out;
  for (const CalendarOccurrence& o : expandCalendarOccurrences(tasks, from, to)) {
    out.push_back(calendarOccurrenceTask(tasks[o.Source], o));
  }
  return out;
}

void AppendCalendarOccurrencesJSON(std::string& out, const std::vector<CalendarTask>& sources,
                                   const std::vector<CalendarOccurrence>& occurrences) {
  // A copy's date key appears three times in its JSON: at the end of "id" and as "date" and
  // "dateKey". A date key is ten plain ASCII bytes, so a copy written for a stand-in date
  // becomes the copy of any other date by overwriting those three places.
  constexpr std::size_t kKeyBytes = 10;
  std::string tmpl;
  std::size_t at[3] = {};
  // No list index has this value, so the first occurrence always builds the template.
  std::size_t current = SIZE_MAX;
  bool current_repeat = false;
  out += '[';
  for (std::size_t n = 0; n < occurrences.size(); ++n) {
    const CalendarOccurrence& o = occurrences[n];
    // The kind is compared too, because a repeat copy and a day copy fill different source id
    // fields.
    if (o.Source != current || o.Repeat != current_repeat) {
      current = o.Source;
      current_repeat = o.Repeat;
      CalendarTask copy = calendarOccurrenceTask(sources[o.Source], o);
      tmpl.clear();
      AppendCalendarTaskJSON(tmpl, copy);
      // The places: the id's tail, and the two values that are the key alone.
      const std::string key = copy.Date;
      std::string escaped_id;
      core::AppendJSONString(escaped_id, copy.ID);
      // The escaped id includes its quotes. For the id "t1" it takes 1 + 2 + 2 + 10 + 1 = 16
      // bytes, and 16 - 1 - 10 = 5 is where the key begins.
      at[0] = tmpl.find(escaped_id) + escaped_id.size() - 1 - kKeyBytes;
      // The 8, and the 11 below, are the lengths of the quoted name, the colon and the opening
      // quote ahead of the value.
      at[1] = tmpl.find("\"date\":\"" + key + "\"") + 8;
      at[2] = tmpl.find("\"dateKey\":\"" + key + "\"") + 11;
    }
    if (n) out += ',';
    const std::size_t base = out.size();
    out += tmpl;
    const std::string key = formatCalendarDateKey(o.Date);
    // The new key is as long as the old one, so the other places do not shift.
    for (std::size_t p : at) out.replace(base + p, kKeyBytes, key);
  }
  out += ']';
}

std::vector<CalendarTask> CalendarItems::VirtualOccurrences() const {
  std::vector<CalendarTask> out;
  for (const CalendarOccurrence& o : Occurrences) out.push_back(calendarOccurrenceTask(LiveTasks[o.Source], o));
  return out;
}

core::Result<CalendarItems> ListCalendarItems(std::string_view from, std::string_view to,
                                              const std::vector<std::string>& modules) {
  auto state = ListCalendarStateForRange(from, to);
  if (!state) return core::Fail(state.error());
  std::set<std::string> names;
  for (const std::string& m : modules) names.insert(std::string(core::TrimSpace(m)));
  auto wants = [&](std::initializer_list<const char*> parts) {
    // An empty module list asks for everything.
    if (names.empty()) return true;
    for (const char* p : parts) {
      if (names.contains(p)) return true;
    }
    return false;
  };
  auto in_window = [&](const CalendarTask& t) {
    // Entries without a date key belong to every window.
    if (t.DateKey.empty()) return true;
    if (!from.empty() && t.DateKey < from) return false;
    if (!to.empty() && t.DateKey > to) return false;
    return true;
  };
  CalendarItems items;
  items.Revision = state->Revision;
  const bool manual = wants({"task", "schedule"}), reminders = wants({"reminder"}), notes = wants({"schedule"});
  for (const CalendarTask& t : state->Tasks) {
    if (isCalendarVirtualOccurrenceTask(t) || !in_window(t)) continue;
    if (t.EntityType == "reminder") {
      if (reminders) items.ReminderTasks.push_back(t);
    } else if (t.EntityType == "noteActivity") {
      if (notes) items.NoteActivityItems.push_back(t);
    } else if (manual) {
      items.ManualTasks.push_back(t);
    }
  }
  // Expands the full list, not the filtered ManualTasks, since an entry dated before the window
  // can still recur inside it. This has to come before the move below, and LiveTasks keeps the
  // order that the Source indices refer to.
  if (manual) items.Occurrences = expandCalendarOccurrences(state->Tasks, from, to);
  items.DeletedTasks = std::move(state->DeletedTasks);
  items.LiveTasks = std::move(state->Tasks);
  if (wants({"pomodoro", "schedule"})) {
    auto sessions = ListPomodoroSessions(from, to);
    if (!sessions) return core::Fail(sessions.error());
    items.PomodoroSessions = std::move(*sessions);
  }
  return items;
}

}  // namespace tarnwick::calendar
