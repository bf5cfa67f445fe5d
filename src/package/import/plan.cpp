/*
 * Decides what an import would do to each entity of a package, without writing to the stores.
 * planWorkspacePackageImport compares the package's hash, the hash of the local record and the
 * hashes saved by the last import, and decide() turns the three into a status and a reason. Two
 * corrections follow: an empty workspace takes updates instead of conflicts, and a resource whose
 * file is gone is updated instead of skipped. The resulting report, which ToJSON can encode, is
 * what the apply follows.
 */
#include "package/import/plan.h"

#include <sys/stat.h>

#include <cerrno>

#include "calendar/pomodoro.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/context.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/resource_files.h"
#include "filesys/tags.h"
#include "filesys/workspace_settings.h"
#include "index/resources.h"
#include "package/hashes.h"
#include "package/import/state.h"
#include "package/workspace_package.h"

namespace tarnwick::package {

namespace {

// kOther means that stat failed for a reason other than absence, such as a denied permission; it
// is not a special kind of file.
enum class PathState { kMissing, kFolder, kFile, kOther };

PathState statPath(const std::filesystem::path& p) {
  struct stat st {};
  // ENOTDIR counts as missing too: a parent in the path is a file, so nothing can exist below it.
  // stat follows symbolic links, so a dangling one is missing as well.
  if (::stat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathState::kMissing : PathState::kOther;
  return S_ISDIR(st.st_mode) ? PathState::kFolder : PathState::kFile;
}

// Whether the path's status can be had at all.
bool pathFound(const std::filesystem::path& p) {
  const PathState s = statPath(p);
  return s == PathState::kFolder || s == PathState::kFile;
}

// Returns the first match as a pointer into `data`, valid while its Resources are unchanged.
const workspacePackageResourceData* findResource(const workspacePackageData& data, std::string_view id) {
  for (const auto& r : data.Resources) {
    if (r.Resource.ID == id) return &r;
  }
  return nullptr;
}

struct Decision {
  std::string_view status, reason;
};

// The first rule that holds. `local` is null when no local record has the key.
Decision decide(const std::string& package_hash, const std::string* local, const syncImportRecord& last) {
  // The order of the rules matters. Suppose the last import saved package hash P1 and local hash
  // L1: package P1 with local L1 is skipped, P2 with L1 is an update, and P2 with L2 is a
  // conflict. If the local hash equals the package's, the record of the last import is not
  // consulted.
  if (local == nullptr) return {kStatusCreate, ""};
  if (*local == package_hash) return {kStatusSkip, "same_hash"};
  // LocalHash is empty when the last import found no local record to hash; the package's unchanged
  // hash is then enough to skip.
  if (last.Hash == package_hash && (last.LocalHash.empty() || last.LocalHash == *local)) {
    return {kStatusSkip, "same_imported_hash"};
  }
  // An empty LocalHash cannot show that the local record is unchanged, so that case falls through
  // to conflict.
  if (!last.LocalHash.empty() && last.LocalHash == *local) return {kStatusUpdate, "local_unchanged_since_last_import"};
  return {kStatusConflict, "local_and_package_changed"};
}

}  // namespace

core::OrderedJson ToJSON(const workspacePackageImportItem& item) {
  core::OrderedJson j;
  j["key"] = item.Key;
  j["kind"] = item.Kind;
  j["id"] = item.ID;
  j["status"] = item.Status;
  // Reason and target appear only when set; a created item, for example, has no reason.
  if (!item.Reason.empty()) j["reason"] = item.Reason;
  if (!item.Target.empty()) j["target"] = item.Target;
  return j;
}

core::OrderedJson ToJSON(const workspacePackageImportReport& report) {
  core::OrderedJson j;
  j["sourceWorkspaceId"] = report.SourceWorkspaceID;
  j["createdAt"] = report.CreatedAt;
  j["includePdf"] = report.IncludePDF;
  // Made an object explicitly, so a report without counts gives {} rather than null.
  core::OrderedJson counts = core::OrderedJson::object();
  for (const auto& [status, n] : report.Counts) counts[status] = n;
  j["counts"] = std::move(counts);
  // An empty item list is written as null, whereas empty warnings give [].
  if (report.Items.empty()) {
    j["items"] = nullptr;
  } else {
    core::OrderedJson items = core::OrderedJson::array();
    for (const auto& item : report.Items) items.push_back(ToJSON(item));
    j["items"] = std::move(items);
  }
  core::OrderedJson warnings = core::OrderedJson::array();
  for (const auto& w : report.Warnings) warnings.push_back(w);
  j["warnings"] = std::move(warnings);
  return j;
}

// Runs the local records through the same manifest builder that supplies a package's entity
// hashes, so both sides are hashed alike.
localEntityHashes collectLocalEntityHashes(bool include_pdf) {
  // A context of its own: a partial map would plan local records as new and overwrite them.
  workspacePackageData local;
  (void)collectWorkspacePackageRecords(core::Context::Background(), include_pdf, local);
  buildWorkspacePackageManifest("", include_pdf, local);
  localEntityHashes out;
  for (const workspacePackageEntity& e : local.Manifest.Entities) {
    out.canonical[e.Key] = e.Hash;
    // Falls back to the canonical hash, so both maps hold the same keys and a key absent from
    // either means there is no local record.
    out.sync[e.Key] = e.SyncHash.empty() ? e.Hash : e.SyncHash;
  }
  return out;
}

// A true result lets the planner turn conflicts into overwriting updates, so a single sign of user
// content is enough to return false.
bool workspacePackageTargetIsEmpty() {
  // Hidden documents count: a workspace holding only card notes has work to lose.
  if (!filesys::ListAllDocuments().empty()) return false;
  if (!filesys::ListTags().empty()) return false;
  if (auto resources = index::ListResources(); resources && !resources->empty()) return false;
  for (const auto& n : filesys::ListNotebookRecords()) {
    // These two notebook ids do not count as content; any other one does.
    if (n.ID != "notebook-1" && n.ID != "imports") return false;
  }
  if (auto state = calendar::ListCalendarState(); state && (!state->Tasks.empty() || !state->DeletedTasks.empty())) {
    return false;
  }
  if (auto sessions = calendar::ListPomodoroSessions("", ""); sessions && !sessions->empty()) return false;
  if (auto decks = cards::ListCardDecks()) {
    for (const auto& d : *decks) {
      // The ungrouped deck counts only when it holds cards, memories or review logs; the mere
      // existence of another deck is enough.
      if (d.Deck.ID != cards::kUngroupedDeckID) return false;
      if (auto store = cards::ExportCardDeckStore(d.Deck.ID);
          store && (!store->Cards.empty() || !store->Memories.empty() || !store->ReviewLogs.empty())) {
        return false;
      }
    }
  }
  // A settings file marks the workspace as used. A path that cannot be examined is not kMissing,
  // so it counts as used too.
  return statPath(filesys::workspaceSettingsPath()) == PathState::kMissing;
}

bool workspacePackageResourceFileMissingLocally(std::string_view resource_id, const workspacePackageData& data) {
  auto entry = data.ResourceFiles.find(std::string(resource_id));
  // Without an original in the package there is nothing to restore, so the answer is false even if
  // the local file is gone.
  if (entry == data.ResourceFiles.end() || core::TrimSpace(entry->second).empty()) return false;
  const workspacePackageResourceData* r = findResource(data, resource_id);
  if (r == nullptr || core::TrimSpace(r->Resource.FileName).empty()) return false;
  const PathState s = statPath(filesys::GetResourcePath(r->Resource.Kind, r->Resource.FileName));
  // Anything but kFile counts as missing, including a folder at that path and a path that cannot
  // be examined.
  return s == PathState::kMissing || s == PathState::kOther || s == PathState::kFolder;
}

workspacePackageImportReport planWorkspacePackageImport(const workspacePackageData& data) {
  const syncImportState last = loadSyncImportState();
  // Asked once, so the same answer holds for the whole plan.
  const bool empty_target = workspacePackageTargetIsEmpty();
  const workspacePackageManifest& m = data.Manifest;
  workspacePackageImportReport report;
  report.SourceWorkspaceID = m.SourceWorkspaceID;
  report.CreatedAt = m.CreatedAt;
  report.IncludePDF = m.IncludePDF;
  const localEntityHashes local = collectLocalEntityHashes(m.IncludePDF);
  // Stands in for a missing record: its empty hashes leave decide() with create, same_hash or
  // conflict for a package hash that is not empty.
  const syncImportRecord none;

  for (const workspacePackageEntity& e : m.Entities) {
    // Gets no item and is not counted, so the report does not mention it.
    if (e.Kind == kKindLegacyNoteMindmaps && e.ID == kLegacyNoteMindmapsID) continue;
    const bool sync_flavour = !e.SyncHash.empty();
    const std::string& package_hash = sync_flavour ? e.SyncHash : e.Hash;
    const auto& hashes = sync_flavour ? local.sync : local.canonical;
    const auto found = hashes.find(e.Key);
    const std::string* local_hash = found == hashes.end() ? nullptr : &found->second;
    const auto record = last.Entries.find(syncStateKey(m.SourceWorkspaceID, e.Key));
    const Decision d = decide(package_hash, local_hash, record == last.Entries.end() ? none : record->second);

    workspacePackageImportItem item{e.Key, e.Kind, e.ID, std::string(d.status), std::string(d.reason), {}};
    // Conflicts can still arise here, for instance from a notebook that the emptiness test
    // ignores; the package's version then replaces the local one instead of being copied beside
    // it.
    if (empty_target && item.Status == kStatusConflict) {
      item.Status = kStatusUpdate;
      item.Reason = "empty_target";
    }
    // Equal hashes say nothing about the file on disk, and a skip would leave it missing. Tested
    // after the decision, because only a skip needs changing.
    if (e.Kind == kKindResource && item.Status == kStatusSkip && workspacePackageResourceFileMissingLocally(e.ID, data)) {
      item.Status = kStatusUpdate;
      item.Reason = "local_resource_file_missing";
    }
    // Independent of the status: even a skipped PDF gets the warning when the package carries no
    // originals and none is found locally.
    if (e.Kind == kKindResource && !m.IncludePDF) {
      const workspacePackageResourceData* r = findResource(data, e.ID);
      if (r != nullptr && r->Resource.Kind == "pdf" &&
          !pathFound(filesys::GetResourcePath("pdf", r->Resource.FileName))) {
        report.Warnings.push_back("PDF 原文件未包含：" + r->Resource.Name);
      }
    }
    // Counted after both corrections, so Counts agrees with the final statuses, and before the
    // item is moved into the report.
    ++report.Counts[item.Status];
    report.Items.push_back(std::move(item));
  }
  return report;
}

}  // namespace tarnwick::package
