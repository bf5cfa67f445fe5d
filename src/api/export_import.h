// Markdown import: a new document from Markdown text, and its route
// POST /api/import/markdown.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/context.h"
#include "model/block.h"

namespace tarnwick::api {

// Reads the text (the title wins over the text's own when not empty), files the document
// in the first notebook id when it names a notebook, else in "notebook-1", gives it a
// name unique among that notebook's items, and writes it with history. Fails with code
// "invalid" for text nested too deeply, and with "write failed: ..." when the write fails.
core::Result<model::Block> ImportMarkdownAsDoc(std::string_view markdown, std::string_view title,
                                               bool preserve_id,
                                               const std::vector<std::string>& notebook_ids);

void handleImportMarkdown(http::Context& c);

}  // namespace tarnwick::api
