/*
 * Turns repository rows (documents, blocks, PDFs, tags, mindmaps and their cards) into nodes and
 * edges of a graph builder. A node's id is a kind prefix plus the row's id, so separate calls that
 * meet the same thing build the same id and the builder merges them. Adding one thing pulls in its
 * surroundings: a mindmap brings its PDF and its cards' documents, and a document brings its
 * notebook folder and tags. A caller adding many documents to one builder can pass a SharedNodes,
 * which remembers the folders and tags already added so that edges go by number instead of by id
 * text.
 */
#include "graph/nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"

namespace tarnwick::graph {

namespace {

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// A blank layer and the layer "default" are the same one, so a mindmap without a layer id matches
// annotations of either form.
std::string layerKey(std::string_view id) {
  std::string t = trimmed(id);
  return t.empty() ? std::string("default") : t;
}

// Gives null, not an empty object, when the reference has neither a page above 0 nor a highlight.
core::Json refMetadata(const PDFRef& ref) {
  core::Json meta = core::Json::object();
  if (ref.Page > 0) meta["page"] = ref.Page;
  if (!ref.HighlightID.empty()) meta["highlightId"] = ref.HighlightID;
  return meta.empty() ? core::Json() : meta;
}

// A card's note document: the index's relation first, else what the annotation names.
std::pair<std::string, std::string> cardNoteDocument(const repository& repo, const index::Mindmap& m,
                                                     const index::PDFAnnotation& a) {
  // The relation is looked up under resource and annotation joined by a colon: resource "r1" and
  // annotation "a7" give "r1:a7".
  auto found = indexedCardNoteDocument(repo, "pdf_mindmap_card", trimmed(m.ResourceID) + ":" + trimmed(a.ID));
  // A relation that names a document is taken whole, even with a blank title; the annotation's own
  // title is not mixed in.
  if (!found.first.empty()) return found;
  return {trimmed(a.NoteDocID), trimmed(a.NoteDocTitle)};
}

std::string mindmapNodeID(const index::Mindmap& m) { return "mindmap:" + m.ID; }

// The folder node of a document's notebook.
graphBuilder::Ref addFolderNode(graphBuilder& g, const repository& repo, const std::string& notebook) {
  Node folder;
  folder.ID = "folder:" + notebook;
  folder.Type = "folder";
  folder.Title = displayFolderTitleFromMaps(notebook, {&repo.notebookTitles});
  folder.HasChildren = true;
  folder.Weight = 2;
  return g.addNode(std::move(folder));
}

}  // namespace

// Returns false, with the graph untouched, when the id is blank or the repository has no document
// under it; callers use this to avoid an edge to a node that is not there.
bool addDocumentFileNode(graphBuilder& g, const repository& repo, std::string_view doc_id, std::string_view title,
                         double weight, SharedNodes* shared) {
  const std::string_view id = trimSpace(doc_id);
  if (id.empty()) return false;
  auto it = repo.docInfos.find(id);
  if (it == repo.docInfos.end() || trimSpace(it->second.ID).empty()) return false;
  addDocumentNode(g, repo, it->second, title, weight, shared);
  return true;
}

void addDocumentNode(graphBuilder& g, const repository& repo, const docInfo& info, std::string_view title,
                     double weight, SharedNodes* shared) {
  const std::string_view id = info.ID;
  const docCounts counts = repo.countsOf(info);
  Node n;
  // 9 is the length of "document:", so the two appends need no second allocation.
  n.ID.reserve(9 + id.size());
  n.ID.append("document:").append(id);
  n.Type = "document";
  // The caller's title comes first, then the indexed one, with the id as the last resort.
  n.Title = firstNonEmpty({title, info.Title, id});
  n.DocumentID = id;
  n.Path = info.Notebook;
  n.Weight = weight;
  n.LinkCount = counts.Links;
  n.BacklinkCount = counts.Backlinks;
  n.ChildCount = counts.Blocks;
  n.HasChildren = n.ChildCount > 0;
  n.CreatedAt = parseMillis(info.CreatedAt);
  n.UpdatedAt = parseMillis(info.UpdatedAt);
  // The id has to be copied before the node is moved away. With `shared` the edges use node_ref
  // instead, so the copy is saved.
  const std::string node_id = shared ? std::string() : n.ID;
  const graphBuilder::Ref node_ref = g.addNode(std::move(n));
  if (!info.Notebook.empty()) {
    if (!shared) {
      addFolderNode(g, repo, info.Notebook);
      g.addEdge("folder:" + info.Notebook, node_id, "folder", true, nullptr, 0.5);
    } else {
      // The first document of a notebook adds the folder node and later ones add just their edge.
      // Leaving out the repeats changes nothing: the merge would meet the same title and weight,
      // and link counts of zero.
      graphBuilder::Ref folder = shared->added(info.Notebook);
      if (folder == graphBuilder::kNone) {
        folder = addFolderNode(g, repo, info.Notebook);
        shared->add(info.Notebook, folder);
      }
      g.addEdge(folder, node_ref, shared->edgeType(g, false), true, nullptr, 0.5);
    }
  }
  // Both branches make the same tag node and an edge from the tag to this document; they differ in
  // whether the ends are found by number or by id text.
  repo.forEachTagOf(info, [&](const std::string& name) {
    if (shared) {
      addTagNodeToTarget(g, node_ref, name, *shared);
    } else {
      addTagNodeToTarget(g, node_id, name);
    }
  });
}

// Adds nothing for a blank id or a PDF the repository does not know. The folder, if there is one,
// is joined to the PDF by an edge from folder to file.
void addPDFFileNode(graphBuilder& g, const repository& repo, std::string_view resource_id, double weight) {
  const std::string id = trimmed(resource_id);
  if (id.empty()) return;
  const index::Resource* r = repo.pdf(id);
  if (r == nullptr) return;
  int64_t maps = 0;
  // The PDF's children are the mindmaps drawn on it, counted by a walk over the whole list at each
  // call.
  for (const index::Mindmap& m : repo.dbMindmaps) maps += m.ResourceID == id ? 1 : 0;
  Node n;
  n.ID = "pdf:" + id;
  n.Type = "pdf";
  n.Title = firstNonEmpty({r->OriginalName, r->Name, id});
  n.PDFID = id;
  n.Path = r->FileName;
  n.Weight = weight;
  n.LinkCount = repo.count(repo.pdfRefCounts, id);
  n.ChildCount = maps;
  n.HasChildren = maps > 0;
  n.CreatedAt = parseMillis(r->CreatedAt);
  n.UpdatedAt = parseMillis(r->UpdatedAt);
  const std::string node_id = n.ID;
  g.addNode(std::move(n));
  if (!r->FolderID.empty()) {
    Node folder;
    // PDF folders and document notebooks share the "folder:" prefix, so equal ids become one node;
    // the title is therefore looked up in the maps of both.
    folder.ID = "folder:" + r->FolderID;
    folder.Type = "folder";
    folder.Title = displayFolderTitleFromMaps(r->FolderID, {&repo.folderTitles, &repo.notebookTitles});
    folder.HasChildren = true;
    folder.Weight = 2;
    const std::string folder_id = folder.ID;
    g.addNode(std::move(folder));
    g.addEdge(folder_id, node_id, "folder", true, nullptr, 0.5);
  }
}

namespace {

// The tag node of a tag name as given; none (an empty id) for a blank name.
Node tagNode(std::string_view name) {
  // Blanks go first so that leading '#' signs are at the front, and again after those are removed:
  // " ## work " becomes "work". A name of nothing but '#' and blanks ends as the empty node.
  std::string_view t = trimSpace(name);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  t = trimSpace(t);
  Node n;
  if (t.empty()) return n;
  n.ID = tagNodeID(t);
  n.Type = "tag";
  n.Title = std::string(t);
  n.Weight = 1;
  return n;
}

}  // namespace

// The target node is not added here. Its edge shows in the reply only if the caller adds that node
// too, since the reply drops edges without both ends.
void addTagNodeToTarget(graphBuilder& g, std::string_view target_id, std::string_view name) {
  if (target_id.empty()) return;
  Node n = tagNode(name);
  if (n.ID.empty()) return;
  const std::string tag_id = n.ID;
  g.addNode(std::move(n));
  g.addEdge(tag_id, target_id, "tag", true, nullptr, 1);
}

void addTagNodeToTarget(graphBuilder& g, graphBuilder::Ref target, std::string_view name, SharedNodes& shared) {
  if (target == graphBuilder::kNone) return;
  // The key is the name as written, so "#work" and "work" get separate entries. Both lead to one
  // node, because tagNode strips them to the same text and the builder returns the same number for
  // the same id.
  graphBuilder::Ref tag = shared.added(name, true);
  if (tag == graphBuilder::kNone) {
    Node n = tagNode(name);
    // A blank name is not remembered; it comes back through tagNode each time and adds nothing.
    if (n.ID.empty()) return;
    tag = g.addNode(std::move(n));
    shared.add(name, tag, true);
  }
  g.addEdge(tag, target, shared.edgeType(g, true), true, nullptr, 1);
}

// The lookup's result is passed on unchanged, so its "not found" value must equal the builder's
// kNone, which the assertion checks. Tags and folders have separate tables, so a tag and a
// notebook with the same text do not mix.
graphBuilder::Ref SharedNodes::added(std::string_view key, bool tag) const {
  static_assert(TextNumbers::kNone == graphBuilder::kNone);
  return (tag ? tags_ : folders_).find(key);
}

// The number is filed under the entry kept in keys_, not under the caller's view, whose text may
// be gone after the call.
void SharedNodes::add(std::string_view key, Ref node, bool tag) {
  (tag ? tags_ : folders_).set(keys_.emplace_back(key), node);
}

// Numbers the edge type on first use and keeps it. These numbers, like the node numbers held here,
// belong to one builder, so a SharedNodes must not be used with a second one.
graphBuilder::Ref SharedNodes::edgeType(graphBuilder& g, bool tag) {
  Ref& type = tag ? tag_type_ : folder_type_;
  if (type == graphBuilder::kNone) type = g.intern(tag ? "tag" : "folder");
  return type;
}

Node blockInfoToNode(const repository& repo, const blockInfo& b) {
  // A block missing from the map has no references in that direction and counts as 0.
  auto refs = [&](const ByID<std::vector<std::string>>& m) {
    auto it = m.find(b.ID);
    return it == m.end() ? int64_t{0} : static_cast<int64_t>(it->second.size());
  };
  Node n;
  n.ID = "block:" + b.ID;
  n.Type = b.Type;
  n.Title = b.Title.empty() ? b.ID : b.Title;
  n.DocumentID = b.DocumentID;
  n.BlockID = b.ID;
  n.LinkCount = refs(repo.outBlockRefs);
  n.BacklinkCount = refs(repo.inBlockRefs);
  // Each reference in or out adds 0.45 to a base of 1: three out and one in give 1 + 0.45 * 4 =
  // 2.8.
  n.Weight = 1 + 0.45 * static_cast<double>(n.LinkCount + n.BacklinkCount);
  n.ChildCount = b.ChildCount;
  n.HasChildren = b.ChildCount > 0;
  // Without content the metadata stays null, so the node's JSON has no "metadata" key.
  if (!b.Content.empty()) n.Metadata = core::Json{{"preview", truncate(b.Content, 240)}};
  return n;
}

// Adds what surrounds a block: its document, heading, document tags and PDF references. The
// block's own node is left to the caller, and without it these edges drop out of the reply.
void addBlockContext(graphBuilder& g, const repository& repo, const blockInfo& b) {
  const std::string block_id = "block:" + b.ID;
  // A light document node without counts or folder. If the document is unknown its title stays
  // empty, and a fuller node added under the same id can still fill it in.
  Node doc;
  doc.ID = "document:" + b.DocumentID;
  doc.Type = "document";
  if (auto it = repo.docInfos.find(b.DocumentID); it != repo.docInfos.end()) doc.Title = it->second.Title;
  doc.DocumentID = b.DocumentID;
  doc.HasChildren = true;
  doc.Weight = 4;
  const std::string doc_id = doc.ID;
  g.addNode(std::move(doc));
  // The "owner" role tells this edge from the heading's, which has the same type but no metadata.
  g.addEdge(doc_id, block_id, "parent_child", true, core::Json{{"role", "owner"}}, 2);
  // A heading id that leads to no known block is skipped, which leaves the block tied to its
  // document alone.
  if (!b.HeadingID.empty()) {
    if (auto h = repo.blocks.find(b.HeadingID); h != repo.blocks.end()) {
      g.addNode(blockInfoToNode(repo, h->second));
      g.addEdge("block:" + b.HeadingID, block_id, "parent_child", true, nullptr, 1.5);
    }
  }
  if (auto tags = repo.docTags.find(b.DocumentID); tags != repo.docTags.end()) {
    for (const std::string& name : tags->second) {
      Node tag;
      tag.ID = tagNodeID(name);
      tag.Type = "tag";
      tag.Title = name;
      tag.Weight = 1;
      const std::string tag_id = tag.ID;
      g.addNode(std::move(tag));
      // This edge runs from the block to the tag, the other way round from addTagNodeToTarget, so
      // code that reads the direction of "tag" edges meets both forms.
      g.addEdge(block_id, tag_id, "tag", true, nullptr, 1);
    }
  }
  if (auto refs = repo.pdfRefsByBlock.find(b.ID); refs != repo.pdfRefsByBlock.end()) {
    for (const PDFRef& ref : refs->second) addPDFRefNodes(g, block_id, ref);
  }
}

// Links the source to the PDF and, if the reference names a highlight, also to that highlight with
// a stronger edge. Edge weights sum on repeats: two references from one block to the same PDF give
// a single "pdf_ref" edge of weight 2 + 2 = 4.
void addPDFRefNodes(graphBuilder& g, std::string_view source_id, const PDFRef& ref) {
  if (ref.PDFID.empty()) return;
  Node pdf;
  pdf.ID = "pdf:" + ref.PDFID;
  pdf.Type = "pdf";
  pdf.Title = firstNonEmpty({ref.PDFTitle, ref.PDFID});
  pdf.PDFID = ref.PDFID;
  pdf.Weight = 2;
  const std::string pdf_id = pdf.ID;
  g.addNode(std::move(pdf));
  const core::Json meta = refMetadata(ref);
  g.addEdge(source_id, pdf_id, "pdf_ref", true, meta, 2);
  if (ref.HighlightID.empty()) return;
  Node h;
  // The PDF's id is part of the highlight's, so equal highlight ids in two PDFs remain two nodes.
  h.ID = "pdf_highlight:" + ref.PDFID + ":" + ref.HighlightID;
  h.Type = "pdf_highlight";
  h.Title = ref.HighlightID;
  h.PDFID = ref.PDFID;
  h.Page = ref.Page;
  h.Metadata = meta;
  h.Weight = 1.8;
  const std::string h_id = h.ID;
  g.addNode(std::move(h));
  g.addEdge(source_id, h_id, "pdf_anchor_ref", true, meta, 3);
}

// Picks the annotations on the mindmap's PDF that lie on its layer, in the repository's order. The
// pointers do not own anything, so they must not outlive the annotations they point to.
std::vector<const index::PDFAnnotation*> indexedPDFAnnotationsForMindmap(const repository& repo,
                                                                        const index::Mindmap& m) {
  std::vector<const index::PDFAnnotation*> out;
  const std::string layer = layerKey(m.LayerID);
  for (const auto& a : repo.annotationsOf(trimmed(m.ResourceID))) {
    if (layerKey(a->LayerID) == layer) out.push_back(a.get());
  }
  return out;
}

std::pair<std::string, std::string> indexedCardNoteDocument(const repository& repo, std::string_view target_type,
                                                            std::string_view target_id) {
  if (target_type != "pdf_mindmap_card") return {};
  const auto* rows = repo.cardNoteRelations(std::string(target_id));
  if (rows == nullptr) return {};
  // The first row that names a document wins. SourceID is read only when SourceDocID is blank and
  // the row's source is itself a document, since otherwise it is the id of something else.
  for (const index::RelationRecord& r : *rows) {
    std::string id = trimmed(r.SourceDocID);
    if (id.empty() && r.SourceType == "document") id = trimmed(r.SourceID);
    if (!id.empty()) return {std::move(id), trimmed(r.Title)};
  }
  return {};
}

// Adds the mindmap as a single node, with its PDF and the documents its cards name; the cards
// themselves come from addPDFMindmapInternalGraph. A mindmap whose PDF is unknown adds nothing.
void addPDFMindmapToGraph(graphBuilder& g, const repository& repo, const index::Mindmap& m, SharedNodes* shared) {
  const std::string resource = trimmed(m.ResourceID);
  if (resource.empty() || repo.pdf(resource) == nullptr) return;
  Node n;
  n.ID = mindmapNodeID(m);
  n.Type = "mindmap";
  n.Title = firstNonEmpty({m.Name, "思维导图"});
  n.MindmapID = m.ID;
  n.PDFID = resource;
  n.ChildCount = m.NodeCount;
  n.HasChildren = m.NodeCount > 0;
  n.CreatedAt = parseMillis(m.CreatedAt);
  n.UpdatedAt = parseMillis(m.UpdatedAt);
  n.Metadata = core::Json{{"layerId", layerKey(m.LayerID)}};
  // Grows slowly with size: a mindmap of 40 nodes weighs 1 + 0.05 * 40 = 3.
  n.Weight = 1 + 0.05 * static_cast<double>(m.NodeCount);
  const std::string node_id = n.ID;
  g.addNode(std::move(n));
  addPDFFileNode(g, repo, resource, 4);
  g.addEdge("pdf:" + resource, node_id, "mindmap_link", true, nullptr, 4);
  // A document named by two cards comes up twice, and its edge from the mindmap then sums to 3 + 3
  // = 6, so the weight shows how many cards lead there.
  for (const auto& [doc, title] : mindmapCardNotes(repo, m)) {
    addMindmapCardNoteRelation(g, repo, node_id, doc, title, shared);
  }
}

// Gives document id and title per card, in annotation order and with repeats; cards without a note
// document are left out.
std::vector<std::pair<std::string, std::string>> mindmapCardNotes(const repository& repo, const index::Mindmap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const index::PDFAnnotation* a : indexedPDFAnnotationsForMindmap(repo, m)) {
    auto note = cardNoteDocument(repo, m, *a);
    if (!note.first.empty()) out.push_back(std::move(note));
  }
  return out;
}

