#include "filesys/pdf_state/pdf_sidecars.h"

#include <algorithm>
#include <atomic>

#include "core/atomic_write.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/pdf_state/pdf_state.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

std::string nowText() { return core::FormatRFC3339Nano(core::Now()); }
bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

core::Status invalidArgument() { return core::Fail("invalid argument", std::string(core::kInvalid)); }

// Every sidecar goes through the one atomic write: a reader never meets a half-written or
// mixed file, which it would take for a missing one. A state write passes every sidecar
// again; one whose bytes are already on disk is left as it is (no write, no flushes).
template <class Record>
core::Status writeSidecarFile(const fs::path& target, const Record& record) {
  auto encoded = core::TryEncodeJSONIndent(ToJSON(record));
  if (!encoded) return core::Fail(encoded.error());
  if (auto stored = ReadFileBytes(target); stored && *stored == *encoded) return {};
  return core::AtomicWriteFile(target, *encoded, 0644);
}

template <class Record>
core::Result<Record> readSidecarFile(const fs::path& path) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  return DecodePDFRecordText<Record>(*bytes);
}

bool hasLegacyMindmapData(const PDFMindmapState& s) {
  return (s.MindmapLayers && !s.MindmapLayers->empty()) || (s.MindmapEdges && !s.MindmapEdges->empty()) ||
         s.MindmapRoot.has_value() || !s.MindmapRootTitle.empty();
}

void fillMindmapTopLevel(PDFMindmapState& s) {
  if (!s.MindmapLayers) s.MindmapLayers.emplace();
  if (!s.MindmapEdges) s.MindmapEdges.emplace();
}

PDFMindmapStore* findDefaultStore(List<PDFMindmapStore>& stores) {
  if (!stores) return nullptr;
  for (PDFMindmapStore& m : *stores) {
    if (m.MindmapID == kDefaultPDFMindmapID) return &m;
  }
  return nullptr;
}

// The single-map fields, which a PDFState and a mind-map sidecar both carry.
template <class From, class To>
void copySingleMapFields(const From& f, To& t) {
  t.MindmapRoot = f.MindmapRoot;
  t.MindmapRootTitle = f.MindmapRootTitle;
  t.MindmapLayout = f.MindmapLayout;
  t.MindmapLayers = f.MindmapLayers;
  t.MindmapEdges = f.MindmapEdges;
  t.ActiveLayerID = f.ActiveLayerID;
  t.DefaultParentID = f.DefaultParentID;
}

}  // namespace

fs::path PDFRuntimeDir(std::string_view resource_id) { return DataDir() / "pdfs" / pdfStateBaseName(resource_id); }
fs::path PDFMindmapStatePath(std::string_view resource_id) { return PDFRuntimeDir(resource_id) / "mindmap.json"; }
fs::path PDFOutlineStatePath(std::string_view resource_id) { return PDFRuntimeDir(resource_id) / "outline.json"; }
fs::path PDFViewerStatePath(std::string_view resource_id) { return PDFRuntimeDir(resource_id) / "viewer.json"; }
fs::path PDFPropertiesStatePath(std::string_view resource_id) {
  return PDFRuntimeDir(resource_id) / "properties.json";
}

// --- mind map ------------------------------------------------------------------------------

void normalizePDFMindmapStores(PDFMindmapState& s) {
  const std::string now = nowText();
  const std::string rid(core::TrimSpace(s.ResourceID));
  if (s.Mindmaps) {
    for (PDFMindmapStore& m : *s.Mindmaps) {
      if (blank(m.MindmapID)) m.MindmapID = std::string(kDefaultPDFMindmapID);
      m.ResourceID = rid;
      if (!m.Nodes) m.Nodes.emplace();
      if (!m.Edges) m.Edges.emplace();
      if (!m.Layers) m.Layers.emplace();
      if (m.Revision < 1) m.Revision = 1;
      if (blank(m.CreatedAt)) m.CreatedAt = now;
      if (blank(m.UpdatedAt)) m.UpdatedAt = now;
    }
  }
  if ((!s.Mindmaps || s.Mindmaps->empty()) && hasLegacyMindmapData(s)) {
    PDFMindmapStore m;
    m.MindmapID = std::string(kDefaultPDFMindmapID);
    m.ResourceID = rid;
    m.Nodes.emplace();
    m.Edges = s.MindmapEdges.value_or(std::vector<PDFMindmapEdge>{});
    m.Layers = s.MindmapLayers.value_or(std::vector<PDFMindmapLayer>{});
    m.Revision = 1;
    m.CreatedAt = m.UpdatedAt = now;
    s.Mindmaps = std::vector<PDFMindmapStore>{std::move(m)};
  }
  if (!s.Mindmaps) s.Mindmaps.emplace();
}

