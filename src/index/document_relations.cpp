/*
 * Turns a document's block tree into a flat list of relation records. collectDocumentRelations
 * flattens the tree, then adds structure relations, the document's own relations, the relations
 * found in the entries' content, and last the document links, which are derived from the
 * references gathered before them. Questions about the rest of the workspace go through a
 * RelationLookups, which keeps its answers behind one mutex and also copies them to the recording
 * open on the calling thread. The tag catalogue is fetched before any collecting, and without it
 * the collection fails.
 */
#include "index/document_relations.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/unicode.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/safe_id.h"
#include "index/document_queries.h"
#include "index/index_text.h"
#include "index/tag_catalog.h"

namespace tarnwick::index {

namespace {

using model::Block;

// The shortest round-trip digits, in exponent form when the decimal exponent is below -4
// or 6 and above, as the formatter the relation texts were first written with does.
std::string floatText(double x) { return core::FormatShortestNumber(x); }

// The pointer leads into obj, so it holds only while obj lives unchanged. A key whose value is
// JSON null still gives a pointer; only a missing key or a non-object gives nullptr.
const core::Json* field(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Missing, null and blank values all come back as empty text, and other types are printed first,
// so a numeric id 42 reads as "42".
std::string fieldText(const core::Json& obj, const char* key) {
  const core::Json* v = field(obj, key);
  return v ? std::string(core::TrimSpace(printedText(*v))) : std::string();
}

// A text property as the document list reads it.
std::string textOf(const core::Json& props, const char* key) {
  // Unlike fieldText this neither converts nor trims: a title stored as a number reads as empty.
  const core::Json* v = field(props, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The literal text "<nil>" counts as no value, just like empty text. Callers trim first, since a
// text of spaces alone is not caught here.
bool blankOrNil(std::string_view s) { return s.empty() || s == "<nil>"; }

// Rebuilds the map from its trimmed, non-blank values. For example {type: " pdf_mindmap_card ",
// title: "<nil>"} becomes {type: "pdf_mindmap_card"}.
std::optional<CardSource> compacted(CardSource m) {
  CardSource out;
  for (auto& [k, v] : m) {
    std::string t(core::TrimSpace(v));
    if (!blankOrNil(t)) out[k] = std::move(t);
  }
  // Tested on the filtered map, so a blank or "<nil>" type drops the whole source just as a
  // missing one does.
  if (!out.contains("type")) return std::nullopt;
  return out;
}

}  // namespace

// Renames the flat properties to the keys cardSourceFromMap uses, so both kinds of source go
// through cardSourceRelation alike. No property maps to blockId, so a note mind-map relation built
// from properties has an empty TargetBlockID.
std::optional<CardSource> cardSourceFromProperties(const core::Json& props) {
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"card_note_source_type", "type"},
      {"card_note_source_title", "title"},
      {"card_note_source_preview", "preview"},
      {"card_note_source_doc_id", "docId"},
      {"card_note_source_doc_title", "docTitle"},
      {"card_note_source_mindmap_id", "mindmapId"},
      {"card_note_source_node_id", "nodeId"},
      {"card_note_source_resource_id", "resourceId"},
      {"card_note_source_resource_title", "resourceTitle"},
      {"card_note_source_annotation_id", "annotationId"},
      {"card_note_source_layer_id", "layerId"},
      {"card_note_source_color", "color"}};
  if (!props.is_object()) return std::nullopt;
  CardSource m;
  // Absent properties are stored as empty texts here; compacted removes them.
  for (const auto& [prop, key] : kKeys) m[key] = fieldText(props, prop);
  return compacted(std::move(m));
}

// Copies a fixed set of keys, so anything else in the map does not reach the relation's metadata.
std::optional<CardSource> cardSourceFromMap(const core::Json& v) {
  if (!v.is_object()) return std::nullopt;
  CardSource m;
  for (const char* key : {"type", "title", "preview", "docId", "docTitle", "mindmapId", "nodeId", "resourceId",
                          "resourceTitle", "annotationId", "layerId", "color", "blockId"}) {
    m[key] = fieldText(v, key);
  }
  return compacted(std::move(m));
}

namespace {

std::string mapValue(const CardSource& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : std::string(core::TrimSpace(it->second));
}

}  // namespace

// The target id joins two ids with a colon: resourceId "r1" and annotationId "a2" give "r1:a2".
// Both halves must be present, because half a pair would not name one card; otherwise there is no
// relation.
std::optional<RelationRecord> cardSourceRelation(std::string_view doc_id, std::string_view source_block,
                                                 std::string_view source_type, std::string_view source_id,
                                                 const CardSource& source, std::string_view relation_type,
                                                 std::string_view fallback_title, std::string_view time) {
  RelationRecord r;
  const std::string type = mapValue(source, "type");
  if (type == "pdf_mindmap_card") {
    const std::string res = mapValue(source, "resourceId"), ann = mapValue(source, "annotationId");
    if (res.empty() || ann.empty()) return std::nullopt;
    r.TargetType = type;
    r.TargetID = res + ":" + ann;
    r.TargetBlockID = ann;
  } else if (type == "note_mindmap_card") {
    const std::string mm = mapValue(source, "mindmapId"), node = mapValue(source, "nodeId");
    if (mm.empty() || node.empty()) return std::nullopt;
    r.TargetType = type;
    r.TargetID = mm + ":" + node;
    r.TargetDocID = mapValue(source, "docId");
    r.TargetBlockID = mapValue(source, "blockId");
  } else {
    return std::nullopt;
  }
  r.RelationType = relation_type;
  r.SourceType = source_type;
  r.SourceID = source_id;
  r.SourceDocID = doc_id;
  r.SourceBlockID = source_block;
  r.Title = mapValue(source, "title");
  // The source's own title wins; the fallback is the block's text or the document's title,
  // depending on the caller.
  if (r.Title.empty()) r.Title = fallback_title;
  // The whole source is kept as metadata, since entries such as color or preview have no field of
  // their own in the record.
  core::Json meta = core::Json::object();
  for (const auto& [k, v] : source) meta[k] = v;
  r.MetadataJSON = metadataJSON(meta);
  r.UpdatedAt = time;
  return r;
}

namespace {

// Fills the source side of a relation that starts at a block. The type argument is the relation's
// type, not the block's, and the caller still has to set the target fields.
RelationRecord blockSourced(std::string_view doc_id, std::string_view block_id, std::string_view type,
                            std::string_view text, std::string_view time) {
  RelationRecord r;
  r.RelationType = type;
  r.SourceType = "block";
  r.SourceID = block_id;
  r.SourceDocID = doc_id;
  r.SourceBlockID = block_id;
  r.Title = text;
  r.UpdatedAt = time;
  return r;
}

// A "doc_ref" when the id names a readable document, else a "block_ref".
RelationRecord referenceTo(std::string_view doc_id, std::string_view block_id, std::string_view text,
                           const std::string& target, std::string_view time, RelationLookups& lookups) {
  // The test asks whether files exist under the id, and its answer is cached and recorded by the
  // lookups. An id that matches no document becomes a "block_ref" without checking that such a
  // block exists.
  if (lookups.documentFileExists(target)) {
    RelationRecord r = blockSourced(doc_id, block_id, "doc_ref", text, time);
    r.TargetType = "document";
    r.TargetID = target;
    r.TargetDocID = target;
    return r;
  }
  RelationRecord r = blockSourced(doc_id, block_id, "block_ref", text, time);
  r.TargetType = "block";
  r.TargetID = target;
  r.TargetBlockID = target;
  return r;
}

// Visits inline content depth first and appends a relation for each reference it can resolve to a
// target. It holds views and references to its caller's data, so it must not outlive them.
struct InlineWalk {
  std::string_view doc_id, block_id, text, time;
  RelationLookups& lookups;
  std::vector<RelationRecord>& out;

