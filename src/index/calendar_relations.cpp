/*
 * Turns calendar tasks into relation rows linking them to dates, parent tasks, source documents,
 * note blocks and tags. One collector builds the records in memory, and both reindex paths delete
 * old rows before upserting what it returns, under a lease the caller supplies. The single-task
 * path clears rows by task id, the full path by relation type. The stored reindex gets its tasks
 * from a registered lister, then runs the full path in its own write transaction.
 */
#include "index/calendar_relations.h"

#include <mutex>
#include <set>

#include "core/unicode.h"
#include "index/tag_relations.h"

namespace tarnwick::index {

// The full reindex deletes by this list, while the single-task delete spells the same five types
// out in its SQL. A change to one must be made in the other, or the two paths clear different
// rows.
const std::vector<std::string> kCalendarRelationTypes = {"note_task", "tag_task", "task_date", "task_note",
                                                         "task_parent"};

namespace {

std::mutex g_lister_mu;
CalendarRelationTaskLister g_lister;  // guarded by g_lister_mu

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

RelationRecord taskRecord(std::string_view type, const CalendarRelationTask& t, const std::string& metadata) {
  RelationRecord r;
  r.RelationType = type;
  r.Title = t.Title;
  r.MetadataJSON = metadata;
  return r;
}

}  // namespace

std::map<std::string, std::string> calendarTaskMetadata(const CalendarRelationTask& t) {
  std::map<std::string, std::string> out;
  auto put = [&](const char* key, std::string_view value) {
    // Values are trimmed first, so a blank one, or one reading "<nil>", leaves its key out of the
    // metadata instead of storing an empty string.
    std::string v = trimmed(value);
    if (!v.empty() && v != "<nil>") out[key] = std::move(v);
  };
  put("taskId", t.ID);
  put("title", t.Title);
  put("date", t.Date);
  put("time", t.Time);
  put("source", t.Source);
  put("sourceId", t.SourceID);
  put("parentId", t.ParentID);
  return out;
}

std::vector<RelationRecord> collectCalendarTaskRelations(std::span<const CalendarRelationTask> tasks,
                                                         std::string_view time) {
  // The views point into the ids of `tasks`, which must stay unchanged while the set is in use.
  // Collecting every id first lets a child come before its parent in the list.
  std::set<std::string_view> live;
  for (const auto& t : tasks) {
    if (!t.Deleted) live.insert(t.ID);
  }
  std::vector<RelationRecord> out;
  for (const auto& t : tasks) {
    if (t.Deleted) continue;
    core::Json meta = core::Json::object();
    for (const auto& [k, v] : calendarTaskMetadata(t)) meta[k] = v;
    const std::string metadata = metadataJSON(meta);
    if (!core::TrimSpace(t.Date).empty()) {
      RelationRecord r = taskRecord("task_date", t, metadata);
      r.SourceType = "task";
      r.SourceID = t.ID;
      r.TargetType = "calendar_date";
      r.TargetID = t.Date;
      out.push_back(std::move(r));
    }
    // The parent must be in the list and not deleted, compared by its exact untrimmed id. The row
    // runs from parent to child, so the task itself is the target.
    if (!t.ParentID.empty() && live.contains(t.ParentID)) {
      RelationRecord r = taskRecord("task_parent", t, metadata);
      r.SourceType = "task";
      r.SourceID = t.ParentID;
      r.TargetType = "task";
      r.TargetID = t.ID;
      out.push_back(std::move(r));
    }
    const std::string doc = trimmed(t.SourceID);
    // The block id is whatever follows the five characters of "note-": task "note-b1" gives block
    // "b1", while "t7" gives an empty block.
    const std::string block = t.ID.starts_with("note-") ? trimmed(std::string_view(t.ID).substr(5)) : std::string();
    if (!doc.empty()) {
      RelationRecord r = taskRecord("task_note", t, metadata);
      r.SourceType = "task";
      r.SourceID = t.ID;
      r.TargetType = "document";
      r.TargetID = doc;
      r.TargetDocID = doc;
      r.TargetBlockID = block;
      out.push_back(std::move(r));
    }
    // The reverse of task_note, made only when both ends are known. Task "note-b1" with source
    // "d1" gets both rows; "t7" with the same source gets task_note alone.
    if (!doc.empty() && !block.empty()) {
      RelationRecord r = taskRecord("note_task", t, metadata);
      r.SourceType = "block";
      r.SourceID = block;
      r.SourceDocID = doc;
      r.SourceBlockID = block;
      r.TargetType = "task";
      r.TargetID = t.ID;
      r.TargetDocID = doc;
      r.TargetBlockID = block;
      out.push_back(std::move(r));
    }
    for (RelationRecord& r : tagRelationsForTask(t.ID, t.Title, t.Tags, time)) out.push_back(std::move(r));
  }
  return out;
}

core::Status reindexCalendarTaskRelationsTx(const IndexLease& lease, std::string_view time,
                                            const CalendarRelationTask& task) {
  // One delete per side, each on its own index: a single statement with both sides would
  // walk every relation of the type.
  auto st = Guard([&]() -> core::Status {
    static const std::string types =
        "relation_type IN ('note_task', 'tag_task', 'task_date', 'task_note', 'task_parent')";
    for (const char* side : {"source_type = 'task' AND source_id = ?", "target_type = 'task' AND target_id = ?"}) {
      auto q = lease.Prepare(std::string("DELETE FROM relations WHERE ") + side + " AND " + types);
      q->bind(1, task.ID);
      q->exec();
    }
    return {};
  });
  // A deleted task ends here, with its old rows removed and none written.
  if (!st || task.Deleted) return st;
  std::vector<CalendarRelationTask> list{task};
  if (!core::TrimSpace(task.ParentID).empty()) list.push_back(CalendarRelationTask{.ID = task.ParentID});
  const auto records = collectCalendarTaskRelations(list, time);
  return upsertRelationsTx(lease, records, time);
}

core::Status reindexCalendarRelationsTx(const IndexLease& lease, std::span<const CalendarRelationTask> tasks,
                                        std::string_view time) {
  if (auto st = deleteRelationsByTypesTx(lease, kCalendarRelationTypes); !st) return st;
  const auto records = collectCalendarTaskRelations(tasks, time);
  return upsertRelationsTx(lease, records, time);
}

void SetCalendarRelationTaskLister(CalendarRelationTaskLister lister) {
  std::lock_guard lock(g_lister_mu);
  g_lister = std::move(lister);
}

core::Status ReindexStoredCalendarRelations() {
  if (!connectionOpen()) return core::Fail(notInitialized());
  CalendarRelationTaskLister lister;
  {
    // Copied under the lock and called after it is released, so a slow listing doesn't block
    // SetCalendarRelationTaskLister.
    std::lock_guard lock(g_lister_mu);
    lister = g_lister;
  }
  // With no lister registered this succeeds and leaves the stored relations as they are, rather
  // than treating the task list as empty and clearing them.
  if (!lister) return {};
  // Read before the transaction: the listing takes a connection of its own.
  auto tasks = lister();
  if (!tasks) return core::Fail(tasks.error());
  const std::string time = relationTimeNow();
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  // The delete and the upsert share this transaction, and Commit is reached only when both
  // succeed.
  if (auto st = reindexCalendarRelationsTx(*lease, *tasks, time); !st) return st;
  return tx->Commit();
}

}  // namespace tarnwick::index
