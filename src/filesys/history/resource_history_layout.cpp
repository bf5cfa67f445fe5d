// Where a history resource keeps its files, how entry files are named, and the meta and
// pending records.
#include <SQLiteCpp/SQLiteCpp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/atomic_write.h"
#include "core/lent_values.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/safe_id.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

struct PDFHistoryDomain {
  std::string_view type;
  std::string_view word;
};
// The directory word of each PDF state history; nothing else names those directories.
constexpr PDFHistoryDomain kPDFDomains[] = {
    {"pdf_annotations", "annotations"}, {"pdf_outline", "outline"},
    {"pdf_mindmap", "mindmap"},         {"pdf_page_edit", "pageEdit"},
    {"pdf_properties", "properties"},   {"pdf_annotation", "annotations"}};

core::Error unsafeHistoryID(std::string_view what, std::string_view value) {
  return core::MakeError("invalid history " + std::string(what) + ": " + std::string(value),
                         std::string(core::kInvalid));
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

bool isPDFHistoryType(std::string_view resource_type) {
  return !pdfHistoryDomainForType(resource_type).empty();
}

std::string_view pdfHistoryDomainForType(std::string_view resource_type) {
  for (const auto& d : kPDFDomains) {
    if (d.type == resource_type) return d.word;
  }
  return {};
}

std::string pdfHistoryResourceID(std::string_view pdf_id, std::string_view domain) {
  std::string_view id = core::TrimSpace(pdf_id);
  std::string_view dom = core::TrimSpace(domain);
  if (id.empty() || dom.empty()) return std::string(id);
  return std::string(id) + "#" + std::string(dom);
}

std::string pdfHistoryBaseResourceID(std::string_view resource_id) {
  std::string_view id = core::TrimSpace(resource_id);
  auto hash = id.find('#');
  if (hash != std::string_view::npos) id = core::TrimSpace(id.substr(0, hash));
  return std::string(id);
}

core::Result<std::string> resourceHistoryRelativeDir(std::string_view resource_type,
                                                     std::string_view resource_id) {
  if (resource_type == "note") {
    if (!IsSafeDocumentID(resource_id)) return core::Fail(unsafeHistoryID("id", resource_id));
    return "notes/" + std::string(resource_id) + "/history";
  }
  if (resource_type == "settings") return std::string("settings/history");
  if (std::string_view word = pdfHistoryDomainForType(resource_type); !word.empty()) {
    const std::string base = pdfHistoryBaseResourceID(resource_id);
    if (!IsSafeDocumentID(base)) return core::Fail(unsafeHistoryID("id", resource_id));
    std::string_view trimmed = core::TrimSpace(resource_id);
    if (auto hash = trimmed.find('#'); hash != std::string_view::npos) {
      // The directory word comes from the type; an id naming another domain is refused
      // rather than filed under this one.
      if (core::TrimSpace(trimmed.substr(hash + 1)) != word) {
        return core::Fail(unsafeHistoryID("id", resource_id));
      }
    }
    return "pdfs/" + base + "/history/" + std::string(word);
  }
  if (resource_type == "mindmap") {
    if (!IsSafeDocumentID(resource_id)) return core::Fail(unsafeHistoryID("id", resource_id));
    return "mindmaps/" + std::string(resource_id) + "/history";
  }
  if (!IsSafeDocumentID(resource_type)) return core::Fail(unsafeHistoryID("type", resource_type));
  if (!IsSafeDocumentID(resource_id)) return core::Fail(unsafeHistoryID("id", resource_id));
  return "history/" + std::string(resource_type) + "/" + std::string(resource_id);
}

core::Result<fs::path> resourceHistoryDir(std::string_view resource_type,
                                          std::string_view resource_id) {
  auto rel = resourceHistoryRelativeDir(resource_type, resource_id);
  if (!rel) return core::Fail(rel.error());
  return DataDir() / fs::path(*rel);
}

core::Result<fs::path> resourceHistoryMetaPath(std::string_view resource_type,
                                               std::string_view resource_id) {
  auto dir = resourceHistoryDir(resource_type, resource_id);
  if (!dir) return core::Fail(dir.error());
  return *dir / "meta.json";
}

core::Result<fs::path> resourceHistoryPendingPath(std::string_view resource_type,
                                                  std::string_view resource_id) {
  auto dir = resourceHistoryDir(resource_type, resource_id);
  if (!dir) return core::Fail(dir.error());
  return *dir / "pending.json";
}

core::Result<fs::path> resourceHistoryPendingJournalPath(std::string_view resource_type,
                                                         std::string_view resource_id) {
  auto dir = resourceHistoryDir(resource_type, resource_id);
  if (!dir) return core::Fail(dir.error());
  return *dir / "pending.log";
}

std::string historyEntryFileName(int64_t history_revision, std::string_view kind,
                                 bool compressed) {
  std::string num = std::to_string(history_revision);
  if (num.size() < 6 && history_revision >= 0) num.insert(0, 6 - num.size(), '0');
  std::string name = num + "." + std::string(kind) + ".json";
  if (compressed) name += ".gz";
  return name;
}

core::Result<std::string> historyEntryRelativePath(std::string_view resource_type,
                                                   std::string_view resource_id,
                                                   int64_t history_revision,
                                                   std::string_view kind, bool compressed) {
  if (kind != "snapshot" && kind != "patch") {
    return core::Fail("invalid history entry kind: " + std::string(kind), std::string(core::kInvalid));
  }
  auto dir = resourceHistoryRelativeDir(resource_type, resource_id);
  if (!dir) return core::Fail(dir.error());
  return *dir + "/" + historyEntryFileName(history_revision, kind, compressed);
}

std::optional<HistoryFileName> parseHistoryEntryFileName(std::string_view name) {
  HistoryFileName out;
  if (name.ends_with(".gz")) {
    out.Compressed = true;
    name.remove_suffix(3);
  }
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (parts.size() != 3 || parts[2] != "json") return std::nullopt;
  if (parts[1] != "snapshot" && parts[1] != "patch") return std::nullopt;
  std::string_view num = parts[0];
  int64_t rev = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), rev);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || rev <= 0) {
    return std::nullopt;
  }
  out.HistoryRevision = rev;
  out.Kind = std::string(parts[1]);
  return out;
}

