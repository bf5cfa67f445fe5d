/*
 * Gathers the asset file names that documents and JSON files under the data directory mention, and
 * builds the asset manifest from them. Strings are cut down to bare file names, and addAssetRefs
 * files these in one AssetRefMap under the id of the source they came from. The manifest build
 * lists the asset folder first, then fills the map from stored documents, PDF state files and the
 * remaining JSON folders, and joins the two by file name. Sources that cannot be read are skipped,
 * while a failure to list the asset folder fails the whole rebuild.
 */
#include "filesys/assets/asset_refs.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "markdown/html_fragment.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// A string that starts with a tag matches no asset prefix, so the first step yields nothing for it
// and only the scan of its markup can find names. Numbers, booleans and null add nothing. Repeats
// stay in the output; addAssetRefs drops them later.
void collectStrings(const core::Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (std::string name = assetFilenameFromSrc(s); !name.empty()) out.push_back(std::move(name));
    // Markup kept as a string (table cells, HTML blocks) names assets in its attributes.
    for (const std::string& address : markdown::HTMLAddressAttributes(s)) {
      if (std::string name = assetFilenameFromSrc(address); !name.empty()) out.push_back(std::move(name));
    }
  } else if (v.is_object() || v.is_array()) {
    for (const auto& child : v) collectStrings(child, out);
  }
}

// Properties that are missing or not strings are passed over, and child blocks are visited even
// when the parent's Properties is not an object.
void collectBlockRefs(const model::Block& b, std::vector<std::string>& out) {
  if (b.Properties.is_object()) {
    for (const char* key : {"image_src", "audio_src"}) {
      auto it = b.Properties.find(key);
      if (it == b.Properties.end() || !it->is_string()) continue;
      if (std::string name = assetFilenameFromSrc(it->get_ref<const std::string&>()); !name.empty()) {
        out.push_back(std::move(name));
      }
    }
  }
  for (const model::Block& child : b.Children) collectBlockRefs(child, out);
}

core::Result<core::Json> readJSONFile(const fs::path& p) {
  auto text = ReadFileBytes(p);
  if (!text) return core::Fail(text.error());
  return core::ParseJSON(*text);
}

bool hasJSONExtension(const fs::path& p) { return p.extension() == ".json"; }

// Every ".json" file below the folder; a missing folder and unreadable files are passed over.
void collectAssetRefsFromJSONTree(AssetRefMap& refs, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  // An error while walking sets ec and ends the loop; references gathered up to then stay in the
  // map.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, because the loop condition tests ec: one entry whose type cannot be
    // read must not end the walk.
    std::error_code type_ec;
    if (it->is_directory(type_ec) || !hasJSONExtension(it->path())) continue;
    auto j = readJSONFile(it->path());
    if (!j) continue;
    addAssetRefs(refs, assetRefSourceID(it->path()), collectAssetRefsFromValue(*j));
  }
}

void collectAssetRefsFromNoteHistoryFiles(AssetRefMap& refs) {
  std::error_code ec;
  for (fs::directory_iterator it(DataDir() / "notes", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) collectAssetRefsFromJSONTree(refs, it->path() / "history");
  }
}

}  // namespace

