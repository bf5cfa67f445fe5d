/*
 * Deletes the files that the old note mind maps left behind, and carries card note documents
 * between JSON, memory and the document store. The cleanup gathers errors through keepFirst, so
 * one stubborn path does not stop the others. The snapshot functions form a pair: what ToJSON
 * leaves out, FromJSON reads back as empty. Restoring takes such snapshots and writes their
 * documents one by one, stopping at the first error.
 */
#include "filesys/note_mindmaps.h"

#include <optional>

#include "core/path.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// Removes a file or a folder with everything in it; a missing path is no failure.
core::Status removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(core::FileError("remove", p, ec.value()));
  }
  return {};
}

// Records a failure only while none is held, so later errors are dropped and the caller can run
// all its steps before reporting.
void keepFirst(std::optional<core::Error>& first, const core::Status& st) {
  if (!st && !first) first = st.error();
}

// The entries of the backup folder named like "note-mindmaps-*.json".
core::Result<std::vector<fs::path>> legacyBackups(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return core::Fail(core::FileError("list", dir, ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::FileError("list", dir, ec.value()));
    const std::string name = it->path().filename().string();
    constexpr std::string_view kPrefix = "note-mindmaps-", kSuffix = ".json";
    // The shortest match is "note-mindmaps-.json": 14 characters of prefix plus 5 of suffix make
    // 19. The entry's type is not checked, so a folder with such a name is collected too.
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace

core::Status CleanupLegacyNoteMindmaps() {
  std::optional<core::Error> first;
  const fs::path data = DataDir();

  keepFirst(first, removeAll(data / "storage" / "note-mindmaps.json"));
  keepFirst(first, removeAll(data / "mindmaps"));

  // The list is complete before the first removal, so the folder is not changed while it is being
  // iterated.
  if (auto backups = legacyBackups(WorkspaceBackupDir()); !backups) {
    keepFirst(first, std::unexpected(backups.error()));
  } else {
    for (const fs::path& p : *backups) keepFirst(first, removeAll(p));
  }
  // Nothing in this process caches the old note mind maps any more, so there is no read
  // cache to drop here.
  if (first) return core::Fail(*first);
  return {};
}

core::OrderedJson NoteMindmapCardNoteDocumentSnapshotToJSON(const NoteMindmapCardNoteDocumentSnapshot& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = s.ID;
  if (!s.NotebookID.empty()) j["notebookId"] = s.NotebookID;
  j["document"] = model::BlockToJSON(s.Document);
  return j;
}

core::Result<NoteMindmapCardNoteDocumentSnapshot> NoteMindmapCardNoteDocumentSnapshotFromJSON(
    const core::Json& j) {
  auto invalid = [](std::string text) { return core::Fail(std::move(text), std::string(core::kInvalid)); };
  if (!j.is_object()) return invalid("card note document snapshot must be an object");
  NoteMindmapCardNoteDocumentSnapshot s;
  // Both text fields share one rule: a missing or null key leaves the field empty, any other
  // non-text value fails the whole snapshot.
  for (auto [key, out] : {std::pair{"id", &s.ID}, std::pair{"notebookId", &s.NotebookID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid(std::string("\"") + key + "\" must be a text");
    *out = it->get<std::string>();
  }
  if (auto it = j.find("document"); it != j.end() && !it->is_null()) {
    auto doc = model::BlockFromJSON(*it);
    if (!doc) return std::unexpected(doc.error());
    s.Document = std::move(*doc);
  }
  return s;
}

core::Status restoreNoteMindmapCardNoteDocuments(
    const std::vector<NoteMindmapCardNoteDocumentSnapshot>& snapshots) {
  for (const NoteMindmapCardNoteDocumentSnapshot& snap : snapshots) {
    model::Block doc = snap.Document;
    // A blank document id " " with snapshot id " a1 " becomes "a1"; a non-blank document id is
    // kept untrimmed.
    if (core::TrimSpace(doc.ID).empty()) doc.ID = std::string(core::TrimSpace(snap.ID));
    if (doc.ID.empty()) continue;
    // The notebook is set by key below, which needs an object, so properties of another shape are
    // replaced first.
    if (!doc.Properties.is_object()) doc.Properties = model::EmptyProperties();
    const std::string notebook(core::TrimSpace(snap.NotebookID));
    // With a blank notebook id the document keeps whatever "notebook" property it already has.
    if (!notebook.empty()) doc.Properties["notebook"] = notebook;
    if (auto st = WriteDocument(doc); !st) return st;
  }
  return {};
}

}  // namespace tarnwick::filesys