std::optional<HistoryResource> historyResourceFromRelativePath(std::string_view rel) {
  const std::string path = slashPath(rel);
  const std::vector<std::string_view> p = splitSlash(path);
  if (p.size() <= 2) return std::nullopt;
  if (p.size() == 4 && p[0] == "notes" && p[2] == "history") {
    return HistoryResource{"note", std::string(p[1])};
  }
  if (p.size() == 3 && p[0] == "settings" && p[1] == "history") {
    return HistoryResource{"settings", "workspace-settings"};
  }
  if (p.size() == 4 && p[0] == "mindmaps" && p[2] == "history") {
    return HistoryResource{"mindmap", std::string(p[1])};
  }
  if (p.size() == 4 && p[0] == "history") {
    return HistoryResource{std::string(p[1]), std::string(p[2])};
  }
  if (p.size() == 5 && p[0] == "pdfs" && p[2] == "history") {
    // The older whole-state type shares the annotations directory; its files are read
    // back as the annotations domain.
    for (const auto& d : kPDFDomains) {
      if (d.type != "pdf_annotation" && d.word == p[3]) {
        return HistoryResource{std::string(d.type), std::string(p[1]) + "#" + std::string(d.word)};
      }
    }
  }
  return std::nullopt;
}

core::OrderedJson ResourceHistoryMetaToJSON(const ResourceHistoryMeta& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = m.ID;
  j["type"] = m.Type;
  j["currentRevision"] = m.CurrentRevision;
  j["historyRevision"] = m.HistoryRevision;
  j["lastSnapshotRevision"] = m.LastSnapshotRevision;
  j["patchCountSinceSnapshot"] = m.PatchCountSinceSnapshot;
  j["updatedAt"] = m.UpdatedAt;
  if (!m.LastSnapshotAt.empty()) j["lastSnapshotAt"] = m.LastSnapshotAt;
  return j;
}

