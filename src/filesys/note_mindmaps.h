// The retired note mind maps, and the note documents that PDF mind-map snapshots carry
// for their cards.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "model/block.h"

namespace tarnwick::filesys {

// Deletes what earlier workspaces kept for note mind maps: storage/note-mindmaps.json,
// the "mindmaps" folder and the note-mindmaps-*.json backups. Every step runs; the first
// failure is returned (a path that does not exist is none).
core::Status CleanupLegacyNoteMindmaps();

// A copy of the note document behind a mind-map card, as a PDF reading state or a PDF
// mind-map snapshot carries it in "cardNoteDocuments".
struct NoteMindmapCardNoteDocumentSnapshot {
  std::string ID;          // "id", always
  std::string NotebookID;  // "notebookId", left out when empty
  model::Block Document;   // "document", always: the whole "doc" block
};
core::OrderedJson NoteMindmapCardNoteDocumentSnapshotToJSON(const NoteMindmapCardNoteDocumentSnapshot& s);
core::Result<NoteMindmapCardNoteDocumentSnapshot> NoteMindmapCardNoteDocumentSnapshotFromJSON(const core::Json& j);

// Writes each snapshot's document back through the document store (history reason
// "save"), in list order: a blank document id takes the snapshot's trimmed id (skipped
// when that is blank too), a non-blank trimmed notebook id becomes the "notebook"
// property. The first failed write stops and is returned; earlier writes stay.
core::Status restoreNoteMindmapCardNoteDocuments(
    const std::vector<NoteMindmapCardNoteDocumentSnapshot>& snapshots);

}  // namespace tarnwick::filesys
