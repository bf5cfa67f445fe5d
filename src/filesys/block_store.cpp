#include "filesys/block_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/beside.h"
#include "core/path.h"
#include "core/quote.h"
#include "core/revision.h"
#include "filesys/block_change_journal.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/history/resource_history.h"
#include "filesys/safe_id.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/property_buckets.h"
#include "observability/logger.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;
using model::Block;

namespace {

std::atomic<bool> g_incremental_writes{true};
std::atomic<bool> g_concurrent_history{true};
std::atomic<bool> g_lockstep_change_set{true};

core::Error invalidDocumentID() {
  return core::MakeError("invalid document id", std::string(core::kInvalid));
}

core::Error tooDeep(std::string_view doc_id) {
  return core::MakeError(fmt::format("document {}: blocks nested deeper than {} levels", doc_id,
                                     core::kMaxBlockDepth),
                         std::string(core::kInvalid));
}

core::Error invalidBlockID(std::string_view id) {
  return core::MakeError("invalid block id: " + core::Quote(id), std::string(core::kInvalid));
}

model::Properties mapOrEmpty(const model::Properties& p) {
  return p.is_object() ? p : model::EmptyProperties();
}

core::OrderedJson orderedMap(const model::Properties& p) {
  return p.is_object() ? core::OrderedJson(p) : core::OrderedJson::object();
}

// Everything of the block except its children (which a block file leaves out).
Block withoutChildren(const Block& b) {
  Block c;
  model::AssignOwnFields(c, b);
  c.ChildrenAbsent = true;
  return c;
}

core::Result<std::string> blockFileData(const Block& b) {
  return core::TryEncodeJSONIndent(model::BlockToJSON(b, false));
}

// Builds the document from its metadata and blocks keyed by id (children cleared). Each
// block is placed once: a second mention, a loop included, is dropped. Block files chained
// deeper than any document may be are refused rather than followed.
core::Result<Block> assemble(const StoredDocumentMeta& meta,
                             std::unordered_map<std::string, Block>& blocks) {
  Block doc;
  doc.ID = meta.ID;
  doc.DocID = meta.ID;
  doc.Type = "doc";
  doc.Properties = meta.Properties;
  doc.SystemProps = meta.SystemProps;
  doc.UserProps = meta.UserProps;
  doc.ComputedProps = meta.ComputedProps;
  doc.RelationProps = meta.RelationProps;
  doc.RootBlockIDs = meta.RootBlockIDs;
  doc.Revision = meta.Revision;
  std::unordered_set<std::string> placed;
  bool too_deep = false;
  auto build = [&](auto& self, const std::string& id, std::vector<Block>& into,
                   int depth) -> void {
    if (depth > core::kMaxBlockDepth) {
      too_deep = true;
      return;
    }
    auto it = blocks.find(id);
    if (it == blocks.end() || !placed.insert(id).second) return;
    Block b = std::move(it->second);
    b.ChildrenAbsent = false;
    b.Children.clear();
    const std::vector<std::string> child_ids = b.ChildrenIDs;
    into.push_back(std::move(b));
    Block& placed_block = into.back();
    std::vector<Block> children;
    for (const std::string& cid : child_ids) self(self, cid, children, depth + 1);
    // `into` may not grow while children are built below, so the reference holds.
    placed_block.Children = std::move(children);
  };
  for (const std::string& id : meta.RootBlockIDs) build(build, id, doc.Children, 1);
  if (too_deep) return core::Fail(tooDeep(meta.ID));
  model::NormalizeLoadedDocument(&doc);
  return doc;
}

void collectStored(const Block& b, std::unordered_map<std::string, Block>& out) {
  for (const Block& c : b.Children) {
    if (!c.ID.empty() && !c.Deleted) out[c.ID] = withoutChildren(c);
    collectStored(c, out);
  }
}

void flattenInto(const Block& b, BlockMap& out) {
  for (const Block& c : b.Children) {
    if (c.ID.empty() || c.Type == "doc") continue;
    out[c.ID] = &c;
    flattenInto(c, out);
  }
}

core::Status checkBlockIDs(const Block& b) {
  for (const Block& c : b.Children) {
    if (!c.ID.empty() && !IsSafeBlockID(c.ID)) return core::Fail(invalidBlockID(c.ID));
    if (auto st = checkBlockIDs(c); !st) return st;
  }
  return {};
}

// The block files of the subtrees, parents before children; with `keep_written`, those
// that hold their bytes already are left out.
core::Status collectBlockFileWrites(std::string_view doc_id, const Block& b, bool keep_written,
                                    std::vector<std::pair<fs::path, std::string>>& out) {
  if (!b.ID.empty()) {
    auto data = blockFileData(b);
    if (!data) return core::Fail(data.error());
    fs::path path = noteBlockPath(doc_id, b.ID);
    auto old = keep_written ? ReadFileBytes(path) : core::Result<std::string>(core::Fail("not read"));
    if (!old || *old != *data) out.emplace_back(std::move(path), std::move(*data));
  }
  for (const Block& c : b.Children) {
    if (auto st = collectBlockFileWrites(doc_id, c, keep_written, out); !st) return st;
  }
  return {};
}

// Every block file of the document in one pass: the files are replaced in batches whose
// flushes are brought together, so that a document of thousands of blocks costs a few
// commits of the file system's log rather than one flush per block. Batches bound the
// files held open at once. `keep_written`: a file that holds its bytes already stays as
// it is; a file only gets its final name once its content was flushed, so those bytes
// are on disk.
core::Status writeAllBlockFiles(const Block& doc, bool keep_written) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (const Block& c : doc.Children) {
    if (auto st = collectBlockFileWrites(doc.ID, c, keep_written, files); !st) return st;
  }
  constexpr std::size_t kBatch = 256;
  std::vector<core::FileReplacement> batch;
  for (std::size_t i = 0; i < files.size(); i += kBatch) {
    batch.clear();
    for (std::size_t k = i; k < std::min(files.size(), i + kBatch); ++k) {
      batch.push_back({files[k].first, files[k].second});
    }
    if (auto st = core::AtomicWriteFiles(batch, 0644); !st) return st;
  }
  // Once more for the names left in place: one an interrupted write renamed may not be
  // durable yet.
  return core::SyncDirectory(noteBlockDir(doc.ID));
}

