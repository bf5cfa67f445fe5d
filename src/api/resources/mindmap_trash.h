// Moving one PDF mind-map record into the trash with its layer of the PDF's reading
// state. It lives beside the state writer it needs (pdfannot/state_store.h); the trash
// store itself is the trash module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "index/resources.h"
#include "pdfannot/transaction.h"

namespace tarnwick::api {

// The entry ("mindmap": the record, "pdfState": the PDF's state cut down to the record's
// layer) goes into the trash, the record is deleted, then the layer leaves the PDF's state
// through the revision-checked transaction. A record that cannot be deleted leaves the
// layer where it is; a layer that cannot be cut gets its record back. An unknown id fails
// with "file does not exist" (the journal record ends failed).
core::Status trashMindmap(std::string_view id);

// The key of a layer id: trimmed, "default" when blank.
std::string pdfMindmapLayerKey(std::string_view layer_id);

// Changes a PDF's state through the revision-checked transaction, from `revision` (read
// just before when empty). A conflict (another writer saved in between) asks
// `on_conflict`, whose failure ends it, then reads the revision again and retries, a few
// times at most. The mutation is handed the state as stored then.
pdfannot::TransactionResult changePDFStateChecked(const index::Resource& row, const pdfannot::StateMutation& mutation,
                                                  std::string revision = {},
                                                  const std::function<core::Status()>& on_conflict = {});

// The state with only the layer's annotations, the edges between them and the layer
// record (made from `name` when missing); the header and root fields are kept.
filesys::PDFState extractMindmapLayerPDFState(const filesys::PDFState& state, std::string_view layer_id,
                                              std::string_view name);
// Takes the layer out of the state in place: its annotations, every edge touching them
// or lying in it, its layer record; the active layer and default parent follow.
void removeMindmapLayerFromPDFState(filesys::PDFState& state, std::string_view layer_id);

}  // namespace tarnwick::api
