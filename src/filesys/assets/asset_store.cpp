#include "filesys/assets/asset_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/ids.h"
#include "core/lock_order.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "observability/logger.h"

namespace tarnwick::filesys {

namespace {

// The manifest lock: guards manifest.json (see the header).
using ManifestLock = core::RankedMutex<core::LockRank::kAssetManifest>;
ManifestLock& ManifestMutex() {
  static auto* mu = new ManifestLock;
  return *mu;
}

const std::vector<std::string> kNoRefs;
const std::vector<AssetEntry> kNoEntries;

core::Error typeError(std::string_view what) {
  return core::MakeError("asset manifest: " + std::string(what), std::string(core::kInvalid));
}

// A list of strings; null and a missing key read as null.
core::Result<NullableList> stringList(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return NullableList();
  if (!it->is_array()) return core::Fail(typeError(std::string(key) + " must be a list"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return core::Fail(typeError(std::string(key) + " must hold strings"));
    }
  }
  return NullableList(std::move(out));
}

// The manifest log: entry changes appended since manifest.json was last written whole,
// one JSON record a line. A record or a reference removal costs one short append instead
// of a rewrite of every entry; the log is folded into manifest.json by every whole write,
// and by the change that grows it past the manifest's own size, so reading it costs at
// most about twice the manifest.
std::filesystem::path manifestLogPath() { return AssetsDir() / kAssetManifestLogName; }
constexpr uintmax_t kMinLogFold = 1u << 20;

// Whole writes of manifest.json by this process; guarded by the manifest lock. A rebuild
// that walked without the lock finds by it whether the log it took a mark of is still
// the one on disk.
uint64_t g_whole_writes = 0;

AssetManifest parseManifestFileLocked() {
  auto text = ReadFileBytes(AssetManifestPath());
  if (!text) return {};
  auto j = core::ParseJSON(*text);
  if (!j) return {};
  auto m = AssetManifestFromJSON(*j);
  return m ? std::move(*m) : AssetManifest{};
}

// Applies the log's records to `m` in order. A line that does not read as a record (the
// torn end of an append cut short) is passed over. Applying a record twice changes
// nothing more, so a log that a crash kept after its fold is harmless.
void replayManifestLog(AssetManifest& m, std::string_view log) {
  if (log.empty()) return;
  // The first entry of a name is the one changed.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = ManifestEntries(m).size(); i-- > 0;) at[(*m.Assets)[i].Filename] = i;
  auto entryOf = [&](const std::string& name) -> AssetEntry* {
    auto it = at.find(name);
    return it == at.end() ? nullptr : &(*m.Assets)[it->second];
  };
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    const std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    auto j = core::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    const auto op = j->find("op"), file = j->find("filename"), ref = j->find("ref");
    if (op == j->end() || file == j->end() || ref == j->end() || !op->is_string() || !file->is_string() ||
        !ref->is_string()) {
      continue;
    }
    const std::string& name = file->get_ref<const std::string&>();
    const std::string& r = ref->get_ref<const std::string&>();
    AssetEntry* e = entryOf(name);
    if (*op == "record") {
      if (!e) {
        const auto size = j->find("size");
        const int64_t bytes = size != j->end() && size->is_number_integer() ? size->get<int64_t>() : 0;
        if (!m.Assets) m.Assets.emplace();
        m.Assets->push_back(AssetEntry{name, bytes, std::vector<std::string>{r}});
        at[name] = m.Assets->size() - 1;
        continue;
      }
      const auto& refs = EntryRefs(*e);
      if (std::find(refs.begin(), refs.end(), r) != refs.end()) continue;
      if (!e->RefDocs) e->RefDocs.emplace();
      e->RefDocs->push_back(r);
    } else if (*op == "remove" && e) {
      std::vector<std::string> kept;
      for (const std::string& x : EntryRefs(*e)) {
        if (x != r) kept.push_back(x);
      }
      e->RefDocs = kept.empty() ? NullableList() : NullableList(std::move(kept));
    }
  }
}

// The manifest as read, or why it could not be: only a missing file reads as empty.
core::Result<AssetManifest> readManifestLocked() {
  AssetManifest m;
  auto text = ReadFileBytes(AssetManifestPath());
  if (text) {
    auto j = core::ParseJSON(*text);
    if (!j) return core::Fail(core::Wrap(j.error(), "decode asset manifest"));
    auto decoded = AssetManifestFromJSON(*j);
    if (!decoded) return core::Fail(decoded.error());
    m = std::move(*decoded);
  } else if (text.error().code != core::kNotExist) {
    return core::Fail(text.error());
  }
  auto log = ReadFileBytes(manifestLogPath());
  if (log) {
    replayManifestLog(m, *log);
  } else if (log.error().code != core::kNotExist) {
    return core::Fail(log.error());
  }
  return m;
}

AssetManifest loadManifestLocked() {
  AssetManifest m = parseManifestFileLocked();
  if (auto log = ReadFileBytes(manifestLogPath())) replayManifestLog(m, *log);
  return m;
}

// manifest.json written whole, then the log it took in removed (and that removal
// flushed, so that a power cut cannot bring back records a later whole write dropped).
core::Status saveManifestLocked(const AssetManifest& m) {
  if (auto st = core::AtomicWriteJSON(AssetManifestPath(), AssetManifestToJSON(m), 0644); !st) return st;
  ++g_whole_writes;
  if (::unlink(manifestLogPath().c_str()) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::SystemError("remove asset manifest log", errno));
  }
  return core::SyncDirectory(AssetsDir());
}

