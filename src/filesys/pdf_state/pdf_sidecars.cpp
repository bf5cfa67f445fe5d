#include "filesys/pdf_state/pdf_sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json_splice.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/pdf_state/pdf_annotation_texts.h"
#include "filesys/pdf_state/pdf_annotation_texts_kept.h"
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
// Whether the file holds exactly `text`, read only as far as the first difference: a
// mind-map file of megabytes differs from its next text near its top (the revision, the
// time) and is not read whole to learn it.
bool fileHoldsBytes(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool same = regular && static_cast<uint64_t>(st.st_size) == text.size();
  std::string chunk(std::min<std::size_t>(text.size(), 64 * 1024), '\0');
  std::size_t at = 0;
  while (same && at < text.size()) {
    const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), text.size() - at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      same = false;
      break;
    }
    same = text.compare(at, static_cast<std::size_t>(got), chunk.data(), static_cast<std::size_t>(got)) == 0;
    at += static_cast<std::size_t>(got);
  }
  // Nothing more than `text` (a file that grew since the size was read).
  if (same) {
    char extra = 0;
    ssize_t got;
    do {
      got = ::read(fd, &extra, 1);
    } while (got < 0 && errno == EINTR);
    same = got == 0;
  }
  ::close(fd);
  return same;
}

core::Status writeSidecarText(const fs::path& target, std::string_view text) {
  if (fileHoldsBytes(target, text)) return {};
  return core::AtomicWriteFile(target, text, 0644);
}

core::Status writeSidecarText(const fs::path& target, const core::Result<std::string>& encoded) {
  if (!encoded) return core::Fail(encoded.error());
  return writeSidecarText(target, std::string_view(*encoded));
}

template <class Record>
core::Status writeSidecarFile(const fs::path& target, const Record& record) {
  return writeSidecarText(target, core::TryEncodeJSONIndent(ToJSON(record)));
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

core::Result<PDFMindmapState> DecodePDFMindmapStateText(std::string_view text) {
  auto s = DecodePDFRecordText<PDFMindmapState>(text);
  if (!s) return s;
  fillMindmapTopLevel(*s);
  normalizePDFMindmapStores(*s);
  return s;
}

core::Result<PDFMindmapState> LoadPDFMindmapState(std::string_view resource_id) {
  auto bytes = ReadFileBytes(PDFMindmapStatePath(resource_id));
  if (!bytes) return core::Fail(bytes.error());
  return DecodePDFMindmapStateText(*bytes);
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

core::Result<PDFMindmapState> readWithoutDefaultNodes(const fs::path& path) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  auto j = core::ParseJSON(*bytes, defaultNodesFilter{});
  if (!j) return core::Fail(j.error());
  auto s = DecodePDFRecord<PDFMindmapState>(*j);
  if (!s) return s;
  fillMindmapTopLevel(*s);
  normalizePDFMindmapStores(*s);
  return s;
}

// The sidecars of the last few PDFs read without their default nodes, each while its file
// is the one it was read from (every write replaces the file). Only a sidecar none of whose
// stores holds nodes once those are dropped is kept: what stays is its edges and layers, so
// the room it takes does not grow with the PDF's annotations. Every edit of a mind map reads
// it several times (the gate, the state, the relation rebuild), and the file holds every node.
class keptSidecars {
 public:
  core::Result<PDFMindmapState> Get(const fs::path& path) {
    // Examined before it is read, so that a file replaced in between is read again next time.
    auto status = StatPath(path);
    if (!status) return readWithoutDefaultNodes(path);  // its own failure, as without the cache
    const std::string key = path.string();
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(key); it != kept_.end() && it->second.status.SameFile(*status)) {
        it->second.used = ++tick_;
        return *it->second.state;
      }
    }
    auto s = readWithoutDefaultNodes(path);
    if (!s || status->is_dir) return s;
    std::lock_guard lock(mu_);
    if (!small(*s)) {
      kept_.erase(key);
      return s;
    }
    keepLocked(key, *status, std::make_shared<const PDFMindmapState>(*s));
    return s;
  }
  // After a write: the file at `path` as it now stands reads as `s`.
  void Put(const fs::path& path, PDFMindmapState s) {
    auto status = StatPath(path);
    if (!status || status->is_dir || !small(s)) return;
    std::lock_guard lock(mu_);
    keepLocked(path.string(), *status, std::make_shared<const PDFMindmapState>(std::move(s)));
  }

 private:
  static bool small(const PDFMindmapState& s) {
    return !s.Mindmaps || std::ranges::all_of(*s.Mindmaps, [](const PDFMindmapStore& m) {
      return !m.Nodes || m.Nodes->empty();
    });
  }
  void keepLocked(const std::string& key, const FileStatus& status, std::shared_ptr<const PDFMindmapState> state) {
    kept_[key] = {status, std::move(state), ++tick_};
    while (kept_.size() > kMax) {
      auto oldest = std::ranges::min_element(kept_, {}, [](const auto& e) { return e.second.used; });
      kept_.erase(oldest);
    }
  }

  static constexpr std::size_t kMax = 16;
  struct entry {
    FileStatus status;
    std::shared_ptr<const PDFMindmapState> state;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, entry> kept_;  // by path; guarded by mu_
  uint64_t tick_ = 0;                            // guarded by mu_
};

