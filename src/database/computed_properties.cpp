/*
 * Gathers the facts a database view shows about documents and PDFs but which no record stores as
 * such: folder, file type, cards, mind maps, tasks and links. `collect` fills one
 * databaseComputedProperties from the document tree, the index, the PDF states and the calendar,
 * either for everything or for a scope of ids. Its order matters, because later steps read the
 * resources, states and mind maps that earlier ones kept, and a PDF's folder replaces the one from
 * the tree. A source that cannot be read mostly just leaves its facts out. The functions at the
 * end choose display names and paths for PDFs and their mind maps.
 */
#include "database/computed_properties.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "calendar/store.h"
#include "core/unicode.h"
#include "database/values.h"
#include "filesys/doc_tree.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/connection.h"
#include "index/kept_by_stamp.h"
#include "index/document_queries.h"
#include "index/folders.h"
#include "index/pdf_annotations.h"
#include "index/relation_queries.h"
#include "pdfannot/mindmap_layers.h"

namespace tarnwick::database {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Points at the map's own value, or is null when the key is absent. The key is compared as given,
// so it must already be trimmed where the map's keys are.
template <class V>
const V* lookup(const byKey<V>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The first non-blank of the texts, trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!blank(t)) return trimmed(t);
  }
  return {};
}

// Creates the entry even when `names` is empty, so a key in the map does not prove that it has
// names.
void mergeNames(byKey<std::vector<std::string>>& m, const std::string& key, const std::vector<std::string>& names) {
  std::vector<std::string>& slot = m[key];
  slot = appendDatabaseUniqueStrings(slot, names);
}

// Titles of linked documents for one collection, from the document index: for a few ids
// only their rows, else every live row at once; a document the index lacks is read from
// the store, once.
class linkTitleCache {
 public:
  explicit linkTitleCache(const std::set<std::string>& ids) {
    constexpr std::size_t kFewIDs = 256;
    // emplace keeps the first title when two rows trim to the same id.
    auto keep = [this](std::string_view id, std::string_view title) {
      indexed_.emplace(trimmed(id), trimmed(title));
    };
    if (ids.size() <= kFewIDs) {
      const std::vector<std::string> wanted(ids.begin(), ids.end());
      (void)index::ForEachLiveIndexedDocumentOf(wanted, [&](const index::DocumentRowView& d) { keep(d.ID, d.Title); });
    } else if (auto docs = index::ListLiveIndexedDocuments(false)) {
      for (index::LiveIndexedDocument& d : *docs) keep(d.ID, d.Title);
    }
  }
  // Every answer is remembered, the fallback to the id included, so the store is asked at most
  // once per id. A row with a blank title counts as indexed: it yields the id without a read of
  // the store. The returned reference stays valid while the cache lives, since inserting into an
  // unordered_map does not move its elements.
  const std::string& title(const std::string& id) {
    if (auto it = titles_.find(id); it != titles_.end()) return it->second;
    std::string t;
    if (auto it = indexed_.find(id); it != indexed_.end()) {
      t = it->second;
    } else if (auto props = filesys::ReadDocumentProperties(id)) {
      if (props->is_object()) {
        if (auto p = props->find("title"); p != props->end()) t = stringValue(*p);
      }
    }
    if (t.empty()) t = id;
    return titles_.emplace(id, std::move(t)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> indexed_;
  std::unordered_map<std::string, std::string> titles_;
};

std::vector<databaseRelationLink> databaseRelationTargetLinks(const std::set<std::string>& ids,
                                                              linkTitleCache& cache) {
  std::vector<databaseRelationLink> out;
  // The set keeps its ids trimmed, non-blank and in byte order already.
  for (const std::string& id : ids) out.push_back({id, cache.title(id)});
  // Documents with the same title are ordered by id, so the result does not depend on where the
  // titles came from.
  std::stable_sort(out.begin(), out.end(), [](const databaseRelationLink& a, const databaseRelationLink& b) {
    return a.Title != b.Title ? a.Title < b.Title : a.ID < b.ID;
  });
  return out;
}

// Keeps the order of the links but drops repeated titles, so the result can be shorter than
// `links` and must not be matched to it by position.
std::vector<std::string> databaseRelationLinkTitles(const std::vector<databaseRelationLink>& links) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const databaseRelationLink& l : links) {
    std::string t = trimmed(l.Title);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// A document's folder is the nearest notebook above it with a title; a document whose
// notebook's tree counts references to it has backlinks. `docs` narrows the walk's work
// to some documents (null: every one); it returns the documents it met.
std::size_t walkDocumentTreeDatabaseProperties(databaseComputedProperties& out,
                                               const std::set<std::string, std::less<>>* docs,
                                               filesys::TreeFreshness freshness) {
  std::size_t met = 0;
  filesys::WalkDocumentTree(
      [&](const filesys::DocTreeItem& item, const std::vector<const filesys::DocTreeItem*>& parents) {
        if (core::TrimLower(item.Type) != "document") return;
        for (const filesys::DocTreeItem* p : parents) {
          if (core::TrimLower(p->Type) == "document") return;  // no document holds another
        }
        const std::string id = trimmed(item.ID);
        if (id.empty() || (docs && !docs->contains(id))) return;
        ++met;
        // The parents are read from the back, nearest first. One with a blank title is passed over
        // for the next one up; if none has a title, the document gets no entry and folder() falls
        // back.
        for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
          if (!blank((*it)->Title)) {
            out.folderByDoc[id] = trimmed((*it)->Title);
            break;
          }
        }
        if (item.RefCount > 0) out.hasBacklinksByDoc[id] = true;
      },
      freshness);
  return met;
}

void collectDocumentTreeDatabaseProperties(databaseComputedProperties& out,
                                           const std::set<std::string, std::less<>>* docs) {
  if (!docs) {
    walkDocumentTreeDatabaseProperties(out, nullptr, filesys::TreeFreshness::kCurrent);
    return;
  }
  // A few documents' facts from the tree as last built: checking it again lists every
  // notebook's files. Only a document that tree lacks (a new one) has it checked.
  if (walkDocumentTreeDatabaseProperties(out, docs, filesys::TreeFreshness::kAsLastBuilt) < docs->size()) {
    // Both maps start afresh, or entries from the older tree would survive where the checked one
    // writes none. This also discards whatever else stands in them, so the step has to run before
    // the others that write folders and backlinks.
    out.folderByDoc.clear();
    out.hasBacklinksByDoc.clear();
    walkDocumentTreeDatabaseProperties(out, docs, filesys::TreeFreshness::kCurrent);
  }
}

}  // namespace

