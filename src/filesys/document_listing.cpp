#include "filesys/document_listing.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/safe_id.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

std::string textProp(const model::Properties& props, const char* key) {
  if (!props.is_object()) return {};
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ListedDocumentView viewOf(std::string id, std::string title, const model::Properties& props) {
  ListedDocumentView v;
  v.id = std::move(id);
  v.title = std::move(title);
  v.updated = textProp(props, "updated");
  v.created = textProp(props, "created");
  v.icon = textProp(props, "icon");
  v.tags = documentTreeTagNames(props);
  v.hidden = IsHiddenDocumentProperties(props);
  return v;
}

std::optional<FileStatus> statOf(const fs::path& p) {
  auto st = StatPath(p);
  if (!st) return std::nullopt;
  return *st;
}

bool sameStatus(const std::optional<FileStatus>& a, const std::optional<FileStatus>& b) {
  if (!a || !b) return !a && !b;
  return a->SameFile(*b);
}

// What an entry was read from. meta_id is only examined when the id inside the file
// differs from the file name's stem.
struct FileIdentity {
  FileStatus whole;
  std::optional<FileStatus> meta_stem;
  std::optional<FileStatus> meta_id;
};

struct CachedFile {
  std::shared_ptr<const ListedDocumentFile> file;
  FileIdentity identity;
  uint64_t read_at = 0;  // the change epoch before the files were examined
};

// One mutex guards everything here. Files are examined and parsed outside it.
struct ListingState {
  std::mutex mu;
  std::string data_dir;  // the directory the folders below belong to
  // folder path -> file name -> entry; a folder's map is replaced by each listing of it,
  // so files that went away leave with it.
  std::unordered_map<std::string, std::unordered_map<std::string, CachedFile>> folders;
  uint64_t epoch = 0;
  std::unordered_map<std::string, uint64_t> changed;  // document id -> epoch of its last change
  bool enabled = true;
};
ListingState& state() {
  static auto* s = new ListingState;  // outlives writers still running at exit
  return *s;
}

// Past this many remembered ids everything is forgotten at once (and reread once).
constexpr std::size_t kMaxChangedIDs = 1 << 16;

std::optional<fs::path> metaPathOf(std::string_view id) {
  if (!IsSafeDocumentID(id)) return std::nullopt;
  return noteDocumentMetaPath(id);
}

// Reads one file. Each file is examined before it is read, so that a file replaced in
// between is read again by the next listing instead of being kept under a newer identity.
std::optional<CachedFile> readListedFile(const fs::path& dir, const std::string& name,
                                         uint64_t epoch) {
  CachedFile c;
  c.read_at = epoch;
  auto whole = statOf(dir / name);
  if (!whole || whole->is_dir) return std::nullopt;
  c.identity.whole = *whole;
  auto f = std::make_shared<ListedDocumentFile>();
  f->name = name;
  f->stem = name.substr(0, name.size() - 5);
  f->size = whole->size;

  const auto stem_meta_path = metaPathOf(f->stem);
  std::optional<StoredDocumentMeta> stem_meta;
  if (stem_meta_path) {
    c.identity.meta_stem = statOf(*stem_meta_path);
    if (c.identity.meta_stem) {
      if (auto m = readDocumentMetaFromBlockStore(f->stem)) stem_meta = std::move(*m);
    }
  }
  if (stem_meta) {
    std::string t = stem_meta->Title.empty() ? textProp(stem_meta->Properties, "title")
                                             : stem_meta->Title;
    f->light = viewOf(stem_meta->ID, std::move(t), stem_meta->Properties);
  }

  auto bytes = ReadFileBytes(dir / name);
  auto doc = bytes ? model::ParseBlock(*bytes) : core::Result<model::Block>(core::Fail("unread"));
  if (doc) {
    f->parsed = true;
    f->hidden_for_tree = IsHiddenDocumentProperties(doc->Properties) ||
                         (stem_meta && IsHiddenDocumentProperties(stem_meta->Properties));
    // The metadata of the id inside the file wins over the file's own properties.
    const StoredDocumentMeta* overlay = nullptr;
    std::optional<StoredDocumentMeta> id_meta;
    if (doc->ID == f->stem) {
      if (stem_meta) overlay = &*stem_meta;
    } else if (auto p = metaPathOf(doc->ID)) {
      c.identity.meta_id = statOf(*p);
      if (c.identity.meta_id) {
        if (auto m = readDocumentMetaFromBlockStore(doc->ID)) {
          id_meta = std::move(*m);
          overlay = &*id_meta;
        }
      }
    }
    const model::Properties& props = overlay ? overlay->Properties : doc->Properties;
    f->full = viewOf(doc->ID, textProp(props, "title"), props);
    f->refs = extractDocumentRefData(*doc);
  }
  c.file = std::move(f);
  return c;
}

bool stillValid(const CachedFile& c, const fs::path& dir, uint64_t changed_stem,
                uint64_t changed_id) {
  if (changed_stem > c.read_at || changed_id > c.read_at) return false;
  auto whole = statOf(dir / c.file->name);
  if (!whole || !whole->SameFile(c.identity.whole)) return false;
  if (auto p = metaPathOf(c.file->stem); p && !sameStatus(statOf(*p), c.identity.meta_stem)) {
    return false;
  }
  if (c.file->parsed && c.file->full.id != c.file->stem) {
    if (auto p = metaPathOf(c.file->full.id); p && !sameStatus(statOf(*p), c.identity.meta_id)) {
      return false;
    }
  }
  return true;
}

template <class F>
void forEachBlock(const model::Block& b, F&& f) {
  f(b);
  for (const model::Block& c : b.Children) forEachBlock(c, f);
}

}  // namespace

