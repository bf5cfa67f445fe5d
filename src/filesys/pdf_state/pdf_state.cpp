/*
 * Reads and writes the core JSON file of a PDF's reading state, an envelope that carries a
 * revision number around the state itself. A load stats the file and serves a copy from a
 * process-wide cache while path, size and time still match; otherwise it decodes the file and
 * caches the result. All saves meet in writePDFStateWithDomainHistory, which under the PDF's state
 * lock reads the stored envelope, picks the next revision, replaces the file, refreshes the cache
 * and records history. The public save functions differ in how far they strip the state and in
 * which two states the history compares. The tag rename runs load and save over the whole folder,
 * taking the same lock for one file at a time.
 */
#include "filesys/pdf_state/pdf_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/note_mindmaps.h"
#include "filesys/pdf_state/pdf_domain_history.h"
#include "filesys/pdf_state/pdf_state_lock.h"
#include "filesys/pdf_state/record_codec.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// --- file metadata and the read cache ----------------------------------------------------

struct fileStamp {
  // Both members must match before a cached state is served, so a replaced file is noticed without
  // being read.
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const fileStamp&) const = default;
};

// On failure the errno goes to `err` when one is given; on success `err` is left as it was.
std::optional<fileStamp> statFile(const fs::path& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  // Seconds are widened to 64 bits before the multiplication. A time of 2 s and 5 ns becomes
  // 2'000'000'005.
  return fileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The path is kept beside the stamp because PDFStatePath depends on DataDir(): the same id under
// another data directory is another file and must miss.
struct pdfStateReadCacheEntry {
  fs::path path;
  fileStamp stamp;
  std::shared_ptr<const PDFState> state;  // never handed out: callers get copies
  uint64_t last_access = 0;
};

constexpr std::size_t kReadCacheLimit = 64;

// Keyed by the trimmed resource id. std::less<> allows a lookup by string_view without building a
// string.
struct readCache {
  std::mutex mutex;
  std::map<std::string, pdfStateReadCacheEntry, std::less<>> entries;  // guarded by mutex
  uint64_t clock = 0;  // a tick per hit or store, so "oldest access" never ties; guarded by mutex
};
readCache& cache() {
  static readCache c;
  return c;
}

// Absent lists and tables the readers and writers fill in.
void fillAbsentCollections(PDFState& s) {
  // Only absent members are filled, so lists that hold data are untouched. Mind-map layers,
  // outline and caches stay absent when they are absent.
  if (!s.Annotations) s.Annotations.emplace();
  if (!s.Excerpts) s.Excerpts.emplace();
  if (!s.MindmapEdges) s.MindmapEdges.emplace();
  if (!s.OCRStatus) s.OCRStatus.emplace();
  if (!s.TextLayerStatus) s.TextLayerStatus.emplace();
}

// A mismatch in path or stamp erases the entry as well as missing. A hit returns a copy made under
// the mutex, which the caller may change freely.
std::optional<PDFState> getCachedPDFStateRead(const std::string& id, const fs::path& path,
                                              const fileStamp& stamp) {
  auto& c = cache();
  std::lock_guard g(c.mutex);
  auto it = c.entries.find(id);
  if (it == c.entries.end()) return std::nullopt;
  if (it->second.path != path || !(it->second.stamp == stamp)) {
    c.entries.erase(it);
    return std::nullopt;
  }
  it->second.last_access = ++c.clock;
  return *it->second.state;
}

// Called with the cache mutex held.
void prunePDFStateReadCacheLocked(readCache& c) {
  // A store adds at most one entry, so the loop usually removes one. The entry just stored has the
  // highest tick and is therefore not the one evicted.
  while (c.entries.size() > kReadCacheLimit) {
    auto oldest = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->second.last_access < oldest->second.last_access) oldest = it;
    }
    c.entries.erase(oldest);
  }
}