namespace {

void readText(const core::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readInt(const core::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
}

}  // namespace

ResourceHistoryMeta loadResourceHistoryMeta(std::string_view resource_type,
                                            std::string_view resource_id) {
  ResourceHistoryMeta m;
  if (auto path = resourceHistoryMetaPath(resource_type, resource_id)) {
    if (auto bytes = ReadFileBytes(*path)) {
      if (auto j = core::ParseJSON(*bytes); j && j->is_object()) {
        readText(*j, "id", m.ID);
        readText(*j, "type", m.Type);
        readInt(*j, "currentRevision", m.CurrentRevision);
        readInt(*j, "historyRevision", m.HistoryRevision);
        readInt(*j, "lastSnapshotRevision", m.LastSnapshotRevision);
        readInt(*j, "patchCountSinceSnapshot", m.PatchCountSinceSnapshot);
        readText(*j, "updatedAt", m.UpdatedAt);
        readText(*j, "lastSnapshotAt", m.LastSnapshotAt);
      }
    }
  }
  if (m.ID.empty()) m.ID = std::string(resource_id);
  if (m.Type.empty()) m.Type = std::string(resource_type);

  // Each fallback uses a connection of its own; any failure leaves the fields as they are.
  if (m.CurrentRevision == 0 && ensureHistoryIndexTables()) {
    if (auto db = openHistoryDB()) {
      try {
        HistoryStatement q = db->Prepared(
                            "SELECT COALESCE(current_revision, 0), COALESCE(last_snapshot_revision, 0) "
                            "FROM resources WHERE id = ?");
        q->bind(1, std::string(resource_id));
        if (q->executeStep()) {
          m.CurrentRevision = q->getColumn(0).getInt64();
          m.LastSnapshotRevision = q->getColumn(1).getInt64();
        }
      } catch (const std::exception&) {
      }
    }
  }
  if (m.HistoryRevision == 0 && ensureHistoryIndexTables()) {
    if (auto db = openHistoryDB()) {
      try {
        HistoryStatement q = db->Prepared(
                            "SELECT COALESCE(MAX(COALESCE(NULLIF(history_revision, 0), revision)), 0) "
                            "FROM history_entries WHERE resource_id = ?");
        q->bind(1, std::string(resource_id));
        if (q->executeStep()) m.HistoryRevision = q->getColumn(0).getInt64();
      } catch (const std::exception&) {
      }
    }
  }
  if (m.HistoryRevision == 0 && m.CurrentRevision > 0 && m.LastSnapshotRevision > 0) {
    m.HistoryRevision = m.LastSnapshotRevision;
  }
  return m;
}

core::Status writeResourceHistoryMeta(const ResourceHistoryMeta& m, bool flush_folder,
                                      HistoryFileWrite* deferred) {
  auto path = resourceHistoryMetaPath(m.Type, m.ID);
  if (!path) return core::Fail(path.error());
  auto text = core::TryEncodeJSONIndent(ResourceHistoryMetaToJSON(m));
  if (!text) return core::Fail(text.error());
  if (deferred) {
    deferred->path = std::move(*path);
    deferred->data = std::move(*text);
    return {};
  }
  if (flush_folder) return core::AtomicWriteFile(*path, *text, 0644);
  return core::AtomicWriteFileDeferDirSync(*path, *text, 0644);
}

core::Result<ResourceHistoryMeta> loadResourceHistoryMetaForWrite(std::string_view resource_type,
                                                                  std::string_view resource_id) {
  ResourceHistoryMeta m = loadResourceHistoryMeta(resource_type, resource_id);
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  try {
    HistoryStatement h = db->Prepared(
                        "SELECT COALESCE(MAX(COALESCE(NULLIF(history_revision, 0), revision)), 0) "
                        "FROM history_entries WHERE resource_id = ?");
    h->bind(1, std::string(resource_id));
    if (h->executeStep()) m.HistoryRevision = std::max(m.HistoryRevision, h->getColumn(0).getInt64());
    HistoryStatement c = db->Prepared("SELECT COALESCE(current_revision, 0) FROM resources WHERE id = ?");
    c->bind(1, std::string(resource_id));
    if (c->executeStep()) m.CurrentRevision = std::max(m.CurrentRevision, c->getColumn(0).getInt64());
  } catch (const std::exception& e) {
    return core::Fail(std::string("read history index: ") + e.what());
  }
  return m;
}

core::OrderedJson PendingResourceHistoryPatchToJSON(const pendingResourceHistoryPatch& p) {
  core::OrderedJson j = core::OrderedJson::object();
  j["dataDir"] = p.DataDir;
  j["resourceType"] = p.ResourceType;
  j["resourceId"] = p.ResourceID;
  j["sourcePath"] = p.SourcePath;
  j["baseHistoryRevision"] = p.BaseHistoryRevision;
  j["reason"] = p.Reason;
  j["dueAt"] = p.DueAt;
  j["after"] = core::OrderedJson(p.After);
  return j;
}

namespace {

// Headers of pending.json files by path, each valid while its file is unchanged (same
// size, modification time and inode). Every throttled save reads the header twice (the
// flush check and the staging), and lexing a large note's staged content to find it costs
// more than writing the file.
class PendingHeaders {
 public:
  std::optional<pendingResourceHistoryPatch> Get(const fs::path& path, const FileStatus& status) {
    std::lock_guard lock(mu_);
    auto it = headers_.find(path.string());
    if (it == headers_.end() || !it->second.first.SameFile(status)) return std::nullopt;
    return it->second.second;
  }
  void Put(const fs::path& path, const FileStatus& status, pendingResourceHistoryPatch header) {
    header.After = nullptr;
    std::lock_guard lock(mu_);
    if (headers_.size() >= 256) headers_.clear();  // a bound, not a policy: entries are small
    headers_[path.string()] = {status, std::move(header)};
  }

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::pair<FileStatus, pendingResourceHistoryPatch>> headers_;
};

PendingHeaders& pendingHeaders() {
  static auto* h = new PendingHeaders;  // flush timers may read at exit
  return *h;
}

// The staged content of the pending.json files written last, as the canonical text it was
// staged from, each valid while its file is unchanged: the flush of a large note then
// neither parses the file nor encodes the content again. Few, as each is a whole note.
class PendingContents {
 public:
  static constexpr std::size_t kMaxEntries = 4;

