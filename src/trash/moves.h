// Notes and tags into the trash, and putting an entry's item back. Kinds whose stores sit
// above this module (resources, folders) register their restorer at start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "trash/records.h"

namespace tarnwick::trash {

// The document with its notebook id ({"notebookId", "document"}) goes into an entry before
// the document is deleted; its write lock is held from the read to the deletion, so that
// no edit answered in between is lost with the file.
core::Result<TrashEntry> trashDocumentWithEntry(std::string_view doc_id);
// The documents one after another as trashDocumentWithEntry moves them, in batches whose
// journal and entry writes go together (each document keeps its record and entry); the
// index file is written once, when the last batch is done or a failure stops them.
// `moved` gets the entries of the documents that left their store; the first failure
// stops the moves and is returned, with the documents not yet deleted left in place.
inline constexpr std::size_t kTrashDocumentBatch = 64;
core::Status trashDocumentsWithEntries(const std::vector<std::string>& doc_ids, std::vector<TrashEntry>& moved);
// The tag record ({"tag": Tag}) goes into an entry, then the tag is deleted.
core::Status trashTag(std::string_view tag_id);

}  // namespace tarnwick::trash