core::Result<PDFMindmapState> LoadPDFMindmapState(std::string_view resource_id) {
  auto s = readSidecarFile<PDFMindmapState>(PDFMindmapStatePath(resource_id));
  if (!s) return s;
  fillMindmapTopLevel(*s);
  normalizePDFMindmapStores(*s);
  return s;
}

namespace {

std::atomic<bool> g_skip_default_nodes{true};

// The parser's filter that drops the first "default" store's "nodes": the stores are the
// objects of the root's "mindmaps" list (depth 2), their keys at depth 3.
class defaultNodesFilter {
 public:
  bool operator()(int depth, core::Json::parse_event_t event, core::Json& parsed) {
    using E = core::Json::parse_event_t;
    auto is = [&](std::string_view text) {
      return parsed.is_string() && parsed.get_ref<const std::string&>() == text;
    };
    if (event == E::key && depth == 1) in_stores_ = is("mindmaps");
    if (!in_stores_) return true;
    if (event == E::object_start && depth == 2) drop_here_ = id_next_ = false;
    if (event == E::key && depth == 3) {
      id_next_ = is("mindmapId");
      return !(drop_here_ && is("nodes"));
    }
    if (event == E::value && depth == 3 && id_next_) {
      id_next_ = false;
      if (!seen_default_ && is(kDefaultPDFMindmapID)) seen_default_ = drop_here_ = true;
    }
    return true;
  }

 private:
  bool in_stores_ = false, drop_here_ = false, id_next_ = false, seen_default_ = false;
};

}  // namespace

core::Result<PDFMindmapState> LoadPDFMindmapStateWithoutDefaultNodes(std::string_view resource_id) {
  if (!g_skip_default_nodes.load()) return LoadPDFMindmapState(resource_id);
  auto bytes = ReadFileBytes(PDFMindmapStatePath(resource_id));
  if (!bytes) return core::Fail(bytes.error());
  auto j = core::ParseJSON(*bytes, defaultNodesFilter{});
  if (!j) return core::Fail(j.error());
  auto s = DecodePDFRecord<PDFMindmapState>(*j);
  if (!s) return s;
  fillMindmapTopLevel(*s);
  normalizePDFMindmapStores(*s);
  return s;
}

void SetPDFMindmapDefaultNodesSkippedForTest(bool on) { g_skip_default_nodes.store(on); }

core::Status SavePDFMindmapState(PDFMindmapState s) {
  s.ResourceID = std::string(core::TrimSpace(s.ResourceID));
  if (s.ResourceID.empty()) return invalidArgument();
  if (s.SchemaVersion < 1) s.SchemaVersion = 1;
  fillMindmapTopLevel(s);
  normalizePDFMindmapStores(s);
  if (blank(s.UpdatedAt)) s.UpdatedAt = nowText();
  return writeSidecarFile(PDFMindmapStatePath(s.ResourceID), s);
}

PDFMindmapState PDFMindmapStateFromPDFState(const PDFState& state) {
  PDFMindmapState s;
  s.SchemaVersion = 1;
  s.ResourceID = std::string(core::TrimSpace(state.ResourceID));
  copySingleMapFields(state, s);
  normalizePDFMindmapStores(s);
  if (s.Mindmaps->size() == 1 && (*s.Mindmaps)[0].MindmapID == kDefaultPDFMindmapID) {
    (*s.Mindmaps)[0].Nodes = state.Annotations.value_or(std::vector<PDFAnnotation>{});
  }
  return s;
}

// Only the "default" store belongs to the state; a named store's nodes and layers are
// another map's. The annotations are never taken from the sidecar: the annotation index
// is their one source, and a stale copy of the nodes here would hide its changes.
void ApplyPDFMindmapState(PDFState& state, const std::optional<PDFMindmapState>& sidecar) {
  if (!sidecar) return;
  copySingleMapFields(*sidecar, state);
  if (sidecar->Mindmaps) {
    for (const PDFMindmapStore& m : *sidecar->Mindmaps) {
      if (m.MindmapID != kDefaultPDFMindmapID) continue;
      state.MindmapLayers = m.Layers.value_or(std::vector<PDFMindmapLayer>{});
      state.MindmapEdges = m.Edges.value_or(std::vector<PDFMindmapEdge>{});
      break;
    }
  }
  if (!state.MindmapLayers) state.MindmapLayers.emplace();
  if (!state.MindmapEdges) state.MindmapEdges.emplace();
}

