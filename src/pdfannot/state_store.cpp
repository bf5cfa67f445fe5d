#include "pdfannot/state_store.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/atomic_write.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "filesys/logged_ops.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "index/pdf_annotations.h"

namespace tarnwick::pdfannot {

namespace fs = std::filesystem;

namespace {

// Off: every edit of one annotation saves the whole set, as a route's list would be saved.
std::atomic<bool> g_annotation_edits_on{true};

template <class T>
std::optional<T> present(core::Result<T> r) {
  return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

// Copies of shared rows.
std::vector<PDFAnnotation> copiesOf(const index::PDFAnnotationRows& rows) {
  std::vector<PDFAnnotation> out;
  out.reserve(rows.size());
  for (const auto& a : rows) out.push_back(*a);
  return out;
}

}  // namespace

PDFState pdfStateFromResource(const index::Resource& row, const std::vector<PDFAnnotation>& annotations) {
  PDFState s;
  s.SchemaVersion = 1;
  s.ResourceID = row.ID;
  s.DocID = row.DocID;
  s.Name = row.Name;
  s.FileName = row.FileName;
  s.OriginalName = row.OriginalName;
  s.Annotations = pdfAnnotationsFromIndex(annotations);
  return s;
}

std::vector<PDFAnnotation> pdfAnnotationsFromIndex(const std::vector<PDFAnnotation>& annotations) {
  std::vector<PDFAnnotation> out;
  out.reserve(annotations.size());
  for (const PDFAnnotation& a : annotations) {
    PDFAnnotation copy = a;
    copy.NoteDocRevision.clear();
    copy.NoteDocUpdatedAt.clear();
    copy.Quads.reset();
    index::hydratePDFAnnotationStructuredFields(copy);
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// The flat fields of an annotation normalised for its resource: its parts' values taken
// into them, the ids trimmed, the lists present. Its parts are left as they came.
void normalizeFlatFields(PDFAnnotation& a) {
  index::applyStructuredParts(a, index::StructuredInput::kStateForm);
  a.ID = std::string(core::TrimSpace(a.ID));
  a.Kind = std::string(core::TrimSpace(a.Kind));
  a.LayerID = std::string(core::TrimSpace(a.LayerID));
  if (a.LayerID.empty()) a.LayerID = std::string(filesys::kDefaultPDFMindmapID);
  if (!a.Rects) a.Rects.emplace();
  if (!a.Points) a.Points.emplace();
  if (!a.Comments) a.Comments.emplace();
  if (!a.Tags) a.Tags.emplace();
}

}  // namespace

PDFAnnotation normalizePDFAnnotationForResource(PDFAnnotation a) {
  normalizeFlatFields(a);
  index::hydratePDFAnnotationStructuredFields(a);
  return a;
}

namespace {

// The normalised annotation without its parts. Of what building the parts sets, only the
// entity reference (taken from the metadata where absent) is a flat field: the parts,
// dropped here, are not built.
PDFAnnotation indexFormOf(const PDFAnnotation& in, const std::string& resource_id) {
  PDFAnnotation a = in;
  normalizeFlatFields(a);
  if (!a.Ref) a.Ref = index::pdfAnnotationEntityRefFromMetadata(a.Metadata);
  a.ResourceID = resource_id;
  filesys::DropPDFAnnotationParts(a);
  a.Quads.reset();
  a.NoteDocRevision.clear();
  a.NoteDocUpdatedAt.clear();
  return a;
}

}  // namespace

std::vector<PDFAnnotation> annotationsFromPDFState(const PDFState& state) {
  return copiesOf(annotationRowsFromPDFState(state));
}

index::PDFAnnotationRows annotationRowsFromPDFState(const PDFState& state) {
  index::PDFAnnotationRows out;
  if (!state.Annotations) return out;
  out.reserve(state.Annotations->size());
  for (const PDFAnnotation& in : *state.Annotations) {
    out.push_back(std::make_shared<const PDFAnnotation>(indexFormOf(in, state.ResourceID)));
  }
  return out;
}

namespace {

// The index form of the rows `pick` keeps, in their order: what annotationRowsFromPDFState
// gives for a state listing copies of them, with one copy a row, made in place.
template <class Pick>
index::PDFAnnotationRows indexRowsOf(const index::PDFAnnotationRows& rows, const std::string& resource_id,
                                     Pick pick) {
  index::PDFAnnotationRows out;
  out.reserve(rows.size());
  for (const auto& a : rows) {
    if (pick(a)) out.push_back(std::make_shared<const PDFAnnotation>(indexFormOf(*a, resource_id)));
  }
  return out;
}

}  // namespace

namespace {

// A listing row made into the state's form. The listing's rows come with their parts
// already built from their flat fields, so this gives what pdfAnnotationsFromIndex gives,
// without a copy and a second build of every annotation's parts.
void toStateForm(PDFAnnotation& a) {
  a.NoteDocRevision.clear();
  a.NoteDocUpdatedAt.clear();
  a.Quads.reset();
  if (a.Geometry) a.Geometry->Quads.reset();
}

}  // namespace

core::Result<std::vector<PDFAnnotation>> loadPDFAnnotationStore(std::string_view id) {
  auto rows = index::ListPDFAnnotations(id);
  if (!rows) return core::Fail(rows.error());
  for (PDFAnnotation& a : *rows) toStateForm(a);
  return std::move(*rows);
}

PDFState loadPDFCoreStateForResource(const core::Context& ctx, const index::Resource& row) {
  auto core_state = filesys::LoadPDFStateWithContext(ctx, row.ID);
  PDFState state = core_state ? std::move(*core_state) : pdfStateFromResource(row);
  state.ResourceID = row.ID;
  state.DocID = row.DocID;
  state.Name = row.Name;
  state.FileName = row.FileName;
  state.OriginalName = row.OriginalName;
  return state;
}

namespace {

// The sidecars' part of a loaded state.
void applyPDFSidecars(PDFState& state, const std::string& id) {
  // The default map's nodes are the annotations, which the state takes from the index.
  filesys::ApplyPDFMindmapState(state, present(filesys::LoadPDFMindmapStateWithoutDefaultNodes(id)));
  filesys::ApplyPDFOutlineState(state, present(filesys::LoadPDFOutlineState(id)));
  if (auto viewer = filesys::LoadPDFViewerState(id)) state.ViewerState = std::move(*viewer);
  if (auto props = filesys::LoadPDFProperties(id)) state.Properties = std::move(*props);
}

// A listing row as toStateForm leaves it: the conversion changes nothing.
bool inStateForm(const PDFAnnotation& a) {
  return a.NoteDocRevision.empty() && a.NoteDocUpdatedAt.empty() && !a.Quads && (!a.Geometry || !a.Geometry->Quads);
}

}  // namespace

core::Result<PDFState> loadPDFStateForResponse(const core::Context& ctx, const index::Resource& row) {
  PDFState state = loadPDFCoreStateForResource(ctx, row);
  auto annotations = loadPDFAnnotationStore(row.ID);
  if (!annotations) return core::Fail(annotations.error());
  state.Annotations = std::move(*annotations);
  applyPDFSidecars(state, row.ID);
  return state;
}

core::Result<std::shared_ptr<const index::PDFAnnotationRows>> loadPDFAnnotationRowStore(std::string_view id) {
  auto rows = index::ListPDFAnnotationRows(id);
  if (!rows) return core::Fail(rows.error());
  std::shared_ptr<const index::PDFAnnotationRows> out = std::move(*rows);
  // The listing's rows come in state form; any that does not is converted in a copy.
  if (!std::all_of(out->begin(), out->end(), [](const auto& a) { return inStateForm(*a); })) {
    auto converted = std::make_shared<index::PDFAnnotationRows>();
    converted->reserve(out->size());
    for (const auto& a : *out) {
      if (inStateForm(*a)) {
        converted->push_back(a);
        continue;
      }
      PDFAnnotation copy = *a;
      toStateForm(copy);
      converted->push_back(std::make_shared<const PDFAnnotation>(std::move(copy)));
    }
    out = std::move(converted);
  }
  return out;
}

core::Result<PDFStateWithRows> loadPDFStateRowsForResponse(const core::Context& ctx, const index::Resource& row) {
  PDFStateWithRows out{loadPDFCoreStateForResource(ctx, row), nullptr};
  auto rows = loadPDFAnnotationRowStore(row.ID);
  if (!rows) return core::Fail(rows.error());
  out.annotations = std::move(*rows);
  out.state.Annotations.emplace();
  applyPDFSidecars(out.state, row.ID);
  return out;
}

namespace {

core::Status saveIndexRows(const core::Context& ctx, const std::string& id, const std::vector<PDFAnnotation>& list,
                           bool) {
  return index::SavePDFAnnotationsWithContext(ctx, id, list);
}
core::Status saveIndexRows(const core::Context&, const std::string& id, const index::PDFAnnotationRows& list,
                           bool named_only) {
  return named_only ? index::SavePDFAnnotationEdits(id, list) : index::SavePDFAnnotationRows(id, list);
}

// The state with its annotation list taken from the rows, where the state holds none.
PDFState withAnnotationsOf(const PDFState& state, const index::PDFAnnotationRows& rows) {
  PDFState s = state;
  s.Annotations = copiesOf(rows);
  return s;
}

// The mind-map sidecar a state writes. With `state_rows` (the state's own list, which it
// does not hold) the rows are copied in only where the sidecar's "default" map lists them.
filesys::PDFMindmapState mindmapSidecarOf(const PDFState& state, const std::optional<filesys::PDFMindmapState>& stored,
                                          const index::PDFAnnotationRows* state_rows) {
  filesys::PDFMindmapState merged = filesys::MergePDFMindmapStateFromPDFState(state, stored);
  if (!state_rows || !merged.Mindmaps) return merged;
  // The state's "default" store, which the merge put first among those of that id, lists
  // the state's annotations: copied once, from the rows.
  for (filesys::PDFMindmapStore& m : *merged.Mindmaps) {
    if (m.MindmapID != filesys::kDefaultPDFMindmapID) continue;
    if (filesys::PDFMindmapStateFromPDFState(state).Mindmaps->empty()) break;  // it was the stored one's
    m.Nodes = copiesOf(*state_rows);
    break;
  }
  return merged;
}

// The stored mind-map sidecar a state's write merges with, given its bytes: read without
// the default store's nodes, which the merge replaces, where that store is the one the merge
// replaces (no second store counts as "default"); else decoded whole.
std::optional<filesys::PDFMindmapState> storedMindmapForMerge(const std::string& id,
                                                              const std::shared_ptr<const std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto bare = filesys::LoadPDFMindmapStateWithoutDefaultNodes(id);
  if (bare && bare->Mindmaps &&
      std::ranges::count_if(*bare->Mindmaps, [](const filesys::PDFMindmapStore& m) {
        return m.MindmapID == filesys::kDefaultPDFMindmapID;
      }) <= 1) {
    return std::move(*bare);
  }
  return present(filesys::DecodePDFMindmapStateText(*bytes));
}

// The two savers' work for index-form annotations given as values or as shared rows. With
// `named_only` the rows are the few annotations an edit changed (saved alone), and
// `state_rows` the state's whole list in state form, which the state itself does not hold.
template <class List>
core::Status saveRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id, const List& annotations,
                                   const PDFState& state, const std::vector<PDFAnnotation>* stored,
                                   const index::PDFAnnotationRows* stored_rows, bool named_only = false,
                                   const index::PDFAnnotationRows* state_rows = nullptr,
                                   filesys::PDFMindmapState* whole_mindmap = nullptr,
                                   const index::PDFAnnotationRows* mindmap_nodes = nullptr) {
  const std::string id(core::TrimSpace(resource_id));
  auto lock = filesys::LockPDFState(id);
  // The put-back's rows: the caller's live set, read in place, else listed here.
  const bool given = stored || stored_rows;
  core::Result<std::vector<PDFAnnotation>> listed =
      given ? core::Result<std::vector<PDFAnnotation>>() : index::ListPDFAnnotations(id);
  const std::vector<PDFAnnotation>* rows = stored ? stored : !given && listed ? &*listed : nullptr;
  // The mind-map sidecar holds every node: its bytes are kept for the put-back and decoded
  // only there, and the write merges with it read without the nodes it replaces.
  const auto mindmap_bytes = present(filesys::ReadPDFMindmapFileBytes(id)).value_or(nullptr);
  // A whole sidecar handed in is written as it is: the stored one is not merged with.
  auto mindmap = whole_mindmap ? std::nullopt : storedMindmapForMerge(id, mindmap_bytes);
  auto outline = present(filesys::LoadPDFOutlineState(id));
  auto viewer = present(filesys::LoadPDFViewerState(id));
  auto properties = present(filesys::LoadPDFPropertiesState(id));
  if (auto st = saveIndexRows(ctx, id, annotations, named_only); !st) return st;

  auto write = [&]() -> core::Status {
    if (whole_mindmap) {
      whole_mindmap->ResourceID = id;
      if (auto st = filesys::SavePDFMindmapStateInPlace(*whole_mindmap, mindmap_nodes); !st) return st;
    } else {
      filesys::PDFMindmapState m = mindmapSidecarOf(state, mindmap, state_rows);
      m.ResourceID = id;
      if (auto st = filesys::SavePDFMindmapState(std::move(m)); !st) return st;
    }
    filesys::PDFOutlineState o = filesys::PDFOutlineStateFromPDFState(state);
    o.ResourceID = id;
    if (auto st = filesys::SavePDFOutlineState(std::move(o)); !st) return st;
    if (auto st = filesys::SavePDFViewerState(id, state.ViewerState); !st) return st;
    if (state.Properties.is_object()) {
      if (auto st = filesys::SavePDFProperties(id, state.Properties); !st) return st;
    }
    return {};
  };
  auto written = write();
  if (written) return written;
  // Put every store back as it was; failures here change nothing about the answer.
  if (rows) {
    (void)index::SavePDFAnnotations(id, *rows);
  } else if (stored_rows) {
    (void)index::SavePDFAnnotationRows(id, *stored_rows);
  }
  auto restore = [](auto& snapshot, const fs::path& path, auto&& save) {
    if (snapshot) {
      (void)save(*snapshot);
    } else {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  auto mindmap_snapshot =
      mindmap_bytes ? present(filesys::DecodePDFMindmapStateText(*mindmap_bytes)) : std::nullopt;
  restore(mindmap_snapshot, filesys::PDFMindmapStatePath(id),
          [](const auto& s) { return filesys::SavePDFMindmapState(s); });
  restore(outline, filesys::PDFOutlineStatePath(id), [](const auto& s) { return filesys::SavePDFOutlineState(s); });
  restore(viewer, filesys::PDFViewerStatePath(id),
          [&](const auto& s) { return filesys::SavePDFViewerState(id, s); });
  restore(properties, filesys::PDFPropertiesStatePath(id),
          [&](const auto& s) { return filesys::SavePDFProperties(id, s.Properties); });
  return written;
}

// `edit`, when given: the rows an edit changed (index form, saved alone) and the state's
// whole list as rows (state form), which `state` does not hold.
struct annotationEdit {
  const index::PDFAnnotationRows* changed = nullptr;
  const index::PDFAnnotationRows* list = nullptr;
};

// A whole mind-map sidecar handed to a save, and its "default" store's nodes given apart.
struct wholeMindmap {
  filesys::PDFMindmapState* state = nullptr;
  const index::PDFAnnotationRows* nodes = nullptr;
};

template <class List>
core::Status saveStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id, const List& annotations,
                                       const PDFState& state, const PDFState* given_previous,
                                       const index::PDFAnnotationRows* previous_rows, annotationEdit edit = {},
                                       wholeMindmap whole_mindmap = {}) {
  filesys::PDFMindmapState* mindmap = whole_mindmap.state;
  const std::string id(core::TrimSpace(resource_id));
  auto lock = filesys::LockPDFState(id);
  auto snapshot = present(filesys::LoadPDFState(id));
  // A whole sidecar handed in holds what no state carries (named stores, its revision): a
  // failed core write puts the file back byte for byte.
  std::shared_ptr<const std::string> mindmap_before;
  if (mindmap) mindmap_before = present(filesys::ReadPDFMindmapFileBytes(id)).value_or(nullptr);
  PDFState loaded_previous;
  const PDFState* given = given_previous;  // the caller's, read in place: it holds the whole set
  bool listed = false;
  if (given) {
    listed = true;
  } else if (auto row = index::GetResource(id)) {
    if (auto loaded = loadPDFStateForResponse(ctx, *row)) {
      loaded_previous = std::move(*loaded);
      listed = true;
    }
  } else if (snapshot) {
    loaded_previous = *snapshot;
  }
  const PDFState& previous = given ? *given : loaded_previous;
  if (!given) previous_rows = nullptr;
  // An assembled previous state holds the index's live set: the put-back needs no second list.
  const std::vector<PDFAnnotation>* stored =
      listed && !previous_rows && previous.Annotations ? &*previous.Annotations : nullptr;
  core::Status runtime = edit.changed ? saveRuntimeStoresOnly(ctx, id, *edit.changed, state, stored, previous_rows,
                                                              /*named_only=*/true, edit.list, mindmap,
                                                              whole_mindmap.nodes)
                                      : saveRuntimeStoresOnly(ctx, id, annotations, state, stored, previous_rows,
                                                              /*named_only=*/false, nullptr, mindmap,
                                                              whole_mindmap.nodes);
  if (!runtime) return runtime;
  auto st = filesys::SavePDFSidecarCoreStateWithDomainHistory(state, previous, state, previous_rows, nullptr,
                                                              edit.list);
  if (!st) {
    if (snapshot) (void)filesys::RestorePDFStateSnapshot(*snapshot);
    // The index and the sidecars already hold the new state: a failed save puts them back
    // too, or they would keep what the caller is told was not stored.
    if (listed && previous_rows) {
      PDFState whole = withAnnotationsOf(previous, *previous_rows);
      (void)savePDFRuntimeStoresOnly(ctx, id, annotationsFromPDFState(whole), whole);
    } else if (listed) {
      (void)savePDFRuntimeStoresOnly(ctx, id, annotationsFromPDFState(previous), previous);
    }
    if (mindmap && mindmap_before) {
      (void)core::AtomicWriteFile(filesys::PDFMindmapStatePath(id), *mindmap_before, 0644);
    } else if (mindmap) {
      std::error_code ec;
      fs::remove(filesys::PDFMindmapStatePath(id), ec);
    }
  }
  return st;
}

}  // namespace

core::Status savePDFRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id,
                                      const std::vector<PDFAnnotation>& annotations, const PDFState& state,
                                      const std::vector<PDFAnnotation>* stored,
                                      const index::PDFAnnotationRows* stored_rows) {
  return saveRuntimeStoresOnly(ctx, resource_id, annotations, state, stored, stored_rows);
}

core::Status savePDFRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id,
                                      const index::PDFAnnotationRows& annotations, const PDFState& state,
                                      const std::vector<PDFAnnotation>* stored,
                                      const index::PDFAnnotationRows* stored_rows) {
  return saveRuntimeStoresOnly(ctx, resource_id, annotations, state, stored, stored_rows);
}

core::Status savePDFStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id,
                                          const std::vector<PDFAnnotation>& annotations, const PDFState& state,
                                          const PDFState* previous, const index::PDFAnnotationRows* previous_rows) {
  return saveStateAndRuntimeStores(ctx, resource_id, annotations, state, previous, previous_rows);
}