// The deep copy is made before the mutex is taken, so a large annotation list does not hold up
// other readers.
void storeCachedPDFStateRead(const std::string& id, const fs::path& path, const fileStamp& stamp,
                             const PDFState& state) {
  auto copy = std::make_shared<const PDFState>(state);
  auto& c = cache();
  std::lock_guard g(c.mutex);
  c.entries[id] = pdfStateReadCacheEntry{path, stamp, std::move(copy), ++c.clock};
  prunePDFStateReadCacheLocked(c);
}

// --- the highest revision known per id -----------------------------------------------------

// A core file that vanished or was replaced by an older copy must not restart the count:
// a client's stale base would match again. Keyed by the core file's path; guarded by its mutex.
struct knownRevisions {
  std::mutex mutex;
  // Nothing removes entries, not even DeletePDFState: a file deleted at revision 5 and created
  // again in the same process continues at 6.
  std::map<std::string, int64_t, std::less<>> by_id;
};
knownRevisions& known() {
  static knownRevisions k;
  return k;
}
// Seeing 7 and then 3 for the same path leaves 7: the stored value can rise but not fall.
void noteRevision(const fs::path& path, int64_t revision) {
  const std::string& id = path.native();
  auto& k = known();
  std::lock_guard g(k.mutex);
  int64_t& v = k.by_id[id];
  v = std::max(v, revision);
}
// Uses find rather than operator[], so asking about an unknown path gives 0 without adding an
// entry.
int64_t lastKnownRevision(const fs::path& path) {
  const std::string& id = path.native();
  auto& k = known();
  std::lock_guard g(k.mutex);
  auto it = k.by_id.find(id);
  return it == k.by_id.end() ? 0 : it->second;
}

// --- decoding ------------------------------------------------------------------------------

struct decodedState {
  int64_t revision = 0;
  PDFState state;
};

// Accepts two layouts, the envelope and a bare PDFState. A bare state has "schemaVersion" and
// "revision" keys of its own, so those two alone do not prove an envelope; usable "data" is
// required too.
core::Result<decodedState> decodePDFState(std::string_view bytes) {
  auto parsed = core::ParseJSON(bytes);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& j = *parsed;
  // The envelope: its numbers must decode, its data must be there.
  int64_t schema = 0, revision = 0;
  bool envelope = j.is_object();
  if (envelope) {
    std::string err;
    pdfcodec::Reader(j, err).get("schemaVersion", schema).get("revision", revision);
    auto data = j.find("data");
    // Null or an empty object under "data" counts as no data; the whole document is then decoded
    // as a bare state.
    envelope = err.empty() && schema > 0 && data != j.end() && !data->is_null() &&
               !(data->is_object() && data->empty());
  }
  decodedState out;
  if (!envelope) {
    auto bare = DecodePDFRecord<PDFState>(j);
    if (!bare) return core::Fail(bare.error());
    out.state = std::move(*bare);
    if (out.state.SchemaVersion <= 0) out.state.SchemaVersion = 1;
    return out;  // a bare state carries no numeric revision
  }
  auto state = DecodePDFRecord<PDFState>(j["data"]);
  if (!state) return core::Fail(state.error());
  out.state = std::move(*state);
  // The envelope's schema version overrides the one inside "data". A negative revision is raised
  // to 0, so the next write gives at least 1.
  out.state.SchemaVersion = schema;
  out.revision = std::max<int64_t>(revision, 0);
  return out;
}

// The stored envelope. `exists` tells a missing file from one that cannot be used.
struct storedEnvelope {
  bool exists = false;
  core::Result<decodedState> decoded = decodedState{};
};

// Three outcomes matter to the writer: no file (exists false, decoded failed), a file that cannot
// be used (exists true, decoded failed) and a decoded one. Only the first may be treated as a
// fresh start.
storedEnvelope loadPDFStateEnvelope(const fs::path& path) {
  storedEnvelope out;
  auto bytes = ReadFileBytes(path);
  if (!bytes) {
    out.exists = !bytes.error().Has(core::kNotExist);
    out.decoded = core::Fail(bytes.error());
    return out;
  }
  out.exists = true;
  out.decoded = decodePDFState(*bytes);
  return out;
}

