/*
 * Serves a PDF's mindmaps over HTTP: the default one, whose nodes are the PDF's annotations, and
 * further stores kept by id. Node and edge routes work on a runtime that pairs annotation rows
 * with the mindmap sidecar. Their writes check the base revision under the state lock, change the
 * runtime, save it in a transaction, then reload and answer. Shaping after loading, before saving
 * and before answering keeps the flat edge and layer lists in step with the "default" store. The
 * store routes skip the runtime and change the sidecar directly under the same lock.
 */
#include "api/resources/pdf_mindmaps.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "api/resources/pdf_route_binding.h"
#include "api/resources/pdf_state_transaction.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/workspace_events.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/event_bus.h"
#include "index/pdf_annotations.h"
#include "pdfannot/mindmap_layers.h"

namespace tarnwick::api {

namespace {

using filesys::kDefaultPDFMindmapID;
using filesys::PDFMindmapLayer;

// The highest revision a counter may hold. Saves refuse to go past it, and the "default" store's
// own counter stays at it, so no increment overflows.
constexpr int64_t kRevisionLimit = std::numeric_limits<int64_t>::max();

std::string nowText() { return core::FormatRFC3339Nano(core::Now()); }
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }
std::string layerKey(std::string_view s) { return pdfannot::mindmapLayerKey(s); }

// The pointer leads into the store vector, so it must not be used after a store has been added.
// Null means that the list is absent or has no "default" store.
PDFMindmapStore* firstDefaultStore(PDFMindmapState& s) {
  if (!s.Mindmaps) return nullptr;
  for (PDFMindmapStore& m : *s.Mindmaps) {
    if (m.MindmapID == kDefaultPDFMindmapID) return &m;
  }
  return nullptr;
}

// An absent list becomes an empty JSON array, so clients get [] and not null.
template <class T>
core::OrderedJson listJSON(const filesys::List<T>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  if (list) {
    for (const T& v : *list) out.push_back(ToJSON(v));
  }
  return out;
}

core::Status revisionAtLimit(std::string_view id) {
  return core::Fail("pdf mindmap revision of " + std::string(id) + " is at its limit", std::string(core::kInvalid));
}

// Prunes the flat edge list and the list of each store, because the same edge can sit in both.
// Absent lists stay absent.
void dropEdgesFromStores(PDFMindmapState& s, const std::function<bool(const PDFMindmapEdge&)>& drop) {
  auto prune = [&](filesys::List<PDFMindmapEdge>& edges) {
    if (edges) std::erase_if(*edges, drop);
  };
  prune(s.MindmapEdges);
  if (s.Mindmaps) {
    for (PDFMindmapStore& m : *s.Mindmaps) prune(m.Edges);
  }
}

}  // namespace

// --- loading and shaping ---------------------------------------------------------------

namespace {

// `whole` off: without the "default" store's nodes, for a runtime whose shaping builds
// that store again from the annotations.
std::pair<PDFMindmapState, int64_t> loadMindmapSidecar(std::string_view resource_id, bool whole) {
  auto loaded = whole ? filesys::LoadPDFMindmapState(resource_id)
                      : filesys::LoadPDFMindmapStateWithoutDefaultNodes(resource_id);
  PDFMindmapState s;
  if (loaded) {
    // When the load yields nothing, an empty state for this PDF stands in, with a store list that
    // is present but empty.
    s = std::move(*loaded);
  } else {
    s.SchemaVersion = 1;
    s.ResourceID = std::string(resource_id);
    s.Mindmaps.emplace();
  }
  // A negative number on disk is read as 0, so the next save writes 1: -3 becomes 0, then 1.
  if (s.Revision < 0) s.Revision = 0;
  // Taken before the state is moved out. Callers compute the next revision from this loaded
  // number, whatever happens to the state's own field meanwhile.
  const int64_t revision = s.Revision;
  return {std::move(s), revision};
}

}  // namespace

std::pair<PDFMindmapState, int64_t> loadPDFMindmapStoreForWrite(std::string_view resource_id) {
  return loadMindmapSidecar(resource_id, /*whole=*/true);
}

// One sign of placement is enough. Coordinates count when either differs from zero, so (0, 12) is
// placed, while (0, 0) without another sign is not.
bool pdfAnnotationHasMindmapPlacement(const filesys::PDFAnnotation& a) {
  return a.MindmapOnly || a.Submap || !blank(a.ParentID) || (a.SummaryFor && !a.SummaryFor->empty()) ||
         a.MapX != 0 || a.MapY != 0;
}

