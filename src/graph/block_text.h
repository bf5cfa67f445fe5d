// Where the graph finds its links and titles: the searchable text of a block, the three
// link forms written in text (((block id)), [[title|alias#anchor]] and pdf:// addresses),
// block types and titles, a document's tags, and the small text helpers the graph shares.
// Everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/unicode.h"
#include "model/block.h"

namespace tarnwick::graph {

using TitleMap = std::unordered_map<std::string, std::string>;

// core::TrimSpace, answered without decoding for a text that starts and ends with a
// printable ASCII character (no space can stand at either end then): most texts here.
inline std::string_view trimSpace(std::string_view s) {
  auto solid = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  if (!s.empty() && solid(s.front()) && solid(s.back())) return s;
  return core::TrimSpace(s);
}

// The eight bytes of a text from `at` on as one number, the first the highest (zeros past
// its end): numbers that differ order their texts as the bytes do.
inline uint64_t headAt(std::string_view text, size_t at) {
  uint64_t head = 0;
  for (size_t k = 0; k < 8; ++k) {
    head = head << 8 | (at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u);
  }
  return head;
}

struct PDFRef {
  std::string PDFID;     // empty when the link names no known PDF
  std::string PDFTitle;  // the PDF as written in the link
  int64_t Page = 0;
  std::string HighlightID;
};

struct DocLink {
  std::string TargetID;  // empty when no document has the title
  std::string Title;     // as written
};

// The text of a block and everything below it: inline text, Markdown, the text-holding
// properties, then each child's, joined with single spaces and trimmed.
std::string collectBlockText(const model::Block* block);
// The inline content walked depth-first, pieces joined with single spaces (not trimmed).
std::string inlineText(const model::InlineContent& content);
std::string mapBlockType(const model::Block& block);
// The first non-empty of: inline text, Markdown, the "title" property, the type; at most
// 80 characters.
std::string blockTitle(const model::Block& block);

// Block ids between double round brackets, each once, in order of appearance.
std::vector<std::string> parseBlockRefs(std::string_view text);
// [[title]] links that are not PDF links, each with the document id under the lower-cased
// title (empty when none).
std::vector<DocLink> parseDocLinks(std::string_view text, const TitleMap& doc_ids_by_title);
// pdf:// addresses first, then [[….pdf]] links, with page and highlight from the query.
std::vector<PDFRef> parsePDFRefs(std::string_view text, const TitleMap& pdf_ids_by_title);

// The normalised tag names of a block's "tags" property, each once.
std::vector<std::string> tagsFromProperties(const core::Json& properties, const TitleMap& tag_names);
// Trimmed, leading "#" stripped, mapped through the tag names (by id, then lower-cased
// name); a bare generated id no tag has is dropped (empty).
std::string normalizeGraphTagName(std::string_view text, const TitleMap& tag_names);
std::string tagNodeID(std::string_view name);

// Titles that are ids standing where a folder has no name ("notebook-", "folder-", "pdf:").
bool isGeneratedFolderTitle(std::string_view title);
// The title of a folder or notebook from the first map that records a non-blank one.
std::string displayFolderTitleFromMaps(std::string_view id, std::initializer_list<const TitleMap*> maps);

// Decimal digits as a number, else an RFC 3339 time in Unix milliseconds, else 0.
int64_t parseMillis(std::string_view text);
// A value as text: null empty, texts as they are, numbers in their shortest form
// (exponent from 1e6 up and below 1e-4), booleans "true"/"false".
std::string asString(const core::Json& value);
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// Appends the trimmed text unless it is empty or already listed.
void appendUnique(std::vector<std::string>& list, std::string_view text);
// White-space runs made one space, ends trimmed; more than n code points cut to n and "...".
std::string truncate(std::string_view text, size_t n);

}  // namespace tarnwick::graph