// Whether two subtrees encode alike, with each pair compared once: the ids are unique in a
// normalised tree, so a block's result can be reused by its ancestors. With `open`, a
// block whose id is not in it is the one it was (see changedTouchedBlockIDs).
class SubtreeComparer {
 public:
  explicit SubtreeComparer(const std::unordered_set<std::string_view>* open = nullptr) : open_(open) {}

  bool Same(const Block& a, const Block& b) {
    if (open_ && !open_->contains(a.ID)) return true;
    auto it = memo_.find(&a);
    if (it != memo_.end() && it->second.first == &b) return it->second.second;
    bool same = model::SameOwnEncoding(a, b);
    for (std::size_t i = 0; same && i < a.Children.size(); ++i) {
      same = a.Children[i].ID == b.Children[i].ID && Same(a.Children[i], b.Children[i]);
    }
    memo_[&a] = {&b, same};
    return same;
  }

 private:
  const std::unordered_set<std::string_view>* open_;
  std::unordered_map<const Block*, std::pair<const Block*, bool>> memo_;
};

void addOperationIDs(const model::Operation& op, std::set<std::string>& ids) {
  forEachOperationBlockID(op, [&](const std::string& id) { ids.insert(id); });
}

// The incremental write: journal, changed block files, document.json, journal removed.
// Caller holds the document's write lock; the block store is the current copy.
core::Status writeBlockChangesLocked(const Block& after,
                                     const BlockMap& before_map, const BlockMap& after_map,
                                     const std::vector<std::string>& changes) {
  const std::string& doc_id = after.ID;
  struct Pending {
    fs::path path;
    std::string data;
    // The file exists and its bytes are in the journal: it is rewritten where it stands.
    bool in_place = false;
  };
  std::vector<Pending> pending;
  BlockChangeJournal journal;
  for (const std::string& id : changes) {
    auto a = after_map.find(id);
    auto b = before_map.find(id);
    if (a == after_map.end() && b == before_map.end()) continue;  // named by an operation only
    if (!IsSafeBlockID(id)) return core::Fail(invalidBlockID(id));
    if (a == after_map.end()) {
      // Gone from the document: its file goes once document.json no longer names it.
      journal.removed.push_back(id);
      continue;
    }
    Pending p;
    p.path = noteBlockPath(doc_id, id);
    auto data = blockFileData(*a->second);
    if (!data) return core::Fail(data.error());
    p.data = std::move(*data);
    BlockChangeJournal::File f;
    f.block_id = id;
    auto old = ReadFileBytes(p.path);
    if (old) {
      // Already these bytes (an ancestor an operation names, a block set to what it held):
      // every block file's content, and the name of a new one, was flushed before the
      // commit that made it current, so the content is on disk as it is and a rewrite
      // would only cost a flush.
      if (*old == p.data) continue;
      f.before = std::move(*old);
      p.in_place = true;
    } else if (!old.error().Has(core::kNotExist)) {
      return core::Fail(old.error());
    }
    journal.files.push_back(std::move(f));
    pending.push_back(std::move(p));
  }
  const fs::path meta_path = noteDocumentMetaPath(doc_id);
  auto meta_before = ReadFileBytes(meta_path);
  if (!meta_before) return core::Fail(meta_before.error());
  journal.meta_before = std::move(*meta_before);
  auto meta_after = EncodeStoredDocumentMeta(after);
  if (!meta_after) return core::Fail(meta_after.error());
  journal.meta_after = std::move(*meta_after);

  if (pending.empty() && journal.removed.empty()) {
    // Only document.json changes: its atomic replacement is the whole write, old or new
    // after a crash, with no block file for a journal to put back. An earlier write's
    // journal was emptied without a flush; it is made durable first, or a power cut could
    // bring it back to undo this write.
    if (journal.meta_after == journal.meta_before) return {};
    if (auto st = settleBlockChangeJournal(doc_id); !st) return st;
    return core::AtomicWriteFile(meta_path, journal.meta_after, 0644);
  }
  if (auto st = MakeDirs(noteBlockDir(doc_id), 0755); !st) return st;
  // The journal is rewritten in place and flushed before any block file changes. A crash
  // while it is written leaves a torn journal that reads as damaged and is dropped, with
  // every file still as it was; one that overwrote nothing durable yet leaves the last
  // write's journal, whose commit document.json holds, so its recovery keeps that state.
  if (auto st = writeBlockChangeJournal(doc_id, journal); !st) {
    clearBlockChangeJournal(doc_id);
    return st;
  }
  auto undo = [&](std::size_t written, const core::Error& err) -> core::Status {
    // Put back what was replaced; when that fails too, the journal stays for the next
    // reader to finish the undo.
    if (restoreBlockFiles(doc_id, journal, written)) clearBlockChangeJournal(doc_id);
    return core::Fail(err);
  };
  // A file that exists is rewritten in place and flushed: its old bytes are in the flushed
  // journal, so a write torn by a crash is put back by the recovery like any other
  // uncommitted change, and no name changes, so its folder needs no flush. Readers that
  // assemble hold the document's lock, so none sees a file half written. A new file
  // gets its name by a rename, and the folder is flushed once for all of them, before the
  // commit point may be durable.
  const bool all_in_place = std::all_of(pending.begin(), pending.end(),
                                        [](const Pending& p) { return p.in_place; });
  if (all_in_place) {
    // The common edit: every file exists. They and document.json's new bytes are flushed
    // side by side, and document.json is renamed over only once all are on disk.
    std::vector<core::FileReplacement> files;
    files.reserve(pending.size());
    for (const Pending& p : pending) files.push_back({p.path, p.data});
    std::size_t touched = 0;
    if (auto st = core::RewriteFilesInPlaceThenReplace(files, {meta_path, journal.meta_after},
                                                       0644, &touched);
        !st) {
      std::size_t written = std::min(touched, pending.size());
      if (written > 0 && written == touched) {
        // The last one got to may have been refused before it changed anything.
        auto now = ReadFileBytes(pending[written - 1].path);
        if (now && *now == *journal.files[written - 1].before) --written;
      }
      return undo(written, st.error());
    }
  }
  bool new_names = false;
  for (std::size_t i = 0; !all_in_place && i < pending.size(); ++i) {
    const Pending& p = pending[i];
    if (p.in_place) {
      if (auto st = core::RewriteFileInPlace(p.path, p.data, 0644); !st) {
        // A rewrite that failed part-way may have changed the file: then it is put back
        // with the others.
        auto now = ReadFileBytes(p.path);
        const bool untouched = now && *now == *journal.files[i].before;
        return undo(untouched ? i : i + 1, st.error());
      }
      continue;
    }
    new_names = true;
    if (auto st = core::AtomicWriteFileDeferDirSync(p.path, p.data, 0644); !st) {
      return undo(i, st.error());
    }
  }
  if (new_names) {
    if (auto st = core::SyncDirectory(noteBlockDir(doc_id)); !st) {
      return undo(pending.size(), st.error());
    }
  }
  // The commit point: from here the new state is what reads assemble.
  if (!all_in_place) {
    if (auto st = core::AtomicWriteFile(meta_path, journal.meta_after, 0644); !st) {
      return undo(pending.size(), st.error());
    }
  }
  // Committed. When a removal fails the journal stays, and the next reader's recovery
  // finishes it. Emptying it is not flushed: should a power cut bring it back, document.json
  // holds its commit, and recovery only removes again what this write removed.
  if (removeBlockFiles(doc_id, journal)) clearBlockChangeJournal(doc_id);
  return {};
}

