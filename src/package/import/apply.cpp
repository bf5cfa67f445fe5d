/*
 * Turns an import report's statuses into writes on the local stores. The steps of
 * applyWorkspacePackageImport run in a fixed order, from notebooks and documents to resources and
 * asset files, and ask a shared Plan for each entity's status. They mark what they have finished
 * in that Plan, and new ids of conflict copies go back into the report through it. recordImport
 * then turns the marks into the saved hashes that decide() in the planner compares against at the
 * next import. Both outcomes of the steps end in a re-index and a record; they differ in how much
 * is recorded and in whether an event is published.
 */
#include "package/import/apply.h"

#include <mutex>
#include <set>
#include <streambuf>
#include <unordered_map>

#include "calendar/pomodoro.h"
#include "calendar/store.h"
#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/parallel.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "filesys/assets/asset_store.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/logged_ops.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/tags.h"
#include "filesys/workspace_settings.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "index/workspace_rebuild.h"
#include "package/hashes.h"
#include "package/import/state.h"
#include "package/workspace_package.h"
#include "pdfannot/state_store.h"

namespace tarnwick::package {

namespace {

namespace fs = std::filesystem;

// An archive entry as an input stream, for the stores that take one.
class ZipEntryBuf : public std::streambuf {
 public:
  explicit ZipEntryBuf(ZipEntryStream& s) : s_(s) {}
  // The read error that ended the stream early, if any.
  const std::optional<core::Error>& error() const { return error_; }

 protected:
  // Refills the buffer once it is used up; a read of zero bytes is the end of the entry. A read
  // error also looks like the end to the istream above, so whoever drains the stream has to check
  // error() afterwards or take a cut-off entry for a whole one.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = s_.Read(buf_, sizeof buf_);
    if (!n) {
      error_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    // The end pointer stops at the bytes just read, so what an earlier, longer read left further
    // on in the buffer is not delivered again.
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Borrowed: the entry stream has to outlive this buffer.
  ZipEntryStream& s_;
  char buf_[1 << 16];
  std::optional<core::Error> error_;
};

// The trim comes first, so " Notes " becomes "Notes（导入冲突）" and a blank name becomes the suffix
// alone.
std::string withSuffix(std::string_view name) { return std::string(core::TrimSpace(name)) + std::string(kImportConflictSuffix); }

// True for the empty status as well, so an entity the report does not list passes; callers that
// must leave such an entity alone also check item() for null. A conflict does not count as a
// write: documents, decks and resources handle it by copying, while notebooks, tags, settings,
// databases and the calendar keep the local record.
bool writes(std::string_view status) { return status != kStatusSkip && status != kStatusConflict; }

// The report's items by entity key (the first of a key wins), and what the apply did.
class Plan {
 public:
  // Stores positions in report.Items, so the items must not be reordered or removed while the Plan
  // is in use. emplace ignores a key it already has, which is how the first item of a key wins.
  explicit Plan(workspacePackageImportReport& report) : report_(report) {
    for (std::size_t i = 0; i < report.Items.size(); ++i) by_key_.emplace(report.Items[i].Key, i);
  }
  // Takes no lock: the map is not changed after construction, so document workers can look up side
  // by side, and setTarget can call this while it holds mu_.
  workspacePackageImportItem* item(std::string_view kind, std::string_view id) {
    auto it = by_key_.find(workspaceEntityKey(kind, id));
    return it == by_key_.end() ? nullptr : &report_.Items[it->second];
  }
  // The item's status; empty for an entity the report does not list.
  std::string_view status(std::string_view kind, std::string_view id) {
    const workspacePackageImportItem* i = item(kind, id);
    return i == nullptr ? std::string_view() : std::string_view(i->Status);
  }
  // Whether some item of the kind writes.
  bool kindWrites(std::string_view kind) const {
    for (const auto& i : report_.Items) {
      if (i.Kind == kind && writes(i.Status)) return true;
    }
    return false;
  }
  // The id is the package's, not the copy's, since the report is keyed by what the package holds.
  // An entity without an item is ignored.
  void setTarget(std::string_view kind, std::string_view id, std::string target) {
    std::lock_guard lock(mu_);
    if (workspacePackageImportItem* i = item(kind, id)) i->Target = std::move(target);
  }
  // Records that the entity's step is over (written, copied or passed by).
  void done(std::string_view kind, std::string_view id) {
    std::lock_guard lock(mu_);
    done_.insert(workspaceEntityKey(kind, id));
  }
  // Marks the kind's manifest entities whatever their status, skipped and conflicting ones
  // included. done() takes mu_ for each entity, so this must not be called with mu_ held.
  void doneKind(const workspacePackageData& data, std::string_view kind) {
    for (const auto& e : data.Manifest.Entities) {
      if (e.Kind == kind) done(e.Kind, e.ID);
    }
  }
  // Reads without the lock; recordImport calls it once the steps have returned.
  bool isDone(const std::string& key) const { return done_.contains(key); }

