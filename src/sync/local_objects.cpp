/*
 * Turns the workspace into a list of files to upload, and downloaded files back into package data.
 * Outward, records are collected, the file policy is applied, and each record is written as JSON
 * into a temporary folder, while assets, resource files and history files are listed where they
 * lie. Inward, the manifest's objects are matched by path with the downloaded files and decoded;
 * the result can be packed into a temporary zip, and history files go straight into the data
 * directory. workspaceSyncCleanup values own the temporary paths, so a result must stay alive
 * while its paths are read.
 */
#include "sync/local_objects.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "core/path.h"
#include "core/unicode.h"
#include "database/records.h"
#include "filesys/data_dir.h"
#include "filesys/resource_files.h"
#include "package/hashes.h"
#include "package/package_files.h"
#include "package/workspace_package.h"
#include "sync/checks.h"
#include "sync/keys.h"
#include "sync/remote_store.h"
#include "sync/strategy.h"

namespace tarnwick::sync {

namespace fs = std::filesystem;

namespace {

// The single records and the folders of the listed ones, by entity kind.
struct EntityPlace {
  std::string_view kind;
  std::string_view folder;
  std::string_view single_id;  // empty for listed kinds
};
// Kinds with a fixed id hold one record per workspace; workspaceSyncEntityPath then ignores the id
// it is given. A kind absent from this table has no entity path.
constexpr EntityPlace kEntityPlaces[] = {
    {package::kKindDocument, "data/documents", ""},
    {package::kKindNotebook, "data/notebooks", ""},
    {package::kKindTag, "data/tags", ""},
    {package::kKindSettings, "data/settings", package::kSettingsID},
    {package::kKindDatabases, "data/databases", package::kDatabasesID},
    {package::kKindCalendar, "data/calendar", package::kCalendarID},
    {package::kKindCardDeck, "data/card-decks", ""},
    {package::kKindResource, "data/resources", ""},
};

core::Error fileError(std::string_view what, const fs::path& p, int err) {
  return core::SystemError(std::string(what) + " " + p.string(), err);
}

// Writes the bytes as a new file (mode 0644) below the build folder, its folders made.
core::Status writeObjectFile(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return core::Fail(core::SystemError("create " + file.parent_path().string(), ec.value()));
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the bytes
  // cannot land in the link's target.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return core::Fail(fileError("create", file, errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered: if 4 of 10 are accepted, the next round starts at
  // offset 4. An interrupted call is repeated from the same offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(fileError("write", file, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was held back until now, so its result counts as part of
  // writing the file.
  if (::close(fd) != 0) return core::Fail(fileError("close", file, errno));
  return {};
}

core::Result<fs::path> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return core::Fail(core::SystemError("temporary folder", ec.value()));
  // mkdtemp replaces the six X in place, so the pattern must be a writable string, and afterwards
  // it holds the name of the folder made.
  std::string pattern = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::Fail(core::SystemError("create " + pattern, errno));
  return fs::path(pattern);
}

// Gathers the upload list: Entity writes a record below `dir_` and lists the new file, File lists
// an existing file without copying it. The first failed call should end the build, since its
// object is not in the list.
class ObjectBuilder {
 public:
  ObjectBuilder(const workspaceSyncSwitches& switches, workspaceSyncSkippedLarge* skipped, fs::path dir)
      : switches_(switches), skipped_(skipped), dir_(std::move(dir)) {}

  // Hash and size are taken from the very text written to disk, so any change to the JSON
  // encoding, even its indentation, gives the record a new hash.
  core::Status Entity(std::string_view kind, std::string_view id, const package::workspacePackageRecord& record) {
    workspaceSyncObject o;
    o.Path = workspaceSyncEntityPath(kind, id);
    o.Kind = std::string(kind);
    o.ID = std::string(id);
    o.Hash = "pending";  // checked before anything is written
    // The path is built from the record's id, so the object is validated before that path is
    // joined to the build folder and used for writing.
    if (auto st = validateWorkspaceSyncObject(o); !st) return st;
    auto text = core::TryEncodeJSONIndent(package::ToJSON(record));
    if (!text) return core::Fail(text.error());
    const fs::path file = dir_ / o.Path;
    if (auto st = writeObjectFile(file, *text); !st) return st;
    o.Hash = core::SHA256Hex(*text);
    o.Size = static_cast<int64_t>(text->size());
    o.ContentType = std::string(kJSONContentType);
    objects_.push_back({std::move(o), file});
    return {};
  }