keptSidecars& sidecars() {
  static auto* k = new keptSidecars;  // outlives request threads at exit
  return *k;
}

}  // namespace

core::Result<PDFMindmapState> LoadPDFMindmapStateWithoutDefaultNodes(std::string_view resource_id) {
  if (!g_skip_default_nodes.load()) return LoadPDFMindmapState(resource_id);
  return sidecars().Get(PDFMindmapStatePath(resource_id));
}

namespace {

PDFMindmapStore* firstDefaultStore(PDFMindmapState& s) { return findDefaultStore(s.Mindmaps); }

// The sidecar's text, the nodes of its first "default" store written from their kept texts
// (the bulk of the file, mostly unchanged from one write to the next); the full encoding
// when they cannot serve. `s` is handed back as it came. `lent`, when given, are the first
// "default" store's nodes in place of its own list (written in full: the kept file below
// serves them). `bare`, when that store is the first "default" one, gets the text with an
// empty list in place of those nodes: the file as LoadPDFMindmapStateWithoutDefaultNodes
// reads it.
core::Result<std::string> encodeMindmapSidecar(PDFMindmapState& s, const PDFAnnotationRowList* lent,
                                               std::string* bare) {
  PDFMindmapStore* lent_store = lent ? firstDefaultStore(s) : nullptr;
  if (!lent_store) lent = nullptr;
  auto whole = [&]() -> core::Result<std::string> {
    if (!lent) return core::TryEncodeJSONIndent(ToJSON(s));
    // The store listing copies of the lent rows, written in full.
    List<PDFAnnotation> own = std::move(lent_store->Nodes);
    lent_store->Nodes.emplace();
    lent_store->Nodes->reserve(lent->size());
    for (const auto& a : *lent) lent_store->Nodes->push_back(*a);
    auto text = core::TryEncodeJSONIndent(ToJSON(s));
    lent_store->Nodes = std::move(own);
    return text;
  };
  // Lent nodes that the kept file could not serve are written in full.
  if (lent || !PDFAnnotationTextsOn() || !s.Mindmaps) return whole();
  auto it = std::ranges::find_if(*s.Mindmaps, [](const PDFMindmapStore& m) {
    return m.MindmapID == kDefaultPDFMindmapID && m.Nodes && !m.Nodes->empty();
  });
  if (it == s.Mindmaps->end()) return whole();
  PDFMindmapStore* store = &*it;
  const bool first_default = firstDefaultStore(s) == store;
  const std::size_t at_store = static_cast<std::size_t>(store - s.Mindmaps->data());
  // The file without those nodes, a token in their place; where it stands once, their text goes.
  List<PDFAnnotation> nodes = std::move(store->Nodes);
  store->Nodes.emplace();
  core::OrderedJson shell = ToJSON(s);
  store->Nodes = std::move(nodes);
  const std::string token = "pdf-mindmap-nodes-" + core::GenerateID();
  shell["mindmaps"][at_store]["nodes"] = token;
  auto text = core::TryEncodeJSONIndent(shell);
  if (!text) return whole();
  const std::string quoted = "\"" + token + "\"";
  const std::size_t at = text->find(quoted);
  if (at == std::string::npos || text->find(quoted, at + 1) != std::string::npos) return whole();
  // The file written in one pass: the text before the list, the list, the text after it.
  // The list stands three containers deep: the file's record, "mindmaps", the store.
  std::string out(*text, 0, at);
  out += '[';
  if (!AppendPDFAnnotationTexts(out, s.ResourceID, *store->Nodes, PDFAnnotationText::kSidecarNode)) return whole();
  core::AppendJSONIndentNewline(out, 3);
  out += ']';
  out.append(*text, at + quoted.size());
  if (bare && first_default) *bare = text->substr(0, at) + "[]" + text->substr(at + quoted.size());
  return out;
}

// The file last written from lent nodes, for the last few files: its text, and where each
// lent row's element stands in it. The next write of the file copies the elements of the
// rows it lists again (most of them, in the same places) and encodes only the others: a
// node edit of a mind map of thousands of nodes encodes one node, and the file's text costs
// one copy of it.
struct keptNodesFile : KeptPDFAnnotationTextsValue {
  std::string path;
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  // The text before it: the next text is made in its room once no one holds it any more
  // (fresh pages of this size on every write cost more than the copy).
  std::shared_ptr<std::string> spare;
  // The file as it stood once `text` was written (or found there): while it still does,
  // its bytes are `text` (ReadPDFMindmapFileBytes).
  std::optional<FileStatus> written;
  // Where each lent row's element stands in `text`.
  PDFAnnotationRowPlaces places;
};

// A user edits the mind map of one or two PDFs at a time; each entry holds one file's text.
using keptNodesFiles = KeptPDFAnnotationTexts<keptNodesFile, 2>;

keptNodesFiles& keptFiles() {
  static auto* k = new keptNodesFiles;  // outlives request threads at exit
  return *k;
}

// Writes `s` to `path` with `store` (its first "default" one) listing `nodes`, from the kept
// file; sets `bare` as encodeMindmapSidecar does. Nothing (and nothing written) when the
// kept file cannot serve: the caller then writes the file in full.
std::optional<core::Status> writeWithKeptNodes(PDFMindmapState& s, PDFMindmapStore& store,
                                               const PDFAnnotationRowList& nodes, const fs::path& path,
                                               std::string& bare) {
  const std::size_t at_store = static_cast<std::size_t>(&store - s.Mindmaps->data());
  List<PDFAnnotation> own = std::move(store.Nodes);
  store.Nodes.emplace();
  core::OrderedJson shell = ToJSON(s);
  store.Nodes = std::move(own);
  const std::string token = "pdf-mindmap-nodes-" + core::GenerateID();
  shell["mindmaps"][at_store]["nodes"] = token;
  auto outer = core::TryEncodeJSONIndent(shell);
  if (!outer) return std::nullopt;
  const std::string quoted = "\"" + token + "\"";
  const std::size_t at = outer->find(quoted);
  if (at == std::string::npos || outer->find(quoted, at + 1) != std::string::npos) return std::nullopt;
  const std::string_view before = std::string_view(*outer).substr(0, at);
  const std::string_view after = std::string_view(*outer).substr(at + quoted.size());

  std::unique_ptr<keptNodesFile> kept = keptFiles().Take([&](const keptNodesFile& f) { return f.path == path.string(); });
  if (!kept) {
    kept = std::make_unique<keptNodesFile>();
    kept->path = path.string();
  }
  std::string out = kept->spare && kept->spare.use_count() == 1 ? std::move(*kept->spare) : std::string();
  kept->spare.reset();
  out.clear();
  const std::string& last = *kept->text;
  out.reserve(before.size() + after.size() + last.size() + last.size() / 16 + 4096);
  out.append(before);
  out += '[';
  PDFAnnotationRowPlaces places;
  if (!AppendPDFAnnotationRowTextsFrom(out, nodes, PDFAnnotationText::kSidecarNode, last, kept->places, places)) {
    keptFiles().Give(std::move(kept));
    return std::nullopt;
  }
  core::AppendJSONIndentNewline(out, 3);
  out += ']';
  out.append(after);
  std::shared_ptr<std::string> previous = std::exchange(kept->text, std::make_shared<std::string>(std::move(out)));
  kept->spare = std::move(previous);
  kept->places = std::move(places);
  bare.assign(before);
  bare += "[]";
  bare.append(after);
  core::Status written = writeSidecarText(path, std::string_view(*kept->text));
  kept->written.reset();
  if (written) {
    if (auto st = StatPath(path); st && !st->is_dir) kept->written = *st;
  }
  keptFiles().Give(std::move(kept));
  return written;
}

}  // namespace