// Appends one change to the log, durably, and folds the log once it outgrew the manifest.
core::Status appendManifestChangeLocked(const core::Json& change) {
  const std::filesystem::path log = manifestLogPath();
  std::string line = core::EncodeJSON(change) + "\n";
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(log, ec);
  if (!ec && size > 0) {
    // An append that a crash cut short left no line end: the new record starts a line.
    std::ifstream in(log, std::ios::binary);
    char last = '\n';
    if (in.seekg(-1, std::ios::end)) in.get(last);
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (auto st = core::AppendFileDurably(log, line, 0644); !st) return st;
  const uintmax_t grown = (ec ? 0 : size) + line.size();
  const uintmax_t whole = std::filesystem::file_size(AssetManifestPath(), ec);
  if (grown > std::max<uintmax_t>(kMinLogFold, ec ? 0 : whole)) {
    // Folding is the manifest's own upkeep: the change is durable already.
    if (auto st = saveManifestLocked(loadManifestLocked()); !st) {
      observability::Warn(core::Context::Background(), "asset", "file.asset.manifest", "fold",
                          {{"error", core::Json(st.error().message)}}, "asset manifest log not folded");
    }
  }
  return {};
}

bool isFileExtension(std::string_view name) { return name.rfind('.') != std::string_view::npos; }

}  // namespace

const std::vector<std::string>& EntryRefs(const AssetEntry& e) { return e.RefDocs ? *e.RefDocs : kNoRefs; }
const std::vector<AssetEntry>& ManifestEntries(const AssetManifest& m) { return m.Assets ? *m.Assets : kNoEntries; }

core::OrderedJson AssetManifestToJSON(const AssetManifest& m) {
  core::OrderedJson out = core::OrderedJson::object();
  if (!m.Assets) {
    out["assets"] = nullptr;
    return out;
  }
  core::OrderedJson list = core::OrderedJson::array();
  for (const AssetEntry& e : *m.Assets) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["filename"] = e.Filename;
    entry["size"] = e.Size;
    entry["refDocs"] = e.RefDocs ? core::OrderedJson(*e.RefDocs) : core::OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  out["assets"] = std::move(list);
  return out;
}

core::Result<AssetManifest> AssetManifestFromJSON(const core::Json& j) {
  AssetManifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return core::Fail(typeError("must be an object"));
  auto it = j.find("assets");
  if (it == j.end() || it->is_null()) return m;
  if (!it->is_array()) return core::Fail(typeError("assets must be a list"));
  m.Assets.emplace();
  for (const auto& v : *it) {
    AssetEntry e;
    if (!v.is_null()) {
      if (!v.is_object()) return core::Fail(typeError("an entry must be an object"));
      if (auto f = v.find("filename"); f != v.end() && !f->is_null()) {
        if (!f->is_string()) return core::Fail(typeError("filename must be a string"));
        e.Filename = f->get<std::string>();
      }
      if (auto s = v.find("size"); s != v.end() && !s->is_null()) {
        if (s->is_number_integer() && !(s->is_number_unsigned() && s->get<uint64_t>() > INT64_MAX)) {
          e.Size = s->get<int64_t>();
        } else {
          return core::Fail(typeError("size must be a 64-bit integer"));
        }
      }
      auto refs = stringList(v, "refDocs");
      if (!refs) return core::Fail(refs.error());
      e.RefDocs = std::move(*refs);
    }
    m.Assets->push_back(std::move(e));
  }
  return m;
}

std::filesystem::path AssetsDir() { return DataDir() / kAssetsFolder; }
std::filesystem::path AssetManifestPath() { return AssetsDir() / kAssetManifestName; }

