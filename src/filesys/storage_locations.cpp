/*
 * Turns directory texts into cleaned absolute paths, reads and writes them as a small JSON file,
 * and compares them with the directories the process runs on. Reading and writing both pass the
 * note directory through ResolveStorageNoteDirectory, which scores known files and folders to
 * choose between a folder and its "data" subfolder. CurrentStorageLocationState takes each
 * location from the first source that has one: the file, then the environment, then a fallback
 * drawn from the directories in use. Nothing is cached here, so each call reads the file and the
 * environment again.
 */
#include "filesys/storage_locations.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/unicode.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Lexical clean without a trailing separator (except for the root itself).
std::string cleanPath(const fs::path& p) {
  // Normalising keeps a final slash, so "/a/./b/" becomes "/a/b/" and the loop below cuts it to
  // "/a/b". RestartRequired compares these texts directly, so one folder must not have two
  // spellings.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// stat follows links, so a link to a marker file counts as the file; a folder of that name does
// not.
bool isRegularOrOther(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool hasEntries(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  // A folder that is missing or cannot be opened counts as empty.
  return !ec && it != fs::directory_iterator();
}

// An unset variable and a blank one both give an empty text, so callers have a single case to
// test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(core::TrimSpace(v)) : std::string();
}

}  // namespace

std::string normalizeStorageDirectory(std::string_view path) {
  const std::string trimmed(core::TrimSpace(path));
  if (trimmed.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(trimmed), ec);
  return cleanPath(ec ? fs::path(trimmed) : abs);
}

int workspaceDirectoryMarkerScore(std::string_view dir) {
  const std::string trimmed(core::TrimSpace(dir));
  if (trimmed.empty()) return 0;
  const fs::path d(dir);
  static const std::array<fs::path, 4> kFiles = {
      fs::path("storage") / "workspace-settings.json", fs::path("storage") / "notebooks.json",
      fs::path("indexes") / "workspace.db", fs::path("tags") / "tags.json"};
  static const std::array<fs::path, 9> kFolders = {
      fs::path("notebook-1"),       fs::path("notes"), fs::path("resources") / "pdf",
      fs::path("resources") / "ppt", fs::path("pdf"),  fs::path("pdfs"),
      fs::path("mindmaps"),         fs::path("pdf-ocr"), fs::path("cache") / "pdf"};
  // For example, storage/notebooks.json together with a filled notes folder gives 2 + 1 = 3, while
  // an empty notes folder adds nothing.
  int score = 0;
  for (const fs::path& f : kFiles) {
    if (isRegularOrOther(d / f)) score += 2;
  }
  for (const fs::path& f : kFolders) {
    if (hasEntries(d / f)) score += 1;
  }
  return score;
}

std::string ResolveStorageNoteDirectory(std::string_view path) {
  std::string dir = normalizeStorageDirectory(path);
  if (dir.empty()) return dir;
  // Any marker in the folder itself settles the choice, even if "data" would score higher. "/u/ws"
  // without markers gives "/u/ws/data" when that holds tags/tags.json (score 2); a new, empty
  // folder is returned unchanged.
  if (workspaceDirectoryMarkerScore(dir) == 0) {
    std::string data = (fs::path(dir) / "data").string();
    if (workspaceDirectoryMarkerScore(data) > 0) return data;
  }
  return dir;
}

std::string StorageLocationConfigPath() { return envTrimmed("TARNWICK_STORAGE_CONFIG_FILE"); }

StorageLocationConfig ReadStorageLocationConfig() {
  const std::string path = StorageLocationConfigPath();
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = core::ParseJSON(ss.str());
  if (!parsed || !parsed->is_object()) return {};
  StorageLocationConfig cfg;
  for (auto [key, out] : {std::pair{"noteDirectory", &cfg.NoteDirectory},
                          std::pair{"backupDirectory", &cfg.BackupDirectory}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    // One field of the wrong type discards both, so callers do not get half of a damaged file.
    if (!it->is_string()) return {};
    *out = it->get<std::string>();
  }
  // Resolved on reading as well as on writing, so the result follows what the folders hold now.
  return {ResolveStorageNoteDirectory(cfg.NoteDirectory),
          normalizeStorageDirectory(cfg.BackupDirectory)};
}

}  // namespace tarnwick::filesys

