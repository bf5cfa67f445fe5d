// Resources and resource folders into the trash. A resource's entry holds its catalogue
// row, its file (moved into the trash's files), its PDF reading state and its mind-map
// records; a folder's entry holds its row and what lay directly in it. Each move is one
// journaled "delete" (trash/trash_in.h). It lives beside the state loader and writer it
// needs (pdf_state_transaction.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "index/folders.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "trash/records.h"

namespace tarnwick::api {

// The entry id and the file's path are journaled before the file moves; the catalogue row
// goes before the PDF's annotations and core state are cleared (a PDF without mind-map
// data), and a failure there puts the row and the annotations back. Any failure after the
// move puts the file back. An id without a row fails (code kNotExist).
core::Result<trash::TrashEntry> trashResourceWithEntry(std::string_view id);

// Mode "all" (exactly): the folder with everything in it, innermost first, one entry per
// folder and per resource; any other mode: the folder alone, its resources and child
// folders moved to the top level and listed in its entry.
core::Status trashFolderWithMode(std::string_view id, std::string_view mode);
core::Status trashFolder(std::string_view id);
core::Status trashFolderDeep(std::string_view id);
// The folder of that id among all folders; code kNotExist when none has it.
core::Result<index::Folder> findFolderByID(std::string_view id);

// Lets the start-up recovery finish a resource move that stopped after its entry was
// recorded. Called once before the recovery runs.
void RegisterResourceTrashIn();

// Mind-map data of a PDF's state, as a resource trash-in keeps it.
int64_t countPDFMindmapLayerNodes(const filesys::PDFState* state, std::string_view layer_id);
bool pdfStateHasMindmapData(const filesys::PDFState& state);
std::vector<filesys::PDFMindmapLayer> resolvePersistablePDFMindmapLayers(const filesys::PDFState* state,
                                                                         const index::Resource& r);
core::Result<std::vector<index::Mindmap>> ensurePersistedPDFMindmapsForState(const filesys::PDFState* state,
                                                                             std::vector<index::Mindmap> records,
                                                                             const index::Resource& r);
void ensurePDFStateMindmapLayers(filesys::PDFState& state, const std::vector<index::Mindmap>& records,
                                 const index::Resource& r);

}  // namespace tarnwick::api
