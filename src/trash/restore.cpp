/*
 * Puts trashed items back, deletes them for good, and replays either job after an interrupted run.
 * A request is journaled first, then each entry's item is handled, then the entries leave the
 * trash, and last the record is committed; a stop in between leaves a pending record for the
 * replay functions. Replays call the same per-entry functions as requests, so those must accept
 * work that is already done. Notes and tags are restored by code here, other kinds through the
 * handlers registered in a table shared under kindsMutex.
 */
#include "trash/restore.h"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "filesys/safe_id.h"
#include "model/normalize.h"
#include "trash/files.h"
#include "trash/journal.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::trash {

namespace {

std::mutex kindsMutex;
// Guarded by kindsMutex.
std::map<std::string, TrashKindHandlers, std::less<>>& kinds() {
  // Allocated once and never freed, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* m = new std::map<std::string, TrashKindHandlers, std::less<>>();
  return *m;
}

// Returns a copy, so the handlers run after kindsMutex is released. A slow handler does not block
// other lookups, and one that looks up or registers a kind does not deadlock.
std::optional<TrashKindHandlers> kindHandlers(std::string_view kind) {
  std::lock_guard lock(kindsMutex);
  if (auto it = kinds().find(kind); it != kinds().end()) return it->second;
  return std::nullopt;
}

// Handlers and field lookups below expect an object, so a payload of any other type is refused
// here once for all kinds.
core::Status decodeObject(const TrashEntry& e, core::Json& payload) {
  if (auto st = DecodeTrashSnapshot(e, payload); !st) return st;
  if (!payload.is_object()) return core::Fail("trash snapshot payload is not an object", std::string(core::kInvalid));
  return {};
}

struct notePayload {
  std::string notebook_id;
  model::Block document;
};

core::Result<notePayload> notePayloadFromJSON(const core::Json& payload) {
  if (!payload.is_object()) return core::Fail("note snapshot is not an object", std::string(core::kInvalid));
  notePayload out;
  out.notebook_id = textFold(payload, "notebookId");
  const core::Json* doc = findKeyFold(payload, "document");
  if (doc == nullptr || !doc->is_object()) return core::Fail("trash snapshot has no document", std::string(core::kInvalid));
  auto block = model::BlockFromJSON(*doc);
  // The wrapped text tells a document that is present but malformed from one that is missing,
  // which the check above reports.
  if (!block) return core::Fail(core::Wrap(block.error(), "decode trashed document"));
  out.document = std::move(*block);
  return out;
}

core::Result<notePayload> decodeNotePayload(const TrashEntry& e) {
  core::Json payload;
  if (auto st = decodeObject(e, payload); !st) return core::Fail(st.error());
  return notePayloadFromJSON(payload);
}

// The tests run left to right, so a blank or unsafe id is turned down before ReadDocument is
// called with it.
bool documentLive(std::string_view id) {
  const std::string trimmed(core::TrimSpace(id));
  return !trimmed.empty() && filesys::IsSafeDocumentID(trimmed) && filesys::ReadDocument(trimmed).has_value();
}

// A document that is already live is left untouched and counts as success. That lets a replay pass
// over notes written before the stop, and keeps later edits from being overwritten by the older
// snapshot.
core::Status restoreNotePayload(notePayload p) {
  if (core::TrimSpace(p.document.ID).empty() || documentLive(p.document.ID)) return {};
  // The notebook is set by key, which needs an object, so properties of any other type are
  // replaced first.
  if (!p.document.Properties.is_object()) p.document.Properties = model::EmptyProperties();
  // The notebook id saved beside the document takes precedence over the one in its properties; an
  // empty one leaves the properties as they are.
  if (!p.notebook_id.empty()) p.document.Properties["notebook"] = p.notebook_id;
  return filesys::writeDocument(p.document, true, "save");
}

// Every leading "#" dropped, then trimmed.
std::string_view tagCompareKey(std::string_view name) {
  while (!name.empty() && name.front() == '#') name.remove_prefix(1);
  return core::TrimSpace(name);
}

// Names that differ only in leading "#", outer blanks or letter case share one key: "## Work " and
// "work" both give "work".
std::string tagTakenKey(std::string_view name) { return core::ToLower(tagCompareKey(name)); }

trashRestorePlanIssue issueOf(const TrashEntry& e, std::string code, std::string message,
                              std::vector<std::string> resolutions = {}) {
  return {e.ID, e.Kind, std::move(code), std::move(message), std::move(resolutions)};
}

// Returns success without writing in two cases: the tag's id is live again, or the action is
// "merge", where the live tag of the same name stands in for it. "rename" with a non-blank name
// changes the name before the tag is written; otherwise the tag returns under its own name.
core::Status restoreTagEntry(std::string_view action, std::string_view new_name, const TrashEntry& e) {
  auto tag = decodeTagTrashPayload(e);
  if (!tag) return core::Fail(tag.error());
  // The id test comes before the action is looked at, so a repeated restore does not rename or
  // write a tag that is already back.
  for (const filesys::Tag& live : filesys::ListTags()) {
    if (live.ID == tag->ID) return {};
  }
  const std::string_view act = core::TrimSpace(action);
  if (act == "merge") return {};
  if (act == "rename" && !core::TrimSpace(new_name).empty()) tag->Name = std::string(core::TrimSpace(new_name));
  return filesys::RestoreTag(*tag);
}

}  // namespace

