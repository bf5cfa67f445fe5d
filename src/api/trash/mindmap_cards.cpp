/*
 * Moves mind map cards into the trash and restores those that came from a PDF. On the way in, the
 * handler checks the whole request, attaches the note documents it reads itself, stores one
 * normalised snapshot per card and only then deletes the card notes. On the way back, the
 * registered handlers report missing targets, and the restore rebuilds an annotation from the
 * snapshot and merges it, with its layer and edges, into the PDF state under that PDF's lock. The
 * snapshot written by normalizeCard is therefore the format the restore functions read.
 */
#include "api/trash/mindmap_cards.h"

#include <cmath>
#include <set>

#include "api/trash/restore_kinds.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/safe_id.h"
#include "index/mindmaps.h"
#include "index/resources.h"
#include "model/normalize.h"
#include "trash/journal.h"
#include "trash/list_item.h"
#include "trash/restore.h"
#include "trash/store.h"

namespace tarnwick::api {

using filesys::PDFAnnotation;
using filesys::PDFState;
using trash::findKeyFold;
using trash::textFold;

namespace {

constexpr std::string_view kUnnamedMindmap = "未命名思维导图";

std::string cardText(const core::Json& j, std::string_view key) { return std::string(core::TrimSpace(textFold(j, key))); }

// Gives a shared null for a missing key, so lookups can be chained without pointer checks. The
// reference otherwise points into j and must not outlive it, nor be kept across changes to j.
const core::Json& cardMember(const core::Json& j, std::string_view key) {
  static const core::Json none;
  const core::Json* v = findKeyFold(j, key);
  return v == nullptr ? none : *v;
}

// Null, empty containers and whitespace-only texts are blank. Numbers and booleans are not, so 0
// and false count as values.
bool blankJSON(const core::Json& j) {
  return j.is_null() || ((j.is_array() || j.is_object() || j.is_string()) && j.empty()) ||
         (j.is_string() && core::TrimSpace(j.get_ref<const std::string&>()).empty());
}

// Each item trimmed; blanks and repeats dropped, first occurrences kept in order.
std::vector<std::string> cleanTrashStringList(const core::Json& list) {
  // Items that are not texts are skipped, and a value that is not a list gives an empty result: ["
  // a ", "b", "a", 3, ""] becomes ["a", "b"].
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  if (!list.is_array()) return out;
  for (const core::Json& item : list) {
    if (!item.is_string()) continue;
    std::string t(core::TrimSpace(item.get_ref<const std::string&>()));
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// The trimmed fields of a card's sourceRef; all three are empty when the card has no sourceRef
// object.
struct cardSource {
  std::string type, resource_id, layer_id;
};
cardSource mindmapCardSnapshotSource(const core::Json& card) {
  const core::Json& ref = cardMember(card, "sourceRef");
  if (!ref.is_object()) return {};
  return {cardText(ref, "type"), cardText(ref, "resourceId"), cardText(ref, "layerId")};
}
std::string mindmapCardSnapshotSourceType(const core::Json& card) {
  return core::ToLower(mindmapCardSnapshotSource(card).type);
}

// Tells a document made for a card from an ordinary document that a card merely points to. The
// deletion in handleTrashMindmapCards rests on this test, so a looser match would delete users'
// own notes.
bool isCardNote(const model::Block& doc) {
  if (!doc.Properties.is_object()) return false;
  auto it = doc.Properties.find("card_note_source_type");
  if (it == doc.Properties.end() || !it->is_string()) return false;
  const std::string_view t = core::TrimSpace(it->get_ref<const std::string&>());
  return t == "note_mindmap_card" || t == "pdf_mindmap_card";
}

// The payload of one card in its stored order, with the node brought in line.
core::OrderedJson normalizeCard(const core::Json& card) {
  // A copy: the edits below must leave the caller's card as it was.
  core::Json node = cardMember(card, "node");
  // The card's own parentId wins over the one inside its node, and the result is written to both
  // places below.
  const std::string parent = [&] {
    std::string p = cardText(card, "parentId");
    return p.empty() ? cardText(node, "parentId") : p;
  }();
  const std::vector<std::string> children = cleanTrashStringList(cardMember(card, "childrenIds"));
  // Must be taken before the edits that follow. When no nodeRaw was sent, the node stands in for
  // it as it arrived, without the filled-in fields.
  const core::Json node_raw = blankJSON(cardMember(card, "nodeRaw")) ? node : cardMember(card, "nodeRaw");

  node["id"] = cardText(node, "id");
  // The card's relations replace those of the node: with no parent or no children the node's key
  // is erased, so a stale link cannot survive in the snapshot.
  if (parent.empty()) node.erase("parentId"); else node["parentId"] = parent;
  if (children.empty()) node.erase("childrenIds"); else node["childrenIds"] = children;
  auto axis = [&](const char* map_key, const char* key) {
    const core::Json& v = cardMember(card, key);
    const double x = v.is_number() ? v.get<double>() : 0;
    const core::Json& have = cardMember(node, map_key);
    // Zero counts as unset, so a card position fills a missing or zero node position but never
    // replaces another number. The node gets whole numbers: x = 12.7 becomes mapX 12, while the
    // payload's own x below stays 12.7.
    if ((!have.is_number() || have.get<double>() == 0) && x != 0) node[map_key] = static_cast<int64_t>(std::trunc(x));
  };
  axis("mapX", "x");
  axis("mapY", "y");
  // Only a true flag is carried over; false does not clear what the node already says.
  if (const core::Json& c = cardMember(card, "collapsed"); c.is_boolean() && c.get<bool>()) {
    node["childrenCollapsed"] = true;
    node["collapsed"] = true;
  }
  // The node's own blocks win. The card's are used only when the node has none, with blank entries
  // dropped; a list of nothing but blanks leaves the node unchanged.
  if (blankJSON(cardMember(node, "noteBlocks")) && cardMember(card, "noteBlocks").is_array()) {
    core::Json blocks = core::Json::array();
    for (const core::Json& b : cardMember(card, "noteBlocks")) {
      if (!blankJSON(b)) blocks.push_back(b);
    }
    if (!blocks.empty()) node["noteBlocks"] = std::move(blocks);
  }
  for (const char* key : {"sourceRef", "style"}) {
    if (blankJSON(cardMember(node, key)) && !blankJSON(cardMember(card, key))) node[key] = cardMember(card, key);
  }

  // Keys are inserted in the order in which they are to be stored. The text and raw helpers leave
  // out empty values, whereas mindmapId and node are written in every case.
  core::OrderedJson out = core::OrderedJson::object();
  auto text = [&](const char* key, std::string v) {
    if (!v.empty()) out[key] = std::move(v);
  };
  auto raw = [&](const char* key, const core::Json& v) {
    // Going through text converts a core::Json into the ordered type; a value that fails to parse
    // is stored as null.
    if (!blankJSON(v)) out[key] = core::ParseOrderedJSON(v.dump()).value_or(core::OrderedJson());
  };
  std::string name = cardText(card, "mindmapName");
  out["mindmapId"] = cardText(card, "mindmapId");
  text("mindmapName", name.empty() ? std::string(kUnnamedMindmap) : name);
  text("sourceDocId", cardText(card, "sourceDocId"));
  text("sourceDocTitle", cardText(card, "sourceDocTitle"));
  out["node"] = core::ParseOrderedJSON(node.dump()).value_or(core::OrderedJson::object());
  raw("nodeRaw", node_raw);
  raw("noteBlocks", cardMember(card, "noteBlocks"));
  raw("noteDocument", cardMember(card, "noteDocument"));
  raw("sourceRef", cardMember(card, "sourceRef"));
  text("parentId", parent);
  if (!children.empty()) out["childrenIds"] = children;
  raw("edges", cardMember(card, "edges"));
  for (const char* key : {"x", "y"}) {
    if (const core::Json& v = cardMember(card, key); v.is_number() && v.get<double>() != 0) out[key] = v.get<double>();
  }
  if (const core::Json& c = cardMember(card, "collapsed"); c.is_boolean() && c.get<bool>()) out["collapsed"] = true;
  raw("style", cardMember(card, "style"));
  text("deletedAt", cardText(card, "deletedAt"));
  return out;
}

// Stores one card as a trash entry inside a journalled operation. The operation is opened before
// the card is checked, so a refused card is also recorded, as failed. Once the entry is stored,
// its ID is added to the operation and the operation is committed; a commit error is returned even
// though the entry exists by then.
core::Result<trash::TrashEntry> appendMindmapCardTrashEntry(const core::Json& card) {
  const std::string node_id = cardText(cardMember(card, "node"), "id");
  auto op = trash::BeginTrashOperation("delete", {}, core::OrderedJson{{"kind", "mindmapCard"}, {"sourceId", node_id}});
  if (!op) return core::Fail(op.error());
  auto fail = [&](const core::Error& err) {
    (void)trash::FailTrashOperation(op->ID, &err);
    return core::Fail(err);
  };
  if (cardText(card, "mindmapId").empty()) return fail(core::MakeError("mindmapId required"));
  if (node_id.empty()) return fail(core::MakeError("node.id required"));
  // Title, times and search IDs below come from the node as sent, the map name and document title
  // from the normalised payload, where an unnamed map already has its default name.
  const core::OrderedJson payload = normalizeCard(card);
  const core::Json node = cardMember(card, "node");
  const std::string name = payload.value("mindmapName", "");
  const std::string doc_title = payload.value("sourceDocTitle", "");
  auto encoded = core::TryEncodeJSON(payload);
  if (!encoded) return fail(encoded.error());

  trash::TrashEntry e;
  e.Kind = "mindmapCard";
  e.Subtype = "noteMindmapCard";
  e.Title = mindmapCardTrashTitle(node);
  e.SourceID = node_id;
  e.GroupID = cardText(card, "mindmapId");
  e.GroupTitle = name;
  e.CreatedAt = cardText(node, "createdAt");
  e.UpdatedAt = cardText(node, "updatedAt");
  e.Description = "来自：" + name;
  if (!doc_title.empty()) e.Description += " / " + doc_title;
  std::string block_ids;
  // Joined by spaces after cleaning: [" b1 ", "b2", "b1"] gives "b1 b2".
  for (const std::string& b : cleanTrashStringList(cardMember(node, "blockIds"))) {
    block_ids += (block_ids.empty() ? "" : " ") + b;
  }
  const core::Json& ref = cardMember(card, "sourceRef");
  // What a search in the trash can match: texts, IDs and the raw source reference. An empty part
  // still adds its space, and only the ends are trimmed.
  const std::vector<std::string> parts = {e.Title, node_id, cardText(node, "cardDocumentId"), cardText(node, "docId"),
                                          block_ids, cardText(node, "blockId"), e.GroupID, name,
                                          payload.value("sourceDocId", ""), doc_title,
                                          blankJSON(ref) ? std::string() : ref.dump()};
  std::string search;
  for (std::size_t i = 0; i < parts.size(); ++i) search += (i == 0 ? "" : " ") + parts[i];
  e.SearchText = std::string(core::TrimSpace(search));
  e.Snapshot = std::move(*encoded);
  auto stored = trash::AppendTrashEntry(std::move(e));
  if (!stored) return fail(stored.error());
  (void)trash::UpdateTrashOperationEntries(op->ID, {stored->ID});
  if (auto st = trash::CommitTrashOperation(op->ID); !st) return core::Fail(st.error());
  return stored;
}

// --- restore into a PDF layer ---

core::Result<PDFAnnotation> mindmapCardSnapshotPDFAnnotation(const core::Json& card) {
  // Builds the annotation in layers: nodeRaw is decoded first as the fullest record, then node and
  // card only fill what is still blank. A nodeRaw that does not decode fails the restore instead
  // of falling back to the node, which would silently lose fields.
  PDFAnnotation a;
  const core::Json& raw = cardMember(card, "nodeRaw");
  if (!blankJSON(raw)) {
    std::string err;
    if (!filesys::DecodeJSON(raw, a, err)) return core::Fail("decode card annotation: " + err, std::string(core::kInvalid));
  }
  const core::Json& node = cardMember(card, "node");
  auto fill = [&](std::string& field, std::string_view key) {
    if (core::TrimSpace(field).empty()) field = cardText(node, key);
  };
  fill(a.ID, "id");
  fill(a.Title, "title");
  fill(a.Excerpt, "excerpt");
  fill(a.Note, "note");
  // For the parent the card comes before the node, the same precedence as in normalizeCard.
  if (core::TrimSpace(a.ParentID).empty()) {
    a.ParentID = cardText(card, "parentId");
    if (a.ParentID.empty()) a.ParentID = cardText(node, "parentId");
  }
  for (auto [map, key] : {std::pair{&a.MapX, "x"}, std::pair{&a.MapY, "y"}}) {
    const core::Json& v = cardMember(card, key);
    // Zero means not placed, so a position decoded from nodeRaw is kept.
    if (*map == 0 && v.is_number() && v.get<double>() != 0) *map = v.get<double>();
  }
  if (!a.Tags || a.Tags->empty()) {
    const core::Json& tags = cardMember(node, "tags");
    if (tags.is_array() && !tags.empty()) {
      a.Tags.emplace();
      for (const core::Json& t : tags) a.Tags->push_back({textFold(t, "name"), textFold(t, "color")});
    }
  }
  if (const core::Json& ref = cardMember(card, "sourceRef"); !blankJSON(ref)) {
    // Metadata may be null or another type after decoding, and it has to be an object before a key
    // can be set on it.
    if (!a.Metadata.is_object()) a.Metadata = core::Json::object();
    if (ref.is_object()) a.Metadata["sourceRef"] = ref;
  }
  return a;
}

// Turns the target chosen for a restore into a layer ID of this PDF. A target without an index
// record is taken as a layer ID itself. A record owned by another PDF gives an empty result, which
// the caller reports as a missing target. A record without a layer falls back to the target's own
// ID.
std::string resolvePDFMindmapRestoreTargetLayer(std::string_view resource_id, std::string_view target) {
  const std::string t(core::TrimSpace(target)), rid(core::TrimSpace(resource_id));
  if (t.empty()) return {};
  auto record = index::findEntityPDFMindmap(t);
  if (!record) return t;
  const std::string owner(core::TrimSpace(record->ResourceID));
  if (!owner.empty() && owner != rid) return {};
  const std::string layer(core::TrimSpace(record->LayerID));
  return layer.empty() ? t : layer;
}

// Puts a card back into the state of its PDF. The PDF is the source's resourceId or, failing that,
// the card's sourceDocId. All changes are made on a loaded copy and saved once at the end, so an
// error on the way leaves the PDF state as it was.
core::Status restorePDFMindmapCard(std::string_view target, const core::Json& card) {
  const cardSource src = mindmapCardSnapshotSource(card);
  std::string rid = src.resource_id.empty() ? cardText(card, "sourceDocId") : src.resource_id;
  if (rid.empty()) return core::Fail("pdf mindmap card resourceId required");
  // The note comes back before the PDF state is touched: if it cannot be restored, no annotation
  // is saved that refers to it.
  if (const core::Json& note = cardMember(card, "noteDocument"); note.is_object()) {
    if (auto st = trash::restoreNoteTrashSnapshot(note); !st) return st;
  }
  // Held from the load to the save, so another writer that takes this lock cannot change the state
  // in between and have its change overwritten.
  auto lock = filesys::LockPDFState(rid);
  auto loaded = loadTrashPDFState(rid);
  if (!loaded) return core::Fail(loaded.error());
  PDFState state = std::move(*loaded);
  auto built = mindmapCardSnapshotPDFAnnotation(card);
  if (!built) return core::Fail(built.error());
  PDFAnnotation a = std::move(*built);
  a.ID = std::string(core::TrimSpace(a.ID));
  if (a.ID.empty()) return core::Fail("pdf mindmap card node.id required");
  std::vector<PDFAnnotation> annotations = state.Annotations.value_or(std::vector<PDFAnnotation>{});
  std::set<std::string, std::less<>> ids;
  for (const PDFAnnotation& x : annotations) ids.insert(std::string(core::TrimSpace(x.ID)));
  // An annotation with this ID is already there, so a repeated restore succeeds without adding a
  // duplicate or overwriting later edits.
  if (ids.contains(a.ID)) return {};
  a.ResourceID = rid;

  std::string layer;
  // Only the first non-empty candidate is used. With no annotation layer, source layer "L2" and
  // mindmapId "M1", the choice is "L2"; if that layer is gone, "M1" is not tried and the requested
  // target decides.
  for (const std::string& c : {std::string(core::TrimSpace(a.LayerID)), src.layer_id, cardText(card, "mindmapId"),
                               std::string(core::TrimSpace(state.ActiveLayerID)),
                               std::string(filesys::kDefaultPDFMindmapID)}) {
    if (!c.empty()) {
      layer = c;
      break;
    }
  }
  if (!pdfMindmapLayerExists(rid, layer)) {
    layer = resolvePDFMindmapRestoreTargetLayer(rid, target);
    if (layer.empty()) return core::Fail("mindmap card restore target required");
  }
  a.LayerID = layer;
  // A parent that is not in the PDF any more is dropped, which makes the card a root instead of
  // leaving a dangling link.
  if (!core::TrimSpace(a.ParentID).empty() && !ids.contains(core::TrimSpace(a.ParentID))) a.ParentID.clear();
  if (core::TrimSpace(a.Kind).empty()) a.Kind = "area";
  if (!a.Points) a.Points.emplace();
  annotations.push_back(a);
  // The new ID must be known before the edges are filtered, or the edges touching this very card
  // would be discarded.
  ids.insert(a.ID);
  state.Annotations = annotations;

  std::vector<filesys::PDFMindmapLayer> layers = state.MindmapLayers.value_or(std::vector<filesys::PDFMindmapLayer>{});
  bool have_layer = false;
  for (const auto& l : layers) have_layer = have_layer || core::TrimSpace(l.ID) == layer;
  // The layer may have been accepted without being listed in this state, so it is added under the
  // card's map name or a default one.
  if (!have_layer) {
    const std::string name = cardText(card, "mindmapName");
    layers.push_back({layer, name.empty() ? "恢复导图" : name, ""});
  }
  state.MindmapLayers = std::move(layers);

  if (const core::Json& raw_edges = cardMember(card, "edges"); raw_edges.is_array() && !raw_edges.empty()) {
    std::vector<filesys::PDFMindmapEdge> edges = state.MindmapEdges.value_or(std::vector<filesys::PDFMindmapEdge>{});
    std::set<std::string, std::less<>> keys;
    // The key has a direction: "a->b" and "b->a" are different edges, while spaces around an ID
    // make no difference.
    auto key = [](const filesys::PDFMindmapEdge& e) {
      return std::string(core::TrimSpace(e.FromID)) + "->" + std::string(core::TrimSpace(e.ToID));
    };
    for (const auto& e : edges) keys.insert(key(e));
    for (const core::Json& raw : raw_edges) {
      filesys::PDFMindmapEdge e;
      std::string err;
      // An edge that does not decode is skipped, not fatal; so is one with an end missing from
      // this PDF or one already present. The card itself is restored either way.
      if (!filesys::DecodeJSON(raw, e, err)) continue;
      const std::string from(core::TrimSpace(e.FromID)), to(core::TrimSpace(e.ToID));
      if (from.empty() || to.empty() || !ids.contains(from) || !ids.contains(to)) continue;
      if (!keys.insert(key(e)).second) continue;
      edges.push_back(std::move(e));
    }
    state.MindmapEdges = std::move(edges);
  }
  // An existing active layer is left alone, so a restore does not switch the user's view.
  if (core::TrimSpace(state.ActiveLayerID).empty()) state.ActiveLayerID = layer;
  return savePDFStateForTrashLocked(rid, state);
}

}  // namespace

// Finds the note document of a card, or an empty text. The node's cardDocumentId comes first, then
// sourceRef, where cardDocumentId precedes noteDocId, and last the noteDocId of nodeRaw.
std::string mindmapCardNoteDocumentID(const core::Json& card) {
  if (std::string id = cardText(cardMember(card, "node"), "cardDocumentId"); !id.empty()) return id;
  if (const core::Json& ref = cardMember(card, "sourceRef"); ref.is_object()) {
    for (const char* key : {"cardDocumentId", "noteDocId"}) {
      if (std::string id = cardText(ref, key); !id.empty()) return id;
    }
  }
  if (const core::Json& raw = cardMember(card, "nodeRaw"); raw.is_object()) return cardText(raw, "noteDocId");
  return {};
}

std::string mindmapCardTrashTitle(const core::Json& node) {
  // Ordered from the most readable text down to the bare ID. With a blank title and the excerpt
  // "Intro" the result is "Intro".
  for (const char* key : {"title", "excerpt", "noteDocPreview", "notePreview", "note", "cardDocumentId", "id"}) {
    if (std::string t = cardText(node, key); !t.empty()) return core::TruncateRunes(t, 80);
  }
  return "未命名卡片";
}

// Works in strict phases: check every card, read the notes, store the entries, delete the notes.
// Keep that order, since a document may be deleted only when its snapshot is already in the trash.
void handleTrashMindmapCards(http::Context& c) {
  auto body = c.BindJSONObject();
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().message));
    return;
  }
  const core::Json* list = findKeyFold(*body, "cards");
  if (list != nullptr && !list->is_null() && !list->is_array()) {
    c.JSON(400, http::ErrorBody("cards: expected a list"));
    return;
  }
  if (list == nullptr || !list->is_array() || list->empty()) {
    c.JSON(400, http::ErrorBody("cards required"));
    return;
  }
  // A copy, because the note snapshots are written into the cards below.
  std::vector<core::Json> cards(list->begin(), list->end());
  // All cards are checked before the first one is stored, so a bad third card leaves no entries
  // for the first two.
  for (const core::Json& card : cards) {
    if (!card.is_object() || cardText(card, "mindmapId").empty() || cardText(cardMember(card, "node"), "id").empty()) {
      c.JSON(400, http::ErrorBody("mindmapId and node.id required"));
      return;
    }
  }
  // Only what the server read itself is deleted: a snapshot the client sent chooses nothing.
  std::vector<std::string> to_delete;
  for (core::Json& card : cards) {
    const std::string id = mindmapCardNoteDocumentID(card);
    // The ID comes from the request, so it is tested before it is used to read a document. A card
    // without a readable note is still moved to the trash.
    if (id.empty() || !filesys::IsSafeDocumentID(id)) continue;
    auto doc = filesys::ReadDocument(id);
    if (!doc) continue;
    core::OrderedJson snap = core::OrderedJson::object();
    snap["notebookId"] = filesys::GetDocumentNotebookID(id);
    snap["document"] = model::BlockToJSON(*doc);
    card["noteDocument"] = core::ParseJSON(core::EncodeJSON(snap)).value_or(core::Json());
    // An ordinary document linked from a card is kept in the snapshot but stays in the workspace.
    if (isCardNote(*doc)) to_delete.push_back(id);
  }
  core::OrderedJson items = core::OrderedJson::array();
  for (const core::Json& card : cards) {
    // A failure here ends the request with the notes still in place; entries stored for earlier
    // cards remain in the trash.
    auto entry = appendMindmapCardTrashEntry(card);
    if (!entry) {
      c.JSON(400, http::ErrorBody(entry.error().message));
      return;
    }
    items.push_back(ToJSON(trash::trashItemFromEntry(*entry)));
  }
  std::set<std::string, std::less<>> done;
  for (const std::string& id : to_delete) {
    // Several cards can share one note, which is deleted once.
    if (!done.insert(id).second) continue;
    if (!filesys::ReadDocument(id)) continue;  // gone meanwhile
    if (!filesys::DeleteDocument(id)) {
      c.JSON(500, http::ErrorBody("failed to delete card note document " + id));
      return;
    }
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["items"] = std::move(items);
  c.JSON(200, reply);
}

// Registers how the trash plans and carries out the restore of a card. The plan only collects
// issues, each with the choices open to the user, and changes nothing; the restore accepts only
// cards whose source type is "pdf", compared in lower case.
void registerMindmapCardTrashKind() {
  trash::TrashKindHandlers card;
  card.plan = [](const trash::TrashEntry& e, const core::Json& p, std::vector<trash::trashRestorePlanIssue>& issues) {
    const std::vector<std::string> choose = {"chooseTargetMindmap", "skip"};
    const std::string missing = "卡片所属导图不存在，需要选择目标导图";
    if (mindmapCardSnapshotSourceType(p) != "pdf") {
      issues.push_back({e.ID, e.Kind, "missing_mindmap", missing, choose});
      return;
    }
    const std::string rid = mindmapCardSnapshotSource(p).resource_id;
    // A card without a resource ID raises no resource issue. The layer check below still runs, so
    // one card can report both a missing PDF and a missing map.
    if (!rid.empty() && !index::GetResource(rid)) {
      issues.push_back({e.ID, e.Kind, "missing_resource", "卡片所属 PDF 不存在", {"skip"}});
    }
    if (!pdfMindmapLayerExists(rid, cardText(p, "mindmapId"))) issues.push_back({e.ID, e.Kind, "missing_mindmap", missing, choose});
  };
  card.restore = [](const trash::TrashEntry&, const core::Json& p, std::string_view target) -> core::Status {
    if (mindmapCardSnapshotSourceType(p) != "pdf") return core::Fail("note mindmap cards have been removed");
    return restorePDFMindmapCard(target, p);
  };
  trash::RegisterTrashKind("mindmapCard", std::move(card));
}

}  // namespace tarnwick::api
