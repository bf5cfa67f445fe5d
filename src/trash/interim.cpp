// The trash of earlier versions kept an index "entries.json" (a list of entries without
// snapshots) beside entry files whose "snapshot" was the bare payload, tags as the bare
// tag record, resource originals as "files/<entry id>-<file name>" and folders' child
// lists under "folderIds". The first start of this version carries all of it into the
// store's format; the old index is kept as "entries.json.migrated".
#include <filesystem>

#include "core/unicode.h"
#include "filesys/file_util.h"
#include "trash/files.h"
#include "trash/paths.h"
#include "trash/store.h"
#include "trash/store_internal.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;
using core::OrderedJson;

namespace {

fs::path interimIndexPath() { return TrashDir() / "entries.json"; }

// An entry file this version has written already (a start that stopped part-way).
bool isEnvelope(const OrderedJson& snapshot) {
  return snapshot.is_object() && findKeyFold(snapshot, "payload") != nullptr &&
         findKeyFold(snapshot, "snapshotVersion") != nullptr;
}

// The payload in the current form of its kind.
core::Status currentPayload(const TrashEntry& e, OrderedJson& payload) {
  if (!payload.is_object()) return {};
  if (e.Kind == "tag" && findKeyFold(payload, "tag") == nullptr) {
    payload = OrderedJson{{"tag", std::move(payload)}};
    return {};
  }
  if (e.Kind == "folder") {
    if (auto it = payload.find("folderIds"); it != payload.end()) {
      OrderedJson ids = std::move(*it);
      payload.erase(it);
      if (ids.is_array() && !ids.empty()) payload["childFolderIds"] = std::move(ids);
    }
    if (auto it = payload.find("resourceIds"); it != payload.end() && it->is_array() && it->empty()) {
      payload.erase(it);
    }
    payload.erase("mode");
    return {};
  }
  if (e.Kind == "resource") {
    auto moved = payload.find("fileMoved");
    if (moved == payload.end()) return {};
    const bool had_file = moved->is_boolean() && moved->get<bool>();
    payload.erase(moved);
    const OrderedJson* resource = findKeyFold(payload, "resource");
    if (!had_file || resource == nullptr || !resource->is_object()) return {};
    const OrderedJson* file_name = findKeyFold(*resource, "fileName");
    if (file_name == nullptr || !file_name->is_string()) return {};
    const std::string base = fs::path(file_name->get<std::string>()).filename().string();
    const fs::path old_path = TrashResourceDir() / (e.ID + "-" + base);
    if (!filesys::PathExists(old_path)) return {};  // already gone before this version
    auto name = SaveTrashResourceFile(old_path.string(), e.ID, base);
    if (!name) return core::Fail(name.error());
    payload["trashFileName"] = *name;
  }
  return {};
}

core::Result<TrashEntry> carryEntryLocked(const TrashEntry& listed) {
  TrashEntry e = listed;
  OrderedJson snapshot = nullptr;
  if (auto bytes = filesys::ReadFileBytes(TrashEntryPath(listed.ID))) {
    auto parsed = core::ParseOrderedJSON(*bytes);
    if (!parsed) return core::Fail(parsed.error());
    auto stored = TrashEntryFromJSON(*parsed);
    if (!stored) return core::Fail(stored.error());
    e = std::move(*stored);
    if (const OrderedJson* s = findKeyFold(*parsed, "snapshot")) snapshot = *s;
  } else if (!bytes.error().Has(core::kNotExist)) {
    return core::Fail(bytes.error());
  }
  if (e.ID.empty()) e.ID = listed.ID;
  if (!isEnvelope(snapshot)) {
    if (snapshot.is_null()) snapshot = OrderedJson::object();
    if (auto st = currentPayload(e, snapshot); !st) return core::Fail(st.error());
    e.Snapshot = core::EncodeJSON(snapshot);
  }
  for (std::string* s : {&e.ID, &e.Kind, &e.Title, &e.SourceID, &e.SearchText}) {
    *s = std::string(core::TrimSpace(*s));
  }
  e.Snapshot = wrapTrashSnapshot(e);
  if (auto st = saveTrashEntryLocked(e); !st) return core::Fail(st.error());
  return e;
}

}  // namespace

core::Result<std::vector<TrashIndexItem>> carryInterimTrashLocked() {
  std::vector<TrashIndexItem> items;
  auto bytes = filesys::ReadFileBytes(interimIndexPath());
  if (!bytes) {
    if (bytes.error().Has(core::kNotExist)) return items;
    return core::Fail(bytes.error());
  }
  auto parsed = core::ParseOrderedJSON(*bytes);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_array()) return items;
  for (const OrderedJson& j : *parsed) {
    auto listed = TrashEntryFromJSON(j);
    if (!listed || core::TrimSpace(listed->ID).empty()) continue;
    auto e = carryEntryLocked(*listed);
    if (!e) return core::Fail(e.error());
    items.push_back(trashIndexItemFromEntry(*e));
  }
  return items;
}

void retireInterimTrashIndexLocked() {
  std::error_code ec;
  if (fs::exists(interimIndexPath(), ec)) fs::rename(interimIndexPath(), TrashDir() / "entries.json.migrated", ec);
}

}  // namespace tarnwick::trash
