// Pomodoro sessions: focus periods the client timed, recorded under the calendar's global
// revision and operation ids, and listed by their start for the range reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::calendar {

struct PomodoroSession {
  std::string ID;
  std::string TaskID;
  std::string StartedAt;
  std::string EndedAt;
  int64_t Duration = 0;
  std::string Status;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const PomodoroSession&) const = default;
};

// Keys other than "id", "startedAt" and "status" are left out when empty or zero.
core::OrderedJson ToJSON(const PomodoroSession& s);
// Null reads as the empty session; a key of the wrong type fails.
core::Result<PomodoroSession> PomodoroSessionFromJSON(const core::Json& j);

struct PomodoroWrite {
  PomodoroSession Session;
  int64_t Revision = 0;
};
// Records the session (replacing one with the same id, whose creation stamp stays). A
// replayed operation id writes nothing and answers the session as passed in.
core::Result<PomodoroWrite> CreatePomodoroSession(std::string_view operation_id, const PomodoroSession& session);
// Sessions whose start lies between the two texts (either may be empty), newest first. A
// bare date as `to` takes in that whole day.
core::Result<std::vector<PomodoroSession>> ListPomodoroSessions(std::string_view from, std::string_view to);

}  // namespace tarnwick::calendar