core::OrderedJson ToJSON(const trashRestorePlanIssue& issue) {
  core::OrderedJson j = core::OrderedJson::object();
  j["entryId"] = issue.EntryID;
  j["kind"] = issue.Kind;
  j["code"] = issue.Code;
  j["message"] = issue.Message;
  // A damaged snapshot offers no resolutions, so its issue is written without the key.
  if (!issue.Resolutions.empty()) j["resolutions"] = issue.Resolutions;
  return j;
}

core::OrderedJson ToJSON(const trashRestorePlan& plan) {
  core::OrderedJson issues = core::OrderedJson::array();
  for (const auto& i : plan.Issues) issues.push_back(ToJSON(i));
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = plan.OK;
  j["issues"] = std::move(issues);
  return j;
}

core::OrderedJson ToJSON(const tagRestoreConflict& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["entryId"] = c.EntryID;
  j["sourceId"] = c.SourceID;
  j["name"] = c.Name;
  j["existingTagId"] = c.ExistingTagID;
  j["existingTagName"] = c.ExistingTagName;
  j["suggestedName"] = c.SuggestedName;
  return j;
}

core::Status restoreNoteTrashSnapshot(const core::Json& note_payload) {
  auto p = notePayloadFromJSON(note_payload);
  if (!p) return core::Fail(p.error());
  return restoreNotePayload(std::move(*p));
}

void RegisterTrashKind(std::string kind, TrashKindHandlers handlers) {
  std::lock_guard lock(kindsMutex);
  // Registering a kind again replaces its handlers; copies that kindHandlers gave out earlier keep
  // the old ones.
  kinds()[std::move(kind)] = std::move(handlers);
}

core::Result<filesys::Tag> decodeTagTrashPayload(const TrashEntry& e) {
  core::Json payload;
  if (auto st = decodeObject(e, payload); !st) return core::Fail(st.error());
  const core::Json* tag = findKeyFold(payload, "tag");
  if (tag == nullptr || !tag->is_object()) return core::Fail("trash snapshot has no tag", std::string(core::kInvalid));
  return filesys::TagFromJSON(*tag);
}

