// The document store's front: read a document by id, save it whole, delete, rename, move
// it between notebooks, list every document, and the rule that hides a document.
//
// A document lives twice on disk: the whole-document file in its notebook's folder, and
// the per-block store (block_store.h). A read takes the block store when its
// document.json is at least as new as the whole-document file; a whole save writes both.
// Every document returned belongs to the caller. Every writer of a document holds its
// write lock (document_lock.h) for the whole change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/file_util.h"
#include "model/block.h"

namespace tarnwick::filesys {

core::Result<model::Block> ReadDocument(std::string_view id);
// The properties ReadDocument would give, from the block store's small document.json
// where that is the read source, so that asking about a long document does not assemble
// or copy it.
core::Result<model::Properties> ReadDocumentProperties(std::string_view id);
// The document block alone, without its children: its id, property buckets and revision,
// as ReadDocument would give them, read the same cheap way.
core::Result<model::Block> ReadDocumentHead(std::string_view id);
// The same document as the read cache keeps it, shared and never to be changed: for
// readers that only look (the transaction worker's "before" state), sparing the copy.
core::Result<std::shared_ptr<const model::Block>> ReadDocumentShared(std::string_view id);

// What tells a later look whether a stored document is still the state read: the status
// of the file it was read from (the read cache's rule). Empty when no status can vouch
// for it (a block change journal awaits recovery, or a file was missing).
struct StoredDocumentStamp {
  std::filesystem::path whole_path;
  std::filesystem::path source;
  FileStatus status;
};
// ReadDocumentShared together with the stamp taken before the read, so that a write in
// between shows as a changed stamp.
struct StampedDocument {
  std::shared_ptr<const model::Block> doc;
  std::optional<StoredDocumentStamp> stamp;
};
core::Result<StampedDocument> ReadDocumentStamped(std::string_view id);
// Whether a read of the stored document would give `doc`'s content (a normalised document;
// compared as model::SameDocumentContent does), told from the bytes of the block store
// where that is what reads take, without reading the stored copy whole (blockStoreHoldsContent).
// The stamp taken before the files were read, and the stored revision, when it would;
// nullopt when it would not or this cannot tell (the caller then reads and compares).
struct StoredContentMatch {
  StoredDocumentStamp stamp;
  int64_t revision = 0;
};
std::optional<StoredContentMatch> StoredDocumentHoldsContent(std::string_view id, const model::Block& doc);
// True when the document's files still show `stamp`. Caller holds the document's write
// lock, so that no write is under way.
bool DocumentUnchangedSinceLocked(std::string_view id, const StoredDocumentStamp& stamp);

// A whole save with history, reason "save". Changes `doc` in place: "created" kept from
// the file it replaces, normalised, "updated" stamped.
core::Status WriteDocument(model::Block& doc);
// A whole save that records no history (a history restore records its own entry).
core::Status WriteDocumentWithoutHistory(model::Block& doc);
// Sets the revision a whole save of `doc` stores: one past both the document as stored and
// the revision `doc` carries, so saved content with a stale or forged revision never takes
// the stored revision back; a document not stored yet keeps the revision it carries.
// Caller holds the document's write lock. At the 64-bit limit it fails with
// "revision overflow: doc=%s" (code core::kRevisionOverflow).
core::Status RaiseRevisionForWholeSaveLocked(model::Block& doc);
core::Status writeDocument(model::Block& doc, bool with_history, std::string_view reason);
// The same, calling `stored` once the document is written and readable (its whole-document
// file is on disk), before its block store and history are written and the index hears of
// it: a caller holding a lock that only the document's name needs lets it go there.
core::Status writeDocument(model::Block& doc, bool with_history, std::string_view reason,
                           const std::function<void()>& stored);
// The same without the index hook, for a writer of many documents that re-indexes the
// whole workspace once it is through (a package import): one index transaction per
// document would make every writer wait on the index connection in turn. With `touch`
// false (a document brought in whole from another copy of the workspace, a sync download)
// its own "updated" stays, so that the file holds the bytes the other copy has and the two
// compare equal by content.
core::Status writeDocumentLeavingIndex(model::Block& doc, bool with_history, std::string_view reason, bool touch);
// Keeps a blank or missing "created" from the previous file content.
void preserveExistingDocumentCreatedAt(model::Block& doc, std::string_view previous);

// Removes the whole-document file and the notes folder; false when there was no file.
bool DeleteDocument(std::string_view id);
// Deletes the documents in order as DeleteDocument does, stopping at the first that is not
// deleted; their histories are marked deleted in one write. Gives how many were deleted.
std::size_t DeleteDocuments(const std::vector<std::string>& ids);
core::Status RenameDocument(std::string_view id, std::string_view title);
// Moves the whole-document file to a listed notebook's folder; no history, no hook.
core::Status MoveDocument(std::string_view id, std::string_view notebook_id);

// One item of ListDocuments.
struct DocumentSummary {
  std::string ID;
  std::string Title;
  std::string Updated;
  std::string Created;
  std::string Notebook;
};
// A generic map, keys in byte order: "created", "id", "notebook", "title", "updated".
core::Json DocumentSummaryToJSON(const DocumentSummary& s);
// Every visible document of every listed notebook, newest "updated" first.
std::vector<DocumentSummary> ListDocuments();
// The same with the hidden documents (mind-map card notes among them): everything a copy
// of the whole workspace must carry.
std::vector<DocumentSummary> ListAllDocuments();

// Hidden: "hidden" or "systemHidden" set, a "title" or "hiddenFileName" starting with "."
// after trimming, or "card_note_source_type" of a mind-map card note.
bool IsHiddenDocumentProperties(const model::Properties& props);
// A boolean true, or a text equal to "true" ignoring case and surrounding blanks.
bool boolProperty(const model::Properties& props, std::string_view key);

}  // namespace tarnwick::filesys
