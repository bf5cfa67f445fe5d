// Whole documents to and from Markdown: export of one or every document, import as a new
// document, and replacing a document's content through one block transaction. Routes:
// POST /api/export/markdown and POST /api/import/markdown (the replace route belongs to
// the document routes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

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

// The document's Markdown and its title (empty when not a string); "document not found:
// ..." when it cannot be read.
struct ExportedMarkdown {
  std::string markdown;
  std::string title;
};
core::Result<ExportedMarkdown> ExportDocToMarkdown(std::string_view doc_id, bool preserve_id);
// Every readable visible document, newest first, each as "# " title, an empty line, its
// blocks and "\n\n---\n\n".
std::string ExportAllToMarkdown(bool preserve_id);

// Replaces every root block by the blocks read from the Markdown in one transaction
// checked against base_revision, and returns the document read back. Keeps "created",
// "notebook", "icon" and "tags", and the stored title when the given one is blank.
// Errors: "revision conflict: doc=%s base=%d current=%d" before anything is queued,
// "write failed: %s" from the engine, code "invalid" for text nested too deeply.
core::Result<model::Block> ReplaceDocumentWithMarkdown(const core::Context& ctx,
                                                       std::string_view doc_id,
                                                       std::string_view markdown,
                                                       std::string_view title,
                                                       int64_t base_revision,
                                                       std::string_view operation_id);

void handleExportMarkdown(http::Context& c);
void handleImportMarkdown(http::Context& c);

}  // namespace tarnwick::api