// For example, " ./assets/a%20b.png?w=2#x" is trimmed and cut to "assets/a%20b.png", loses its
// prefix and decodes to "a b.png". The cuts come before decoding, so an escaped "%23" or "%3F"
// stays part of the name. An address with a scheme and host matches no prefix and gives an empty
// result.
std::string assetFilenameFromSrc(std::string_view src) {
  std::string_view s = core::TrimSpace(src);
  if (s.starts_with("./")) s.remove_prefix(2);
  s = s.substr(0, s.find('#'));
  s = s.substr(0, s.find('?'));
  bool matched = false;
  for (std::string_view prefix : {std::string_view("/api/assets/"), std::string_view("api/assets/"),
                                  std::string_view("assets/")}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return {};
  std::string decoded;
  // Text that does not decode is taken literally, replacing whatever the attempt left in the
  // buffer.
  if (!core::PercentDecode(s, decoded, false)) decoded = std::string(s);
  // The split follows decoding, so an escaped separator counts too: "assets/a%2Fb.png" gives
  // "b.png". An address ending in a separator gives an empty name, which the collectors drop.
  const auto sep = decoded.find_last_of("/\\");
  return sep == std::string::npos ? decoded : decoded.substr(sep + 1);
}

std::vector<std::string> collectAssetRefs(const model::Block& doc) {
  std::vector<std::string> out;
  collectBlockRefs(doc, out);
  return out;
}

std::vector<std::string> collectAssetRefsFromValue(const core::Json& v) {
  std::vector<std::string> out;
  collectStrings(v, out);
  return out;
}

// Keeps the order of first appearance; the set only answers whether a name was seen.
std::vector<std::string> uniqueAssetRefs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : names) {
    std::string t(core::TrimSpace(n));
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

void addAssetRefs(AssetRefMap& refs, std::string_view source, const std::vector<std::string>& names) {
  const std::string id(core::TrimSpace(source));
  if (id.empty()) return;
  for (const std::string& name : uniqueAssetRefs(names)) {
    auto& list = refs[name];
    // The same source may be added in several calls, as stored documents are, so the id is looked
    // up before it is appended.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
}

// A file "trash/a.json" below the data directory gets the id "trash/a.json". When no relative path
// can be formed, the path as given serves as the id.
std::string assetRefSourceID(const fs::path& file) {
  std::error_code ec;
  fs::path rel = fs::relative(file, DataDir(), ec);
  std::string out = (ec || rel.empty()) ? file.string() : rel.generic_string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<std::string> listStoredDocumentIDs() {
  std::set<std::string> ids;
  auto take = [&](std::string_view raw) {
    std::string id(core::TrimSpace(raw));
    if (!id.empty() && IsSafeDocumentID(id)) ids.insert(std::move(id));
  };
  for (const NotebookRecord& nb : ListNotebookRecords()) {
    // Declared per notebook, so a folder that is missing or fails part way ends only its own
    // listing.
    std::error_code ec;
    for (fs::directory_iterator it(DataDir() / nb.ID, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) || !hasJSONExtension(it->path())) continue;
      take(it->path().stem().string());
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(DataDir() / "notes", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (IsSafeDocumentID(std::string(core::TrimSpace(name))) && PathExists(noteDocumentMetaPath(name))) take(name);
  }
  return {ids.begin(), ids.end()};
}

void collectAssetRefsFromStoredDocuments(AssetRefMap& refs) {
  for (const std::string& id : listStoredDocumentIDs()) {
    // The document as the store returns it: the block store is newer than the
    // whole-document file after block edits, and the file would miss their assets.
    if (auto doc = ReadDocument(id)) {
      addAssetRefs(refs, id, collectAssetRefs(*doc));
      // The second pass reads every string of the document, including markup in text, which the
      // two block properties do not cover. Names found by both passes are recorded once.
      addAssetRefs(refs, id, collectAssetRefsFromValue(core::Json(model::BlockToJSON(*doc))));
      continue;
    }
    // Unreadable as a document: what its file still names is kept rather than lost.
    if (auto j = readJSONFile(GetDocumentPath(id))) addAssetRefs(refs, id, collectAssetRefsFromValue(*j));
  }
}

void collectAssetRefsFromPDFStateFiles(AssetRefMap& refs) {
  std::error_code ec;
  for (fs::directory_iterator it(DataDir() / "pdf", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // A file named just ".json" has exactly these 5 characters and would leave an empty source id;
    // "report.json" becomes "report".
    if (!name.ends_with(".json") || name.size() == 5) continue;
    auto j = readJSONFile(it->path());
    if (!j) continue;
    addAssetRefs(refs, name.substr(0, name.size() - 5), collectAssetRefsFromValue(*j));
  }
}

void collectAssetRefsFromAuxiliaryJSONStores(AssetRefMap& refs) {
  collectAssetRefsFromNoteHistoryFiles(refs);
  for (const char* folder : {"pdfs", "mindmaps", "trash", "storage", "history"}) {
    collectAssetRefsFromJSONTree(refs, DataDir() / folder);
  }
}

}  // namespace tarnwick::filesys

namespace tarnwick::filesys {

namespace {

// The manifest the workspace's files call for: one entry per asset file with its size and
// the sources that refer to it.
core::Result<AssetManifest> buildAssetManifest() {
  std::vector<AssetEntry> files;
  std::error_code ec;
  fs::directory_iterator it(AssetsDir(), ec);
  if (ec) return core::Fail(core::FileError("list assets", AssetsDir(), ec.value()));
  // The iterator is advanced by hand because a failed increment also makes it the end iterator.
  // Without the check right after it, a listing that broke off would pass for a complete one and
  // leave assets out of the manifest.
  for (fs::directory_iterator end; it != end;) {
    std::error_code entry_ec;
    const std::string name = it->path().filename().string();
    if (!it->is_directory(entry_ec) && !IsAssetManifestFileName(name)) {
      // A file whose size cannot be read is passed over.
      if (const auto size = it->file_size(entry_ec); !entry_ec) {
        files.push_back(AssetEntry{name, static_cast<int64_t>(size), std::nullopt});
      }
    }
    it.increment(ec);
    if (ec) return core::Fail(core::FileError("list assets", AssetsDir(), ec.value()));
  }
  AssetRefMap refs;
  collectAssetRefsFromStoredDocuments(refs);
  collectAssetRefsFromPDFStateFiles(refs);
  collectAssetRefsFromAuxiliaryJSONStores(refs);
  AssetManifest m;
  for (AssetEntry& e : files) {
    // Moving the list out is fine since a file name occurs once in a folder, so no later entry
    // needs it. Without sources RefDocs stays unset, and a referenced name that has no file gets
    // no entry.
    if (auto r = refs.find(e.Filename); r != refs.end() && !r->second.empty()) e.RefDocs = std::move(r->second);
    if (!m.Assets) m.Assets.emplace();
    m.Assets->push_back(std::move(e));
  }
  return m;
}

}  // namespace

// Makes at most four walks: three without the lock, then one inside UpdateManifest. A failed build
// or replacement returns at once and is not retried.
core::Status RebuildAssetManifest() {
  // The workspace is read without the manifest lock, so that uploads are not held up for
  // the whole walk; what they recorded meanwhile is applied on top of the result. Should
  // the manifest be written whole during the walk, the walk is made again, and the last
  // time under the lock.
  constexpr int kUnlockedWalks = 3;
  for (int walk = 0; walk < kUnlockedWalks; ++walk) {
    // The mark must be taken before the walk starts, or changes recorded during the walk could not
    // be told from those already there.
    const ManifestMark mark = MarkManifest();
    auto built = buildAssetManifest();
    if (!built) return core::Fail(built.error());
    auto replaced = ReplaceManifestSince(mark, std::move(*built));
    if (!replaced) return core::Fail(replaced.error());
    if (*replaced) return {};
  }
  // The callback can only answer true or false, so the reason for a failed build travels out
  // through this variable. It is checked before the status, so that the caller gets that reason
  // whatever UpdateManifest returned.
  std::optional<core::Error> list_error;
  auto st = UpdateManifest([&](AssetManifest& m) {
    auto built = buildAssetManifest();
    if (!built) {
      list_error = built.error();
      return false;
    }
    m = std::move(*built);
    return true;
  });
  if (list_error) return core::Fail(*list_error);
  return st;
}

}  // namespace tarnwick::filesys