 private:
  workspacePackageImportReport& report_;
  std::unordered_map<std::string, std::size_t> by_key_;
  std::mutex mu_;
  std::set<std::string> done_;  // guarded by mu_ while documents are written side by side
};

// Keeps the package's order. Unlike a bare writes(status) test, this drops a record that has no
// item in the report.
template <class T>
std::vector<T> selectForImport(const std::vector<T>& records, std::string_view kind, Plan& plan) {
  std::vector<T> out;
  for (const T& r : records) {
    const workspacePackageImportItem* i = plan.item(kind, r.ID);
    if (i != nullptr && writes(i->Status)) out.push_back(r);
  }
  return out;
}

// `at` maps an id to its position in `out` and also learns the appended records, so a repeated
// incoming id replaces the earlier one instead of being added twice. Local [A, B] with incoming
// [B2, C, C2], where B2 and C2 carry the ids of B and C, gives [A, B2, C2].
template <class T>
std::vector<T> mergeByID(const std::vector<T>& local, const std::vector<T>& incoming) {
  std::vector<T> out = local;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].ID, i);
  for (const T& r : incoming) {
    if (auto it = at.find(r.ID); it != at.end()) {
      out[it->second] = r;
    } else {
      at.emplace(r.ID, out.size());
      out.push_back(r);
    }
  }
  return out;
}

// Saves the entities done so far (all of the manifest once the apply is through) under
// the package's source: the package's hash and the local record's as it now stands.
core::Status recordImport(const workspacePackageData& data, const Plan& plan, bool all, const std::string& now) {
  const workspacePackageManifest& m = data.Manifest;
  // Collected after the writes, so LocalHash describes what the stores now hold. That can differ
  // from the package's hash, for example where settings kept their local endpoints, and the next
  // plan needs the local value to tell whether the user has edited since.
  const localEntityHashes local = collectLocalEntityHashes(m.IncludePDF);
  syncImportState state = loadSyncImportState();
  for (const workspacePackageEntity& e : m.Entities) {
    // With `all` set, entities that no step marked are recorded too.
    if (!all && !plan.isDone(e.Key)) continue;
    // The same choice of hash as in planWorkspacePackageImport. Package hash and local hash must
    // come from the same flavour, or the next plan would compare values that cannot match.
    const bool sync_flavour = !e.SyncHash.empty();
    const auto& hashes = sync_flavour ? local.sync : local.canonical;
    syncImportRecord r;
    r.Hash = sync_flavour ? e.SyncHash : e.Hash;
    // For a conflict copy the key still names the local original, so its hash is recorded, and
    // importing the same package again yields "same_imported_hash" rather than a second copy.
    // Without a local record LocalHash stays empty, which decide() accepts.
    if (auto it = hashes.find(e.Key); it != hashes.end()) r.LocalHash = it->second;
    r.ImportedAt = now;
    // Entries are replaced one by one in the loaded state, so records of other source workspaces
    // survive the save.
    state.Entries[syncStateKey(m.SourceWorkspaceID, e.Key)] = std::move(r);
  }
  return saveSyncImportState(state.Entries);
}

// The package's settings with the local endpoints kept: a package from elsewhere must not
// point the assistant or sync at another host.
filesys::WorkspaceSettings settingsForImport(const filesys::WorkspaceSettings& incoming) {
  const filesys::WorkspaceSettings local = filesys::LoadWorkspaceSettings();
  filesys::WorkspaceSettings s = incoming;
  s.Agent = local.Agent;
  // The provider and its two endpoint sections stay local; the remaining sync fields come from the
  // package.
  s.Sync.Provider = local.Sync.Provider;
  s.Sync.WebDAV = local.Sync.WebDAV;
  s.Sync.S3 = local.Sync.S3;
  return s;
}

// Writes the documents in parallel and returns the first error. A skipped document is marked done
// without a write, a conflicting one is written as a copy under a new id, and others, unlisted
// ones included, are written as they are.
core::Status writeDocuments(const workspacePackageData& data, Plan& plan, bool touch) {
  // Documents are independent files: a few at a time, each store locking per document.
  std::mutex mu;
  std::optional<core::Error> failed;  // guarded by mu
  core::RunInParallel(data.Documents.size(), 64, 8, [&](std::size_t k) {
    {
      std::lock_guard lock(mu);
      // After a failure, documents whose turn comes later are not started. Those already under way
      // finish and are marked done, so they still reach the import record.
      if (failed) return;
    }
    const model::Block& doc = data.Documents[k];
    const std::string_view status = plan.status(kKindDocument, doc.ID);
    if (status == kStatusSkip) {
      plan.done(kKindDocument, doc.ID);
      return;
    }
    model::Block out = status == kStatusConflict ? cloneConflictDocument(doc) : doc;
    // The workspace is re-indexed once all is written.
    if (auto st = filesys::writeDocumentLeavingIndex(out, true, "save", touch || status == kStatusConflict); !st) {
      std::lock_guard lock(mu);
      if (!failed) failed = st.error();
      return;
    }
    // Target and done mark are set after the write has succeeded, so a document that failed is
    // neither reported as copied nor recorded as imported.
    if (status == kStatusConflict) plan.setTarget(kKindDocument, doc.ID, out.ID);
    plan.done(kKindDocument, doc.ID);
  });
  if (failed) return core::Fail(*failed);
  return {};
}

core::Status writeTags(const workspacePackageData& data, Plan& plan) {
  const std::vector<filesys::Tag> selected = selectForImport(data.Tags, kKindTag, plan);
  // Held from the load to the save, so that a tag edit made under the same mutex cannot fall
  // between them and be overwritten by the older list.
  std::lock_guard lock(filesys::tagsMutex());
  // The whole file, marked tags included, so that the trash keeps what it refers to; a
  // file that cannot be parsed is left as it is rather than replaced by the package's.
  std::vector<filesys::Tag> local;
  if (auto loaded = filesys::loadTagsFromDisk()) {
    local = std::move(*loaded);
  } else if (!loaded.error().Has(core::kNotExist)) {
    // Reached by errors other than a missing file. A missing file leaves `local` empty, and the
    // package's selected tags then make up the whole list.
    return core::Fail(loaded.error());
  }
  return filesys::saveTagsLocked(mergeTags(local, selected));
}

// Tasks and deleted tasks go in together, and an error there ends the step before any session is
// written. Each session's operation id is derived from its own id, so "s1" gives
// "workspace-import-s1" on every import.
core::Status writeCalendar(const workspacePackageData& data) {
  const calendar::CalendarSaveResult saved = calendar::ImportCalendarState(data.Calendar.Tasks, data.Calendar.DeletedTasks);
  if (saved.Error) return core::Fail(*saved.Error);
  // An operation id applied before writes nothing: a session comes in once however often
  // the package does.
  for (const calendar::PomodoroSession& s : data.Calendar.PomodoroSessions) {
    (void)calendar::CreatePomodoroSession("workspace-import-" + s.ID, s);
  }
  return {};
}

}  // namespace

