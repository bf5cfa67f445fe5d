// The calendar's store in the workspace index database: the whole state, single-entry
// writes, field patches, soft delete and restore, whole-state saves and each entry's
// reminders. Every write is one SQL transaction that raises the global calendar revision
// by one, compares a given base revision against the row it is about to change, and
// records its operation id, so a retried request writes nothing twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/task.h"
#include "core/error.h"
#include "core/json.h"
#include "index/connection.h"

namespace tarnwick::calendar {

// "sql: no rows in result set": an id the calendar does not list.
core::Error noCalendarRows();
// "calendar task is readonly or derived".
core::Error readonlyOrDerived();

struct CalendarState {
  std::vector<CalendarTask> Tasks;         // live, in list order
  std::vector<CalendarTask> DeletedTasks;  // deleted, in list order
  int64_t Revision = 0;
};

// Both lists ordered by deleted, date key (undated last), time, newest update first;
// reminder rows, habit rows and generated copies are never listed. Rows come back as stored.
core::Result<CalendarState> ListCalendarState();
// The same with the revision, read from one snapshot of the database.
core::Result<CalendarState> ListCalendarStateWithRevision();
// The same, with the live entries limited to those a reply for the range from..to (both
// non-empty; else the whole state) can show or expand: dated in the window, undated, or
// with a repeat rule or a last day. Deleted entries all come.
core::Result<CalendarState> ListCalendarStateForRange(std::string_view from, std::string_view to);
core::Result<int64_t> GetCalendarStateRevision();
// The listed entry whose id equals `id` exactly, live or deleted, with its reminders.
core::Result<CalendarTask> GetCalendarTask(std::string_view id);

// The outcome of a write: the entry as stored (or, for a refused or conflicting write, as
// found) and the revision. An operation id applied before writes nothing and gives the
// revision recorded for it.
struct CalendarTaskWrite {
  CalendarTask Task;
  int64_t Revision = 0;
  std::optional<core::Error> Error;
  bool ok() const { return !Error.has_value(); }
};

// Normalises and writes the entry; the new global revision.
core::Result<int64_t> UpsertCalendarTask(std::string_view operation_id, const CalendarTask& task);
// The same, with the entry read back as stored (for a replayed id, the entry the id wrote).
CalendarTaskWrite UpsertCalendarTaskStored(std::string_view operation_id, const CalendarTask& task);

// A patch is a JSON object of entry keys; see the store for the keys it applies.
CalendarTaskWrite PatchCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                    std::optional<int64_t> base_revision);
CalendarTaskWrite MoveCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                   std::optional<int64_t> base_revision);
CalendarTaskWrite ResizeCalendarTask(std::string_view id, const core::Json& patch, std::string_view operation_id,
                                     std::optional<int64_t> base_revision);
CalendarTaskWrite SoftDeleteCalendarTask(std::string_view id, std::string_view operation_id,
                                         std::string_view delete_reason, std::string_view deleted_by,
                                         std::optional<int64_t> base_revision);
CalendarTaskWrite RestoreCalendarTask(std::string_view id, std::string_view operation_id,
                                      std::optional<int64_t> base_revision);

// Saves the entries a client sent as its whole state, in one transaction: with a base
// revision that differs from the current one nothing is written (the conflict carries the
// current revision). Entries the state does not list stay as they are.
struct CalendarSaveResult {
  int64_t Revision = 0;
  std::optional<core::Error> Error;
};
CalendarSaveResult SaveCalendarStateWithRevision(const std::vector<CalendarTask>& tasks,
                                                 const std::vector<CalendarTask>& deleted_tasks,
                                                 std::optional<int64_t> base_revision);
// The same for a copy of the workspace coming back (a package import): every entry the
// calendar lists is written, notes included; no revision check. An entry that is
// read-only or derived, as sent or as stored, is passed by.
CalendarSaveResult ImportCalendarState(const std::vector<CalendarTask>& tasks,
                                       const std::vector<CalendarTask>& deleted_tasks);

// Inside the caller's write transaction; shared with the pomodoro records.
core::Result<int64_t> nextCalendarRevisionTx(const index::IndexLease& lease);
// The revision recorded for a trimmed, non-blank id applied before.
core::Result<std::optional<int64_t>> calendarOperationAlreadyAppliedTx(const index::IndexLease& lease,
                                                                       std::string_view operation_id);
core::Status recordCalendarOperationTx(const index::IndexLease& lease, std::string_view operation_id,
                                       std::string_view task_id, std::string_view operation_type,
                                       int64_t revision, std::string_view stamp);

// A blank text as NULL, any other untrimmed: how the calendar's text columns are written.
void bindNullableText(SQLite::Statement& q, int index, const std::string& value);

// Integer part of a JSON number (limits where it does not fit); 0 for anything else.
int64_t numberToInt(const core::Json& v);
// The patch keys applied to an entry.
void applyCalendarTaskPatch(CalendarTask& t, const core::Json& patch);

// Lets the workspace rebuild read the calendar's tasks for their relations.
void InstallCalendarRelationRebuild();

}  // namespace tarnwick::calendar
