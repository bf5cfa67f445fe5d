// What the views put into a builder besides the blocks themselves: a document with its
// notebook folder and tags, a PDF with its folder, the context of one block (its document,
// heading, tags and the PDFs and highlights it refers to), and the PDF mind maps, either as
// one node beside their PDF and their cards' note documents or as a tree of root and cards.
// None of these fails; whatever they cannot find they leave out.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/builder.h"
#include "graph/repository.h"
#include "graph/slots.h"

namespace tarnwick::graph {

// The folder and tag nodes that many documents' nodes of one builder share, each made and
// added once: adding the same node again would change nothing (its link counts are 0).
class SharedNodes {
 public:
  using Ref = graphBuilder::Ref;
  SharedNodes() = default;
  // Its tables view the keys it holds: never copied.
  SharedNodes(const SharedNodes&) = delete;
  SharedNodes& operator=(const SharedNodes&) = delete;
  // The number of the node added for a notebook id (or, with `tag`, a tag name as given);
  // kNone when none.
  Ref added(std::string_view key, bool tag = false) const;
  void add(std::string_view key, Ref node, bool tag = false);
  // The number of the edge type "folder" (or, with `tag`, "tag") in `g`.
  Ref edgeType(graphBuilder& g, bool tag);

 private:
  // By the notebook ids and tag names, which keys_ holds.
  TextNumbers folders_, tags_;
  std::deque<std::string> keys_;
  Ref folder_type_ = graphBuilder::kNone, tag_type_ = graphBuilder::kNone;
};

// False when the id names no document of the repository (nothing is added). `shared`, when
// given, belongs to `g`.
bool addDocumentFileNode(graphBuilder& g, const repository& repo, std::string_view doc_id, std::string_view title,
                         double weight, SharedNodes* shared = nullptr);
// The node of a document of the repository (its id trimmed and not empty), as
// addDocumentFileNode adds it.
void addDocumentNode(graphBuilder& g, const repository& repo, const docInfo& info, std::string_view title,
                     double weight, SharedNodes* shared = nullptr);
void addPDFFileNode(graphBuilder& g, const repository& repo, std::string_view resource_id, double weight);
void addTagNodeToTarget(graphBuilder& g, std::string_view target_id, std::string_view name);
void addTagNodeToTarget(graphBuilder& g, graphBuilder::Ref target, std::string_view name, SharedNodes& shared);
void addBlockContext(graphBuilder& g, const repository& repo, const blockInfo& block);
void addPDFRefNodes(graphBuilder& g, std::string_view source_id, const PDFRef& ref);
void addPDFMindmapToGraph(graphBuilder& g, const repository& repo, const index::Mindmap& m,
                          SharedNodes* shared = nullptr);
bool addMindmapCardNoteRelation(graphBuilder& g, const repository& repo, std::string_view source_id,
                                std::string_view doc_id, std::string_view title, SharedNodes* shared = nullptr);
void addPDFMindmapInternalGraph(graphBuilder& g, const repository& repo, const index::Mindmap& m);
bool pdfMindmapTouchesDocument(const repository& repo, std::string_view doc_id, const index::Mindmap& m);

// The mind map's cards: the PDF's live annotations on its layer, newest first.
std::vector<const index::PDFAnnotation*> indexedPDFAnnotationsForMindmap(const repository& repo,
                                                                        const index::Mindmap& m);
// The note documents (id, title) of the mind map's cards, PDF-only ones included, in card
// order, repeats kept; cards without one are left out.
std::vector<std::pair<std::string, std::string>> mindmapCardNotes(const repository& repo, const index::Mindmap& m);
// A card's note document (id, title) from the index's "card_note_source" relations; both
// empty when none.
std::pair<std::string, std::string> indexedCardNoteDocument(const repository& repo, std::string_view target_type,
                                                            std::string_view target_id);

Node blockInfoToNode(const repository& repo, const blockInfo& block);
std::string pdfMindmapRootTitle(const repository& repo, const index::Mindmap& m);
std::string pdfMindmapCardTitle(const index::PDFAnnotation& a);

}  // namespace tarnwick::graph
