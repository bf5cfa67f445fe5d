// The read-only picture of the workspace that one graph call builds and then drops: the
// visible documents with their blocks, references, links and tags, the notebooks, folders
// and tags by id, the PDFs of the catalogue and the live PDF mind maps.
//
// Two readers fill it. loadRepository answers from the workspace index beside the document
// list: the documents' tag relations, and for the counts the index's link rows (the links
// each block's text holds, resolved here against this call's titles) or, for the block
// view, every block row. A call costs a pass over rows, not a read and parse of every
// document file. loadRepositoryFromDocuments reads
// every visible document whole and walks its tree; it is the reference the index reader
// is held to, and the fallback while the index is not open. A view that draws only a few
// documents and PDFs starts from loadRepositoryOutline and reads what they need with
// loadDocumentInfos and loadFocus.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/block_text.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/relation_store.h"
#include "index/resources.h"
#include "model/block.h"

namespace tarnwick::graph {

struct docInfo {
  std::string ID;
  std::string Title;
  std::string Notebook;
  std::string CreatedAt;
  std::string UpdatedAt;
  uint32_t Place = UINT32_MAX;  // in docOrder, of a whole load from the index
};

// A document's link, backlink and block counts.
struct docCounts {
  int64_t Links = 0;
  int64_t Backlinks = 0;
  int64_t Blocks = 0;
};

struct blockInfo {
  std::string ID;
  std::string DocumentID;
  std::string ParentID;   // empty for a root block
  std::string HeadingID;  // the nearest enclosing heading block, empty when none
  std::string Type;       // mapped (mapBlockType)
  std::string Title;
  std::string Content;  // the collected text of the block and all its descendants
  int64_t ChildCount = 0;
};

// How much of the workspace a view needs. Only the block view looks at single blocks; the
// document, PDF and whole-workspace views need the documents' counts; the mind-map view
// needs no documents at all.
enum class RepositoryDetail { kCatalogues, kCounts, kBlocks };

// Looked up by any text, without making a string of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ByID = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct repository {
  ByID<docInfo> docInfos;
  std::vector<std::string> docOrder;  // the document list's order
  TitleMap docTitleToID;
  TitleMap notebookTitles;
  TitleMap folderTitles;
  TitleMap tagNames;
  ByID<std::vector<std::string>> docTags;
  ByID<blockInfo> blocks;  // filled for RepositoryDetail::kBlocks
  ByID<std::vector<std::string>> outBlockRefs;
  ByID<std::vector<std::string>> inBlockRefs;
  ByID<std::vector<PDFRef>> pdfRefsByBlock;
  std::vector<index::Resource> pdfs;  // newest update first
  ByID<size_t> pdfByID;               // index into pdfs
  TitleMap pdfTitleToID;
  std::vector<index::Mindmap> dbMindmaps;  // alive, catalogue order
  ByID<int64_t> docLinkCounts;
  ByID<int64_t> docBacklinkCounts;
  ByID<int64_t> docChildCounts;
  ByID<int64_t> pdfRefCounts;
  // Of a whole load from the link rows: the counts of each document of docOrder, at its
  // place there (docInfo::Place), in place of the three maps above (which it leaves empty).
  std::vector<docCounts> orderCounts;
  // Of a whole load from the index: each document of docOrder's info at its place, and its
  // tags in place of docTags (which it leaves empty): those of the document at place p are
  // orderTagNames[orderTagStart[p]] up to orderTagNames[orderTagStart[p + 1]], each
  // pointing at its name in tagTable (written tag -> its name, empty for none).
  std::vector<const docInfo*> orderInfos;
  ByID<std::string> tagTable;
  std::vector<uint32_t> orderTagStart;
  std::vector<const std::string*> orderTagNames;

  // What the mind-map functions read of the index, each asked once per call: a PDF's live
  // annotations, and the "card_note_source" relations of PDF mind-map cards by target id
  // (newest update first).
  const index::PDFAnnotationRows& annotationsOf(const std::string& resource_id) const;
  const std::vector<index::RelationRecord>* cardNoteRelations(const std::string& target_id) const;

  const index::Resource* pdf(const std::string& id) const;
  int64_t count(const ByID<int64_t>& counts, std::string_view id) const;
  // The counts of a document (of the maps; of orderCounts when those were counted).
  docCounts countsOf(const docInfo& doc) const;
  // Calls fn(name) for each tag of a document (of docTags, or of orderTagNames), in order.
  template <class F>
  void forEachTagOf(const docInfo& doc, F&& fn) const {
    if (!orderTagStart.empty()) {
      if (doc.Place + 1 >= orderTagStart.size()) return;
      for (uint32_t k = orderTagStart[doc.Place]; k < orderTagStart[doc.Place + 1]; ++k) fn(*orderTagNames[k]);
      return;
    }
    if (auto it = docTags.find(doc.ID); it != docTags.end()) {
      for (const std::string& name : it->second) fn(name);
    }
  }

  mutable ByID<std::shared_ptr<const index::PDFAnnotationRows>> annotations_;
  mutable std::unique_ptr<ByID<std::vector<index::RelationRecord>>> card_notes_;
  bool complete = false;      // everything is read (from the documents): no focus to load
  bool allDocuments = false;  // docInfos, docOrder and docTitleToID hold every visible document
  // Of an outline: the document ids and title keys already looked up in the index.
  std::unordered_set<std::string> askedDocuments, askedTitles;
};

// From the index and the stores' listings. Never fails: a store that cannot answer
// contributes nothing; without an open index it reads the documents instead.
repository loadRepository(RepositoryDetail detail = RepositoryDetail::kBlocks);
// From every visible document read whole.
repository loadRepositoryFromDocuments();

// The documents and PDFs a view draws when it draws only a few of them.
struct Focus {
  std::vector<std::string> docs;
  std::vector<std::string> pdfs;
};
// The catalogues alone, without documents (from the documents when the index is not open:
// then everything is read). Its documents are then looked up as the view needs them.
repository loadRepositoryOutline();
// Adds to an outline the infos of these documents that are visible.
void loadDocumentInfos(repository& repo, std::span<const std::string> ids);
// Fills in what the focused documents and PDFs are drawn with: the documents' tags, their
// link, backlink and block counts, and the PDFs' reference counts, each what a whole load
// would give it. Only the rows that can hold a link to one of them are read: the focused
// documents' own, and those of the documents whose rows the text index finds holding one of
// their titles (or a PDF's address), each checked with the parsers. Counts of other items
// are left partial. Does nothing on a repository read from the documents.
void loadFocus(repository& repo, const Focus& focus);

// Records one block of a document tree and, recursively, its children.
void walkDocument(repository& repo, const std::string& doc_id, const model::Block* block,
                  const std::string& parent_id, const std::string& heading_id);

}  // namespace tarnwick::graph