// Numbers are tried from 1 upwards and compared by tagTakenKey, so letter case does not count. For
// "Work" with "work(1)" live, "Work(1)" is taken and "Work(2)" is returned.
std::string suggestRestoredTagName(std::string_view name, const std::vector<filesys::Tag>& live) {
  std::string base(core::TrimSpace(name));
  if (base.empty()) base = "标签";
  std::set<std::string, std::less<>> taken;
  for (const filesys::Tag& t : live) {
    if (std::string key = tagTakenKey(t.Name); !key.empty()) taken.insert(std::move(key));
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = base + "(" + std::to_string(n) + ")";
    if (!taken.contains(tagTakenKey(candidate))) return candidate;
  }
  return base + "-恢复";
}

// There are three outcomes: an error when the snapshot cannot be decoded, an empty optional when
// nothing stands in the way, and a filled one for a conflict. Callers must test the result first
// and the optional second.
core::Result<std::optional<tagRestoreConflict>> resolveTagRestoreConflict(const TrashEntry& e) {
  if (e.Kind != "tag") return std::optional<tagRestoreConflict>();
  auto tag = decodeTagTrashPayload(e);
  if (!tag) return core::Fail(tag.error());
  std::string name(core::TrimSpace(tag->Name));
  // The entry's own title stands in for a blank name in the snapshot, so the conflict check still
  // has something to compare.
  if (name.empty()) name = std::string(core::TrimSpace(e.Title));
  if (name.empty()) return std::optional<tagRestoreConflict>();
  const std::vector<filesys::Tag> live = filesys::ListTags();
  // The key is a view into name, so name must not change while the loop runs.
  const std::string_view key = tagCompareKey(name);
  for (const filesys::Tag& t : live) {
    // A live tag with the same id is the tag itself, already back, and not a rival for the name;
    // restoreTagEntry passes over it.
    if (t.ID == tag->ID || !core::EqualFold(tagCompareKey(t.Name), key)) continue;
    return std::optional<tagRestoreConflict>(
        tagRestoreConflict{e.ID, tag->ID, name, t.ID, t.Name, suggestRestoredTagName(name, live)});
  }
  return std::optional<tagRestoreConflict>();
}

// Reports only that an item with the same id is live. A snapshot that cannot be decoded or
// validated gives no issue here; buildTrashRestorePlan and restoreTrashEntryItem report that
// damage themselves.
std::optional<trashRestorePlanIssue> trashEntryIDConflict(const TrashEntry& e) {
  if (e.Kind == "note") {
    auto p = decodeNotePayload(e);
    if (p && documentLive(p->document.ID)) return issueOf(e, "id_conflict", "同 ID 笔记已存在", {"skip", "restoreWithNewId"});
    return std::nullopt;
  }
  auto h = kindHandlers(e.Kind);
  // An empty message means the kind does not treat a live item as a conflict;
  // restoreTrashEntryItem then takes the restore as already done.
  if (!h || !h->exists || h->id_conflict_message.empty()) return std::nullopt;
  core::Json payload;
  if (!decodeObject(e, payload)) return std::nullopt;
  // Validation comes before exists, so that exists is only asked about a payload its kind accepts.
  if (h->validate && !h->validate(payload)) return std::nullopt;
  if (!h->exists(payload)) return std::nullopt;
  return issueOf(e, "id_conflict", h->id_conflict_message, {"skip", "restoreWithNewId"});
}