std::vector<filesys::NotebookRecord> mergeNotebookRecords(const std::vector<filesys::NotebookRecord>& local,
                                                          const std::vector<filesys::NotebookRecord>& incoming) {
  return mergeByID(local, incoming);
}

std::vector<filesys::Tag> mergeTags(const std::vector<filesys::Tag>& local, const std::vector<filesys::Tag>& incoming) {
  return mergeByID(local, incoming);
}

// The local document under the original id is not touched; the package's version is stored beside
// it.
model::Block cloneConflictDocument(const model::Block& doc) {
  model::Block out = doc;
  out.ID = "import-" + core::GenerateID();
  // Follows the new ID, so that the copy does not still name the original as its document.
  out.DocID = out.ID;
  // Properties of another JSON type, such as null or an array, give way to an empty object so that
  // the keys below can be set.
  if (!out.Properties.is_object()) out.Properties = core::Json::object();
  std::string title;
  // A title that is missing or not a string leaves `title` empty, and the copy is then named by
  // the suffix alone.
  if (auto it = out.Properties.find("title"); it != out.Properties.end() && it->is_string()) title = it->get<std::string>();
  out.Properties["title"] = withSuffix(title);
  out.Properties["importConflictSourceId"] = doc.ID;
  return out;
}

cards::CardDeckStore cloneConflictCardDeck(const cards::CardDeckStore& store) {
  cards::CardDeckStore out = store;
  const std::string old_id = store.Deck.ID;
  out.Deck.ID = "deck-" + core::GenerateID();
  out.Deck.Name = withSuffix(store.Deck.Name);
  // Just the entry equal to the old deck id changes, so a card that is also in other decks keeps
  // them: [old, x] becomes [new, x].
  for (cards::Card& c : out.Cards) {
    for (std::string& d : c.DeckIDs) {
      if (d == old_id) d = out.Deck.ID;
    }
  }
  // A log that names another deck keeps that id.
  for (cards::ReviewLog& l : out.ReviewLogs) {
    if (l.DeckID == old_id) l.DeckID = out.Deck.ID;
  }
  return out;
}

