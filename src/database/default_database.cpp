/*
 * Builds the built-in database definition from a constant table of fields and a handful of views
 * written out in code. defaultDatabaseConfig sits at the top and joins the results of the
 * notebook, field and view builders. The views depend on the fields: the main table view takes its
 * hidden list from freshly built fields, so a change to the field table or to the presentation
 * step also changes that view. Nothing is saved or cached here, and the only data shared between
 * calls is the constant table, which isDefaultDatabaseFieldID searches directly.
 */
#include "database/default_database.h"

#include <array>

#include "core/unicode.h"
#include "database/field_model.h"
#include "filesys/notebooks.h"

namespace tarnwick::database {

namespace {

// The table fills this by position, so a member that is added or moved shifts the meaning of every
// row. The views point at string literals, which live as long as the program. Rows that leave out
// the last value get hidden = false.
struct defaultField {
  std::string_view id, name, type;
  bool writable;
  std::string_view origin, storage;
  int64_t width;
  bool searchable, groupable;
  bool hidden = false;  // besides the hidden presentation groups
};

// The default fields in list order. Group, read-only reason and most hidden flags come
// from the presentation groups and the normalisation; "path" is hidden on its own.
constexpr std::array<defaultField, 33> kDefaultFields{{
    {"title", "名称", "title", true, "user", "document", 280, true, false},
    {"filetype", "文件类型", "text", false, "system", "document", 104, true, true},
    {"folder", "文件夹", "text", false, "system", "document", 160, true, true},
    {"owner", "负责人", "person", true, "user", "document", 140, true, true},
    {"priority", "优先级", "select", true, "user", "document", 108, true, true},
    {"tasktype", "任务类型", "select", true, "user", "document", 148, true, true},
    {"description", "描述", "text", true, "user", "document", 260, true, false},
    {"effort", "工作量等级", "select", true, "user", "document", 116, true, true},
    {"hasmindmap", "有思维导图", "checkbox", false, "computed", "indexOnly", 118, true, true},
    {"mindmaps", "思维导图", "multi_select", false, "computed", "indexOnly", 180, true, true},
    {"mindmapcount", "思维导图数", "number", false, "computed", "indexOnly", 118, true, false},
    {"mindmapcards", "导图卡片数", "number", false, "computed", "indexOnly", 118, true, false},
    {"hasbacklinks", "有反链", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"backlinkcount", "反链数", "number", false, "computed", "indexOnly", 96, true, false},
    {"notelinks", "引用", "relation", false, "relation", "virtual", 180, true, true},
    {"backlinks", "被引用", "relation", false, "relation", "virtual", 180, true, true},
    {"hasblockrefs", "有块引用", "checkbox", false, "computed", "indexOnly", 104, true, true},
    {"blockrefcount", "块引用数", "number", false, "computed", "indexOnly", 104, true, false},
    {"hascardrefs", "引用卡片", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"hascards", "绑定卡片", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"cardcount", "卡片数", "number", false, "computed", "indexOnly", 96, true, false},
    {"cardtags", "卡片标签", "tags", false, "computed", "indexOnly", 180, true, true},
    {"hastasks", "任务", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"taskcount", "任务数", "number", false, "computed", "indexOnly", 96, true, false},
    {"hasimages", "图片", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"imagecount", "图片数", "number", false, "computed", "indexOnly", 96, true, false},
    {"hascover", "封面", "checkbox", false, "computed", "indexOnly", 96, true, true},
    {"tags", "标签", "tags", true, "user", "document", 180, true, true},
    {"updated", "修改时间", "date", false, "system", "document", 156, true, false},
    {"created", "创建时间", "date", false, "system", "document", 156, true, false},
    {"cover", "封面", "cover", true, "user", "document", 160, false, false},
    {"path", "路径", "path", false, "system", "document", 260, true, false, true},
    {"excerpt", "摘要", "text", false, "user", "virtual", 260, true, false},
}};

// Keyed by the exact field ids of the table: if one of these three ids is renamed there, its field
// falls through to the last line and starts without choices. Other fields, the multi_select and
// tags ones included, start with an empty list too.
std::vector<databaseFieldOption> optionsOf(std::string_view id) {
  if (id == "priority") return {{"high", "高", "red", ""}, {"medium", "中", "yellow", ""}, {"low", "低", "gray", ""}};
  if (id == "tasktype") {
    return {{"write", "写作", "blue", ""},
            {"research", "研究", "green", ""},
            {"polish", "润色", "purple", ""},
            {"review", "复盘", "yellow", ""}};
  }
  if (id == "effort") return {{"large", "大", "red", ""}, {"medium", "中", "yellow", ""}, {"small", "小", "green", ""}};
  return {};
}

// Goes through the iterator range because a std::string is made from a string_view only by
// explicit construction, which the range constructor does for each item.
std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// Sets what the views have in common. Default, HiddenFields, GroupBy and GalleryCoverField are
// left for the caller to set on the returned view.
databaseViewConfig view(std::string_view id, std::string_view name, std::string_view type,
                        std::vector<std::string> field_order, std::string_view sort_field, const std::string& now) {
  databaseViewConfig v;
  v.ID = id;
  v.Name = name;
  v.Type = type;
  v.FieldOrder = std::move(field_order);
  // The direction is fixed to descending, so "updated" puts the latest change first. An empty
  // sort_field leaves Sorts as it was constructed.
  if (!sort_field.empty()) v.Sorts = {{std::string(sort_field), "desc"}};
  v.UpdatedAt = now;
  return v;
}

}  // namespace

std::vector<std::string> defaultDatabaseNotebookIDs() {
  std::vector<std::string> ids{"notebook-1"};
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
    // The fixed id is already in the list, so "imports" lands second; stopping at the first match
    // keeps it from being added twice.
    if (r.ID == "imports") {
      ids.push_back("imports");
      break;
    }
  }
  return ids;
}