  // Success does not mean the file was listed: one that is gone, is a folder or exceeds the size
  // limit is left out and the build goes on. Other stat errors and hashing errors fail the build.
  core::Status File(std::string path, std::string_view kind, std::string id, const fs::path& local) {
    workspaceSyncObject o;
    o.Path = std::move(path);
    o.Kind = std::string(kind);
    o.ID = std::move(id);
    // A placeholder that lets the object be validated before the file is read; the real hash
    // replaces it below.
    o.Hash = "pending";
    if (auto st = validateWorkspaceSyncObject(o); !st) return st;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};  // gone meanwhile: nothing to send
      return core::Fail(fileError("stat", local, errno));
    }
    if (S_ISDIR(st.st_mode)) return {};
    // A limit of 0 means none, and a file of exactly the limit still travels. Skipped files are
    // counted only when the caller passed a counter.
    if (switches_.SizeLimit > 0 && st.st_size > switches_.SizeLimit) {
      if (skipped_ != nullptr) {
        ++skipped_->Files;
        skipped_->Bytes += st.st_size;
      }
      return {};
    }
    auto hash = package::hashFile(local);
    if (!hash) return core::Fail(hash.error());
    o.Hash = std::move(*hash);
    o.Size = st.st_size;
    o.ContentType = workspaceSyncContentType(o.Path);
    objects_.push_back({std::move(o), local});
    return {};
  }

  // Callable only on an expiring builder, because it moves the list out and leaves nothing useful
  // behind.
  std::vector<workspaceSyncLocalObject> Take() && { return std::move(objects_); }

 private:
  // Held by reference, so the caller's switches must outlive the builder.
  const workspaceSyncSwitches& switches_;
  workspaceSyncSkippedLarge* skipped_;
  fs::path dir_;
  std::vector<workspaceSyncLocalObject> objects_;
};

// Goes through the records kind by kind and stops at the first error. The order here does not
// reach the result, which is sorted by path afterwards.
core::Status buildInto(ObjectBuilder& b, const workspaceSyncSwitches& switches,
                       const package::workspacePackageData& data) {
  using package::workspacePackageRecord;
  for (const auto& d : data.Documents) {
    if (auto st = b.Entity(package::kKindDocument, d.ID, workspacePackageRecord(&d)); !st) return st;
  }
  for (const auto& n : data.Notebooks) {
    if (auto st = b.Entity(package::kKindNotebook, n.ID, workspacePackageRecord(&n)); !st) return st;
  }
  for (const auto& t : data.Tags) {
    if (auto st = b.Entity(package::kKindTag, t.ID, workspacePackageRecord(&t)); !st) return st;
  }
  if (auto st = b.Entity(package::kKindSettings, package::kSettingsID, workspacePackageRecord(&data.Settings)); !st) {
    return st;
  }
  if (auto st = b.Entity(package::kKindDatabases, package::kDatabasesID, workspacePackageRecord(&data.Databases));
      !st) {
    return st;
  }
  if (auto st = b.Entity(package::kKindCalendar, package::kCalendarID, workspacePackageRecord(&data.Calendar)); !st) {
    return st;
  }
  for (const auto& deck : data.CardDeckStores) {
    if (auto st = b.Entity(package::kKindCardDeck, deck.Deck.ID, workspacePackageRecord(&deck)); !st) return st;
  }
  for (const auto& r : data.Resources) {
    // The record is listed even when its file is not, so a resource whose file was held back by
    // the policy is still known on the other side.
    if (auto st = b.Entity(package::kKindResource, r.Resource.ID, workspacePackageRecord(&r)); !st) return st;
    auto file = data.ResourceFiles.find(r.Resource.ID);
    if (file == data.ResourceFiles.end() || file->second.empty()) continue;
    // The two paths differ in role: the map's value names the object in the sync tree, while the
    // local file is found from the resource's kind and file name.
    if (auto st = b.File(file->second, "resourceFile", r.Resource.ID,
                         filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName));
        !st) {
      return st;
    }
  }
  const fs::path root = filesys::DataDir();
  // Asset paths are relative to the data directory and serve as both object path and id.
  for (const std::string& asset : data.Assets) {
    if (auto st = b.File(asset, "asset", asset, root / asset); !st) return st;
  }
  // The data directory is walked only when history is switched on.
  if (switches.HistoryFiles) {
    for (const std::string& p : collectWorkspaceSyncHistoryPaths(root)) {
      if (auto st = b.File(p, "historyFile", p, root / p); !st) return st;
    }
  }
  return {};
}