// --- the writer ----------------------------------------------------------------------------

core::Status writePDFStateWithDomainHistory(bool stamp, const PDFState* previous, const PDFState* current,
                                            PDFState state,
                                            const std::vector<std::shared_ptr<const PDFAnnotation>>*
                                                previous_annotations = nullptr,
                                            const std::vector<std::shared_ptr<const PDFAnnotation>>*
                                                current_rows = nullptr,
                                            const std::vector<std::shared_ptr<const PDFAnnotation>>*
                                                current_annotations = nullptr) {
  // The state is normalised before the lock is taken, because path and lock are both derived from
  // the trimmed id. A blank id fails here, before any folder is created.
  if (state.SchemaVersion < 1) state.SchemaVersion = 1;
  state.ResourceID = std::string(core::TrimSpace(state.ResourceID));
  if (state.ResourceID.empty()) return core::Fail("invalid argument", std::string(core::kInvalid));
  fillAbsentCollections(state);
  // With `stamp` false, as for a restored snapshot, a time already present is kept and only a
  // blank one is filled.
  if (stamp || core::TrimSpace(state.UpdatedAt).empty()) state.UpdatedAt = core::FormatRFC3339Nano(core::Now());
  const fs::path path = PDFStatePath(state.ResourceID);
  if (auto st = core::CreateDirectories(path.parent_path(), 0755); !st) return st;

  // Held to the end of the function. Two writers that read the same stored revision would
  // otherwise both write the same next number, and history would be recorded out of step with the
  // file.
  auto lock = LockPDFState(state.ResourceID);
  storedEnvelope stored = loadPDFStateEnvelope(path);
  if (!stored.decoded) {
    // Writing over a file that exists but cannot be read would restart the count at 1
    // and lose whatever it holds: refuse until it is repaired or removed.
    if (stored.exists) {
      return core::Fail(core::Wrap(stored.decoded.error(),
                                   "pdf state file " + path.string() + " cannot be read; refusing to overwrite it"));
    }
    stored.decoded = decodedState{};
  }
  const PDFState& stored_state = stored.decoded->state;
  if (core::TrimSpace(state.CreatedAt).empty()) {
    // The creation time comes from the given state, else from the stored file, else it equals this
    // write's UpdatedAt.
    std::string created(core::TrimSpace(stored_state.CreatedAt));
    state.CreatedAt = created.empty() ? state.UpdatedAt : created;
  }
  // With 3 in the file and 7 seen earlier in this process, the write gets 8, so a client still
  // holding 4 to 7 cannot match by chance.
  const int64_t last = std::max(stored.decoded->revision, lastKnownRevision(path));
  // Adding one to the largest int64_t would be signed overflow, so the write is refused first.
  if (last == std::numeric_limits<int64_t>::max()) {
    return core::Fail("pdf state revision of " + state.ResourceID + " is at its limit", std::string(core::kInvalid));
  }
  const int64_t revision = last + 1;
  // The same number is stored twice: as text inside the state and as a number in the envelope.
  // decodePDFState takes its revision from the envelope.
  state.Revision = std::to_string(revision);

  core::OrderedJson envelope = core::OrderedJson::object();
  envelope["schemaVersion"] = state.SchemaVersion;
  envelope["revision"] = revision;
  envelope["data"] = ToJSON(state);
  auto encoded = core::TryEncodeJSONIndent(envelope);
  if (!encoded) return core::Fail(encoded.error());
  if (auto st = core::AtomicWriteFile(path, *encoded, 0644); !st) return st;
  // Noted after the file is in place, so a failed encode or write uses up no number.
  noteRevision(path, revision);

  // The new file is statted while the lock is still held, so the stamp belongs to the state being
  // cached. If the stat fails, the old entry must go, as it describes the replaced content.
  if (auto st = statFile(path)) {
    storeCachedPDFStateRead(state.ResourceID, path, *st, state);
  } else {
    invalidatePDFStateReadCache(state.ResourceID);
  }
  // The decoded state is moved out, so stored_state must not be read below this point. With no
  // earlier file, history compares against a blank state.
  PDFState stored_for_history = stored.exists ? std::move(stored.decoded->state) : PDFState{};
  // The shared rows are passed on only together with the explicit state they belong to; beside the
  // stored or the written state they would describe other annotations.
  recordPDFStateDomainHistory(previous ? *previous : stored_for_history, current ? *current : state,
                              previous ? previous_annotations : nullptr, current ? current_rows : nullptr,
                              current ? current_annotations : nullptr);
  return {};
}