// The states' own ResourceID is set outright, while ids inside lists change only where they equal
// the old one. Viewer state and properties are copied unchanged, since
// writeWorkspacePackageResource saves them under the id it is given.
workspacePackageResourceData cloneConflictResource(const workspacePackageResourceData& r) {
  workspacePackageResourceData out = r;
  const std::string old_id = r.Resource.ID;
  const std::string id = core::GenerateID();
  out.Resource.ID = id;
  out.Resource.Name = withSuffix(r.Resource.Name);
  auto move = [&](std::string& rid) {
    if (rid == old_id) rid = id;
  };
  if (out.PDFState) {
    out.PDFState->ResourceID = id;
    if (out.PDFState->Annotations) {
      for (auto& a : *out.PDFState->Annotations) move(a.ResourceID);
    }
  }
  if (out.PDFMindmapState) {
    out.PDFMindmapState->ResourceID = id;
    if (out.PDFMindmapState->Mindmaps) {
      for (auto& m : *out.PDFMindmapState->Mindmaps) move(m.ResourceID);
    }
  }
  if (out.PDFOutlineState) out.PDFOutlineState->ResourceID = id;
  for (auto& a : out.Annotations) move(a.ResourceID);
  return out;
}

core::Status writeWorkspacePackageResource(const core::Context& ctx, const ZipReader& zip, std::string_view entry,
                                           const workspacePackageResourceData& r) {
  index::Resource rec = r.Resource;
  // Set before the file is saved, because the kind is passed to the file store and also decides
  // below whether PDF state is written.
  if (rec.Kind.empty()) rec.Kind = "pdf";
  // Looked up before the row is deleted: its file name and size may have to be carried over.
  auto existing = index::GetResource(rec.ID);
  // Null both when the package names no original and when the named entry is not in the archive.
  // In the second case neither branch below applies, and the record keeps the package's own file
  // name and size.
  const ZipEntryInfo* file = entry.empty() ? nullptr : zipEntry(zip.entries(), entry);
  if (file != nullptr) {
    auto stream = zip.OpenEntry(*file);
    if (!stream) return core::Fail(stream.error());
    ZipEntryBuf buf(**stream);
    std::istream in(&buf);
    auto saved = filesys::SaveResourceFileWithContext(ctx, rec.Kind, rec.ID, rec.OriginalName, in);
    if (!saved) return core::Fail(saved.error());
    // The store sees a broken read as a normal end and can report success, so the buffer's error
    // is checked before the catalogue row is touched.
    if (buf.error()) return core::Fail(*buf.error());
    // Name and size are those the store reports, not the package's, so the row matches the file as
    // saved.
    rec.FileName = saved->FileName;
    rec.Size = saved->Size;
  } else if (entry.empty() && existing) {
    // The package carries no original, so the row goes on pointing at the file already stored
    // here.
    rec.FileName = existing->FileName;
    rec.Size = existing->Size;
  }
  // An existing row is replaced by deleting and creating it. From here on `stored` is what counts,
  // not `rec` or the package's record.
  if (existing) (void)index::DeleteResource(rec.ID);
  auto stored = index::CreateResource(rec);
  if (!stored) return core::Fail(stored.error());
  if (stored->Kind != "pdf") return {};

  const std::string& id = stored->ID;
  if (r.PDFState) {
    // The fields that identify the file are overwritten from the stored row, because the package's
    // state may carry another file name or, for a conflict copy, the name without the suffix.
    filesys::PDFState state = *r.PDFState;
    state.ResourceID = id;
    state.Name = stored->Name;
    state.FileName = stored->FileName;
    state.OriginalName = stored->OriginalName;
    // With a state present the annotations passed on are derived from it; r.Annotations serves in
    // the other branch, where the state is built from the row.
    const auto annotations = pdfannot::annotationsFromPDFState(state);
    if (auto st = pdfannot::savePDFStateAndRuntimeStores(ctx, id, annotations, state); !st) return st;
  } else {
    const filesys::PDFState state = pdfannot::pdfStateFromResource(*stored, r.Annotations);
    if (auto st = pdfannot::savePDFStateAndRuntimeStores(ctx, id, r.Annotations, state); !st) return st;
  }
  // The sidecars follow the state; one that fails to save leaves the rest going.
  if (r.PDFMindmapState) {
    // Copied because `r` is const, and tied to the stored id before saving.
    filesys::PDFMindmapState s = *r.PDFMindmapState;
    s.ResourceID = id;
    (void)filesys::SavePDFMindmapState(std::move(s));
  }
  if (r.PDFOutlineState) {
    filesys::PDFOutlineState s = *r.PDFOutlineState;
    s.ResourceID = id;
    (void)filesys::SavePDFOutlineState(std::move(s));
  }
  if (r.PDFViewerState) (void)filesys::SavePDFViewerState(id, r.PDFViewerState);
  // A package writes the properties only when there are some, so empty ones are absent
  // ones: the local properties stay.
  if (r.PDFProperties.is_object() && !r.PDFProperties.empty()) (void)filesys::SavePDFProperties(id, r.PDFProperties);
  if (!r.Annotations.empty()) (void)index::SavePDFAnnotations(id, r.Annotations);
  (void)index::SyncPDFCatalog(id);
  return {};
}