// --- Writing the storage-location file and the state the settings page shows ---------

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

// Returns the values as stored, which can differ from the arguments after resolving. The
// directories this process runs on do not change; the difference shows up as RestartRequired in
// the state.
core::Result<StorageLocationConfig> WriteStorageLocationConfig(std::string_view note_directory,
                                                               std::string_view backup_directory) {
  StorageLocationConfig cfg{ResolveStorageNoteDirectory(note_directory),
                            normalizeStorageDirectory(backup_directory)};
  const std::string path = StorageLocationConfigPath();
  // Without a file named by the shell the locations belong to the environment.
  if (path.empty()) return core::Fail("permission denied", std::string(kPermissionDenied));
  if (auto st = MakeDirs(fs::path(path).parent_path(), 0755); !st) return std::unexpected(st.error());
  core::OrderedJson j = core::OrderedJson::object();
  j["noteDirectory"] = cfg.NoteDirectory;
  j["backupDirectory"] = cfg.BackupDirectory;
  if (auto st = core::AtomicWriteJSON(path, j, 0644); !st) return std::unexpected(st.error());
  return cfg;
}

StorageLocationState CurrentStorageLocationState() {
  const StorageLocationConfig file = ReadStorageLocationConfig();
  const std::string envData = envTrimmed("TARNWICK_DATA_DIR");

  StorageLocationState s;
  // Cleaned the same way as the configured values, so that the comparison below can be made on
  // plain text.
  s.RunningNoteDirectory = normalizeStorageDirectory(DataDir().string());
  s.RunningBackupDirectory = normalizeStorageDirectory(WorkspaceBackupDir());

  s.NoteDirectory = file.NoteDirectory;
  if (s.NoteDirectory.empty()) s.NoteDirectory = ResolveStorageNoteDirectory(envData);
  if (s.NoteDirectory.empty()) s.NoteDirectory = s.RunningNoteDirectory;

  // Stays empty when neither the file nor the environment names a backup folder; the folder that
  // then applies goes into EffectiveBackupDirectory.
  s.BackupDirectory = file.BackupDirectory;
  if (s.BackupDirectory.empty()) s.BackupDirectory = normalizeStorageDirectory(envTrimmed("TARNWICK_BACKUP_DIR"));

  s.EffectiveBackupDirectory = s.BackupDirectory;
  // The default follows the configured note directory: "/u/notes" gives
  // "/u/notes/storage/backups".
  if (s.EffectiveBackupDirectory.empty() && !s.NoteDirectory.empty()) {
    s.EffectiveBackupDirectory = cleanPath(fs::path(s.NoteDirectory) / "storage" / "backups");
  }
  if (s.EffectiveBackupDirectory.empty()) s.EffectiveBackupDirectory = s.RunningBackupDirectory;

  // Compares spelling, not identity, so a link and the folder it points to count as different.
  s.RestartRequired = !(s.NoteDirectory == s.RunningNoteDirectory &&
                        s.EffectiveBackupDirectory == s.RunningBackupDirectory);
  const bool fileNamed = !StorageLocationConfigPath().empty();
  // Goes by whether a file is named, not by which source supplied the value. The backup variable
  // on its own does not set it.
  s.ConfiguredByEnv = !fileNamed && !envData.empty();
  s.Writable = fileNamed;
  return s;
}

core::OrderedJson StorageLocationStateToJSON(const StorageLocationState& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["noteDirectory"] = s.NoteDirectory;
  j["backupDirectory"] = s.BackupDirectory;
  j["effectiveBackupDirectory"] = s.EffectiveBackupDirectory;
  j["runningNoteDirectory"] = s.RunningNoteDirectory;
  j["runningBackupDirectory"] = s.RunningBackupDirectory;
  j["restartRequired"] = s.RestartRequired;
  j["configuredByEnv"] = s.ConfiguredByEnv;
  j["writable"] = s.Writable;
  return j;
}

}  // namespace tarnwick::filesys
