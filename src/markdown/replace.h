// Replacing a document's content from Markdown, through the transaction queue.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/block.h"

namespace tarnwick::markdown {

// Replaces every root block of the document by the blocks read from the Markdown, in one
// transaction checked against base_revision, and returns the document read back. Keeps
// the document's "created", "notebook", "icon" and "tags" (and its "title" when the given
// one is blank) and sets "updated". A stale base revision fails before anything is
// queued. The operation ids start with the trimmed operation id, or a generated one when
// it is empty.
core::Result<model::Block> ReplaceDocumentWithMarkdown(const core::Context& ctx,
                                                       std::string_view doc_id,
                                                       std::string_view markdown,
                                                       std::string_view title,
                                                       int64_t base_revision,
                                                       std::string_view operation_id);

}  // namespace tarnwick::markdown
