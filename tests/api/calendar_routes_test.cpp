// The calendar over HTTP: revisions, replays, conflicts, the range reply, events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/workspace_fixture.h"
#include "support/scoped_env.h"

namespace tarnwick::api::testing {
namespace {

using core::Json;

// Each test body runs once per zone name given at the bottom of the file, with the same
// expectations in both. A result that shifts with the process's local time therefore fails in at
// least one of the runs.
class CalendarRoutesTest : public WorkspaceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // TZ is already in place here, because zone_ is initialised while the fixture is constructed.
  // The C library caches the zone, so tzset makes it re-read the variable before the base set-up
  // starts anything that may ask for local time.
  void SetUp() override {
    ::tzset();
    WorkspaceTest::SetUp();
  }
  // The order mirrors SetUp: the base is torn down while the test's zone still holds, then the
  // variable is released, then the C library re-reads it. Calling tzset before the reset would
  // leave the test's zone cached for whatever runs next in this process.
  void TearDown() override {
    WorkspaceTest::TearDown();
    zone_.reset();
    ::tzset();
  }
  // It is held by pointer so that TearDown can end it between two other steps instead of waiting
  // for the fixture's destructor. GetParam is usable in this initialiser because gtest sets the
  // parameter before it constructs the fixture.
  std::unique_ptr<tarnwick::testing::ScopedEnv> zone_ = std::make_unique<tarnwick::testing::ScopedEnv>("TZ", GetParam());