  // `journal`: the status of the journal beside it, none when there is no journal.
  KeptPendingContent Get(const fs::path& path, const FileStatus& status, const std::optional<FileStatus>& journal) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.path == path.string()) {
        const bool same_journal = e.journal.has_value() == journal.has_value() &&
                                  (!journal || e.journal->SameFile(*journal));
        return e.status.SameFile(status) && same_journal
                   ? KeptPendingContent{e.text, e.tag, e.journal_lines, e.serial}
                   : KeptPendingContent{};
      }
    }
    return {};
  }
  uint64_t Put(const fs::path& path, const FileStatus& status, const std::optional<FileStatus>& journal,
               std::shared_ptr<std::string> text, NoteTextTag tag, std::size_t journal_lines) {
    std::shared_ptr<const std::string> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path.string(); });
    const uint64_t serial = ++serials_;
    entries_.insert(entries_.begin(), {path.string(), status, journal, std::move(text), tag, journal_lines, serial});
    if (entries_.size() > kMaxEntries) {
      dropped = std::move(entries_.back().text);
      entries_.pop_back();
    }
    return serial;
  }

  // Brings the text kept as `serial` up to its next staging in place, the files written for
  // it now as they stand; 0 (the text dropped) when that text is no longer kept. Only the
  // holder of the resource's history lock reads or changes its text, so the change is seen
  // by no reader halfway.
  void Clear() {
    std::vector<Entry> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    dropped.swap(entries_);
  }

  uint64_t Patch(const fs::path& path, uint64_t serial, const FileStatus& status,
                 const std::optional<FileStatus>& journal, const TextSplice& change, std::size_t journal_lines) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path.string()) continue;
      if (it->serial != serial || change.at > it->text->size() || change.cut > it->text->size() - change.at) {
        entries_.erase(it);
        return 0;
      }
      it->text->replace(change.at, change.cut, change.put);
      it->status = status;
      it->journal = journal;
      it->journal_lines = journal_lines;
      it->tag = {};
      it->serial = ++serials_;
      return it->serial;
    }
    return 0;
  }

 private:
  struct Entry {
    std::string path;
    FileStatus status;
    std::optional<FileStatus> journal;
    std::shared_ptr<std::string> text;
    NoteTextTag tag;
    std::size_t journal_lines = 0;
    uint64_t serial = 0;  // names this text: changed in place, it is named anew
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; most recent first
  uint64_t serials_ = 0;        // guarded by mu_
};

PendingContents& pendingContents() {
  static auto* c = new PendingContents;  // flush timers may read at exit
  return *c;
}

// The fields the reader fills in when the file leaves them empty.
void completePendingHeader(pendingResourceHistoryPatch& p, std::string_view resource_type,
                           std::string_view resource_id) {
  if (p.ResourceID.empty()) p.ResourceID = std::string(resource_id);
  if (p.ResourceType.empty()) p.ResourceType = std::string(resource_type);
}

// The staged text of pending.json's bytes with the journal at `journal_path` applied;
// nothing when the bytes are not in the form the staging writes.
std::optional<StagedPendingText> stagedTextFromBytes(std::string_view pending_bytes, const fs::path& journal_path);

