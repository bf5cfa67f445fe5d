// The relations the link routes need for one block or document: those whose source or
// target is one of a few ids, looked up through the relation indexes instead of a walk
// over every relation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/relation_store.h"

namespace tarnwick::index {

// Live relations whose source block, block source id or source document is one of the
// ids, or whose target block, target document or target id is; with `every_wiki_ref` also
// every live "wiki_ref" (those name their target by title). Each once, ordered as
// ListIndexedRelations orders them.
core::Result<std::vector<RelationRecord>> ListRelationsTouching(std::span<const std::string> ids,
                                                                bool every_wiki_ref);

// What a whole-workspace graph reads of the index, from one state of it, in flat arrays:
// every text is a slice of one byte buffer, so a read of some hundred thousand rows makes
// no string or call per row.
struct WorkspaceLinkRows {
  struct Text {
    uint32_t at = 0, size = 0;
  };
  // The live documents rows, in no particular order.
  struct Document {
    Text id, title, notebook, created, updated;
  };
  // The document tags of the live "tag_note" relations, in no particular order.
  struct Tag {
    Text doc, tag;
  };
  // The rows of block_links (a NULL value has `has_*` false), grouped by document.
  struct Link {
    Text doc;
    int64_t depth = 0;
    Text doc_links, pdf_refs;
    bool has_doc_links = false, has_pdf_refs = false;
  };
  // document_block_counts.
  struct Count {
    Text doc;
    int64_t blocks = 0;
  };
  std::string bytes;  // the texts of documents and tags
  std::vector<Document> documents;
  std::vector<Tag> tags;
  std::string link_bytes;  // the texts of links and counts
  std::vector<Link> links;
  std::vector<Count> counts;

  // A text of documents or tags, and one of links or counts.
  std::string_view text(Text t) const { return std::string_view(bytes).substr(t.at, t.size); }
  std::string_view linkText(Text t) const { return std::string_view(link_bytes).substr(t.at, t.size); }
};
// Reads documents and tags first, then links and counts. `documents_read`, when given, is
// called once from this thread as soon as documents and tags stay as they are (another
// thread may read them from then on): with true when they were read whole, with false
// when the read failed before. The rows of a failed read are partial.
core::Status ReadWorkspaceLinkRows(WorkspaceLinkRows& out, const std::function<void(bool)>& documents_read = {});

}  // namespace tarnwick::index
