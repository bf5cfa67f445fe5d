#include "graph/repository.h"

#include <optional>
#include <unordered_set>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/tags.h"
#include "index/workspace_index.h"
#include "index/document_queries.h"
#include "index/folders.h"
#include "index/relation_queries.h"

namespace tarnwick::graph {

namespace {

// A layer id as every layer comparison reads it: trimmed, blank meaning "default".
std::string layerKey(std::string_view id) {
  std::string_view t = core::TrimSpace(id);
  return t.empty() ? std::string("default") : std::string(t);
}

using LayerSet = std::unordered_set<std::string>;

template <class State>
void addStateLayers(const State& state, LayerSet& set) {
  if (state.MindmapLayers) {
    for (const auto& layer : *state.MindmapLayers) set.insert(layerKey(layer.ID));
  }
  if (state.MindmapEdges) {
    for (const auto& edge : *state.MindmapEdges) set.insert(layerKey(edge.LayerID));
  }
  if (set.empty()) set.insert(layerKey(state.ActiveLayerID));
}

// The live layer ids of one PDF: its mind-map state's layers and edge layers (or its active
// layer), and its annotations' layers; failing those, the same from its reading state.
// None when nothing can be read.
std::optional<LayerSet> collectPDFMindmapLayerIDsForResource(const repository& repo, const std::string& resource_id) {
  LayerSet set;
  if (auto state = filesys::LoadPDFMindmapStateWithoutDefaultNodes(resource_id)) addStateLayers(*state, set);
  if (auto rows = index::ListPDFAnnotationRows(resource_id)) {
    repo.annotations_[resource_id] = *rows;
    for (const auto& a : **rows) set.insert(layerKey(a->LayerID));
  }
  if (!set.empty()) return set;
  auto state = filesys::LoadPDFState(resource_id);
  if (!state) return std::nullopt;
  addStateLayers(*state, set);
  if (state->Annotations) {
    for (const auto& a : *state->Annotations) set.insert(layerKey(a.LayerID));
  }
  return set;
}

// Notebooks, folders, tags, PDFs and mind maps (steps 1 to 5 of a load).
void loadCatalogues(repository& repo) {
  for (const filesys::NotebookRecord& nb : filesys::ListNotebookRecords()) repo.notebookTitles[nb.ID] = nb.Title;
  if (auto folders = index::ListFolders()) {
    for (const index::Folder& f : *folders) repo.folderTitles[f.ID] = f.Name;
  }
  for (const filesys::Tag& tag : filesys::ListTags()) {
    if (tag.Deleted) continue;
    const std::string name(core::TrimSpace(tag.Name));
    if (name.empty()) continue;
    if (std::string id(core::TrimSpace(tag.ID)); !id.empty()) repo.tagNames[id] = name;
    repo.tagNames[core::ToLower(name)] = name;
  }
  if (auto pdfs = index::ListResources("pdf")) {
    for (index::Resource& r : *pdfs) {
      repo.pdfByID[r.ID] = repo.pdfs.size();
      for (const std::string* key : {&r.ID, &r.Name, &r.OriginalName, &r.FileName}) {
        if (std::string k = core::TrimLower(*key); !k.empty()) repo.pdfTitleToID[k] = r.ID;
      }
      repo.pdfs.push_back(std::move(r));
    }
  }
  auto mindmaps = index::ListAllMindmaps();
  if (!mindmaps) return;
  ByID<std::optional<LayerSet>> layers;  // remembered answers, by resource id
  for (index::Mindmap& m : *mindmaps) {
    const std::string resource(core::TrimSpace(m.ResourceID));
    if (!resource.empty()) {
      auto it = layers.find(resource);
      std::optional<LayerSet> answer =
          it != layers.end() ? it->second : collectPDFMindmapLayerIDsForResource(repo, resource);
      if (answer) {
        layers[resource] = answer;
        if (!answer->contains(layerKey(m.LayerID))) continue;
      }
      if (!repo.pdfByID.contains(resource)) continue;
    }
    repo.dbMindmaps.push_back(std::move(m));
  }
}

// The visible documents of the document list (step 6), without their trees. The title
// falls back on `property_title` when the list has none.
template <class PropertyTitle>
void loadDocumentList(repository& repo, const std::vector<filesys::DocumentSummary>& list, PropertyTitle property_title) {
  for (const filesys::DocumentSummary& entry : list) {
    if (entry.ID.empty()) continue;
    std::optional<std::string> fallback = property_title(entry.ID);
    if (!fallback) continue;  // unreadable
    docInfo info{entry.ID, firstNonEmpty({entry.Title, *fallback, "无标题"}), entry.Notebook, entry.Created,
                 entry.Updated};
    if (!repo.docInfos.contains(entry.ID)) repo.docOrder.push_back(entry.ID);
    repo.docTitleToID[core::ToLower(info.Title)] = entry.ID;
    repo.docInfos[entry.ID] = std::move(info);
  }
}

// The document links and PDF references of some of a document's text (step 8); counting
// the document's text piece by piece gives what counting it whole gives.
void countDocumentText(repository& repo, const std::string& doc_id, std::string_view text) {
  if (text.find("[[") == std::string_view::npos && text.find("pdf://") == std::string_view::npos) return;
  for (const DocLink& link : parseDocLinks(text, repo.docTitleToID)) {
    if (link.TargetID.empty()) continue;
    ++repo.docLinkCounts[doc_id];
    ++repo.docBacklinkCounts[link.TargetID];
  }
  for (const PDFRef& ref : parsePDFRefs(text, repo.pdfTitleToID)) {
    if (!ref.PDFID.empty()) ++repo.pdfRefCounts[ref.PDFID];
  }
}

// One recorded block: its info, and the references its collected text holds.
void recordBlock(repository& repo, blockInfo info) {
  ++repo.docChildCounts[info.DocumentID];
  const bool may_link = info.Content.find("((") != std::string::npos;
  const bool may_pdf =
      info.Content.find("pdf://") != std::string::npos || info.Content.find("[[") != std::string::npos;
  if (may_link) {
    for (const std::string& target : parseBlockRefs(info.Content)) {
      appendUnique(repo.outBlockRefs[info.ID], target);
      appendUnique(repo.inBlockRefs[target], info.ID);
    }
  }
  if (may_pdf) {
    for (PDFRef& ref : parsePDFRefs(info.Content, repo.pdfTitleToID)) {
      if (ref.PDFID.empty()) continue;
      ++repo.pdfRefCounts[ref.PDFID];
      repo.pdfRefsByBlock[info.ID].push_back(std::move(ref));
    }
  }
  std::string id = info.ID;
  repo.blocks[std::move(id)] = std::move(info);
}

// One document's block rows, in position order.
struct RowBlock {
  std::string id, parent, type, text;
  std::vector<size_t> children;
  size_t depth = 0;  // blocks from the document, this one included
};

// Records one document's blocks from its index rows: what walkDocument records from its tree.
void recordDocumentRows(repository& repo, const std::string& doc_id, std::vector<RowBlock>& rows,
                        RepositoryDetail detail) {
  ByID<size_t> at;
  at.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) at[rows[i].id] = i;  // a later row with one id wins
  std::vector<size_t> roots;
  for (size_t i = 0; i < rows.size(); ++i) {
    RowBlock& r = rows[i];
    if (r.type == "doc" || r.id == doc_id || at[r.id] != i) continue;
    auto p = r.parent.empty() || r.parent == doc_id ? at.end() : at.find(r.parent);
    // Rows come in document order, so a parent stands before its children.
    if (p != at.end() && p->second < i && rows[p->second].type != "doc" && rows[p->second].id != doc_id) {
      rows[p->second].children.push_back(i);
      r.depth = rows[p->second].depth + 1;
    } else {
      r.parent.clear();
      r.depth = 1;
      roots.push_back(i);
    }
  }
  for (const RowBlock& r : rows) countDocumentText(repo, doc_id, r.text);
  if (detail == RepositoryDetail::kCounts) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const RowBlock& r = rows[i];
      if (r.depth == 0) continue;
      ++repo.docChildCounts[doc_id];
      if (r.text.find("pdf://") == std::string::npos && r.text.find("[[") == std::string::npos) continue;
      // The reference counts once for each block whose collected text holds it: this one and
      // each ancestor below the document.
      for (const PDFRef& ref : parsePDFRefs(r.text, repo.pdfTitleToID)) {
        if (!ref.PDFID.empty()) repo.pdfRefCounts[ref.PDFID] += static_cast<int64_t>(r.depth);
      }
    }
    return;
  }
  // The collected texts, children before parents.
  std::vector<std::string> content(rows.size());
  for (size_t k = rows.size(); k-- > 0;) {
    const RowBlock& r = rows[k];
    if (r.depth == 0) continue;
    std::string text = r.text;
    for (size_t c : r.children) text.append(" ").append(content[c]);
    content[k] = std::string(core::TrimSpace(text));
  }
  struct Walk {
    repository& repo;
    const std::string& doc_id;
    std::vector<RowBlock>& rows;
    std::vector<std::string>& content;
    void block(size_t i, const std::string& parent, const std::string& heading) {
      RowBlock& r = rows[i];
      model::Block typed;
      typed.Type = r.type;
      blockInfo info{r.id, doc_id, parent, heading, mapBlockType(typed), "", std::move(content[i]),
                     static_cast<int64_t>(r.children.size())};
      info.Title = truncate(core::TrimSpace(r.text), 80);
      if (info.Title.empty()) info.Title = truncate(r.type, 80);
      const std::string next_heading = info.Type == "heading" ? r.id : heading;
      recordBlock(repo, std::move(info));
      for (size_t c : r.children) block(c, r.id, next_heading);
    }
  } walk{repo, doc_id, rows, content};
  for (size_t root : roots) walk.block(root, "", "");
}