// `doc_id` must be trimmed, as the keys are. Without a titled folder the answer is the id of the
// document's notebook, not a title.
std::string databaseComputedProperties::folder(std::string_view doc_id) const {
  if (const auto* f = lookup(folderByDoc, doc_id); f && !blank(*f)) return trimmed(*f);
  return trimmed(filesys::GetDocumentNotebookID(doc_id));
}

// The PDF catalogue is what fills this map in `collect`, so a document without a PDF of its own
// reads as "MD".
std::string databaseComputedProperties::fileType(std::string_view doc_id) const {
  if (const auto* t = lookup(fileTypeByDoc, doc_id); t && !blank(*t)) return trimmed(*t);
  return "MD";
}

std::string databaseComputedProperties::pdfFolder(std::string_view folder_id) const {
  if (const auto* n = lookup(pdfFolderNames, folder_id); n && !blank(*n)) return trimmed(*n);
  return "PDF";
}

// Leading '#' signs are dropped and names compared without regard to case, the first spelling
// winning: existing {"##Math"} and added {"math ", "Art"} give {"Math", "Art"}.
std::vector<std::string> appendDatabaseUniqueStrings(const std::vector<std::string>& existing,
                                                     const std::vector<std::string>& added) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::vector<std::string>& items) {
    for (const std::string& raw : items) {
      std::string_view v = raw;
      while (!v.empty() && v.front() == '#') v.remove_prefix(1);
      std::string item = trimmed(v);
      if (item.empty() || !seen.insert(core::ToLower(item)).second) continue;
      out.push_back(std::move(item));
    }
  };
  take(existing);
  take(added);
  return out;
}

// A blank key or value is dropped here, so the sets built through this function hold neither.
void addDatabaseSetValue(byKey<std::set<std::string>>& sets, std::string_view key, std::string_view value) {
  const std::string k = trimmed(key), v = trimmed(value);
  if (k.empty() || v.empty()) return;
  sets[k].insert(v);
}

