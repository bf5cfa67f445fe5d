// The per-block store of a document: notes/<docId>/document.json (the metadata record)
// and notes/<docId>/blocks/<blockId>.json (one file per block, children as null, their
// order in "childrenIds"). A block transaction rewrites only the changed block files,
// their ancestors and document.json instead of the whole tree.
//
// Writers hold the document's write lock (document_lock.h). A change-set write is made
// safe against a failure or a crash part-way by an undo journal (block_change_journal.h):
// block files first, document.json last as the commit point, the journal removed after.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "filesys/file_util.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/operation.h"

namespace tarnwick::filesys {

// document.json, keys in this order.
struct StoredDocumentMeta {
  std::string ID;
  std::string Title;  // the "title" property when it is text; assembly ignores it
  std::vector<std::string> RootBlockIDs;  // written as null when empty
  model::Properties Properties;
  model::Properties SystemProps;
  model::Properties UserProps;
  model::Properties ComputedProps;
  model::Properties RelationProps;
  int64_t Revision = 0;
};

core::OrderedJson StoredDocumentMetaToJSON(const StoredDocumentMeta& m);
// Without "properties" the merged map is computed from the four buckets.
core::Result<StoredDocumentMeta> StoredDocumentMetaFromJSON(core::Json j);
StoredDocumentMeta documentMetaFromBlock(const model::Block& doc);
// document.json's bytes for `doc`: the indented encoding of its metadata record.
core::Result<std::string> EncodeStoredDocumentMeta(const model::Block& doc);

std::filesystem::path noteDocumentDir(std::string_view doc_id);
std::filesystem::path noteDocumentMetaPath(std::string_view doc_id);
std::filesystem::path noteBlockDir(std::string_view doc_id);
// Callers check both ids with IsSafeDocumentID / IsSafeBlockID first.
std::filesystem::path noteBlockPath(std::string_view doc_id, std::string_view block_id);

bool hasBlockStore(std::string_view doc_id);
// The top-level "revision" of a stored copy's text when it is an integer above 0 and the
// text is one JSON object (the last such key counts, as when the text is read whole).
std::optional<int64_t> storedTopLevelRevision(std::string_view text);
// True when reads take the block store: its document.json exists, and the whole-document
// file is missing, carries a lower revision, or (revisions equal or absent) is not newer
// than it (equal times choose the block store).
bool blockStoreIsReadSource(const std::filesystem::path& whole_path,
                            const core::Result<FileStatus>& whole_file,
                            const std::filesystem::path& meta_path,
                            const core::Result<FileStatus>& meta_file);

core::Result<StoredDocumentMeta> readDocumentMetaFromBlockStore(std::string_view doc_id);

struct AssembledDocument {
  model::Block doc;
  FileStatus meta_status;  // of document.json, for the read cache
};
// Assembles the document from document.json and the block files its root ids reach (a
// file is found by its block id); unreadable block files and deleted markers of earlier
// versions are skipped. Each block appears at most once, so a store left inconsistent
// from outside cannot make assembly loop.
core::Result<AssembledDocument> readDocumentFromBlockStore(std::string_view doc_id);

// The document exactly as assembling it from a freshly written block store yields it.
model::Block storedDocumentView(const model::Block& doc);

// Whether assembling the block store gives `doc`'s content, as model::SameDocumentContent
// compares documents (revisions and the root's "updated" aside), told from the bytes of
// the files without building the stored copy: document.json holds `doc`'s metadata (those
// fields aside) and every block file the bytes a write of that block gives. The stored
// revision when it does; nullopt when it does not or cannot be told so (`doc` is not a
// plain tree that reads back as itself). Says nothing of whether the block store is what
// reads take; nothing here is locked.
std::optional<int64_t> blockStoreHoldsContent(std::string_view doc_id, const model::Block& doc);

// A document the stores may write: blocks nested at most core::kMaxBlockDepth deep
// ("document <id>: blocks nested deeper than N levels") and every block id that would
// become a file name safe ("invalid block id: ..."); nothing is written otherwise.
core::Status validateStoredDocument(const model::Block& doc);

// Writes every block file (parents before children), then document.json, then removes the
// block files the document no longer names. Caller holds the document's write lock.
core::Status writeFullBlockStore(model::Block& doc);
// The same in two steps: the first settles what an earlier write left and brings `doc`
// into the form the store keeps (the only step that changes it); the second writes the
// files from it, so that others may read `doc` meanwhile.
core::Status prepareFullBlockStoreLocked(model::Block& doc);
core::Status writePreparedBlockStoreLocked(const model::Block& doc);

// Writes a transaction's changes of one document: the block files of the change set, then
// document.json, then removes the files of the blocks that left. When the document has no
// block store yet, or its whole-document file is newer (so the block store is not the
// current copy), the full store is written instead. Then history, cache, write hook and
// one log line. Only the transaction worker calls it.
core::Status WriteDocumentBlockChangesWithContext(const core::Context& ctx,
                                                  const model::Block* before, model::Block& after,
                                                  const std::vector<model::Operation>& ops);
// The same for a document whose writer hands it over: once written, the read cache keeps
// `after` itself (no copy) when it is what a read of the new store assembles, so neither
// the caller nor anyone else may change it after this call.
//
// `edit`, when given, says more about the change and hears back what the store did.
struct InPlaceEdit {
  // The blocks whose subtrees the operations changed. Set only where `before` is a tree
  // this store kept in the read cache as written (normal, validated, without nested
  // documents or repeated ids) and the operations changed no id, no block's place and no
  // children list: then only these subtrees and the root are normalised, checked and
  // compared, instead of the whole document. Null: the whole document is.
  const std::vector<model::BlockPath>* edited = nullptr;
  // Otherwise, when given: the ids of the blocks the operations may have changed (what they
  // name and their blocks' subtrees), where the caller vouches that `after` was made from a
  // copy of `before` by the operations alone and then normalised, which gave no block a
  // fresh id. The change set is then found from these blocks, their ancestors in either
  // tree (so a parent that lost a child is among them) and the children lists they hold
  // (changedTouchedBlockIDs).
  const std::unordered_set<std::string>* touched = nullptr;
  // With `touched`, when given: the blocks it names in either tree and all their ancestors
  // below the root, as the caller found them, where it vouches that `after` is a plain tree
  // (unique non-empty ids, no nested document, deletion mark or absent children list)
  // within the depth limit, with safe ids, and that every block that came or went is
  // named by `touched`. Neither tree is then walked outside these blocks and their children
  // lists. The views point into `before` or `after`.
  const std::unordered_set<std::string_view>* open = nullptr;
  // Out: the read cache now keeps `after` itself.
  bool kept = false;
  // Out: the write went by `edited`, so `after` differs from `before` at most in the root
  // and the blocks at those paths.
  bool edited_only = false;
  // Out, once written: the ids of the change set (see changedBlockIDs). Every block of
  // `after` whose id is not among them encodes as the block of that id in `before`.
  std::vector<std::string> changed;
};
core::Status WriteDocumentBlockChangesWithContext(const core::Context& ctx,
                                                  const model::Block* before,
                                                  const std::shared_ptr<model::Block>& after,
                                                  const std::vector<model::Operation>& ops,
                                                  InPlaceEdit* edit = nullptr);

// When the document's block-store metadata can be read, its properties, buckets, root
// block ids and revision replace the document's (listings and the tree use this).
void overlayBlockStoreMeta(model::Block& doc);

// Off: every change-set write writes the whole store, as the incremental write must
// match. Tests only.
void SetIncrementalBlockWritesForTest(bool on);
// Off: a change-set write records its history after the store's write instead of beside
// it. Tests only.
void SetConcurrentHistoryForTest(bool on);

// --- steps, exposed for tests ---------------------------------------------------------

// Every descendant of the document block by id; blocks with an empty id and blocks of
// type "doc" are left out with their subtrees.
using BlockMap = std::unordered_map<std::string, const model::Block*>;
BlockMap flattenBlocksByID(const model::Block* doc);
// Ids the operations name (and their blocks' subtrees), plus every block added, removed
// or changed (its own fields or anything below it); sorted, each once. With `open`, a
// block it does not hold is taken for the one it was, without comparing.
std::vector<std::string> changedBlockIDs(const BlockMap& before, const BlockMap& after,
                                         const std::vector<model::Operation>& ops,
                                         const std::unordered_set<std::string_view>* open = nullptr);
bool blockStorageChanged(const model::Block* a, const model::Block* b);
// Calls `f` with each block id the operation names: its own, target, parent, previous and
// next ids, and its block's subtree as flattenBlocksByID keys it; none empty.
void forEachOperationBlockID(const model::Operation& op, const std::function<void(const std::string&)>& f);
// changedBlockIDs for two whole documents, with `before_map` and `after_map` filled with
// (at least) the blocks of the ids returned. Where both trees hold the same ids in the same
// places (an edit that moves nothing) it walks them side by side instead of flattening,
// and sets `*same_shape` (when given) to say so.
std::vector<std::string> changedDocumentBlockIDs(const model::Block* before,
                                                 const model::Block& after,
                                                 const std::vector<model::Operation>& ops,
                                                 BlockMap& before_map, BlockMap& after_map,
                                                 bool* same_shape = nullptr);
// changedDocumentBlockIDs for an edit in place (InPlaceEdit::edited): the same ids and map
// entries, found from the edited blocks and their ancestors.
std::vector<std::string> changedEditedBlockIDs(const model::Block& before,
                                               const model::Block& after,
                                               const std::vector<model::Operation>& ops,
                                               const std::vector<model::BlockPath>& edited,
                                               BlockMap& before_map, BlockMap& after_map);
// changedDocumentBlockIDs for an `after` made from a copy of `before` by changing only the
// blocks `touched` names (see InPlaceEdit::touched): only those blocks, their ancestors in
// either tree and the children lists these hold are compared; every other block is taken
// to encode as it did. Nullopt when a check along the way fails (a block the walk takes
// for new or gone stands elsewhere, say) or the change is too scattered: the caller then
// goes the whole way. `before_map` and `after_map` are left in any state then. `open`,
// when given, is those blocks and their ancestors as the caller found them (see
// InPlaceEdit::open), and what came or went is not looked for elsewhere.
std::optional<std::vector<std::string>> changedTouchedBlockIDs(
    const model::Block& before, const model::Block& after, const std::vector<model::Operation>& ops,
    const std::unordered_set<std::string>& touched, BlockMap& before_map, BlockMap& after_map,
    bool* same_shape, const std::unordered_set<std::string_view>* open = nullptr);
// Off: changedDocumentBlockIDs always flattens both trees. Tests only.
void SetLockstepChangeSetForTest(bool on);

}  // namespace tarnwick::filesys