std::vector<databaseFieldConfig> defaultDatabaseFields() {
  std::vector<databaseFieldConfig> fields;
  fields.reserve(kDefaultFields.size());
  for (const defaultField& d : kDefaultFields) {
    databaseFieldConfig f;
    f.ID = d.id;
    f.Name = d.name;
    f.Type = d.type;
    f.Writable = d.writable;
    // Derived from the same flag, so the two can't disagree when they leave the table.
    f.Readonly = !d.writable;
    f.Origin = d.origin;
    f.Storage = d.storage;
    f.Width = d.width;
    f.Searchable = d.searchable;
    f.Groupable = d.groupable;
    f.Options = optionsOf(d.id);
    f.Hidden = d.hidden;
    // Has to follow the plain copies above: if Hidden were copied afterwards, the false held by
    // every row but "path" would wipe out a hidden flag set by this call.
    applyDefaultDatabaseFieldPresentation(f);
    fields.push_back(std::move(f));
  }
  return fields;
}

std::vector<databaseViewConfig> defaultDatabaseViews() {
  // Read once and passed to each view, so all of them carry the same stamp.
  const std::string now = databaseNow();
  std::vector<databaseViewConfig> views;
  databaseViewConfig table = view("table", "表格", "table",
                                  texts({"title", "filetype", "folder", "path", "created", "updated", "owner",
                                         "priority", "tasktype", "description", "effort", "tags"}),
                                  "updated", now);
  table.Default = true;
  // Only this view gets a hidden list. A field can be in the order and hidden at once: "path" is
  // fourth in FieldOrder above and is also flagged hidden in the field table.
  for (const databaseFieldConfig& f : defaultDatabaseFields()) {
    if (f.Hidden) table.HiddenFields.push_back(f.ID);
  }
  views.push_back(std::move(table));
  views.push_back(view("tasks", "任务跟踪", "table",
                       texts({"title", "owner", "priority", "tasktype", "description", "effort"}), "updated", now));
  // Sorted by a field that its own order doesn't name: a note with 5 backlinks comes before one
  // with 2, while FieldOrder holds just the title.
  views.push_back(view("relations", "关系", "table", texts({"title"}), "backlinkcount", now));
  databaseViewConfig board = view("board", "按类型", "board", texts({"title", "filetype", "tags", "folder"}), "updated", now);
  // Must name a field id from the table; "filetype" is one of those marked groupable there.
  board.GroupBy = "filetype";
  views.push_back(std::move(board));
  // The empty sort field means this view has no sort entry, unlike the others.
  databaseViewConfig gallery = view("gallery", "画廊", "gallery", texts({"title"}), "", now);
  gallery.GalleryCoverField = "cover";
  views.push_back(std::move(gallery));
  views.push_back(view("list", "清单", "list", texts({"title"}), "updated", now));
  return views;
}

// The fields are built twice in one call, once for Fields and once inside defaultDatabaseViews.
// Both come from the same table, so the hidden list of the table view matches the flags in Fields.
databaseConfig defaultDatabaseConfig() {
  databaseConfig d;
  d.ID = kDefaultDatabaseID;
  d.Name = "笔记数据库";
  d.Icon = "▦";
  d.Description = "默认笔记库";
  d.Source.NotebookIDs = defaultDatabaseNotebookIDs();
  d.Source.EntityTypes = std::vector<std::string>{"note", "pdf"};
  d.Fields = defaultDatabaseFields();
  d.Views = defaultDatabaseViews();
  // Must equal the id of one of the views built above, and names the same view that has Default
  // set.
  d.DefaultViewID = "table";
  // A separate reading of the clock, taken after the views were stamped, so it need not equal
  // their UpdatedAt.
  d.UpdatedAt = databaseNow();
  return d;
}

// Only the ends are trimmed and the comparison is exact: " tags " matches, "Tags" doesn't. A blank
// id matches nothing, as no row has an empty id.
bool isDefaultDatabaseFieldID(std::string_view id) {
  const std::string_view trimmed = core::TrimSpace(id);
  for (const defaultField& d : kDefaultFields) {
    if (d.id == trimmed) return true;
  }
  return false;
}

}  // namespace tarnwick::database