core::Status savePDFStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id,
                                          const index::PDFAnnotationRows& annotations, const PDFState& state,
                                          const PDFState* previous, const index::PDFAnnotationRows* previous_rows) {
  return saveStateAndRuntimeStores(ctx, resource_id, annotations, state, previous, previous_rows);
}

namespace {

class pdfStateTransactionStore : public StateStore {
 public:
  pdfStateTransactionStore(index::Resource row, bool replaces_annotations, wholeMindmap mindmap)
      : row_(std::move(row)), replaces_annotations_(replaces_annotations), mindmap_(mindmap) {}
  std::string CurrentRevision(std::string_view id) override { return filesys::CurrentPDFStateRevision(id); }
  core::Result<std::optional<PDFState>> Load(const core::Context& ctx, std::string_view id) override {
    index::Resource row = row_;
    if (core::TrimSpace(row.ID).empty() || row.ID != id) {
      auto found = index::GetResource(id);
      if (!found) return core::Fail(found.error());
      row = std::move(*found);
    }
    if (replaces_annotations_) {
      // The mutation sets the whole list: the loaded one serves the previous state alone,
      // as the index's shared rows.
      auto loaded = loadPDFStateRowsForResponse(ctx, row);
      if (!loaded) return core::Fail(loaded.error());
      loaded->state.Annotations.reset();
      loaded_ = loaded->state;
      loaded_rows_ = std::move(loaded->annotations);
      return std::optional<PDFState>(std::move(loaded->state));
    }
    auto state = loadPDFStateForResponse(ctx, row);
    if (!state) return core::Fail(state.error());
    loaded_ = *state;
    return std::optional<PDFState>(std::move(*state));
  }
  // The transaction holds the PDF's state lock from Load to Save, so the state it loaded
  // is the previous state of the save: it is not assembled a second time.
  core::Status Save(const core::Context& ctx, const PDFState& state) override {
    return saveStateAndRuntimeStores(ctx, state.ResourceID, annotationRowsFromPDFState(state), state,
                                     loaded_ ? &*loaded_ : nullptr, loaded_ ? loaded_rows_.get() : nullptr, {},
                                     mindmap_);
  }