  // An operation id left out is still sent, as an empty string. Such posts are not taken for
  // replays of one another: in ConflictReplies two of them in a row create "a" at revision 1 and
  // "b" at revision 2.
  Reply Post(const Json& task, const std::string& op = "") {
    return Call("POST", "/api/calendar/tasks", Json{{"task", task}, {"operationId", op}});
  }
  std::string DirtyReason(const std::string& id) {
    std::lock_guard lock(index::DBMutex());
    SQLite::Statement q(*index::DB(),
                        "SELECT dirty_reason FROM dirty_entities WHERE entity_type = 'calendarEvent' AND entity_id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
  }
};

TEST_P(CalendarRoutesTest, RevisionsReplaysAndUnknownIds) {
  auto first = Post({{"id", "a"}, {"title", " A "}, {"date", "2024-05-01"}}, "op-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["revision"], 1);
  EXPECT_EQ(first.body["task"]["title"], " A ");  // as sent
  EXPECT_EQ(DirtyReason("a"), "calendar-create");

  // The operation id decides what a replay is, not the content. This post has another title but
  // the same "op-1", so it gets the first answer's revision 1, and the state read below still
  // holds one task titled "A".
  auto replay = Post({{"id", "a"}, {"title", "other"}}, "op-1");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body["revision"], 1);
  auto state = Call("GET", "/api/calendar/tasks");
  EXPECT_EQ(state.body["revision"], 1);
  ASSERT_EQ(state.body["tasks"].size(), 1u);
  // The stored title is trimmed, while the create reply above echoed " A " with its spaces.
  EXPECT_EQ(state.body["tasks"][0]["title"], "A");
  EXPECT_EQ(state.body["deletedTasks"], Json::array());

  // Without an id the reply shows the stored entry with the id it was given.
  auto no_id = Post({{"title", "fresh"}});
  ASSERT_EQ(no_id.status, 200);
  const std::string generated = no_id.body["task"].value("id", "");
  EXPECT_FALSE(generated.empty());
  // The replay used up no revision: the first create took 1 and this one takes 2.
  EXPECT_EQ(no_id.body["task"]["revision"], 2);
  EXPECT_EQ(DirtyReason(generated), "calendar-create");

  // From here on the posts are refused: an entry of a derived type, a repeat rule that is a
  // number, and an operation id that is a number.
  auto derived = Post({{"id", "r"}, {"title", "R"}, {"entityType", "reminder"}});
  EXPECT_EQ(derived.status, 400);
  EXPECT_EQ(derived.body["error"], "calendar task is readonly or derived");
  EXPECT_EQ(Post({{"id", "r"}, {"repeatRule", 5}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/calendar/tasks", Json{{"task", {{"id", "x"}}}, {"operationId", 3}}).status, 400);

  // Five routes are tried with an id that no entry has. They answer 400, not 404, with one fixed
  // error text that the test pins word for word. The last path decodes to an id with a leading
  // space, which is just as unknown.
  for (auto [method, path] : {std::pair{"PATCH", "/api/calendar/tasks/nope"}, std::pair{"DELETE", "/api/calendar/tasks/nope"},
                              std::pair{"POST", "/api/calendar/tasks/nope/restore"},
                              std::pair{"PATCH", "/api/calendar/tasks/nope/move"},
                              std::pair{"PATCH", "/api/calendar/tasks/%20nope/resize"}}) {
    auto r = Call(method, path, Json{{"patch", Json::object()}});
    EXPECT_EQ(r.status, 400) << method << " " << path;
    EXPECT_EQ(r.body["error"], "sql: no rows in result set") << path;
  }
}

TEST_P(CalendarRoutesTest, ConflictReplies) {
  ASSERT_EQ(Post({{"id", "a"}, {"title", "A"}}).status, 200);
  ASSERT_EQ(Post({{"id", "b"}, {"title", "B"}}).status, 200);  // revision 2, "a" stays at 1

  // The base is compared with the entry's own revision, not the calendar's. The calendar stands at
  // 2 after "b" was made, yet the conflict reports 1, the revision at which "a" was last written.
  auto stale = Call("PATCH", "/api/calendar/tasks/a", Json{{"patch", {{"title", "X"}}}, {"baseRevision", 5}});
  ASSERT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["code"], "calendar_task_conflict");
  EXPECT_EQ(stale.body["error"], "calendar state revision conflict: current revision 1");
  EXPECT_EQ(stale.body["revision"], 1);
  EXPECT_EQ(stale.body["task"]["title"], "A");
  EXPECT_FALSE(stale.body.contains("conflict"));
  EXPECT_EQ(Call("PATCH", "/api/calendar/tasks/a", Json{{"patch", {{"title", "X"}}}, {"baseRevision", "5"}}).status, 400);
  // This number is 2^64 - 1, which does not fit a signed 64-bit integer and would turn into -1 if
  // it were cast. It has to be refused as a bad request and not compared as a revision.
  EXPECT_EQ(Call("PATCH", "/api/calendar/tasks/a",
                 Json{{"patch", {{"title", "X"}}}, {"baseRevision", Json::parse("18446744073709551615")}})
                .status,
            400);

  auto patched = Call("PATCH", "/api/calendar/tasks/a", Json{{"patch", {{"title", "X"}}}, {"baseRevision", 1}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  // New revisions come from one counter for the whole calendar, so "a" jumps from 1 to 3 because
  // "b" holds 2.
  EXPECT_EQ(patched.body["revision"], 3);
  EXPECT_EQ(patched.body["task"]["title"], "X");
  EXPECT_EQ(patched.body["task"]["revision"], 3);
  EXPECT_EQ(DirtyReason("a"), "calendar-update");

  // No base revision is sent, and the move goes through without a conflict check. It takes
  // revision 4.
  auto moved = Call("PATCH", "/api/calendar/tasks/a/move",
                    Json{{"patch", {{"date", "2024-05-02"}}}, {"scope", {{"kind", "single"}}}});
  ASSERT_EQ(moved.status, 200);
  // The reply repeats the scope it was sent. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(moved.body["scope"], (Json{{"kind", "single"}}));
  EXPECT_EQ(DirtyReason("a"), "calendar-range-update");

  auto del = Call("DELETE", "/api/calendar/tasks/a", Json{{"baseRevision", 1}});
  ASSERT_EQ(del.status, 409);
  // A refused delete carries only a stub with the id and empty fields, unlike the refused patch
  // above, which returned the stored title.
  EXPECT_EQ(del.body["task"], (Json{{"id", "a"}, {"title", ""}, {"color", ""}, {"type", ""}}));
  EXPECT_EQ(del.body["revision"], 4);
  ASSERT_EQ(Call("DELETE", "/api/calendar/tasks/a").status, 200);
  EXPECT_EQ(DirtyReason("a"), "calendar-delete");
  // The body breaks off after "baseRevision":, so it cannot be built as a Json value and is sent
  // as raw text. The restore still succeeds and takes revision 6.
  tarnwick::testing::HttpRequest garbled;
  garbled.method = "POST";
  garbled.target = "/api/calendar/tasks/a/restore";
  garbled.body = "{\"operationId\":\"op-r\", \"baseRevision\":";
  EXPECT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), garbled).status, 200);
  EXPECT_EQ(DirtyReason("a"), "calendar-restore");

  // The whole-state save needs the current revision.
  const Json save = {{"tasks", {{{"id", "c"}, {"title", "C"}, {"operationId", "op-c"}}}}, {"deletedTasks", Json::array()}};
  // Unlike the single-entry routes, a save without a base is itself a conflict, with its own code
  // and text. The reply carries the current state, so that a client can merge and try again.
  auto missing = Call("PUT", "/api/calendar/tasks", save);
  ASSERT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body["code"], "calendar_state_conflict");
  EXPECT_EQ(missing.body["error"], "calendar state changed on server");
  // Two creates, the patch, the move, the delete and the restore make six. The refused requests in
  // between advanced nothing.
  EXPECT_EQ(missing.body["revision"], 6);
  EXPECT_EQ(missing.body["state"]["revision"], 6);
  EXPECT_EQ(missing.body["state"]["tasks"], missing.body["tasks"]);
  // These are "b" and the restored "a"; the refused save did not bring in "c".
  EXPECT_EQ(missing.body["tasks"].size(), 2u);
  Json stale_save = save;
  stale_save["baseRevision"] = 2;
  auto stale_put = Call("PUT", "/api/calendar/tasks", stale_save);
  ASSERT_EQ(stale_put.status, 409);
  EXPECT_EQ(stale_put.body["error"], "calendar state revision conflict: current revision 6");
  Json current = save;
  current["baseRevision"] = 6;
  auto saved = Call("PUT", "/api/calendar/tasks", current);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body["revision"], 7);
  EXPECT_EQ(DirtyReason("c"), "calendar-state-save");
}

TEST_P(CalendarRoutesTest, RangeReply) {
  ASSERT_EQ(Post({{"id", "w"}, {"title", "Weekly"}, {"date", "2024-05-01"}, {"repeatRule", "weekly"}}).status, 200);
  // Between this start and December 2026 lie more than 4,300 daily steps. The count of 31 further
  // down fails if the expansion gives up before it reaches a window so far from the start.
  ASSERT_EQ(Post({{"id", "d"}, {"title", "Daily"}, {"date", "2015-01-01"}, {"repeatRule", "daily"}}).status, 200);
  // 21:00 at +08:00 is 13:00 UTC, so the session falls on 31 May in both test zones and lies
  // inside the range in either run.
  ASSERT_EQ(Call("POST", "/api/calendar/pomodoro-sessions",
                 Json{{"session", {{"id", "s"}, {"taskId", "w"}, {"startedAt", "2024-05-31T21:00:00+08:00"}}}})
                .status,
            200);
  // The module list has empty items and an encoded trailing space, and must still be read as just
  // "task". That is why the session is missing from this reply.
  auto may = Call("GET", "/api/calendar/items?from=2024-05-01&to=2024-05-31&modules=,task%20,");
  ASSERT_EQ(may.status, 200);
  std::vector<std::string> weekly;
  for (const auto& o : may.body["virtualOccurrences"]) {
    // The daily entry has occurrences in May too, so the list is narrowed to the weekly source
    // before it is compared. The first date, 1 May, counts as an occurrence itself, and the next
    // after 29 May would be 5 June, outside the range.
    if (o["repeatSourceId"] == "w") weekly.push_back(o["id"]);
  }
  EXPECT_EQ(weekly, (std::vector<std::string>{"w::2024-05-01", "w::2024-05-08", "w::2024-05-15", "w::2024-05-22",
                                              "w::2024-05-29"}));
  EXPECT_EQ(may.body["manualTasks"].size(), 1u);  // the weekly entry itself
  EXPECT_EQ(may.body["pomodoroSessions"], Json::array());
  // The session write advances the same counter as the two tasks.
  EXPECT_EQ(may.body["revision"], 3);

  auto december = Call("GET", "/api/calendar/items?from=2026-12-01&to=2026-12-31");
  int daily = 0;
  for (const auto& o : december.body["virtualOccurrences"]) daily += o["repeatSourceId"] == "d";
  EXPECT_EQ(daily, 31);
  auto sessions = Call("GET", "/api/calendar/items?from=2024-05-01&to=2024-05-31&modules=pomodoro");
  EXPECT_EQ(sessions.body["pomodoroSessions"].size(), 1u);
  EXPECT_EQ(sessions.body["manualTasks"], Json::array());
}

TEST_P(CalendarRoutesTest, EveryWritePublishes) {
  // The stream is opened before the first write, so that the events of all eight writes can reach
  // it.
  auto stream = OpenStream();
  ASSERT_EQ(Post({{"id", "a"}, {"title", "A"}}).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/calendar/tasks/a", Json{{"patch", {{"title", "B"}}}}).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/calendar/tasks/a/move", Json{{"patch", {{"startDate", "2024-05-02"}}}}).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/calendar/tasks/a/resize", Json{{"patch", {{"endDate", "2024-05-03"}}}}).status, 200);
  ASSERT_EQ(Call("DELETE", "/api/calendar/tasks/a").status, 200);
  ASSERT_EQ(Call("POST", "/api/calendar/tasks/a/restore").status, 200);
  // Six writes came before this one, so 6 is the current base; any other number would be answered
  // with a conflict.
  ASSERT_EQ(Call("PUT", "/api/calendar/tasks", Json{{"tasks", Json::array()}, {"baseRevision", 6}}).status, 200);
  ASSERT_EQ(Call("POST", "/api/calendar/pomodoro-sessions", Json{{"session", {{"taskId", "a"}}}}).status, 200);
  std::vector<Json> events;
  std::string text;
  // Waits for at most 200 reads of 50 ms, about ten seconds, and stops as soon as eight events are
  // there.
  for (int i = 0; i < 200 && events.size() < 8; ++i) {
    text += stream->ReadFor(50ms);
    // The whole text is parsed again after each read, because a read may end in the middle of an
    // event. The greeting event is then dropped so that it does not count towards the eight.
    events = Events(text);
    std::erase_if(events, [](const Json& e) { return e["type"] == "connected"; });
  }
  std::vector<std::string> titles;
  for (const Json& e : events) {
    EXPECT_EQ(e["type"], "relation-updated");
    EXPECT_EQ(e["resourceId"], "calendar");
    titles.push_back(e.value("title", ""));
  }
  // The events' "title" holds the task id, not its title, so the rename to "B" does not show. The
  // whole-state save concerns no single task and leaves it empty; the session names its task.
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "a", "a", "a", "a", "a", "", "a"}));
}

