/*
 * Derives each trash path from the data directory at the time of the call, so nothing is cached
 * between calls. The functions that take an id pass it through trashPathID first, which keeps
 * separators in an id from adding folders.
 */
#include "trash/paths.h"

#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/resource_files.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

// For example " a/b/ " is trimmed to "a/b/", loses its trailing slash and is cut after the last
// separator, giving "b". Trailing separators must go first, or the cut would leave an empty name.
std::string trashPathID(std::string_view id) {
  std::string_view s = core::TrimSpace(id);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  if (auto pos = s.find_last_of("/\\"); pos != std::string_view::npos) s = s.substr(pos + 1);
  // Nothing left (a blank id, or separators only) names the folder itself, as "." does.
  return s.empty() ? std::string(".") : std::string(s);
}

fs::path TrashDir() { return filesys::DataDir() / "trash"; }
fs::path TrashFilePath() { return TrashDir() / "trash.json"; }
fs::path TrashIndexPath() { return TrashDir() / "index.json"; }
fs::path TrashEntriesDir() { return TrashDir() / "entries"; }
fs::path TrashEntryPath(std::string_view id) { return TrashEntriesDir() / (trashPathID(id) + ".json"); }
fs::path TrashResourceDir() { return TrashDir() / "files"; }
fs::path TrashEntryResourceDir(std::string_view id) { return TrashResourceDir() / trashPathID(id); }
fs::path TrashResourcePath(std::string_view id, std::string_view file_name) {
  return TrashEntryResourceDir(id) / filesys::sanitizeResourceName(file_name);
}
fs::path TrashOpsDir() { return TrashDir() / "ops"; }
fs::path TrashOperationPath(std::string_view op_id) { return TrashOpsDir() / (trashPathID(op_id) + ".json"); }
fs::path TrashQuarantineDir() { return TrashDir() / "quarantine"; }

}  // namespace tarnwick::trash