// Layers alone are not content: a state with layers but no edges, root, root title or placed
// annotation gives false, and the save then clears its layers.
bool pdfLegacyMindmapHasContent(const PDFMindmapState* s, const index::PDFAnnotationRows& annotations) {
  if (!s) return false;
  if (s->MindmapEdges && !s->MindmapEdges->empty()) return true;
  if (s->MindmapRoot || !blank(s->MindmapRootTitle)) return true;
  return std::ranges::any_of(annotations, [](const auto& a) { return pdfAnnotationHasMindmapPlacement(*a); });
}

// Rebuilds the "default" store from the flat edge and layer lists, which are the source here. Its
// revision rises with each call and not with each save: a stored 4 becomes 5 when the runtime is
// loaded and 6 when that runtime is saved.
void upsertPDFDefaultMindmapStore(PDFMindmapState* s, const index::PDFAnnotationRows&) {
  if (!s) return;
  const std::string now = nowText();
  PDFMindmapStore fresh;
  fresh.MindmapID = std::string(kDefaultPDFMindmapID);
  fresh.ResourceID = s->ResourceID;
  // Its nodes are the annotations, lent to the save (see the header): what it held stays.
  if (PDFMindmapStore* old = firstDefaultStore(*s)) fresh.Nodes = std::move(old->Nodes);
  // Copies, so the flat lists stay usable for the response and for later shaping.
  fresh.Edges = s->MindmapEdges.value_or(std::vector<PDFMindmapEdge>{});
  fresh.Layers = s->MindmapLayers.value_or(std::vector<PDFMindmapLayer>{});
  fresh.Revision = 1;
  fresh.CreatedAt = fresh.UpdatedAt = now;
  // Moving the nodes out above left the old store's revision and creation time intact, so they can
  // still be read here.
  if (PDFMindmapStore* old = firstDefaultStore(*s)) {
    fresh.Revision = old->Revision < kRevisionLimit ? old->Revision + 1 : kRevisionLimit;
    fresh.CreatedAt = blank(old->CreatedAt) ? now : old->CreatedAt;
    *old = std::move(fresh);
    return;
  }
  // Without a "default" store one is appended, with revision 1 and the current time.
  if (!s->Mindmaps) s->Mindmaps.emplace();
  s->Mindmaps->push_back(std::move(fresh));
}

