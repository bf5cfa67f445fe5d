#include "pdfannot/state_store.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "core/lent_values.h"
#include "core/unicode.h"
#include "filesys/logged_ops.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "index/pdf_annotations.h"

namespace tarnwick::pdfannot {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> present(core::Result<T> r) {
  return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

class pdfStateTransactionStore : public StateStore {
 public:
  pdfStateTransactionStore(index::Resource row, bool replaces_annotations, const index::PDFAnnotationRows* behind)
      : row_(std::move(row)), replaces_annotations_(replaces_annotations), behind_(behind) {}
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
    const index::PDFAnnotationRows* behind =
        behind_ && state.Annotations && behind_->size() == state.Annotations->size() ? behind_ : nullptr;
    return savePDFStateAndRuntimeStores(ctx, state.ResourceID, annotationRowsFromPDFState(state, behind), state,
                                        loaded_ ? &*loaded_ : nullptr, loaded_ ? loaded_rows_.get() : nullptr,
                                        behind);
  }

 private:
  index::Resource row_;
  bool replaces_annotations_;
  std::optional<PDFState> loaded_;
  // With replaces_annotations_, the loaded state's annotations (loaded_ holds none).
  std::shared_ptr<const index::PDFAnnotationRows> loaded_rows_;
  const index::PDFAnnotationRows* behind_;  // the caller's, outlives the transaction
};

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

PDFAnnotation normalizePDFAnnotationForResource(PDFAnnotation a) {
  index::applyStructuredParts(a, index::StructuredInput::kStateForm);
  a.ID = std::string(core::TrimSpace(a.ID));
  a.Kind = std::string(core::TrimSpace(a.Kind));
  a.LayerID = std::string(core::TrimSpace(a.LayerID));
  if (a.LayerID.empty()) a.LayerID = std::string(filesys::kDefaultPDFMindmapID);
  if (!a.Rects) a.Rects.emplace();
  if (!a.Points) a.Points.emplace();
  if (!a.Comments) a.Comments.emplace();
  if (!a.Tags) a.Tags.emplace();
  index::hydratePDFAnnotationStructuredFields(a);
  return a;
}

namespace {

PDFAnnotation indexFormOf(const PDFAnnotation& in, const std::string& resource_id) {
  PDFAnnotation a = normalizePDFAnnotationForResource(in);
  a.ResourceID = resource_id;
  a.Geometry.reset();
  a.Content.reset();
  a.Graph.reset();
  a.Meta.reset();
  a.Quads.reset();
  a.NoteDocRevision.clear();
  a.NoteDocUpdatedAt.clear();
  return a;
}

// The index forms of the annotations of a PDF's last conversion, by id, each with the
// annotation it was made from: a save changes one or two annotations of the list, and the
// index form is a pure function of the annotation and the PDF id.
struct keptConversion {
  PDFAnnotation input;
  // The row `input` was made from, when the caller said so: the same row stands for it.
  std::shared_ptr<const PDFAnnotation> input_row;
  // Replaced, never changed: the save knows an unchanged annotation by this row.
  std::shared_ptr<const PDFAnnotation> output;
  uint64_t used = 0;  // the conversion that last served it
};
struct keptConversionList {
  std::string resource_id;
  uint64_t uses = 0;
  std::unordered_map<std::string, keptConversion> by_id;
};

// Each list holds two copies of its annotations.
using keptConversions = core::LentValues<keptConversionList, 4>;

keptConversions& conversions() {
  static auto* k = new keptConversions;  // outlives request threads at exit
  return *k;
}

std::atomic<bool> g_kept_conversions_on{true};

}  // namespace

void SetKeptPDFAnnotationConversionsForTest(bool on) { g_kept_conversions_on.store(on); }

std::vector<PDFAnnotation> annotationsFromPDFState(const PDFState& state) {
  return copiesOf(annotationRowsFromPDFState(state));
}

index::PDFAnnotationRows annotationRowsFromPDFState(const PDFState& state, const index::PDFAnnotationRows* behind) {
  index::PDFAnnotationRows out;
  if (!state.Annotations) return out;
  if (behind && behind->size() != state.Annotations->size()) behind = nullptr;
  out.reserve(state.Annotations->size());
  if (!g_kept_conversions_on.load()) {
    for (const PDFAnnotation& in : *state.Annotations) {
      out.push_back(std::make_shared<const PDFAnnotation>(indexFormOf(in, state.ResourceID)));
    }
    return out;
  }
  std::unique_ptr<keptConversionList> kept = conversions().Take(
      [&](const keptConversionList& l) { return l.resource_id == state.ResourceID; });
  if (!kept) {
    kept = std::make_unique<keptConversionList>();
    kept->resource_id = state.ResourceID;
  }
  const uint64_t use = ++kept->uses;
  for (std::size_t i = 0; i < state.Annotations->size(); ++i) {
    const PDFAnnotation& in = (*state.Annotations)[i];
    const std::shared_ptr<const PDFAnnotation>* row = behind && (*behind)[i] ? &(*behind)[i] : nullptr;
    keptConversion& k = kept->by_id[in.ID];
    const bool same_row = row && k.used != 0 && k.input_row == *row;
    if (!same_row && (k.used == 0 || !(k.input == in))) {
      k.output = std::make_shared<const PDFAnnotation>(indexFormOf(in, state.ResourceID));
      k.input = in;
    }
    if (row) {
      k.input_row = *row;
    } else {
      k.input_row.reset();
    }
    k.used = use;
    out.push_back(k.output);
  }
  // Only the annotations of this list stay kept.
  std::erase_if(kept->by_id, [use](const auto& e) { return e.second.used != use; });
  conversions().Give(std::move(kept));
  return out;
}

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

namespace {

// The lists the last annotation saves of a few PDFs handed back. A list holds a copy of its
// PDF's annotations; its rows keep theirs alive, so no other row takes their addresses.
struct keptStoreList {
  std::string resource_id;
  PDFAnnotationStoreList list;
};
using keptStoreLists = core::LentValues<keptStoreList, 2>;

keptStoreLists& storeLists() {
  static auto* k = new keptStoreLists;  // outlives request threads at exit
  return *k;
}

}  // namespace

core::Result<PDFAnnotationStoreList> takePDFAnnotationStore(std::string_view id) {
  auto rows = index::ListPDFAnnotationRows(id);
  if (!rows) return core::Fail(rows.error());
  std::unique_ptr<keptStoreList> kept;
  if (g_kept_conversions_on.load()) {
    kept = storeLists().Take([&](const keptStoreList& l) { return l.resource_id == id; });
  }
  auto stateFormOf = [](const PDFAnnotation& row) {
    PDFAnnotation copy = row;
    toStateForm(copy);
    return copy;
  };
  // Mostly the listing holds the kept rows in their places: only the other places change.
  constexpr std::size_t kFewPlaces = 8;
  if (kept && kept->list.rows.size() == (*rows)->size()) {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < kept->list.rows.size() && changed.size() <= kFewPlaces; ++i) {
      if (kept->list.rows[i] != (**rows)[i]) changed.push_back(i);
    }
    if (changed.size() <= kFewPlaces) {
      for (std::size_t i : changed) {
        kept->list.annotations[i] = stateFormOf(*(**rows)[i]);
        kept->list.rows[i] = (**rows)[i];
      }
      return std::move(kept->list);
    }
  }
  // Where each row's annotation stands in the kept list.
  std::unordered_map<const PDFAnnotation*, std::size_t> at;
  if (kept) {
    at.reserve(kept->list.rows.size());
    for (std::size_t i = 0; i < kept->list.rows.size(); ++i) {
      if (kept->list.rows[i]) at.emplace(kept->list.rows[i].get(), i);
    }
  }
  PDFAnnotationStoreList out;
  out.annotations.reserve((*rows)->size());
  out.rows.reserve((*rows)->size());
  for (const auto& row : **rows) {
    if (auto it = at.find(row.get()); it != at.end()) {
      out.annotations.push_back(std::move(kept->list.annotations[it->second]));
      at.erase(it);  // moved from
    } else {
      out.annotations.push_back(stateFormOf(*row));
    }
    out.rows.push_back(row);
  }
  return out;
}