std::string sanitizeAssetUploadName(std::string_view name) {
  // A leading drive letter ("C:") names a volume, not part of the file name.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string base;
  if (name.empty()) {
    base = ".";
  } else {
    std::size_t end = name.size();
    while (end > 0 && is_sep(name[end - 1])) --end;
    if (end == 0) {
      base = "/";  // only separators
    } else {
      std::size_t start = end;
      while (start > 0 && !is_sep(name[start - 1])) --start;
      base = std::string(name.substr(start, end - start));
    }
  }
  std::string out(core::TrimSpace(base));
  std::replace(out.begin(), out.end(), '\\', '_');
  std::replace(out.begin(), out.end(), '/', '_');
  for (std::size_t pos = 0; (pos = out.find("..", pos)) != std::string::npos;) {
    out.replace(pos, 2, "_");
    pos += 1;
  }
  if (out.empty() || out == ".") return "upload.png";
  return out;
}

std::string assetUploadFileName(std::string_view upload_name) {
  std::string name = sanitizeAssetUploadName(upload_name);
  std::replace(name.begin(), name.end(), ' ', '_');
  if (!isFileExtension(name)) name += ".png";
  return core::GenerateID() + "-" + name;
}

core::Status WriteAssetFile(std::string_view file_name, std::string_view bytes) {
  auto path = core::CheckedJoin(AssetsDir(), {file_name});
  if (!path) return core::Fail(path.error());
  return core::AtomicWriteFile(*path, bytes, 0644);
}

core::Result<std::string> UploadAsset(std::string_view bytes, std::string_view upload_name,
                                      std::string_view doc_id) {
  const std::string file_name = assetUploadFileName(upload_name);
  if (auto st = WriteAssetFile(file_name, bytes); !st) {
    return core::Fail(core::Wrap(st.error(), "write asset failed"));
  }
  if (!doc_id.empty()) {
    if (auto st = RecordAsset(file_name, static_cast<int64_t>(bytes.size()), doc_id); !st) {
      return core::Fail(core::Wrap(st.error(), "record asset failed"));
    }
  }
  return std::string(kAssetURLPrefix) + file_name;
}

namespace {

// The extension of an image whose bytes begin as its media type says, else empty.
std::string_view rasterImageExt(std::string_view media_type, std::string_view bytes) {
  struct Kind {
    std::string_view type, ext, magic;
    std::size_t at = 0;
  };
  static constexpr Kind kKinds[] = {
      {"image/png", ".png", "\x89PNG\r\n\x1a\n"}, {"image/jpeg", ".jpg", "\xFF\xD8\xFF"},
      {"image/jpg", ".jpg", "\xFF\xD8\xFF"},      {"image/gif", ".gif", "GIF8"},
      {"image/webp", ".webp", "WEBP", 8},
  };
  for (const Kind& k : kKinds) {
    if (media_type != k.type) continue;
    if (bytes.size() < k.at + k.magic.size() || bytes.substr(k.at, k.magic.size()) != k.magic) return {};
    if (k.type == "image/webp" && !bytes.starts_with("RIFF")) return {};
    return k.ext;
  }
  return {};
}

}  // namespace

core::Result<std::string> UploadDataURLImage(std::string_view data_url, std::size_t max_bytes,
                                             std::string_view doc_id) {
  data_url = core::TrimSpace(data_url);
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos || core::ToLower(data_url.substr(0, 5)) != "data:") {
    return core::Fail("unsupported data url");
  }
  // "data:<media type>[;parameter]*;base64,<payload>"
  const std::string header = core::ToLower(data_url.substr(5, comma - 5));
  if (!header.ends_with(";base64")) return core::Fail("unsupported data url");
  const std::string media_type(core::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
  const std::string_view payload = data_url.substr(comma + 1);
  // Checked before decoding: base64 takes four characters for every three bytes.
  if (payload.size() / 4 > max_bytes / 3 + 1) return core::Fail("data url too large");
  std::string compact;
  compact.reserve(payload.size());
  for (char ch : payload) {
    if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t') compact += ch;
  }
  auto bytes = core::Base64DecodeStrict(compact);
  if (!bytes) return core::Fail("invalid base64");
  if (bytes->size() > max_bytes) return core::Fail("data url too large");
  const std::string_view ext = rasterImageExt(media_type, *bytes);
  if (ext.empty()) return core::Fail("data url is not a supported image");
  return UploadAsset(*bytes, "clip" + std::string(ext), doc_id);
}

AssetManifest LoadManifest() {
  std::lock_guard lock(ManifestMutex());
  return loadManifestLocked();
}

core::Status SaveManifest(const AssetManifest& m) {
  std::lock_guard lock(ManifestMutex());
  return saveManifestLocked(m);
}

core::Status UpdateManifest(const std::function<bool(AssetManifest&)>& change) {
  std::lock_guard lock(ManifestMutex());
  AssetManifest m = loadManifestLocked();
  if (!change(m)) return {};
  return saveManifestLocked(m);
}