// The package decoders take lists, so the single record is wrapped in a one-element array and the
// decoded items are appended to `into`.
template <class T, class F>
core::Status decodeOne(const core::Json& j, std::vector<T>& into, F decode_list) {
  auto list = decode_list(core::Json::array({j}));
  if (!list) return core::Fail(list.error());
  for (T& v : *list) into.push_back(std::move(v));
  return {};
}

// The sort is stable: records with equal ids keep the order in which they were decoded.
template <class T>
void sortByID(std::vector<T>& v, auto id) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
}

}  // namespace

// --- temporary things -----------------------------------------------------------------

workspaceSyncCleanup& workspaceSyncCleanup::operator=(workspaceSyncCleanup&& o) noexcept {
  // The path already owned is removed before the new one is taken over, or it would be left on
  // disk. The source is cleared because a moved-from path need not be empty, and two owners would
  // then remove the same path. Self-assignment must skip all this, since Run would delete the path
  // being kept.
  if (this != &o) {
    Run();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

// Removes a file or a whole folder tree. Clearing the path makes a second call do nothing; a
// removal error is dropped, as there is no way to report it from here.
void workspaceSyncCleanup::Run() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

// --- the local side --------------------------------------------------------------------

std::string workspaceSyncEntityPath(std::string_view kind, std::string_view id) {
  for (const EntityPlace& p : kEntityPlaces) {
    if (p.kind != kind) continue;
    // A document with id "d1" gives "data/documents/d1.json"; a kind with a fixed id uses that id
    // as the file name.
    return std::string(p.folder) + "/" + std::string(p.single_id.empty() ? id : p.single_id) + ".json";
  }
  // An unknown kind gives an empty path, so callers must not take the result for a usable name
  // unchecked.
  return {};
}

// Unset options mean resource files on and history off. The limit is clamped before it is
// multiplied: 5 MB becomes 5242880 bytes, and a negative setting becomes 0, which means no limit.
workspaceSyncSwitches workspaceSyncSwitchesFromSettings(const filesys::SyncSettings& s) {
  workspaceSyncSwitches w;
  w.ResourceFiles = s.UploadResourceFiles.value_or(true);
  w.HistoryFiles = s.UploadHistory.value_or(false);
  w.SizeLimit = std::clamp<int64_t>(s.MaxUploadFileSizeMb, 0, kMaxSyncUploadFileSizeMb) * 1048576;
  return w;
}

// Decides which resource files travel. A file left out is removed from the map and its record
// loses the included mark and the hash together, so that the two never disagree. Files dropped by
// the switch are not counted; the returned counts cover only those over the limit.
workspaceSyncSkippedLarge applyWorkspaceSyncResourceFilePolicy(package::workspacePackageData& data,
                                                               bool resource_files, bool /*history_files*/,
                                                               int64_t size_limit) {
  workspaceSyncSkippedLarge skipped;
  if (!resource_files) {
    for (auto& r : data.Resources) {
      r.FileIncluded = false;
      r.FileHash.clear();
    }
    data.ResourceFiles.clear();
    return skipped;
  }
  if (size_limit <= 0) return skipped;
  for (auto& r : data.Resources) {
    auto it = data.ResourceFiles.find(r.Resource.ID);
    if (it == data.ResourceFiles.end() || it->second.empty()) continue;
    struct stat st {};
    const fs::path file = filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName);
    // A file that cannot be examined keeps its entry: the build then says why.
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= size_limit) continue;
    // The loop runs over Resources, not over this map, so erasing here does not disturb it. With
    // the entry gone the later build does not visit the file, and it is counted once.
    data.ResourceFiles.erase(it);
    r.FileIncluded = false;
    r.FileHash.clear();
    ++skipped.Files;
    skipped.Bytes += st.st_size;
  }
  return skipped;
}

