// The trash kinds whose stores sit above the trash module: folders, resources (with their
// file and reading state) and PDF mind maps (with their layer). They live beside the PDF
// state writer they need; the restore itself is trash/restore.h.
#pragma once

#include <string_view>

#include "filesys/pdf_state/pdf_state_records.h"
#include "core/error.h"

namespace tarnwick::api {

// Registers the kinds with the trash; once per process, before the start-up replay.
void RegisterTrashRestoreKinds();

// Merges a trashed layer back into the PDF's state and saves it: what the layer holds now
// is replaced by the saved parts. No saved state gives none.
core::Result<std::optional<filesys::PDFState>> restoreMindmapLayerPDFState(std::string_view resource_id,
                                                                           std::string_view layer_id,
                                                                           const filesys::PDFState* saved);

// A mind-map layer of the PDF's state has the id (compared trimmed), or the id is
// "default" and the state has no layer; false for blank ids and a state that cannot load.
bool pdfMindmapLayerExists(std::string_view resource_id, std::string_view layer_id);

}  // namespace tarnwick::api
