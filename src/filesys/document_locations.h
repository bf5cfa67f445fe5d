// Where each document lives: its whole-document file is <notebookId>/<docId>.json under
// the data directory, in the first notebook of the notebook list whose folder holds it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "model/block.h"

namespace tarnwick::filesys {

// The found file, or <data>/notebook-1/<id>.json; <data>/notebook-1/.invalid.json (a path
// that never exists) for an unsafe id.
std::filesystem::path GetDocumentPath(std::string_view id);
// The notebook whose folder holds the document's file; empty when none does.
std::string GetDocumentNotebookID(std::string_view id);
// Where a save puts the file: the existing file, else the folder of the notebook its
// "notebook" property names when that notebook is listed, else "notebook-1".
std::filesystem::path GetDocumentPathForWrite(const model::Block& doc);
std::string documentNotebookFromProperties(const model::Block& doc);

// Where every document file of every listed notebook is, taken from one listing of each
// notebook folder (first notebook in list order wins, as for the look-up above). A pass over
// the whole workspace installs it on its own threads with DocumentLocationScope, so that
// finding a document costs one stat of the listed path, not one per notebook; an id the
// listing lacks, or whose file has gone since, is looked up the usual way.
struct DocumentLocationMap {
  std::unordered_map<std::string, std::string> notebook_of;  // document id -> notebook id
};
std::shared_ptr<const DocumentLocationMap> ListDocumentLocations();

// Makes the calling thread's look-ups use `map` until the scope ends.
class DocumentLocationScope {
 public:
  explicit DocumentLocationScope(std::shared_ptr<const DocumentLocationMap> map);
  ~DocumentLocationScope();
  DocumentLocationScope(const DocumentLocationScope&) = delete;
  DocumentLocationScope& operator=(const DocumentLocationScope&) = delete;

 private:
  std::shared_ptr<const DocumentLocationMap> map_;
  const DocumentLocationMap* previous_;
};

// Shows a document (selected) or a built-in notebook folder in the file explorer:
// "imports" opens that folder, "" and "notebook-1" the default notebook's folder, and any
// other id is taken as a document id. The target must exist.
core::Status OpenDocumentLocation(std::string_view id);

}  // namespace tarnwick::filesys