  void walk(const core::Json& v, int depth) {
    // Bounds the recursion: content nested deeper is skipped without an error. Arrays use a level
    // too, so a run at depth 1 has its children array at 2 and the children themselves at 3.
    if (depth > core::kMaxJSONDepth) return;
    if (v.is_array()) {
      for (const core::Json& e : v) walk(e, depth + 1);
      return;
    }
    if (!v.is_object()) return;
    const std::string type = fieldText(v, "type");
    // The order of the keys decides the target. A blockref with refId "b1" and docId "d1" points
    // at b1, while a mention with the same two fields points at d1, because it tries docId first.
    if (type == "blockref") {
      std::string target = firstNonEmptyString({field(v, "refId"), field(v, "blockId"), field(v, "docId"),
                                                field(v, "targetId")});
      if (!target.empty()) out.push_back(referenceTo(doc_id, block_id, text, target, time, lookups));
    } else if (type == "mention") {
      std::string target = firstNonEmptyString({field(v, "docId"), field(v, "refId"), field(v, "blockId"),
                                                field(v, "targetId")});
      if (!target.empty()) {
        // A mention is taken to name a document whichever key the target came from; unlike
        // referenceTo it does not look the id up.
        RelationRecord r = blockSourced(doc_id, block_id, "mention_ref", text, time);
        r.TargetType = "document";
        r.TargetID = target;
        r.TargetDocID = target;
        out.push_back(std::move(r));
      }
    } else if (type == "cardref") {
      // A source that is not an object, has no type or lacks one of its two card ids gives no
      // relation, and the walk simply goes on.
      if (const core::Json* src = field(v, "source")) {
        if (auto source = cardSourceFromMap(*src)) {
          if (auto r = cardSourceRelation(doc_id, block_id, "block", block_id, *source, "card_ref", text, time)) {
            out.push_back(std::move(*r));
          }
        }
      }
    }
    // Done after the type branches and for every object, so references nested inside a reference,
    // or inside one that gave nothing, are still found.
    if (const core::Json* kids = field(v, "children")) walk(*kids, depth + 1);
  }
};

}  // namespace

// Integers go through double as well, so 1234567 prints as "1.234567e+06" and digits beyond 2^53
// are rounded: 9007199254740993 prints as "9.007199254740992e+15". Changing this would change ids
// and titles that are compared as text.
std::string printedText(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded: return {};
    case core::Json::value_t::string: return v.get<std::string>();
    case core::Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    // Numbers were floating point where these texts were first made.
    case core::Json::value_t::number_integer: return floatText(static_cast<double>(v.get<int64_t>()));
    // Kept apart from the signed case because values above the int64 maximum would turn negative
    // if read as signed.
    case core::Json::value_t::number_unsigned: return floatText(static_cast<double>(v.get<uint64_t>()));
    case core::Json::value_t::number_float: return floatText(v.get<double>());
    default: {
      // A value that can't be encoded reads as empty text instead of failing the caller.
      auto text = core::TryEncodeJSON(v);
      return text ? *text : std::string();
    }
  }
}

// Null pointers are allowed, so results of field can be passed straight in. A blank value does not
// end the search; the next candidate is tried.
std::string firstNonEmptyString(std::initializer_list<const core::Json*> values) {
  for (const core::Json* v : values) {
    if (!v) continue;
    std::string t(core::TrimSpace(printedText(*v)));
    if (!blankOrNil(t)) return t;
  }
  return {};
}

namespace {
// One slot per thread, so when several threads share a RelationLookups, a recording receives just
// the answers asked for on its own thread.
thread_local LookupAnswers* t_recording = nullptr;
}  // namespace

// Keeps the recording that was open before, so scopes can nest: the inner one takes the answers
// while it lives, and the outer one gets none of them. Scopes must end in reverse order on the
// thread that opened them, and the target must outlive its scope.
LookupRecording::LookupRecording(LookupAnswers& into) : previous_(t_recording) { t_recording = &into; }
LookupRecording::~LookupRecording() { t_recording = previous_; }

// Both yes and no are cached for the life of this object, so files that appear later are not
// noticed. An id that fails IsSafeDocumentID is answered false before either file-store call is
// made.
bool RelationLookups::documentFileExists(std::string_view id) {
  const std::string key(core::TrimSpace(id));
  if (key.empty()) return false;
  // The inner function lets cached and fresh answers alike reach the recording below; returning
  // directly from the cache would leave repeats out of it.
  const bool found = [&] {
    {
      std::lock_guard lock(mu_);
      if (auto it = exists_.find(key); it != exists_.end()) return it->second;
    }
    // Whether the document has files, without reading it: this runs in the index hook under
    // the saved document's write lock, and a read would take this one's lock against the
    // order of ids.
    const bool read = filesys::IsSafeDocumentID(key) &&
                      (!filesys::GetDocumentNotebookID(key).empty() || filesys::hasBlockStore(key));
    // The lock was released during the file checks, so two threads may have checked the same id.
    // emplace keeps the first result stored and leaves it unchanged for the second.
    std::lock_guard lock(mu_);
    exists_.emplace(key, read);
    return read;
  }();
  // The trimmed id is recorded, and blank ids have already returned, so they leave no entry.
  if (t_recording) t_recording->exists.emplace_back(key, found);
  return found;
}

// Copies the id and title, so the saved block need not outlive this object. A hidden document is
// not remembered, so its title does not become a link target from here.
RelationLookups::RelationLookups(Titles titles, const Block* saved) : titles_from_(titles) {
  if (saved && !filesys::IsHiddenDocumentProperties(saved->Properties)) {
    saved_id_ = std::string(core::TrimSpace(saved->ID));
    saved_title_ = textOf(saved->Properties, "title");
  }
}

// The caller holds mu_. emplace keeps the first id stored for a title, so the order of the add
// calls decides who wins among equal titles.
void RelationLookups::loadTitlesLocked() {
  titles_.emplace();
  // Newest first, so the first of equal titles is the most recently updated.
  auto add = [&](std::string_view id, std::string_view title) {
    std::string key(core::TrimSpace(id));
    // The saved document is skipped because its row may still hold the old title. After a rename
    // from "Plan" to "Plans", a link to "Plan" must not reach it through that row.
    if (!key.empty() && key != saved_id_) titles_->emplace(core::TrimLower(title), std::move(key));
  };
  // Just saved, so the newest of its title.
  if (!saved_id_.empty()) titles_->emplace(core::TrimLower(saved_title_), saved_id_);
  // An index that isn't open is passed over, and the titles come from the document list below.
  if (titles_from_ == Titles::kIndex && connectionOpen()) {
    auto lease = UseIndex();
    if (lease) {
      auto st = Guard([&]() -> core::Status {
        auto q = lease->Prepare(
            "SELECT id, title FROM documents WHERE COALESCE(deleted, 0) = 0 ORDER BY updated_at DESC, id");
        while (q->executeStep()) add(q->getColumn(0).getString(), q->getColumn(1).getString());
        return {};
      });
      if (st) return;
      titles_.emplace();
    }
  }
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) add(s.ID, s.Title);
}

