/*
 * Answers requests for one whole block and for previews of one or many. The whole block comes from
 * readBlockByID, while previews go through entriesOf, which reads the document files only when the
 * index gives no answer. For previews an unknown id is no error: it comes back marked as missing,
 * with a null preview.
 */
#include "api/index/blocks.h"

#include <set>

#include "api/index/block_lookup.h"
#include "core/unicode.h"

namespace tarnwick::api {

namespace {

// Counts distinct, non-blank ids. Those past the limit are dropped without an error and get no key
// in the reply.
constexpr size_t kMaxPreviewIDs = 200;

// A null entry stands for an id that wasn't found. with_ok is for the single preview, where this
// value is the whole reply.
core::OrderedJson previewValue(const blockLookupEntry* e, bool with_ok = false) {
  core::OrderedJson v = core::OrderedJson::object();
  if (with_ok) v["ok"] = true;
  v["missing"] = e == nullptr;
  v["preview"] = e ? blockPreviewFromEntry(*e) : core::OrderedJson(nullptr);
  return v;
}

// The entries of these ids: from the index when it answers, else from the document files.
std::vector<blockLookupEntry> entriesOf(std::span<const std::string> ids) {
  // An empty list is an answer too, namely that none of the ids exist, and doesn't lead to the
  // files.
  if (auto found = lookupIndexedBlockEntries(ids)) return std::move(*found);
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<blockLookupEntry> out;
  for (auto& e : collectBlockLookupEntriesFromFiles()) {
    if (wanted.contains(e.ID)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void handleGetBlockByID(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  if (id.empty()) {
    c.JSON(400, http::ErrorBody("block id is required"));
    return;
  }
  auto block = readBlockByID(id);
  if (!block) {
    c.JSON(404, http::ErrorBody("block not found"));
    return;
  }
  c.JSON(200, core::Json{{"ok", true}, {"block", std::move(*block)}});
}

void handleBlockPreview(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  if (id.empty()) {
    c.JSON(400, http::ErrorBody("block id is required"));
    return;
  }
  const std::vector<std::string> ids{id};
  const auto entries = entriesOf(ids);
  const blockLookupEntry* found = nullptr;
  for (const auto& e : entries) {
    if (e.ID == id) {
      found = &e;
      break;
    }
  }
  c.JSON(200, previewValue(found, true));
}

void handleBlockPreviews(http::Context& c) {
  auto body = c.BindJSONObject();
  const core::Json* ids = nullptr;
  if (body) {
    auto it = body->find("ids");
    // A null list is accepted and treated as empty; an absent key or another type leaves ids null
    // and ends in a 400.
    if (it != body->end() && (it->is_array() || it->is_null())) ids = &*it;
  }
  bool valid = ids != nullptr;
  if (ids && ids->is_array()) {
    // One value that isn't a string refuses the whole request. The get_ref below depends on this.
    for (const core::Json& v : *ids) valid = valid && v.is_string();
  }
  if (!valid) {
    c.JSON(400, http::ErrorBody("invalid request"));
    return;
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  if (ids->is_array()) {
    for (const core::Json& v : *ids) {
      if (kept.size() == kMaxPreviewIDs) break;
      std::string id(core::TrimSpace(v.get_ref<const std::string&>()));
      if (!id.empty() && seen.insert(id).second) kept.push_back(std::move(id));
    }
  }
  core::OrderedJson previews = core::OrderedJson::object();
  // Each id starts as missing and is overwritten if an entry turns up, so the keys keep the
  // request's order although the entries come in none.
  for (const std::string& id : kept) previews[id] = previewValue(nullptr);
  if (!kept.empty()) {
    for (const auto& e : entriesOf(kept)) previews[e.ID] = previewValue(&e);
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["previews"] = std::move(previews);
  c.JSON(200, out);
}

}  // namespace tarnwick::api