// Works from the archive's entries alone and does not consult the report, so asset files are
// written even when each entity was skipped. The first error ends the extraction, and files
// written before it stay.
core::Status extractWorkspacePackageAssets(const ZipReader& zip) {
  const fs::path root = filesys::DataDir();
  std::vector<char> buf(1 << 16);
  for (const ZipEntryInfo& e : zip.entries()) {
    if (!isAssetEntry(e.name) || e.name.ends_with('/')) continue;
    // The name is checked first, then the path it resolves to under the data directory; failing
    // either one ends the import with an invalid error.
    if (!safeZipName(e.name)) return core::Fail("unsafe asset path: " + e.name, std::string(core::kInvalid));
    auto target = resolveZipTarget(root, e.name);
    if (!target) return core::Fail("unsafe asset path: " + e.name, std::string(core::kInvalid));
    if (auto st = core::CreateDirectories(target->parent_path(), 0755); !st) return st;
    auto stream = zip.OpenEntry(e);
    if (!stream) return core::Fail(stream.error());
    // Read one byte past the cap: the declared size may lie.
    std::string bytes;
    for (;;) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n) return core::Fail(n.error());
      if (*n == 0) break;
      // Checked before the append, so `bytes` does not grow past the cap. 256 << 20 is 268435456
      // bytes: an entry of exactly that size is accepted, and one byte more is refused.
      if (bytes.size() + *n > kMaxImportAssetBytes) return core::Fail("asset too large: " + e.name, std::string(core::kInvalid));
      bytes.append(buf.data(), *n);
    }
    // Written once the entry has been read in full, so an entry that is too large or breaks off
    // leaves its target as it was.
    if (auto st = core::AtomicWriteFile(*target, bytes, 0644); !st) return st;
  }
  return {};
}

// Touching is the default; a caller that needs the package's own "updated" values kept uses the
// longer overload.
core::Status applyWorkspacePackageImport(const core::Context& ctx, const fs::path& archive,
                                         const workspacePackageData& data, workspacePackageImportReport& report,
                                         const ImportEventPublisher& publish) {
  return applyWorkspacePackageImport(ctx, archive, data, report, publish, true);
}