bool addMindmapCardNoteRelation(graphBuilder& g, const repository& repo, std::string_view source_id,
                                std::string_view doc_id, std::string_view title, SharedNodes* shared) {
  const std::string id = trimmed(doc_id);
  // The document is added before the edge, and an unknown one ends the call here, so no edge is
  // left without its end.
  if (id.empty() || !addDocumentFileNode(g, repo, id, title, 2, shared)) return false;
  g.addEdge(source_id, "document:" + id, "mindmap_parent", true, nullptr, 3);
  return true;
}

// A title saved in the PDF's state beats the file's names, which beat the mindmap's own name; a
// fixed text closes the list.
std::string pdfMindmapRootTitle(const repository& repo, const index::Mindmap& m) {
  const std::string resource = trimmed(m.ResourceID);
  std::string state_title;
  if (!resource.empty()) {
    if (auto s = filesys::LoadPDFMindmapStateWithoutDefaultNodes(resource)) state_title = trimmed(s->MindmapRootTitle);
    if (state_title.empty()) {
      // The second load is made only when the first fails or has a blank root title.
      if (auto s = filesys::LoadPDFState(resource)) state_title = trimmed(s->MindmapRootTitle);
    }
  }
  // The PDF may be unknown here, so each of its names falls back to an empty view that the choice
  // passes over.
  const index::Resource* r = repo.pdf(resource);
  return firstNonEmpty({state_title, r ? std::string_view(r->OriginalName) : std::string_view(),
                        r ? std::string_view(r->Name) : std::string_view(),
                        r ? std::string_view(r->FileName) : std::string_view(), m.Name, "PDF 思维导图"});
}

