/*
 * Builds the item that trash replies show and turns it into JSON. An index item already carries
 * all the fields and is copied across. A whole entry gives the common fields directly, and its
 * decoded snapshot payload adds those of its kind.
 */
#include "trash/list_item.h"

#include "core/unicode.h"
#include "trash/store.h"

namespace tarnwick::trash {

namespace {

// Gives a shared JSON null for a missing key, so lookups can be nested without pointer checks. The
// reference otherwise points into j, which must outlive it.
const core::Json& member(const core::Json& j, std::string_view key) {
  static const core::Json none;
  const core::Json* v = findKeyFold(j, key);
  return v != nullptr ? *v : none;
}

std::string trimmed(const std::string& s) { return std::string(core::TrimSpace(s)); }

void takeTimes(trashListItem& item, const core::Json& record) {
  item.CreatedAt = textFold(record, "createdAt");
  item.UpdatedAt = textFold(record, "updatedAt");
}

}  // namespace

core::OrderedJson ToJSON(const trashListItem& item) {
  core::OrderedJson j = core::OrderedJson::object();
  // Keys passed with false are written even when empty, so a reply always has them; the others are
  // left out. The order of the calls is the order of the keys.
  auto put = [&](const char* key, const std::string& v, bool omit_empty) {
    if (!omit_empty || !v.empty()) j[key] = v;
  };
  put("id", item.ID, false);
  put("kind", item.Kind, false);
  put("subtype", item.Subtype, true);
  put("title", item.Title, false);
  put("description", item.Description, true);
  put("sourceId", item.SourceID, true);
  put("groupId", item.GroupID, true);
  put("groupTitle", item.GroupTitle, true);
  put("deletedAt", item.DeletedAt, false);
  put("createdAt", item.CreatedAt, true);
  put("updatedAt", item.UpdatedAt, true);
  return j;
}

trashListItem trashItemFromIndex(const TrashIndexItem& i) {
  // Filled by position: the order must match the fields of trashListItem. All are strings, so a
  // swapped pair would still compile.
  return {i.ID,      i.Kind,       i.Subtype,   i.Title,     i.Description, i.SourceID,
          i.GroupID, i.GroupTitle, i.DeletedAt, i.CreatedAt, i.UpdatedAt};
}

trashListItem trashItemFromEntry(const TrashEntry& e) {
  trashListItem item;
  item.ID = e.ID;
  item.Kind = e.Kind;
  item.Title = e.Title;
  item.Description = e.Description;
  item.SourceID = e.SourceID;
  item.DeletedAt = e.DeletedAt;
  core::Json p;
  // A payload that cannot be decoded or is no object still gives an item with the common fields,
  // as does a kind not named below.
  if (!DecodeTrashSnapshot(e, p) || !p.is_object()) return item;
  if (e.Kind == "tag") {
    item.Subtype = textFold(member(p, "tag"), "style");
  } else if (e.Kind == "note") {
    item.Subtype = trimmed(textFold(p, "notebookId"));
  } else if (e.Kind == "folder") {
    const core::Json& folder = member(p, "folder");
    item.Subtype = textFold(folder, "kind");
    takeTimes(item, folder);
  } else if (e.Kind == "mindmap") {
    item.Subtype = "mindmap";
    takeTimes(item, member(p, "mindmap"));
  } else if (e.Kind == "resource") {
    const core::Json& resource = member(p, "resource");
    item.Subtype = textFold(resource, "kind");
    takeTimes(item, resource);
  } else if (e.Kind == "cardDeck") {
    const core::Json& store = member(p, "store");
    const core::Json& deck = member(store, "deck");
    item.Subtype = textFold(deck, "sourceType");
    takeTimes(item, deck);
    // The entry's own description wins. Otherwise the cards are counted: three give "3 张卡片", and a
    // missing or non-array list counts as 0.
    if (item.Description.empty()) {
      const core::Json& cards = member(store, "cards");
      item.Description = std::to_string(cards.is_array() ? cards.size() : 0) + " 张卡片";
    }
  } else if (e.Kind == "mindmapCard") {
    item.Subtype = "noteMindmapCard";
    takeTimes(item, member(p, "node"));
    item.GroupID = trimmed(textFold(p, "mindmapId"));
    item.GroupTitle = trimmed(textFold(p, "mindmapName"));
    // Set before the description, which uses it: with no map name and no description the latter
    // becomes "来自：未命名思维导图".
    if (item.GroupTitle.empty()) item.GroupTitle = "未命名思维导图";
    if (item.Description.empty()) item.Description = "来自：" + item.GroupTitle;
  }
  return item;
}

}  // namespace tarnwick::trash