PDFMindmapState MergePDFMindmapStateFromPDFState(const PDFState& state,
                                                 const std::optional<PDFMindmapState>& stored) {
  PDFMindmapState fresh = PDFMindmapStateFromPDFState(state);
  if (!stored) return fresh;
  PDFMindmapState out = *stored;
  out.SchemaVersion = std::max<int64_t>(out.SchemaVersion, 1);
  out.ResourceID = fresh.ResourceID;
  copySingleMapFields(fresh, out);
  out.UpdatedAt.clear();
  PDFMindmapStore* fresh_default = findDefaultStore(fresh.Mindmaps);
  if (!out.Mindmaps) out.Mindmaps.emplace();
  auto& stores = *out.Mindmaps;
  auto it = std::find_if(stores.begin(), stores.end(),
                         [](const PDFMindmapStore& m) { return m.MindmapID == kDefaultPDFMindmapID; });
  if (!fresh_default) {
    if (it != stores.end()) stores.erase(it);
  } else if (it == stores.end()) {
    stores.insert(stores.begin(), std::move(*fresh_default));
  } else {
    // The map keeps its identity (creation time, revision); its content is the state's.
    fresh_default->CreatedAt = it->CreatedAt;
    fresh_default->Revision = std::max<int64_t>(it->Revision, 1);
    fresh_default->Ref = it->Ref;
    *it = std::move(*fresh_default);
  }
  return out;
}

void copyPDFStateMindmapFields(const PDFState& from, PDFState& to) { copySingleMapFields(from, to); }

// --- outline -------------------------------------------------------------------------------

core::Result<PDFOutlineState> LoadPDFOutlineState(std::string_view resource_id) {
  auto s = readSidecarFile<PDFOutlineState>(PDFOutlineStatePath(resource_id));
  if (s && !s->CustomOutline) s->CustomOutline.emplace();
  return s;
}

core::Status SavePDFOutlineState(PDFOutlineState s) {
  s.ResourceID = std::string(core::TrimSpace(s.ResourceID));
  if (s.ResourceID.empty()) return invalidArgument();
  if (s.SchemaVersion < 1) s.SchemaVersion = 1;
  if (!s.CustomOutline) s.CustomOutline.emplace();
  if (blank(s.UpdatedAt)) s.UpdatedAt = nowText();
  return writeSidecarFile(PDFOutlineStatePath(s.ResourceID), s);
}

PDFOutlineState PDFOutlineStateFromPDFState(const PDFState& state) {
  PDFOutlineState s;
  s.SchemaVersion = 1;
  s.ResourceID = std::string(core::TrimSpace(state.ResourceID));
  s.CustomOutline = state.CustomOutline;
  s.OutlineCache = state.OutlineCache;
  return s;
}

void ApplyPDFOutlineState(PDFState& state, const std::optional<PDFOutlineState>& sidecar) {
  if (!sidecar) return;
  state.CustomOutline = sidecar->CustomOutline.value_or(std::vector<PDFCustomOutlineItem>{});
  state.OutlineCache = sidecar->OutlineCache;
}

// --- viewer --------------------------------------------------------------------------------

core::Result<PDFViewerState> LoadPDFViewerState(std::string_view resource_id) {
  return readSidecarFile<PDFViewerState>(PDFViewerStatePath(resource_id));
}

core::Status SavePDFViewerState(std::string_view resource_id, const std::optional<PDFViewerState>& state) {
  const std::string id(core::TrimSpace(resource_id));
  if (id.empty()) return invalidArgument();
  PDFViewerState s = state.value_or(PDFViewerState{});
  if (s.SchemaVersion < 1) s.SchemaVersion = 1;
  if (blank(s.UpdatedAt)) s.UpdatedAt = nowText();
  return writeSidecarFile(PDFViewerStatePath(id), s);
}

// --- properties ----------------------------------------------------------------------------

core::Result<PDFPropertiesState> LoadPDFPropertiesState(std::string_view resource_id) {
  auto s = readSidecarFile<PDFPropertiesState>(PDFPropertiesStatePath(resource_id));
  if (s && !s->Properties.is_object()) s->Properties = core::Json::object();
  return s;
}

core::Result<core::Json> LoadPDFProperties(std::string_view resource_id) {
  auto s = LoadPDFPropertiesState(resource_id);
  if (!s) return core::Fail(s.error());
  return s->Properties;
}

core::Status SavePDFProperties(std::string_view resource_id, const core::Json& properties) {
  const std::string id(core::TrimSpace(resource_id));
  if (id.empty()) return invalidArgument();
  auto existing = LoadPDFPropertiesState(id);
  PDFPropertiesState s;
  s.SchemaVersion = 1;
  s.ResourceID = id;
  s.Properties = properties.is_object() ? properties : core::Json::object();
  s.Revision = existing && existing->Revision > 0 ? existing->Revision + 1 : 1;
  s.UpdatedAt = nowText();
  return writeSidecarFile(PDFPropertiesStatePath(id), s);
}

}  // namespace tarnwick::filesys