// The order matters: records and assets are collected first, then the run status is cleared and
// the file policy applied, and only then is the manifest built, so that it describes what will
// really be sent. Validation comes last and sees the finished data.
core::Result<preparedWorkspaceSyncPackage> prepareWorkspaceSyncPackageData(const core::Context& ctx,
                                                                           const filesys::SyncSettings& settings) {
  preparedWorkspaceSyncPackage p;
  p.Switches = workspaceSyncSwitchesFromSettings(settings);
  auto source_id = package::ensureWorkspacePackageID();
  if (!source_id) return core::Fail(source_id.error());
  // The collection's own manifest would be built twice: once here is enough, after the
  // policy has decided which files travel.
  if (auto st = package::collectWorkspacePackageRecords(ctx, p.Switches.ResourceFiles, p.Data); !st) {
    return core::Fail(st.error());
  }
  p.Data.Assets = package::collectWorkspacePackageAssetPaths();
  // The status of the last run changes with every run; it must not make the settings
  // look edited to the other devices.
  filesys::SyncSettings& s = p.Data.Settings.Sync;
  s.LastAttemptAt.clear();
  s.LastStatus.clear();
  s.LastError.clear();
  s.LastRemoteAt.clear();
  s.LastPackageSize = 0;
  p.SkippedLarge = applyWorkspaceSyncResourceFilePolicy(p.Data, p.Switches.ResourceFiles, p.Switches.HistoryFiles,
                                                        p.Switches.SizeLimit);
  package::buildWorkspacePackageManifest(*source_id, p.Switches.ResourceFiles, p.Data);
  if (auto st = package::validateWorkspacePackageData(p.Data); !st) return core::Fail(st.error());
  return p;
}

// Needs data that prepareWorkspaceSyncPackageData has already been through. The record files live
// in the temporary folder owned by the result's Cleanup, so the Objects are readable only as long
// as that Cleanup is kept.
core::Result<workspaceSyncLocalObjects> buildWorkspaceSyncLocalObjects(const workspaceSyncSwitches& switches,
                                                                       workspaceSyncSkippedLarge* skipped,
                                                                       const package::workspacePackageData& data) {
  auto dir = makeTempDir("vzq-workspace-sync-upload-");
  if (!dir) return core::Fail(dir.error());
  workspaceSyncLocalObjects out;
  // Taken over right after the folder is made, so each later return, including the failing ones,
  // leaves its removal to the Cleanup.
  out.Cleanup = workspaceSyncCleanup(*dir);
  ObjectBuilder b(switches, skipped, *dir);
  if (auto st = buildInto(b, switches, data); !st) return core::Fail(st.error());  // Cleanup removes the folder
  out.Objects = std::move(b).Take();
  // Sorting by path makes the list independent of the order in which records were collected.
  std::sort(out.Objects.begin(), out.Objects.end(),
            [](const workspaceSyncLocalObject& a, const workspaceSyncLocalObject& b) {
              return a.Object.Path < b.Object.Path;
            });
  return out;
}

// Reports no error: if preparing or building fails, the map is simply empty, which a caller cannot
// tell from a workspace without objects. Resource files follow `settings`, through the
// preparation, while history and the size limit in the build follow `switches`.
workspaceSyncLocalObjectMap collectWorkspaceSyncLocalObjectMap(const core::Context& ctx,
                                                               const workspaceSyncSwitches& switches,
                                                               const filesys::SyncSettings& settings) {
  workspaceSyncLocalObjectMap out;
  auto prepared = prepareWorkspaceSyncPackageData(ctx, settings);
  if (!prepared) return out;
  auto built = buildWorkspaceSyncLocalObjects(switches, nullptr, prepared->Data);
  if (!built) return out;
  for (workspaceSyncLocalObject& o : built->Objects) {
    // The path is copied out first because the object that holds it is moved into the map by the
    // next statement.
    std::string path = o.Object.Path;
    out.ByPath.insert_or_assign(std::move(path), std::move(o));
  }
  // Without this move the folder would be removed when `built` goes out of scope, and the record
  // files in the map would point to nothing.
  out.Cleanup = std::move(built->Cleanup);
  return out;
}