// The document tags of the index's tag relations.
void loadIndexedTags(repository& repo) {
  auto rows = index::ListRelationsBySource("tag", "", "tag_note");
  if (!rows) return;
  for (const index::RelationRecord& r : *rows) {
    if (r.TargetType != "document" || !repo.docInfos.contains(r.TargetID)) continue;
    std::string name = normalizeGraphTagName(r.SourceID, repo.tagNames);
    if (!name.empty()) appendUnique(repo.docTags[r.TargetID], name);
  }
}

}  // namespace

const index::PDFAnnotationRows& repository::annotationsOf(const std::string& resource_id) const {
  static const index::PDFAnnotationRows kNone;
  auto it = annotations_.find(resource_id);
  if (it == annotations_.end()) {
    auto rows = index::ListPDFAnnotationRows(resource_id);
    it = annotations_.emplace(resource_id, rows ? *rows : nullptr).first;
  }
  return it->second ? *it->second : kNone;
}

const std::vector<index::RelationRecord>* repository::cardNoteRelations(const std::string& target_id) const {
  if (!card_notes_) {
    card_notes_ = std::make_unique<ByID<std::vector<index::RelationRecord>>>();
    if (auto rows = index::ListRelationsByTarget("pdf_mindmap_card", "", "card_note_source")) {
      for (index::RelationRecord& r : *rows) (*card_notes_)[r.TargetID].push_back(std::move(r));
    }
  }
  auto it = card_notes_->find(target_id);
  return it == card_notes_->end() ? nullptr : &it->second;
}

