#include "filesys/document_locations.h"

#include "filesys/data_dir.h"
#include "filesys/file_explorer.h"
#include "filesys/file_util.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

struct Location {
  fs::path path;
  std::string notebook;
};

// Looks the id up in the notebooks in list order; nothing is cached.
Location locate(std::string_view id) {
  const fs::path data = DataDir();
  if (!IsSafeDocumentID(id)) return {data / kDefaultNotebookID / ".invalid.json", ""};
  const std::string file = std::string(id) + ".json";
  for (const NotebookRecord& nb : ListNotebookRecords()) {
    fs::path p = data / nb.ID / file;
    if (PathExists(p)) return {std::move(p), nb.ID};
  }
  return {data / kDefaultNotebookID / file, ""};
}

}  // namespace

fs::path GetDocumentPath(std::string_view id) { return locate(id).path; }

std::string GetDocumentNotebookID(std::string_view id) { return locate(id).notebook; }

std::string documentNotebookFromProperties(const model::Block& doc) {
  if (doc.Properties.is_object()) {
    auto it = doc.Properties.find("notebook");
    if (it != doc.Properties.end() && it->is_string()) {
      const std::string& want = it->get_ref<const std::string&>();
      for (const NotebookRecord& nb : ListNotebookRecords()) {
        if (nb.ID == want) return want;
      }
    }
  }
  return std::string(kDefaultNotebookID);
}

fs::path GetDocumentPathForWrite(const model::Block& doc) {
  fs::path existing = GetDocumentPath(doc.ID);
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
  if (ec) return core::Fail(core::SystemError("abs " + target.string(), ec.value()));
  if (auto st = StatPath(abs); !st) return core::Fail(st.error());
  return CurrentFileExplorer().Show(abs, select);
}

}  // namespace tarnwick::filesys