void addDatabaseCardForDoc(databaseComputedProperties& out, std::string_view doc_id, std::string_view card_id,
                           const std::vector<std::string>& tags) {
  const std::string doc = trimmed(doc_id), card = trimmed(card_id);
  if (doc.empty() || card.empty()) return;
  std::set<std::string>& cards = out.cardsByDoc[doc];
  cards.insert(card);
  // The count is taken from the set, so a card reported both by an annotation and by a relation,
  // or by two relations, counts once. Its tags are still merged each time.
  out.cardCountByDoc[doc] = static_cast<int64_t>(cards.size());
  mergeNames(out.cardTagsByDoc, doc, tags);
}

std::vector<std::string> pdfAnnotationIndexTagNames(const filesys::PDFAnnotation& annotation) {
  std::vector<std::string> out;
  if (!annotation.Tags) return out;
  for (const auto& t : *annotation.Tags) {
    if (!blank(t.Name)) out.push_back(trimmed(t.Name));
  }
  return out;
}

namespace {

// The PDFs whose annotations count as cards, with the document each credits: the
// catalogue's PDFs (their document id), then those only mind maps name (the state's).
std::vector<std::pair<std::string, std::string>> cardCountedPDFs(const databaseComputedProperties& out) {
  std::vector<std::pair<std::string, std::string>> pdfs;
  // Each PDF may appear only once, because creditPDFCards adds to the count per resource for every
  // entry. The catalogue is read first, so its document wins over the one in the state.
  std::unordered_set<std::string> known;
  for (const index::Resource& r : out.pdfResources) {
    const std::string id = trimmed(r.ID);
    if (id.empty() || !known.insert(id).second) continue;
    pdfs.emplace_back(id, trimmed(r.DocID));
  }
  for (const index::Mindmap& m : out.pdfMindmaps) {
    const std::string rid = trimmed(m.ResourceID);
    if (rid.empty() || !known.insert(rid).second) continue;
    // Only looks up states already loaded; a PDF whose state is not there credits no document.
    const auto* state = lookup(out.pdfStates, rid);
    pdfs.emplace_back(rid, state ? trimmed(state->DocID) : std::string());
  }
  return pdfs;
}

void creditPDFCards(databaseComputedProperties& out, const std::vector<std::pair<std::string, std::string>>& pdfs) {
  for (const auto& [rid, doc] : pdfs) {
    auto rows = index::ListPDFAnnotationRows(rid);
    if (!rows) continue;
    for (const auto& a : **rows) {
      // Annotations marked PDFOnly are neither counted as cards nor give tags.
      if (a->PDFOnly) continue;
      const std::vector<std::string> tags = pdfAnnotationIndexTagNames(*a);
      // The PDF's id in front keeps equal annotation ids of two PDFs apart. Annotation a7 of PDF
      // p1 is card "p1:a7"; if p1 belongs to d1 and the note is d2, both documents get the card,
      // while p1 counts it once.
      const std::string card = rid + ":" + trimmed(a->ID);
      out.cardCountByResource[rid] += 1;
      mergeNames(out.cardTagsByResource, rid, tags);
      const std::string note = trimmed(a->NoteDocID);
      if (!doc.empty()) addDatabaseCardForDoc(out, doc, card, tags);
      if (!note.empty() && note != doc) addDatabaseCardForDoc(out, note, card, tags);
    }
  }
}

}  // namespace

// Needs pdfResources, pdfMindmaps and pdfStates filled beforehand. A second call on the same `out`
// would double the counts per resource, though not those per document.
void collectDatabasePDFCardProperties(databaseComputedProperties& out) { creditPDFCards(out, cardCountedPDFs(out)); }