void collectStoredIDs(const Block& b, std::unordered_set<std::string>& ids) {
  for (const Block& c : b.Children) {
    if (!c.ID.empty()) ids.insert(c.ID);
    collectStoredIDs(c, ids);
  }
}

// After a whole save's document.json: every block file the document no longer names goes
// (blocks a whole save dropped, and what an interrupted write left behind). The store is
// the document's own and its writer holds the lock, so nothing else writes here.
void removeUnreferencedBlockFiles(const Block& doc) {
  std::unordered_set<std::string> live;
  collectStoredIDs(doc, live);
  const fs::path dir = noteBlockDir(doc.ID);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    if (!live.contains(name.substr(0, name.size() - 5))) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) ::unlink(p.c_str());
}

}  // namespace

core::OrderedJson StoredDocumentMetaToJSON(const StoredDocumentMeta& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = m.ID;
  j["title"] = m.Title;
  if (m.RootBlockIDs.empty()) {
    j["rootBlockIds"] = nullptr;
  } else {
    j["rootBlockIds"] = m.RootBlockIDs;
  }
  j["properties"] = orderedMap(m.Properties);
  j["systemProps"] = orderedMap(m.SystemProps);
  j["userProps"] = orderedMap(m.UserProps);
  j["computedProps"] = orderedMap(m.ComputedProps);
  j["relationProps"] = orderedMap(m.RelationProps);
  j["revision"] = m.Revision;
  return j;
}

core::Result<StoredDocumentMeta> StoredDocumentMetaFromJSON(core::Json j) {
  StoredDocumentMeta m;
  if (j.is_object()) {
    auto title = j.find("title");
    if (title != j.end() && !title->is_null()) {
      if (!title->is_string()) {
        return core::Fail("invalid document metadata: field \"title\" is not a string",
                          std::string(core::kInvalid));
      }
      m.Title = title->get<std::string>();
    }
  }
  // Apart from "title", the metadata shares its keys and types with the block record.
  auto b = model::BlockFromJSON(std::move(j));
  if (!b) return core::Fail(b.error());
  m.ID = std::move(b->ID);
  m.RootBlockIDs = std::move(b->RootBlockIDs);
  m.SystemProps = std::move(b->SystemProps);
  m.UserProps = std::move(b->UserProps);
  m.ComputedProps = std::move(b->ComputedProps);
  m.RelationProps = std::move(b->RelationProps);
  m.Properties = b->Properties.is_object() ? std::move(b->Properties)
                                           : model::MergePropertyBuckets(*b);
  m.Revision = b->Revision;
  return m;
}

namespace {

// The metadata of `doc` but its root ids.
StoredDocumentMeta documentMetaWithoutRoots(const Block& doc) {
  StoredDocumentMeta m;
  m.ID = doc.ID;
  if (doc.Properties.is_object()) {
    auto it = doc.Properties.find("title");
    if (it != doc.Properties.end() && it->is_string()) m.Title = it->get<std::string>();
  }
  m.Properties = model::MergePropertyBuckets(doc);
  m.SystemProps = mapOrEmpty(doc.SystemProps);
  m.UserProps = mapOrEmpty(doc.UserProps);
  m.ComputedProps = mapOrEmpty(doc.ComputedProps);
  m.RelationProps = mapOrEmpty(doc.RelationProps);
  m.Revision = doc.Revision;
  return m;
}

}  // namespace

StoredDocumentMeta documentMetaFromBlock(const Block& doc) {
  StoredDocumentMeta m = documentMetaWithoutRoots(doc);
  m.RootBlockIDs = doc.RootBlockIDs;
  return m;
}

core::Result<std::string> EncodeStoredDocumentMeta(const Block& doc) {
  // The record is encoded with its root ids left out (null) and the list is written into
  // that place: in a document of many top-level blocks it is most of the file, and every
  // save writes the file.
  auto text = core::TryEncodeJSONIndent(StoredDocumentMetaToJSON(documentMetaWithoutRoots(doc)));
  if (!text || doc.RootBlockIDs.empty()) return text;
  // Quotes inside the id and the title are escaped, so the key's first mention is the key.
  constexpr std::string_view kNull = "\n  \"rootBlockIds\": null";
  const std::size_t at = text->find(kNull);
  if (at == std::string::npos) {
    return core::TryEncodeJSONIndent(StoredDocumentMetaToJSON(documentMetaFromBlock(doc)));
  }
  std::string out;
  std::size_t ids = 0;
  for (const std::string& id : doc.RootBlockIDs) ids += id.size() + 8;
  out.reserve(text->size() + ids + 8);
  out.append(*text, 0, at);
  out += "\n  \"rootBlockIds\": [";
  bool first = true;
  for (const std::string& id : doc.RootBlockIDs) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    core::AppendJSONString(out, id);
  }
  out += "\n  ]";
  out.append(*text, at + kNull.size());
  return out;
}

fs::path noteDocumentDir(std::string_view doc_id) {
  return DataDir() / "notes" / std::string(doc_id);
}

fs::path noteDocumentMetaPath(std::string_view doc_id) {
  return noteDocumentDir(doc_id) / "document.json";
}

