// The block-level merge of a document that both this device and the remote changed since
// they last agreed, and the rewrite of an import plan that it makes.
//
// The local version wins wherever both sides changed the same thing; the remote only
// adds: properties the local block lacks, its Markdown text after the local one, blocks
// the local list lacks (after every local block, in remote order).
//
// When the version both sides started from is known (the base), a side that left a block
// as it was yields to the side that changed it, and a block that one side deleted while
// the other left it unchanged stays deleted. A block that either side added, or changed
// anywhere in its subtree, is never dropped. Without a base nothing is taken as deleted.
//
// Everything here works on values the caller owns, except the plan rewrite, which reads
// the local documents.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "model/block.h"
#include "package/import/plan.h"
#include "package/records.h"

namespace tarnwick::sync {

inline constexpr std::string_view kAutoTextMergeReason = "auto_text_merge";

model::Block mergeWorkspaceSyncBlock(const model::Block& local, const model::Block& remote,
                                     const model::Block* base = nullptr);
// The same rule for the document's own block, and through it for the whole tree.
model::Block mergeWorkspaceSyncDocumentConflict(const model::Block& local, const model::Block& remote,
                                                const model::Block* base = nullptr);
std::vector<model::Block> mergeWorkspaceSyncBlocks(const std::vector<model::Block>& local,
                                                   const std::vector<model::Block>& remote,
                                                   const std::vector<model::Block>* base = nullptr);

// The document as both sides last agreed on it, when known.
using SyncBaseDocumentFn = std::function<std::optional<model::Block>(std::string_view doc_id)>;
// The local document; the default is the document store's read.
using SyncLocalDocumentFn = std::function<core::Result<model::Block>(std::string_view doc_id)>;

// Every "document" item of the report in conflict whose document the package carries and
// whose local version can be read becomes an "update" with reason "auto_text_merge", and
// the package's document becomes the merge, normalised with "updated" stamped now. The
// counts are rebuilt when any item changed.
void applyWorkspaceHashTextMergePlan(package::workspacePackageImportReport* report,
                                     package::workspacePackageData* data, const SyncBaseDocumentFn& base = {},
                                     const SyncLocalDocumentFn& read_local = {});

}  // namespace tarnwick::sync
