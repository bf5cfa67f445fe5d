/*
 * Brings field and view settings into a canonical form: blank or unknown values become known ones,
 * and flags that follow from a field's id, type, origin or storage are set. Field normalisation
 * works in place and in a fixed order, since origin is derived from type, storage from origin, and
 * later steps may replace the type by id. The presentation step sets a group and visibility and
 * then runs the same normalisation. Views are normalised against a list of fields, from which a
 * board takes its grouping field. Nothing is remembered between calls; the tables are constants.
 */
#include "database/field_model.h"

#include <algorithm>
#include <array>

#include "core/time_format.h"
#include "core/unicode.h"
#include "database/values.h"

namespace tarnwick::database {

namespace {

// The comparison is exact and case-sensitive, so callers lower or trim the text first where
// spelling may vary.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Names in this table must be lower case, because normalizeDatabaseFieldType lowers its input
// before comparing.
struct fieldType {
  std::string_view name;
  int64_t width;
};
// The canonical types with their default widths.
constexpr std::array<fieldType, 22> kFieldTypes{{
    {"text", 150},         {"title", 280},        {"number", 112},          {"select", 132},
    {"multi_select", 180}, {"status", 128},       {"date", 156},            {"person", 140},
    {"files", 160},        {"checkbox", 104},     {"url", 180},             {"email", 180},
    {"phone", 180},        {"formula", 180},      {"relation", 180},        {"rollup", 180},
    {"created_time", 156}, {"created_by", 140},   {"last_edited_time", 156}, {"path", 260},
    {"tags", 180},         {"cover", 160},
}};

struct typeAlias {
  std::string_view alias;
  std::string_view type;
};
// Aliases must be lower case and lead to a name in kFieldTypes. The array size has to follow the
// rows: an extra row does not compile, and a size too large leaves an empty alias that a blank
// type would match.
constexpr std::array<typeAlias, 12> kTypeAliases{{
    {"multi select", "multi_select"},
    {"multi-select", "multi_select"},
    {"file", "files"},
    {"media", "files"},
    {"file_media", "files"},
    {"files_media", "files"},
    {"files-and-media", "files"},
    {"bool", "checkbox"},
    {"boolean", "checkbox"},
    {"mail", "email"},
    {"telephone", "phone"},
    {"created-by", "created_by"},
}};

// Sets both flags together so that they agree. Nothing in the normalisation turns them back, so
// once any rule calls this the field stays read-only.
void readOnly(databaseFieldConfig& f) {
  f.Writable = false;
  f.Readonly = true;
}
void searchableGroupable(databaseFieldConfig& f) {
  f.Searchable = true;
  f.Groupable = true;
}
// Fills only blank settings, so formats already chosen survive repeated normalisation.
void dateSettings(databaseFieldConfig& f) {
  if (blank(f.DateFormat)) f.DateFormat = "完整日期";
  if (blank(f.TimeFormat)) f.TimeFormat = "12 小时";
  if (blank(f.Notification)) f.Notification = "无";
}
// Replaces a name only when it is one of the listed former labels; a name the user chose is left
// alone.
void renameFrom(databaseFieldConfig& f, std::initializer_list<std::string_view> old_names, const char* name) {
  if (oneOf(f.Name, old_names)) f.Name = name;
}

}  // namespace

// Canonical names are tried before aliases: "Multi-Select" is lowered, misses the first table and
// becomes "multi_select" through the second. Blank and unknown types become "text".
std::string normalizeDatabaseFieldType(std::string_view type) {
  const std::string t = core::TrimLower(type);
  for (const fieldType& ft : kFieldTypes) {
    if (t == ft.name) return t;
  }
  for (const typeAlias& a : kTypeAliases) {
    if (t == a.alias) return std::string(a.type);
  }
  return "text";
}

// Expects a type that is already normalised; an alias such as "bool" would get the fallback of 150
// rather than the checkbox width.
int64_t defaultDatabaseFieldWidth(std::string_view type) {
  for (const fieldType& ft : kFieldTypes) {
    if (type == ft.name) return ft.width;
  }
  return 150;
}

std::string normalizeDatabaseFieldOrigin(std::string_view origin, std::string_view id, std::string_view type) {
  const std::string o = core::TrimLower(origin);
  // A recognised origin wins over everything derived below. Otherwise the order of the checks
  // decides: the id "backlinks" gives "relation" whatever its type, and a field "hascards" of type
  // "relation" is a relation, not computed.
  if (oneOf(o, {"user", "system", "computed", "relation"})) return o;
  if (oneOf(id, {"id", "path", "size", "folder", "created", "updated", "notebook", "fileName", "filename", "filetype"})) {
    return "system";
  }
  if (oneOf(id, {"cardrefs", "backlinks", "blockrefs", "notelinks"})) return "relation";
  if (type == "relation") return "relation";
  if (oneOf(id, {"hascards", "hascover", "hastasks", "cardtags", "mindmaps", "hasimages", "taskcount", "cardcount",
                 "hasmindmap", "imagecount", "hascardrefs", "mindmapcards", "mindmapcount", "hasbacklinks",
                 "hasblockrefs", "backlinkcount", "blockrefcount"})) {
    return "computed";
  }
  if (type == "formula" || type == "rollup") return "computed";
  return "user";
}

std::string normalizeDatabaseFieldStorage(std::string_view storage, std::string_view origin, std::string_view id) {
  const std::string_view s = core::TrimSpace(storage);
  // The text is trimmed but not lowered, so "pdfstate" is not recognised and the storage is
  // derived from origin and id instead.
  if (oneOf(s, {"document", "pdfState", "cardState", "mindmapState", "indexOnly", "virtual"})) return std::string(s);
  if (origin == "computed") return "indexOnly";
  if (origin == "relation") return "virtual";
  if (id == "excerpt") return "virtual";
  return "document";
}

std::string defaultStatusGroupForName(std::string_view name) {
  const std::string n = core::TrimLower(name);
  auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
  if (has("进行") || has("doing") || has("progress")) return "active";
  if (has("完成") || has("done") || has("finish")) return "done";
  return "todo";
}

void normalizeDatabaseField(databaseFieldConfig& f) {
  f.ID = sanitizeDatabaseID(f.ID, "field");
  if (f.Name.empty()) f.Name = f.ID;
  // These three lines depend on each other: the origin is worked out from the normalised type, and
  // the storage from the normalised origin.
  f.Type = normalizeDatabaseFieldType(f.Type);
  f.Origin = normalizeDatabaseFieldOrigin(f.Origin, f.ID, f.Type);
  f.Storage = normalizeDatabaseFieldStorage(f.Storage, f.Origin, f.ID);
  // These ids and types are read-only even when the field states its origin as "user", which the
  // origin rule further down would not catch.
  if (f.Type == "path" || f.Type == "last_edited_time" ||
      oneOf(f.ID, {"created", "updated", "excerpt", "folder", "filetype", "cardtags", "mindmaps", "hascards",
                   "hascover", "hastasks", "hasimages", "hasmindmap", "hascardrefs", "hasbacklinks", "hasblockrefs",
                   "notelinks", "backlinks", "taskcount", "cardcount", "imagecount", "mindmapcards", "mindmapcount",
                   "backlinkcount", "blockrefcount"})) {
    readOnly(f);
  }
  if (oneOf(f.Origin, {"system", "computed", "relation"}) || f.Storage == "indexOnly" || f.Storage == "virtual") {
    readOnly(f);
  }
  if (f.Type == "status") {
    searchableGroupable(f);
    // The built-in options are used only for an empty list. Blank groups are then filled from the
    // option names, so custom options get a group as well.
    if (f.Options.empty()) {
      f.Options = {{"inbox", "未整理", "gray", "todo"},
                   {"active", "进行中", "blue", "active"},
                   {"done", "完成", "green", "done"},
                   {"paused", "搁置", "yellow", "todo"}};
    }
    for (databaseFieldOption& o : f.Options) {
      if (blank(o.Group)) o.Group = defaultStatusGroupForName(o.Name);
    }
    // The default is the name of the first built-in option, not its id, and an existing default is
    // kept.
    if (f.Default.is_null()) f.Default = "未整理";
  }
  // From here on some ids force their type, overriding what the field asked for: a field "tags"
  // given as "text" becomes "tags". The flag rules that follow test the forced type.
  if (f.ID == "tags") {
    f.Type = "tags";
    searchableGroupable(f);
  }
  if (f.ID == "title") {
    f.Type = "title";
    f.Searchable = true;
  }
  if (oneOf(f.Type, {"select", "multi_select", "person", "created_by", "relation", "tags"})) searchableGroupable(f);
  if (oneOf(f.Type, {"number", "url", "email", "phone", "files"})) f.Searchable = true;
  if (f.Type == "number" && blank(f.NumberFormat)) f.NumberFormat = "数字";
  if (oneOf(f.Type, {"date", "created_time", "last_edited_time"})) {
    f.Searchable = true;
    dateSettings(f);
  }
  if (f.Type == "checkbox") f.Groupable = true;
  if (oneOf(f.Type, {"formula", "rollup", "created_time", "last_edited_time", "created_by"})) readOnly(f);
  if (f.ID == "filetype" || f.ID == "folder") searchableGroupable(f);
  if (oneOf(f.ID, {"hasmindmap", "hasbacklinks", "hastasks", "hasblockrefs", "hascardrefs", "hascards", "hasimages",
                   "hascover"})) {
    f.Type = "checkbox";
    searchableGroupable(f);
  }
  // Old labels are updated and other names kept: "任务数" on "hastasks" becomes "任务", while a custom
  // name stays.
  if (f.ID == "hascover") renameFrom(f, {"有封面"}, "封面");
  if (f.ID == "hastasks") renameFrom(f, {"有任务", "任务数"}, "任务");
  if (f.ID == "backlinks") {
    f.Type = "relation";
    searchableGroupable(f);
    renameFrom(f, {"反链", "被引用笔记"}, "被引用");
  }
  if (f.ID == "hasimages") renameFrom(f, {"有图片"}, "图片");
  if (f.ID == "notelinks") {
    f.Type = "relation";
    searchableGroupable(f);
    renameFrom(f, {"关联关系", "关联笔记"}, "引用");
  }
  if (f.ID == "cardtags") {
    f.Type = "tags";
    searchableGroupable(f);
  }
  // This must come after the type changes above. A field "hascards" given as "text" with width 0
  // has become a checkbox by now and gets 104, not 150.
  if (f.Width < 72) f.Width = defaultDatabaseFieldWidth(f.Type);
  // The reason is chosen last, once every rule that can make the field read-only has run. A reason
  // already present is kept.
  if (f.Readonly && blank(f.ReadonlyReason)) {
    if (f.Origin == "system") {
      f.ReadonlyReason = "system generated";
    } else if (f.Origin == "computed") {
      f.ReadonlyReason = "computed from source entities";
    } else if (f.Origin == "relation") {
      f.ReadonlyReason = "computed from relation index";
    } else if (f.Storage == "indexOnly" || f.Storage == "virtual") {
      // Reached by user fields without storage of their own, such as "excerpt", whose storage
      // becomes "virtual" when none is given.
      f.ReadonlyReason = "not stored on entity";
    } else {
      // What remains is a user field with real storage, for example a formula whose origin was
      // explicitly given as "user".
      f.ReadonlyReason = "readonly";
    }
  }
}

void applyDefaultDatabaseFieldPresentation(databaseFieldConfig& f) {
  // This view points into f.ID, which normalizeDatabaseField reassigns, so it must not be used
  // after that call at the end. The ids are therefore matched as passed in, before sanitising.
  const std::string_view id = f.ID;
  if (oneOf(id, {"path", "title", "folder", "created", "updated", "filetype"})) {
    f.Group = "基础信息";
  } else if (oneOf(id, {"cover", "excerpt", "hastasks", "hascover", "hasimages", "taskcount", "wordCount",
                        "imagecount"})) {
    f.Group = "内容统计";
    // Hidden is only ever switched on here; groups that stay visible leave the flag as it was. The
    // group, by contrast, is overwritten in each branch.
    f.Hidden = true;
  } else if (oneOf(id, {"hascards", "mindmaps", "cardtags", "cardcount", "hasmindmap", "mindmapcards",
                        "mindmapcount"})) {
    f.Group = "导图/卡片";
    f.Hidden = true;
  } else if (oneOf(id, {"cardrefs", "notelinks", "backlinks", "hascardrefs", "hasbacklinks", "hasblockrefs",
                        "backlinkcount", "blockrefcount"})) {
    f.Group = "关系";
    f.Hidden = true;
  } else {
    f.Group = "用户字段";
  }
  normalizeDatabaseField(f);
}

std::string normalizeDatabaseViewType(std::string_view type) {
  const std::string t = core::TrimLower(type);
  if (oneOf(t, {"table", "board", "gallery", "list"})) return t;
  if (t == "album") return "gallery";
  // An empty result marks an unknown type, and normalizeDatabaseView stops when it sees one.
  return {};
}

bool databaseFieldCanGroupBoard(const databaseFieldConfig& f) {
  // The id and type are tested as well as the flag, so a status field can group a board even if it
  // has not been normalised and its flag is still unset.
  return f.Groupable || oneOf(f.ID, {"filetype", "folder", "tags"}) ||
         oneOf(f.Type, {"status", "select", "multi_select", "tags", "checkbox", "person", "created_by", "relation"});
}

std::string defaultDatabaseBoardGroupBy(const std::vector<databaseFieldConfig>& fields) {
  for (const databaseFieldConfig& f : fields) {
    // The first status field wins over every other candidate, wherever it stands in the list.
    if (f.Type == "status" && !f.ID.empty()) return f.ID;
  }
  // The ids form the outer loop, so their order here beats the field order: with "folder" listed
  // before "tags", the result is still "tags".
  for (std::string_view id : {"filetype", "tags", "folder", "priority", "tasktype"}) {
    for (const databaseFieldConfig& f : fields) {
      if (f.ID == id && databaseFieldCanGroupBoard(f)) return f.ID;
    }
  }
  for (const databaseFieldConfig& f : fields) {
    // As a last resort the first groupable field is taken, but not the title. If there is none,
    // the function returns an empty id.
    if (f.ID != "title" && databaseFieldCanGroupBoard(f)) return f.ID;
  }
  return {};
}

void normalizeDatabaseView(databaseViewConfig& view, const std::vector<databaseFieldConfig>& fields) {
  view.ID = sanitizeDatabaseID(view.ID, "view");
  if (view.Name.empty()) view.Name = view.ID;
  view.Type = normalizeDatabaseViewType(view.Type);
  // A view of unknown type is left with an empty Type and no further defaults, so callers must
  // check Type before using it.
  if (view.Type.empty()) return;
  auto find = [&](std::string_view id) {
    return std::find_if(fields.begin(), fields.end(), [&](const databaseFieldConfig& f) { return f.ID == id; });
  };
  // Only an unset order is filled in; one that is set but empty stays empty.
  if (!view.FieldOrder && find("title") != fields.end()) view.FieldOrder = std::vector<std::string>{"title"};
  if (view.Type == "board") {
    const std::string_view group_by = core::TrimSpace(view.GroupBy);
    auto it = group_by.empty() ? fields.end() : find(group_by);
    // A grouping field is kept only if it exists and can group. A stale id, such as that of a
    // deleted field, is replaced by the default, which may itself be empty.
    if (it != fields.end() && databaseFieldCanGroupBoard(*it)) {
      // group_by looks into view.GroupBy, so a separate string is built before the member is
      // overwritten.
      view.GroupBy = std::string(group_by);
    } else {
      view.GroupBy = defaultDatabaseBoardGroupBy(fields);
    }
  }
  if (view.Type == "gallery" && blank(view.GalleryCoverField)) view.GalleryCoverField = "cover";
}

std::string databaseNow() { return core::FormatRFC3339(core::Now()); }

// The configuration is taken by value, so the caller's object is not changed and the returned copy
// must be stored to keep the order.
databaseConfig updateViewManualOrder(std::string_view view_id, const std::vector<std::string>& order,
                                     databaseConfig database) {
  // A blank view id means the database's default view.
  const std::string id = view_id.empty() ? database.DefaultViewID : std::string(view_id);
  auto it = std::find_if(database.Views.begin(), database.Views.end(),
                         [&](const databaseViewConfig& v) { return v.ID == id; });
  // With no matching view the configuration comes back as it was, timestamps included.
  if (it == database.Views.end()) return database;
  it->ManualOrder = order;
  // The time is read once so that the view and the database carry the same stamp.
  const std::string now = databaseNow();
  it->UpdatedAt = now;
  database.UpdatedAt = now;
  return database;
}

}  // namespace tarnwick::database