// The tag name with leading "#" and surrounding blanks removed.
std::string cleanTagName(std::string_view name) {
  // " ## Work " becomes "Work": trim, drop the leading signs, trim again. A "#" inside the name
  // stays.
  std::string_view s = core::TrimSpace(name);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return std::string(core::TrimSpace(s));
}

}  // namespace

// "a/b/" gives "b" and "x\doc.pdf" gives "doc.pdf": trailing separators go first, then everything
// up to the last slash or backslash.
std::string pdfStateBaseName(std::string_view id) {
  std::string_view s = core::TrimSpace(id);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  const auto pos = s.find_last_of("/\\");
  if (pos != std::string_view::npos) s.remove_prefix(pos + 1);
  if (s.empty() || s == "." || s == "..") return ".invalid";
  return std::string(s);
}

fs::path PDFStatePath(std::string_view resource_id) {
  return DataDir() / "pdf" / (pdfStateBaseName(resource_id) + ".json");
}

core::Result<PDFState> LoadPDFState(std::string_view resource_id) {
  const std::string id(core::TrimSpace(resource_id));
  const fs::path path = PDFStatePath(id);
  int err = 0;
  // The stamp is taken before the bytes are read. If the file is replaced in between, the new
  // content is cached under the old stamp and the next load misses, instead of old content passing
  // as new.
  auto stamp = statFile(path, &err);
  if (!stamp) {
    invalidatePDFStateReadCache(id);
    return core::Fail(core::FileError("stat", path, err));
  }
  if (auto hit = getCachedPDFStateRead(id, path, *stamp)) return std::move(*hit);
  auto bytes = ReadFileBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  auto decoded = decodePDFState(*bytes);
  if (!decoded) return core::Fail(decoded.error());
  noteRevision(path, decoded->revision);
  fillAbsentCollections(decoded->state);
  storeCachedPDFStateRead(id, path, *stamp, decoded->state);
  return std::move(decoded->state);
}

// Reading also raises the highest known revision, so a later write cannot fall below a number
// handed out here.
std::string CurrentPDFStateRevision(std::string_view resource_id) {
  const fs::path path = PDFStatePath(resource_id);
  storedEnvelope stored = loadPDFStateEnvelope(path);
  if (!stored.decoded) return "0";
  noteRevision(path, stored.decoded->revision);
  return std::to_string(stored.decoded->revision);
}

// Drops names, properties, viewer state and page edits, and gives blank viewer and outline ids
// their defaults. Annotations, mind map, outline and page caches survive this form.
PDFState StripPDFCoreState(PDFState s) {
  if (core::TrimSpace(s.ViewerStateID).empty()) s.ViewerStateID = "viewer";
  if (core::TrimSpace(s.OutlineStateID).empty()) s.OutlineStateID = "outline";
  s.DocID.clear();
  s.Name.clear();
  s.FileName.clear();
  s.OriginalName.clear();
  s.Properties = nullptr;
  s.ViewerState.reset();
  s.PageEdit.reset();
  s.PageRevisions.reset();
  return s;
}