// pending.json with or without its staged content: a save that only needs the header
// fields (every throttled save) skips building the whole document's tree.
std::optional<pendingResourceHistoryPatch> readPendingResourceHistoryPatch(
    std::string_view resource_type, std::string_view resource_id, bool with_after) {
  auto path = resourceHistoryPendingPath(resource_type, resource_id);
  if (!path) return std::nullopt;
  std::optional<FileStatus> status;
  if (!with_after) {
    auto st = StatPath(*path);
    if (!st) return std::nullopt;
    if (auto hit = pendingHeaders().Get(*path, *st)) return hit;
    status = *st;  // taken before the read: a file replaced meanwhile only misses later
  }
  auto bytes = ReadFileBytes(*path);
  if (!bytes) return std::nullopt;
  core::Json parsed;
  if (with_after) {
    auto j = core::ParseJSON(*bytes);
    if (!j) return std::nullopt;
    parsed = std::move(*j);
  } else {
    // The staged content is lexed but never built: its key at the top level is dropped.
    parsed = core::Json::parse(
        bytes->begin(), bytes->end(),
        [](int depth, core::Json::parse_event_t event, core::Json& value) {
          return !(depth == 1 && event == core::Json::parse_event_t::key && value == "after");
        },
        false);
    if (parsed.is_discarded()) return std::nullopt;
  }
  const core::Json* j = &parsed;
  if (!j->is_object()) return std::nullopt;
  pendingResourceHistoryPatch p;
  readText(*j, "dataDir", p.DataDir);
  readText(*j, "resourceType", p.ResourceType);
  readText(*j, "resourceId", p.ResourceID);
  readText(*j, "sourcePath", p.SourcePath);
  readInt(*j, "baseHistoryRevision", p.BaseHistoryRevision);
  readText(*j, "reason", p.Reason);
  readText(*j, "dueAt", p.DueAt);
  if (auto it = parsed.find("after"); it != parsed.end()) p.After = std::move(*it);
  // Later staged saves stand in the journal beside it.
  if (with_after && pendingResourceHistoryJournalOn()) {
    const fs::path journal = path->parent_path() / "pending.log";
    if (StatPath(journal)) {
      auto staged = stagedTextFromBytes(*bytes, journal);
      if (staged && staged->journal_lines > 0) {
        if (staged->text.empty()) {
          p.After = nullptr;
        } else if (auto v = core::ParseJSON(staged->text)) {
          p.After = std::move(*v);
        } else {
          return std::nullopt;
        }
      }
    }
  }
  completePendingHeader(p, resource_type, resource_id);
  if (status) pendingHeaders().Put(*path, *status, p);
  return p;
}

}  // namespace

void rememberPendingResourceHistoryHeader(const std::filesystem::path& path,
                                          pendingResourceHistoryPatch header) {
  auto status = StatPath(path);
  if (!status) return;
  completePendingHeader(header, header.ResourceType, header.ResourceID);
  pendingHeaders().Put(path, *status, std::move(header));
}

namespace {

// The status of the journal beside pending.json at `path`; none when there is none.
std::optional<FileStatus> journalStatusBeside(const fs::path& path) {
  auto st = StatPath(path.parent_path() / "pending.log");
  return st ? std::optional<FileStatus>(*st) : std::nullopt;
}

}  // namespace

uint64_t rememberPendingResourceHistoryContent(const std::filesystem::path& path,
                                               std::string canonical_after, NoteTextTag tag,
                                               std::size_t journal_lines) {
  auto status = StatPath(path);
  if (!status) return 0;
  return pendingContents().Put(path, *status, journalStatusBeside(path),
                               std::make_shared<std::string>(std::move(canonical_after)), tag, journal_lines);
}

uint64_t patchPendingResourceHistoryContent(const std::filesystem::path& path, uint64_t serial,
                                            const TextSplice& change, std::size_t journal_lines) {
  auto status = StatPath(path);
  if (!status) return 0;
  return pendingContents().Patch(path, serial, *status, journalStatusBeside(path), change, journal_lines);
}

void forgetPendingResourceHistoryContents() { pendingContents().Clear(); }

KeptPendingContent keptPendingResourceHistoryContent(std::string_view resource_type,
                                                     std::string_view resource_id) {
  auto path = resourceHistoryPendingPath(resource_type, resource_id);
  if (!path) return {};
  auto status = StatPath(*path);
  if (!status) return {};
  return pendingContents().Get(*path, *status, journalStatusBeside(*path));
}

std::optional<pendingResourceHistoryPatch> loadPendingResourceHistoryPatch(
    std::string_view resource_type, std::string_view resource_id) {
  return readPendingResourceHistoryPatch(resource_type, resource_id, true);
}

std::optional<pendingResourceHistoryPatch> loadPendingResourceHistoryPatchHeader(
    std::string_view resource_type, std::string_view resource_id) {
  return readPendingResourceHistoryPatch(resource_type, resource_id, false);
}