void giveBackPDFAnnotationStore(std::string_view id, PDFAnnotationStoreList list) {
  if (!g_kept_conversions_on.load() || list.annotations.size() != list.rows.size()) return;
  auto kept = std::make_unique<keptStoreList>();
  kept->resource_id = std::string(id);
  kept->list = std::move(list);
  storeLists().Give(std::move(kept));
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
  filesys::ApplyPDFMindmapState(state, present(filesys::LoadPDFMindmapState(id)));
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

core::Result<PDFStateWithRows> loadPDFStateRowsForResponse(const core::Context& ctx, const index::Resource& row) {
  PDFStateWithRows out{loadPDFCoreStateForResource(ctx, row), nullptr};
  auto rows = index::ListPDFAnnotationRows(row.ID);
  if (!rows) return core::Fail(rows.error());
  out.annotations = std::move(*rows);
  // The listing's rows come in state form; any that does not is converted in a copy.
  if (!std::all_of(out.annotations->begin(), out.annotations->end(), [](const auto& a) { return inStateForm(*a); })) {
    auto converted = std::make_shared<index::PDFAnnotationRows>();
    converted->reserve(out.annotations->size());
    for (const auto& a : *out.annotations) {
      if (inStateForm(*a)) {
        converted->push_back(a);
        continue;
      }
      PDFAnnotation copy = *a;
      toStateForm(copy);
      converted->push_back(std::make_shared<const PDFAnnotation>(std::move(copy)));
    }
    out.annotations = std::move(converted);
  }
  out.state.Annotations.emplace();
  applyPDFSidecars(out.state, row.ID);
  return out;
}

namespace {

core::Status saveIndexRows(const core::Context& ctx, const std::string& id, const std::vector<PDFAnnotation>& list) {
  return index::SavePDFAnnotationsWithContext(ctx, id, list);
}
core::Status saveIndexRows(const core::Context&, const std::string& id, const index::PDFAnnotationRows& list) {
  return index::SavePDFAnnotationRows(id, list);
}

// The two savers' work for index-form annotations given as values or as shared rows.
template <class List>
core::Status saveRuntimeStoresOnly(const core::Context& ctx, std::string_view resource_id, const List& annotations,
                                   const PDFState& state, const std::vector<PDFAnnotation>* stored,
                                   const index::PDFAnnotationRows* stored_rows) {
  const std::string id(core::TrimSpace(resource_id));
  auto lock = filesys::LockPDFState(id);
  // The put-back's rows: the caller's live set, read in place, else listed here.
  const bool given = stored || stored_rows;
  core::Result<std::vector<PDFAnnotation>> listed =
      given ? core::Result<std::vector<PDFAnnotation>>() : index::ListPDFAnnotations(id);
  const std::vector<PDFAnnotation>* rows = stored ? stored : !given && listed ? &*listed : nullptr;
  auto mindmap = present(filesys::LoadPDFMindmapState(id));
  auto outline = present(filesys::LoadPDFOutlineState(id));
  auto viewer = present(filesys::LoadPDFViewerState(id));
  auto properties = present(filesys::LoadPDFPropertiesState(id));
  if (auto st = saveIndexRows(ctx, id, annotations); !st) return st;

  auto write = [&]() -> core::Status {
    filesys::PDFMindmapState m = filesys::MergePDFMindmapStateFromPDFState(state, mindmap);
    m.ResourceID = id;
    if (auto st = filesys::SavePDFMindmapState(std::move(m)); !st) return st;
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
  restore(mindmap, filesys::PDFMindmapStatePath(id), [](const auto& s) { return filesys::SavePDFMindmapState(s); });
  restore(outline, filesys::PDFOutlineStatePath(id), [](const auto& s) { return filesys::SavePDFOutlineState(s); });
  restore(viewer, filesys::PDFViewerStatePath(id),
          [&](const auto& s) { return filesys::SavePDFViewerState(id, s); });
  restore(properties, filesys::PDFPropertiesStatePath(id),
          [&](const auto& s) { return filesys::SavePDFProperties(id, s.Properties); });
  return written;
}

template <class List>
core::Status saveStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id, const List& annotations,
                                       const PDFState& state, const PDFState* given_previous,
                                       const index::PDFAnnotationRows* previous_rows,
                                       const index::PDFAnnotationRows* behind) {
  const std::string id(core::TrimSpace(resource_id));
  auto lock = filesys::LockPDFState(id);
  auto snapshot = present(filesys::LoadPDFState(id));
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
  if (auto st = saveRuntimeStoresOnly(ctx, id, annotations, state, stored, previous_rows); !st) return st;
  auto st = filesys::SavePDFSidecarCoreStateWithDomainHistory(state, previous, state, previous_rows, behind);
  if (!st) {
    if (snapshot) (void)filesys::RestorePDFStateSnapshot(*snapshot);
    // The index and the sidecars already hold the new state: a failed save puts them back
    // too, or they would keep what the caller is told was not stored.
    if (listed && previous_rows) {
      PDFState whole = previous;
      whole.Annotations = copiesOf(*previous_rows);
      (void)savePDFRuntimeStoresOnly(ctx, id, annotationsFromPDFState(whole), whole);
    } else if (listed) {
      (void)savePDFRuntimeStoresOnly(ctx, id, annotationsFromPDFState(previous), previous);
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
  return saveStateAndRuntimeStores(ctx, resource_id, annotations, state, previous, previous_rows, nullptr);
}

core::Status savePDFStateAndRuntimeStores(const core::Context& ctx, std::string_view resource_id,
                                          const index::PDFAnnotationRows& annotations, const PDFState& state,
                                          const PDFState* previous, const index::PDFAnnotationRows* previous_rows,
                                          const index::PDFAnnotationRows* behind) {
  return saveStateAndRuntimeStores(ctx, resource_id, annotations, state, previous, previous_rows, behind);
}

TransactionResult applyPDFStateTransaction(const core::Context& ctx, std::string_view base_revision,
                                                     const StateMutation& mutation,
                                                     const index::Resource& row, bool replaces_annotations,
                                                     const index::PDFAnnotationRows* behind) {
  pdfStateTransactionStore store(row, replaces_annotations, behind);
  return ApplyStateTransaction(ctx, &store, row.ID, core::TrimSpace(base_revision), mutation);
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