// The caller holds mu_ and passes a key already trimmed and lower-cased. An empty string means the
// index answered that no document has the title; nullopt means it could not answer, and that is
// not cached.
std::optional<std::string> RelationLookups::indexedTitleLocked(const std::string& key) {
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  if (titles_from_ != Titles::kIndex || !connectionOpen()) return std::nullopt;
  // The saved document comes before any row, as it is the most recent one with its new title.
  if (!saved_id_.empty() && core::TrimLower(saved_title_) == key) return by_key_[key] = saved_id_;
  auto ids = FindLiveDocumentsByTitle(key);
  if (!ids) return std::nullopt;
  std::string found;
  // The ids come newest first, so the first one other than the saved document's is the answer; the
  // saved document's row is matched by its old title and must not count. With none left, the empty
  // answer is cached too.
  for (std::string& id : *ids) {
    if (id != saved_id_) {
      found = std::move(id);
      break;
    }
  }
  return by_key_[key] = std::move(found);
}

// The lock is held through the query or the full load, so other threads wait for the answer
// instead of repeating the work.
std::string RelationLookups::resolveDocumentIDByTitle(std::string_view title) {
  std::string found;
  {
    std::lock_guard lock(mu_);
    const std::string key = core::TrimLower(title);
    // Once the full title map is loaded it answers everything, and the index is no longer asked
    // title by title. The map is loaded the first time the index can't answer.
    if (auto id = titles_ ? std::nullopt : indexedTitleLocked(key)) {
      found = std::move(*id);
    } else {
      if (!titles_) loadTitlesLocked();
      if (auto it = titles_->find(key); it != titles_->end()) found = it->second;
    }
  }
  // Records the title as given, not its key, and an empty id for no match. A later comparison of
  // answers can thus show that a link which led nowhere now has a target.
  if (t_recording) t_recording->titles.emplace_back(title, found);
  return found;
}