void collectDatabaseRelationProperties(databaseComputedProperties& out,
                                       const std::vector<index::RelationRecord>& relations) {
  // The rows are first sorted into sets and only then written out, so their order does not matter:
  // a tag row may come after the row that ties its card to a document.
  byKey<std::set<std::string>> outgoing, incoming, cards;
  std::unordered_map<std::string, std::vector<std::string>> card_tags;
  for (const index::RelationRecord& r : relations) {
    if (r.Deleted) continue;
    const std::string src = trimmed(r.SourceDocID), tgt = trimmed(r.TargetDocID);
    const std::string& type = r.RelationType;
    if (type == "card_ref") {
      if (src.empty()) continue;
      // Counts rows, whereas the set below counts cards: two references to one card add 2 here but
      // a single card to the document.
      out.cardRefCountByDoc[src] += 1;
      addDatabaseSetValue(cards, src, r.TargetID);
    } else if (type == "doc_link") {
      // A document linking to itself is no link.
      if (src.empty() || tgt.empty() || src == tgt) continue;
      addDatabaseSetValue(outgoing, src, tgt);
      addDatabaseSetValue(incoming, tgt, src);
    } else if (type == "tag_card") {
      // In these rows the source is the tag and the target is the card.
      const std::string tag = trimmed(r.SourceID);
      if (tag.empty()) continue;
      std::vector<std::string>& slot = card_tags[r.TargetID];
      slot = appendDatabaseUniqueStrings(slot, {tag});
    } else if (type == "block_ref") {
      if (!src.empty()) out.blockRefCountByDoc[src] += 1;
    } else if (type == "note_card" || type == "card_note_source") {
      // Here the document is the source and the card the target; the next branch handles the kinds
      // that run the other way.
      if (!src.empty()) addDatabaseSetValue(cards, src, r.TargetID);
    } else if (type == "card_note" || type == "card_source") {
      if (!tgt.empty()) addDatabaseSetValue(cards, tgt, r.SourceID);
    }
  }
  // Collects the far ends of all links in both directions first, so that one cache can fetch their
  // titles together instead of one set per document.
  std::set<std::string> linked;
  for (const auto* sides : {&outgoing, &incoming}) {
    for (const auto& [doc, set] : *sides) linked.insert(set.begin(), set.end());
  }
  linkTitleCache titles(linked);
  for (const auto& [doc, set] : outgoing) {
    auto links = databaseRelationTargetLinks(set, titles);
    // The titles are read before the links are moved away on the next line.
    out.noteLinkTitlesByDoc[doc] = databaseRelationLinkTitles(links);
    out.noteLinksByDoc[doc] = std::move(links);
  }
  for (const auto& [doc, set] : incoming) {
    auto links = databaseRelationTargetLinks(set, titles);
    out.backlinkTitlesByDoc[doc] = databaseRelationLinkTitles(links);
    out.backlinksByDoc[doc] = std::move(links);
    // Counts the distinct documents linking here, not the rows. The flag below is only ever set,
    // never cleared, so it adds to what the tree's reference counts found.
    out.backlinkCountByDoc[doc] = static_cast<int64_t>(set.size());
    if (!set.empty()) out.hasBacklinksByDoc[doc] = true;
  }
  static const std::vector<std::string> kNoTags;
  for (const auto& [doc, set] : cards) {
    for (const std::string& card : set) {
      // Card tags are keyed by the target id exactly as the relation row holds it.
      auto it = card_tags.find(card);
      addDatabaseCardForDoc(out, doc, card, it == card_tags.end() ? kNoTags : it->second);
    }
  }
}