TEST_P(CalendarRoutesTest, RacingClientsFromOneBase) {
  ASSERT_EQ(Post({{"id", "a"}, {"title", "A"}}).status, 200);
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> clients;
  // The operation ids differ on purpose. With a shared id the later requests would be replays and
  // get 200, and the race would not be seen.
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      auto r = Call("PATCH", "/api/calendar/tasks/a",
                    Json{{"patch", {{"title", "c" + std::to_string(i)}}}, {"baseRevision", 1},
                         {"operationId", "race-" + std::to_string(i)}});
      if (r.status == 200) ++ok;
      if (r.status == 409) ++conflict;
    });
  }
  for (auto& c : clients) c.join();
  // Whichever patch comes first moves "a" from revision 1 to 2, so the other five find their base
  // stale. The two counts add up to the six clients, which also rules out any other status.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 5);
  // Two whole-state saves from one base: one saves, one is told the state moved.
  const Json save = {{"tasks", {{{"id", "b"}, {"title", "B"}}}}, {"baseRevision", 2}};
  std::atomic<int> saves{0};
  // Base 2 is current after the single winning patch. The first save moves the state on, so the
  // same base is stale for the second. Each thread adds 1 only for a 200.
  std::thread x([&] { saves += Call("PUT", "/api/calendar/tasks", save).status == 200; });
  std::thread y([&] { saves += Call("PUT", "/api/calendar/tasks", save).status == 200; });
  x.join();
  y.join();
  EXPECT_EQ(saves.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Zones, CalendarRoutesTest, ::testing::Values("Asia/Shanghai", "UTC"));

}  // namespace
}  // namespace tarnwick::api::testing