fs::path noteBlockDir(std::string_view doc_id) { return noteDocumentDir(doc_id) / "blocks"; }

fs::path noteBlockPath(std::string_view doc_id, std::string_view block_id) {
  return noteBlockDir(doc_id) / (std::string(block_id) + ".json");
}

bool hasBlockStore(std::string_view doc_id) {
  return IsSafeDocumentID(doc_id) && PathExists(noteDocumentMetaPath(doc_id));
}

namespace {

// Reads a stored copy's top-level "revision" without building the document: the value
// the last top-level "revision" key holds when it is an integer above 0 and the text is
// one well-formed JSON object, else nothing.
class TopLevelRevision : public nlohmann::json_sax<core::Json> {
 public:
  std::optional<int64_t> revision;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(static_cast<int64_t>(v)); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool key(string_t& k) override {
    at_revision_ = depth_ == 1 && k == "revision";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }
  bool ok() const { return top_is_object_ && !failed_; }

 private:
  // A value: the revision when it stands under the top-level key.
  bool value(std::optional<int64_t> v) {
    if (at_revision_ && depth_ == 1) revision = v;
    at_revision_ = false;
    return true;
  }
  bool open() {
    if (at_revision_ && depth_ == 1) revision.reset();
    at_revision_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_revision_ = false;
  bool top_is_object_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<int64_t> storedTopLevelRevision(std::string_view text) {
  TopLevelRevision r;
  if (!core::Json::sax_parse(text, &r) || !r.ok()) return std::nullopt;
  if (r.revision && *r.revision > 0) return r.revision;
  return std::nullopt;
}

namespace {

// The top-level "revision" of a stored copy (above 0), read once per state of the file:
// a file's state changes with every atomic replace, so most reads answer from here.
class StoredRevisions {
 public:
  std::optional<int64_t> Get(const fs::path& path, const FileStatus& status) {
    const std::string key = path.string();
    {
      std::lock_guard lock(mu_);
      auto it = seen_.find(key);
      if (it != seen_.end() && it->second.status.SameFile(status)) return it->second.revision;
    }
    std::optional<int64_t> revision;
    if (auto bytes = ReadFileBytes(path)) revision = storedTopLevelRevision(*bytes);
    Remember(path, status, revision);
    return revision;
  }

  // What a writer that just put `revision` into the file (its state now `status`) knows
  // without reading it back.
  void Remember(const fs::path& path, const FileStatus& status, std::optional<int64_t> revision) {
    if (revision && *revision <= 0) revision.reset();
    std::lock_guard lock(mu_);
    // A bound, not a policy: entries are cheap, and a pass over every document of a large
    // workspace (two files each) should still find its own entries on its way back.
    if (seen_.size() >= 32768) seen_.clear();
    seen_[path.string()] = {status, revision};
  }

 private:
  struct Seen {
    FileStatus status;
    std::optional<int64_t> revision;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;  // guarded by mu_
};

StoredRevisions& storedRevisions() {
  static auto* r = new StoredRevisions();
  return *r;
}

}  // namespace

bool blockStoreIsReadSource(const fs::path& whole_path, const core::Result<FileStatus>& whole_file,
                            const fs::path& meta_path, const core::Result<FileStatus>& meta_file) {
  if (!meta_file) return false;
  if (!whole_file) return true;
  // Times say little once a directory is copied or two writes share a clock tick: where
  // both copies carry a revision, the higher one is current.
  const auto whole_rev = storedRevisions().Get(whole_path, *whole_file);
  const auto meta_rev = whole_rev ? storedRevisions().Get(meta_path, *meta_file) : std::nullopt;
  if (whole_rev && meta_rev && *whole_rev != *meta_rev) return *meta_rev > *whole_rev;
  return !ModTimeAfter(whole_file->mod_time, meta_file->mod_time);
}

core::Result<StoredDocumentMeta> readDocumentMetaFromBlockStore(std::string_view doc_id) {
  if (!IsSafeDocumentID(doc_id)) return core::Fail(invalidDocumentID());
  auto bytes = ReadFileBytes(noteDocumentMetaPath(doc_id));
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  return StoredDocumentMetaFromJSON(std::move(*parsed));
}

core::Result<AssembledDocument> readDocumentFromBlockStore(std::string_view doc_id) {
  if (!IsSafeDocumentID(doc_id)) return core::Fail(invalidDocumentID());
  auto status = StatPath(noteDocumentMetaPath(doc_id));
  if (!status) return core::Fail(status.error());
  auto meta = readDocumentMetaFromBlockStore(doc_id);
  if (!meta) return core::Fail(meta.error());

  const fs::path dir = noteBlockDir(doc_id);
  auto dir_status = StatPath(dir);
  if (!dir_status) return core::Fail(core::Wrap(dir_status.error(), "open " + dir.string()));
  if (!dir_status->is_dir) return core::Fail(core::FileError("open", dir, ENOTDIR));
  // Only the files the root ids reach are read: the cost follows the document, not what
  // the folder may hold besides.
  std::unordered_map<std::string, Block> blocks;
  std::vector<std::string> pending(meta->RootBlockIDs.rbegin(), meta->RootBlockIDs.rend());
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (id.empty() || !IsSafeBlockID(id) || blocks.contains(id)) continue;
    auto bytes = ReadFileBytes(noteBlockPath(doc_id, id));
    if (!bytes) continue;
    auto b = model::ParseBlock(*bytes);
    if (!b || b->ID != id || b->Deleted) continue;
    for (auto c = b->ChildrenIDs.rbegin(); c != b->ChildrenIDs.rend(); ++c) pending.push_back(*c);
    blocks.emplace(std::move(id), std::move(*b));
  }
  auto doc = assemble(*meta, blocks);
  if (!doc) return core::Fail(doc.error());
  AssembledDocument out{std::move(*doc), *status};
  return out;
}

namespace {

// A normalised tree without deletion marks, nested documents or repeated ids: its blocks
// read back from their files as themselves.
bool plainStoredTree(const Block& doc) {
  bool plain = true;
  std::unordered_set<std::string_view> ids;
  auto check = [&](auto& self, const Block& b) -> void {
    for (const Block& c : b.Children) {
      if (!plain) return;
      if (c.ID.empty() || c.Deleted || c.Type == "doc" || c.ChildrenAbsent ||
          !ids.insert(c.ID).second || c.ChildrenIDs.size() != c.Children.size()) {
        plain = false;
        return;
      }
      self(self, c);
    }
  };
  check(check, doc);
  return plain && doc.Type == "doc" && doc.RootBlockIDs.size() == doc.Children.size() &&
         !doc.Children.empty();
}

// The checks of isOwnStoredView that the descendants play no part in.
bool ownStoredRoot(const Block& doc) {
  return doc.Type == "doc" && !doc.Children.empty() &&
         doc.RootBlockIDs.size() == doc.Children.size() && doc.DocID == doc.ID &&
         doc.ParentID.empty() &&
         doc.OrderKey == "00000000" && doc.Subtype.empty() && doc.Content.empty() &&
         doc.Attrs.is_null() && doc.Markdown.empty() && !doc.ChildrenAbsent && !doc.Deleted &&
         doc.Revision >= 1 && doc.ChildrenIDs == doc.RootBlockIDs &&
         doc.SystemProps.is_object() && doc.UserProps.is_object() &&
         doc.ComputedProps.is_object() && doc.RelationProps.is_object() &&
         doc.Properties == model::MergePropertyBuckets(doc);
}

// True when storedDocumentView(doc) equals the document itself: a plain tree whose root
// carries only what document.json keeps (the root of a normalised document read from the
// block store, changed by block operations).
bool isOwnStoredView(const Block& doc) { return plainStoredTree(doc) && ownStoredRoot(doc); }

// The checks of an InPlaceEdit that cost no more than the edited subtrees: both trees
// hold the same top-level ids, and each edited subtree has the shape of the one it
// replaces, with ids and no nested document or deletion mark.
bool editedInPlace(const Block& before, const Block& after, const std::vector<model::BlockPath>& edited) {
  if (after.Children.size() != before.Children.size()) return false;
  for (std::size_t i = 0; i < after.Children.size(); ++i) {
    if (after.Children[i].ID != before.Children[i].ID) return false;
  }
  auto same_shape = [](auto& self, const Block& a, const Block& b) -> bool {
    if (a.ID.empty() || a.ID != b.ID || a.Type == "doc" || a.Deleted ||
        a.Children.size() != b.Children.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.Children.size(); ++i) {
      if (!self(self, a.Children[i], b.Children[i])) return false;
    }
    return true;
  };
  for (const model::BlockPath& p : edited) {
    if (!model::IsDescendantPath(after, p) || !model::IsDescendantPath(before, p)) return false;
    if (!same_shape(same_shape, model::BlockAtPath(after, p), model::BlockAtPath(before, p))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Block storedDocumentView(const Block& doc) {
  // A normalised tree without deletion marks reads back as itself, except for the root,
  // whose own fields the block store keeps only in document.json.
  if (plainStoredTree(doc)) {
    Block view = doc;
    view.DocID = view.ID;
    view.ParentID.clear();
    view.OrderKey.clear();
    view.Subtype.clear();
    view.Content.clear();
    view.Attrs = nullptr;
    view.Markdown.clear();
    view.Properties = model::MergePropertyBuckets(doc);
    view.ChildrenAbsent = false;
    view.Deleted = false;
    model::NormalizeLoadedDocument(&view);
    return view;
  }
  std::unordered_map<std::string, Block> blocks;
  collectStored(doc, blocks);
  // Only written documents come here, and those passed validateStoredDocument.
  auto view = assemble(documentMetaFromBlock(doc), blocks);
  return view ? std::move(*view) : model::CloneBlock(doc);
}

namespace {

// The merged properties and the system bucket without "updated", which a restore's
// comparison leaves aside (model::SameDocumentContent).
model::Properties withoutUpdated(const model::Properties& p) {
  model::Properties out = mapOrEmpty(p);
  out.erase("updated");
  return out;
}

// Each block's children list names its children in order, as the tree's root list does:
// assembling the store follows these lists, so they must reach exactly the tree's blocks.
bool childListsMatch(const Block& doc) {
  auto same = [](const std::vector<std::string>& ids, const std::vector<Block>& children) {
    if (ids.size() != children.size()) return false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != children[i].ID) return false;
    }
    return true;
  };
  if (!same(doc.RootBlockIDs, doc.Children)) return false;
  std::vector<const Block*> pending{&doc};
  while (!pending.empty()) {
    const Block* b = pending.back();
    pending.pop_back();
    for (const Block& c : b->Children) {
      if (!same(c.ChildrenIDs, c.Children)) return false;
      pending.push_back(&c);
    }
  }
  return true;
}

}  // namespace

std::optional<int64_t> blockStoreHoldsContent(std::string_view doc_id, const Block& doc) {
  if (!IsSafeDocumentID(doc_id) || doc.ID != doc_id) return std::nullopt;
  // Only a tree that reads back from its files as itself can be told from their bytes.
  if (!isOwnStoredView(doc) || !childListsMatch(doc)) return std::nullopt;
  auto meta = readDocumentMetaFromBlockStore(doc_id);
  if (!meta) return std::nullopt;
  const StoredDocumentMeta want = documentMetaFromBlock(doc);
  if (meta->ID != want.ID || meta->Title != want.Title || meta->RootBlockIDs != want.RootBlockIDs ||
      withoutUpdated(meta->Properties) != withoutUpdated(want.Properties) ||
      withoutUpdated(meta->SystemProps) != withoutUpdated(want.SystemProps) ||
      mapOrEmpty(meta->UserProps) != want.UserProps || mapOrEmpty(meta->ComputedProps) != want.ComputedProps ||
      mapOrEmpty(meta->RelationProps) != want.RelationProps) {
    return std::nullopt;
  }
  // Every block's file holds the bytes a write of it would give: assembling then gives
  // back the very blocks of `doc`.
  std::vector<const Block*> pending;
  for (auto it = doc.Children.rbegin(); it != doc.Children.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const Block* b = pending.back();
    pending.pop_back();
    auto want_bytes = blockFileData(*b);
    if (!want_bytes) return std::nullopt;
    auto bytes = ReadFileBytes(noteBlockPath(doc_id, b->ID));
    if (!bytes || *bytes != *want_bytes) return std::nullopt;
    for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it) pending.push_back(&*it);
  }
  return meta->Revision;
}

core::Status validateStoredDocument(const Block& doc) {
  // Measured without recursion first: everything after this walks the tree recursively.
  if (model::BlockTreeDepth(doc) > core::kMaxBlockDepth) return core::Fail(tooDeep(doc.ID));
  return checkBlockIDs(doc);
}

core::Status prepareFullBlockStoreLocked(Block& doc) {
  if (!IsSafeDocumentID(doc.ID)) return core::Fail(invalidDocumentID());
  // Every block may change here, unseen by any change set.
  ForgetNoteHistoryText(doc.ID);
  // A journal left from an interrupted change-set write would otherwise later undo files
  // of this write.
  if (auto st = RecoverBlockChangeJournalLocked(doc.ID); !st) return st;
  if (auto st = settleBlockChangeJournal(doc.ID); !st) return st;
  if (auto st = validateStoredDocument(doc); !st) return st;
  model::NormalizeLoadedDocument(&doc);
  return {};
}

core::Status writePreparedBlockStoreLocked(const Block& doc) {
  if (auto st = MakeDirs(noteBlockDir(doc.ID), 0755); !st) return st;
  // Block files first and document.json last: until document.json is replaced, the
  // whole-document file written before is newer and stays what reads use. A store without
  // a document.json yet may hold files an interrupted write left, which are kept where
  // they hold their bytes.
  if (auto st = writeAllBlockFiles(doc, !hasBlockStore(doc.ID)); !st) return st;
  auto meta = EncodeStoredDocumentMeta(doc);
  if (!meta) return core::Fail(meta.error());
  if (auto st = core::AtomicWriteFile(noteDocumentMetaPath(doc.ID), *meta, 0644); !st) {
    return st;
  }
  removeUnreferencedBlockFiles(doc);
  return {};
}

core::Status writeFullBlockStore(Block& doc) {
  if (auto st = prepareFullBlockStoreLocked(doc); !st) return st;
  return writePreparedBlockStoreLocked(doc);
}

BlockMap flattenBlocksByID(const Block* doc) {
  BlockMap out;
  if (doc) flattenInto(*doc, out);
  return out;
}

void forEachOperationBlockID(const model::Operation& op, const std::function<void(const std::string&)>& f) {
  for (const std::string* id : {&op.ID, &op.TargetID, &op.ParentID, &op.PreviousID, &op.NextID}) {
    if (!id->empty()) f(*id);
  }
  if (op.Block && !op.Block->ID.empty()) {
    f(op.Block->ID);
    for (const auto& [id, b] : flattenBlocksByID(&*op.Block)) f(id);
  }
}

bool blockStorageChanged(const Block* a, const Block* b) {
  if (!a || !b) return (a == nullptr) != (b == nullptr);
  return !model::SameEncoding(*a, *b);
}

std::vector<std::string> changedBlockIDs(const BlockMap& before, const BlockMap& after,
                                         const std::vector<model::Operation>& ops,
                                         const std::unordered_set<std::string_view>* open) {
  std::set<std::string> ids;
  for (const model::Operation& op : ops) addOperationIDs(op, ids);
  SubtreeComparer cmp(open);
  for (const auto& [id, a] : after) {
    auto b = before.find(id);
    if (b == before.end() || !cmp.Same(*a, *b->second)) ids.insert(id);
  }
  for (const auto& [id, b] : before) {
    if (!after.contains(id)) ids.insert(id);
  }
  ids.erase(std::string());
  return {ids.begin(), ids.end()};
}

namespace {

// Both children lists side by side. False when their shapes part: another count, another
// id at a place, or a block the flattening leaves out (no id, a nested document). Else the
// blocks that differ (own fields or anything below) are added to `changed`, and they and
// the blocks `named` names are entered in the maps.
bool lockstepChildren(const Block& after, const Block& before, const std::set<std::string>& named,
                      std::vector<std::string>& changed, BlockMap& before_map,
                      BlockMap& after_map, bool& differs) {
  if (after.Children.size() != before.Children.size()) return false;
  for (std::size_t i = 0; i < after.Children.size(); ++i) {
    const Block& a = after.Children[i];
    const Block& b = before.Children[i];
    if (a.ID.empty() || a.ID != b.ID || a.Type == "doc" || b.Type == "doc") return false;
    bool below = false;
    if (!lockstepChildren(a, b, named, changed, before_map, after_map, below)) return false;
    const bool same = !below && model::SameOwnEncoding(a, b);
    if (!same) {
      changed.push_back(a.ID);
      differs = true;
    }
    if (!same || named.contains(a.ID)) {
      before_map[a.ID] = &b;
      after_map[a.ID] = &a;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> changedDocumentBlockIDs(const Block* before, const Block& after,
                                                 const std::vector<model::Operation>& ops,
                                                 BlockMap& before_map, BlockMap& after_map,
                                                 bool* same_shape) {
  if (same_shape) *same_shape = false;
  // Same shapes with unique ids in `after` (it is normalised) means unique ids in `before`
  // too, so pairing by place is pairing by id.
  if (before && g_lockstep_change_set.load(std::memory_order_relaxed)) {
    std::set<std::string> ids;
    for (const model::Operation& op : ops) addOperationIDs(op, ids);
    std::vector<std::string> changed;
    BlockMap b_map, a_map;
    bool differs = false;
    if (lockstepChildren(after, *before, ids, changed, b_map, a_map, differs)) {
      ids.insert(changed.begin(), changed.end());
      ids.erase(std::string());
      before_map = std::move(b_map);
      after_map = std::move(a_map);
      if (same_shape) *same_shape = true;
      return {ids.begin(), ids.end()};
    }
  }
  before_map = flattenBlocksByID(before);
  after_map = flattenBlocksByID(&after);
  return changedBlockIDs(before_map, after_map, ops);
}

std::vector<std::string> changedEditedBlockIDs(const Block& before, const Block& after,
                                               const std::vector<model::Operation>& ops,
                                               const std::vector<model::BlockPath>& edited,
                                               BlockMap& before_map, BlockMap& after_map) {
  // Both trees have the same shape, so a path names the same block in each; outside the
  // edited subtrees they are equal. A block differs when its own fields do or something
  // below it does, which makes every ancestor of an edited block that differs differ too.
  std::set<std::string> ids;
  for (const model::Operation& op : ops) addOperationIDs(op, ids);
  auto enter = [&](const model::BlockPath& p) {
    const Block& a = model::BlockAtPath(after, p);
    before_map[a.ID] = &model::BlockAtPath(before, p);
    after_map[a.ID] = &a;
  };
  SubtreeComparer cmp;
  for (const model::BlockPath& p : edited) {
    if (cmp.Same(model::BlockAtPath(after, p), model::BlockAtPath(before, p))) continue;
    for (std::size_t n = 1; n <= p.size(); ++n) {
      const model::BlockPath prefix(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
      ids.insert(model::BlockAtPath(after, prefix).ID);
      enter(prefix);
    }
  }
  for (const std::string& id : ids) {
    if (id.empty() || after_map.contains(id)) continue;
    if (auto p = model::FindBlockPath(after, id); p && !p->empty()) enter(*p);
  }
  ids.erase(std::string());
  return {ids.begin(), ids.end()};
}

namespace {

// Every block `touched` names in the tree at `root`, and each of its ancestors.
void markTouchedPaths(const Block& root, const std::unordered_set<std::string>& touched,
                      std::unordered_set<std::string_view>& open) {
  struct Step {
    const Block* b;
    std::size_t depth;
  };
  std::vector<const Block*> path;  // the ancestors of the block taken, below the root
  std::vector<Step> stack;
  for (auto it = root.Children.rbegin(); it != root.Children.rend(); ++it) stack.push_back({&*it, 0});
  while (!stack.empty()) {
    const Step s = stack.back();
    stack.pop_back();
    path.resize(s.depth);
    if (touched.contains(s.b->ID)) {
      open.insert(s.b->ID);
      for (const Block* p : path) open.insert(p->ID);
    }
    path.push_back(s.b);
    for (auto it = s.b->Children.rbegin(); it != s.b->Children.rend(); ++it) stack.push_back({&*it, s.depth + 1});
  }
}

// The blocks below the root that a walk into the open blocks meets: the open blocks and
// their children, as flattenBlocksByID keys them (no empty ids, nothing of a nested
// document).
void collectOpen(const Block& root, const std::unordered_set<std::string_view>& open, BlockMap& out) {
  std::vector<const Block*> stack{&root};
  while (!stack.empty()) {
    const Block* b = stack.back();
    stack.pop_back();
    for (const Block& c : b->Children) {
      if (c.ID.empty() || c.Type == "doc") continue;
      out[c.ID] = &c;
      if (open.contains(c.ID)) stack.push_back(&c);
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> changedTouchedBlockIDs(
    const Block& before, const Block& after, const std::vector<model::Operation>& ops,
    const std::unordered_set<std::string>& touched, BlockMap& before_map, BlockMap& after_map,
    bool* same_shape, const std::unordered_set<std::string_view>* given_open) {
  // A block came or went only where it or a block above it is open; more of them than this
  // is a scattered change that the whole way takes as fast.
  constexpr std::size_t kMaxCameOrWent = 32;
  std::unordered_set<std::string_view> marked;
  if (!given_open) {
    markTouchedPaths(after, touched, marked);
    markTouchedPaths(before, touched, marked);
  }
  const std::unordered_set<std::string_view>& open = given_open ? *given_open : marked;
  before_map.clear();
  after_map.clear();
  collectOpen(before, open, before_map);
  collectOpen(after, open, after_map);
  std::vector<const Block*> came, went;
  for (const auto& [id, a] : after_map) {
    if (!before_map.contains(id)) came.push_back(a);
  }
  for (const auto& [id, b] : before_map) {
    if (!after_map.contains(id)) went.push_back(b);
  }
  if (came.size() + went.size() > kMaxCameOrWent) return std::nullopt;
  // What came must be nowhere in the old tree and what went nowhere in the new one;
  // anything else would be a block this walk did not look for where it stands. A caller
  // that found the open blocks itself vouches for it.
  for (const Block* a : came) {
    if (!given_open && model::FindBlockByID(before, a->ID)) return std::nullopt;
  }
  for (const Block* b : went) {
    if (!given_open && model::FindBlockByID(after, b->ID)) return std::nullopt;
  }
  // Everything below what came or went came or went with it.
  for (const Block* a : came) flattenInto(*a, after_map);
  for (const Block* b : went) flattenInto(*b, before_map);

  // The same shape: nothing came or went, and every open block holds the children it held,
  // as the side-by-side walk of changedDocumentBlockIDs takes it.
  auto same_children = [](const Block& a, const Block& b) {
    if (a.Children.size() != b.Children.size()) return false;
    for (std::size_t i = 0; i < a.Children.size(); ++i) {
      const Block& ca = a.Children[i];
      const Block& cb = b.Children[i];
      if (ca.ID != cb.ID || ca.ID.empty() || ca.Type == "doc" || cb.Type == "doc") return false;
    }
    return true;
  };
  bool shape = came.empty() && went.empty() && same_children(after, before);
  for (auto it = after_map.begin(); shape && it != after_map.end(); ++it) {
    if (open.contains(it->first)) shape = same_children(*it->second, *before_map.at(it->first));
  }
  if (same_shape) *same_shape = shape;
  // A block that is not open is the one it was.
  return changedBlockIDs(before_map, after_map, ops, &open);
}

void SetLockstepChangeSetForTest(bool on) {
  g_lockstep_change_set.store(on, std::memory_order_relaxed);
}

namespace {

// A write that failed leaves the note as `before`, but the history, recording beside it,
// took `after` for the note's content: it records `before` again, from the whole tree, so
// that its newest content is the note's once more.
void restoreHistoryAfterFailedWriteLocked(const Block& before, const Block& after) {
  ForgetNoteHistoryText(before.ID);
  (void)RecordDocumentHistory(DocumentChangeSet{&after}, before, "transaction");
}

core::Status writeDocumentBlockChanges(const core::Context& ctx, const Block* before, Block& after,
                                       const std::vector<model::Operation>& ops,
                                       const std::shared_ptr<const Block>* handed_over,
                                       InPlaceEdit* edit) {
  const auto start = std::chrono::steady_clock::now();
  if (!IsSafeDocumentID(after.ID)) return core::Fail(invalidDocumentID());
  const std::string doc_id = after.ID;
  DocumentWriteLock lock = LockDocumentForWrite(doc_id);
  // Something a crash left half done is finished or undone before this write builds on it.
  if (auto st = RecoverBlockChangeJournalLocked(doc_id); !st) return st;
  const fs::path meta_path = noteDocumentMetaPath(doc_id);
  const fs::path whole_path = GetDocumentPath(doc_id);
  const bool incremental =
      g_incremental_writes.load(std::memory_order_relaxed) &&
      blockStoreIsReadSource(whole_path, StatPath(whole_path), meta_path, StatPath(meta_path));
  // The edit's own account is taken only for an incremental write; a full write and
  // anything else the caller cannot vouch for go through the whole document.
  const std::vector<model::BlockPath>* edited =
      edit && edit->edited && before && incremental && editedInPlace(*before, after, *edit->edited)
          ? edit->edited
          : nullptr;
  // A structural edit the worker found its open blocks for: `after` is a plain tree.
  const bool vouched = !edited && edit && edit->touched && edit->open && before;
  BlockMap before_map, after_map;
  std::vector<std::string> changes;
  bool same_shape = false;
  if (edited) {
    // Depth and ids are those of `before`, which passed this check when it was written.
    model::NormalizeEditedBlocks(&after, *edited);
    changes = changedEditedBlockIDs(*before, after, ops, *edited, before_map, after_map);
    same_shape = true;  // an edit in place moves nothing
  } else {
    // Depth and ids of a plain tree the worker vouches for are checked by the worker.
    if (!vouched) {
      if (auto st = validateStoredDocument(after); !st) return st;
    }
    // A document the worker vouches for left its normalisation.
    const std::unordered_set<std::string>* touched = edit ? edit->touched : nullptr;
    if (!touched) model::NormalizeLoadedDocument(&after);
    std::optional<std::vector<std::string>> found;
    if (touched && before) {
      found = changedTouchedBlockIDs(*before, after, ops, *touched, before_map, after_map, &same_shape,
                                     vouched ? edit->open : nullptr);
    }
    changes = found ? std::move(*found)
                    : changedDocumentBlockIDs(before, after, ops, before_map, after_map, &same_shape);
  }
  // The history records the change set while the store writes it, and the index hook runs
  // while the history finishes: each only reads the trees and the change set, and each
  // waits on flushes or a database of its own, so a save costs about the longest of them,
  // not their sum. The history is done before the document's lock is given up, so the
  // recordings of one note keep the order of its writes; the hook runs outside the lock.
  const bool beside = incremental && before && g_concurrent_history.load(std::memory_order_relaxed);
  auto record = [&] {
    (void)RecordDocumentHistory(DocumentChangeSet{before, &changes, same_shape, &after_map}, after,
                                "transaction");
  };
  std::future<void> history;
  if (beside) history = core::RunBeside(record);
  // Without a current block store a partial write would leave reads a store missing every
  // unchanged block, so the whole store is written instead.
  core::Status st = incremental ? writeBlockChangesLocked(after, before_map, after_map, changes)
                                : writeFullBlockStore(after);
  if (!st) {
    if (beside) {
      history.get();
      restoreHistoryAfterFailedWriteLocked(*before, after);
    }
    return st;
  }
  if (before && !beside) record();
  // The entry is replaced by exactly what a read of the new store assembles, so the next
  // read of this document does not have to read every block file again.
  if (auto meta = StatPath(meta_path)) {
    // The next read of this document asks which copy is current: document.json holds the
    // revision just written, so it need not be read and parsed again for it.
    storedRevisions().Remember(meta_path, *meta, after.Revision);
    if (handed_over && (edited || vouched ? ownStoredRoot(after) : isOwnStoredView(after))) {
      DocumentCache().StoreShared(doc_id, meta_path, *meta, *handed_over);
      if (edit) {
        edit->kept = true;
        edit->edited_only = edited != nullptr;
      }
    } else {
      DocumentCache().Store(doc_id, meta_path, *meta, storedDocumentView(after));
    }
  } else {
    DocumentCache().Invalidate(doc_id);
  }
  const DocumentChangeSet written{before, &changes, same_shape, &after_map};
  auto index = [&] { notifyDocumentWritten(after, written); };
  std::future<void> indexed;
  if (beside) {
    indexed = core::RunBeside(index);
    history.wait();
  }
  lock.Unlock();
  if (beside) {
    // Both are done before either's failure goes on up: the tasks use this frame.
    indexed.wait();
    history.get();
    indexed.get();
  } else {
    index();
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  observability::Info(ctx, "storage", "fs.document.block_patch", "finish",
                      {{"resourceType", core::Json("note")},
                       {"resourceId", core::Json(doc_id)},
                       {"durationMs", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)},
                       {"blockCount", core::Json(changes.size())}},
                      "写入块级文档补丁成功");
  if (edit) edit->changed = std::move(changes);
  return {};
}

}  // namespace

core::Status WriteDocumentBlockChangesWithContext(const core::Context& ctx, const Block* before,
                                                  Block& after,
                                                  const std::vector<model::Operation>& ops) {
  return writeDocumentBlockChanges(ctx, before, after, ops, nullptr, nullptr);
}

core::Status WriteDocumentBlockChangesWithContext(const core::Context& ctx, const Block* before,
                                                  const std::shared_ptr<Block>& after,
                                                  const std::vector<model::Operation>& ops,
                                                  InPlaceEdit* edit) {
  if (!after) return core::Fail(invalidDocumentID());
  const std::shared_ptr<const Block> shared = after;
  return writeDocumentBlockChanges(ctx, before, *after, ops, &shared, edit);
}

void SetIncrementalBlockWritesForTest(bool on) {
  g_incremental_writes.store(on, std::memory_order_relaxed);
}

void SetConcurrentHistoryForTest(bool on) {
  g_concurrent_history.store(on, std::memory_order_relaxed);
}

void overlayBlockStoreMeta(Block& doc) {
  if (!IsSafeDocumentID(doc.ID)) return;
  auto meta = readDocumentMetaFromBlockStore(doc.ID);
  if (!meta) return;
  doc.Properties = std::move(meta->Properties);
  doc.SystemProps = std::move(meta->SystemProps);
  doc.UserProps = std::move(meta->UserProps);
  doc.ComputedProps = std::move(meta->ComputedProps);
  doc.RelationProps = std::move(meta->RelationProps);
  doc.RootBlockIDs = std::move(meta->RootBlockIDs);
  doc.Revision = meta->Revision;
}

}  // namespace tarnwick::filesys