// The result is kept whole, errors included: if the first read fails, later calls on this object
// return the same error without trying again.
core::Result<TagCatalog> RelationLookups::tagCatalog() {
  std::lock_guard lock(mu_);
  if (!tags_) tags_.emplace(relationTagCatalog());
  return *tags_;
}

std::string documentTitle(const Block& doc) {
  std::string title = stringProperty(doc.Properties, "title");
  return title.empty() ? std::string("Untitled") : title;
}

// A block directly under the document gets two rows, because the collector passes the document's
// id as its parent. For document d1 holding b1, which holds b2, the rows are document_block d1 to
// b1, block_child d1 to b1, document_block d1 to b2 and block_child b1 to b2.
std::vector<RelationRecord> entryStructureRelations(std::string_view doc_id, std::string_view doc_title,
                                                    const Block& entry, std::string_view parent,
                                                    std::string_view time) {
  std::vector<RelationRecord> out;
  const std::string id(core::TrimSpace(entry.ID));
  // doc_id must already be trimmed, or the document's own entry would not be recognised here and
  // would be listed as a block of itself.
  if (id.empty() || id == doc_id) return out;
  const std::string text = blockIndexText(blockRecordView(entry));
  RelationRecord r;
  r.RelationType = "document_block";
  r.SourceType = "document";
  r.SourceID = doc_id;
  r.SourceDocID = doc_id;
  r.TargetType = "block";
  r.TargetID = id;
  r.TargetDocID = doc_id;
  r.TargetBlockID = id;
  r.Title = text.empty() ? std::string(doc_title) : text;
  r.MetadataJSON = metadataJSON(core::Json{{"docTitle", doc_title}});
  r.UpdatedAt = time;
  // Copied, not moved: the block_child record below reuses the target fields of r.
  out.push_back(r);
  const std::string parent_id(core::TrimSpace(parent));
  if (!parent_id.empty() && parent_id != id) {
    r.RelationType = "block_child";
    r.SourceType = "block";
    r.SourceID = parent_id;
    r.SourceBlockID = parent_id;
    // An entry without text falls back to its own id here, while its document_block row falls back
    // to the document's title.
    r.Title = text.empty() ? id : text;
    r.MetadataJSON = metadataJSON(core::Json{{"docId", doc_id}});
    out.push_back(std::move(r));
  }
  return out;
}

