// The trash kinds whose stores sit above the trash module: folders, resources (with their
// file and reading state) and PDF mind maps (with their layer). They live beside the PDF
// state writer they need; the restore itself is trash/restore.h.
#pragma once

#include <optional>
#include <string_view>

#include "filesys/pdf_state/pdf_state_records.h"
#include "core/error.h"

namespace tarnwick::api {

// Registers the kinds with the trash; once per process, before the start-up replay.
void RegisterTrashRestoreKinds();
// The mind-map card kind (mindmap_cards.h), registered by the call above.
void registerMindmapCardTrashKind();

// The state as the state routes give it for a PDF of the catalogue, else its core file
// (not-exist when there is none).
core::Result<filesys::PDFState> loadTrashPDFState(std::string_view resource_id);
// Saves the whole state with its annotation records; the caller holds the PDF's state lock.
core::Status savePDFStateForTrashLocked(std::string_view resource_id, const filesys::PDFState& state);

// Merges a trashed layer back into the PDF's state and saves it: what the layer holds now
// is replaced by the saved parts. No saved state gives none.
core::Result<std::optional<filesys::PDFState>> restoreMindmapLayerPDFState(std::string_view resource_id,
                                                                           std::string_view layer_id,
                                                                           const filesys::PDFState* saved);

// A mind-map layer of the PDF's state has the id (compared trimmed), or the id is
// "default" and the state has no layer; false for blank ids and a state that cannot load.
bool pdfMindmapLayerExists(std::string_view resource_id, std::string_view layer_id);

}  // namespace tarnwick::api