core::Result<workspaceSyncLocalSnapshot> workspaceSyncLocalView::Snapshot() const {
  workspaceSyncLocalSnapshot snap;
  auto prepared = prepareWorkspaceSyncPackageData(ctx_, settings_);
  if (!prepared) return core::Fail(prepared.error());
  snap.Prepared = std::move(*prepared);
  // The build adds to the counter the policy started, so one total covers large resource files as
  // well as large assets and history files.
  auto built = buildWorkspaceSyncLocalObjects(switches_, &snap.Prepared.SkippedLarge, snap.Prepared.Data);
  if (!built) return core::Fail(built.error());
  snap.Objects = std::move(*built);
  return snap;
}

// --- the way back ----------------------------------------------------------------------

core::Result<workspaceSyncManifestPackage> workspacePackageDataFromSyncManifestWithPolicy(
    const workspaceSyncFileMap& files, bool resource_files, bool history_files, const workspaceSyncManifest& manifest) {
  // Rebuilds package data from a manifest and its downloaded files. The header and entity list are
  // copied from the manifest, then each object is sorted by kind: records are read and decoded,
  // while assets, resource files and history files contribute only their paths, and their bytes
  // stay in `files`.
  workspaceSyncManifestPackage out;
  package::workspacePackageData& data = out.Data;
  package::workspacePackageManifest& m = data.Manifest;
  m.Format = std::string(package::kPackageFormat);
  m.Version = package::kPackageVersion;
  m.SourceWorkspaceID = manifest.SourceWorkspaceID;
  const std::string_view created = core::TrimSpace(manifest.CreatedAt);
  // A manifest with a blank creation time falls back to its upload time.
  m.CreatedAt = std::string(created.empty() ? core::TrimSpace(manifest.UploadedAt) : created);
  m.IncludePDF = manifest.IncludePdf;
  for (const workspaceSyncEntity& e : manifest.Entities) {
    m.Entities.push_back({e.Key, e.Kind, e.ID, e.Hash, e.SyncHash});
  }
  m.Counts = manifest.Counts;

  for (const workspaceSyncObject& o : manifest.Objects) {
    auto file = files.find(o.Path);
    if (file == files.end()) {
      // A missing file is accepted only for a kind the caller chose not to fetch. Any other gap
      // stops the import, which would otherwise work from an incomplete workspace.
      if ((o.Kind == "historyFile" && !history_files) || (o.Kind == "resourceFile" && !resource_files)) continue;
      return core::Fail("同步文件未下载：" + o.Path);
    }
    if (o.Kind == "asset") {
      data.Assets.push_back(o.Path);
      continue;
    }
    if (o.Kind == "resourceFile") {
      // Keyed by resource id, with the object's path as the value: the same shape the upload side
      // reads.
      data.ResourceFiles[o.ID] = o.Path;
      continue;
    }
    if (o.Kind == "historyFile") {
      // Returned beside the package data, not within it; restoreWorkspaceSyncHistoryFiles takes
      // such a list.
      out.HistoryPaths.push_back(o.Path);
      continue;
    }
    // Accepted but not imported. The check for a missing file comes earlier, so an object of this
    // kind must still have been downloaded.
    if (o.Kind == package::kKindLegacyNoteMindmaps) continue;
    // This list and the decoding chain below must change together: the chain's last branch takes
    // whatever is left to be the calendar.
    const bool known = o.Kind == package::kKindDocument || o.Kind == package::kKindNotebook ||
                       o.Kind == package::kKindTag || o.Kind == package::kKindSettings ||
                       o.Kind == package::kKindDatabases || o.Kind == package::kKindCalendar ||
                       o.Kind == package::kKindCardDeck || o.Kind == package::kKindResource;
    if (!known) return core::Fail("不支持的同步文件类型：" + o.Kind);
    auto json = readWorkspaceSyncJSONFile(file->second);
    if (!json) return core::Fail(json.error());
    core::Status st;
    if (o.Kind == package::kKindDocument) {
      st = decodeOne(*json, data.Documents, package::DocumentsFromJSON);
    } else if (o.Kind == package::kKindNotebook) {
      st = decodeOne(*json, data.Notebooks, package::NotebooksFromJSON);
    } else if (o.Kind == package::kKindTag) {
      st = decodeOne(*json, data.Tags, package::TagsFromJSON);
    } else if (o.Kind == package::kKindCardDeck) {
      st = decodeOne(*json, data.CardDeckStores, package::CardDeckStoresFromJSON);
    } else if (o.Kind == package::kKindResource) {
      st = decodeOne(*json, data.Resources, package::ResourcesFromJSON);
    } else if (o.Kind == package::kKindSettings) {
      auto s = filesys::WorkspaceSettingsFromJSON(*json);
      if (s) data.Settings = std::move(*s); else st = core::Fail(s.error());
    } else if (o.Kind == package::kKindDatabases) {
      auto s = database::StoreFromJSON(*json);
      if (s) data.Databases = std::move(*s); else st = core::Fail(s.error());
    } else {
      auto s = package::CalendarDataFromJSON(*json);
      if (s) data.Calendar = std::move(*s); else st = core::Fail(s.error());
    }
    // Adds the object's path, so the error tells which file could not be decoded.
    if (!st) return core::Fail(core::Wrap(st.error(), o.Path));
  }

  // Sorted by id so that the order of objects in the manifest does not influence the package.
  sortByID(data.Documents, [](const model::Block& d) -> const std::string& { return d.ID; });
  sortByID(data.Notebooks, [](const filesys::NotebookRecord& n) -> const std::string& { return n.ID; });
  sortByID(data.Tags, [](const filesys::Tag& t) -> const std::string& { return t.ID; });
  sortByID(data.CardDeckStores, [](const cards::CardDeckStore& d) -> const std::string& { return d.Deck.ID; });
  sortByID(data.Resources,
           [](const package::workspacePackageResourceData& r) -> const std::string& { return r.Resource.ID; });
  std::sort(data.Assets.begin(), data.Assets.end());
  std::sort(out.HistoryPaths.begin(), out.HistoryPaths.end());

  // Without resource files the records must not claim to include them, so the marks and hashes are
  // cleared and the manifest is built again from the changed data. Otherwise the header copied
  // from the remote manifest stays.
  if (!resource_files) {
    for (auto& r : data.Resources) {
      r.FileIncluded = false;
      r.FileHash.clear();
    }
    data.ResourceFiles.clear();
    package::buildWorkspacePackageManifest(m.SourceWorkspaceID, false, data);
  }
  if (auto st = package::validateWorkspacePackageData(data); !st) return core::Fail(st.error());
  return out;
}

