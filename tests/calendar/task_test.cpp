/*
 * Checks how loose calendar entries are turned into tasks with consistent fields, how tasks pass
 * to and from JSON, and how dates and repeat rules are read. Tests usually walk a table of cases:
 * a task is filled from the row, handed to the function under test, and its result compared with
 * the row's expected values. Normalising takes the task, a time stamp and a deletion flag, and the
 * tests read the returned task. The date-key test alone is parameterised, running once for each
 * zone in kZones.
 */
#include <gtest/gtest.h>

#include "calendar/task.h"
#include "calendar_fixture.h"

namespace tarnwick::calendar::testing {
namespace {

// Stands in for the current time so CreatedAt and a filled-in DeletedAt can be compared exactly.
// The offset must come back unchanged, so the stamp has to be copied as text, not converted to
// UTC.
constexpr const char* kStamp = "2024-05-01T08:00:00+08:00";

TEST(CalendarTaskModel, TitleOnlyEntryGetsTheDefaults) {
  CalendarTask t = normalizeCalendarTask(Entry("", "  Plan  "), kStamp, false);
  EXPECT_FALSE(t.ID.empty());
  EXPECT_EQ(t.Title, "Plan");
  EXPECT_EQ(t.Type, "task");
  EXPECT_EQ(t.EntityType, "calendarTask");
  EXPECT_EQ(t.SourceType, "manual");
  EXPECT_EQ(t.TimeKind, "all-day");
  // An all-day task shows a label in place of a clock time; 全天 is Chinese for "all day".
  EXPECT_EQ(t.Time, "全天");
  EXPECT_TRUE(t.IsAllDay);
  EXPECT_EQ(t.Timezone, "Asia/Shanghai");
  EXPECT_EQ(t.Color, "#2f6f9f");
  EXPECT_EQ(t.Status, "todo");
  // Without a date there is nothing to derive an instant from, so StartAt stays empty even though
  // the kind is all-day.
  EXPECT_EQ(t.StartAt, "");
  EXPECT_EQ(t.CreatedAt, kStamp);
  EXPECT_EQ(normalizeCalendarTask(Entry("x", " "), kStamp, false).Title, "Untitled");
}

TEST(CalendarTaskModel, TimeKindsAndDerivedInstants) {
  struct Case {
    std::string kind, time, end_time, date, end_date;
    std::string want_kind, want_time, want_end_time, want_start, want_end;
  };
  // A given kind wins over the times: "allDay" is rewritten as "all-day" and drops both, "point"
  // drops the end. An empty kind is inferred: 09:00 to 10:00 is a range, 09:00 to 09:00 a point,
  // and no times at all means all-day.
  const Case cases[] = {
      {"allDay", "09:00", "10:00", "2024-05-01", "", "all-day", "全天", "", "2024-05-01T00:00:00", ""},
      {"point", "09:00", "10:00", "2024-05-01", "", "point", "09:00", "", "2024-05-01T09:00:00", ""},
      {"", "09:00", "10:00", "2024-05-01", "", "range", "09:00", "10:00", "2024-05-01T09:00:00", ""},
      {"", "09:00", "09:00", "2024-05-01", "", "point", "09:00", "", "2024-05-01T09:00:00", ""},
      {"", "09:30", "", "2024-05-01", "", "point", "09:30", "", "2024-05-01T09:30:00", ""},
      {"", "", "", "2024-05-01", "", "all-day", "全天", "", "2024-05-01T00:00:00", ""},
      {"range", "09:00", "18:00", "2024-05-01", "2024-05-03", "range", "09:00", "18:00", "2024-05-01T09:00:00",
       "2024-05-03T18:00:00"},
      // The end instant needs both an end date and an end time.
      {"range", "09:00", "", "2024-05-01", "2024-05-03", "range", "09:00", "", "2024-05-01T09:00:00", ""},
  };
  for (const Case& c : cases) {
    CalendarTask t = Entry("a", "A", c.date);
    t.TimeKind = c.kind;
    t.Time = c.time;
    t.EndTime = c.end_time;
    t.EndDate = c.end_date;
    t = normalizeCalendarTask(t, kStamp, false);
    // The checks below carry no message of their own, so the trace names the failing row.
    SCOPED_TRACE(c.kind + "|" + c.time + "|" + c.end_time);
    EXPECT_EQ(t.TimeKind, c.want_kind);
    EXPECT_EQ(t.Time, c.want_time);
    EXPECT_EQ(t.EndTime, c.want_end_time);
    EXPECT_EQ(t.StartAt, c.want_start);
    EXPECT_EQ(t.EndAt, c.want_end);
    EXPECT_EQ(t.DateKey, c.date);
  }
}

TEST(CalendarTaskModel, StatusRule) {
  struct Case {
    std::string status;
    bool completed, abandoned;
    std::string want;
  };
  const Case cases[] = {
      {" done ", false, false, "done"}, {"Done", false, false, "todo"},   {"Done", true, false, "done"},
      {"", false, true, "abandoned"},   {"", true, true, "done"},         {"cancelled", true, false, "cancelled"},
      {"doing", false, false, "doing"}, {"paused", false, false, "todo"},
  };
  for (const Case& c : cases) {
    CalendarTask t;
    t.Status = c.status;
    t.Completed = c.completed;
    t.Abandoned = c.abandoned;
    EXPECT_EQ(normalizeCalendarTaskStatus(t), c.want) << c.status;
  }
}

TEST(CalendarTaskModel, TagsTypesAndDeletion) {
  CalendarTask t = Entry("a", "A");
  // Trimming comes before the duplicate check: " a" and "a" collapse into one tag, the blank one
  // is dropped, and the first-seen order is kept.
  t.Tags = {" a", "a", "", "b"};
  t.Type = "event";
  t.EntityType = "widget";
  t.SourceType = "elsewhere";
  t.DeletedAt = "2024-01-01T00:00:00Z";
  t.DeletedBy = "me";
  t.DurationMinutes = -5;
  t.ReminderOffsetMinutes = -1;
  // With the deletion flag off, old deletion marks are wiped, unknown types fall back to the
  // defaults, and negative minutes become 0.
  CalendarTask live = normalizeCalendarTask(t, kStamp, false);
  EXPECT_EQ(live.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(live.Type, "task");
  EXPECT_EQ(live.EntityType, "calendarTask");
  EXPECT_EQ(live.SourceType, "manual");
  EXPECT_EQ(live.DeletedAt, "");
  EXPECT_EQ(live.DeletedBy, "");
  EXPECT_EQ(live.DurationMinutes, 0);
  EXPECT_EQ(live.ReminderOffsetMinutes, 0);
  // With the flag on, an existing deletion time is kept; the stamp fills in only where there is
  // none, as for task "b" below.
  CalendarTask gone = normalizeCalendarTask(t, kStamp, true);
  EXPECT_TRUE(gone.Deleted);
  EXPECT_EQ(gone.DeletedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(normalizeCalendarTask(Entry("b", "B"), kStamp, true).DeletedAt, kStamp);
  CalendarTask note = Entry("n", "N");
  note.Type = "note";
  // The entity type follows from the task type, so a note gets its own value without setting
  // EntityType.
  EXPECT_EQ(normalizeCalendarTask(note, kStamp, false).EntityType, "noteActivity");
}

TEST(CalendarTaskModel, RepeatRuleValidity) {
  struct Case {
    std::string rule;
    bool valid;
  };
  // A rule is either a known name, trimmed, or a JSON object whose freq is known in exact case.
  // Broken JSON and arrays are refused, while an empty rule is valid and means no repetition.
  const Case cases[] = {
      {"", true},
      {"none", true},
      {" weekly ", true},
      {"lunar-year", true},
      {"fortnightly", false},
      {R"({"freq":"hourly"})", false},
      {R"({"freq":"weekly","interval":2})", true},
      {R"({"freq":"Weekly"})", false},
      {R"({"freq":"daily")", false},
      {"[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidCalendarRepeatRule(c.rule), c.valid) << c.rule;
  CalendarTask t = Entry("a", "A");
  t.RepeatRule = " weekly ";
  // Validity ignores the outer spaces, but the stored text keeps them; an invalid rule is replaced
  // by an empty one.
  EXPECT_EQ(normalizeCalendarTask(t, kStamp, false).RepeatRule, " weekly ");
  t.RepeatRule = R"({"freq":"hourly"})";
  EXPECT_EQ(normalizeCalendarTask(t, kStamp, false).RepeatRule, "");
}

TEST(CalendarTaskModel, RepeatRuleJSONForms) {
  auto decoded = CalendarTaskFromJSON(core::Json::parse(R"({"repeatRule":{"interval":2,"freq":"weekly"}})"));
  ASSERT_TRUE(decoded);
  // An object is stored as compact text with sorted keys, so the input's order, interval before
  // freq, does not matter.
  EXPECT_EQ(decoded->RepeatRule, R"({"freq":"weekly","interval":2})");
  auto null_rule = CalendarTaskFromJSON(core::Json::parse(R"({"repeatRule":null})"));
  ASSERT_TRUE(null_rule);
  EXPECT_EQ(null_rule->RepeatRule, "");
  EXPECT_FALSE(CalendarTaskFromJSON(core::Json::parse(R"({"repeatRule":5})")));

  struct Case {
    std::string rule, encoded;
  };
  const Case cases[] = {
      {" daily ", R"("daily")"},
      {R"( {"freq":"daily","interval":3} )", R"({"freq":"daily","interval":3})"},
      // A stored text that only looks like an object goes out as a string.
      {"{not json", R"("{not json")"},
      {"   ", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::EncodeJSON(encodeRepeatRuleJSON(c.rule)), c.encoded) << c.rule;
  CalendarTask bad = Entry("a", "A");
  bad.RepeatRule = "{broken";
  // Parsing the encoded task again proves that a broken rule cannot spoil the JSON around it.
  EXPECT_EQ(core::ParseJSON(core::EncodeJSON(ToJSON(bad)))->at("repeatRule"), "{broken");
}

TEST(CalendarTaskModel, JSONDecodingIsTyped) {
  // No value is coerced, and one bad field fails the whole decode. The large number is INT64_MAX
  // plus one, which must be refused rather than wrapped.
  const char* bad[] = {
      R"({"title":5})",
      R"({"durationMinutes":1.5})",
      R"({"durationMinutes":9223372036854775808})",
      R"({"completed":"yes"})",
      R"({"tags":"a"})",
      R"({"reminders":[5]})",
      R"([1])",
  };
  for (const char* b : bad) EXPECT_FALSE(CalendarTaskFromJSON(core::Json::parse(b))) << b;
  // The largest int64 still fits, and a negative count passes, because decoding checks types and
  // not sensible ranges.
  auto ok = CalendarTaskFromJSON(core::Json::parse(R"({"durationMinutes":9223372036854775807,"pomodoroCount":-3})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DurationMinutes, INT64_MAX);
  // Only "id", "title", "color" and "type" are written when empty.
  EXPECT_EQ(core::EncodeJSON(ToJSON(CalendarTask{})), R"({"id":"","title":"","color":"","type":""})");
}

TEST(CalendarTaskModel, Classifiers) {
  struct Case {
    std::string id, source, entity, source_type, repeat_source;
    bool habit, virtual_occurrence;
  };
  // 习惯 is Chinese for "habit"; the source is matched after trimming, while an entity type of
  // "habit" is not enough. For occurrences, the text after "::" must be a real date, so
  // "a::tomorrow" fails; entity type, source type or a repeat source each suffice alone.
  const Case cases[] = {
      {"habit-1", "", "calendarTask", "", "", true, false},
      {"h", " 习惯 ", "", "", "", true, false},
      {"h", "", "habit", "", "", false, false},
      {"a::2024-05-01", "", "", "", "", false, true},
      {"a::", "", "", "", "", false, false},
      {"a::tomorrow", "", "", "", "", false, false},
      {"a", "", "virtualOccurrence", "", "", false, true},
      {"a", "", "", "repeatExpansion", "", false, true},
      {"a", "", "", "", " b ", false, true},
  };
  for (const Case& c : cases) {
    CalendarTask t = Entry(c.id, "T");
    t.Source = c.source;
    t.EntityType = c.entity;
    t.SourceType = c.source_type;
    t.RepeatSourceID = c.repeat_source;
    EXPECT_EQ(isCalendarHabitTask(t), c.habit) << c.id;
    EXPECT_EQ(isCalendarVirtualOccurrenceTask(t), c.virtual_occurrence) << c.id;
  }
}

TEST_P(ZonedTest, DateKeys) {
  struct Case {
    std::string text;
    bool ok;
    std::string key;
  };
  // Month and day need two digits and must exist: 29 February passes in 2024, a leap year, and
  // fails in 2023. A time after the date is ignored.
  const Case cases[] = {
      {" 2024-05-01 ", true, "2024-05-01"}, {"2024-05-01T09:00:00", true, "2024-05-01"},
      {"2024-02-29", true, "2024-02-29"},   {"2023-02-29", false, ""},
      {"2024-5-1", false, ""},              {"", false, ""},
      {"2024/05/01", false, ""},            {"2024-13-01", false, ""},
  };
  for (const Case& c : cases) {
    auto d = parseCalendarDateKey(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    // The day must survive the round trip in each zone; a detour through UTC could move it by one.
    if (d) EXPECT_EQ(formatCalendarDateKey(*d), c.key);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, ZonedTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace tarnwick::calendar::testing
