#include "filesys/document_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/parallel.h"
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

// Relative to an open folder: a listing examines two files per document, and walking the
// whole path from the root each time would be most of its cost.
std::optional<FileStatus> statAt(int dir_fd, const std::string& rel) {
  struct stat st;
  if (dir_fd < 0 || ::fstatat(dir_fd, rel.c_str(), &st, 0) != 0) return std::nullopt;
  return FileStatusOf(st);
}

// The open folders of one listing: the notebook's folder and "notes".
struct Folders {
  int notebook = -1;
  int notes = -1;
  Folders(const fs::path& notebook_dir, const fs::path& notes_dir)
      : notebook(::open(notebook_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        notes(::open(notes_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders() {
    if (notebook >= 0) ::close(notebook);
    if (notes >= 0) ::close(notes);
  }
  std::optional<FileStatus> whole(const std::string& name) const { return statAt(notebook, name); }
  // The names ending in ".json" that are not folders, sorted; false when the folder cannot
  // be read.
  bool listNames(std::vector<std::string>& names) const {
    if (notebook < 0) return false;
    const int fd = ::dup(notebook);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (!name.ends_with(".json")) continue;
      if (e->d_type == DT_DIR) continue;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        auto st = statAt(notebook, std::string(name));
        if (st && st->is_dir) continue;
      }
      names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
  }
  // The block-store metadata of an id; none for an unsafe id.
  std::optional<FileStatus> meta(const std::string& id) const {
    if (!IsSafeDocumentID(id)) return std::nullopt;
    return statAt(notes, id + "/document.json");
  }
};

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

// Reads one file. Each file is examined before it is read, so that a file replaced in
// between is read again by the next listing instead of being kept under a newer identity.
std::optional<CachedFile> readListedFile(const Folders& folders, const fs::path& dir,
                                         const std::string& name, uint64_t epoch) {
  CachedFile c;
  c.read_at = epoch;
  auto whole = folders.whole(name);
  if (!whole || whole->is_dir) return std::nullopt;
  c.identity.whole = *whole;
  auto f = std::make_shared<ListedDocumentFile>();
  f->name = name;
  f->stem = name.substr(0, name.size() - 5);
  f->size = whole->size;

  std::optional<StoredDocumentMeta> stem_meta;
  c.identity.meta_stem = folders.meta(f->stem);
  if (c.identity.meta_stem) {
    if (auto m = readDocumentMetaFromBlockStore(f->stem)) stem_meta = std::move(*m);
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
    } else {
      c.identity.meta_id = folders.meta(doc->ID);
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

bool stillValid(const CachedFile& c, const Folders& folders, uint64_t changed_stem,
                uint64_t changed_id) {
  if (changed_stem > c.read_at || changed_id > c.read_at) return false;
  auto whole = folders.whole(c.file->name);
  if (!whole || !whole->SameFile(c.identity.whole)) return false;
  if (!sameStatus(folders.meta(c.file->stem), c.identity.meta_stem)) return false;
  if (c.file->parsed && c.file->full.id != c.file->stem &&
      !sameStatus(folders.meta(c.file->full.id), c.identity.meta_id)) {
    return false;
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
  const Folders folders(dir, DataDir() / "notes");
  std::vector<std::string> names;
  if (!folders.listNames(names)) return out;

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

  // Only what was read again goes back; the folder's map is rebuilt only when files
  // went away, so that an unchanged folder costs no map work.
  std::vector<std::pair<std::string, CachedFile>> fresh;
  std::vector<bool> reused_at(names.size(), false);
  std::size_t reused = 0;
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Candidate& cand = candidates[i];
    if (cand.cached && stillValid(*cand.cached, folders, cand.changed_stem, cand.changed_id)) {
      reused_at[i] = true;
      ++reused;
    } else {
      unread.push_back(i);
    }
  }
  std::vector<std::optional<CachedFile>> read(names.size());
  // The first listing of a large folder parses every file in it.
  core::RunInParallel(unread.size(), 64, 4, [&](std::size_t k) {
    read[unread[k]] = readListedFile(folders, dir, names[unread[k]], epoch);
  });
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reused_at[i]) {
      out.push_back(candidates[i].cached->file);
    } else if (read[i]) {
      out.push_back(read[i]->file);
      fresh.emplace_back(names[i], std::move(*read[i]));
    }
  }

  if (enabled) {
    std::lock_guard lock(s.mu);
    if (s.data_dir == data_dir) {
      auto& folder = s.folders[dir.string()];
      if (reused != folder.size() || fresh.size() + reused != names.size()) {
        // Files went away (or the map moved on meanwhile): keep exactly what was listed.
        std::unordered_map<std::string, CachedFile> next;
        next.reserve(out.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (!reused_at[i]) continue;
          if (auto it = folder.find(names[i]); it != folder.end()) next.emplace(names[i], it->second);
        }
        for (auto& [name, c] : fresh) next.insert_or_assign(std::move(name), std::move(c));
        folder = std::move(next);
      } else {
        for (auto& [name, c] : fresh) folder.insert_or_assign(std::move(name), std::move(c));
      }
    }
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

bool documentListingCacheEnabled() {
  ListingState& s = state();
  std::lock_guard lock(s.mu);
  return s.enabled;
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