// The order of the steps matters: fill absent lists, take missing data from the "default" store,
// derive layers, choose the active one, and write the result back to that store. Afterwards both
// flat lists are present, which the edge routes rely on when they dereference them.
void ensurePDFLegacyMindmapStoreShape(PDFMindmapState* s, const index::PDFAnnotationRows& annotations) {
  if (!s) return;
  if (!s->MindmapEdges) s->MindmapEdges.emplace();
  if (!s->MindmapLayers) s->MindmapLayers.emplace();
  if (const PDFMindmapStore* d = firstDefaultStore(*s)) {
    // The flat list wins and the "default" store fills it just when it is empty. With no flat
    // edges and three in the store, those three come back, so a removal has to reach both places.
    if (s->MindmapEdges->empty() && d->Edges && !d->Edges->empty()) s->MindmapEdges = d->Edges;
    if (s->MindmapLayers->empty() && d->Layers && !d->Layers->empty()) s->MindmapLayers = d->Layers;
  }
  auto& layers = *s->MindmapLayers;
  // A single layer with a non-blank id is enough to keep the list as it stands. Otherwise layers
  // are derived from the ids that placed annotations and edges mention.
  if (std::ranges::none_of(layers, [](const PDFMindmapLayer& l) { return !blank(l.ID); })) {
    std::vector<std::string> ids;  // in order of first sight
    auto add = [&](std::string_view raw) {
      std::string id = trimmed(raw);
      // Blank ids are skipped and repeats dropped: "a", "b", " a " gives the two layers "a" and
      // "b".
      if (!id.empty() && std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    };
    for (const auto& a : annotations) {
      // Annotations without a mindmap placement are passed over, so a plain highlight adds no
      // layer.
      if (pdfAnnotationHasMindmapPlacement(*a)) add(a->LayerID);
    }
    for (const auto& e : *s->MindmapEdges) add(e.LayerID);
    // Edges that name no layer still need one to be shown in, so a single layer with the default
    // id is made. With neither ids nor edges the list stays as it is.
    if (ids.empty() && !s->MindmapEdges->empty()) ids.emplace_back(kDefaultPDFMindmapID);
    for (const std::string& id : ids) layers.push_back(PDFMindmapLayer{id, id, ""});
  }
  // Comes after the layers have been derived, so a state that had none can still get an active
  // layer. A choice already made is kept.
  if (blank(s->ActiveLayerID) && !layers.empty()) s->ActiveLayerID = layers.front().ID;
  // Last, so that the "default" store receives the completed lists.
  upsertPDFDefaultMindmapStore(s, annotations);
}

// Annotations that cannot be loaded are an error, while an absent sidecar is replaced by an empty
// state. The result is already shaped, but nothing has been written.
core::Result<pdfLegacyMindmapRuntime> loadPDFLegacyMindmapRuntime(std::string_view resource_id) {
  auto annotations = pdfannot::loadPDFAnnotationRowStore(resource_id);
  if (!annotations) return core::Fail(annotations.error());
  pdfLegacyMindmapRuntime rt;
  // The listing's rows, shared: a change makes a new row and leaves the listed one alone.
  rt.Annotations = **annotations;
  // Without its "default" store's nodes: they are the annotations.
  std::tie(rt.Store, rt.Revision) = loadMindmapSidecar(resource_id, /*whole=*/false);
  // Raises the "default" store's revision in memory; the number to compare and increment is the
  // separate rt.Revision.
  ensurePDFLegacyMindmapStoreShape(&rt.Store, rt.Annotations);
  return rt;
}

// Fills in what an incoming edge may lack: an id, a point list and a creation time. Empty
// endpoints are left empty for the caller to reject, since they cannot be made up.
PDFMindmapEdge normalizePDFMindmapEdge(PDFMindmapEdge e) {
  e.ID = trimmed(e.ID);
  if (e.ID.empty()) e.ID = "pdf-edge-" + core::GenerateID();
  e.FromID = trimmed(e.FromID);
  e.ToID = trimmed(e.ToID);
  e.LayerID = layerKey(e.LayerID);
  if (!e.Points) e.Points.emplace();
  if (blank(e.CreatedAt)) e.CreatedAt = nowText();
  return e;
}

// The id may still be empty afterwards: the create route then generates one and the update route
// sets the one from the path. The resource id sent by the client is overwritten with that of the
// PDF in the request.
PDFMindmapStore normalizePDFMindmapStore(std::string_view resource_id, PDFMindmapStore m) {
  m.MindmapID = trimmed(m.MindmapID);
  m.ResourceID = trimmed(resource_id);
  if (!m.Nodes) m.Nodes.emplace();
  for (auto& n : *m.Nodes) n = normalizePDFAnnotationForResource(std::move(n));
  if (!m.Edges) m.Edges.emplace();
  for (auto& e : *m.Edges) e = normalizePDFMindmapEdge(std::move(e));
  if (!m.Layers) m.Layers.emplace();
  return m;
}

// --- saving ------------------------------------------------------------------------------

pdfannot::TransactionResult savePDFMindmapStateChecked(const core::Context& ctx, std::string_view base_revision,
                                                       PDFMindmapState& state,
                                                       const pdfannot::StateMutation& mutation,
                                                       const index::Resource& row,
                                                       const index::PDFAnnotationRows* default_nodes) {
  // Recursive: a caller that already holds it (a write runtime) takes it again.
  auto lock = filesys::LockPDFState(row.ID);
  // The whole file (every store, the raised revision) is the transaction's sidecar write:
  // written once, and put back with the other stores when a later step fails.
  return applyPDFStateTransaction(ctx, base_revision, mutation, row, /*replaces_annotations=*/false, &state,
                                  default_nodes);
}

pdfannot::TransactionResult savePDFMindmapStoreWithPDFStateTransaction(const core::Context& ctx,
                                                                       std::string_view base_revision,
                                                                       const PDFMindmapState* state,
                                                                       const index::Resource& row) {
  // A null state is reported through the result's Error, as a failed transaction would be, so
  // callers have one place to check.
  if (!state) {
    pdfannot::TransactionResult r;
    r.Error = core::MakeError("invalid argument", std::string(core::kInvalid));
    return r;
  }
  // Works on a copy, because the caller's state is const and the resource id is set here. The
  // mutation below refers to this copy, which lives until the transaction has returned.
  PDFMindmapState s = *state;
  s.ResourceID = row.ID;
  return savePDFMindmapStateChecked(
      ctx, base_revision, s,
      [&](filesys::PDFState& loaded) -> core::Status {
        // Brings the mindmap fields into the loaded reading state, so that it and the sidecar are
        // saved with the same mindmap.
        filesys::ApplyPDFMindmapState(loaded, s);
        return {};
      },
      row);
}

namespace {

// `edited`, when given, is the one annotation the route changed in the runtime's list (in
// its place, or first when new): the save then writes that row alone, as an annotation
// route's edit does, instead of the whole list.
core::Result<pdfannot::TransactionResult> savePDFLegacyMindmapRuntime(const core::Context& ctx,
                                                                      std::string_view base,
                                                                      pdfLegacyMindmapRuntime* rt,
                                                                      const index::Resource& row,
                                                                      const filesys::PDFAnnotation* edited) {
  if (!rt) return core::Fail("invalid argument", std::string(core::kInvalid));
  // Checked before anything is changed, because the next step adds one to this number.
  if (rt->Revision == kRevisionLimit) return core::Fail(revisionAtLimit(row.ID).error());
  PDFMindmapState& s = rt->Store;
  s.ResourceID = row.ID;
  // Based on the revision as loaded, so one save moves it by exactly one, from 7 to 8.
  s.Revision = rt->Revision + 1;
  s.UpdatedAt = nowText();
  // A mindmap that has lost its last content also loses its layers, active layer and default
  // parent. Without this, layers from earlier edits would stay behind in an empty map.
  if (!pdfLegacyMindmapHasContent(&s, rt->Annotations)) {
    s.MindmapLayers.emplace();
    s.MindmapEdges.emplace();
    s.ActiveLayerID.clear();
    s.DefaultParentID.clear();
    if (s.Mindmaps) {
      // The "default" store has to be emptied along with the flat lists, or the shaping below
      // would copy its old edges and layers back. Stores with other ids are left alone.
      for (PDFMindmapStore& m : *s.Mindmaps) {
        if (m.MindmapID != kDefaultPDFMindmapID) continue;
        m.Nodes.emplace();
        m.Edges.emplace();
        m.Layers.emplace();
      }
    }
  }
  // Must follow the clearing and the edits, so that the "default" store is rebuilt from the final
  // lists.
  ensurePDFLegacyMindmapStoreShape(&s, rt->Annotations);
  // The "default" store lists the runtime's annotations: handed to the file's write beside
  // the state, not copied into it.
  if (edited) {
    // This branch takes the lock itself, as savePDFMindmapStateChecked does for the other one. The
    // write runtime already holds it, which the recursive lock allows.
    auto lock = filesys::LockPDFState(row.ID);
    return pdfannot::applyPDFAnnotationEdit(
        ctx, base, row, *edited,
        [&](filesys::PDFState& loaded) {
          filesys::ApplyPDFMindmapState(loaded, s);
          return core::Status{};
        },
        &s, &rt->Annotations);
  }
  // Taken when no single annotation is named, as for edge changes and node deletion, where several
  // rows may have changed at once.
  return savePDFMindmapStateChecked(
      ctx, base, s,
      [&](filesys::PDFState& loaded) -> core::Status {
        // Starts from an empty list, so annotations dropped from the runtime disappear from the
        // saved state too.
        loaded.Annotations.emplace();
        loaded.Annotations->reserve(rt->Annotations.size());
        for (const auto& a : rt->Annotations) loaded.Annotations->push_back(*a);
        filesys::ApplyPDFMindmapState(loaded, s);
        return {};
      },
      row, &rt->Annotations);
}

// Writes the runtime as JSON. The reading state built here is temporary: it takes the mindmap
// fields, while the annotations go to the encoder separately and are not copied into it.
void respondPDFMindmapRuntime(http::Context& c, pdfLegacyMindmapRuntime& rt, const core::OrderedJson& extra,
                              const index::Resource& row) {
  // Shapes again because the runtime may have come from an edit and not from a fresh load. The
  // result goes into the answer and is not saved.
  ensurePDFLegacyMindmapStoreShape(&rt.Store, rt.Annotations);
  const PDFMindmapState& s = rt.Store;
  filesys::PDFState state;
  state.ResourceID = row.ID;
  filesys::ApplyPDFMindmapState(state, s);

  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["nodes"] = nullptr;  // written below, beside the state, from the kept texts
  body["edges"] = listJSON(s.MindmapEdges);
  body["layers"] = listJSON(s.MindmapLayers);
  body["activeLayerId"] = s.ActiveLayerID;
  body["defaultParentId"] = s.DefaultParentID;
  body["mindmapRoot"] = s.MindmapRoot ? ToJSON(*s.MindmapRoot) : core::OrderedJson(nullptr);
  body["mindmapRootTitle"] = s.MindmapRootTitle;
  body["mindmapLayout"] = s.MindmapLayout;
  body["state"] = nullptr;
  // Two different counters go out: "revision" belongs to the whole PDF state and is what a client
  // sends back as "baseRevision", while "mindmapRevision" is that of the sidecar, sent as text.
  body["revision"] = filesys::CurrentPDFStateRevision(row.ID);
  body["mindmapRevision"] = std::to_string(s.Revision);
  if (extra.is_object()) {
    // Extra keys are copied last and so replace a body key of the same name. The write routes use
    // this for the "node" or "edge" they wrote.
    for (const auto& [k, v] : extra.items()) body[k] = v;
  }
  // "nodes" and the state's "annotations" are the same annotations, the runtime's rows; a
  // state of none has null "annotations".
  static const std::vector<filesys::PDFAnnotation> kNone;
  std::string text =
      rt.Annotations.empty()
          ? filesys::EncodeJSONWithPDFStateAndList(std::move(body), "state", state, "nodes", kNone)
          : filesys::EncodeJSONWithPDFStateRowsAndList(std::move(body), "state", state, "nodes", rt.Annotations);
  c.String(200, "application/json; charset=utf-8", std::move(text));
}

// Last part of each runtime write: save, release the lock, answer a failure, or else reload,
// announce the change and answer. Passing `edited` limits the annotation write to that row, so it
// must be the same annotation that was put into the runtime's list.
void saveAndRespondPDFMindmapRuntime(http::Context& c, std::string_view base, pdfLegacyMindmapRuntime& rt,
                                     const core::OrderedJson& extra, const index::Resource& row,
                                     const filesys::PDFAnnotation* edited = nullptr) {
  auto saved = savePDFLegacyMindmapRuntime(c.ctx, base, &rt, row, edited);
  // Released whatever the save gave, so that other requests need not wait while this one reloads
  // and builds its answer. A later writer's change may therefore already show in the response.
  rt.WriteLock.reset();
  // Two kinds of failure meet here: an empty result, for a save refused before its transaction
  // began, and an Error reported by the transaction itself.
  if (!saved || saved->Error) {
    if (saved) {
      // No state and no revisions: the 409 reads the current ones itself.
      pdfannot::TransactionResult bare;
      bare.Error = saved->Error;
      // True means the error has been answered already; otherwise it goes out as a plain 500.
      if (respondPDFStateTransactionError(c, bare, row)) return;
      return fail(c, 500, saved->Error->message);
    }
    return fail(c, 500, saved.error().message);
  }
  // Reloading lets the answer show what was stored. If it fails, the write has still succeeded, so
  // the runtime in memory is used instead of reporting an error.
  if (auto fresh = loadPDFLegacyMindmapRuntime(row.ID)) rt = std::move(*fresh);
  (void)index::MarkDatabaseEntityDirty("", row.ID, "pdf", "pdf-mindmap-save");
  publish("relation-updated", row.ID);
  respondPDFMindmapRuntime(c, rt, extra, row);
}

// The gate of every write: the runtime when the base matches the PDF state revision (with
// the PDF's state lock held), nothing after answering the request.
std::optional<pdfLegacyMindmapRuntime> loadPDFLegacyMindmapRuntimeForWrite(http::Context& c, std::string_view base,
                                                                           const index::Resource& row) {
  // Taken before the load, so that no other holder of the lock can save between reading the
  // revision, comparing it and writing.
  auto lock = filesys::LockPDFState(row.ID);
  auto rt = loadPDFLegacyMindmapRuntime(row.ID);
  if (!rt) {
    fail(c, 500, rt.error().message);
    return std::nullopt;
  }
  const std::string given = trimmed(base);
  const std::string current = filesys::CurrentPDFStateRevision(row.ID);
  // An empty base is a conflict even if the current revision is empty as well, so a client cannot
  // write without naming the revision it has seen.
  if (!given.empty() && given == current) {
    // The lock moves into the runtime and stays held until the save has finished or the runtime is
    // destroyed. On the other paths it ends with this function.
    rt->WriteLock = std::move(lock);
    return std::move(*rt);
  }
  auto state = loadPDFStateForResponse(c.ctx, row);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["code"] = "pdf_mindmap_revision_conflict";
  body["error"] = "PDF mindmap changed on server";
  // The current state goes along with the 409, so a client can rebase its change without another
  // request; it is null when it cannot be loaded.
  body["state"] = state ? ToJSON(*state) : core::OrderedJson(nullptr);
  body["revision"] = current;
  body["mindmapRevision"] = std::to_string(rt->Revision);
  c.JSON(409, body);
  return std::nullopt;
}

// A path id, trimmed; empty after answering 400 with `message`.
std::string pathIDOr400(http::Context& c, const char* param, const char* message) {
  std::string id = trimmed(c.req.Param(param));
  if (id.empty()) fail(c, 400, message);
  return id;
}

constexpr const char* kNodeIDRequired = "mindmap node id is required";

// The body of a write: the record under `key` (empty when absent) and "baseRevision".
// False after answering 400.
template <class T>
bool bindWriteBody(http::Context& c, const char* key, std::optional<T>& record, std::string& base) {
  auto body = c.BindJSONObjectOr400();
  // The chain stops at the first helper that fails, so the request is answered once. The base is
  // passed on as sent, and the write gate trims it.
  return body && bindRecord(c, *body, key, record) && bindText(c, *body, "baseRevision", base);
}

}  // namespace

// --- runtime routes ----------------------------------------------------------------------

void handlePDFMindmapGet(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  auto rt = loadPDFLegacyMindmapRuntime(row->ID);
  // The runtime is shaped for the answer, but nothing is saved: layers derived here reach the disk
  // with the next write.
  if (!rt) return fail(c, 500, rt.error().message);
  respondPDFMindmapRuntime(c, *rt, core::OrderedJson::object(), *row);
}

// Creates or replaces a node: a known id keeps its place in the list, a new one goes to the front.
// The body is checked before the lock is taken.
void handlePDFMindmapNodePost(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  std::optional<filesys::PDFAnnotation> sent;
  std::string base;
  if (!bindWriteBody(c, "node", sent, base)) return;
  // A missing "node" becomes a blank annotation, which the id check on the next line turns into a
  // 400.
  filesys::PDFAnnotation node = normalizePDFAnnotationForResource(sent.value_or(filesys::PDFAnnotation{}));
  if (node.ID.empty()) return fail(c, 400, kNodeIDRequired);
  auto rt = loadPDFLegacyMindmapRuntimeForWrite(c, base, *row);
  if (!rt) return;
  auto it = std::ranges::find_if(rt->Annotations, [&](const auto& a) { return a->ID == node.ID; });
  auto written = std::make_shared<const filesys::PDFAnnotation>(node);
  if (it != rt->Annotations.end()) {
    *it = std::move(written);
  } else {
    rt->Annotations.insert(rt->Annotations.begin(), std::move(written));
  }
  // The response repeats the node as normalized, which can differ from what was sent.
  saveAndRespondPDFMindmapRuntime(c, base, *rt, core::OrderedJson{{"node", ToJSON(node)}}, *row, &node);
}

// Replaces the whole node in spite of the method's name: fields missing from the body are not
// merged from the stored one, except for the creation time. An unknown path id gives 404 before
// the id in the body is compared.
void handlePDFMindmapNodePatch(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = pathIDOr400(c, "nodeId", kNodeIDRequired);
  if (path_id.empty()) return;
  std::optional<filesys::PDFAnnotation> sent;
  std::string base;
  if (!bindWriteBody(c, "node", sent, base)) return;
  auto rt = loadPDFLegacyMindmapRuntimeForWrite(c, base, *row);
  if (!rt) return;
  auto it = std::ranges::find_if(rt->Annotations, [&](const auto& a) { return a->ID == path_id; });
  if (it == rt->Annotations.end()) return fail(c, 404, "mindmap node not found");
  filesys::PDFAnnotation node = normalizePDFAnnotationForResource(sent.value_or(filesys::PDFAnnotation{}));
  // The body may leave the id out; one that differs from the path is refused, because parents,
  // summaries and edges refer to nodes by id.
  if (node.ID.empty()) node.ID = path_id;
  if (node.ID != path_id) return fail(c, 400, "mindmap node id cannot be changed");
  if (blank(node.CreatedAt)) {
    node.CreatedAt = (*it)->CreatedAt;
    index::hydratePDFAnnotationStructuredFields(node);  // the parts carry it too
  }
  *it = std::make_shared<const filesys::PDFAnnotation>(node);
  saveAndRespondPDFMindmapRuntime(c, base, *rt, core::OrderedJson{{"node", ToJSON(node)}}, *row, &node);
}

// Deletes one node and cuts the references to it. Children and summaries are kept and detached,
// not deleted with it, so removing a parent does not take its subtree along.
void handlePDFMindmapNodeDelete(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = pathIDOr400(c, "nodeId", kNodeIDRequired);
  if (path_id.empty()) return;
  const std::string base = trimmed(c.req.Query("baseRevision"));
  auto rt = loadPDFLegacyMindmapRuntimeForWrite(c, base, *row);
  if (!rt) return;
  // The list is rebuilt in its old order. Untouched rows are moved over as they are and changed
  // ones are replaced by new rows.
  index::PDFAnnotationRows kept;
  kept.reserve(rt->Annotations.size());
  bool dropped = false;
  for (auto& row_of : rt->Annotations) {
    const filesys::PDFAnnotation& a = *row_of;
    if (a.ID == path_id) {
      dropped = true;
      continue;
    }
    const bool child = a.ParentID == path_id;
    const bool summary = a.SummaryFor && std::ranges::any_of(*a.SummaryFor, [&](const std::string& s) {
      return core::TrimSpace(s) == path_id;
    });
    if (!child && !summary) {
      kept.push_back(std::move(row_of));
      continue;
    }
    // Edits a copy, since the row is shared with the annotation listing and must not change under
    // its other readers.
    filesys::PDFAnnotation changed = a;
    if (child) {
      changed.ParentID.clear();
      changed.Detached = true;
    }
    if (summary) {
      std::erase_if(*changed.SummaryFor, [&](const std::string& s) { return core::TrimSpace(s) == path_id; });
      // A summary of "a" and "b" stays attached when "a" is deleted, as "b" is left; deleting "b"
      // too empties the list and detaches it.
      if (changed.SummaryFor->empty()) changed.Detached = true;
    }
    // The parts carry the same fields and win over the flat ones on the way to the index.
    index::hydratePDFAnnotationStructuredFields(changed);
    kept.push_back(std::make_shared<const filesys::PDFAnnotation>(std::move(changed)));
  }
  // Rows have been moved out of the runtime by now, which is harmless on this path: the runtime is
  // discarded unsaved.
  if (!dropped) return fail(c, 404, "mindmap node not found");
  rt->Annotations = std::move(kept);
  // An edge needs both of its ends, so those that start or finish at the node go with it, in the
  // flat list and in the stores.
  dropEdgesFromStores(rt->Store, [&](const PDFMindmapEdge& e) { return e.FromID == path_id || e.ToID == path_id; });
  if (rt->Store.DefaultParentID == path_id) rt->Store.DefaultParentID.clear();
  // No edited row is passed, because children and summaries may have changed besides the deleted
  // node; the whole list is saved.
  saveAndRespondPDFMindmapRuntime(c, base, *rt, core::OrderedJson::object(), *row);
}

// Allows one edge between two nodes per layer, whichever way it points. If a to b exists in a
// layer, posting b to a there replaces it, taking on the new id and direction.
void handlePDFMindmapEdgePost(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  std::optional<PDFMindmapEdge> sent;
  std::string base;
  if (!bindWriteBody(c, "edge", sent, base)) return;
  // An edge without an id gets a generated one, so it can then match a stored edge by its
  // endpoints alone.
  PDFMindmapEdge edge = normalizePDFMindmapEdge(sent.value_or(PDFMindmapEdge{}));
  if (edge.FromID.empty() || edge.ToID.empty()) return fail(c, 400, "mindmap edge endpoints are required");
  if (edge.FromID == edge.ToID) return fail(c, 400, "mindmap edge endpoints must be different");
  auto rt = loadPDFLegacyMindmapRuntimeForWrite(c, base, *row);
  if (!rt) return;
  auto& edges = *rt->Store.MindmapEdges;  // shaped: never absent
  auto it = std::ranges::find_if(edges, [&](const PDFMindmapEdge& e) {
    // The id is compared before the layer, so an existing edge can be moved to another layer by
    // posting it with the same id.
    if (e.ID == edge.ID) return true;
    if (e.LayerID != edge.LayerID) return false;
    return (e.FromID == edge.FromID && e.ToID == edge.ToID) || (e.FromID == edge.ToID && e.ToID == edge.FromID);
  });
  if (it != edges.end()) {
    *it = edge;
  } else {
    edges.push_back(edge);
  }
  saveAndRespondPDFMindmapRuntime(c, base, *rt, core::OrderedJson{{"edge", ToJSON(edge)}}, *row);
}

void handlePDFMindmapEdgeDelete(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = pathIDOr400(c, "edgeId", "mindmap edge id is required");
  if (path_id.empty()) return;
  const std::string base = trimmed(c.req.Query("baseRevision"));
  auto rt = loadPDFLegacyMindmapRuntimeForWrite(c, base, *row);
  if (!rt) return;
  // Erasing from the flat list first also tells whether the edge existed; a count of zero gives
  // 404 with nothing saved.
  if (std::erase_if(*rt->Store.MindmapEdges, [&](const PDFMindmapEdge& e) { return e.ID == path_id; }) == 0) {
    return fail(c, 404, "mindmap edge not found");
  }
  // Also from every store, so the shaping cannot bring a deleted last edge back from the
  // "default" store.
  dropEdgesFromStores(rt->Store, [&](const PDFMindmapEdge& e) { return e.ID == path_id; });
  saveAndRespondPDFMindmapRuntime(c, base, *rt, core::OrderedJson::object(), *row);
}

// --- named stores ------------------------------------------------------------------------

namespace {

// Answers with the stored mindmap and the full list, so a client can refresh both from one
// response.
void respondPDFMindmapStore(http::Context& c, const PDFMindmapStore& store, const PDFMindmapState& file,
                            const index::Resource& row) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["mindmap"] = ToJSON(store);
  body["mindmaps"] = listJSON(file.Mindmaps);
  body["revision"] = filesys::CurrentPDFStateRevision(row.ID);
  body["mindmapRevision"] = std::to_string(file.Revision);
  c.JSON(200, body);
}

// Saves the file and answers; the dirty marks carry `reason`.
void saveAndRespondPDFMindmapStore(http::Context& c, std::string_view base, const PDFMindmapState& file,
                                   const PDFMindmapStore& store, const char* reason, const index::Resource& row) {
  // There is no early comparison as in the runtime routes: the base goes to the transaction, and
  // an Error in its result is answered below.
  auto result = savePDFMindmapStoreWithPDFStateTransaction(c.ctx, base, &file, row);
  if (result.Error) {
    if (respondPDFStateTransactionError(c, result, row)) return;
    return fail(c, 500, result.Error->message);
  }
  (void)index::MarkDatabaseEntityDirty("", row.ID, "pdf", reason);
  (void)index::MarkDatabaseEntityDirty("", store.MindmapID, "mindmap", reason);
  // Answers from the state in memory, without the reload that the runtime routes do.
  respondPDFMindmapStore(c, store, file, row);
}

}  // namespace

