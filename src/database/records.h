// The database definitions as "storage/databases.json" holds them: a database with its
// source, fields and views. Records are plain values with explicit JSON conversion: keys
// in declared order, optional members left out when empty (empty text or list, false,
// zero, null). Reading is strict about types (a damaged file is refused, not half read)
// and matches keys without regard to letter case, an exact key first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::database {

struct databaseFieldOption {
  std::string ID;
  std::string Name;
  std::string Color;
  std::string Group;  // status options: "todo", "active" or "done"
};

struct databaseFieldConfig {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Origin;   // "user", "system", "computed" or "relation"
  std::string Storage;  // "document", "pdfState", "cardState", "mindmapState", "indexOnly", "virtual"
  std::string Icon;
  std::string ReadPath;
  std::vector<std::string> FallbackPaths;
  std::string WritebackPath;
  bool Writable = false;
  bool Readonly = false;
  std::string ReadonlyReason;
  bool Hidden = false;
  bool Pinned = false;
  bool Wrap = false;
  int64_t Width = 0;
  bool Sortable = false;
  bool Searchable = false;
  bool Groupable = false;
  core::Json Default;  // null: none
  std::vector<databaseFieldOption> Options;
  std::string DateFormat;
  std::string TimeFormat;
  std::string Notification;
  std::string NumberFormat;
  std::string DecimalPlaces;
  std::string NumberDisplay;
  std::string Formula;
  std::string RelationDatabaseID;
  std::string RelationFieldID;
  std::string RollupRelationID;
  std::string RollupFieldID;
  std::string RollupFunction;
  core::Json Relation;  // an object, or null
  core::Json Rollup;    // an object, or null
  std::string Group;
};

struct databaseViewFilter {
  std::string Field;
  std::string Operator;
  std::string Join;
  core::Json Value;  // null: none
};

struct databaseViewSort {
  std::string Field;
  std::string Direction;
};

struct databaseViewConfig {
  std::string ID;
  std::string Name;
  std::string Type;  // "table", "board", "gallery" or "list"
  bool Locked = false;
  bool Default = false;
  // Absent (or null) is told apart from an empty list: only an absent order is filled in.
  std::optional<std::vector<std::string>> FieldOrder;
  std::vector<std::string> HiddenFields;
  std::vector<std::string> FrozenFields;
  std::vector<std::string> WrappedFields;
  std::vector<databaseViewFilter> Filters;
  std::vector<databaseViewSort> Sorts;
  std::map<std::string, std::string> Calculations;
  std::string GroupBy;
  std::vector<std::string> GroupOrder;
  std::vector<std::string> ManualOrder;
  std::string Search;
  std::string GalleryCoverField;
  bool FilterBarCollapsed = false;
  std::string UpdatedAt;
};

struct databaseSourceConfig {
  // Absent (or null) is told apart from an empty list, so that an update can keep the
  // stored lists when it sends none.
  std::optional<std::vector<std::string>> NotebookIDs;
  std::optional<std::vector<std::string>> EntityTypes;
};

struct databaseConfig {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Description;
  databaseSourceConfig Source;
  std::vector<databaseFieldConfig> Fields;
  std::vector<std::string> DeletedFields;
  std::vector<std::string> DeletedViews;
  std::vector<databaseViewConfig> Views;
  std::string DefaultViewID;
  std::string UpdatedAt;
};

struct databaseStore {
  int64_t SchemaVersion = 0;
  std::vector<databaseConfig> Databases;
};

core::OrderedJson ToJSON(const databaseFieldOption& o);
core::OrderedJson ToJSON(const databaseFieldConfig& f);
core::OrderedJson ToJSON(const databaseViewFilter& f);
core::OrderedJson ToJSON(const databaseViewSort& s);
core::OrderedJson ToJSON(const databaseViewConfig& v);
core::OrderedJson ToJSON(const databaseSourceConfig& s);
core::OrderedJson ToJSON(const databaseConfig& d);
core::OrderedJson ToJSON(const databaseStore& s);

core::Result<databaseFieldConfig> FieldFromJSON(const core::Json& j);
core::Result<databaseViewConfig> ViewFromJSON(const core::Json& j);
core::Result<databaseConfig> DatabaseFromJSON(const core::Json& j);
core::Result<databaseStore> StoreFromJSON(const core::Json& j);

}  // namespace tarnwick::database