// Assets and resource files are both found through `files`: the package asks by path or entry
// name, and the lookup answers with the local file, or with an empty path when there is none.
core::Status writeWorkspaceSyncPackageZip(int fd, const workspaceSyncFileMap& files,
                                          const package::workspacePackageData& data) {
  const auto lookup = [&](std::string_view path) -> fs::path {
    auto it = files.find(std::string(path));
    return it == files.end() ? fs::path() : it->second;
  };
  const package::workspacePackageFileSources sources{
      .Asset = lookup,
      .Resource = [&](const package::workspacePackageResourceData&, std::string_view entry) { return lookup(entry); },
  };
  return package::writeWorkspacePackageZip(fd, data.Manifest.IncludePDF, data, sources);
}

core::Result<workspaceSyncTempFile> writeWorkspaceSyncPackageZipTemp(const workspaceSyncFileMap& files,
                                                                     const package::workspacePackageData& data) {
  auto file = package::TempFile::Create("vzq-workspace-sync-import-", ".zip");
  if (!file) return core::Fail(file.error());
  if (auto st = writeWorkspaceSyncPackageZip(file->fd(), files, data); !st) return core::Fail(st.error());
  // Closed before the path is handed out, so a late write error fails here and not while the zip
  // is being read.
  if (auto st = file->Close(); !st) return core::Fail(st.error());
  workspaceSyncTempFile out;
  // From here on the result's Cleanup is responsible for removing the zip, so it must live until
  // the import has finished.
  out.Path = file->Release();
  out.Cleanup = workspaceSyncCleanup(out.Path);
  return out;
}

