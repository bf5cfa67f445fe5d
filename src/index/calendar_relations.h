// The calendar relation family: a task linked to its day, its parent task, the note it was
// made from and its tags. Replaced for one task inside the calendar's own write
// transaction, and for all tasks in the workspace rebuild. The calendar's store owns the
// tasks; this family sees only the fields its relations need.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/connection.h"
#include "index/relation_store.h"

namespace tarnwick::index {

// The fields of a calendar task that its relations read, as stored.
struct CalendarRelationTask {
  std::string ID;
  std::string Title;
  std::string Date;
  std::string Time;
  std::string Source;
  std::string SourceID;
  std::string ParentID;
  std::vector<std::string> Tags;
  bool Deleted = false;
};

// "note_task", "tag_task", "task_date", "task_note", "task_parent".
extern const std::vector<std::string> kCalendarRelationTypes;

// taskId, title, date, time, source, sourceId, parentId: trimmed, blank or "<nil>" left out.
std::map<std::string, std::string> calendarTaskMetadata(const CalendarRelationTask& task);
// The relations of the live tasks of the list, in list order.
std::vector<RelationRecord> collectCalendarTaskRelations(std::span<const CalendarRelationTask> tasks,
                                                         std::string_view time);
// Inside the caller's transaction: drops every calendar relation in which the task is the
// source or the target, then, unless it is deleted, writes its relations anew (a parent id
// counts as a live task without being looked up).
core::Status reindexCalendarTaskRelationsTx(const IndexLease& lease, std::string_view time,
                                            const CalendarRelationTask& task);
// Inside the caller's transaction: the whole family from the given live tasks.
core::Status reindexCalendarRelationsTx(const IndexLease& lease, std::span<const CalendarRelationTask> tasks,
                                        std::string_view time);

// The calendar's stored tasks as the full rebuild reads them; set by the calendar when it
// is wired in. Without it the rebuild leaves the calendar family as it is.
using CalendarRelationTaskLister = std::function<core::Result<std::vector<CalendarRelationTask>>()>;
void SetCalendarRelationTaskLister(CalendarRelationTaskLister lister);
// Rebuilds the family from the stored tasks in one transaction; "index not initialized"
// without the database.
core::Status ReindexStoredCalendarRelations();

}  // namespace tarnwick::index