// Tries the card's own texts in order of preference, then its first comment that is not blank,
// then its page, then its id. A card with no text on page 12 is called "第 12 页标注".
std::string pdfMindmapCardTitle(const index::PDFAnnotation& a) {
  for (const std::string* text : {&a.Title, &a.Excerpt, &a.NoteDocTitle, &a.Note, &a.Translation}) {
    if (std::string t = truncate(*text, 48); !t.empty()) return t;
  }
  if (a.Comments) {
    for (const auto& c : *a.Comments) {
      if (!trimSpace(c.Text).empty()) return truncate(c.Text, 48);
    }
  }
  if (a.PageNumber > 0) return fmt::format("第 {} 页标注", a.PageNumber);
  std::string id = trimmed(a.ID);
  return id.empty() ? std::string("未命名标注") : id;
}

// Adds the inside of a mindmap: a root, a node per kept card, and the parent edges and tags.
// Choosing the cards comes first, because both the child counts and the choice of parent depend on
// which cards were kept.
void addPDFMindmapInternalGraph(graphBuilder& g, const repository& repo, const index::Mindmap& m) {
  const std::string resource = trimmed(m.ResourceID);
  if (resource.empty()) return;
  std::vector<const index::PDFAnnotation*> kept;
  std::unordered_map<std::string, const index::PDFAnnotation*> by_id;
  for (const index::PDFAnnotation* a : indexedPDFAnnotationsForMindmap(repo, m)) {
    const std::string id = trimmed(a->ID);
    // Of annotations with the same id the first is kept; a second would merge into the same node
    // and be counted twice among the root's children.
    if (id.empty() || a->PDFOnly || by_id.contains(id)) continue;
    by_id.emplace(id, a);
    kept.push_back(a);
  }
  Node root;
  root.ID = "mindmap_root:" + m.ID;
  root.Type = "mindmap_root";
  root.Title = pdfMindmapRootTitle(repo, m);
  root.MindmapID = m.ID;
  root.PDFID = resource;
  // Counts the kept cards at all levels, not just those directly under the root.
  root.ChildCount = static_cast<int64_t>(kept.size());
  root.HasChildren = !kept.empty();
  root.CreatedAt = parseMillis(m.CreatedAt);
  root.UpdatedAt = parseMillis(m.UpdatedAt);
  root.Weight = 5;
  const std::string root_id = root.ID;
  g.addNode(std::move(root));
  // Counted ahead of the nodes, since a child may come after its parent in the list. A parent that
  // was not kept gets no count.
  std::unordered_map<std::string, int64_t> children;
  for (const index::PDFAnnotation* a : kept) {
    const std::string parent = trimmed(a->ParentID);
    if (by_id.contains(parent)) ++children[parent];
  }
  // The mindmap's id is part of the card's, so the same annotation shown in two mindmaps gives two
  // nodes.
  auto cardID = [&](const index::PDFAnnotation& a) { return "mindmap_node:" + m.ID + ":" + trimmed(a.ID); };
  for (const index::PDFAnnotation* a : kept) {
    auto [doc, doc_title] = cardNoteDocument(repo, m, *a);
    const std::string id = trimmed(a->ID);
    Node n;
    n.ID = cardID(*a);
    n.Type = "mindmap_node";
    n.Title = firstNonEmpty({doc_title, pdfMindmapCardTitle(*a)});
    n.DocumentID = doc;
    n.PDFID = resource;
    n.Page = a->PageNumber;
    n.MindmapID = m.ID;
    n.ChildCount = children[id];
    // A note document makes a card expandable even when no other card lies under it and its child
    // count is 0.
    n.HasChildren = n.ChildCount > 0 || !doc.empty();
    n.CreatedAt = parseMillis(a->CreatedAt);
    n.UpdatedAt = parseMillis(a->UpdatedAt);
    n.Metadata = core::Json{{"kind", a->Kind}, {"excerpt", a->Excerpt}, {"page", a->PageNumber}, {"highlightId", id}};
    n.Weight = 2.5;
    g.addNode(std::move(n));
  }
  for (const index::PDFAnnotation* a : kept) {
    const std::string node_id = cardID(*a);
    auto parent = by_id.find(trimmed(a->ParentID));
    // A card whose parent is blank or was not kept hangs from the root. With A at the top, B under
    // A, and C under a card that was left out, the edges are root to A, A to B and root to C.
    g.addEdge(parent != by_id.end() ? cardID(*parent->second) : root_id, node_id, "mindmap_parent", true, nullptr,
              4);
    if (a->Tags) {
      for (const auto& tag : *a->Tags) addTagNodeToTarget(g, node_id, tag.Name);
    }
  }
}

// Tells whether a card of this mindmap has the document as its note, by the same rule that draws
// the edges in addPDFMindmapToGraph. Both ids are trimmed before they are compared, and a blank
// one matches nothing.
bool pdfMindmapTouchesDocument(const repository& repo, std::string_view doc_id, const index::Mindmap& m) {
  const std::string id = trimmed(doc_id);
  if (id.empty() || trimSpace(m.ResourceID).empty()) return false;
  return std::ranges::any_of(mindmapCardNotes(repo, m), [&](const auto& note) { return note.first == id; });
}

}  // namespace tarnwick::graph