core::Status applyWorkspacePackageImport(const core::Context& ctx, const fs::path& archive,
                                         const workspacePackageData& data, workspacePackageImportReport& report,
                                         const ImportEventPublisher& publish, bool touch_documents) {
  // Opened before the first write, so an archive that cannot be opened changes no store and
  // records nothing.
  auto zip = ZipReader::Open(archive);
  if (!zip) return core::Fail(zip.error());
  Plan plan(report);
  // Taken once, so the records of one import share the same time.
  const std::string now = core::FormatRFC3339Nano(core::Now(), true);

  // A lambda, so that an early return from any step arrives at the one failure path below instead
  // of leaving the function without a re-index and a record.
  auto steps = [&]() -> core::Status {
    // An empty package list also enters: the merge then yields the local records, which are
    // written back. When the package has notebooks but none of them writes, the store is left
    // alone.
    if (data.Notebooks.empty() || plan.kindWrites(kKindNotebook)) {
      const auto merged = mergeNotebookRecords(filesys::ListNotebookRecords(), selectForImport(data.Notebooks, kKindNotebook, plan));
      if (auto st = filesys::ReplaceNotebookRecords(merged); !st) return st;
    }
    plan.doneKind(data, kKindNotebook);

    if (auto st = writeDocuments(data, plan, touch_documents); !st) return st;

    if (data.Tags.empty() || plan.kindWrites(kKindTag)) {
      if (auto st = writeTags(data, plan); !st) return st;
    }
    plan.doneKind(data, kKindTag);

    // status() is empty for settings the report does not list, and writes() accepts that, so the
    // null check is what keeps unlisted settings from being saved. Databases and calendar below
    // use the same pair of tests.
    if (writes(plan.status(kKindSettings, kSettingsID)) && plan.item(kKindSettings, kSettingsID) != nullptr) {
      if (auto st = filesys::SaveWorkspaceSettings(settingsForImport(data.Settings)); !st) return core::Fail(st.error());
    }
    plan.doneKind(data, kKindSettings);

    if (writes(plan.status(kKindDatabases, kDatabasesID)) && plan.item(kKindDatabases, kDatabasesID) != nullptr) {
      // The package's list is handed over as it is; unlike notebooks and tags, it is not merged
      // here with the local one.
      std::vector<database::databaseConfig> databases = data.Databases.Databases;
      if (auto st = database::saveDatabaseStore(data.Databases.SchemaVersion, databases); !st) return st;
    }
    plan.doneKind(data, kKindDatabases);

    if (writes(plan.status(kKindCalendar, kCalendarID)) && plan.item(kKindCalendar, kCalendarID) != nullptr) {
      if (auto st = writeCalendar(data); !st) return st;
    }
    plan.doneKind(data, kKindCalendar);

    for (const cards::CardDeckStore& store : data.CardDeckStores) {
      const std::string_view status = plan.status(kKindCardDeck, store.Deck.ID);
      if (status != kStatusSkip) {
        cards::CardDeckStore out = status == kStatusConflict ? cloneConflictCardDeck(store) : store;
        // Read before `out` is moved into the store, because setTarget needs it afterwards.
        const std::string id = out.Deck.ID;
        if (auto st = cards::RestoreCardDeckStore(false, std::move(out)); !st) return st;
        if (status == kStatusConflict) plan.setTarget(kKindCardDeck, store.Deck.ID, id);
      }
      plan.done(kKindCardDeck, store.Deck.ID);
    }

    for (const workspacePackageResourceData& r : data.Resources) {
      const std::string_view status = plan.status(kKindResource, r.Resource.ID);
      if (status != kStatusSkip) {
        auto entry = data.ResourceFiles.find(r.Resource.ID);
        // An empty name tells writeWorkspacePackageResource that the package holds no original,
        // which lets an existing local file stay in use.
        const std::string name = entry == data.ResourceFiles.end() ? std::string() : entry->second;
        if (status == kStatusConflict) {
          // The copy gets its own stored original when the package carries one.
          const workspacePackageResourceData copy = cloneConflictResource(r);
          if (auto st = writeWorkspacePackageResource(ctx, **zip, name, copy); !st) return st;
          plan.setTarget(kKindResource, r.Resource.ID, copy.Resource.ID);
        } else if (auto st = writeWorkspacePackageResource(ctx, **zip, name, r); !st) {
          return st;
        }
      }
      plan.done(kKindResource, r.Resource.ID);
    }

    // Comes last, so when an asset fails the entities before it are already marked done and are
    // recorded as imported.
    if (auto st = extractWorkspacePackageAssets(**zip); !st) return st;
    return {};
  };

  if (auto st = steps(); !st) {
    // The documents written so far are indexed, and recorded as imported so that a retry
    // does not take them for local changes to copy; failures here change nothing about
    // the answer.
    (void)index::ReindexWorkspaceRelations();
    (void)recordImport(data, plan, false, now);
    return st;
  }
  (void)filesys::RebuildAssetManifest();
  (void)index::ReindexWorkspaceRelations();
  // Runs after the writes because it hashes the stores as they now are. If saving fails the error
  // is returned and no event is published, although the imported data stays.
  if (auto st = recordImport(data, plan, true, now); !st) return st;
  if (publish) publish("workspace-imported", data.Manifest.SourceWorkspaceID, "工作区包导入");
  return {};
}

}  // namespace tarnwick::package