namespace {

// What a collection covers: everything, or the facts of some documents and PDFs.
struct collectionScope {
  // Trimmed, non-blank ids. Code below relies on this: an empty document id, as stateValue returns
  // for a missing state, is never in the scope.
  std::set<std::string, std::less<>> docs, resources;
};

// A PDF state read once per collection.
const filesys::PDFState* stateOf(databaseComputedProperties& out, const std::string& rid) {
  // The returned pointer refers to the entry in out.pdfStates. A failed load is not remembered, so
  // another call for that PDF tries again.
  if (const auto* s = lookup(out.pdfStates, rid)) return s;
  if (auto state = filesys::LoadPDFState(rid)) return &out.pdfStates.emplace(rid, std::move(*state)).first->second;
  return nullptr;
}

// Only the kinds the tallies read: a workspace's card-to-deck rows and the like are many.
const std::vector<std::string>& talliedRelationTypes() {
  // Must name every kind that collectDatabaseRelationProperties has a branch for; a kind missing
  // here would not reach its branch in a full collection or a scoped one.
  static const std::vector<std::string> kTallied = {"card_ref",  "doc_link",         "tag_card",  "block_ref",
                                                    "note_card", "card_note_source", "card_note", "card_source"};
  return kTallied;
}

// The relation rows the tallies of the scope's documents read: those from or to the
// documents, and the tag rows of the cards among them.
std::vector<index::RelationRecord> scopedRelations(const collectionScope& scope) {
  std::vector<std::string> types;
  for (const std::string& t : talliedRelationTypes()) {
    // Tag rows are fetched in a second step by card, once the first rows have shown which cards
    // matter.
    if (t != "tag_card") types.push_back(t);
  }
  const std::vector<std::string> docs(scope.docs.begin(), scope.docs.end());
  auto rows = index::ListRelationsTouchingDocuments(docs, types);
  if (!rows) return {};
  std::set<std::string> cards;
  for (const index::RelationRecord& r : *rows) {
    const std::string& type = r.RelationType;
    // Takes the card from the same side of the row as collectDatabaseRelationProperties does. The
    // ids stay untrimmed, since they are matched against the target ids of the tag rows.
    if (type == "card_ref" || type == "note_card" || type == "card_note_source") cards.insert(r.TargetID);
    if (type == "card_note" || type == "card_source") cards.insert(r.SourceID);
  }
  const std::vector<std::string> card_ids(cards.begin(), cards.end());
  // Tag rows are written for cards and for PDF mind-map cards.
  static const std::vector<std::string> kCardTargets = {"card", "pdf_mindmap_card"};
  // If this query fails, the rows found so far are still returned and the cards merely lack their
  // tags.
  if (auto tags = index::ListRelationsToTargets("tag_card", kCardTargets, card_ids)) {
    for (index::RelationRecord& r : *tags) rows->push_back(std::move(r));
  }
  return std::move(*rows);
}

// The live calendar tasks per note they name (trimmed source id), as of one calendar
// revision of the open index. Every write of a task raises the revision, so a tally of the
// revision read now is the current one, and a refresh of one record does not list every
// task again.
using taskTallyStamp = std::pair<uint64_t, int64_t>;  // index::ConnectionGeneration(), revision
index::KeptByStamp<taskTallyStamp, std::shared_ptr<const byKey<int64_t>>, 1> g_task_tally;

std::shared_ptr<const byKey<int64_t>> calendarTaskCounts() {
  const uint64_t connection = index::ConnectionGeneration();
  if (auto revision = calendar::GetCalendarStateRevision()) {
    if (auto kept = g_task_tally.Find("", {connection, *revision})) return std::move(*kept);
  }
  auto counts = std::make_shared<byKey<int64_t>>();
  auto state = calendar::ListCalendarStateWithRevision();  // the tasks and their revision from one snapshot
  if (!state) return counts;
  for (const calendar::CalendarTask& t : state->Tasks) {
    if (t.Deleted) continue;
    std::string source = trimmed(t.SourceID);
    if (!source.empty()) (*counts)[std::move(source)] += 1;
  }
  // Stamped with the revision that came with the tasks, not the one read at the top: a task
  // written between the two reads would otherwise leave the tally under the wrong number.
  g_task_tally.Put("", {connection, state->Revision}, counts);
  return counts;
}

// A null scope means everything. With a scope, each source is narrowed in its own way, by query or
// by filter, before the same tallies run.
databaseComputedProperties collect(const collectionScope* scope) {
  databaseComputedProperties out;
  // The tree is kept by the document store: walking it costs no reads.
  collectDocumentTreeDatabaseProperties(out, scope ? &scope->docs : nullptr);

  if (auto folders = index::ListFolders("pdf")) {
    for (const index::Folder& f : *folders) {
      if (blank(f.ID) || blank(f.Name)) continue;
      // Keyed by the folder id as stored, just as the resources below look it up with their
      // untrimmed FolderID.
      out.pdfFolderNames[f.ID] = trimmed(f.Name);
    }
  }

  // Holds every catalogued PDF, also those the scope leaves out, so that the mind-map filter can
  // tell a PDF already ruled out from one the catalogue does not know.
  std::set<std::string, std::less<>> catalogued;
  auto resources = index::ListResources("pdf");
  if (resources) {
    // A copy, because the URL is replaced; the list itself is read again further down.
    for (index::Resource r : *resources) {
      r.URL = "/api/resources/" + r.ID + "/file";
      const std::string id = trimmed(r.ID);
      if (!id.empty()) catalogued.insert(id);
      const std::string doc = trimmed(r.DocID);
      // A PDF is kept when the scope names it, when it names the PDF's document, or, if the
      // catalogue gives no document, when it names the one in the PDF's state.
      if (scope && !scope->resources.contains(id) && !scope->docs.contains(doc)) {
        // Its tallies credit the state's document when the catalogue names none.
        if (!doc.empty() || id.empty()) continue;
        const filesys::PDFState* state = stateOf(out, id);
        if (!scope->docs.contains(stateValue(state, "docId"))) continue;
      }
      if (!id.empty()) {
        out.resourcesByID[id] = r;
        out.pdfResources.push_back(r);
        (void)stateOf(out, id);
      }
      if (!doc.empty()) {
        out.fileTypeByDoc[doc] = "PDF";
        if (const auto* name = lookup(out.pdfFolderNames, r.FolderID); name && !blank(*name)) {
          // Replaces the notebook title the tree walk may have set: a PDF's document is shown
          // under its PDF folder.
          out.folderByDoc[doc] = trimmed(*name);
        }
      }
    }
  }

  if (auto all = index::ListAllMindmaps()) {
    if (scope) {
      // The mind maps of the PDFs kept above, and of uncatalogued PDFs the scope names.
      std::erase_if(*all, [&](const index::Mindmap& m) {
        const std::string rid = trimmed(m.ResourceID);
        if (rid.empty()) return true;
        // Kept above, so its mind maps stay. The next test drops those of PDFs the loop above
        // turned away, without loading their states.
        if (out.resourcesByID.contains(rid)) return false;
        if (catalogued.contains(rid)) return true;
        return !scope->resources.contains(rid) && !scope->docs.contains(stateValue(stateOf(out, rid), "docId"));
      });
    }
    out.pdfMindmaps = pdfannot::filterMindmapsByPDFState(*all);
    for (const index::Mindmap& m : out.pdfMindmaps) {
      const std::string rid = trimmed(m.ResourceID);
      if (rid.empty()) continue;
      // The state of a kept PDF was already asked for above. Looking it up avoids a second load
      // for every mind map when the first one failed.
      const filesys::PDFState* state =
          out.resourcesByID.contains(rid) ? lookup(out.pdfStates, rid) : stateOf(out, rid);
      const index::Resource* resource = lookup(out.resourcesByID, rid);
      const std::string name = databasePDFMindmapDisplayName(state, m, resource);
      // Counts every mind map, while equal names are merged below, so there can be fewer names
      // than maps.
      out.mindmapCountByResource[rid] += 1;
      mergeNames(out.mindmapNamesByResource, rid, {name});
      std::string doc = resource ? trimmed(resource->DocID) : std::string();
      if (doc.empty()) doc = stateValue(state, "docId");
      if (!doc.empty()) {
        out.hasMindmapByDoc[doc] = true;
        mergeNames(out.mindmapNamesByDoc, doc, {name});
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> pdfs = cardCountedPDFs(out);
  if (scope && resources && !scope->docs.empty()) {
    // The catalogued PDFs whose annotations name one of the documents as their note.
    const std::vector<std::string> docs(scope->docs.begin(), scope->docs.end());
    std::unordered_set<std::string> listed;
    // Guards against crediting a PDF twice, which would double its card count.
    for (const auto& p : pdfs) listed.insert(p.first);
    if (auto noted = index::ListPDFAnnotationResourceIDsByNoteDocs(docs)) {
      for (const index::Resource& r : *resources) {
        const std::string id = trimmed(r.ID);
        // binary_search needs the returned ids in ascending byte order, and compares the resource
        // id as stored, not the trimmed one.
        if (std::binary_search(noted->begin(), noted->end(), r.ID) && listed.insert(id).second) {
          pdfs.emplace_back(id, trimmed(r.DocID));
        }
      }
    }
  }
  creditPDFCards(out, pdfs);

  for (const auto& [source, count] : *calendarTaskCounts()) {
    out.hasTasksByDoc[source] = true;
    out.taskCountByDoc[source] += count;
  }

  if (scope) {
    collectDatabaseRelationProperties(out, scopedRelations(*scope));
  } else if (auto relations = index::ListIndexedRelationsOfTypes(talliedRelationTypes())) {
    collectDatabaseRelationProperties(out, *relations);
  }
  return out;
}

}  // namespace

databaseComputedProperties collectDatabaseComputedProperties() { return collect(nullptr); }

// Two empty lists still make a scope, so they do not ask for the whole collection. The result may
// also hold entries for documents that were not asked for, and these can be partial: a link from
// an outside document into the scope lists only that link for the outside one. Read only the
// entries of the ids passed in.
databaseComputedProperties collectDatabaseComputedPropertiesFor(const std::vector<std::string>& doc_ids,
                                                                const std::vector<std::string>& resource_ids) {
  collectionScope scope;
  for (const std::string& d : doc_ids) {
    if (!blank(d)) scope.docs.insert(trimmed(d));
  }
  for (const std::string& r : resource_ids) {
    if (!blank(r)) scope.resources.insert(trimmed(r));
  }
  return collect(&scope);
}

// --- names and paths -------------------------------------------------------------------

std::string databaseResourcePath(const index::Resource& resource) {
  // Resources that `collect` kept have their URL set, so PDF p1 gives "/api/resources/p1/file".
  // The file name and then the id serve resources from elsewhere without a URL.
  if (!blank(resource.URL)) return trimmed(resource.URL);
  if (!blank(resource.FileName)) {
    return (std::filesystem::path("resources") / "pdf" / trimmed(resource.FileName)).string();
  }
  return "PDF/" + trimmed(resource.ID);
}

// The catalogue's names come before the state's. A resource whose three names are all blank falls
// through to the state, and the result is empty when neither has one.
std::string databasePDFMindmapSourceName(const filesys::PDFState* state, const index::Resource* resource) {
  if (resource) {
    std::string name = firstNonBlank({resource->Name, resource->OriginalName, resource->FileName});
    if (!name.empty()) return name;
  }
  if (state) return firstNonBlank({state->Name, state->OriginalName, state->FileName});
  return {};
}

std::string databasePDFMindmapLayerName(const filesys::PDFState* state, std::string_view layer_id) {
  if (!state || !state->MindmapLayers) return {};
  // Both ids pass through mindmapLayerKey, so they are compared in the same form. The first
  // matching layer decides, even if its name is blank; the display name then moves on to its next
  // choice.
  const std::string want = pdfannot::mindmapLayerKey(layer_id);
  for (const filesys::PDFMindmapLayer& l : *state->MindmapLayers) {
    if (pdfannot::mindmapLayerKey(l.ID) == want) return trimmed(l.Name);
  }
  return {};
}

// Prefers the layer's name, then the map's own, the root title in the state and the PDF's name.
// The fixed text at the end makes sure the result is never empty, even with a null state and
// resource.
std::string databasePDFMindmapDisplayName(const filesys::PDFState* state, const index::Mindmap& mindmap,
                                          const index::Resource* resource) {
  const std::string layer = databasePDFMindmapLayerName(state, mindmap.LayerID);
  const std::string root = stateValue(state, "mindmapRootTitle");
  const std::string source = databasePDFMindmapSourceName(state, resource);
  return firstNonBlank({layer, mindmap.Name, root, source, "思维导图"});
}

// Uses the map's own name, not its display name: source "Paper" and map "Plan" give
// "Paper/思维导图/Plan", and a missing part is filled with a fixed word.
std::string databasePDFMindmapPathFromState(const filesys::PDFState* state, const index::Resource* resource,
                                            const index::Mindmap& mindmap) {
  std::string source = databasePDFMindmapSourceName(state, resource);
  std::string name = trimmed(mindmap.Name);
  return (source.empty() ? std::string("PDF") : source) + "/思维导图/" + (name.empty() ? "思维导图" : name);
}

// Reads two fields by key; any other key gives an empty string, and so does a null state. Callers
// can therefore treat a missing state like a blank field.
std::string stateValue(const filesys::PDFState* state, std::string_view key) {
  if (!state) return {};
  if (key == "docId") return trimmed(state->DocID);
  if (key == "mindmapRootTitle") return trimmed(state->MindmapRootTitle);
  return {};
}

}  // namespace tarnwick::database