trashRestorePlan buildTrashRestorePlan(const std::vector<TrashEntry>& entries) {
  trashRestorePlan plan;
  for (const TrashEntry& e : entries) {
    auto damaged = [&](const core::Error& err) { plan.Issues.push_back(issueOf(e, "damaged_snapshot", err.message)); };
    if (e.Kind == "tag") {
      auto conflict = resolveTagRestoreConflict(e);
      if (!conflict) {
        damaged(conflict.error());
      } else if (*conflict) {
        plan.Issues.push_back(issueOf(e, "tag_conflict", "同名标签已存在", {"rename", "merge", "skip"}));
      }
      continue;
    }
    if (e.Kind == "note") {
      // Decoded here although trashEntryIDConflict decodes it again, because that function returns
      // nothing for a damaged note and the damage would go unreported.
      if (auto p = decodeNotePayload(e); !p) {
        damaged(p.error());
      } else if (auto issue = trashEntryIDConflict(e)) {
        plan.Issues.push_back(std::move(*issue));
      }
      continue;
    }
    auto h = kindHandlers(e.Kind);
    if (!h) continue;
    core::Json payload;
    if (auto st = decodeObject(e, payload); !st) {
      damaged(st.error());
      continue;
    }
    if (h->validate) {
      if (auto st = h->validate(payload); !st) {
        damaged(st.error());
        continue;
      }
    }
    // The same test as in trashEntryIDConflict, made here on the payload already decoded and
    // validated.
    if (h->exists && !h->id_conflict_message.empty() && h->exists(payload)) {
      plan.Issues.push_back(issueOf(e, "id_conflict", h->id_conflict_message, {"skip", "restoreWithNewId"}));
    }
    // Runs even after an id conflict, so one entry can add several issues to the plan.
    if (h->plan) h->plan(e, payload, plan.Issues);
  }
  plan.OK = plan.Issues.empty();
  return plan;
}

// Used by requests and by replays. The name and action matter only for tags, and the target id
// only for registered kinds, which receive it unchanged.
core::Status restoreTrashEntryItem(std::string_view tag_action, std::string_view tag_name,
                                   std::string_view target_id, const TrashEntry& entry) {
  if (entry.Kind == "tag") return restoreTagEntry(tag_action, tag_name, entry);
  if (entry.Kind == "note") {
    auto p = decodeNotePayload(entry);
    if (!p) return core::Fail(p.error());
    return restoreNotePayload(std::move(*p));
  }
  auto h = kindHandlers(entry.Kind);
  if (!h || !h->restore) return core::Fail("unsupported trash kind: " + entry.Kind);
  core::Json payload;
  if (auto st = decodeObject(entry, payload); !st) return st;
  if (h->validate) {
    if (auto st = h->validate(payload); !st) return st;
  }
  // A live item counts as restored, whether or not its kind has a conflict message. Without this a
  // replay would call restore a second time for items put back before the stop.
  if (h->exists && h->exists(payload)) return {};
  return h->restore(entry, payload, target_id);
}

// Deletes what the entry owns but not the entry itself, which the caller removes afterwards. Until
// then the snapshot can still be read, so a replayed purge can run this again; a purge handler
// must therefore accept an item that is already gone, or the replay ends as failed.
core::Status deleteTrashEntry(const TrashEntry& entry) {
  if (entry.Kind == "resource") {
    core::Json payload;
    if (auto st = decodeObject(entry, payload); !st) return st;
    if (auto st = DeleteTrashResourceFile(textFold(payload, "trashFileName")); !st) return st;
  }
  // Not an alternative to the branch above: a "resource" entry with a registered purge handler
  // goes through both.
  if (auto h = kindHandlers(entry.Kind); h && h->purge) {
    core::Json payload;
    if (auto st = decodeObject(entry, payload); !st) return st;
    if (auto st = h->purge(entry, payload); !st) return st;
  }
  return DeleteTrashEntryFiles(entry.ID);
}

// Events are built from the entry alone, so they can be published before it leaves the trash. A
// tag whose snapshot cannot be decoded falls back to the entry's source id and title, and kinds
// not handled below yield no event.
std::vector<TrashEvent> trashRestoreEvents(const TrashEntry& e) {
  if (e.Kind == "tag") {
    if (auto tag = decodeTagTrashPayload(e)) return {{"tag-restored", tag->ID, tag->Name}};
    return {{"tag-restored", e.SourceID, e.Title}};
  }
  if (e.Kind == "mindmapCard") {
    std::string group = e.SourceID;
    core::Json payload;
    if (decodeObject(e, payload)) group = std::string(core::TrimSpace(textFold(payload, "mindmapId")));
    return {{"relation-updated", "note-mindmaps", ""}, {"mindmap-card-restored", group, e.Title}};
  }
  static const std::map<std::string, std::string, std::less<>> types = {
      {"note", "document-restored"},     {"folder", "folder-restored"},
      {"mindmap", "mindmap-restored"},   {"cardDeck", "cardDeck-restored"},
      {"resource", "resource-restored"},
  };
  if (auto it = types.find(e.Kind); it != types.end()) return {{it->second, e.SourceID, e.Title}};
  return {};
}

