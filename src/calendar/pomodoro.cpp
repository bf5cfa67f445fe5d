/*
 * Moves pomodoro sessions between JSON, their in-memory form and the pomodoro_sessions table. A
 * write holds an index lease and a transaction, looks up the operation id, cleans the session,
 * takes the next calendar revision, upserts the row, records the operation and commits, in that
 * order. Listing builds its query from the bounds given and reads through a reader lease. Failures
 * come back as core::Result errors, with the database statements run inside index::Guard.
 */
#include "calendar/pomodoro.h"

#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "calendar/store.h"
#include "calendar/task.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "index/connection.h"

namespace tarnwick::calendar {

namespace {

void putText(core::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Makes a session fit to store: a blank id gets a generated one, blank or missing stamps take the
// given one, and a negative duration becomes 0. The update stamp is replaced on each write,
// whatever the client sent.
PomodoroSession normalizeSession(PomodoroSession s, const std::string& stamp) {
  s.ID = std::string(core::TrimSpace(s.ID));
  if (s.ID.empty()) s.ID = core::GenerateID();
  s.TaskID = std::string(core::TrimSpace(s.TaskID));
  if (core::TrimSpace(s.StartedAt).empty()) s.StartedAt = stamp;
  if (s.Duration < 0) s.Duration = 0;
  // The match is exact, so an empty, unknown or differently cased status is stored as "completed".
  if (s.Status != "running" && s.Status != "cancelled" && s.Status != "completed") s.Status = "completed";
  if (s.CreatedAt.empty()) s.CreatedAt = stamp;
  s.UpdatedAt = stamp;
  return s;
}

}  // namespace

core::OrderedJson ToJSON(const PomodoroSession& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = s.ID;
  putText(j, "taskId", s.TaskID);
  j["startedAt"] = s.StartedAt;
  putText(j, "endedAt", s.EndedAt);
  if (s.Duration != 0) j["duration"] = s.Duration;
  j["status"] = s.Status;
  putText(j, "note", s.Note);
  putText(j, "createdAt", s.CreatedAt);
  putText(j, "updatedAt", s.UpdatedAt);
  return j;
}

core::Result<PomodoroSession> PomodoroSessionFromJSON(const core::Json& j) {
  PomodoroSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return core::Fail("json: pomodoro session must be an object", std::string(core::kInvalid));
  // Pairing each key with a member pointer lets one loop apply the same rule to the text fields:
  // absent or null keeps the default, and another type fails. Nothing is trimmed or filled in
  // here; that waits for normalizeSession on the write path.
  for (auto [key, field] : {std::pair{"id", &PomodoroSession::ID}, std::pair{"taskId", &PomodoroSession::TaskID},
                            std::pair{"startedAt", &PomodoroSession::StartedAt},
                            std::pair{"endedAt", &PomodoroSession::EndedAt}, std::pair{"status", &PomodoroSession::Status},
                            std::pair{"note", &PomodoroSession::Note}, std::pair{"createdAt", &PomodoroSession::CreatedAt},
                            std::pair{"updatedAt", &PomodoroSession::UpdatedAt}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return core::Fail(jsonFieldError(key, "a string"));
    s.*field = it->get<std::string>();
  }
  if (auto it = j.find("duration"); it != j.end() && !it->is_null()) {
    auto n = jsonInt64(*it);
    if (!n) return core::Fail(jsonFieldError("duration", "a 64-bit integer"));
    s.Duration = *n;
  }
  return s;
}

core::Result<PomodoroWrite> CreatePomodoroSession(std::string_view operation_id, const PomodoroSession& session) {
  // The lease is declared before the transaction that uses it, so it is destroyed after it on
  // every return path.
  auto lease = index::UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  auto applied = calendarOperationAlreadyAppliedTx(*lease, operation_id);
  if (!applied) return core::Fail(applied.error());
  // A replay stops before the clean-up and before a new revision is taken. The value found for the
  // operation goes back as the revision.
  if (*applied) return PomodoroWrite{session, **applied};
  // One stamp serves the row and the operation record, so their times agree.
  const std::string stamp = calendarStamp();
  PomodoroSession s = normalizeSession(session, stamp);
  auto rev = nextCalendarRevisionTx(*lease);
  if (!rev) return core::Fail(rev.error());
  auto st = index::Guard([&]() -> core::Status {
    // The values are bound by position, so the column list, the placeholders and the bind calls
    // below must change together. On a known id, "excluded" names the row that the insert tried to
    // add.
    auto q = lease->Prepare(
        "INSERT INTO pomodoro_sessions (id, task_id, started_at, ended_at, duration, status, note, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET task_id = excluded.task_id, "
        "started_at = excluded.started_at, ended_at = excluded.ended_at, duration = excluded.duration, "
        "status = excluded.status, note = excluded.note, updated_at = excluded.updated_at");
    q->bind(1, s.ID);
    bindNullableText(*q, 2, s.TaskID);
    q->bind(3, s.StartedAt);
    bindNullableText(*q, 4, s.EndedAt);
    q->bind(5, static_cast<int64_t>(s.Duration));
    q->bind(6, s.Status);
    bindNullableText(*q, 7, s.Note);
    q->bind(8, s.CreatedAt);
    q->bind(9, s.UpdatedAt);
    q->exec();
    return {};
  });
  if (!st) return core::Fail(st.error());
  // Recorded before the commit, in the same transaction as the row and the revision, so that a
  // later replay finds the operation exactly when the session was stored.
  if (auto rec = recordCalendarOperationTx(*lease, operation_id, s.TaskID, "pomodoro_session", *rev, stamp); !rec) {
    return core::Fail(rec.error());
  }
  if (auto c = tx->Commit(); !c) return core::Fail(c.error());
  return PomodoroWrite{std::move(s), *rev};
}

core::Result<std::vector<PomodoroSession>> ListPomodoroSessions(std::string_view from, std::string_view to) {
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  // COALESCE turns NULL columns into empty text or 0, the defaults of the struct. "WHERE 1 = 1"
  // lets each bound be appended with a plain AND.
  std::string sql =
      "SELECT id, COALESCE(task_id, ''), started_at, COALESCE(ended_at, ''), COALESCE(duration, 0), status, "
      "COALESCE(note, ''), COALESCE(created_at, ''), COALESCE(updated_at, '') FROM pomodoro_sessions WHERE 1 = 1";
  // Holds the bound texts in the order of their placeholders in the SQL.
  std::vector<std::string> binds;
  if (!from.empty()) {
    sql += " AND started_at >= ?";
    binds.emplace_back(from);
  }
  if (!to.empty()) {
    // Stamps of a day sort after the bare date itself: a bare date reaches to the next day.
    if (core::TrimSpace(to).size() == 10 && parseCalendarDateKey(to)) {
      // The bound is exclusive and one day later: "2024-05-31" becomes started_at < "2024-06-01",
      // which keeps a start late on the 31st.
      sql += " AND started_at < ?";
      binds.push_back(formatCalendarDateKey(*parseCalendarDateKey(to) + std::chrono::days(1)));
    } else {
      sql += " AND started_at <= ?";
      binds.emplace_back(to);
    }
  }
  sql += " ORDER BY started_at DESC";
  std::vector<PomodoroSession> out;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < binds.size(); ++i) q->bind(int(i + 1), binds[i]);
    while (q->executeStep()) {
      PomodoroSession s;
      s.ID = q->getColumn(0).getString();
      s.TaskID = q->getColumn(1).getString();
      s.StartedAt = q->getColumn(2).getString();
      s.EndedAt = q->getColumn(3).getString();
      s.Duration = q->getColumn(4).getInt64();
      s.Status = q->getColumn(5).getString();
      s.Note = q->getColumn(6).getString();
      s.CreatedAt = q->getColumn(7).getString();
      s.UpdatedAt = q->getColumn(8).getString();
      out.push_back(std::move(s));
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace tarnwick::calendar
