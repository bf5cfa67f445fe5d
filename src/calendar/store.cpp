/*
 * Stores calendar entries and their reminders in SQLite and answers reads and writes on them. List
 * reads take a reader lease, open a snapshot, sort the rows in memory and attach the reminders, so
 * that the revision sent along belongs to the same commit. Writes meet in writeTaskTx, which
 * refuses read-only or derived entries, takes the next calendar-wide revision, stores the row,
 * replaces its reminders, reindexes its relations and records the operation id. That record lets a
 * repeated request be answered without writing twice. Functions ending in Tx work on the caller's
 * lease and open no transaction themselves.
 */
#include "calendar/store.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/calendar_relations.h"

namespace tarnwick::calendar {

namespace {

using index::IndexLease;

// The order is a contract: scanTask reads and insertTaskTx binds these 47 columns by position. A
// new column needs a matching line in both, a new placeholder count in insertTaskTx and shifted
// sort key positions in listStateTx; otherwise values land in the wrong fields.
constexpr const char* kTaskColumns =
    "id, title, entity_type, source_type, date, time, end_time, time_kind, start_at, end_at, is_all_day, "
    "timezone, date_key, duration_minutes, end_date, end_date_key, repeat_rule, reminder_offset_minutes, color, "
    "type, status, completed, completed_at, abandoned_at, cancelled_at, archived_at, readonly, source, source_id, "
    "parent_id, tags_json, pinned, abandoned, focus_started_at, pomodoro_count, pomodoro_day_key, "
    "pomodoro_day_count, deleted, deleted_at, deleted_by, delete_reason, tombstone_until, revision, operation_id, "
    "field_revisions_json, created_at, updated_at";

// The list order: live before deleted, by day (undated last), time, newest update first.
// The keys are read with each row and the rows sorted here: walking an index in this order
// would visit the table's pages at random, which costs far more than the sort.
constexpr const char* kTaskOrderKeys = ", COALESCE(date_key, date, '9999-12-31'), COALESCE(time, ''), COALESCE(updated_at, '')";

// scanReminder and the insert in syncTaskRemindersTx follow this order by position, and
// attachReminders reads one extra column right after these ten, at index 10.
constexpr const char* kReminderColumns =
    "id, task_id, trigger_at, offset_minutes, method, dismissed_at, fired_at, status, created_at, updated_at";
// SQLite puts NULL first in ascending order, so reminders without a trigger lead the list.
// attachReminders repeats this order in code; both must change together, or one entry read alone
// and the same entry in a list would show its reminders differently.
constexpr const char* kReminderOrder = " ORDER BY trigger_at ASC, offset_minutes ASC, id ASC";

// NULL reads as an empty string, which mirrors bindNullableText storing a blank string as NULL.
// The entry's fields therefore do not tell a missing value from an empty one.
std::string colText(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}
// NULL reads as 0, so a flag column without a value counts as false.
int64_t colInt(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? 0 : c.getInt64();
}
bool colFlag(SQLite::Statement& q, int i) { return colInt(q, i) != 0; }

// Reads one row; false when a column does not read as the entry's field.
bool scanTask(SQLite::Statement& q, CalendarTask& t) {
  // An exception while reading a column costs just this row: listStateTx passes it by instead of
  // failing the whole list.
  try {
    // The index advances by one per column, so these lines must stay in the order of kTaskColumns.
    // Leaving one out shifts every field after it.
    int i = 0;
    t.ID = colText(q, i++);
    t.Title = colText(q, i++);
    t.EntityType = colText(q, i++);
    t.SourceType = colText(q, i++);
    t.Date = colText(q, i++);
    t.Time = colText(q, i++);
    t.EndTime = colText(q, i++);
    t.TimeKind = colText(q, i++);
    t.StartAt = colText(q, i++);
    t.EndAt = colText(q, i++);
    t.IsAllDay = colFlag(q, i++);
    t.Timezone = colText(q, i++);
    t.DateKey = colText(q, i++);
    t.DurationMinutes = colInt(q, i++);
    t.EndDate = colText(q, i++);
    t.EndDateKey = colText(q, i++);
    t.RepeatRule = colText(q, i++);
    t.ReminderOffsetMinutes = colInt(q, i++);
    t.Color = colText(q, i++);
    t.Type = colText(q, i++);
    t.Status = colText(q, i++);
    t.Completed = colFlag(q, i++);
    t.CompletedAt = colText(q, i++);
    t.AbandonedAt = colText(q, i++);
    t.CancelledAt = colText(q, i++);
    t.ArchivedAt = colText(q, i++);
    t.Readonly = colFlag(q, i++);
    t.Source = colText(q, i++);
    t.SourceID = colText(q, i++);
    t.ParentID = colText(q, i++);
    // Held as text until the remaining columns are read; decoding comes last and leaves the column
    // walk undisturbed.
    const std::string tags = colText(q, i++);
    t.Pinned = colFlag(q, i++);
    t.Abandoned = colFlag(q, i++);
    t.FocusStartedAt = colText(q, i++);
    t.PomodoroCount = colInt(q, i++);
    t.PomodoroDayKey = colText(q, i++);
    t.PomodoroDayCount = colInt(q, i++);
    t.Deleted = colFlag(q, i++);
    t.DeletedAt = colText(q, i++);
    t.DeletedBy = colText(q, i++);
    t.DeleteReason = colText(q, i++);
    t.TombstoneUntil = colText(q, i++);
    t.Revision = colInt(q, i++);
    t.OperationID = colText(q, i++);
    t.FieldRevisionsJSON = colText(q, i++);
    t.CreatedAt = colText(q, i++);
    t.UpdatedAt = colText(q, i++);
    if (!core::TrimSpace(tags).empty()) {
      // A list that does not decode leaves the tags empty.
      if (auto j = core::ParseJSON(tags); j && j->is_array()) {
        for (const auto& e : *j) {
          // One element that is not a string discards the whole list: ["a", 3, "b"] gives no tags
          // at all, not "a" and "b". applyCalendarTaskPatch is more lenient and drops just the odd
          // element.
          if (!e.is_string()) {
            t.Tags.clear();
            break;
          }
          t.Tags.push_back(e.get<std::string>());
        }
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether a stored row is one the calendar lists.
bool listed(const CalendarTask& t) {
  // Decides what getTaskTx finds, what the lists show and what an import takes in. Deleted entries
  // pass too, since deletion is a state of an entry and not a kind of row.
  return t.Type != "reminder" && !isCalendarHabitTask(t) && !isCalendarVirtualOccurrenceTask(t);
}

CalendarTaskReminder scanReminder(SQLite::Statement& q) {
  CalendarTaskReminder r;
  int i = 0;
  r.ID = colText(q, i++);
  r.TaskID = colText(q, i++);
  r.TriggerAt = colText(q, i++);
  r.OffsetMinutes = colInt(q, i++);
  r.Method = colText(q, i++);
  r.DismissedAt = colText(q, i++);
  r.FiredAt = colText(q, i++);
  r.Status = colText(q, i++);
  r.CreatedAt = colText(q, i++);
  r.UpdatedAt = colText(q, i++);
  return r;
}

// Every entry of the lists gets its reminders from one pass over the reminder table (never
// a query per entry); each entry's few are put in list order here, which costs less than
// having SQLite sort the whole table.
core::Status attachReminders(const IndexLease& lease, CalendarState& state) {
  // Keys are views into the entries' own ID strings and values point into the two vectors, so
  // neither list may grow, shrink or be reordered while this map is in use.
  std::unordered_map<std::string_view, CalendarTask*> by_id;
  for (auto* list : {&state.Tasks, &state.DeletedTasks}) {
    for (CalendarTask& t : *list) by_id.emplace(t.ID, &t);
  }
  // With no entries there is nothing to attach to, and the scan of the reminder table is saved.
  if (by_id.empty()) return {};
  // Remembers whether trigger_at was NULL, because colText turns NULL into an empty string and the
  // sort below still has to tell the two apart.
  struct Keyed {
    bool no_trigger;
    CalendarTaskReminder r;
  };
  std::unordered_map<CalendarTask*, std::vector<Keyed>> found;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare(std::string("SELECT ") + kReminderColumns + ", trigger_at IS NULL FROM task_reminders");
    while (q->executeStep()) {
      auto it = by_id.find(q->getColumn(1).getText());
      // Reminders whose entry is not in the lists, such as one outside the requested range, are
      // dropped here.
      if (it == by_id.end()) continue;
      found[it->second].push_back({q->getColumn(10).getInt() != 0, scanReminder(*q)});
    }
    return {};
  });
  if (!st) return st;
  for (auto& [task, list] : found) {
    std::sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) {
      // Puts NULL triggers first, as SQLite does. The comparisons after it follow kReminderOrder:
      // trigger, then offset, then id as the last tie-break.
      if (a.no_trigger != b.no_trigger) return a.no_trigger;
      if (int c = a.r.TriggerAt.compare(b.r.TriggerAt); c != 0) return c < 0;
      if (a.r.OffsetMinutes != b.r.OffsetMinutes) return a.r.OffsetMinutes < b.r.OffsetMinutes;
      return a.r.ID < b.r.ID;
    });
    task->Reminders.reserve(list.size());
    for (Keyed& k : list) task->Reminders.push_back(std::move(k.r));
  }
  return {};
}

// The reminders of a single entry, sorted by SQLite. An entry without any gives an empty vector,
// not an error.
core::Result<std::vector<CalendarTaskReminder>> remindersOfTx(const IndexLease& lease, const std::string& id) {
  std::vector<CalendarTaskReminder> out;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare(std::string("SELECT ") + kReminderColumns + " FROM task_reminders WHERE task_id = ?" +
                           kReminderOrder);
    q->bind(1, id);
    while (q->executeStep()) out.push_back(scanReminder(*q));
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// The rows a range reply can use: every deleted row, the live rows whose date key lies in
// the window or is empty, and those a repeat rule or a last day may expand into the range.
constexpr const char* kRangeRows =
    " WHERE deleted <> 0 OR date_key IS NULL OR date_key = '' OR (date_key >= ?1 AND date_key <= ?2) OR "
    "repeat_rule IS NOT NULL OR end_date IS NOT NULL OR end_date_key IS NOT NULL";

// Carries the three sort keys beside the entry, because they hold the COALESCE results and not the
// plain fields: an undated row has an empty DateKey but the day 9999-12-31.
struct SortedRow {
  std::string day, time, updated;
  CalendarTask task;
};

// Reads the listed rows (those of the range, when given) into the two lists in list order.
core::Result<CalendarState> listStateTx(const IndexLease& lease, const std::pair<std::string, std::string>* range) {
  std::deque<SortedRow> rows;  // grows without moving its entries
  auto st = index::Guard([&]() -> core::Status {
    // NOT INDEXED makes SQLite read the table straight through, for a range as well, where the
    // conditions in kRangeRows filter the rows during that scan.
    auto q = lease.Prepare(std::string("SELECT ") + kTaskColumns + kTaskOrderKeys + " FROM calendar_tasks NOT INDEXED" +
                           (range ? kRangeRows : ""));
    if (range) {
      // Both bounds are inclusive and compared as text, so they have to be in the same format as
      // date_key for the window to be right.
      q->bind(1, range->first);
      q->bind(2, range->second);
    }
    while (q->executeStep()) {
      SortedRow r;
      // A row that does not read or is not listed is left out before its sort keys are fetched.
      if (!scanTask(*q, r.task) || !listed(r.task)) continue;
      // Positions 47 to 49 are the kTaskOrderKeys columns, which follow the 47 entry columns
      // numbered 0 to 46.
      r.day = colText(*q, 47);
      r.time = colText(*q, 48);
      r.updated = colText(*q, 49);
      rows.push_back(std::move(r));
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  // Sorted by position, so that an entry is moved once rather than at every step.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Live entries come first, then day and time ascending, and last the update stamp descending.
  // Two live entries on 2024-05-01 at 09:00 thus show the one with the greater stamp first, while
  // an undated live entry still precedes every deleted one. Full ties keep the order in which the
  // rows were read.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const SortedRow& a = rows[x];
    const SortedRow& b = rows[y];
    if (a.task.Deleted != b.task.Deleted) return !a.task.Deleted;
    if (int c = a.day.compare(b.day); c != 0) return c < 0;
    if (int c = a.time.compare(b.time); c != 0) return c < 0;
    return a.updated.compare(b.updated) > 0;
  });
  CalendarState state;
  state.Tasks.reserve(rows.size());
  for (std::size_t i : order) {
    CalendarTask& t = rows[i].task;
    (t.Deleted ? state.DeletedTasks : state.Tasks).push_back(std::move(t));
  }
  // Runs after both lists are complete, since attachReminders keeps pointers to their elements.
  if (auto rem = attachReminders(lease, state); !rem) return core::Fail(rem.error());
  return state;
}

// The stored row with this exact id, whatever its kind; nullopt when there is none.
core::Result<std::optional<CalendarTask>> storedRowTx(const IndexLease& lease, std::string_view id) {
  std::optional<CalendarTask> out;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare(std::string("SELECT ") + kTaskColumns + " FROM calendar_tasks WHERE id = ?");
    q->bind(1, std::string(id));
    if (q->executeStep()) {
      CalendarTask t;
      // A row that cannot be read leaves the result empty, just as a missing row does.
      if (scanTask(*q, t)) out = std::move(t);
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// The listed entry with this id and its reminders: one row, never the whole calendar.
core::Result<CalendarTask> getTaskTx(const IndexLease& lease, std::string_view id) {
  // The id is looked up among rows of all kinds, then judged by listed. A row the calendar does
  // not list gives the same "not exist" error as no row, and a deleted entry is found, which
  // restoring depends on.
  auto row = storedRowTx(lease, id);
  if (!row) return core::Fail(row.error());
  if (!*row || !listed(**row)) return core::Fail(noCalendarRows());
  CalendarTask t = std::move(**row);
  auto reminders = remindersOfTx(lease, t.ID);
  if (!reminders) return core::Fail(reminders.error());
  t.Reminders = std::move(*reminders);
  return t;
}

// The calendar-wide revision, kept as decimal text in workspace_meta. It counts writes to the
// whole calendar; each entry also stores the value its own last write received.
core::Result<int64_t> revisionTx(const IndexLease& lease) {
  int64_t rev = 0;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare("SELECT value FROM workspace_meta WHERE key = 'calendar_revision'");
    if (q->executeStep()) {
      const std::string text = q->getColumn(0).getString();
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be a non-negative number: "41" gives 41, while "41x", "-3" or a value
      // too large for int64 leaves 0, as does a missing row.
      if (ec == std::errc() && end == text.data() + text.size() && v >= 0) rev = v;
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return rev;
}

// A snapshot of a reader connection: statements inside see one commit.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(const IndexLease& lease) : lease_(lease) {
    try {
      lease_.db().exec("BEGIN");
      // Set only once BEGIN has succeeded, so that the destructor does not commit a transaction
      // this object never opened.
      open_ = true;
    } catch (const std::exception&) {
    }
  }
  ~ReadSnapshot() {
    // Exceptions are swallowed below because a destructor must not throw; nothing was written, so
    // COMMIT here just ends the read.
    if (!open_) return;
    try {
      lease_.db().exec("COMMIT");
    } catch (const std::exception&) {
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  // A reference, not a copy: the lease has to outlive the snapshot. Callers declare the lease
  // first, so the snapshot is destroyed, and its transaction ended, before the lease goes.
  const IndexLease& lease_;
  bool open_ = false;
};

core::Status insertTaskTx(const IndexLease& lease, const CalendarTask& t) {
  return index::Guard([&]() -> core::Status {
    // Built once, on the first call, from kTaskColumns. An id already in the table updates that
    // row in place instead of failing on the conflict.
    static const std::string sql = [] {
      std::string s = std::string("INSERT INTO calendar_tasks (") + kTaskColumns + ") VALUES (";
      // One placeholder for each name in kTaskColumns; the count must match both that list and the
      // number of binds below.
      for (int i = 0; i < 47; ++i) s += i ? ", ?" : "?";
      s += ") ON CONFLICT(id) DO UPDATE SET ";
      // Pomodoro counters and the creation stamp keep the values of the row's first insert.
      static const char* const kKept[] = {"id", "focus_started_at", "pomodoro_count", "pomodoro_day_key",
                                          "pomodoro_day_count", "created_at"};
      std::string_view cols = kTaskColumns;
      bool first = true;
      // Cuts the column list at its commas and trims each name, so "id, title, entity_type" yields
      // id, which is kept, then "title = excluded.title, entity_type = excluded.entity_type". In
      // an upsert, "excluded" names the values the insert tried to store.
      while (!cols.empty()) {
        auto comma = cols.find(',');
        std::string_view col = core::TrimSpace(cols.substr(0, comma));
        cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 1);
        bool kept = false;
        for (const char* k : kKept) kept = kept || col == k;
        if (kept) continue;
        if (!first) s += ", ";
        first = false;
        s += std::string(col) + " = excluded." + std::string(col);
      }
      return s;
    }();
    auto q = lease.Prepare(sql);
    // SQLite numbers parameters from 1. The four helpers share and advance this counter, so the
    // calls below must run in the order of kTaskColumns.
    int i = 1;
    // Binds the string as it is, even when empty; the text helper after it turns a blank one into
    // NULL. The choice per column decides whether a cleared field is stored as '' or NULL.
    auto exact = [&](const std::string& v) { q->bind(i++, v); };
    auto text = [&](const std::string& v) { bindNullableText(*q, i++, v); };
    auto num = [&](int64_t v) { q->bind(i++, static_cast<int64_t>(v)); };
    auto flag = [&](bool v) { q->bind(i++, v ? 1 : 0); };
    exact(t.ID);
    exact(t.Title);
    exact(t.EntityType);
    exact(t.SourceType);
    text(t.Date);
    text(t.Time);
    text(t.EndTime);
    text(t.TimeKind);
    text(t.StartAt);
    text(t.EndAt);
    flag(t.IsAllDay);
    text(t.Timezone);
    text(t.DateKey);
    num(t.DurationMinutes);
    text(t.EndDate);
    text(t.EndDateKey);
    text(t.RepeatRule);
    num(t.ReminderOffsetMinutes);
    exact(t.Color);
    exact(t.Type);
    text(t.Status);
    flag(t.Completed);
    text(t.CompletedAt);
    text(t.AbandonedAt);
    text(t.CancelledAt);
    text(t.ArchivedAt);
    flag(t.Readonly);
    text(t.Source);
    text(t.SourceID);
    text(t.ParentID);
    // Binding an index alone stores NULL, so an entry without tags has no JSON text. scanTask
    // reads that back as an empty list.
    if (t.Tags.empty()) q->bind(i++);
    else q->bind(i++, core::EncodeJSON(core::Json(t.Tags)));
    flag(t.Pinned);
    flag(t.Abandoned);
    text(t.FocusStartedAt);
    num(t.PomodoroCount);
    text(t.PomodoroDayKey);
    num(t.PomodoroDayCount);
    flag(t.Deleted);
    text(t.DeletedAt);
    text(t.DeletedBy);
    text(t.DeleteReason);
    text(t.TombstoneUntil);
    num(t.Revision);
    text(t.OperationID);
    text(t.FieldRevisionsJSON);
    exact(t.CreatedAt);
    exact(t.UpdatedAt);
    q->exec();
    return {};
  });
}

// Replaces the entry's reminder rows with its list (or the one its offset shorthand
// gives). A deleted entry keeps its reminders, so that a restore brings them all back.
core::Status syncTaskRemindersTx(const IndexLease& lease, const CalendarTask& t, std::string_view stamp) {
  return index::Guard([&]() -> core::Status {
    // The old rows go first, so that reminders which keep their ids can be inserted again.
    // Whatever is not in the entry's list is gone afterwards, so a caller must load the stored
    // reminders before it writes an entry back.
    auto del = lease.Prepare("DELETE FROM task_reminders WHERE task_id = ?");
    del->bind(1, t.ID);
    del->exec();
    std::vector<CalendarTaskReminder> reminders = t.Reminders;
    // The shorthand counts only when the entry has no reminder list. Entry "a1" with an offset of
    // 15 gets one pending toast reminder with the id "a1:offset:15"; because the id is derived,
    // writing the entry again gives the same one. An offset of 0 or less gives no reminder.
    if (reminders.empty() && t.ReminderOffsetMinutes > 0) {
      CalendarTaskReminder r;
      r.ID = t.ID + ":offset:" + std::to_string(t.ReminderOffsetMinutes);
      r.OffsetMinutes = t.ReminderOffsetMinutes;
      r.Method = "toast";
      r.Status = "pending";
      reminders.push_back(std::move(r));
    }
    auto ins = lease.Prepare(std::string("INSERT INTO task_reminders (") + kReminderColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (CalendarTaskReminder& r : reminders) {
      // Trimmed first, so that an id of spaces counts as missing and gets a generated one.
      r.ID = std::string(core::TrimSpace(r.ID));
      if (r.ID.empty()) r.ID = core::GenerateID();
      // The owner is always this entry, whatever task id the reminder came with.
      r.TaskID = t.ID;
      // Methods other than these three fall back to a toast instead of failing the write.
      if (r.Method != "toast" && r.Method != "system" && r.Method != "email") r.Method = "toast";
      if (r.Status.empty()) r.Status = "pending";
      // A reminder that was stored before keeps its creation stamp across the delete and insert;
      // only the update stamp is renewed.
      if (r.CreatedAt.empty()) r.CreatedAt = stamp;
      r.UpdatedAt = stamp;
      // The statement is reused for each reminder, and SQLite accepts new bindings only after a
      // reset. All ten parameters are bound on each pass, so no value carries over from the
      // previous reminder.
      ins->reset();
      ins->bind(1, r.ID);
      ins->bind(2, r.TaskID);
      bindNullableText(*ins, 3, r.TriggerAt);
      ins->bind(4, static_cast<int64_t>(r.OffsetMinutes));
      ins->bind(5, r.Method);
      bindNullableText(*ins, 6, r.DismissedAt);
      bindNullableText(*ins, 7, r.FiredAt);
      ins->bind(8, r.Status);
      ins->bind(9, r.CreatedAt);
      ins->bind(10, r.UpdatedAt);
      ins->exec();
    }
    return {};
  });
}

// The part of an entry the relation index works from. The single write and the full rebuild both
// go through here, so that they index the same fields.
index::CalendarRelationTask relationTask(const CalendarTask& t) {
  return index::CalendarRelationTask{t.ID, t.Title, t.Date, t.Time, t.Source, t.SourceID, t.ParentID, t.Tags,
                                     t.Deleted};
}

// All three conditions are needed: an entry that is not read-only is still refused when its source
// type is anything but "manual".
bool writable(const CalendarTask& t) {
  return !t.Readonly && t.EntityType == "calendarTask" && t.SourceType == "manual";
}

// One entry write inside the caller's transaction. `written` gets the normalised entry;
// `replayed` tells that the operation id was applied before and nothing was written.
core::Result<int64_t> writeTaskTx(const IndexLease& lease, std::string_view operation_id, CalendarTask task,
                                  CalendarTask* written, bool* replayed) {
  if (replayed) *replayed = false;
  // Comes before everything else, so that a replay takes no new revision and changes no row.
  auto applied = calendarOperationAlreadyAppliedTx(lease, operation_id);
  if (!applied) return core::Fail(applied.error());
  if (*applied) {
    if (replayed) *replayed = true;
    return **applied;
  }
  // One stamp serves the entry, its reminders, its relations and the operation record, so that all
  // traces of this write carry the same time.
  const std::string stamp = calendarStamp();
  task.OperationID = std::string(operation_id);
  const bool deleted = task.Deleted;
  task = normalizeCalendarTask(std::move(task), stamp, deleted);
  // Judged after normalising, on the values that would be stored.
  if (!writable(task) || isCalendarVirtualOccurrenceTask(task)) return core::Fail(readonlyOrDerived());
  // A row that is read-only or derived stays so, whatever the writer sends for it.
  auto stored = storedRowTx(lease, task.ID);
  if (!stored) return core::Fail(stored.error());
  if (*stored && !writable(**stored)) return core::Fail(readonlyOrDerived());
  // Taken only after both refusals above: a refused entry leaves the revision and the tables
  // untouched, which is what lets saveCalendarState pass it by and go on.
  auto rev = nextCalendarRevisionTx(lease);
  if (!rev) return core::Fail(rev.error());
  task.Revision = *rev;
  task.UpdatedAt = stamp;
  if (auto st = insertTaskTx(lease, task); !st) return core::Fail(st.error());
  if (auto st = syncTaskRemindersTx(lease, task, stamp); !st) return core::Fail(st.error());
  if (auto st = index::reindexCalendarTaskRelationsTx(lease, stamp, relationTask(task)); !st) {
    return core::Fail(st.error());
  }
  // Written in the same transaction as the entry, so that the operation id is known exactly when
  // its write took effect.
  if (auto st = recordCalendarOperationTx(lease, operation_id, task.ID, "upsert", *rev, stamp); !st) {
    return core::Fail(st.error());
  }
  if (written) *written = std::move(task);
  return *rev;
}

// The entry id an operation recorded; empty when none.
std::string operationTaskIDTx(const IndexLease& lease, std::string_view operation_id) {
  std::string id;
  (void)index::Guard([&]() -> core::Status {
    // Trims the id as recordCalendarOperationTx does, so that the same request finds its record. A
    // failed query is dropped and gives the empty id too.
    auto q = lease.Prepare("SELECT COALESCE(task_id, '') FROM calendar_operations WHERE operation_id = ?");
    q->bind(1, std::string(core::TrimSpace(operation_id)));
    if (q->executeStep()) id = q->getColumn(0).getString();
    return {};
  });
  return id;
}

// Runs `body` inside one write transaction and commits when it succeeded.
template <class F>
auto inWriteTransaction(F&& body) -> decltype(body(std::declval<const IndexLease&>())) {
  using R = decltype(body(std::declval<const IndexLease&>()));
  // The body's return type must be constructible from core::Fail, since lease, begin and commit
  // errors are handed back through it.
  auto lease = index::UseIndex();
  if (!lease) return R(core::Fail(lease.error()));
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return R(core::Fail(tx.error()));
  R out = body(*lease);
  // An error from the body returns before Commit, so none of its writes are committed, including
  // those of entries handled earlier in the same body.
  if (!out) return out;
  if (auto st = tx->Commit(); !st) return R(core::Fail(st.error()));
  return out;
}

// A conflict needs both a base from the caller and a stored revision above 0. Base 5 against
// stored 7 differs; no base, or base 5 against stored 0, does not.
bool baseDiffers(std::optional<int64_t> base, int64_t stored) { return base && stored > 0 && *base != stored; }

// The read-check-write of patch, move, resize, delete and restore, in one transaction so
// that the base revision is compared against the row the write replaces.
template <class Change>
CalendarTaskWrite changeStoredTask(std::string_view id, std::string_view operation_id,
                                   std::optional<int64_t> base_revision, bool refuse_derived, Change&& change) {
  CalendarTaskWrite out;
  auto result = inWriteTransaction([&](const IndexLease& lease) -> core::Result<int64_t> {
    // A retried request answers what its first run wrote, even when the entry moved on
    // since, so that a retry never turns into a conflict.
    auto applied = calendarOperationAlreadyAppliedTx(lease, operation_id);
    if (!applied) return core::Fail(applied.error());
    if (*applied) {
      // The replay writes nothing and answers with the entry as it can be read now. If it cannot
      // be read, the reply holds just the id.
      auto current = getTaskTx(lease, id);
      if (current) out.Task = std::move(*current);
      else out.Task.ID = std::string(id);
      return **applied;
    }
    auto stored = getTaskTx(lease, id);
    if (!stored) return core::Fail(stored.error());
    // Copied before the checks, so that a refusal or a conflict still returns the current entry
    // and the caller can show it or merge with it.
    out.Task = *stored;
    // Patches are refused here, before the revision is compared. Delete and restore skip this test
    // and rely on the one writeTaskTx makes.
    if (refuse_derived && !writable(*stored)) {
      out.Revision = stored->Revision;
      return core::Fail(readonlyOrDerived());
    }
    if (baseDiffers(base_revision, stored->Revision)) {
      out.Revision = stored->Revision;
      return core::Fail(calendarConflict(stored->Revision));
    }
    CalendarTask next = std::move(*stored);
    // The change works on the full stored entry, reminders included. Fields it does not touch are
    // therefore written back as they were, and syncTaskRemindersTx finds the reminders it has to
    // insert again.
    change(next);
    CalendarTask written;
    auto rev = writeTaskTx(lease, operation_id, std::move(next), &written, nullptr);
    if (!rev) return rev;
    // The reply shows the entry as stored: counters and creation stamp as the row kept them.
    auto again = getTaskTx(lease, written.ID);
    if (!again) return core::Fail(again.error());
    out.Task = std::move(*again);
    return rev;
  });
  if (result) {
    // Both revisions come from the transaction's result; on a replay that is the number recorded
    // with the operation.
    out.Revision = *result;
    out.Task.Revision = *result;
  } else {
    out.Error = result.error();
  }
  return out;
}

// Shared by patch, move and resize, which accept the same keys and differ in name only. A change
// to applyCalendarTaskPatch therefore reaches all three.
CalendarTaskWrite patchLike(std::string_view id, const core::Json& patch, std::string_view operation_id,
                            std::optional<int64_t> base_revision) {
  return changeStoredTask(id, operation_id, base_revision, true,
                          [&](CalendarTask& t) { applyCalendarTaskPatch(t, patch); });
}

}  // namespace

// Only the test trims: "   " is stored as NULL, while " a " keeps its spaces. Storing NULL for
// blanks matters to kTaskOrderKeys and kRangeRows, whose COALESCE and IS NOT NULL would take an
// empty string for a value.
void bindNullableText(SQLite::Statement& q, int index, const std::string& value) {
  if (core::TrimSpace(value).empty()) q.bind(index);
  else q.bind(index, value);
}

// Carries core::kNotExist, by which saveCalendarState tells a missing entry from a failed read.
core::Error noCalendarRows() { return core::MakeError("sql: no rows in result set", std::string(core::kNotExist)); }
// saveCalendarState recognises this error by its message, so no other error should use the same
// text.
core::Error readonlyOrDerived() { return core::MakeError("calendar task is readonly or derived"); }

core::Result<CalendarState> ListCalendarState() { return ListCalendarStateWithRevision(); }

core::Result<CalendarState> ListCalendarStateWithRevision() {
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  // Declared before both reads: without the snapshot a write could land between them, and the
  // reply would pair old rows with a newer revision, which a later save would then pass as its
  // base.
  ReadSnapshot snapshot(*lease);
  auto state = listStateTx(*lease, nullptr);
  if (!state) return state;
  auto rev = revisionTx(*lease);
  if (!rev) return core::Fail(rev.error());
  state->Revision = *rev;
  return state;
}

core::Result<CalendarState> ListCalendarStateForRange(std::string_view from, std::string_view to) {
  // With either bound empty there is no window to filter by, so the whole calendar is returned.
  if (from.empty() || to.empty()) return ListCalendarStateWithRevision();
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  ReadSnapshot snapshot(*lease);
  const std::pair<std::string, std::string> range{std::string(from), std::string(to)};
  // The result is wider than the range: it also holds all listed deleted entries and those with a
  // repeat rule or an end date. Expanding or trimming them is left to the caller.
  auto state = listStateTx(*lease, &range);
  if (!state) return state;
  auto rev = revisionTx(*lease);
  if (!rev) return core::Fail(rev.error());
  state->Revision = *rev;
  return state;
}

core::Result<int64_t> GetCalendarStateRevision() {
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  // A single statement already sees one commit, so no snapshot is opened.
  return revisionTx(*lease);
}

core::Result<CalendarTask> GetCalendarTask(std::string_view id) {
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  // Keeps the entry and its reminders, which come from two queries, in step with each other.
  ReadSnapshot snapshot(*lease);
  return getTaskTx(*lease, id);
}

core::Result<int64_t> UpsertCalendarTask(std::string_view operation_id, const CalendarTask& task) {
  return inWriteTransaction([&](const IndexLease& lease) { return writeTaskTx(lease, operation_id, task, nullptr, nullptr); });
}

CalendarTaskWrite UpsertCalendarTaskStored(std::string_view operation_id, const CalendarTask& task) {
  CalendarTaskWrite out;
  auto result = inWriteTransaction([&](const IndexLease& lease) -> core::Result<int64_t> {
    CalendarTask written;
    bool replayed = false;
    auto rev = writeTaskTx(lease, operation_id, task, &written, &replayed);
    if (!rev) return rev;
    // A replay leaves `written` untouched, so the entry's id comes from the operation record. That
    // also covers an entry first sent without an id, whose retry could not name it.
    const std::string id = replayed ? operationTaskIDTx(lease, operation_id) : written.ID;
    // Read back because an update keeps the row's counters and creation stamp, which may differ
    // from what was sent. storedRowTx is used instead of getTaskTx so that kinds the calendar does
    // not list are answered too.
    if (auto stored = storedRowTx(lease, id); stored && *stored) {
      out.Task = std::move(**stored);
      if (auto reminders = remindersOfTx(lease, out.Task.ID)) out.Task.Reminders = std::move(*reminders);
    } else {
      out.Task = replayed ? task : written;
    }
    return rev;
  });
  if (result) out.Revision = *result;
  else out.Error = result.error();
  return out;
}

CalendarTaskWrite PatchCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                    std::optional<int64_t> base_revision) {
  return patchLike(id, patch, operation_id, base_revision);
}

CalendarTaskWrite MoveCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                   std::optional<int64_t> base_revision) {
  return patchLike(id, patch, operation_id, base_revision);
}

CalendarTaskWrite ResizeCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                     std::optional<int64_t> base_revision) {
  return patchLike(id, patch, operation_id, base_revision);
}

// The row stays in the table and moves to the deleted list. The base revision is compared with the
// entry's own revision, not the calendar's.
CalendarTaskWrite SoftDeleteCalendarTask(std::string_view id, std::string_view operation_id,
                                         std::string_view delete_reason, std::string_view deleted_by,
                                         std::optional<int64_t> base_revision) {
  return changeStoredTask(id, operation_id, base_revision, false, [&](CalendarTask& t) {
    t.Deleted = true;
    t.DeleteReason = std::string(delete_reason);
    t.DeletedBy = std::string(deleted_by);
  });
}

CalendarTaskWrite RestoreCalendarTask(std::string_view id, std::string_view operation_id,
                                      std::optional<int64_t> base_revision) {
  // The reason and author of the deletion are not cleared here. The stored reminders were loaded
  // with the entry and are written back with it.
  return changeStoredTask(id, operation_id, base_revision, false, [](CalendarTask& t) { t.Deleted = false; });
}

namespace {

// With `pass_read_only`, an entry that is read-only or derived (as sent or as stored) is
// passed by instead of failing the whole save.
template <class Skipped>
CalendarSaveResult saveCalendarState(const std::vector<CalendarTask>& tasks, const std::vector<CalendarTask>& deleted_tasks,
                                     std::optional<int64_t> base_revision, Skipped skipped, bool pass_read_only) {
  // True only for the refusal of a read-only or derived entry, and only when the caller asked for
  // leniency; any other error still stops the save.
  const auto passed = [&](const core::Result<int64_t>& rev) {
    return pass_read_only && !rev && rev.error().message == readonlyOrDerived().message;
  };
  CalendarSaveResult out;
  auto result = inWriteTransaction([&](const IndexLease& lease) -> core::Result<int64_t> {
    auto current = revisionTx(lease);
    if (!current) return current;
    // Set before the conflict check, so that a refused save still tells the caller which revision
    // is current.
    out.Revision = *current;
    // The base is compared with the whole calendar's revision here: a write to any entry since the
    // caller's read makes the save fail. Without a base the check is left out.
    if (base_revision && *base_revision != *current) return core::Fail(calendarConflict(*current));
    // Starts at the revision just read, so that a save which skips or passes by all its entries
    // returns it unchanged. Each entry newly written takes a revision of its own: from 10, three
    // such entries get 11, 12 and 13.
    int64_t last = *current;
    for (const CalendarTask& sent : tasks) {
      if (skipped(sent)) continue;
      CalendarTask t = sent;
      // The list an entry arrives in decides its state, not the flag it was sent with.
      t.Deleted = false;
      auto rev = writeTaskTx(lease, sent.OperationID, std::move(t), nullptr, nullptr);
      // Nothing was written for a refused entry, so the loop can go on within the same
      // transaction.
      if (passed(rev)) continue;
      if (!rev) return rev;
      last = *rev;
    }
    for (const CalendarTask& sent : deleted_tasks) {
      // A deletion without an id names no row; writing it would only create a deleted entry nobody
      // had.
      if (skipped(sent) || core::TrimSpace(sent.ID).empty()) continue;
      auto stored = getTaskTx(lease, sent.ID);
      core::Result<int64_t> rev;
      // An entry unknown here is stored as already deleted, with the content that was sent, so
      // that the deletion itself is kept. The same path takes an id whose stored row is not
      // listed; writeTaskTx then decides whether it may be replaced.
      if (!stored && stored.error().Has(core::kNotExist)) {
        CalendarTask t = sent;
        t.Deleted = true;
        rev = writeTaskTx(lease, sent.OperationID, std::move(t), nullptr, nullptr);
      } else if (!stored) {
        return core::Fail(stored.error());
      } else {
        // For a known entry only the reason and author are taken from the sender. The stored
        // content and reminders stay, so a sender with an outdated copy cannot overwrite them by
        // deleting.
        CalendarTask t = std::move(*stored);
        t.Deleted = true;
        t.DeleteReason = sent.DeleteReason;
        t.DeletedBy = sent.DeletedBy;
        rev = writeTaskTx(lease, sent.OperationID, std::move(t), nullptr, nullptr);
      }
      if (passed(rev)) continue;
      if (!rev) return rev;
      last = *rev;
    }
    return last;
  });
  if (result) out.Revision = *result;
  else out.Error = result.error();
  return out;
}

}  // namespace

CalendarSaveResult SaveCalendarStateWithRevision(const std::vector<CalendarTask>& tasks,
                                                 const std::vector<CalendarTask>& deleted_tasks,
                                                 std::optional<int64_t> base_revision) {
  // Stricter than listed: notes are skipped as well, though the lists do return them. Read-only
  // entries are not passed by, so one of them fails the save and nothing is committed.
  return saveCalendarState(tasks, deleted_tasks, base_revision, [](const CalendarTask& t) {
    return t.Type == "note" || t.Type == "reminder" || isCalendarHabitTask(t) || isCalendarVirtualOccurrenceTask(t);
  }, false);
}

CalendarSaveResult ImportCalendarState(const std::vector<CalendarTask>& tasks,
                                       const std::vector<CalendarTask>& deleted_tasks) {
  // Differs from a normal save in three ways: notes are taken in, no base revision is compared,
  // and entries that are read-only or derived are passed by while the rest is imported.
  return saveCalendarState(tasks, deleted_tasks, std::nullopt, [](const CalendarTask& t) { return !listed(t); }, true);
}

// Reads, adds one and writes back, so it must run inside a write transaction; otherwise two
// writers could read 41 and both take 42.
core::Result<int64_t> nextCalendarRevisionTx(const IndexLease& lease) {
  auto current = revisionTx(lease);
  if (!current) return current;
  // Adding one to the largest int64 would be undefined behaviour, so the write is refused instead.
  if (*current == std::numeric_limits<int64_t>::max()) return core::Fail("calendar revision is at its limit");
  const int64_t next = *current + 1;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare(
        "INSERT INTO workspace_meta (key, value, updated_at) VALUES ('calendar_revision', ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    // Stored as plain decimal text, the only form revisionTx accepts.
    q->bind(1, std::to_string(next));
    q->bind(2, core::FormatRFC3339Nano(core::Now()));
    q->exec();
    return {};
  });
  if (!st) return core::Fail(st.error());
  return next;
}

core::Result<std::optional<int64_t>> calendarOperationAlreadyAppliedTx(const IndexLease& lease,
                                                                       std::string_view operation_id) {
  const std::string id(core::TrimSpace(operation_id));
  std::optional<int64_t> out;
  // A blank id never counts as applied, so callers that send none get no protection against
  // repeats: each such request writes again.
  if (id.empty()) return out;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease.Prepare("SELECT COALESCE(revision, 0) FROM calendar_operations WHERE operation_id = ?");
    q->bind(1, id);
    // The optional tells "applied" apart from the number: a record whose revision is NULL gives 0,
    // yet still counts as applied.
    if (q->executeStep()) out = q->getColumn(0).getInt64();
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Status recordCalendarOperationTx(const IndexLease& lease, std::string_view operation_id,
                                       std::string_view task_id, std::string_view operation_type,
                                       int64_t revision, std::string_view stamp) {
  // Must trim just as the lookup does: " op1 " is stored and found as "op1". A blank id is not
  // recorded.
  const std::string id(core::TrimSpace(operation_id));
  if (id.empty()) return {};
  return index::Guard([&]() -> core::Status {
    // OR IGNORE keeps the first record when the operation id already exists, so a replay goes on
    // answering with the revision of the first run.
    auto q = lease.Prepare(
        "INSERT OR IGNORE INTO calendar_operations (operation_id, task_id, operation_type, revision, created_at) "
        "VALUES (?, ?, ?, ?, ?)");
    q->bind(1, id);
    q->bind(2, std::string(task_id));
    q->bind(3, std::string(operation_type));
    q->bind(4, static_cast<int64_t>(revision));
    q->bind(5, std::string(stamp));
    q->exec();
    return {};
  });
}

// Converts without failing: 30.9 gives 30, -1.5 gives -1, and anything that is not a number, such
// as the string "30", gives 0. Values outside int64 are clamped to its nearest end.
int64_t numberToInt(const core::Json& v) {
  // Unsigned comes first, since such a value may exceed int64 and needs the clamp before it is
  // cast.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // NaN compares false with both limits below and would otherwise reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so the test
    // has to be >= and not >.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return 0;
}

void applyCalendarTaskPatch(CalendarTask& t, const core::Json& patch) {
  if (!patch.is_object()) return;
  // Maps a patch key to the field it sets. Keys found neither here, nor in kFlags, nor in the
  // branches below are ignored, so ids, revisions and the deleted state cannot be changed by a
  // patch.
  static const std::unordered_map<std::string_view, std::string CalendarTask::*> kTexts = {
      {"title", &CalendarTask::Title},
      {"time", &CalendarTask::Time},
      {"endTime", &CalendarTask::EndTime},
      {"timeKind", &CalendarTask::TimeKind},
      {"startAt", &CalendarTask::StartAt},
      {"endAt", &CalendarTask::EndAt},
      {"timezone", &CalendarTask::Timezone},
      {"color", &CalendarTask::Color},
      {"status", &CalendarTask::Status},
      {"source", &CalendarTask::Source},
      {"sourceId", &CalendarTask::SourceID},
      {"parentId", &CalendarTask::ParentID},
      {"completedAt", &CalendarTask::CompletedAt},
      {"abandonedAt", &CalendarTask::AbandonedAt},
      {"cancelledAt", &CalendarTask::CancelledAt},
      {"archivedAt", &CalendarTask::ArchivedAt},
  };
  static const std::unordered_map<std::string_view, bool CalendarTask::*> kFlags = {
      {"isAllDay", &CalendarTask::IsAllDay},
      {"pinned", &CalendarTask::Pinned},
      {"completed", &CalendarTask::Completed},
      {"abandoned", &CalendarTask::Abandoned},
  };
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const core::Json& v = it.value();
    if (auto f = kTexts.find(key); f != kTexts.end()) {
      // A value of another type leaves the field as it was. To clear a text the patch has to send
      // an empty string; null does nothing.
      if (v.is_string()) t.*(f->second) = v.get<std::string>();
    } else if (auto b = kFlags.find(key); b != kFlags.end()) {
      if (v.is_boolean()) t.*(b->second) = v.get<bool>();
    } else if (key == "date" || key == "dateKey") {
      // Either key sets both fields, which keeps them equal. If a patch holds both keys, the one
      // visited last wins.
      if (v.is_string()) t.Date = t.DateKey = v.get<std::string>();
    } else if (key == "endDate" || key == "endDateKey") {
      if (v.is_string()) t.EndDate = t.EndDateKey = v.get<std::string>();
    } else if (key == "tags") {
      // A value that is not an array keeps the old tags, while an empty array removes them all.
      if (!v.is_array()) continue;
      t.Tags.clear();
      for (const auto& e : v) {
        if (e.is_string()) t.Tags.push_back(e.get<std::string>());
      }
    } else if (key == "repeatRule") {
      // A rule sent as a JSON object is kept as its encoded text, since the field holds a string.
      t.RepeatRule = v.is_string() ? v.get<std::string>() : core::EncodeJSON(v);
    } else if (key == "durationMinutes") {
      // Unlike the text and flag fields, a value of the wrong type is not ignored here:
      // numberToInt turns it into 0.
      t.DurationMinutes = numberToInt(v);
    } else if (key == "reminderOffsetMinutes") {
      t.ReminderOffsetMinutes = numberToInt(v);
    }
  }
}

void InstallCalendarRelationRebuild() {
  // Hands the relation index a way to fetch the entries when it needs them, instead of a list made
  // now. Each call reads the calendar afresh through its own reader lease.
  index::SetCalendarRelationTaskLister([]() -> core::Result<std::vector<index::CalendarRelationTask>> {
    auto state = ListCalendarState();
    if (!state) return core::Fail(state.error());
    std::vector<index::CalendarRelationTask> out;
    out.reserve(state->Tasks.size());
    // Only live entries are passed on. Deleted ones reach the index through writeTaskTx, which
    // sends their deleted flag along.
    for (const CalendarTask& t : state->Tasks) out.push_back(relationTask(t));
    return out;
  });
}

}  // namespace tarnwick::calendar