// Goes further than StripPDFCoreState, leaving the header. The writer then refills annotations,
// excerpts, edges and the two status tables, as empty collections.
PDFState StripPDFSidecarCoreState(PDFState s) {
  s = StripPDFCoreState(std::move(s));
  s.Annotations.reset();
  s.Excerpts.reset();
  s.OCRStatus.reset();
  s.TextLayerStatus.reset();
  s.MindmapRoot.reset();
  s.MindmapRootTitle.clear();
  s.MindmapLayout.clear();
  s.MindmapLayers.reset();
  s.MindmapEdges.reset();
  s.CardNoteDocuments.reset();
  s.ActiveLayerID.clear();
  s.DefaultParentID.clear();
  s.CustomOutline.reset();
  s.OutlineCache.reset();
  s.OCRCache.reset();
  s.PageCache.reset();
  s.TextCacheVersion = 0;
  return s;
}

core::Status SavePDFCoreState(const PDFState& state) {
  // History gets the unstripped state as the current one, compared with what the file held before
  // this write.
  return writePDFStateWithDomainHistory(true, nullptr, &state, StripPDFCoreState(state));
}

PDFState PDFSidecarCoreStateOf(const PDFState& state) {
  // Only the members the sidecar core form keeps are copied: the rest (the annotation list
  // above all) would be copied only to be dropped.
  PDFState s;
  // A member added to the header form must be copied here too, or it is lost on each transaction
  // save even though the strip function leaves it alone.
  s.SchemaVersion = state.SchemaVersion;
  s.ResourceID = state.ResourceID;
  s.Fingerprint = state.Fingerprint;
  s.Revision = state.Revision;
  s.ViewerStateID = state.ViewerStateID;
  s.OutlineStateID = state.OutlineStateID;
  s.CreatedAt = state.CreatedAt;
  s.UpdatedAt = state.UpdatedAt;
  return StripPDFSidecarCoreState(std::move(s));
}

core::Status SavePDFSidecarCoreStateWithDomainHistory(
    const PDFState& state, const PDFState& previous, const PDFState& current,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* previous_annotations,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* current_rows,
    const std::vector<std::shared_ptr<const PDFAnnotation>>* current_annotations) {
  return writePDFStateWithDomainHistory(true, &previous, &current, PDFSidecarCoreStateOf(state),
                                        previous_annotations, current_rows, current_annotations);
}

// The card note documents are written back first; if that fails, the core file has not been
// touched. Both history states are null, so the writer compares the stored state with the one it
// writes.
core::Status RestorePDFStateSnapshot(const PDFState& snapshot) {
  if (snapshot.CardNoteDocuments && !snapshot.CardNoteDocuments->empty()) {
    if (auto st = restoreNoteMindmapCardNoteDocuments(*snapshot.CardNoteDocuments); !st) return st;
  }
  PDFState s = snapshot;
  s.CardNoteDocuments.reset();
  return writePDFStateWithDomainHistory(false, nullptr, nullptr, std::move(s));
}

core::Status DeletePDFState(std::string_view resource_id) {
  const std::string id(core::TrimSpace(resource_id));
  auto lock = LockPDFState(id);
  const fs::path path = PDFStatePath(id);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(core::FileError("remove", path, ec.value()));
  }
  invalidatePDFStateReadCache(id);
  return {};
}

namespace {
std::mutex g_index_writer_mu;
PDFAnnotationIndexWriter g_index_writer;  // guarded by g_index_writer_mu
}  // namespace

void SetPDFAnnotationIndexWriter(PDFAnnotationIndexWriter writer) {
  std::lock_guard g(g_index_writer_mu);
  g_index_writer = std::move(writer);
}