namespace {

// Staged content one level deeper, as pending.json holds it: one more indent after every
// line break. Raw line breaks in indented JSON only ever separate members (a string's own
// are escaped), and the step is byte by byte, so a text's deepened form is its pieces'
// deepened forms put together.
struct deepenedText {
  std::string key;               // resource type and id
  std::string text;              // the content
  std::string deep;              // its deepened form
  std::vector<std::size_t> breaks;  // where the content's line breaks stand, ascending
};

// Each staged save of a resource differs from the last in a few of its elements: its
// deepened form is the last one's with the changed middle made again.
using keptDeepenedTexts = core::LentValues<deepenedText, 4>;

keptDeepenedTexts& deepenedTexts() {
  static auto* k = new keptDeepenedTexts;  // outlives request threads at exit
  return *k;
}

// The breaks of `text` from `from` on, appended to `out`, found by memchr, which steps
// over a line many bytes at a time.
void appendBreaks(std::string_view text, std::size_t from, std::size_t to, std::vector<std::size_t>& out) {
  const char* const base = text.data();
  const char* at = base + from;
  const char* const end = base + to;
  while (const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) {
    out.push_back(static_cast<std::size_t>(nl - base));
    at = nl + 1;
  }
}

// Appends text[from, to) deepened, given its breaks.
void appendDeepened(std::string& out, std::string_view text, std::size_t from, std::size_t to,
                    std::span<const std::size_t> breaks) {
  for (std::size_t nl : breaks) {
    out.append(text, from, nl + 1 - from);
    out += "  ";
    from = nl + 1;
  }
  out.append(text, from, to - from);
}

// The length of the common start of a and b, compared a block at a time.
std::size_t commonPrefix(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 4096;
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The length of the common end of a and b, leaving the first `skip` bytes of each alone.
std::size_t commonSuffix(std::string_view a, std::string_view b, std::size_t skip) {
  constexpr std::size_t kBlock = 4096;
  const std::size_t n = std::min(a.size(), b.size()) - skip;
  std::size_t i = 0;
  while (i + kBlock <= n &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// Appends `text` deepened, made from the kept form of the resource's last staged content
// when there is one; that form is then brought up to this text in place (new buffers of
// this size on every save cost more in fresh pages than the copies).
void appendDeepenedOf(std::string& out, std::string key, std::string_view text) {
  std::unique_ptr<deepenedText> kept = deepenedTexts().Take([&](const deepenedText& d) { return d.key == key; });
  if (!kept) {
    kept = std::make_unique<deepenedText>();
    kept->key = std::move(key);
    kept->text = std::string(text);
    appendBreaks(text, 0, text.size(), kept->breaks);
    kept->deep.reserve(text.size() + 2 * kept->breaks.size());
    appendDeepened(kept->deep, text, 0, text.size(), kept->breaks);
  } else {
    // text = head + middle + tail, where head and tail are the kept content's too.
    const std::size_t head = commonPrefix(kept->text, text);
    const std::size_t tail = commonSuffix(kept->text, text, head);
    const std::size_t old_tail_at = kept->text.size() - tail, new_tail_at = text.size() - tail;
    auto& breaks = kept->breaks;
    const std::size_t head_breaks =
        static_cast<std::size_t>(std::lower_bound(breaks.begin(), breaks.end(), head) - breaks.begin());
    const std::size_t tail_from = static_cast<std::size_t>(
        std::lower_bound(breaks.begin() + static_cast<std::ptrdiff_t>(head_breaks), breaks.end(), old_tail_at) -
        breaks.begin());
    std::vector<std::size_t> middle;
    appendBreaks(text, head, new_tail_at, middle);
    std::string deep_middle;
    appendDeepened(deep_middle, text, head, new_tail_at, middle);
    kept->deep.replace(head + 2 * head_breaks, old_tail_at - head + 2 * (tail_from - head_breaks), deep_middle);
    kept->text.replace(head, old_tail_at - head, text.substr(head, new_tail_at - head));
    for (std::size_t i = tail_from; i < breaks.size(); ++i) breaks[i] = breaks[i] - old_tail_at + new_tail_at;
    breaks.erase(breaks.begin() + static_cast<std::ptrdiff_t>(head_breaks),
                 breaks.begin() + static_cast<std::ptrdiff_t>(tail_from));
    breaks.insert(breaks.begin() + static_cast<std::ptrdiff_t>(head_breaks), middle.begin(), middle.end());
  }
  out += kept->deep;
  deepenedTexts().Give(std::move(kept));
}

}  // namespace

core::Result<std::string> encodePendingResourceHistoryPatch(const pendingResourceHistoryPatch& p,
                                                            std::string_view canonical_after) {
  core::OrderedJson header = PendingResourceHistoryPatchToJSON(p);
  header.erase("after");
  auto text = core::TryEncodeJSONIndent(header);
  if (!text) return core::Fail(text.error());
  // The header always has keys, so its text ends in "\n}"; the content goes in front of
  // that close, one level deeper.
  const std::string_view after = core::TrimSpace(canonical_after);
  constexpr std::string_view kKey = ",\n  \"after\": ";
  constexpr std::string_view kClose = "\n}";
  std::string out = text->substr(0, text->size() - 2);
  out += kKey;
  if (after.empty()) {
    out += "null";
  } else {
    // A large staged content is written on every throttled save: its deepened form is
    // mostly the last one's.
    appendDeepenedOf(out, p.ResourceType + '\0' + p.ResourceID, after);
  }
  out += kClose;
  return out;
}

namespace {

std::atomic<bool> g_journal_on{true};

constexpr std::string_view kAfterKey = ",\n  \"after\": ";

// pending.json's staged text: its "after" member, one level shallower again (the staging
// adds two spaces after every line break of the content); nothing when the bytes are not
// in that form.
std::optional<std::string> stagedTextOfPendingBytes(std::string_view bytes) {
  const std::size_t key = bytes.find(kAfterKey);
  if (key == std::string_view::npos || !bytes.ends_with("\n}")) return std::nullopt;
  const std::size_t from = key + kAfterKey.size();
  if (from > bytes.size() - 2) return std::nullopt;
  const std::string_view deep = bytes.substr(from, bytes.size() - 2 - from);
  if (deep == "null") return std::string();
  std::string out;
  out.reserve(deep.size());
  std::size_t at = 0;
  while (at < deep.size()) {
    const std::size_t line_break = deep.find('\n', at);
    if (line_break == std::string_view::npos) {
      out.append(deep.substr(at));
      break;
    }
    if (deep.substr(line_break + 1, 2) != "  ") return std::nullopt;
    out.append(deep.substr(at, line_break + 1 - at));
    at = line_break + 3;
  }
  return out;
}

uint32_t crcOf(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

bool continuationByte(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

std::optional<StagedPendingText> stagedTextFromBytes(std::string_view pending_bytes, const fs::path& journal_path) {
  auto text = stagedTextOfPendingBytes(pending_bytes);
  if (!text) return std::nullopt;
  StagedPendingText out{std::move(*text), 0};
  auto journal = ReadFileBytes(journal_path);
  if (!journal) return out;
  std::string_view rest = *journal;
  bool named = false;
  // Complete lines only: a torn last one has no line break yet.
  for (std::size_t line_break = rest.find('\n'); line_break != std::string_view::npos;
       line_break = rest.find('\n')) {
    auto line = core::ParseJSON(rest.substr(0, line_break));
    rest.remove_prefix(line_break + 1);
    if (!line || !line->is_object()) break;
    if (!named) {
      // The journal of another pending.json (one written whole since) holds nothing of this one.
      auto crc = line->find("pending");
      if (crc == line->end() || !crc->is_number_unsigned() || crc->get<uint64_t>() != crcOf(pending_bytes)) break;
      named = true;
      continue;
    }
    auto number = [&](const char* k) -> std::optional<std::size_t> {
      auto it = line->find(k);
      if (it == line->end() || !it->is_number_unsigned()) return std::nullopt;
      return static_cast<std::size_t>(it->get<uint64_t>());
    };
    const auto at = number("at"), cut = number("cut"), length = number("length");
    auto put = line->find("put");
    if (!at || !cut || !length || put == line->end() || !put->is_string() || *length != out.text.size() ||
        *at > *length || *cut > *length - *at) {
      break;
    }
    out.text.replace(*at, *cut, put->get_ref<const std::string&>());
    ++out.journal_lines;
  }
  return out;
}

}  // namespace

std::optional<StagedPendingText> readStagedPendingResourceHistoryText(std::string_view resource_type,
                                                                      std::string_view resource_id) {
  auto path = resourceHistoryPendingPath(resource_type, resource_id);
  if (!path) return std::nullopt;
  auto bytes = ReadFileBytes(*path);
  if (!bytes) return std::nullopt;
  return stagedTextFromBytes(*bytes, path->parent_path() / "pending.log");
}

namespace {

// The text a change makes of `base`, read where it stands.
struct SplicedView {
  std::string_view base;
  const TextSplice& change;
  std::size_t size() const { return base.size() - change.cut + change.put.size(); }
  char operator[](std::size_t k) const {
    if (k < change.at) return base[k];
    if (k < change.at + change.put.size()) return change.put[k - change.at];
    return base[k - change.put.size() + change.cut];
  }
};

bool continuationByte(const SplicedView& s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// Where the journal line from `before` to `next` begins and how far from the end it ends:
// the changed middle, its ends on character boundaries of both texts.
std::pair<std::size_t, std::size_t> changedMiddle(std::string_view before, std::string_view next) {
  std::size_t head = commonPrefix(before, next);
  while (head > 0 && (continuationByte(before, head) || continuationByte(next, head))) --head;
  std::size_t tail = commonSuffix(before, next, head);
  while (tail > 0 && (continuationByte(before, before.size() - tail) || continuationByte(next, next.size() - tail))) {
    --tail;
  }
  return {head, tail};
}

// The same with `next` the text `change` makes of `before`: the same bytes compared, those
// before the change and behind it known to be alike without a look.
std::pair<std::size_t, std::size_t> changedMiddle(std::string_view before, const TextSplice& change) {
  const SplicedView next{before, change};
  const std::size_t limit = std::min(before.size(), next.size());
  std::size_t head = std::min(change.at, limit);
  if (change.put.size() == change.cut &&
      std::string_view(change.put) == before.substr(change.at, change.cut)) {
    head = limit;  // the same text
  } else {
    while (head < limit && before[head] == next[head]) ++head;
  }
  while (head > 0 && (continuationByte(before, head) || continuationByte(next, head))) --head;
  const std::size_t n = limit - head;
  std::size_t tail = std::min(before.size() - change.at - change.cut, n);
  while (tail < n && before[before.size() - 1 - tail] == next[next.size() - 1 - tail]) ++tail;
  while (tail > 0 && (continuationByte(before, before.size() - tail) || continuationByte(next, next.size() - tail))) {
    --tail;
  }
  return {head, tail};
}

// Appends the line that cuts `before`'s changed middle (`head`, `tail` as changedMiddle
// gives them) for `put`.
core::Status appendJournalLine(std::string_view resource_type, std::string_view resource_id, std::string_view before,
                               std::size_t journal_lines, std::size_t head, std::size_t tail, std::string put,
                               const HistoryFileWrite* with) {
  auto path = resourceHistoryPendingPath(resource_type, resource_id);
  if (!path) return core::Fail(path.error());
  const fs::path journal = path->parent_path() / "pending.log";
  core::OrderedJson line = core::OrderedJson::object();
  line["at"] = head;
  line["cut"] = before.size() - head - tail;
  line["length"] = before.size();
  line["put"] = std::move(put);
  std::string text = core::EncodeJSON(line) + "\n";
  if (journal_lines == 0) {
    // A new journal, in place of any left from an earlier pending.json.
    auto bytes = ReadFileBytes(*path);
    if (!bytes) return core::Fail(bytes.error());
    core::OrderedJson name = core::OrderedJson::object();
    name["pending"] = crcOf(*bytes);
    const std::string started = core::EncodeJSON(name) + "\n" + text;
    if (!with) return core::AtomicWriteFile(journal, started, 0644);
    const core::FileReplacement files[] = {{with->path, with->data}, {journal, started}};
    return core::AtomicWriteFiles(files, 0644);
  }
  if (with) {
    if (auto st = core::AtomicWriteFile(with->path, with->data, 0644); !st) return st;
  }
  return core::AppendFileDurably(journal, text, 0644);
}

}  // namespace

core::Status appendPendingResourceHistoryJournal(std::string_view resource_type, std::string_view resource_id,
                                                 std::string_view staged, std::size_t journal_lines,
                                                 std::string_view next, const HistoryFileWrite* with) {
  const auto [head, tail] = changedMiddle(staged, next);
  return appendJournalLine(resource_type, resource_id, staged, journal_lines, head, tail,
                           std::string(next.substr(head, next.size() - head - tail)), with);
}

core::Status appendPendingResourceHistoryJournal(std::string_view resource_type, std::string_view resource_id,
                                                 std::string_view staged, std::size_t journal_lines,
                                                 const TextSplice& change, const HistoryFileWrite* with,
                                                 TextSplice* line) {
  const auto [head, tail] = changedMiddle(staged, change);
  const SplicedView next{staged, change};
  std::string put;
  put.reserve(next.size() - head - tail);
  for (std::size_t k = head; k < next.size() - tail; ++k) put += next[k];
  if (line) *line = TextSplice{head, staged.size() - head - tail, put};
  return appendJournalLine(resource_type, resource_id, staged, journal_lines, head, tail, std::move(put), with);
}

std::string splicedText(std::string_view text, const TextSplice& change) {
  std::string out;
  out.reserve(text.size() - change.cut + change.put.size());
  out.append(text.substr(0, change.at));
  out += change.put;
  out.append(text.substr(change.at + change.cut));
  return out;
}

void SetPendingResourceHistoryJournalForTest(bool on) { g_journal_on.store(on); }
bool pendingResourceHistoryJournalOn() { return g_journal_on.load(); }

}  // namespace tarnwick::filesys
