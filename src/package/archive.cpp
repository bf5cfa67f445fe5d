/*
 * Writes a workspace package as a zip and reads one back into workspacePackageData. Writing puts
 * the manifest and the JSON entries first, then the asset files and, on request, the resource
 * files; the first failure ends it. Reading checks entry names and sizes, then the manifest,
 * before it decodes the other records. Files in the archive are not unpacked here: the reader just
 * notes their entry names in the data, which is validated as a whole at the end.
 */
#include <algorithm>
#include <set>
#include <string>

#include "filesys/data_dir.h"
#include "filesys/resource_files.h"
#include "package/workspace_package.h"

namespace tarnwick::package {

namespace {

// A list data file, indented as the writer indents a list, built record by record so that
// the whole list never exists as one JSON value beside the records.
template <class T, class F>
core::Result<std::string> encodeList(const std::vector<T>& items, F encode) {
  // Without this case an empty list would come out as two brackets with a line break between them.
  if (items.empty()) return std::string("[]");
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = core::TryEncodeJSONIndent(encode(items[i]));
    if (!text) return core::Fail(text.error());
    // The first record follows the bracket and later ones follow a comma, so records A and B give
    // "[", "  A,", "  B" and "]" on lines of their own.
    out += i == 0 ? "\n  " : ",\n  ";
    // One level deeper: strings hold no raw line breaks, so every break starts a line.
    for (char c : *text) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += "\n]";
  return out;
}

template <class T, class F>
core::Status addList(ZipWriter& zip, std::string_view name, const std::vector<T>& items, F encode) {
  auto text = encodeList(items, encode);
  if (!text) return core::Fail(text.error());
  return addZipJSONText(zip, name, *text);
}

core::Status invalid(std::string text) { return core::Fail(std::move(text), std::string(core::kInvalid)); }

// `out` is assigned after both the parse and the decode have succeeded, so a failure leaves the
// caller's value as it was.
template <class T, class F>
core::Status readData(const ZipReader& zip, std::string_view name, T& out, F decode) {
  auto json = readZipJSON(zip, name);
  if (!json) return core::Fail(json.error());
  auto got = decode(*json);
  if (!got) return core::Fail(got.error());
  out = std::move(*got);
  return {};
}

}  // namespace

// The folder name must be followed by a slash: for a folder "x", "x/a" matches while "xy/a" and
// plain "x" do not. The size test comes first because it keeps the index that follows in range.
bool isAssetEntry(std::string_view name) {
  for (std::string_view folder : kAssetFolders) {
    if (name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/') return true;
  }
  return false;
}

core::Status writeWorkspacePackageZip(int fd, bool include_pdf, const workspacePackageData& data) {
  const auto root = filesys::DataDir();
  // Asset names are paths relative to the data directory, as collectWorkspacePackageAssetPaths
  // lists them. A resource file is found by its kind and file name, so the entry name passed as
  // second argument is ignored.
  const workspacePackageFileSources sources{
      .Asset = [&](std::string_view asset) { return root / asset; },
      .Resource =
          [](const workspacePackageResourceData& r, std::string_view) {
            return filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName);
          },
  };
  return writeWorkspacePackageZip(fd, include_pdf, data, sources);
}

core::Status writeWorkspacePackageZip(int fd, bool include_pdf, const workspacePackageData& data,
                                      const workspacePackageFileSources& sources) {
  auto zip = ZipWriter::Open(fd);
  if (!zip) return core::Fail(zip.error());
  ZipWriter& z = **zip;
  // The record holds a pointer to `r`, so a large document is not copied into it; `r` must outlive
  // the call, which it does as an element or field of `data`.
  const auto recordJSON = [](const auto& r) { return ToJSON(workspacePackageRecord(&r)); };
  if (auto st = addZipJSON(z, kManifestEntry, ToJSON(data.Manifest)); !st) return st;
  if (auto st = addList(z, kDocumentsEntry, data.Documents, recordJSON); !st) return st;
  if (auto st = addList(z, kNotebooksEntry, data.Notebooks, recordJSON); !st) return st;
  if (auto st = addList(z, kTagsEntry, data.Tags, recordJSON); !st) return st;
  if (auto st = addZipJSON(z, kSettingsEntry, recordJSON(data.Settings)); !st) return st;
  if (auto st = addZipJSON(z, kDatabasesEntry, recordJSON(data.Databases)); !st) return st;
  if (auto st = addZipJSON(z, kCalendarEntry, recordJSON(data.Calendar)); !st) return st;
  if (auto st = addList(z, kCardDecksEntry, data.CardDeckStores, recordJSON); !st) return st;
  if (auto st = addList(z, kResourcesEntry, data.Resources, recordJSON); !st) return st;
  for (const std::string& asset : data.Assets) {
    const std::filesystem::path source = sources.Asset(asset);
    // An empty path is how a source says it has no file for this name; the entry is left out and
    // writing goes on.
    if (source.empty()) continue;
    if (auto st = addZipFile(z, asset, source); !st) return st;
  }
  if (include_pdf) {
    for (const auto& r : data.Resources) {
      auto it = data.ResourceFiles.find(r.Resource.ID);
      // ResourceFiles maps a resource ID to its entry name. A resource without a mapping has no
      // file to pack, though its record is already in the resources list.
      if (it == data.ResourceFiles.end() || it->second.empty()) continue;
      const std::filesystem::path source = sources.Resource(r, it->second);
      if (source.empty()) continue;
      if (auto st = addZipFile(z, it->second, source); !st) return st;
    }
  }
  // The result of Finish is the result of the whole write, so a failure at this last step reaches
  // the caller too.
  return z.Finish();
}

core::Result<workspacePackageData> readWorkspacePackageZip(const ZipReader& zip) {
  std::set<std::string> names;
  for (const ZipEntryInfo& e : zip.entries()) {
    // This loop runs over all entries before any content is read, so one bad name rejects the
    // package early.
    if (!safeZipName(e.name)) return core::Fail(invalid("unsafe zip path: " + e.name).error());
    // The size limit spares entries under the resource files prefix, because those hold whole
    // files and are not loaded as JSON here.
    if (e.size > kMaxZipEntryBytes && !e.name.starts_with(kResourceFilesPrefix)) {
      return core::Fail(invalid("zip entry too large: " + e.name).error());
    }
    // Two entries of one name would let two readers see two different packages.
    std::string key = e.name;
    // Both kinds of slash count as one, so "a\b" and "a/b" are duplicates of each other.
    std::replace(key.begin(), key.end(), '\\', '/');
    // The message uses `e.name` because `key` has been moved from by then.
    if (!names.insert(std::move(key)).second) return core::Fail(invalid("duplicate zip entry: " + e.name).error());
  }

  workspacePackageData data;
  if (auto st = readData(zip, kManifestEntry, data.Manifest, ManifestFromJSON); !st) return core::Fail(st.error());
  // Checked before the other entries are decoded, so that a package of another format or version
  // gets this error and not a decoding error from some list.
  if (data.Manifest.Format != kPackageFormat || data.Manifest.Version != kPackageVersion) {
    return core::Fail(invalid("unsupported workspace package").error());
  }
  const auto settings = [](const core::Json& j) { return filesys::WorkspaceSettingsFromJSON(j); };
  const auto databases = [](const core::Json& j) { return database::StoreFromJSON(j); };
  if (auto st = readData(zip, kDocumentsEntry, data.Documents, DocumentsFromJSON); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kNotebooksEntry, data.Notebooks, NotebooksFromJSON); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kTagsEntry, data.Tags, TagsFromJSON); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kSettingsEntry, data.Settings, settings); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kDatabasesEntry, data.Databases, databases); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kCalendarEntry, data.Calendar, CalendarDataFromJSON); !st) return core::Fail(st.error());
  if (auto st = readData(zip, kCardDecksEntry, data.CardDeckStores, CardDeckStoresFromJSON); !st) {
    return core::Fail(st.error());
  }
  if (auto st = readData(zip, kResourcesEntry, data.Resources, ResourcesFromJSON); !st) return core::Fail(st.error());

  for (const auto& r : data.Resources) {
    // The entry name is derived from the record by the same function the collecting side uses. The
    // map is filled from what the archive holds, so a resource without an entry gets no mapping.
    const std::string name = resourceFileEntryName(r.Resource);
    if (zipEntry(zip.entries(), name) != nullptr) data.ResourceFiles[r.Resource.ID] = name;
  }
  for (const ZipEntryInfo& e : zip.entries()) {
    if (isAssetEntry(e.name)) data.Assets.push_back(e.name);
  }
  // Validation comes last because it is given the file map and the asset list along with the
  // records.
  if (auto st = validateWorkspacePackageData(data); !st) return core::Fail(st.error());
  return data;
}

}  // namespace tarnwick::package