core::Status writePDFAnnotationIndex(std::string_view resource_id, const std::vector<PDFAnnotation>& annotations) {
  PDFAnnotationIndexWriter writer;
  {
    // The function is copied out so that it runs without the mutex: a slow writer does not block
    // others, and it may itself install a new one.
    std::lock_guard g(g_index_writer_mu);
    writer = g_index_writer;
  }
  return writer ? writer(resource_id, annotations) : core::Status{};
}

void invalidatePDFStateReadCache(std::string_view resource_id) {
  const std::string_view id = core::TrimSpace(resource_id);
  auto& c = cache();
  std::lock_guard g(c.mutex);
  if (id.empty()) {
    c.entries.clear();
    return;
  }
  if (auto it = c.entries.find(id); it != c.entries.end()) c.entries.erase(it);
}

std::size_t PDFStateReadCacheSizeForTest() {
  auto& c = cache();
  std::lock_guard g(c.mutex);
  return c.entries.size();
}

// Names compare without case or leading "#". Blank names are dropped, and of two tags that end up
// equal the first wins: renaming Work to job in [Work, job] keeps one tag job with the colour of
// Work.
bool renamePDFAnnotationTags(List<PDFAnnotationTag>& tags, std::string_view old_name,
                             std::string_view new_name) {
  if (!tags || tags->empty()) return false;
  const std::string old_clean = cleanTagName(old_name), new_clean = cleanTagName(new_name);
  const std::string old_key = core::ToLower(old_clean);
  std::vector<PDFAnnotationTag> kept;
  std::set<std::string> seen;
  bool changed = false;
  for (const PDFAnnotationTag& tag : *tags) {
    const std::string name = cleanTagName(tag.Name);
    if (name.empty()) {
      changed = true;
      continue;
    }
    const bool match = core::ToLower(name) == old_key;
    const std::string key = core::ToLower(match ? new_clean : name);
    if (!seen.insert(key).second) {
      changed = true;
      continue;
    }
    // A tag that does not match is kept as stored, including any "#"; the cleaned name serves for
    // comparison.
    PDFAnnotationTag out = tag;
    if (match) {
      out.Name = new_clean;
      changed = true;
    }
    kept.push_back(std::move(out));
  }
  if (changed) tags = std::move(kept);
  return changed;
}

core::Result<std::vector<std::string>> RenamePDFStateTagReferences(std::string_view old_name,
                                                                   std::string_view new_name) {
  const std::string from = cleanTagName(old_name), to = cleanTagName(new_name);
  std::vector<std::string> ids;
  // A rename that changes only the case counts as no rename and returns an empty list.
  if (from.empty() || to.empty() || core::ToLower(from) == core::ToLower(to)) return ids;
  const fs::path dir = DataDir() / "pdf";
  std::error_code ec;
  std::vector<std::string> names;
  // The names are collected before the first save, because saves write into the folder being
  // listed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return core::Fail(core::FileError("read dir", dir, ec.value()));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string id = name.substr(0, name.size() - 5);
    // Spans load and save, so a change by another writer cannot be lost between them. The save
    // takes the lock again, which works because it is recursive.
    auto lock = LockPDFState(id);
    auto state = LoadPDFState(id);
    // An unreadable state is skipped and the other files are still renamed.
    if (!state) continue;
    bool changed = false;
    if (state->Annotations) {
      for (PDFAnnotation& a : *state->Annotations) {
        // The call stands before `|| changed`; the other way round, the first change would
        // short-circuit the rest of the renames.
        changed = renamePDFAnnotationTags(a.Tags, from, to) || changed;
        // The nested copy wins when an annotation is normalised, so it follows the rename.
        if (a.Content) changed = renamePDFAnnotationTags(a.Content->Tags, from, to) || changed;
      }
    }
    if (!changed) continue;
    if (auto st = SavePDFCoreState(*state); !st) return core::Fail(st.error());
    ids.push_back(state->ResourceID);
  }
  return ids;
}

}  // namespace tarnwick::filesys