core::Result<std::shared_ptr<const std::string>> ReadPDFMindmapFileBytes(std::string_view resource_id) {
  const fs::path path = PDFMindmapStatePath(resource_id);
  std::shared_ptr<const std::string> text;
  std::optional<FileStatus> written;
  if (std::unique_ptr<keptNodesFile> kept =
          keptFiles().Take([&](const keptNodesFile& f) { return f.path == path.string(); })) {
    text = kept->text;
    written = kept->written;
    keptFiles().Give(std::move(kept));
  }
  if (written && PDFAnnotationTextsOn()) {
    if (auto st = StatPath(path); st && !st->is_dir && st->SameFile(*written)) return text;
  }
  auto bytes = ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  return std::make_shared<const std::string>(std::move(*bytes));
}

void SetPDFMindmapDefaultNodesSkippedForTest(bool on) { g_skip_default_nodes.store(on); }

core::Status SavePDFMindmapState(PDFMindmapState s) { return SavePDFMindmapStateInPlace(s); }

core::Status SavePDFMindmapStateInPlace(PDFMindmapState& s, const PDFAnnotationRowList* default_nodes) {
  const PDFAnnotationRowList* lent = default_nodes;
  s.ResourceID = std::string(core::TrimSpace(s.ResourceID));
  if (s.ResourceID.empty()) return invalidArgument();
  if (s.SchemaVersion < 1) s.SchemaVersion = 1;
  fillMindmapTopLevel(s);
  normalizePDFMindmapStores(s);
  if (blank(s.UpdatedAt)) s.UpdatedAt = nowText();
  const fs::path path = PDFMindmapStatePath(s.ResourceID);
  std::string bare;
  PDFMindmapStore* lent_store = lent ? firstDefaultStore(s) : nullptr;
  std::optional<core::Status> written;
  if (lent_store && !lent->empty() && PDFAnnotationTextsOn()) {
    written = writeWithKeptNodes(s, *lent_store, *lent, path, bare);
  }
  if (!written) written = writeSidecarText(path, encodeMindmapSidecar(s, lent, &bare));
  if (!*written) return *written;
  // The next reader of the file without its nodes, the next edit's, reads this small text.
  if (!bare.empty() && g_skip_default_nodes.load()) {
    if (auto read = DecodePDFMindmapStateText(bare)) sidecars().Put(path, std::move(*read));
  }
  return {};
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
  if (sidecar) ApplyPDFMindmapState(state, *sidecar);
}

void ApplyPDFMindmapState(PDFState& state, const PDFMindmapState& sidecar) {
  copySingleMapFields(sidecar, state);
  if (sidecar.Mindmaps) {
    for (const PDFMindmapStore& m : *sidecar.Mindmaps) {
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
