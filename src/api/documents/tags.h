// The tag routes: list, create, update and delete tags, and attach a tag to a document
// or detach it through a "set_attrs" transaction under the document's revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "model/block.h"
#include "model/transaction.h"

namespace tarnwick::api {

void handleListTags(http::Context& c);
void handleListDeletedTags(http::Context& c);
void handleCreateTag(http::Context& c);
void handleUpdateTag(http::Context& c);
void handleDeleteTag(http::Context& c);
void handleAddTagToNote(http::Context& c);
void handleRemoveTagFromNote(http::Context& c);

// The base revision from the query "baseRevision", else from the JSON body. Nullopt when
// it has answered the request itself (400 for a bad value or body, 409 when absent).
std::optional<int64_t> readTagNoteBaseRevision(http::Context& c, const model::Block& doc);
// Submits the one "set_attrs" operation that makes the document's "tags" `tags`.
model::TransactionResult submitDocumentTagsOperation(const core::Context& ctx,
                                                     std::string_view doc_id, int64_t base_revision,
                                                     const std::vector<std::string>& tags,
                                                     std::string_view op_prefix);
// 409 on a conflict, else 500; the result record is the whole body.
void writeTransactionResult(http::Context& c, const model::TransactionResult& result);

}  // namespace tarnwick::api