// Writes the listed history files into the data directory one by one. Each path is checked just
// before its use, so an error stops the loop while files already restored stay in place.
core::Status restoreWorkspaceSyncHistoryFiles(const std::vector<std::string>& paths, const workspaceSyncFileMap& files) {
  const fs::path root = filesys::DataDir();
  for (const std::string& path : paths) {
    if (!isWorkspaceSyncHistoryPath(path)) return core::Fail("invalid history sync path: " + path);
    auto file = files.find(path);
    if (file == files.end()) return core::Fail("history sync file missing: " + path);
    std::error_code ec;
    const auto size = fs::file_size(file->second, ec);
    if (ec) return core::Fail(core::SystemError("stat " + file->second.string(), ec.value()));
    // Checked from the file's size first, so that an oversized file is never read into memory. The
    // second check below measures the bytes really read, in case the file grew in between.
    if (size > static_cast<uintmax_t>(kMaxSyncHistoryFileBytes)) {
      return core::Fail("history sync file too large: " + path);
    }
    std::ifstream in(file->second, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return core::Fail("read " + file->second.string() + ": read failed");
    if (bytes.size() > static_cast<std::size_t>(kMaxSyncHistoryFileBytes)) {
      return core::Fail("history sync file too large: " + path);
    }
    // The history check judged the normalised form, so the target must use it too:
    // "history\a.patch.json" lands at "history/a.patch.json".
    const fs::path target = root / NormalizeSyncPath(path);
    // A second barrier after the name check, this time on the joined path, before anything is
    // written.
    if (!core::IsWithin(root, target)) return core::Fail("invalid history sync path: " + path);
    if (auto st = core::AtomicWriteFile(target, bytes, 0644); !st) return st;
  }
  return {};
}

core::Result<workspaceSyncTempFile> writeWorkspaceSyncJSONTemp(std::string_view label, const core::OrderedJson& value) {
  auto text = core::TryEncodeJSONIndent(value);
  if (!text) return core::Fail(text.error());
  auto file = package::TempFile::Create("vzq-workspace-sync-" + std::string(label) + "-", ".json");
  if (!file) return core::Fail(file.error());
  // `rest` is the part not written yet; it shrinks by what each write accepted, and an interrupted
  // write is tried again with the same bytes.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(file->fd(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fileError("write", file->path(), errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto st = file->Close(); !st) return core::Fail(st.error());
  workspaceSyncTempFile out;
  out.Path = file->Release();
  out.Cleanup = workspaceSyncCleanup(out.Path);
  return out;
}

// Settles the conflicts in an import report before it is carried out. keep-both leaves the report
// untouched; keep-local turns each conflict into a skip, and the remaining case turns it into an
// update. Items with another status are not changed.
void applyWorkspaceSyncConflictMode(package::workspacePackageImportReport& report, std::string_view mode) {
  const std::string m = normalizeWorkspaceSyncConflictMode(mode);
  if (m == "keep-both") return;
  const bool local = m == "keep-local";
  for (auto& item : report.Items) {
    if (item.Status != package::kStatusConflict) continue;
    item.Status = std::string(local ? package::kStatusSkip : package::kStatusUpdate);
    item.Reason = local ? "keep_local_conflict" : "keep_remote_conflict";
  }
  // Counted afresh because statuses have moved: with two conflicts and one skip, keep-local ends
  // with three skips and no entry for conflicts.
  report.Counts.clear();
  for (const auto& item : report.Items) ++report.Counts[item.Status];
}

}  // namespace tarnwick::sync