const index::Resource* repository::pdf(const std::string& id) const {
  auto it = pdfByID.find(id);
  return it == pdfByID.end() ? nullptr : &pdfs[it->second];
}

int64_t repository::count(const ByID<int64_t>& counts, const std::string& id) const {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

void walkDocument(repository& repo, const std::string& doc_id, const model::Block* block,
                  const std::string& parent_id, const std::string& heading_id) {
  if (block == nullptr) return;
  if (block->Type == "doc") {
    for (const model::Block& child : block->Children) walkDocument(repo, doc_id, &child, parent_id, heading_id);
    return;
  }
  blockInfo info{block->ID,         doc_id,
                 parent_id,         heading_id,
                 mapBlockType(*block), blockTitle(*block),
                 collectBlockText(block), static_cast<int64_t>(block->Children.size())};
  const std::string next_heading = info.Type == "heading" ? block->ID : heading_id;
  recordBlock(repo, std::move(info));
  for (const model::Block& child : block->Children) walkDocument(repo, doc_id, &child, block->ID, next_heading);
}

repository loadRepositoryFromDocuments() {
  repository repo;
  loadCatalogues(repo);
  ByID<model::Block> docs;
  loadDocumentList(repo, filesys::ListDocuments(), [&](const std::string& id) -> std::optional<std::string> {
    auto doc = filesys::ReadDocument(id);
    if (!doc) return std::nullopt;
    std::string title = doc->Properties.is_object() && doc->Properties.contains("title")
                            ? asString(doc->Properties["title"])
                            : std::string();
    docs[id] = std::move(*doc);
    return title;
  });
  for (const std::string& id : repo.docOrder) {
    const model::Block& doc = docs[id];
    std::vector<std::string>& tags = repo.docTags[id];
    tags = tagsFromProperties(doc.Properties, repo.tagNames);
    if (tags.empty()) repo.docTags.erase(id);
  }
  for (const std::string& id : repo.docOrder) walkDocument(repo, id, &docs[id], "", "");
  for (const std::string& id : repo.docOrder) countDocumentText(repo, id, collectBlockText(&docs[id]));
  return repo;
}

repository loadRepository(RepositoryDetail detail) {
  if (!index::IndexOpen()) return loadRepositoryFromDocuments();
  repository repo;
  loadCatalogues(repo);
  if (detail == RepositoryDetail::kCatalogues) return repo;
  loadDocumentList(repo, filesys::ListDocuments(), [](const std::string&) { return std::optional<std::string>(""); });
  loadIndexedTags(repo);
  std::string current;
  std::vector<RowBlock> rows;
  auto flush = [&] {
    if (!current.empty() && repo.docInfos.contains(current)) recordDocumentRows(repo, current, rows, detail);
    rows.clear();
  };
  auto st = index::ForEachIndexedBlockRow([&](const index::BlockRowView& r) {
    if (r.DocID != current) {
      flush();
      current.assign(r.DocID);
    }
    if (!repo.docInfos.contains(current)) return;
    rows.push_back({std::string(r.BlockID), std::string(r.ParentID), std::string(r.Type), std::string(r.Text), {}, 0});
  });
  if (st) flush();
  return repo;
}

}  // namespace tarnwick::graph
