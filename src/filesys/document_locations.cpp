/*
 * Finds a document's file by testing for `<id>.json` in each notebook folder in list order, and
 * builds the save and file-explorer paths on that answer. The path and notebook look-ups share one
 * search, which tries the calling thread's location map first. A document found nowhere still gets
 * a path in the default notebook but an empty notebook id, so a returned path does not prove that
 * the file exists.
 */
#include "filesys/document_locations.h"

#include "filesys/data_dir.h"
#include "filesys/file_explorer.h"
#include "filesys/file_util.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "core/path.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

struct Location {
  fs::path path;
  std::string notebook;
};

// Not owned: the DocumentLocationScope that set it keeps the map alive. Null means every look-up
// tests the folders.
thread_local const DocumentLocationMap* t_locations = nullptr;

// Looks the id up in the notebooks in list order; nothing is cached beyond the thread's
// location map, whose answer is checked to still exist.
Location locate(std::string_view id) {
  const fs::path data = DataDir();
  if (!IsSafeDocumentID(id)) return {data / kDefaultNotebookID / ".invalid.json", ""};
  const std::string file = std::string(id) + ".json";
  if (t_locations) {
    auto it = t_locations->notebook_of.find(std::string(id));
    if (it != t_locations->notebook_of.end()) {
      fs::path p = data / it->second / file;
      // A file moved or deleted since the listing fails here and falls through to the full search.
      if (PathExists(p)) return {std::move(p), it->second};
    }
  }
  for (const NotebookRecord& nb : ListNotebookRecords()) {
    fs::path p = data / nb.ID / file;
    if (PathExists(p)) return {std::move(p), nb.ID};
  }
  return {data / kDefaultNotebookID / file, ""};
}

}  // namespace

std::shared_ptr<const DocumentLocationMap> ListDocumentLocations() {
  auto out = std::make_shared<DocumentLocationMap>();
  const fs::path data = DataDir();
  for (const NotebookRecord& nb : ListNotebookRecords()) {
    std::error_code ec;
    for (fs::directory_iterator it(data / nb.ID, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      std::string id = p.stem().string();
      if (!IsSafeDocumentID(id)) continue;
      std::error_code st_ec;
      if (!fs::exists(it->status(st_ec))) continue;  // followed like the look-up's stat
      // emplace keeps an id's first entry: with a.json in the first and third notebooks, the first
      // stays, as in locate.
      out->notebook_of.emplace(std::move(id), nb.ID);
    }
  }
  return out;
}

// Scopes nest, so they must end in reverse order and on the thread that created them.
DocumentLocationScope::DocumentLocationScope(std::shared_ptr<const DocumentLocationMap> map)
    : map_(std::move(map)), previous_(t_locations) {
  t_locations = map_.get();
}

DocumentLocationScope::~DocumentLocationScope() { t_locations = previous_; }

fs::path GetDocumentPath(std::string_view id) { return locate(id).path; }

std::string GetDocumentNotebookID(std::string_view id) { return locate(id).notebook; }

std::string documentNotebookFromProperties(const model::Block& doc) {
  if (doc.Properties.is_object()) {
    auto it = doc.Properties.find("notebook");
    if (it != doc.Properties.end() && it->is_string()) {
      const std::string& want = it->get_ref<const std::string&>();
      for (const NotebookRecord& nb : ListNotebookRecords()) {
        // Only a listed notebook's id becomes a folder name; any other text falls back to the
        // default.
        if (nb.ID == want) return want;
      }
    }
  }
  return std::string(kDefaultNotebookID);
}

fs::path GetDocumentPathForWrite(const model::Block& doc) {
  fs::path existing = GetDocumentPath(doc.ID);
  // The existing file wins over the "notebook" property, so a save does not leave a second copy
  // elsewhere.
  if (PathExists(existing)) return existing;
  return DataDir() / documentNotebookFromProperties(doc) / (doc.ID + ".json");
}

core::Status OpenDocumentLocation(std::string_view id) {
  fs::path target;
  bool select = false;
  if (id == kImportsNotebookID) {
    target = DataDir() / kImportsNotebookID;
  } else if (id.empty() || id == kDefaultNotebookID) {
    target = DataDir() / kDefaultNotebookID;
  } else {
    target = GetDocumentPath(id);
    select = true;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) return core::Fail(core::FileError("abs", target, ec.value()));
  // An id without a file arrives here as a default-notebook path and fails.
  if (auto st = StatPath(abs); !st) return core::Fail(st.error());
  return CurrentFileExplorer().Show(abs, select);
}

}  // namespace tarnwick::filesys