 protected:
  index::Resource row_;
  bool replaces_annotations_;
  wholeMindmap mindmap_;  // the caller's whole sidecar, or none
  std::optional<PDFState> loaded_;
  // With replaces_annotations_, the loaded state's annotations (loaded_ holds none).
  std::shared_ptr<const index::PDFAnnotationRows> loaded_rows_;
};

}  // namespace

TransactionResult applyPDFStateTransaction(const core::Context& ctx, std::string_view base_revision,
                                           const StateMutation& mutation, const index::Resource& row,
                                           bool replaces_annotations, filesys::PDFMindmapState* mindmap,
                                           const index::PDFAnnotationRows* mindmap_nodes) {
  pdfStateTransactionStore store(row, replaces_annotations, {mindmap, mindmap ? mindmap_nodes : nullptr});
  return ApplyStateTransaction(ctx, &store, row.ID, core::TrimSpace(base_revision), mutation);
}

namespace {

// The store of an edit of one annotation: the state is loaded without its list (the live
// rows stand beside it, shared), and the save writes the edited row alone when the whole
// set saved with it would write nothing else.
class pdfAnnotationEditStore : public pdfStateTransactionStore {
 public:
  pdfAnnotationEditStore(index::Resource row, PDFAnnotation edited, wholeMindmap mindmap)
      : pdfStateTransactionStore(std::move(row), /*replaces_annotations=*/true, mindmap), edited_(std::move(edited)) {}
  core::Status Save(const core::Context& ctx, const PDFState& state) override {
    // The list as the route would hand it to a whole-set save: the edited annotation in the
    // place of the stored one with its id, else first.
    index::PDFAnnotationRows list = *loaded_rows_;
    auto edited = std::make_shared<const PDFAnnotation>(edited_);
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a->ID == edited_.ID; });
    if (at != list.end()) {
      *at = edited;
    } else {
      list.insert(list.begin(), edited);
    }
    auto resave = index::PDFAnnotationRowsToResave(state.ResourceID);
    if (!resave) return core::Fail(resave.error());
    if (!*resave || !g_annotation_edits_on.load()) {
      const PDFState whole = withAnnotationsOf(state, list);
      return saveStateAndRuntimeStores(ctx, state.ResourceID,
                                       indexRowsOf(list, state.ResourceID, [](const auto&) { return true; }), whole,
                                       &*loaded_, loaded_rows_.get(), {}, mindmap_);
    }
    // The edited annotation and the rows the whole-set save would write again, in the
    // list's order (the first refused one is the one that save names).
    const std::unordered_set<std::string> again((*resave)->begin(), (*resave)->end());
    const index::PDFAnnotationRows changed = indexRowsOf(
        list, state.ResourceID, [&](const auto& a) { return a == edited || again.contains(a->ID); });
    return saveStateAndRuntimeStores(ctx, state.ResourceID, changed, state, &*loaded_, loaded_rows_.get(),
                                     annotationEdit{&changed, &list}, mindmap_);
  }

 private:
  PDFAnnotation edited_;
};

}  // namespace