// When the environment variable equals the step's name, the process dies by SIGKILL, with no
// destructors or handlers run, just as in a sudden stop. Otherwise a true result tells the caller
// to return at once without committing or failing the record, so that it stays pending.
bool trashRestoreCrashPoint(std::string_view step) {
  if (const char* at = std::getenv("TARNWICK_TRASH_KILL_AT"); at != nullptr && step == at) ::raise(SIGKILL);
  return trashCrashPoint(step);
}

namespace {

TrashReply errorReply(int status, std::string text) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["error"] = std::move(text);
  return TrashReply{status, std::move(body)};
}

TrashReply okReply() {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  return {200, std::move(body)};
}

}  // namespace

// The entries must be the ones stored under req.ids: items are restored from entries, but the
// journal record and the removal go by the ids, so an id without its entry would leave the trash
// unrestored. Conflicts answer 409 and other failures 500.
TrashReply restoreTrashEntries(const TrashRestoreRequest& req, const std::vector<TrashEntry>& entries,
                               const std::function<void(const TrashEvent&)>& publish) {
  const auto& fail = errorReply;
  auto resolution = [&](const TrashEntry& e) {
    auto it = req.tag_conflicts.find(e.ID);
    return it == req.tag_conflicts.end() ? tagRestoreResolution{} : it->second;
  };
  // Nothing is written before every entry has passed.
  for (const TrashEntry& e : entries) {
    auto conflict = resolveTagRestoreConflict(e);
    if (!conflict) return fail(500, conflict.error().message);
    if (*conflict) {
      const tagRestoreResolution r = resolution(e);
      const std::string_view act = core::TrimSpace(r.action);
      // Only "merge", or "rename" with a non-blank name, settles the conflict. A rename to "  " or
      // an action of "skip" still answers 409, with a suggested name in the body.
      if (act != "merge" && !(act == "rename" && !core::TrimSpace(r.name).empty())) {
        core::OrderedJson body = core::OrderedJson::object();
        body["ok"] = false;
        body["code"] = "tag_restore_name_conflict";
        body["error"] = "tag name conflict";
        body["conflict"] = ToJSON(**conflict);
        return {409, std::move(body)};
      }
    }
    // A live item is not silently dropped from the trash: the client learns of it and
    // the entry stays.
    if (auto issue = trashEntryIDConflict(e)) {
      core::OrderedJson body = core::OrderedJson::object();
      body["ok"] = false;
      body["code"] = issue->Code;
      body["error"] = issue->Message;
      body["issue"] = ToJSON(*issue);
      return {409, std::move(body)};
    }
  }
  // The record must exist before the first item is written, or a stop during the loop would leave
  // nothing to replay.
  auto op = BeginTrashOperation("restore", req.ids, std::nullopt);
  if (!op) return fail(500, op.error().message);
  if (trashRestoreCrashPoint("restore-begun")) return fail(500, "stopped");
  for (const TrashEntry& e : entries) {
    const tagRestoreResolution r = resolution(e);
    std::string target;
    if (auto it = req.mindmap_card_targets.find(e.ID); it != req.mindmap_card_targets.end()) target = it->second;
    // The first failure ends the request. Items restored before it stay restored and their events
    // are already out, while all entries are still in the trash.
    if (auto st = restoreTrashEntryItem(r.action, r.name, target, e); !st) {
      (void)FailTrashOperation(op->ID, &st.error());
      return fail(500, st.error().message);
    }
    for (const TrashEvent& ev : trashRestoreEvents(e)) publish(ev);
    if (trashRestoreCrashPoint("restore-entry")) return fail(500, "stopped");
  }
  // Entries go only after every item is back, so a stop at any earlier point still leaves the
  // snapshots to restore from.
  if (auto st = RemoveTrashEntries(req.ids); !st) {
    (void)FailTrashOperation(op->ID, &st.error());
    return fail(500, st.error().message);
  }
  if (trashRestoreCrashPoint("restore-removed")) return fail(500, "stopped");
  if (auto st = CommitTrashOperation(op->ID); !st) return fail(500, st.error().message);
  return okReply();
}