void handlePDFMindmapsPost(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  std::optional<PDFMindmapStore> sent;
  std::string base;
  if (!bindWriteBody(c, "mindmap", sent, base)) return;
  auto lock = filesys::LockPDFState(row->ID);  // from the read to the final write
  auto [file, revision] = loadPDFMindmapStoreForWrite(row->ID);
  PDFMindmapStore store = normalizePDFMindmapStore(row->ID, sent.value_or(PDFMindmapStore{}));
  // Generated before the duplicate check, so an id made here passes through the same test as one
  // sent by the client.
  if (store.MindmapID.empty()) store.MindmapID = "pdf-mindmap-" + core::GenerateID();
  if (file.Mindmaps && std::ranges::any_of(*file.Mindmaps, [&](const PDFMindmapStore& m) {
        return m.MindmapID == store.MindmapID;
      })) {
    return c.JSON(409, core::OrderedJson{
                           {"ok", false}, {"code", "pdf_mindmap_exists"}, {"error", "PDF mindmap already exists"}});
  }
  // Comes before the increment below, so the file's revision cannot overflow.
  if (revision == kRevisionLimit) return fail(c, 500, revisionAtLimit(row->ID).error().message);
  // Revision and timestamps are set here whatever the client sent.
  store.Revision = 1;
  store.CreatedAt = store.UpdatedAt = nowText();
  file.Revision = revision + 1;
  if (!file.Mindmaps) file.Mindmaps.emplace();
  // A copy goes into the list, and `store` itself is still needed for the dirty marks and the
  // answer.
  file.Mindmaps->push_back(store);
  file.UpdatedAt = store.UpdatedAt;
  saveAndRespondPDFMindmapStore(c, base, file, store, "pdf-mindmap-create", *row);
}

