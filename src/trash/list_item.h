// The item every trash reply shows for an entry: from an index item (the list) or from a
// whole entry, whose payload fills the fields of its kind (the detail).
#pragma once

#include <string>

#include "core/json.h"
#include "trash/records.h"

namespace tarnwick::trash {

struct trashListItem {
  std::string ID, Kind, Subtype, Title, Description, SourceID, GroupID, GroupTitle, DeletedAt, CreatedAt, UpdatedAt;
};

core::OrderedJson ToJSON(const trashListItem& item);
trashListItem trashItemFromIndex(const TrashIndexItem& item);
trashListItem trashItemFromEntry(const TrashEntry& e);

}  // namespace tarnwick::trash