namespace {

// The files folders of the ids, failures ignored; blank, "." and ".." name none.
void deleteEntryFolders(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) (void)DeleteTrashEntryFiles(id);
}

}  // namespace

// Follows the same order as a restore but has no conflict check and publishes no events. As there,
// the entries must belong to the ids, since the removal goes by the ids.
TrashReply purgeTrashEntries(const std::vector<std::string>& ids, const std::vector<TrashEntry>& entries) {
  auto fail = [](std::string text) { return errorReply(500, std::move(text)); };
  auto op = BeginTrashOperation("purge", ids, std::nullopt);
  if (!op) return fail(op.error().message);
  if (trashRestoreCrashPoint("purge-begun")) return fail("stopped");
  for (const TrashEntry& e : entries) {
    if (auto st = deleteTrashEntry(e); !st) {
      (void)FailTrashOperation(op->ID, &st.error());
      return fail(st.error().message);
    }
  }
  if (auto st = RemoveTrashEntries(ids); !st) {
    (void)FailTrashOperation(op->ID, &st.error());
    return fail(st.error().message);
  }
  if (trashRestoreCrashPoint("purge-removed")) return fail("stopped");
  // deleteTrashEntry has already cleared the folders of the entries given; this pass also covers
  // ids for which no entry was passed.
  deleteEntryFolders(ids);
  if (auto st = CommitTrashOperation(op->ID); !st) return fail(st.error().message);
  return okReply();
}

namespace {

// Failures to write the record's status are left: the next start meets it again.
void finishReplay(const TrashOperation& op, const core::Status& st) {
  // Either result takes the record out of the pending state, so a replay that failed is not tried
  // again at the next start.
  if (st) {
    (void)CommitTrashOperation(op.ID);
  } else {
    (void)FailTrashOperation(op.ID, &st.error());
  }
}

}  // namespace

// Restores with no tag action, new name or target, and publishes no events. Items put back before
// the stop are passed over by restoreTrashEntryItem, so the loop can start again from the first
// entry.
void replayTrashRestoreOperation(const TrashOperation& op) {
  auto finish = [&](const core::Status& st) { finishReplay(op, st); };
  auto entries = GetTrashEntries(op.EntryIDs);
  if (!entries) return finish(core::Fail(entries.error()));
  for (const TrashEntry& e : *entries) {
    if (auto st = restoreTrashEntryItem("", "", "", e); !st) return finish(st);
  }
  // The outcome of the removal decides the record: it is committed only if the entries are gone
  // from the trash.
  finish(RemoveTrashEntries(op.EntryIDs));
}

// Repeats the steps of purgeTrashEntries in their order, from the first entry on, whatever the
// earlier run had finished.
void replayTrashPurgeOperation(const TrashOperation& op) {
  auto finish = [&](const core::Status& st) { finishReplay(op, st); };
  auto entries = GetTrashEntries(op.EntryIDs);
  if (!entries) return finish(core::Fail(entries.error()));
  for (const TrashEntry& e : *entries) {
    if (auto st = deleteTrashEntry(e); !st) return finish(st);
  }
  if (auto st = RemoveTrashEntries(op.EntryIDs); !st) return finish(st);
  deleteEntryFolders(op.EntryIDs);
  // An empty status is success, so the record is committed even if a folder could not be deleted.
  finish({});
}

}  // namespace tarnwick::trash