// Replaces the contents of one store; its creation time is the part carried over. With the store
// at revision 3 and the file at 9, a successful save leaves them at 4 and 10.
void handlePDFMindmapsPatch(http::Context& c) {
  auto row = getPDFResourceOrFail(c);
  if (!row) return;
  const std::string path_id = pathIDOr400(c, "mindmapId", "mindmap id is required");
  if (path_id.empty()) return;
  std::optional<PDFMindmapStore> sent;
  std::string base;
  if (!bindWriteBody(c, "mindmap", sent, base)) return;
  auto lock = filesys::LockPDFState(row->ID);  // from the read to the final write
  auto [file, revision] = loadPDFMindmapStoreForWrite(row->ID);
  // Points into the list inside `file`, so no store may be added or removed until the new contents
  // have been assigned through it.
  PDFMindmapStore* stored = nullptr;
  if (file.Mindmaps) {
    auto it = std::ranges::find_if(*file.Mindmaps, [&](const PDFMindmapStore& m) { return m.MindmapID == path_id; });
    if (it != file.Mindmaps->end()) stored = &*it;
  }
  if (!stored) return fail(c, 404, "mindmap not found");
  // Both counters are about to be raised, so either one at the limit stops the update.
  if (revision == kRevisionLimit || stored->Revision == kRevisionLimit) {
    return fail(c, 500, revisionAtLimit(row->ID).error().message);
  }
  PDFMindmapStore store = normalizePDFMindmapStore(row->ID, sent.value_or(PDFMindmapStore{}));
  // An id in the body is overwritten by the one from the path, whereas the node route refuses a
  // different id.
  store.MindmapID = path_id;
  store.Revision = stored->Revision + 1;
  store.CreatedAt = stored->CreatedAt;
  store.UpdatedAt = nowText();
  *stored = store;
  // The file's counter moves along with the store's, because "mindmapRevision" in the answers
  // reports the file's.
  file.Revision = revision + 1;
  file.UpdatedAt = store.UpdatedAt;
  saveAndRespondPDFMindmapStore(c, base, file, store, "pdf-mindmap-update", *row);
}

}  // namespace tarnwick::api