ListedDocumentFiles ListNotebookDocumentFiles(std::string_view notebook_id) {
  ListedDocumentFiles out;
  if (!IsSafeNotebookID(notebook_id)) return out;
  const std::string data_dir = DataDir().string();
  const fs::path dir = DataDir() / std::string(notebook_id);
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      if (it->is_directory(ec2)) continue;
      std::string name = it->path().filename().string();
      if (name.ends_with(".json")) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());

  struct Candidate {
    std::optional<CachedFile> cached;
    uint64_t changed_stem = 0;
    uint64_t changed_id = 0;
  };
  std::vector<Candidate> candidates(names.size());
  uint64_t epoch = 0;
  bool enabled = true;
  ListingState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.data_dir != data_dir) {
      s.folders.clear();
      s.data_dir = data_dir;
    }
    epoch = s.epoch;
    enabled = s.enabled;
    auto changedOf = [&](const std::string& id) -> uint64_t {
      auto it = s.changed.find(id);
      return it == s.changed.end() ? 0 : it->second;
    };
    if (auto folder = s.folders.find(dir.string()); enabled && folder != s.folders.end()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = folder->second.find(names[i]);
        if (it == folder->second.end()) continue;
        candidates[i].cached = it->second;
        candidates[i].changed_stem = changedOf(it->second.file->stem);
        candidates[i].changed_id = changedOf(it->second.file->full.id);
      }
    }
  }

  std::unordered_map<std::string, CachedFile> next;
  next.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Candidate& cand = candidates[i];
    std::optional<CachedFile> c;
    if (cand.cached && stillValid(*cand.cached, dir, cand.changed_stem, cand.changed_id)) {
      c = std::move(cand.cached);
    } else {
      c = readListedFile(dir, names[i], epoch);
    }
    if (!c) continue;
    out.push_back(c->file);
    next.emplace(names[i], std::move(*c));
  }

  if (enabled) {
    std::lock_guard lock(s.mu);
    if (s.data_dir == data_dir) s.folders[dir.string()] = std::move(next);
  }
  return out;
}

void markListedDocumentChanged(std::string_view id) {
  ListingState& s = state();
  std::lock_guard lock(s.mu);
  if (s.changed.size() >= kMaxChangedIDs) {
    s.changed.clear();
    s.folders.clear();
  }
  s.changed[std::string(id)] = ++s.epoch;
}

void SetDocumentListingCacheEnabledForTest(bool enabled) {
  ListingState& s = state();
  std::lock_guard lock(s.mu);
  s.enabled = enabled;
}

DocumentRefData extractDocumentRefData(const model::Block& doc) {
  DocumentRefData d;
  d.doc_id = doc.ID;
  forEachBlock(doc, [&](const model::Block& b) {
    if (!b.ID.empty()) d.block_ids.push_back(b.ID);
    if (b.Content.empty()) return;
    for (std::string& target : extractBlockRefTargets(inlineText(b.Content))) {
      d.refs.emplace_back(b.ID, std::move(target));
    }
  });
  return d;
}

std::map<std::string, int> countDocumentRefData(const std::vector<const DocumentRefData*>& docs) {
  // Only blocks that something refers to need an owner.
  std::unordered_set<std::string_view> targets;
  for (const DocumentRefData* d : docs) {
    for (const auto& r : d->refs) targets.insert(r.second);
  }
  std::map<std::string, int> counts;
  if (targets.empty()) return counts;
  std::unordered_map<std::string_view, const std::string*> owner;
  for (const DocumentRefData* d : docs) {
    for (const std::string& id : d->block_ids) {
      if (targets.contains(id)) owner[id] = &d->doc_id;
    }
  }
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const DocumentRefData* d : docs) {
    for (const auto& [source, target] : d->refs) {
      auto o = owner.find(target);
      if (o == owner.end()) continue;
      if (pairs.emplace(source, target).second) ++counts[*o->second];
    }
  }
  return counts;
}

}  // namespace tarnwick::filesys
