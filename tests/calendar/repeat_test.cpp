/*
 * Checks how repeat rules and multi-day spans turn into dated copies inside a requested range.
 * Entries are built in memory and handed to expandCalendarVirtualOccurrencesForRange, and the
 * resulting dates are compared as ordered lists; no store or index is opened. The last two tests
 * hold pairs of routes to one answer together: the single-date test against the walk, and the
 * writer that stamps occurrences against the one that writes full copies. A change to either half
 * of such a pair has to be matched in the other.
 */
#include <gtest/gtest.h>

#include "calendar/repeat.h"
#include "calendar_fixture.h"

namespace tarnwick::calendar::testing {
namespace {

// Passes the entry through normalizeCalendarTask, so a test starts from a normalized entry and not
// from the raw fields Entry sets. The timestamp is a fixed argument, not the current time.
CalendarTask Repeating(std::string id, std::string date, std::string rule) {
  CalendarTask t = Entry(std::move(id), "R", std::move(date));
  t.RepeatRule = std::move(rule);
  return normalizeCalendarTask(t, "2024-01-01T00:00:00Z", false);
}

// Keeps the order and any duplicates, so comparing the result also checks the sequence in which
// copies come back.
std::vector<std::string> Keys(const std::vector<CalendarTask>& copies) {
  std::vector<std::string> out;
  for (const auto& c : copies) out.push_back(c.Date);
  return out;
}

using Keys_ = std::vector<std::string>;

// Adds nothing to ZonedTest but a suite name of its own, which the instantiation at the end needs.
// The zone is already set when a test body starts, because it is a member built with the fixture.
class RepeatTest : public ZonedTest {};

// Each case expands one entry over one range and lists the complete answer, so a surplus date
// fails just as a missing one does.
TEST_P(RepeatTest, RuleDatesInARange) {
  struct Case {
    std::string start, rule, from, to;
    Keys_ want;
  };
  // Steps are counted from the series start, not from the range: 2010-01-04 to 2026-12-14 is 6188
  // days, exactly 442 steps of 14. An exception uses up a count, so count 3 without 05-02 leaves
  // two dates. A month lacking the day does not: from 01-31, count 3 means 01-31, 03-31 and 05-31.
  // With weekdays 1 and 3 and count 4 the series is 05-01, 05-06, 05-08, 05-13, of which the range
  // from 05-07 keeps the last two. Listed month days before the start, such as 01-05, do not
  // occur.
  const Case cases[] = {
      {"2024-05-01", "weekly", "2024-05-01", "2024-05-31",
       {"2024-05-01", "2024-05-08", "2024-05-15", "2024-05-22", "2024-05-29"}},
      {"2024-05-01", "biweekly", "2024-05-01", "2024-05-31", {"2024-05-01", "2024-05-15", "2024-05-29"}},
      {"2024-05-03", "workday", "2024-05-03", "2024-05-09",
       {"2024-05-03", "2024-05-06", "2024-05-07", "2024-05-08", "2024-05-09"}},
      {"2024-05-01", R"({"freq":"daily","interval":3})", "2024-05-01", "2024-05-10",
       {"2024-05-01", "2024-05-04", "2024-05-07", "2024-05-10"}},
      {"2024-05-01", R"({"freq":"daily","interval":3,"exceptions":[" 2024-05-04 "]})", "2024-05-01", "2024-05-10",
       {"2024-05-01", "2024-05-07", "2024-05-10"}},
      {"2024-05-01", R"({"freq":"daily","interval":3,"until":"2024-05-06T23:59:59"})", "2024-05-01", "2024-05-31",
       {"2024-05-01", "2024-05-04"}},
      // A series started long before the range still shows in it.
      {"2015-03-02", "daily", "2026-12-30", "2026-12-31", {"2026-12-30", "2026-12-31"}},
      {"2015-03-02", R"({"freq":"daily","interval":7})", "2026-12-01", "2026-12-31",
       {"2026-12-07", "2026-12-14", "2026-12-21", "2026-12-28"}},
      {"2010-01-04", "biweekly", "2026-12-01", "2026-12-31", {"2026-12-14", "2026-12-28"}},
      // Months and years without the start's day are skipped, not the end of the series.
      {"2024-01-31", "monthly", "2024-01-01", "2024-07-31", {"2024-01-31", "2024-03-31", "2024-05-31", "2024-07-31"}},
      {"2020-02-29", "yearly", "2020-01-01", "2028-12-31", {"2020-02-29", "2024-02-29", "2028-02-29"}},
      {"2020-03-15", "lunar-year", "2023-01-01", "2024-12-31", {"2023-03-15", "2024-03-15"}},
      // Every listed day of the month occurs, every interval-th month.
      {"2024-01-10", R"({"freq":"monthly","byMonthDay":[5,20,10],"interval":2})", "2024-01-01", "2024-05-31",
       {"2024-01-10", "2024-01-20", "2024-03-05", "2024-03-10", "2024-03-20", "2024-05-05", "2024-05-10",
        "2024-05-20"}},
      // A count bounds the series from its start, whatever range is asked for.
      {"2024-05-01", R"({"freq":"daily","count":5})", "2024-05-04", "2024-05-31", {"2024-05-04", "2024-05-05"}},
      {"2024-05-01", R"({"freq":"daily","count":5})", "2024-06-01", "2024-06-30", {}},
      {"2024-05-01", R"({"freq":"weekly","byWeekday":[1,3],"count":4})", "2024-05-07", "2024-05-31",
       {"2024-05-08", "2024-05-13"}},
      {"2024-01-31", R"({"freq":"monthly","count":3})", "2024-04-01", "2024-12-31", {"2024-05-31"}},
      {"2024-05-01", R"({"freq":"daily","count":3,"exceptions":["2024-05-02"]})", "2024-05-01", "2024-05-31",
       {"2024-05-01", "2024-05-03"}},
      // Not repeating: a bad word, broken JSON, a wrong-typed key.
      {"2024-05-01", "fortnightly", "2024-05-01", "2024-05-31", {}},
      {"2024-05-01", R"({"freq":"daily","interval":"2"})", "2024-05-01", "2024-05-31", {}},
      // Reversed ends: the key comparison against the texts admits none.
      {"2024-05-01", "weekly", "2024-05-31", "2024-05-01", {}},
      // Only one end: that single day.
      {"2024-05-01", "daily", "2024-05-10", "", {"2024-05-10"}},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what names the failing one.
    SCOPED_TRACE(c.start + " " + c.rule + " " + c.from + ".." + c.to);
    CalendarTask t = Entry("r", "R", c.start);
    t.RepeatRule = c.rule;  // stored as sent, as a row written by another writer could be
    EXPECT_EQ(Keys(expandCalendarVirtualOccurrencesForRange({t}, c.from, c.to)), c.want);
  }
}

// 2024-05-01 is followed by four more weekly dates in May, hence five copies, and copies[1] is the
// one for 05-08. Its ID is the source's ID, then "::", then the date key.
TEST_P(RepeatTest, CopiesCarryTheSourceAndItsFields) {
  CalendarTask t = Repeating("w", "2024-05-01", "weekly");
  t.Reminders = {CalendarTaskReminder{.ID = "rem", .TaskID = "w", .Method = "toast", .Status = "pending"}};
  t.Revision = 7;
  auto copies = expandCalendarVirtualOccurrencesForRange({t}, "2024-05-01", "2024-05-31");
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[1].ID, "w::2024-05-08");
  EXPECT_EQ(copies[1].DateKey, "2024-05-08");
  EXPECT_EQ(copies[1].EntityType, "virtualOccurrence");
  EXPECT_EQ(copies[1].SourceType, "repeatExpansion");
  EXPECT_EQ(copies[1].RepeatSourceID, "w");
  // A repeat copy names its source in RepeatSourceID alone; a day copy of a multi-day entry uses
  // RangeSourceID instead.
  EXPECT_EQ(copies[1].RangeSourceID, "");
  EXPECT_EQ(copies[1].Revision, 7);
  // Reminders are carried over unchanged, so their TaskID still names the source "w" and not the
  // copy.
  EXPECT_EQ(copies[1].Reminders, t.Reminders);
  EXPECT_TRUE(isCalendarVirtualOccurrenceTask(copies[1]));
}

TEST_P(RepeatTest, EntriesThatYieldNoCopies) {
  CalendarTask done = Repeating("a", "2024-05-01", "daily");
  done.Completed = true;
  CalendarTask note = Repeating("b", "2024-05-01", "daily");
  note.Type = "note";
  CalendarTask deleted = Repeating("c", "2024-05-01", "daily");
  deleted.Deleted = true;
  CalendarTask undated = Repeating("d", "", "daily");
  // The only entry here that does yield copies: for a repeating entry EndDate closes the series,
  // so the daily rule stops at 05-02 although the range runs to 05-31.
  CalendarTask ended = Repeating("e", "2024-05-01", "daily");
  ended.EndDate = "2024-05-02";
  auto copies = expandCalendarVirtualOccurrencesForRange({done, note, deleted, undated, ended}, "2024-05-01",
                                                         "2024-05-31");
  EXPECT_EQ(Keys(copies), (Keys_{"2024-05-01", "2024-05-02"}));
  // With both ends empty there is no range to expand over, so even an entry that repeats gives
  // nothing.
  EXPECT_TRUE(expandCalendarVirtualOccurrencesForRange({ended}, "", "").empty());
}

// Day copies are clipped to the range: the span from 05-30 to 06-02 shows only its two June days.
// An entry that ends on the day it starts gets no copies.
TEST_P(RepeatTest, MultiDayEntriesGetDayCopies) {
  CalendarTask span = Entry("s", "S", "2024-05-30");
  span.EndDate = "2024-06-02";
  CalendarTask same = Entry("t", "T", "2024-06-01");
  same.EndDate = "2024-06-01";
  CalendarTask by_key = Entry("u", "U", "2024-06-29");
  // An EndDate that is no date gives way to EndDateKey, so this entry runs to 07-01 and is cut off
  // at the range's end, 06-30.
  by_key.EndDate = "soon";
  by_key.EndDateKey = "2024-07-01";
  CalendarTask bad_rule = Entry("v", "V", "2024-06-10");
  // A rule that cannot be read counts as no rule, so the entry is still treated as a multi-day one
  // and gets its two days.
  bad_rule.RepeatRule = "{broken";
  bad_rule.EndDate = "2024-06-11";
  auto copies = expandCalendarVirtualOccurrencesForRange({span, same, by_key, bad_rule}, "2024-06-01", "2024-06-30");
  // Entry by entry in the order given, each by date.
  EXPECT_EQ(Keys(copies), (Keys_{"2024-06-01", "2024-06-02", "2024-06-29", "2024-06-30", "2024-06-10", "2024-06-11"}));
  EXPECT_EQ(copies[0].RangeSourceID, "s");
  EXPECT_EQ(copies[0].ID, "s::2024-06-01");
  EXPECT_EQ(copies[0].RepeatSourceID, "");
  // Reversed ends are swapped for day copies.
  EXPECT_EQ(Keys(expandCalendarVirtualOccurrencesForRange({span}, "2024-06-30", "2024-06-01")),
            (Keys_{"2024-06-01", "2024-06-02"}));
}

TEST_P(RepeatTest, WideRangesAreBoundedAndCheap) {
  // Ten years of a daily series: the walk stops after its turn limit.
  CalendarTask t = Repeating("d", "2000-01-01", "daily");
  auto copies = expandCalendarVirtualOccurrencesForRange({t}, "2020-01-01", "2029-12-31");
  // The range holds 3653 days, so the limit must not be above that for this to hold. Together with
  // the first date it shows that the twenty years before the range use up no turns.
  ASSERT_EQ(copies.size(), size_t(kMaxRepeatTurns));
  EXPECT_EQ(copies.front().Date, "2020-01-01");
  // An interval beyond any range yields its start only.
  CalendarTask huge = Repeating("h", "2024-05-01", R"({"freq":"weekly","interval":9223372036854775807})");
  EXPECT_EQ(Keys(expandCalendarVirtualOccurrencesForRange({huge}, "2024-05-01", "9999-12-31")), (Keys_{"2024-05-01"}));
  CalendarTask huge_month = Repeating("m", "2024-05-01", R"({"freq":"monthly","interval":9223372036854775807})");
  EXPECT_EQ(Keys(expandCalendarVirtualOccurrencesForRange({huge_month}, "2024-05-01", "9999-12-31")),
            (Keys_{"2024-05-01"}));
  // December 9999 lies 119987 months after this start, far beyond the turn limit, so it has to be
  // reached without spending a turn on each month. The huge count must not overflow either.
  CalendarTask counted = Repeating("c", "0001-01-01", R"({"freq":"monthly","count":9223372036854775807})");
  EXPECT_EQ(Keys(expandCalendarVirtualOccurrencesForRange({counted}, "9999-12-01", "9999-12-31")),
            (Keys_{"9999-12-01"}));
}

// The walk and the single-date test must agree on each of the 701 days, both on dates that occur
// and on dates that don't. Starting on a 31st makes the monthly rule pass over short months.
TEST_P(RepeatTest, DateTestMatchesTheWalk) {
  const auto start = *parseCalendarDateKey("2024-01-31");
  for (const char* rule : {"daily", "weekly", "biweekly", "workday", "monthly", "yearly",
                           R"({"freq":"monthly","byMonthDay":[1,15,31],"interval":3})"}) {
    auto model = normalizeCalendarRepeatRuleModel(rule, start);
    ASSERT_TRUE(model) << rule;
    const auto limit = *parseCalendarDateKey("2025-12-31");
    auto dates = getCalendarRepeatDates(start, start, limit, *model);
    std::set<CalendarDate> walked(dates.begin(), dates.end());
    for (CalendarDate d = start; d <= limit; d += std::chrono::days(1)) {
      EXPECT_EQ(walked.contains(d), isCalendarRepeatDateIncluded(d, start, *model))
          << rule << " " << formatCalendarDateKey(d);
    }
  }
}

TEST_P(RepeatTest, StampedCopiesWriteTheBytesOfEachCopy) {
  // The quote, angle brackets and "::" in the ID, the date-like text in the title and the date
  // used as a tag all resemble what stamping writes or must escape. Replacing dates by plain text
  // search would damage them.
  CalendarTask odd = Repeating("a\"<id>::x", "2024-05-01", R"({"freq":"daily","date":"2024-05-01"})");
  odd.Title = "date\":\"2024-05-02 \u2028 ünï";
  odd.Reminders = {CalendarTaskReminder{.ID = "r", .TaskID = "a", .Method = "toast", .Status = "pending"}};
  odd.Tags = {"2024-05-01"};
  CalendarTask span = Entry("span", "S", "2024-05-30");
  span.EndDate = "2024-06-02";
  span.EndDateKey = "2024-06-02";
  const std::vector<CalendarTask> tasks = {odd, span, Repeating("w", "2024-05-29", "weekly")};
  auto occurrences = expandCalendarOccurrences(tasks, "2024-05-28", "2024-06-06");
  // The daily entry gives 10 days from 05-28 to 06-06, the span 4 from 05-30 to 06-02, and the
  // weekly one 05-29 and 06-05. The check keeps the byte comparison from passing on empty lists.
  ASSERT_EQ(occurrences.size(), 10u + 4u + 2u);
  std::string stamped, written;
  AppendCalendarOccurrencesJSON(stamped, tasks, occurrences);
  AppendCalendarTaskListJSON(written, expandCalendarVirtualOccurrencesForRange(tasks, "2024-05-28", "2024-06-06"));
  EXPECT_EQ(stamped, written);
  // And the text writer matches the tree writer.
  EXPECT_EQ(core::EncodeJSON(ToJSON(odd)), [&] {
    std::string t;
    AppendCalendarTaskJSON(t, odd);
    return t;
  }());
}

// The TEST_P bodies run only through this instantiation, once for each zone in kZones.
INSTANTIATE_TEST_SUITE_P(Zones, RepeatTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace tarnwick::calendar::testing
