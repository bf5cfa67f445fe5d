// Moving one PDF mind-map record into the trash with its layer of the PDF's reading
// state. It lives beside the state writer it needs (pdfannot/state_store.h); the trash
// store itself is the trash module.
#pragma once

#include <string_view>

#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"

namespace tarnwick::api {

// The entry ("mindmap": the record, "pdfState": the PDF's state cut down to the record's
// layer) goes into the trash, the layer leaves the PDF's state, then the record is
// deleted. An unknown id fails with "file does not exist".
core::Status trashMindmap(std::string_view id);

// The state with only the layer's annotations, the edges between them and the layer
// record (made from `name` when missing); the header and root fields are kept.
filesys::PDFState extractMindmapLayerPDFState(const filesys::PDFState& state, std::string_view layer_id,
                                              std::string_view name);
// Takes the layer out of the state in place: its annotations, every edge touching them
// or lying in it, its layer record; the active layer and default parent follow.
void removeMindmapLayerFromPDFState(filesys::PDFState& state, std::string_view layer_id);

}  // namespace tarnwick::api