void SetPDFAnnotationEditsForTest(bool on) { g_annotation_edits_on.store(on); }

TransactionResult applyPDFAnnotationEdit(const core::Context& ctx, std::string_view base_revision,
                                         const index::Resource& row, const PDFAnnotation& edited,
                                         const StateMutation& mutation, filesys::PDFMindmapState* mindmap,
                                         const index::PDFAnnotationRows* mindmap_nodes) {
  pdfAnnotationEditStore store(row, edited, {mindmap, mindmap ? mindmap_nodes : nullptr});
  return ApplyStateTransaction(ctx, &store, row.ID, core::TrimSpace(base_revision),
                               [&](PDFState& s) -> core::Status { return mutation ? mutation(s) : core::Status{}; });
}

bool shouldRejectEmptyPDFStateOverwrite(const std::optional<PDFState>& current, const std::optional<PDFState>& next,
                                        const std::vector<PDFAnnotation>& next_annotations, bool allow_empty,
                                        std::string_view empty_reason) {
  if (!current || !current->Annotations || current->Annotations->empty()) return false;
  if (allow_empty && core::TrimSpace(empty_reason) == "explicit-delete-all") return false;
  if (next) return !next->Annotations || next->Annotations->empty();
  return next_annotations.empty();
}

}  // namespace tarnwick::pdfannot
