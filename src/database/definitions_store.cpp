#include "database/definitions_store.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <unordered_set>

#include "core/atomic_write.h"
#include "core/file_identity.h"
#include "core/lock_order.h"
#include "core/unicode.h"
#include "database/default_database.h"
#include "index/kept_by_stamp.h"
#include "database/field_model.h"
#include "database/values.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "index/database_rows.h"

namespace tarnwick::database {

namespace {

// The definitions lock: guards every read-change-write of databases.json and the first
// write of a missing file. Nothing is taken under it.
core::RankedMutex<core::LockRank::kDatabaseDefinitions>& definitionsLock() {
  static auto* mu = new core::RankedMutex<core::LockRank::kDatabaseDefinitions>();
  return *mu;
}

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// What the file holds: its parsed store, or that there is none.
struct storedFile {
  bool missing = false;
  databaseStore store;
};

core::Result<storedFile> readStoreFile() {
  auto bytes = filesys::ReadFileBytes(databaseStorePath());
  if (!bytes) {
    if (bytes.error().code == core::kNotExist) return storedFile{true, {}};
    return core::Fail(bytes.error());
  }
  auto j = core::ParseJSON(*bytes);
  if (!j) return core::Fail(core::Wrap(j.error(), "databases.json"));
  auto store = StoreFromJSON(*j);
  if (!store) return core::Fail(core::Wrap(store.error(), "databases.json"));
  return storedFile{false, std::move(*store)};
}

// The definitions a read file gives: version 10 and the default alone for a file of an
// older version (or none), else each database normalised, repaired and normalised again.
databaseStore definitionsOf(storedFile file) {
  if (file.missing || file.store.SchemaVersion < kDatabaseSchemaVersion) {
    return databaseStore{kDatabaseSchemaVersion, {defaultDatabaseConfig()}};
  }
  databaseStore out{file.store.SchemaVersion, std::move(file.store.Databases)};
  if (out.Databases.empty()) out.Databases.push_back(defaultDatabaseConfig());
  for (databaseConfig& d : out.Databases) {
    normalizeDatabaseConfig(d);
    ensureDefaultDatabaseStructure(d);
    normalizeDatabaseConfig(d);
  }
  return out;
}

// Copies a file of an older version aside before it is first replaced; the copy's name is
// "databases.json.v<N>.bak", with "-2", "-3" … before ".bak" when taken by another copy.
// Caller holds the definitions lock.
core::Status setAsideOlderFileLocked() {
  const std::filesystem::path path = databaseStorePath();
  auto bytes = filesys::ReadFileBytes(path);
  if (!bytes) return bytes.error().code == core::kNotExist ? core::Status{} : core::Fail(bytes.error());
  auto j = core::ParseJSON(*bytes);
  int64_t version = 0;
  if (j && j->is_object()) {
    auto it = j->find("schemaVersion");
    if (it != j->end() && it->is_number_integer()) version = it->get<int64_t>();
    if (version >= kDatabaseSchemaVersion) return {};
  }
  // An unparsable file never gets here: loads fail on it, so nothing saves over it.
  const std::string base = "databases.json.v" + std::to_string(version);
  for (int n = 1; n < 1000; ++n) {
    const std::filesystem::path copy =
        path.parent_path() / (base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".bak");
    auto existing = filesys::ReadFileBytes(copy);
    if (existing && *existing == *bytes) return {};
    if (existing || existing.error().code != core::kNotExist) continue;
    return core::AtomicWriteFile(copy, *bytes, 0644);
  }
  return core::Fail("databases.json: no free name to set the older file aside");
}

// The definitions the file last gave, under the identity of the file they were read from
// and the number of this process's writes of it before: a load that finds both unchanged
// would read the same bytes, so it takes these instead of parsing the file again. The
// count guards against a write the identity cannot tell (the same size, inode and times).
using definitionsStamp = std::pair<core::FileIdentity, uint64_t>;
index::KeptByStamp<definitionsStamp, std::shared_ptr<const databaseStore>, 1> g_kept;
std::atomic<uint64_t> g_writes{0};  // rises after every write of the file

core::Status saveDatabaseStoreLocked(std::vector<databaseConfig>& databases) {
  if (databases.empty()) databases.push_back(defaultDatabaseConfig());
  for (databaseConfig& d : databases) normalizeDatabaseConfig(d);
  const std::filesystem::path path = databaseStorePath();
  if (auto st = core::CreateDirectories(path.parent_path(), 0755); !st) return st;
  if (auto st = setAsideOlderFileLocked(); !st) return st;
  databaseStore store{kDatabaseSchemaVersion, databases};
  auto text = core::TryEncodeJSONIndent(ToJSON(store));
  if (!text) return core::Fail(text.error());
  auto written = core::AtomicWriteFile(path, *text, 0644);
  g_writes.fetch_add(1, std::memory_order_acq_rel);  // also after a failure: the file may be changed
  return written;
}

core::Result<databaseStore> loadDatabaseStoreLocked() {
  auto file = readStoreFile();
  if (!file) return core::Fail(file.error());
  if (file->missing) {
    databaseStore created = definitionsOf(std::move(*file));
    if (auto st = saveDatabaseStoreLocked(created.Databases); !st) return core::Fail(st.error());
    return created;
  }
  return definitionsOf(std::move(*file));
}

}  // namespace

std::filesystem::path databaseStorePath() { return filesys::DataDir() / "storage" / "databases.json"; }

namespace {

// loadDatabaseStore's definitions, shared with the later loads that find the file unchanged.
core::Result<std::shared_ptr<const databaseStore>> loadDefinitions() {
  const std::filesystem::path path = databaseStorePath();
  // Both taken before the read: a write after them shows at the next load.
  const uint64_t writes = g_writes.load(std::memory_order_acquire);
  const std::optional<core::FileIdentity> identity = core::IdentityOf(path);
  if (identity) {
    if (auto kept = g_kept.Find(path.string(), {*identity, writes})) return std::move(*kept);
  }
  auto file = readStoreFile();
  if (!file) return core::Fail(file.error());
  if (file->missing) {
    // The first write of the default store: under the lock, so that it never replaces a
    // store another request saved meanwhile.
    std::lock_guard lock(definitionsLock());
    auto created = loadDatabaseStoreLocked();
    if (!created) return core::Fail(created.error());
    return std::make_shared<const databaseStore>(std::move(*created));
  }
  auto store = std::make_shared<const databaseStore>(definitionsOf(std::move(*file)));
  if (identity) g_kept.Put(path.string(), {*identity, writes}, store);
  return store;
}

}  // namespace

core::Result<databaseStore> loadDatabaseStore() {
  auto store = loadDefinitions();
  if (!store) return core::Fail(store.error());
  return **store;
}

core::Status saveDatabaseStore(int64_t /*schema_version*/, std::vector<databaseConfig>& databases) {
  std::lock_guard lock(definitionsLock());
  return saveDatabaseStoreLocked(databases);
}

core::Status updateDatabaseStore(const std::function<core::Status(std::vector<databaseConfig>&)>& change) {
  std::lock_guard lock(definitionsLock());
  auto store = loadDatabaseStoreLocked();
  if (!store) return core::Fail(store.error());
  if (auto st = change(store->Databases); !st) return st;
  return saveDatabaseStoreLocked(store->Databases);
}

core::Result<databaseConfig> getDatabaseConfig(std::string_view id) {
  auto store = loadDefinitions();
  if (!store) return core::Fail(store.error());
  const std::string want = blank(id) ? std::string(kDefaultDatabaseID) : std::string(id);
  for (const databaseConfig& found : (*store)->Databases) {
    if (found.ID == want) {
      databaseConfig d = found;
      normalizeDatabaseConfig(d);
      return d;
    }
  }
  return core::Fail("database not found", std::string(core::kNotExist));
}

namespace {

// The parts of a definition its records are built from: what it covers and its fields.
// Names, views and their orders change no record.
bool sameRecordInputs(const databaseConfig& a, const databaseConfig& b) {
  if (core::EncodeJSON(ToJSON(a.Source)) != core::EncodeJSON(ToJSON(b.Source))) return false;
  if (a.Fields.size() != b.Fields.size()) return false;
  for (std::size_t i = 0; i < a.Fields.size(); ++i) {
    if (core::EncodeJSON(ToJSON(a.Fields[i])) != core::EncodeJSON(ToJSON(b.Fields[i]))) return false;
  }
  return true;
}

}  // namespace

core::Status saveDatabaseConfig(databaseConfig& config) {
  bool records_change = true;
  auto st = updateDatabaseStore([&](std::vector<databaseConfig>& databases) -> core::Status {
    normalizeDatabaseConfig(config);
    auto it = std::find_if(databases.begin(), databases.end(),
                           [&](const databaseConfig& d) { return d.ID == config.ID; });
    if (it != databases.end()) {
      records_change = !sameRecordInputs(*it, config);
      *it = config;
    } else {
      databases.push_back(config);
    }
    return {};
  });
  if (!st) return st;
  // A change of what the records hold makes the cache stale; hiding a field or ordering a
  // view does not, so that it costs no rebuild of the whole database. The save stands
  // whatever the row index answers.
  if (records_change) (void)index::MarkDatabaseRowsStale(config.ID);
  return {};
}

std::vector<std::string> normalizeDeletedDatabaseFields(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    if (blank(raw)) continue;
    std::string id = sanitizeDatabaseID(raw, "field");
    if (id == "title" || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> normalizeDeletedDatabaseViews(const std::vector<std::string>& ids) {
  static constexpr std::string_view kDeletable[] = {"tasks", "relations", "board", "gallery", "list"};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    if (blank(raw)) continue;
    std::string id = sanitizeDatabaseID(raw, "view");
    if (std::find(std::begin(kDeletable), std::end(kDeletable), id) == std::end(kDeletable)) continue;
    if (!seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

void normalizeDatabaseConfig(databaseConfig& d) {
  if (blank(d.ID)) d.ID = kDefaultDatabaseID;
  d.ID = sanitizeDatabaseID(d.ID, "database");
  if (blank(d.Name)) d.Name = "笔记数据库";
  if (blank(d.Icon)) d.Icon = "▦";
  if (!d.Source.NotebookIDs || d.Source.NotebookIDs->empty()) d.Source.NotebookIDs = defaultDatabaseNotebookIDs();
  d.Source.EntityTypes = normalizeDatabaseSourceEntityTypes(d.Source.EntityTypes.value_or(std::vector<std::string>{}));
  d.DeletedFields = normalizeDeletedDatabaseFields(d.DeletedFields);
  d.DeletedViews = normalizeDeletedDatabaseViews(d.DeletedViews);
  if (d.Fields.empty()) d.Fields = defaultDatabaseFields();
  const std::unordered_set<std::string> deleted_fields(d.DeletedFields.begin(), d.DeletedFields.end());
  std::erase_if(d.Fields, [&](const databaseFieldConfig& f) {
    return f.ID == "notelinkcount" || deleted_fields.contains(f.ID);
  });
  for (databaseFieldConfig& f : d.Fields) normalizeDatabaseField(f);
  if (d.Views.empty()) d.Views = defaultDatabaseViews();
  const std::unordered_set<std::string> deleted_views(d.DeletedViews.begin(), d.DeletedViews.end());
  std::vector<databaseViewConfig> views;
  views.reserve(d.Views.size());
  for (databaseViewConfig& v : d.Views) {
    normalizeDatabaseView(v, d.Fields);
    if (!v.Type.empty() && !deleted_views.contains(v.ID)) views.push_back(std::move(v));
  }
  if (views.empty()) {
    for (databaseViewConfig& v : defaultDatabaseViews()) {
      if (deleted_views.contains(v.ID)) continue;
      normalizeDatabaseView(v, d.Fields);
      views.push_back(std::move(v));
    }
  }
  d.Views = std::move(views);
  const bool default_view_known =
      !blank(d.DefaultViewID) && std::any_of(d.Views.begin(), d.Views.end(), [&](const databaseViewConfig& v) {
        return v.ID == d.DefaultViewID;
      });
  if (!default_view_known) d.DefaultViewID = d.Views.front().ID;
  if (blank(d.Description)) d.Description = "默认笔记库";
  if (d.UpdatedAt.empty()) d.UpdatedAt = databaseNow();
}

void ensureDefaultDatabaseStructure(databaseConfig& d) {
  if (d.ID != kDefaultDatabaseID) return;
  const std::unordered_set<std::string> deleted_fields(d.DeletedFields.begin(), d.DeletedFields.end());
  std::unordered_set<std::string> have_fields;
  for (const databaseFieldConfig& f : d.Fields) have_fields.insert(f.ID);
  for (databaseFieldConfig& f : defaultDatabaseFields()) {
    if (!have_fields.contains(f.ID) && !deleted_fields.contains(f.ID)) d.Fields.push_back(std::move(f));
  }

  const std::unordered_set<std::string> deleted_views(d.DeletedViews.begin(), d.DeletedViews.end());
  const std::vector<databaseViewConfig> defaults = defaultDatabaseViews();
  auto own = [&](std::string_view id) {
    return std::find_if(d.Views.begin(), d.Views.end(), [&](const databaseViewConfig& v) { return v.ID == id; });
  };
  const bool missing = std::any_of(defaults.begin(), defaults.end(), [&](const databaseViewConfig& v) {
    return !deleted_views.contains(v.ID) && own(v.ID) == d.Views.end();
  });
  if (!missing) return;
  std::vector<databaseViewConfig> views;
  std::unordered_set<std::string> default_ids;
  for (const databaseViewConfig& v : defaults) {
    default_ids.insert(v.ID);
    if (deleted_views.contains(v.ID)) continue;
    auto it = own(v.ID);
    views.push_back(it != d.Views.end() ? *it : v);
  }
  for (databaseViewConfig& v : d.Views) {
    if (!default_ids.contains(v.ID)) views.push_back(std::move(v));
  }
  d.Views = std::move(views);
}

std::string normalizeEntityType(std::string_view type) {
  std::string t = core::TrimLower(type);
  if (t == "note" || t == "document") return "note";
  if (t == "pdf" || t == "pdfstate" || t == "pdf_state") return "pdf";
  if (t == "calendarevent" || t == "calendar_event") return "calendarEvent";
  return t;
}

std::vector<std::string> normalizeDatabaseSourceEntityTypes(const std::vector<std::string>& types) {
  static constexpr std::string_view kKnown[] = {"note", "pdf", "card", "audio", "mindmap", "annotation",
                                                "calendarEvent"};
  std::vector<std::string> out;
  for (const std::string& raw : types) {
    std::string t = normalizeEntityType(raw);
    if (std::find(std::begin(kKnown), std::end(kKnown), t) == std::end(kKnown)) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  if (out.empty()) out = {"note", "pdf"};
  return out;
}

bool databaseSourceIncludesEntityType(std::string_view entity_type, const databaseConfig& config) {
  const std::string want = normalizeEntityType(entity_type);
  const std::vector<std::string> types =
      normalizeDatabaseSourceEntityTypes(config.Source.EntityTypes.value_or(std::vector<std::string>{}));
  return std::find(types.begin(), types.end(), want) != types.end();
}

std::set<std::string> databaseAllowedNotebookSet(const databaseConfig& config) {
  std::set<std::string> out;
  for (const std::string& id : config.Source.NotebookIDs.value_or(std::vector<std::string>{})) {
    if (!blank(id)) out.insert(id);
  }
  return out;
}

}  // namespace tarnwick::database
