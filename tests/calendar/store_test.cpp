/*
 * Exercises the calendar store against a real index: entries and pomodoro sessions go in through
 * the public calls and are read back through those calls or by raw SQL. One revision counter runs
 * through nearly everything; a successful write takes the next number, while refusals and replays
 * take none, so the expected revisions depend on the exact order of writes in a test. Raw SQL also
 * plants rows and values that the store's own writes would refuse or not produce. Adding a write
 * to the middle of a test shifts the numbers after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calendar/pomodoro.h"
#include "calendar/repeat.h"
#include "calendar/store.h"
#include "calendar_fixture.h"
#include "core/time_format.h"
#include "index/calendar_relations.h"

namespace tarnwick::calendar::testing {
namespace {

using core::Json;

// Helpers for the cases where a call is expected to work. Where a refusal or a missing entry is
// the point, the tests call the store directly.
class StoreTest : public CalendarStoreTest {
 protected:
  // Returns the revision the write was given. A failed write marks the test failed but lets it go
  // on, with -1, which matches none of the expected revisions.
  int64_t Put(const CalendarTask& t, const std::string& op = "") {
    auto rev = UpsertCalendarTask(op, t);
    EXPECT_TRUE(rev) << (rev ? "" : rev.error().message);
    return rev.value_or(-1);
  }
  // A missing entry fails the test and yields a blank one, so later field checks can still run
  // without reading an empty result.
  CalendarTask Get(const std::string& id) {
    auto t = GetCalendarTask(id);
    EXPECT_TRUE(t) << id;
    return t.value_or(CalendarTask{});
  }
  // Flattens the relations that have the task at either end into one string: six columns, each
  // followed by a comma, then a semicolon. A NULL block id leaves nothing between its commas, as
  // in "tag_task,tag,Work,task,note-b1,,;". The sort makes the text comparable. The id is pasted
  // into the SQL, so it must not contain a quote.
  std::string Relations(const std::string& task_id) {
    std::string out;
    for (const auto& r : Rows("SELECT relation_type, source_type, source_id, target_type, target_id, "
                              "COALESCE(target_block_id, '') FROM relations WHERE (source_type = 'task' AND "
                              "source_id = '" + task_id + "') OR (target_type = 'task' AND target_id = '" + task_id +
                              "') ORDER BY relation_type, source_id, target_id")) {
      for (const auto& c : r) out += c + ",";
      out += ";";
    }
    return out;
  }
};

TEST_P(StoreTest, RevisionsAndOperationIds) {
  EXPECT_EQ(*GetCalendarStateRevision(), 0);
  EXPECT_EQ(Put(Entry("a", "A", "2024-05-01"), "op-1"), 1);
  // A replay writes nothing, whatever it carries, and answers the recorded revision.
  EXPECT_EQ(Put(Entry("a", "Changed"), " op-1 "), 1);
  // An operation id belongs to the log as a whole, not to one entry: reusing op-1 for "b" counts
  // as a replay, so "b" is not written.
  EXPECT_EQ(Put(Entry("b", "B"), "op-1"), 1);
  EXPECT_EQ(Get("a").Title, "A");
  EXPECT_FALSE(GetCalendarTask("b"));
  EXPECT_EQ(*GetCalendarStateRevision(), 1);
  // The pomodoro records share the log and the counter.
  auto replayed = CreatePomodoroSession("op-1", PomodoroSession{.ID = "s"});
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->Revision, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pomodoro_sessions"), "0");
  // The replays took no revision, so this write gets 2. An empty operation id is not matched
  // against earlier writes.
  EXPECT_EQ(Put(Entry("b", "B")), 2);
  EXPECT_EQ(Get("b").Revision, 2);
  EXPECT_EQ(Get("b").OperationID, "");
  // A revision stored at the limit refuses to wrap.
  Exec("UPDATE workspace_meta SET value = '9223372036854775807' WHERE key = 'calendar_revision'");
  // The stored value is the largest int64_t, so there is no next revision to give. The write fails
  // as a whole and leaves no entry behind.
  auto at_limit = UpsertCalendarTask("", Entry("c", "C"));
  EXPECT_FALSE(at_limit);
  EXPECT_FALSE(GetCalendarTask("c"));
}

TEST_P(StoreTest, ReadOnlyAndDerivedEntriesAreRefused) {
  CalendarTask note = Entry("n", "N");
  note.Type = "note";
  CalendarTask readonly = Entry("r", "R");
  readonly.Readonly = true;
  CalendarTask block = Entry("d", "D");
  block.SourceType = "documentBlock";
  CalendarTask reminder = Entry("m", "M");
  reminder.EntityType = "reminder";
  // Four entries are refused for their fields, the last for its ID alone: "::" followed by a date
  // is the form that expanded copies carry.
  for (const CalendarTask& t : {note, readonly, block, reminder, Entry("x::2024-05-01", "copy")}) {
    auto rev = UpsertCalendarTask("", t);
    ASSERT_FALSE(rev) << t.ID;
    EXPECT_EQ(rev.error().message, "calendar task is readonly or derived");
  }
  EXPECT_EQ(*GetCalendarStateRevision(), 0);
  // Type "note" by itself does not make an entry derived; once EntityType says calendarTask, the
  // same entry is accepted.
  note.EntityType = "calendarTask";
  EXPECT_EQ(Put(note), 1);

  // A row another writer stored read-only is neither overwritten nor patched.
  Exec("INSERT INTO calendar_tasks (id, title, entity_type, source_type, type, color, readonly, revision) "
       "VALUES ('ro', 'Kept', 'calendarTask', 'manual', 'task', '#fff', 1, 0)");
  // The entry sent here is writable in itself. The refusal comes from the readonly flag of the row
  // already stored, so a write has to look at that row first.
  auto over = UpsertCalendarTask("", Entry("ro", "Overwritten"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "calendar task is readonly or derived");
  auto patched = PatchCalendarTask("ro", Json{{"title", "P"}}, "", std::nullopt);
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.Error->message, "calendar task is readonly or derived");
  EXPECT_EQ(Get("ro").Title, "Kept");
  // Still 1: the raw INSERT bypasses the counter and both refusals leave it alone.
  EXPECT_EQ(*GetCalendarStateRevision(), 1);
}

TEST_P(StoreTest, PatchRules) {
  CalendarTask t = Entry("a", "A", "2024-05-01");
  t.Time = "09:00";
  t.RepeatRule = "weekly";
  Put(t);
  Put(Entry("other", "O"));  // revision 2
  // The base is compared with the entry's own revision, not with the counter: the counter stands
  // at 2 by now, yet the conflict reports 1. The stored entry comes back with the error.
  auto conflict = PatchCalendarTask("a", Json{{"title", "B"}}, "", 5);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.Error->message, "calendar state revision conflict: current revision 1");
  EXPECT_EQ(conflictRevision(*conflict.Error), 1);
  EXPECT_EQ(conflict.Task.Title, "A");

  // Values are judged key by key, so a bad one does not fail the patch. The number sent as title
  // leaves "A" in place, and the texts sent for durationMinutes and pinned leave 0 and false. A
  // null clears repeatRule, the tag that is no string is dropped, " y" is trimmed, and 15.9
  // becomes 15.
  auto moved = PatchCalendarTask("a", Json::parse(R"({"date":"2024-05-03","title":7,"repeatRule":null,
      "tags":["x",1," y"],"durationMinutes":"12","reminderOffsetMinutes":15.9,"pinned":"yes"})"), "op-p", 1);
  ASSERT_TRUE(moved.ok()) << moved.Error->message;
  // The conflict above took no revision, so this patch gets 3, after the two writes.
  EXPECT_EQ(moved.Revision, 3);
  EXPECT_EQ(moved.Task.Revision, 3);
  EXPECT_EQ(moved.Task.Date, "2024-05-03");
  EXPECT_EQ(moved.Task.DateKey, "2024-05-03");
  EXPECT_EQ(moved.Task.StartAt, "2024-05-01T09:00:00");  // instants stay unless sent
  EXPECT_EQ(moved.Task.Title, "A");
  EXPECT_EQ(moved.Task.RepeatRule, "");
  EXPECT_EQ(moved.Task.Tags, (std::vector<std::string>{"x", "y"}));  // the reply shows the stored form
  EXPECT_EQ(moved.Task.DurationMinutes, 0);
  EXPECT_EQ(moved.Task.ReminderOffsetMinutes, 15);
  ASSERT_EQ(moved.Task.Reminders.size(), 1u);
  // The offset shorthand becomes a reminder of its own, with an ID built from the entry's ID and
  // the offset.
  EXPECT_EQ(moved.Task.Reminders[0].ID, "a:offset:15");
  EXPECT_FALSE(moved.Task.Pinned);
  EXPECT_EQ(Get("a"), moved.Task);

  // A retried patch answers its first revision, even though its base is stale by now.
  Put(Entry("other", "O2"));
  // Base 1 no longer matches, since the entry is at 3. The operation id therefore has to be looked
  // up before the base is compared, or a client retrying after a lost reply would get a conflict
  // for its own change.
  auto again = PatchCalendarTask("a", Json{{"title", "Z"}}, "op-p", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Revision, 3);
  EXPECT_EQ(Get("a").Title, "A");

  // An entry stored at revision 0 takes any base.
  Exec("UPDATE calendar_tasks SET revision = 0 WHERE id = 'a'");
  // Only the key is sent, and EndDate follows it.
  EXPECT_TRUE(PatchCalendarTask("a", Json{{"endDateKey", "2024-05-09"}}, "", 99).ok());
  EXPECT_EQ(Get("a").EndDate, "2024-05-09");

  auto missing = PatchCalendarTask("nope", Json::object(), "", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Error->message, "sql: no rows in result set");
}

TEST_P(StoreTest, RemindersAcrossDeleteAndRestore) {
  CalendarTask t = Entry("a", "A", "2024-05-01");
  // What is stored differs from what is sent: the ID is trimmed, the method "sms" becomes "toast"
  // while "email" is kept, a missing status becomes "pending", and TaskID is filled in from the
  // entry.
  t.Reminders = {CalendarTaskReminder{.ID = " r1 ", .TriggerAt = "2024-05-01T08:00:00", .Method = "sms"},
                 CalendarTaskReminder{.OffsetMinutes = 30, .Method = "email", .Status = "fired"}};
  t.ReminderOffsetMinutes = 15;  // the list wins over the shorthand
  Put(t);
  auto stored = Get("a").Reminders;
  // Two and not three: the 15-minute shorthand adds no reminder beside an explicit list.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].OffsetMinutes, 30);  // NULL trigger first
  EXPECT_EQ(stored[0].Method, "email");
  EXPECT_EQ(stored[0].Status, "fired");
  EXPECT_EQ(stored[1].ID, "r1");
  EXPECT_EQ(stored[1].Method, "toast");
  EXPECT_EQ(stored[1].Status, "pending");
  EXPECT_EQ(stored[1].TaskID, "a");
  // The whole-state read orders each entry's reminders as the single read does.
  CalendarTask many = Entry("many", "M");
  // Sent in the reverse of the expected order, which is trigger time with NULL first, then offset,
  // then ID. "v" has no trigger, "w" triggers a day earlier, "x" has the smaller offset, and "y"
  // and "z" differ only in their ID.
  many.Reminders = {CalendarTaskReminder{.ID = "z", .TriggerAt = "2024-05-02T08:00:00", .OffsetMinutes = 5},
                    CalendarTaskReminder{.ID = "y", .TriggerAt = "2024-05-02T08:00:00", .OffsetMinutes = 5},
                    CalendarTaskReminder{.ID = "x", .TriggerAt = "2024-05-02T08:00:00", .OffsetMinutes = 1},
                    CalendarTaskReminder{.ID = "w", .TriggerAt = "2024-05-01T08:00:00", .OffsetMinutes = 9},
                    CalendarTaskReminder{.ID = "v", .OffsetMinutes = 60}};
  Put(many);
  std::vector<std::string> order;
  for (const auto& r : Get("many").Reminders) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"v", "w", "x", "y", "z"}));
  auto listed = *ListCalendarState();
  for (const auto& t : listed.Tasks) {
    EXPECT_EQ(t.Reminders, Get(t.ID).Reminders) << t.ID;
  }

  ASSERT_TRUE(SoftDeleteCalendarTask("many", "", "", "", std::nullopt).ok());
  auto del = SoftDeleteCalendarTask("a", "", "cleanup", "me", std::nullopt);
  ASSERT_TRUE(del.ok());
  auto state = *ListCalendarState();
  ASSERT_EQ(state.DeletedTasks.size(), 2u);
  EXPECT_EQ(state.DeletedTasks[0].DeleteReason, "cleanup");
  EXPECT_EQ(state.DeletedTasks[0].DeletedBy, "me");
  EXPECT_FALSE(state.DeletedTasks[0].DeletedAt.empty());
  // The revision answered by the delete is the entry's current one, so it serves as the base for
  // the restore.
  ASSERT_TRUE(RestoreCalendarTask("a", "", del.Revision).ok());
  CalendarTask back = Get("a");
  EXPECT_FALSE(back.Deleted);
  EXPECT_EQ(back.DeleteReason, "");
  ASSERT_EQ(back.Reminders.size(), 2u);
  EXPECT_EQ(back.Reminders[1].ID, "r1");

  // A reminder id that another entry holds fails the whole write.
  CalendarTask b = Entry("b", "B");
  // "r1" is held by "a" again after the restore. The entry and its reminders are written as one
  // unit, so "b" must not remain without its reminder, and "a" must keep both of its own.
  b.Reminders = {CalendarTaskReminder{.ID = "r1"}};
  EXPECT_FALSE(UpsertCalendarTask("", b));
  EXPECT_FALSE(GetCalendarTask("b"));
  EXPECT_EQ(Get("a").Reminders.size(), 2u);
}

TEST_P(StoreTest, RewritesKeepCountersAndHiddenRowsStayHidden) {
  CalendarTask t = Entry("a", "A");
  t.PomodoroCount = 3;
  t.PomodoroDayKey = "2024-05-01";
  t.FocusStartedAt = "2024-05-01T09:00:00+08:00";
  t.CreatedAt = "2024-01-01T00:00:00+08:00";
  Put(t);
  CalendarTask again = Entry("a", "A2");
  // An upsert over an existing row keeps the stored counters, focus start and creation time: 3
  // stays although 9 is sent, 2024 stays although 2030 is sent, and the fields left blank here
  // erase nothing.
  again.PomodoroCount = 9;
  again.CreatedAt = "2030-01-01T00:00:00+08:00";
  Put(again);
  CalendarTask got = Get("a");
  EXPECT_EQ(got.Title, "A2");
  EXPECT_EQ(got.PomodoroCount, 3);
  EXPECT_EQ(got.PomodoroDayKey, "2024-05-01");
  EXPECT_EQ(got.FocusStartedAt, "2024-05-01T09:00:00+08:00");
  EXPECT_EQ(got.CreatedAt, "2024-01-01T00:00:00+08:00");

  // An ID starting with "habit-" can be written, and the row exists, but patch, delete and restore
  // answer as if there were none.
  Put(Entry("habit-1", "H"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM calendar_tasks WHERE id = 'habit-1'"), "1");
  EXPECT_EQ(PatchCalendarTask("habit-1", Json::object(), "", std::nullopt).Error->message,
            "sql: no rows in result set");
  EXPECT_EQ(SoftDeleteCalendarTask("habit-1", "", "", "", std::nullopt).Error->message, "sql: no rows in result set");
  EXPECT_EQ(RestoreCalendarTask("habit-1", "", std::nullopt).Error->message, "sql: no rows in result set");
  // Lookups take the ID as given; the leading space is not trimmed, so it does not match "a".
  EXPECT_FALSE(GetCalendarTask(" a"));
}

TEST_P(StoreTest, ListOrderAndStoredForms) {
  CalendarTask late = Entry("late", "L", "2024-05-02");
  late.Time = "08:00";
  CalendarTask early = Entry("early", "E", "2024-05-01");
  early.Time = "10:00";
  CalendarTask undated = Entry("undated", "U");
  CalendarTask gone = Entry("gone", "G", "2024-04-01");
  gone.Deleted = true;
  CalendarTask tagged = Entry("tagged", "T", "2024-05-01");
  tagged.Time = "09:00";
  tagged.Tags = {"x"};
  // The entries go in out of order, so the listing has to sort them. "gone" is stored through the
  // same upsert, and its Deleted flag alone puts it in the deleted list.
  for (const auto& t : {late, early, undated, gone, tagged}) Put(t);
  // Puts text that is no JSON into columns of entries that are listed. "early" must then read as
  // having no tags, and "late" must keep its rule text as it is.
  Exec("UPDATE calendar_tasks SET tags_json = 'not json' WHERE id = 'early'");
  Exec("UPDATE calendar_tasks SET repeat_rule = '{oops' WHERE id = 'late'");
  auto state = *ListCalendarStateWithRevision();
  std::vector<std::string> ids;
  for (const auto& t : state.Tasks) ids.push_back(t.ID);
  // The date sorts before the time, so "late" at 08:00 on 05-02 follows both entries of 05-01, and
  // an entry without a date comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"tagged", "early", "late", "undated"}));
  ASSERT_EQ(state.DeletedTasks.size(), 1u);
  EXPECT_EQ(state.DeletedTasks[0].ID, "gone");
  EXPECT_EQ(state.Revision, 5);
  EXPECT_TRUE(state.Tasks[1].Tags.empty());
  // An empty date and an empty tag list are stored as NULL, not as empty text or "[]".
  EXPECT_EQ(Scalar("SELECT COALESCE(date, '<null>') || '|' || COALESCE(tags_json, '<null>') FROM calendar_tasks "
                   "WHERE id = 'undated'"),
            "<null>|<null>");
  EXPECT_EQ(Scalar("SELECT tags_json FROM calendar_tasks WHERE id = 'tagged'"), R"(["x"])");
  // A bad stored rule breaks neither the listing nor its JSON.
  EXPECT_EQ(core::ParseJSON(core::EncodeJSON(ToJSON(state.Tasks[2])))->at("repeatRule"), "{oops");
}

TEST_P(StoreTest, WholeStateSave) {
  Put(Entry("a", "A"), "op-a");  // 1
  CalendarTask changed = Entry("a", "A2");
  changed.OperationID = "op-a2";
  CalendarTask note = Entry("n", "N");
  note.Type = "note";
  note.EntityType = "calendarTask";
  CalendarTask unknown_deleted = Entry("ghost", "Ghost");
  unknown_deleted.OperationID = "op-g";
  CalendarTask delete_a = Entry("a", "ignored");
  delete_a.DeleteReason = "sync";
  delete_a.OperationID = "op-da";

  // In a whole-state save the base is compared with the counter, which is at 1 after the first
  // write. Nothing of the save is written on a conflict.
  auto stale = SaveCalendarStateWithRevision({changed}, {}, 0);
  ASSERT_TRUE(stale.Error);
  EXPECT_EQ(conflictRevision(*stale.Error), 1);
  EXPECT_EQ(Get("a").Title, "A");

  // Three of the five items take a revision: the change to "a" gets 2, the unknown deleted entry 3
  // and the deletion of "a" 4. The note and the habit entry are passed over without an error.
  // Tasks are applied before deletions, which is why "a" ends up deleted with the title "A2"; the
  // title sent with the deletion is not used.
  auto saved = SaveCalendarStateWithRevision({changed, note, Entry("habit-x", "H")}, {unknown_deleted, delete_a}, 1);
  ASSERT_FALSE(saved.Error) << saved.Error->message;
  EXPECT_EQ(saved.Revision, 4);
  EXPECT_FALSE(GetCalendarTask("n"));
  // An entry known only from the deleted list is stored as a deleted row, not skipped.
  EXPECT_TRUE(Get("ghost").Deleted);
  CalendarTask a = Get("a");
  EXPECT_TRUE(a.Deleted);
  EXPECT_EQ(a.Title, "A2");
  EXPECT_EQ(a.DeleteReason, "sync");

  // Every id applied before: nothing written, the last recorded revision answered.
  auto replay = SaveCalendarStateWithRevision({changed}, {unknown_deleted}, std::nullopt);
  ASSERT_FALSE(replay.Error);
  // op-a2 was recorded at 2 and op-g at 3, so the answer is 3 although the counter is already at
  // 4.
  EXPECT_EQ(replay.Revision, 3);
  EXPECT_EQ(*GetCalendarStateRevision(), 4);
  auto empty = SaveCalendarStateWithRevision({}, {}, 4);
  EXPECT_EQ(empty.Revision, 4);

  // One failing entry leaves the whole save unwritten.
  CalendarTask fine = Entry("fine", "F");
  CalendarTask bad = Entry("bad", "B");
  // "fine" stands ahead of the refused entry, so finding it absent afterwards shows that nothing
  // from a failing save is kept.
  bad.Readonly = true;
  auto failed = SaveCalendarStateWithRevision({fine, bad}, {}, 4);
  ASSERT_TRUE(failed.Error);
  EXPECT_FALSE(GetCalendarTask("fine"));
}

TEST_P(StoreTest, RelationsFollowEachWrite) {
  // The part of the ID after "note-" is taken as the block, here "b1", and SourceID as the
  // document. The tags "Work" and "work" count as one, in the first spelling. The parent link is
  // written although no entry "parent" exists yet.
  CalendarTask t = Entry("note-b1", "From note", "2024-05-01");
  t.SourceID = "doc1";
  t.ParentID = "parent";
  t.Tags = {"Work", "work"};
  Put(t);
  EXPECT_EQ(Relations("note-b1"),
            "note_task,block,b1,task,note-b1,b1,;"
            "tag_task,tag,Work,task,note-b1,,;"
            "task_date,task,note-b1,calendar_date,2024-05-01,,;"
            "task_note,task,note-b1,document,doc1,b1,;"
            "task_parent,task,parent,task,note-b1,,;");
  // Writing the parent drops the relations to its children.
  Put(Entry("parent", "P"));
  EXPECT_EQ(Relations("parent"), "");
  Put(Entry("plain", "No links"));
  EXPECT_EQ(Relations("plain"), "");
  // With nothing after "note-" there is no block: the link to the document remains, without a
  // block id, and the relation from a block is left out.
  CalendarTask bare = Entry("note-", "Bare");
  bare.SourceID = "doc2";
  Put(bare);
  EXPECT_EQ(Relations("note-"), "task_note,task,note-,document,doc2,,;");

  // Deleting an entry takes its relations away, and restoring it writes them anew from the stored
  // fields.
  ASSERT_TRUE(SoftDeleteCalendarTask("note-b1", "", "", "", std::nullopt).ok());
  EXPECT_EQ(Relations("note-b1"), "");
  ASSERT_TRUE(RestoreCalendarTask("note-b1", "", std::nullopt).ok());
  EXPECT_NE(Relations("note-b1"), "");

  // The full rebuild links a child only to a listed parent.
  InstallCalendarRelationRebuild();
  // Empties the table first, so whatever is found afterwards can only come from the rebuild.
  Exec("DELETE FROM relations");
  ASSERT_TRUE(index::ReindexStoredCalendarRelations());
  EXPECT_EQ(Relations("note-b1"),
            "note_task,block,b1,task,note-b1,b1,;"
            "tag_task,tag,Work,task,note-b1,,;"
            "task_date,task,note-b1,calendar_date,2024-05-01,,;"
            "task_note,task,note-b1,document,doc1,b1,;"
            "task_parent,task,parent,task,note-b1,,;");
  // The child is still live and still names its parent, but a deleted parent is not listed, so the
  // rebuild must leave no parent link.
  ASSERT_TRUE(SoftDeleteCalendarTask("parent", "", "", "", std::nullopt).ok());
  ASSERT_TRUE(index::ReindexStoredCalendarRelations());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'task_parent'"), "0");
}

TEST_P(StoreTest, RacingPatchesFromOneBaseHaveOneWinner) {
  const int64_t base = Put(Entry("a", "A"));
  constexpr int kClients = 8;
  std::atomic<int> wins{0}, conflicts{0}, others{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    clients.emplace_back([&, i] {
      auto r = PatchCalendarTask("a", Json{{"title", "client " + std::to_string(i)}}, "op-" + std::to_string(i), base);
      if (r.ok()) ++wins;
      else if (conflictRevision(*r.Error)) ++conflicts;
      else ++others;
    });
  }
  // Meanwhile another writer deletes and restores the entry.
  std::thread deleter([&] {
    // These writes send no base, so they aren't held back by a conflict, and each one that
    // succeeds moves the entry past the clients' base. Every round ends with a restore, so the
    // entry is live again for the second part.
    for (int i = 0; i < 5; ++i) {
      (void)SoftDeleteCalendarTask("a", "", "", "", std::nullopt);
      (void)RestoreCalendarTask("a", "", std::nullopt);
    }
  });
  for (auto& c : clients) c.join();
  deleter.join();
  // Zero wins is possible, if the deleter gets in before every client.
  EXPECT_LE(wins.load(), 1);
  // A patch that meets the entry while it is deleted must still report a conflict; a missing-row
  // error would be counted here.
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(wins + conflicts, kClients);
  // Without the deleter racing in front, exactly one of a fresh round wins.
  const int64_t now = Get("a").Revision;
  wins = 0;
  clients.clear();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The operation ids differ from those of the first round; a repeated one could be answered
      // as a replay and counted as a win.
      if (PatchCalendarTask("a", Json{{"title", "again"}}, "again-" + std::to_string(i), now).ok()) ++wins;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_P(StoreTest, PomodoroSessions) {
  // The input is tidied before it is stored: IDs are trimmed, the negative duration becomes 0, the
  // status "running" becomes "completed", and a missing start is filled with a time that parses as
  // RFC 3339.
  auto first = CreatePomodoroSession("p1", PomodoroSession{.ID = " s1 ", .TaskID = " t ", .Duration = -4,
                                                           .Status = " running "});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->Session.ID, "s1");
  EXPECT_EQ(first->Session.TaskID, "t");
  EXPECT_EQ(first->Session.Duration, 0);
  EXPECT_EQ(first->Session.Status, "completed");
  EXPECT_FALSE(first->Session.StartedAt.empty());
  EXPECT_TRUE(core::ParseRFC3339(first->Session.StartedAt));

  PomodoroSession sent{.ID = "s1", .StartedAt = "2024-05-31T23:30:00+08:00", .Status = "paused"};
  auto replay = CreatePomodoroSession("p1", sent);
  EXPECT_EQ(replay->Revision, 1);
  // A replay hands back the session just as it was sent, not the stored one, so only the revision
  // tells what was recorded.
  EXPECT_EQ(replay->Session, sent);
  auto updated = CreatePomodoroSession("p2", sent);
  EXPECT_EQ(updated->Revision, 2);
  // The second write to the same ID replaces the session but keeps the creation time of the first.
  EXPECT_EQ(Scalar("SELECT created_at = '" + first->Session.CreatedAt + "' FROM pomodoro_sessions WHERE id = 's1'"),
            "1");
  ASSERT_TRUE(CreatePomodoroSession("", PomodoroSession{.ID = "s2", .StartedAt = "2024-05-01T10:00:00+08:00"}));
  // Midnight at +08:00 is 16:00 on 05-31 in UTC. The lists expected below are the same in both
  // zones, so this session must stay out of May under either.
  ASSERT_TRUE(CreatePomodoroSession("", PomodoroSession{.ID = "s3", .StartedAt = "2024-06-01T00:00:00+08:00"}));

  struct Case {
    std::string from, to;
    std::vector<std::string> want;
  };
  // Results come newest start first. A "to" with a time cuts at that time, which leaves out s1 at
  // 23:30, and an empty "to" leaves the range open at the end.
  const Case cases[] = {
      {"2024-05-01", "2024-05-31", {"s1", "s2"}},  // a bare "to" takes in its whole day
      {"2024-05-01", "2024-05-31T12:00:00+08:00", {"s2"}},
      {"2024-05-02", "", {"s3", "s1"}},
  };
  for (const Case& c : cases) {
    auto list = ListPomodoroSessions(c.from, c.to);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& s : *list) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.want) << c.from << ".." << c.to;
  }
  EXPECT_EQ(ListPomodoroSessions("", "")->size(), 3u);
}

TEST_P(StoreTest, RangeItems) {
  CalendarTask weekly = Entry("w", "W", "2024-05-01");
  weekly.RepeatRule = "weekly";
  Put(weekly);
  Put(Entry("june", "J", "2024-06-03"));
  Put(Entry("undated", "U"));
  // Inserted directly because the upsert refuses reminder entries. The insert does not touch the
  // counter, so the revision expected below is 4: three entries and one session.
  Exec("INSERT INTO calendar_tasks (id, title, entity_type, source_type, type, color, date_key) VALUES "
       "('rem', 'R', 'reminder', 'manual', 'task', '#fff', '2024-05-02'), "
       "('act', 'A', 'noteActivity', 'manual', 'note', '#fff', '2024-05-03')");
  ASSERT_TRUE(CreatePomodoroSession("", PomodoroSession{.ID = "s", .StartedAt = "2024-05-05T10:00:00+08:00"}));

  auto all = *ListCalendarItems("2024-05-01", "2024-05-31", {});
  std::vector<std::string> manual;
  for (const auto& t : all.ManualTasks) manual.push_back(t.ID);
  // An entry without a date is listed for whatever range is asked, while "june" falls outside this
  // one.
  EXPECT_EQ(manual, (std::vector<std::string>{"w", "undated"}));
  ASSERT_EQ(all.ReminderTasks.size(), 1u);
  ASSERT_EQ(all.NoteActivityItems.size(), 1u);
  // The five weekly dates of "w" in May; the other entries neither repeat nor span days.
  EXPECT_EQ(all.Occurrences.size(), 5u);
  EXPECT_EQ(all.PomodoroSessions.size(), 1u);
  EXPECT_EQ(all.Revision, 4);

  // The filter is trimmed before it is compared, and it empties the other lists without dropping
  // them from the answer.
  auto tasks_only = *ListCalendarItems("2024-05-01", "2024-05-31", {" task "});
  EXPECT_EQ(tasks_only.ManualTasks.size(), 2u);
  EXPECT_TRUE(tasks_only.ReminderTasks.empty());
  EXPECT_TRUE(tasks_only.NoteActivityItems.empty());
  EXPECT_TRUE(tasks_only.PomodoroSessions.empty());
  auto pomodoro = *ListCalendarItems("2024-05-01", "2024-05-31", {"pomodoro"});
  EXPECT_TRUE(pomodoro.ManualTasks.empty());
  EXPECT_TRUE(pomodoro.Occurrences.empty());
  EXPECT_EQ(pomodoro.PomodoroSessions.size(), 1u);
  // Without range ends all three manual entries are listed, including "june", but repeats are not
  // expanded, since an open range gives them no bounds.
  auto open = *ListCalendarItems("", "", {});
  EXPECT_EQ(open.ManualTasks.size(), 3u);
  EXPECT_TRUE(open.Occurrences.empty());
}

// Runs every test above once for each zone, each time on a fresh index.
INSTANTIATE_TEST_SUITE_P(Zones, StoreTest, ::testing::ValuesIn(kZones));

}  // namespace
}  // namespace tarnwick::calendar::testing