// The collector calls this for the document's own entry as well, so references in its content
// count too. The order of the output matters, because documentLinkRelations names the first
// reference to each document as the link's origin.
std::vector<RelationRecord> entryContentRelations(std::string_view doc_id, const Block& entry,
                                                  std::string_view time, RelationLookups& lookups,
                                                  const TagCatalog& catalog) {
  std::vector<RelationRecord> out;
  const std::string id(core::TrimSpace(entry.ID));
  if (id.empty()) return out;
  const std::string text = blockIndexText(blockRecordView(entry));
  if (entry.Properties.is_object()) {
    // The reminder's time is used as trimmed text and is not parsed, so the target id is whatever
    // the property holds.
    if (std::string at = fieldText(entry.Properties, "reminder_at"); !blankOrNil(at)) {
      std::string title = fieldText(entry.Properties, "reminder_title");
      if (title.empty()) title = text;
      RelationRecord r = blockSourced(doc_id, id, "calendar_reminder", title, time);
      r.TargetType = "calendar_date";
      r.TargetID = at;
      r.MetadataJSON = metadataJSON(core::Json{{"reminderAt", at}, {"title", title}});
      out.push_back(std::move(r));
    }
    for (RelationRecord& r : tagRelationsForBlock(doc_id, id, text, entry.Properties, time, catalog)) {
      out.push_back(std::move(r));
    }
  }
  InlineWalk walk{doc_id, id, text, time, lookups, out};
  for (const core::Json& run : entry.Content) walk.walk(run, 1);
  // These come from the index text, apart from the inline walk above, so one target may be
  // reported by both.
  for (const std::string& target : parseIndexBlockRefs(text)) {
    out.push_back(referenceTo(doc_id, id, text, target, time, lookups));
  }
  for (const std::string& title : parseIndexWikiRefs(text)) {
    const std::string target = lookups.resolveDocumentIDByTitle(title);
    // A title that names no document gives no relation, though the lookup has already been
    // recorded with an empty answer.
    if (target.empty()) continue;
    // The relation's title is the one written in the link, which may differ in letter case from
    // the document's own.
    RelationRecord r = blockSourced(doc_id, id, "wiki_ref", title, time);
    r.TargetType = "document";
    r.TargetID = target;
    r.TargetDocID = target;
    r.MetadataJSON = metadataJSON(core::Json{{"title", title}});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RelationRecord> documentOwnRelations(const Block& doc, std::string_view doc_title,
                                                 std::string_view time, const TagCatalog& catalog) {
  std::vector<RelationRecord> out;
  const std::string doc_id(core::TrimSpace(doc.ID));
  // The source block is left empty because the document itself, not one of its blocks, is where
  // the card came from.
  if (auto source = cardSourceFromProperties(doc.Properties)) {
    if (auto r = cardSourceRelation(doc_id, "", "document", doc_id, *source, "card_note_source", doc_title,
                                    time)) {
      out.push_back(std::move(*r));
    }
  }
  for (RelationRecord& r : tagRelationsForDocument(doc_id, doc_title, doc.Properties, time, catalog)) {
    out.push_back(std::move(r));
  }
  return out;
}

// Prefers TargetDocID and uses TargetID when that is blank. "doc_link" is not among the accepted
// types, so links already derived do not give rise to further links.
std::string linkedDocumentOf(const RelationRecord& r) {
  if (r.RelationType != "doc_ref" && r.RelationType != "wiki_ref" && r.RelationType != "mention_ref") return {};
  std::string_view doc = core::TrimSpace(r.TargetDocID);
  if (doc.empty()) doc = core::TrimSpace(r.TargetID);
  return std::string(doc);
}

std::vector<RelationRecord> documentLinkRelations(std::string_view doc_id, std::string_view doc_title,
                                                  const std::vector<RelationRecord>& relations,
                                                  std::string_view time) {
  std::vector<RelationRecord> out;
  std::unordered_set<std::string> linked;
  for (const RelationRecord& rel : relations) {
    std::string target = linkedDocumentOf(rel);
    // insert runs last, so just real targets are marked as seen, and the first reference wins. If
    // block b1 has a doc_ref to d2 and block b3 a wiki_ref to d2, the result is one link with
    // sourceBlockId b1 and via doc_ref.
    if (target.empty() || target == doc_id || !linked.insert(target).second) continue;
    RelationRecord r;
    r.RelationType = "doc_link";
    r.SourceType = "document";
    r.SourceID = doc_id;
    r.SourceDocID = doc_id;
    r.TargetType = "document";
    r.TargetID = target;
    r.TargetDocID = target;
    r.Title = doc_title;
    r.MetadataJSON = metadataJSON(core::Json{{"sourceBlockId", rel.SourceBlockID}, {"via", rel.RelationType}});
    r.UpdatedAt = time;
    out.push_back(std::move(r));
  }
  return out;
}

// The pointers gathered here lead into doc, so the tree must not change during the call.
core::Result<std::vector<RelationRecord>> collectDocumentRelations(const Block& doc, std::string_view time,
                                                                   RelationLookups& lookups) {
  auto catalog = lookups.tagCatalog();
  if (!catalog) return core::Fail(catalog.error());
  const std::string doc_id(core::TrimSpace(doc.ID));
  const std::string title = documentTitle(doc);
  // The entries in pre-order with their parents; iterative, for deeply nested documents.
  std::vector<std::pair<const Block*, const Block*>> entries;
  std::vector<std::pair<const Block*, const Block*>> stack{{&doc, nullptr}};
  while (!stack.empty()) {
    auto e = stack.back();
    stack.pop_back();
    entries.push_back(e);
    const auto& kids = e.first->Children;
    // Children are pushed last to first so that the first is popped next. For children A and B,
    // the stack yields A, then everything under A, then B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({&*it, e.first});
  }
  std::vector<RelationRecord> out;
  for (const auto& [b, parent] : entries) {
    for (RelationRecord& r : entryStructureRelations(doc_id, title, *b, parent ? std::string_view(parent->ID) : "", time)) {
      out.push_back(std::move(r));
    }
  }
  for (RelationRecord& r : documentOwnRelations(doc, title, time, *catalog)) out.push_back(std::move(r));
  for (const auto& [b, parent] : entries) {
    for (RelationRecord& r : entryContentRelations(doc_id, *b, time, lookups, *catalog)) out.push_back(std::move(r));
  }
  // Must come last, as it reads the references collected above. It returns a finished list of its
  // own before the loop starts, so appending to out does not disturb what it reads.
  for (RelationRecord& r : documentLinkRelations(doc_id, title, out, time)) out.push_back(std::move(r));
  return out;
}

// Ids may hold letters, digits, "_" and "-", so "((a b))" is not a reference. "((a1)) ((b-2))
// ((a1))" gives a1 and b-2.
std::vector<std::string> parseIndexBlockRefs(std::string_view text) {
  static const re2::RE2 kRef("\\(\\(([a-zA-Z0-9_-]+)\\)\\)");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(text.data(), text.size());
  std::string id;
  // Each match moves input past itself, which is what ends the loop.
  while (re2::RE2::FindAndConsume(&input, kRef, &id)) {
    std::string t(core::TrimSpace(id));
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// A title can't contain "]" or a line break. "[[ Plan#Goals | see here ]]" is trimmed, cut at "|"
// to "Plan#Goals ", then cut at "#" to "Plan".
std::vector<std::string> parseIndexWikiRefs(std::string_view text) {
  static const re2::RE2 kWiki("\\[\\[([^\\]\\n]+)\\]\\]");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string raw;
  while (re2::RE2::FindAndConsume(&input, kWiki, &raw)) {
    std::string_view t = core::TrimSpace(raw);
    // When the mark is absent, find returns npos and substr keeps the whole text.
    t = t.substr(0, t.find('|'));
    t = t.substr(0, t.find('#'));
    t = core::TrimSpace(t);
    // A link with just an anchor, such as "[[#top]]", has no title left and is skipped.
    if (t.empty()) continue;
    std::string title(t);
    // The comparison is exact, so "Plan" and "plan" both stay in the list, although the title
    // lookup folds them to the same key.
    if (std::find(out.begin(), out.end(), title) == out.end()) out.push_back(std::move(title));
  }
  return out;
}

}  // namespace tarnwick::index