core::Status UpdateReadableManifest(const std::function<bool(AssetManifest&)>& change) {
  std::lock_guard lock(ManifestMutex());
  auto m = readManifestLocked();
  if (!m) return core::Fail(m.error());
  if (!change(*m)) return {};
  return saveManifestLocked(*m);
}

ManifestMark MarkManifest() {
  std::lock_guard lock(ManifestMutex());
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(manifestLogPath(), ec);
  return ManifestMark{g_whole_writes, ec ? 0 : size};
}

core::Result<bool> ReplaceManifestSince(const ManifestMark& mark, AssetManifest rebuilt) {
  std::lock_guard lock(ManifestMutex());
  if (g_whole_writes != mark.whole_writes) return false;
  auto log = ReadFileBytes(manifestLogPath());
  if (log) {
    if (log->size() < mark.log_size) return false;  // not the log the mark was taken of
    replayManifestLog(rebuilt, std::string_view(*log).substr(mark.log_size));
  } else if (mark.log_size > 0) {
    return false;
  }
  if (auto st = saveManifestLocked(rebuilt); !st) return core::Fail(st.error());
  return true;
}

core::Status RecordAsset(std::string_view file_name, int64_t size, std::string_view ref) {
  std::lock_guard lock(ManifestMutex());
  return appendManifestChangeLocked(
      core::Json{{"op", "record"}, {"filename", file_name}, {"size", size}, {"ref", ref}});
}

core::Status RemoveAssetRef(std::string_view file_name, std::string_view ref) {
  std::lock_guard lock(ManifestMutex());
  // Rare (an image moving out of the shared assets): read whole, so that a file without
  // an entry writes nothing.
  const AssetManifest m = loadManifestLocked();
  const auto& entries = ManifestEntries(m);
  if (std::none_of(entries.begin(), entries.end(), [&](const AssetEntry& e) { return e.Filename == file_name; })) {
    return {};
  }
  return appendManifestChangeLocked(core::Json{{"op", "remove"}, {"filename", file_name}, {"ref", ref}});
}

void MergeManifestRefs(AssetManifest& m, const std::map<std::string, std::vector<std::string>>& refs) {
  if (refs.empty() || !m.Assets) return;
  for (AssetEntry& e : *m.Assets) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& r : EntryRefs(e)) {
      std::string_view t = core::TrimSpace(r);
      if (!t.empty()) seen.emplace(t);
    }
    if (auto it = refs.find(e.Filename); it != refs.end()) {
      for (const std::string& r : it->second) {
        const std::string t(core::TrimSpace(r));
        if (t.empty() || !seen.insert(t).second) continue;
        if (!e.RefDocs) e.RefDocs.emplace();
        e.RefDocs->push_back(t);
      }
    }
    if (e.RefDocs) std::sort(e.RefDocs->begin(), e.RefDocs->end());
  }
}

core::Status CleanOrphanAssets(const std::vector<std::string>& names, std::vector<std::string>* removed) {
  std::set<std::string, std::less<>> wanted;
  for (const std::string& n : names) {
    std::string_view t = core::TrimSpace(n);
    if (!t.empty()) wanted.emplace(t);
  }
  std::vector<std::string> gone;
  auto st = UpdateManifest([&](AssetManifest& m) {
    std::vector<AssetEntry> entries;
    if (m.Assets) entries = std::move(*m.Assets);
    // Built afresh: a clean that keeps nothing writes null.
    std::optional<std::vector<AssetEntry>> kept;
    for (AssetEntry& e : entries) {
      bool remove = EntryRefs(e).empty() && (wanted.empty() || wanted.contains(e.Filename));
      if (remove) {
        // Only a bare file name of the folder is ever deleted; the manifest's own name
        // never is an asset.
        auto path = core::CheckedJoin(AssetsDir(), {e.Filename});
        if (!path || IsAssetManifestFileName(e.Filename)) {
          remove = false;
        } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
          // Still on disk: the entry stays so that a later clean can try again.
          const int err = errno;
          observability::Warn(core::Context::Background(), "asset", "file.asset.clean", "delete",
                              {{"resourceType", core::Json("asset")}, {"resourceId", core::Json(e.Filename)},
                               {"error", core::Json(core::SystemError("remove asset", err).message)}},
                              "asset file could not be deleted");
          remove = false;
        }
      }
      if (remove) {
        gone.push_back(e.Filename);
      } else {
        if (!kept) kept.emplace();
        kept->push_back(std::move(e));
      }
    }
    m.Assets = std::move(kept);
    return true;
  });
  if (removed) *removed = std::move(gone);
  return st;
}

}  // namespace tarnwick::filesys
