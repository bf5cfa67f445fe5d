#include "graph/repository.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>

#include "core/parallel.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/tags.h"
#include "graph/slots.h"
#include "index/block_links.h"
#include "index/block_search.h"
#include "index/workspace_index.h"
#include "index/document_queries.h"
#include "index/folders.h"
#include "index/link_queries.h"
#include "index/relation_queries.h"

namespace tarnwick::graph {

namespace {

// A layer id as every layer comparison reads it: trimmed, blank meaning "default".
std::string layerKey(std::string_view id) {
  std::string_view t = trimSpace(id);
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
    const std::string name(trimSpace(tag.Name));
    if (name.empty()) continue;
    if (std::string id(trimSpace(tag.ID)); !id.empty()) repo.tagNames[id] = name;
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
    const std::string resource(trimSpace(m.ResourceID));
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

bool containsFold(std::string_view text, std::string_view needle) {
  for (size_t at = text.find('.'); at != std::string_view::npos; at = text.find('.', at + 1)) {
    if (core::EqualFold(text.substr(at, needle.size()), needle)) return true;
  }
  return false;
}

// Whether a text may hold a link, a PDF reference or a block reference; most texts hold
// none, and the parsers need not look at them.
bool mayLink(std::string_view text) {
  return text.find("[[") != std::string_view::npos || text.find("pdf://") != std::string_view::npos ||
         text.find("((") != std::string_view::npos;
}
bool mayReferPDF(std::string_view text) {
  return text.find("pdf://") != std::string_view::npos ||
         (text.find("[[") != std::string_view::npos && containsFold(text, ".pdf"));
}

// Whether the text holds the address pdf:// of this id, ending there; the parser finds no
// address of the id in a text without one.
bool holdsAddress(std::string_view text, std::string_view id) {
  const std::string address = "pdf://" + std::string(id);
  for (size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    const size_t end = at + address.size();
    if (end == text.size()) return true;
    const char c = text[end];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return true;
  }
  return false;
}

// The document links and PDF references of some of a document's text (step 8); counting
// the document's text piece by piece gives what counting it whole gives. Each PDF
// reference also counts for the `blocks` blocks whose collected text holds this piece.
void countDocumentText(repository& repo, const std::string& doc_id, std::string_view text, int64_t blocks = 0) {
  if (text.find("[[") != std::string_view::npos) {
    for (const DocLink& link : parseDocLinks(text, repo.docTitleToID)) {
      if (link.TargetID.empty()) continue;
      ++repo.docLinkCounts[doc_id];
      ++repo.docBacklinkCounts[link.TargetID];
    }
  }
  if (!mayReferPDF(text)) return;
  for (const PDFRef& ref : parsePDFRefs(text, repo.pdfTitleToID)) {
    if (!ref.PDFID.empty()) repo.pdfRefCounts[ref.PDFID] += 1 + blocks;
  }
}

// One recorded block: its info, and the references its collected text holds.
void recordBlock(repository& repo, blockInfo info) {
  ++repo.docChildCounts[info.DocumentID];
  if (info.Content.find("((") != std::string::npos) {
    for (const std::string& target : parseBlockRefs(info.Content)) {
      appendUnique(repo.outBlockRefs[info.ID], target);
      appendUnique(repo.inBlockRefs[target], info.ID);
    }
  }
  if (mayReferPDF(info.Content)) {
    for (PDFRef& ref : parsePDFRefs(info.Content, repo.pdfTitleToID)) {
      if (ref.PDFID.empty()) continue;
      ++repo.pdfRefCounts[ref.PDFID];
      repo.pdfRefsByBlock[info.ID].push_back(std::move(ref));
    }
  }
  std::string id = info.ID;
  repo.blocks[std::move(id)] = std::move(info);
}

// One block row of a document.
struct RowBlock {
  std::string id, parent, type, text;
  std::vector<size_t> children;
  size_t depth = 0;  // blocks from the document down to this one, itself included; 0 for the document's row
};

// The rows of the document being read, in position order. Entries are reused from one
// document to the next, so a pass over the workspace allocates little.
class DocumentRows {
 public:
  void add(const index::BlockRowView& r, bool all_text) {
    if (n_ == rows_.size()) rows_.emplace_back();
    RowBlock& b = rows_[n_++];
    b.id.assign(r.BlockID);
    b.parent.assign(r.ParentID);
    b.type.assign(r.Type);
    // The document's own row keeps its text: it tells a blank title from "Untitled".
    if (all_text || mayLink(r.Text) || r.Type == "doc") {
      b.text.assign(r.Text);
    } else {
      b.text.clear();
    }
    b.children.clear();
    b.depth = 0;
  }
  std::span<RowBlock> rows() { return {rows_.data(), n_}; }
  void clear() { n_ = 0; }

 private:
  std::vector<RowBlock> rows_;
  size_t n_ = 0;
};

// Records one document's blocks from its index rows: what walkDocument records from its
// tree. Block ids are the rows' keys, so no two rows share one.
void recordDocumentRows(repository& repo, const docInfo& doc, std::span<RowBlock> rows, RepositoryDetail detail,
                        std::vector<std::pair<std::string_view, size_t>>& at) {
  at.clear();
  for (size_t i = 0; i < rows.size(); ++i) at.emplace_back(rows[i].id, i);
  std::sort(at.begin(), at.end());
  auto find = [&](std::string_view id) -> const RowBlock* {
    auto it = std::lower_bound(at.begin(), at.end(), std::pair<std::string_view, size_t>(id, 0));
    return it != at.end() && it->first == id ? &rows[it->second] : nullptr;
  };
  std::vector<size_t> roots;
  for (size_t i = 0; i < rows.size(); ++i) {
    RowBlock& r = rows[i];
    if (r.type == "doc" || r.id == doc.ID) continue;
    const RowBlock* p = r.parent.empty() || r.parent == doc.ID ? nullptr : find(r.parent);
    // Rows come in document order, so a parent stands before its children.
    if (p != nullptr && p < &r && p->depth > 0) {
      rows[static_cast<size_t>(p - rows.data())].children.push_back(i);
      r.depth = p->depth + 1;
    } else {
      r.parent.clear();
      r.depth = 1;
      roots.push_back(i);
    }
  }
  if (detail == RepositoryDetail::kCounts) {
    for (const RowBlock& r : rows) {
      if (r.depth > 0) ++repo.docChildCounts[doc.ID];
      if (!r.text.empty()) countDocumentText(repo, doc.ID, r.text, static_cast<int64_t>(r.depth));
    }
    return;
  }
  for (const RowBlock& r : rows) countDocumentText(repo, doc.ID, r.text);
  // The collected texts, children before parents.
  std::vector<std::string> content(rows.size());
  for (size_t k = rows.size(); k-- > 0;) {
    const RowBlock& r = rows[k];
    if (r.depth == 0) continue;
    std::string text = r.text;
    for (size_t c : r.children) text.append(" ").append(content[c]);
    content[k] = std::string(trimSpace(text));
  }
  struct Walk {
    repository& repo;
    const std::string& doc_id;
    std::span<RowBlock> rows;
    std::vector<std::string>& content;
    void block(size_t i, const std::string& parent, const std::string& heading) {
      const RowBlock& r = rows[i];
      model::Block typed;
      typed.Type = r.type;
      blockInfo info{r.id, doc_id, parent, heading, mapBlockType(typed), truncate(trimSpace(r.text), 80),
                     std::move(content[i]), static_cast<int64_t>(r.children.size())};
      if (info.Title.empty()) info.Title = truncate(r.type, 80);
      const std::string next_heading = info.Type == "heading" ? r.id : heading;
      recordBlock(repo, std::move(info));
      for (size_t c : r.children) block(c, r.id, next_heading);
    }
  } walk{repo, doc.ID, rows, content};
  for (size_t root : roots) walk.block(root, "", "");
}

// A live documents row as the document list shows it; none when its notebook is not listed.
docInfo docInfoOf(const index::DocumentRowView& d) {
  return docInfo{std::string(d.ID), firstNonEmpty({d.Title, "无标题"}), std::string(d.NotebookID),
                 std::string(d.CreatedAt), std::string(d.UpdatedAt)};
}
std::optional<docInfo> listedDocument(const repository& repo, const index::DocumentRowView& d) {
  if (d.ID.empty() || !repo.notebookTitles.contains(std::string(d.NotebookID))) return std::nullopt;
  return docInfoOf(d);
}

// The document list's order: newest update first, then by title (then by id, so that every
// view sees one order).
struct listKey {
  std::string_view updated, title, id;
  explicit listKey(const docInfo& d) : updated(d.UpdatedAt), title(d.Title), id(d.ID) {}
  bool operator<(const listKey& y) const {
    if (updated != y.updated) return updated > y.updated;
    if (title != y.title) return title < y.title;
    return id < y.id;
  }
};
bool listedBefore(const docInfo& x, const docInfo& y) { return listKey(x) < listKey(y); }

// The index titles a document without a title "Untitled"; its own row's text then lacks
// the word. Such a document (of these ids) is titled, and found by links, as one without a
// title.
void retitleUntitled(repository& repo, const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return;
  (void)index::ForEachOwnRowOfDocumentsTitled("Untitled", [&](std::string_view id, std::string_view text) {
    if (!ids.contains(std::string(id))) return;
    auto it = repo.docInfos.find(std::string(id));
    if (it != repo.docInfos.end() && it->second.Title == "Untitled" && text.find("Untitled") == std::string_view::npos) {
      it->second.Title = "无标题";
    }
  });
}

// Of a whole load from the index's rows, which outlive it: where each listed document
// stands in the list, found by its id or by a lower-cased title (the last listed with it).
// The link rows and counts come grouped by document, mostly in the order of the documents'
// own rows, so an id is first compared with the one that followed the last found there.
class DocumentPlaces {
 public:
  static constexpr uint32_t kNone = TextNumbers::kNone;

  // A listed document's row, in the order the rows came (its id a view of the rows).
  void read(std::string_view id) { read_.emplace_back(id, kNone); }
  // The place of the k-th document read.
  void place(size_t k, uint32_t place) { read_[k].second = place; }
  // Each row's place again from the infos: those of an id read twice are at its last place.
  void placeAgain(const ByID<docInfo>& infos) {
    for (auto& [id, place] : read_) place = infos.find(id)->second.Place;
  }
  // Once every place is known: the ids found, and the titles (each lower-cased title and
  // its document's place, in the list's order).
  void index(const std::vector<std::pair<std::string, uint32_t>>& titles) {
    by_id_.reserve(read_.size());
    for (uint32_t k = 0; k < read_.size(); ++k) by_id_.set(read_[k].first, k);
    // One text holds every title, so that looking one up reads a few neighbouring bytes.
    size_t bytes = 0;
    for (const auto& t : titles) bytes += t.first.size();
    title_bytes_.reserve(bytes);
    for (const auto& t : titles) title_bytes_ += t.first;
    by_title_.reserve(titles.size());
    size_t at = 0;
    for (const auto& [title, place] : titles) {
      by_title_.set(std::string_view(title_bytes_).substr(at, title.size()), place);
      at += title.size();
    }
  }
  // A listed document's place by id, kNone for another id. `next` is where the walk through
  // the rows' order stands; each id found moves it past that id.
  uint32_t placeOf(std::string_view id, size_t& next) const {
    size_t k = next < read_.size() && read_[next].first == id ? next : by_id_.find(id);
    if (k == kNone) return kNone;
    next = k + 1;
    return read_[k].second;
  }
  uint32_t titled(std::string_view key) const { return by_title_.find(key); }

 private:
  std::vector<std::pair<std::string_view, uint32_t>> read_;  // (id, place)
  TextNumbers by_id_;                                         // id -> index into read_
  std::string title_bytes_;
  TextNumbers by_title_;
};

// The visible documents from the index's documents rows: those of listed notebooks that
// are not marked deleted (a hidden document is), in the document list's order.
// `each` hands every live documents row to its argument (about `expected` of them), or
// fails. `places`, when given, is filled too; its rows' texts must outlive it.
template <class Each>
void loadIndexedDocumentsFrom(repository& repo, Each&& each, DocumentPlaces* places = nullptr, size_t expected = 0) {
  std::vector<docInfo> listed;
  listed.reserve(expected);
  // Documents share a few notebooks: whether one is listed is asked once in a row.
  std::string notebook;
  bool notebook_listed = false;
  auto st = each([&](const index::DocumentRowView& d) {
    if (d.ID.empty()) return;
    if (listed.empty() || d.NotebookID != notebook) {
      notebook.assign(d.NotebookID);
      notebook_listed = repo.notebookTitles.contains(notebook);
    }
    if (!notebook_listed) return;
    listed.push_back(docInfoOf(d));
    if (places != nullptr) places->read(d.ID);
  });
  if (!st) return;
  // The keys side by side, so that sorting reads no info. The update stamps mostly share a
  // long beginning; the eight bytes after it, as one number, settle most comparisons.
  size_t common = listed.empty() ? 0 : listed[0].UpdatedAt.size();
  for (const docInfo& d : listed) {
    const std::string_view first = listed[0].UpdatedAt, u = d.UpdatedAt;
    common = std::min<size_t>(common, std::ranges::mismatch(first.substr(0, common), u).in1 - first.begin());
  }
  struct Keyed {
    uint64_t head;  // the eight bytes of the stamp after `common`, the first the highest
    listKey key;
    size_t i;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    keyed.push_back({headAt(listed[i].UpdatedAt, common), listKey(listed[i]), i});
  }
  // Equal heads leave it to the whole key: a stamp ending before eight bytes (read as zeros)
  // and one holding zero bytes there tie, and compare whole.
  std::ranges::sort(keyed,
                    [](const Keyed& x, const Keyed& y) { return x.head != y.head ? x.head > y.head : x.key < y.key; });
  std::vector<size_t> order(listed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].i;
  std::unordered_set<std::string> untitled;
  repo.docInfos.reserve(listed.size());
  repo.docOrder.clear();
  repo.docOrder.reserve(listed.size());
  repo.orderInfos.clear();
  repo.orderInfos.reserve(listed.size());
  for (size_t i : order) {
    if (listed[i].Title == "Untitled") untitled.insert(listed[i].ID);
    listed[i].Place = static_cast<uint32_t>(repo.docOrder.size());
    if (places != nullptr) places->place(i, listed[i].Place);
    repo.docOrder.push_back(listed[i].ID);
    std::string id = listed[i].ID;
    repo.orderInfos.push_back(&repo.docInfos.insert_or_assign(std::move(id), std::move(listed[i])).first->second);
  }
  retitleUntitled(repo, untitled);
  repo.docTitleToID.reserve(repo.docOrder.size());
  std::vector<std::pair<std::string, uint32_t>> titles;  // for `places`
  if (places != nullptr) titles.reserve(repo.orderInfos.size());
  for (const docInfo* info : repo.orderInfos) {
    std::string key = core::ToLower(info->Title);
    // A document listed twice is at its last place, which its info holds by now.
    if (places != nullptr) titles.emplace_back(key, info->Place);
    repo.docTitleToID.insert_or_assign(std::move(key), info->ID);
  }
  if (places != nullptr) {
    if (repo.docInfos.size() < listed.size()) places->placeAgain(repo.docInfos);  // an id listed twice
    places->index(titles);
  }
  repo.allDocuments = true;
}

void loadIndexedDocuments(repository& repo) {
  loadIndexedDocumentsFrom(repo, [](const auto& row) { return index::ForEachLiveIndexedDocument(row); });
}

// Resolves these lower-cased titles in an outline as the whole document list would: to the
// visible document, among those with the title, that comes last in the list's order. The
// titles an untitled document may go by need the whole list.
void loadTitles(repository& repo, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (repo.allDocuments) return;
    if (!repo.askedTitles.insert(key).second) continue;
    if (key == "untitled" || key == "无标题") {
      loadIndexedDocuments(repo);
      return;
    }
    std::optional<docInfo> last;
    (void)index::ForEachLiveIndexedDocumentKeyed(key, [&](const index::DocumentRowView& d) {
      auto info = listedDocument(repo, d);
      if (!info || core::ToLower(info->Title) != key) return;
      if (!last || listedBefore(*last, *info)) last = std::move(info);
    });
    if (!last) continue;
    repo.docTitleToID[key] = last->ID;
    repo.askedDocuments.insert(last->ID);
    std::string id = last->ID;
    repo.docInfos.emplace(std::move(id), std::move(*last));
  }
}

// The titles that the document links of these texts name, resolved.
void loadLinkTitles(repository& repo, const std::vector<std::string_view>& texts) {
  if (repo.allDocuments) return;
  static const TitleMap kNone;
  std::vector<std::string> keys;
  for (std::string_view text : texts) {
    if (text.find("[[") == std::string_view::npos) continue;
    for (const DocLink& link : parseDocLinks(text, kNone)) keys.push_back(core::ToLower(link.Title));
  }
  loadTitles(repo, keys);
}

// Adds the tag relations `each` hands to its argument (document id, tag) to the visible
// documents' tags. Many documents share a tag, so each written tag is normalised once.
template <class Each>
void addIndexedTags(repository& repo, Each&& each) {
  ByID<std::string> names;
  (void)each([&](std::string_view doc_id, std::string_view tag) {
    auto it = repo.docTags.find(doc_id);
    if (it == repo.docTags.end()) {
      if (!repo.docInfos.contains(doc_id)) return;
      it = repo.docTags.emplace(std::string(doc_id), std::vector<std::string>()).first;
    }
    auto name = names.find(tag);
    if (name == names.end()) name = names.emplace(std::string(tag), normalizeGraphTagName(tag, repo.tagNames)).first;
    if (!name->second.empty()) appendUnique(it->second, name->second);
  });
}

// The same for every listed document at once, into orderTagStart and orderTagNames: the
// names are kept once in tagTable, and each document's tags are pointers to them.
void addOrderedTags(repository& repo, const index::WorkspaceLinkRows& rows, const DocumentPlaces& places) {
  const size_t docs = repo.docOrder.size();
  std::vector<std::pair<uint32_t, const std::string*>> found;  // (place, name)
  found.reserve(rows.tags.size());
  size_t walked = 0;
  for (const auto& t : rows.tags) {
    const uint32_t place = places.placeOf(rows.text(t.doc), walked);
    if (place >= docs) continue;
    const std::string_view tag = rows.text(t.tag);
    auto name = repo.tagTable.find(tag);
    if (name == repo.tagTable.end()) {
      // Trimmed, as appendUnique keeps a name.
      const std::string normal = normalizeGraphTagName(tag, repo.tagNames);
      name = repo.tagTable.emplace(std::string(tag), std::string(trimSpace(normal))).first;
    }
    if (!name->second.empty()) found.emplace_back(place, &name->second);
  }
  // Grouped by place, each document's in the order they were found, a name once.
  std::vector<uint32_t>& start = repo.orderTagStart;
  start.assign(docs + 1, 0);
  for (const auto& f : found) ++start[f.first + 1];
  for (size_t p = 0; p < docs; ++p) start[p + 1] += start[p];
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  std::vector<const std::string*>& names = repo.orderTagNames;
  names.assign(found.size(), nullptr);
  for (const auto& f : found) names[next[f.first]++] = f.second;
  uint32_t kept = 0;
  for (size_t p = 0; p < docs; ++p) {
    const uint32_t from = kept;
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const std::string* name = names[k];
      const bool again = std::any_of(names.begin() + from, names.begin() + kept,
                                     [&](const std::string* n) { return n == name || *n == *name; });
      if (!again) names[kept++] = name;
    }
    start[p] = from;
  }
  start[docs] = kept;
  names.resize(kept);
}

// The document tags of the index's tag relations, of every document or of some.
void loadIndexedTags(repository& repo, std::span<const std::string> only = {}, bool all = true) {
  addIndexedTags(repo, [&](const auto& add) {
    return all ? index::ForEachLiveDocumentTag(add) : index::ForEachLiveDocumentTagOf(only, add);
  });
}

// The documents' link, backlink and block counts and the PDFs' reference counts, from the
// index's link rows resolved against this call's titles: what counting every visible
// document's rows gives. Counted by the documents' places in the list, then recorded.
void countIndexedLinks(repository& repo, const index::WorkspaceLinkRows& rows, const DocumentPlaces& places) {
  constexpr uint32_t kNone = DocumentPlaces::kNone;
  // A visible document's place in the list (docInfo::Place).
  size_t next = 0;
  auto place = [&](std::string_view id) { return places.placeOf(id, next); };
  std::vector<int64_t> links(repo.docOrder.size()), backlinks(repo.docOrder.size()), blocks(repo.docOrder.size());
  // The count of the PDF each reference key finds, asked once per distinct key.
  std::unordered_map<std::string_view, int64_t*> count_of;
  auto countOf = [&](std::string_view ref) -> int64_t* {
    auto [it, fresh] = count_of.try_emplace(ref, nullptr);
    if (!fresh) return it->second;
    // An address names its PDF by id as written; a link by one of its titles.
    if (ref.starts_with('a')) {
      if (ref.size() > 1) it->second = &repo.pdfRefCounts[std::string(ref.substr(1))];
    } else if (auto t = repo.pdfTitleToID.find(std::string(ref.substr(1))); t != repo.pdfTitleToID.end()) {
      it->second = &repo.pdfRefCounts[t->second];
    }
    return it->second;
  };
  index::WorkspaceLinkRows::Text doc{UINT32_MAX, 0};
  uint32_t owner = kNone;
  for (const index::WorkspaceLinkRows::Link& r : rows.links) {
    if (r.doc.at != doc.at) {  // rows of one document share their id's text
      doc = r.doc;
      owner = place(rows.linkText(r.doc));
    }
    if (owner == kNone) continue;
    if (r.has_doc_links) {
      index::ForEachLinkKey(rows.linkText(r.doc_links), [&](std::string_view title) {
        if (const uint32_t target = places.titled(title); target != kNone) {
          ++links[owner];
          ++backlinks[target];
        }
      });
    }
    if (!r.has_pdf_refs) continue;
    index::ForEachLinkKey(rows.linkText(r.pdf_refs), [&](std::string_view ref) {
      if (int64_t* n = countOf(ref)) *n += 1 + r.depth;
    });
  }
  next = 0;
  for (const index::WorkspaceLinkRows::Count& c : rows.counts) {
    if (const uint32_t at = place(rows.linkText(c.doc)); at != kNone) blocks[at] = c.blocks;
  }
  repo.orderCounts.resize(repo.docOrder.size());
  for (uint32_t i = 0; i < repo.docOrder.size(); ++i) repo.orderCounts[i] = {links[i], backlinks[i], blocks[i]};
}

// Records the rows that `each` walks, grouped by document (rows of one document follow
// each other), of the visible documents only.
template <class Each>
void recordRows(repository& repo, RepositoryDetail detail, Each&& each) {
  const docInfo* current = nullptr;
  DocumentRows rows;
  std::vector<std::pair<std::string_view, size_t>> at;
  auto flush = [&] {
    if (current != nullptr) recordDocumentRows(repo, *current, rows.rows(), detail, at);
    rows.clear();
  };
  std::string current_id;
  bool started = false;
  const core::Status st = each([&](const index::BlockRowView& r) {
    if (!started || r.DocID != current_id) {
      flush();
      started = true;
      current_id.assign(r.DocID);
      auto it = repo.docInfos.find(current_id);
      current = it == repo.docInfos.end() ? nullptr : &it->second;
    }
    if (current != nullptr) rows.add(r, detail == RepositoryDetail::kBlocks);
  });
  if (st) flush();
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

int64_t repository::count(const ByID<int64_t>& counts, std::string_view id) const {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

docCounts repository::countsOf(const docInfo& doc) const {
  if (!orderCounts.empty()) return doc.Place < orderCounts.size() ? orderCounts[doc.Place] : docCounts{};
  return {count(docLinkCounts, doc.ID), count(docBacklinkCounts, doc.ID), count(docChildCounts, doc.ID)};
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
  repo.complete = true;
  repo.allDocuments = true;
  loadCatalogues(repo);
  ByID<model::Block> docs;
  for (const filesys::DocumentSummary& entry : filesys::ListDocuments()) {
    if (entry.ID.empty()) continue;
    auto doc = filesys::ReadDocument(entry.ID);
    if (!doc) continue;  // unreadable: part of no view
    const std::string property = doc->Properties.is_object() && doc->Properties.contains("title")
                                     ? asString(doc->Properties["title"])
                                     : std::string();
    docInfo info{entry.ID, firstNonEmpty({entry.Title, property, "无标题"}), entry.Notebook, entry.Created,
                 entry.Updated};
    if (!repo.docInfos.contains(entry.ID)) repo.docOrder.push_back(entry.ID);
    repo.docTitleToID[core::ToLower(info.Title)] = entry.ID;
    repo.docInfos[entry.ID] = std::move(info);
    docs[entry.ID] = std::move(*doc);
  }
  for (const std::string& id : repo.docOrder) {
    std::vector<std::string> tags = tagsFromProperties(docs[id].Properties, repo.tagNames);
    if (!tags.empty()) repo.docTags[id] = std::move(tags);
  }
  for (const std::string& id : repo.docOrder) walkDocument(repo, id, &docs[id], "", "");
  for (const std::string& id : repo.docOrder) countDocumentText(repo, id, collectBlockText(&docs[id]));
  return repo;
}

repository loadRepository(RepositoryDetail detail) {
  if (!index::IndexOpen()) return loadRepositoryFromDocuments();
  repository repo;
  if (detail == RepositoryDetail::kCounts) {
    // Everything the counts need, read at once from one state of the index. A second
    // thread reads the catalogues meanwhile and then takes in the documents and their tags
    // as soon as those are read, while this one reads the links. Each side takes and gives
    // back its own reader leases, and neither waits for the other while it holds one.
    index::WorkspaceLinkRows rows;
    DocumentPlaces places;
    core::Status read;
    std::mutex mu;
    std::condition_variable documents_cv;
    std::optional<bool> documents_whole;
    core::RunInParallel(2, 1, 2, [&](size_t part) {
      if (part == 0) {
        read = index::ReadWorkspaceLinkRows(rows, [&](bool whole) {
          {
            std::lock_guard lock(mu);
            documents_whole = whole;
          }
          documents_cv.notify_all();
        });
        return;
      }
      loadCatalogues(repo);
      {
        std::unique_lock lock(mu);
        documents_cv.wait(lock, [&] { return documents_whole.has_value(); });
        if (!*documents_whole) return;
      }
      loadIndexedDocumentsFrom(repo, [&](const auto& row) -> core::Status {
        for (const auto& d : rows.documents) {
          row(index::DocumentRowView{rows.text(d.id), rows.text(d.title), rows.text(d.notebook), rows.text(d.created),
                                     rows.text(d.updated)});
        }
        return {};
      }, &places, rows.documents.size());
      addOrderedTags(repo, rows, places);
    });
    if (!read) {
      // The catalogues alone, as when the rows cannot be read at all.
      repository bare;
      loadCatalogues(bare);
      return bare;
    }
    countIndexedLinks(repo, rows, places);
    return repo;
  }
  loadCatalogues(repo);
  if (detail == RepositoryDetail::kCatalogues) return repo;
  loadIndexedDocuments(repo);
  loadIndexedTags(repo);
  recordRows(repo, detail, [](const auto& row) { return index::ForEachIndexedBlockRow(row); });
  return repo;
}

repository loadRepositoryOutline() {
  if (!index::IndexOpen()) return loadRepositoryFromDocuments();
  repository repo;
  loadCatalogues(repo);
  return repo;
}

void loadDocumentInfos(repository& repo, std::span<const std::string> ids) {
  if (repo.allDocuments) return;
  std::vector<std::string> fresh;
  for (const std::string& id : ids) {
    if (repo.askedDocuments.insert(id).second) fresh.push_back(id);
  }
  std::unordered_set<std::string> untitled;
  (void)index::ForEachLiveIndexedDocumentOf(fresh, [&](const index::DocumentRowView& d) {
    auto info = listedDocument(repo, d);
    if (!info) return;
    if (info->Title == "Untitled") untitled.insert(info->ID);
    std::string id = info->ID;
    repo.docInfos.emplace(std::move(id), std::move(*info));
  });
  retitleUntitled(repo, untitled);
}

void loadFocus(repository& repo, const Focus& focus) {
  if (repo.complete) return;
  loadDocumentInfos(repo, focus.docs);
  std::vector<std::string> docs;
  for (const std::string& id : focus.docs) {
    if (repo.docInfos.contains(id) && std::ranges::find(docs, id) == docs.end()) docs.push_back(id);
  }
  std::vector<std::string> pdfs;
  for (const std::string& id : focus.pdfs) {
    if (repo.pdf(id) != nullptr && std::ranges::find(pdfs, id) == pdfs.end()) pdfs.push_back(id);
  }
  loadIndexedTags(repo, docs, false);
  std::vector<std::string> keys;
  for (const std::string& id : docs) keys.push_back(core::ToLower(repo.docInfos.at(id).Title));
  loadTitles(repo, keys);

  // The documents whose rows are counted: the focused ones, and every one with a row that
  // links to a focused document or refers to a focused PDF. A row can do so only when its
  // text holds the title of the document, or the address or one of the titles of the PDF.
  std::vector<index::BlockTextSearch> searches;
  std::vector<std::function<bool(std::string_view)>> links;  // whether a row found links so
  for (size_t k = 0; k < docs.size(); ++k) {
    auto owner = repo.docTitleToID.find(keys[k]);
    if (owner == repo.docTitleToID.end() || owner->second != docs[k]) continue;  // no link finds it
    searches.push_back({{keys[k]}, "[["});
    links.emplace_back([&repo, id = docs[k]](std::string_view text) {
      return std::ranges::any_of(parseDocLinks(text, repo.docTitleToID),
                                 [&](const DocLink& l) { return l.TargetID == id; });
    });
  }
  std::vector<std::string> found_pdf;  // the PDF of each search, empty for a document's
  found_pdf.resize(searches.size());
  for (const std::string& id : pdfs) {
    auto refers = [&repo, id](std::string_view text) {
      return std::ranges::any_of(parsePDFRefs(text, repo.pdfTitleToID), [&](const PDFRef& r) { return r.PDFID == id; });
    };
    searches.push_back({{"pdf://" + id}, ""});
    links.emplace_back(refers);
    found_pdf.push_back(id);
    // A link names a PDF by its title only when it holds ".pdf".
    for (const auto& [key, owner] : repo.pdfTitleToID) {
      if (owner != id) continue;
      searches.push_back({{key, ".pdf"}, "[["});
      links.emplace_back(refers);
      found_pdf.push_back(id);
    }
  }
  // The focused documents' titles are resolved and the PDFs' are all known, so a row found
  // is checked as it comes; whether its document is visible is asked after.
  std::vector<std::string> linking;
  std::unordered_set<std::string> seen(docs.begin(), docs.end());
  // A text the index can't look up (a title of one or two code points): every row counts.
  const bool whole = !index::ForEachIndexedBlockRowHolding(searches, [&](size_t i, const index::BlockRowView& r) {
    if (seen.contains(std::string(r.DocID))) return;
    const bool wiki = r.Text.find("[[") != std::string_view::npos;
    if (found_pdf[i].empty() ? !wiki : !(wiki || holdsAddress(r.Text, found_pdf[i]))) return;
    if (!links[i](r.Text)) return;
    seen.emplace(r.DocID);
    linking.emplace_back(r.DocID);
  });
  if (whole) {
    loadIndexedDocuments(repo);
    recordRows(repo, RepositoryDetail::kCounts, [](const auto& row) { return index::ForEachIndexedBlockRow(row); });
    return;
  }
  loadDocumentInfos(repo, linking);
  std::vector<std::string> sources = docs;
  for (std::string& id : linking) {
    if (repo.docInfos.contains(id)) sources.push_back(std::move(id));
  }
  // Their rows, kept until the titles their links name are looked up.
  struct Row {
    std::string id, doc, parent, type, text;
  };
  std::vector<Row> rows;
  (void)index::ForEachIndexedBlockRowOf(sources, [&](const index::BlockRowView& r) {
    rows.push_back({std::string(r.BlockID), std::string(r.DocID), std::string(r.ParentID), std::string(r.Type),
                    std::string(r.Text)});
  });
  // The links of the other documents count only where they reach a focused one, whose
  // title is resolved; the focused documents' own links count wherever they go.
  std::vector<std::string_view> texts;
  for (const Row& r : rows) {
    if (std::ranges::find(docs, r.doc) != docs.end()) texts.push_back(r.text);
  }
  loadLinkTitles(repo, texts);
  recordRows(repo, RepositoryDetail::kCounts, [&](const auto& row) -> core::Status {
    for (const Row& r : rows) row(index::BlockRowView{r.id, r.doc, r.parent, r.type, r.text});
    return {};
  });
}

}  // namespace tarnwick::graph
