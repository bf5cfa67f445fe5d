/*
 * Compares the index with the stores it describes and reports the differences. buildIndexHealth
 * runs the collectors one after another; each adds its issues to the shared response and returns
 * the counts from which the summary is made. Resources have to be collected before mind maps,
 * whose orphan check needs the imported resource ids. A failed listing turns into an issue and an
 * empty list, so the remaining areas are still examined. The overall status is worked out from the
 * issues at the end, and ToJSON then writes the response.
 */
#include "api/index/index_health.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/time_format.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"
#include "filesys/safe_id.h"
#include "filesys/tags.h"
#include "graph/service.h"
#include "index/database_rows.h"
#include "index/document_queries.h"
#include "index/index_repair.h"
#include "index/index_text.h"
#include "index/mindmaps.h"
#include "index/relation_queries.h"
#include "index/resources.h"
#include "pdfannot/mindmap_layers.h"

namespace tarnwick::api {

namespace {

using Items = std::vector<indexHealthIssueItem>;

// Empty fields are left out, so an item that carries only totals has just its detail.
core::OrderedJson itemJSON(const indexHealthIssueItem& i) {
  core::OrderedJson j = core::OrderedJson::object();
  if (!i.ID.empty()) j["id"] = i.ID;
  if (!i.Title.empty()) j["title"] = i.Title;
  if (!i.Detail.empty()) j["detail"] = i.Detail;
  return j;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string num(int64_t n) { return std::to_string(n); }

// The listing, or none with an error issue (count 0) whose message ends in its failure.
template <class T>
std::vector<T> listedOrIssue(indexHealthResponse& r, core::Result<std::vector<T>> listed, const char* id,
                             const char* category, const std::string& message) {
  if (listed) return std::move(*listed);
  addIndexIssue(r, id, "error", category, message + listed.error().message, 0);
  // The caller goes on with an empty list, and the counts it takes from it read 0 beside the error
  // issue.
  return {};
}

// A source document as the report keeps it.
struct sourceDocIndexInfo {
  std::string Title;
  std::string Updated;
  // Includes the document block itself, as countBlocks starts from it.
  int64_t Blocks = 0;
};

// The document block and all its descendants, as CollectAllBlocks walks them.
int64_t countBlocks(const model::Block& b) {
  // The block itself counts as one: a document with three paragraphs, one of which has two
  // children, gives 1 + 3 + 2 = 6.
  int64_t n = 1;
  for (const model::Block& c : b.Children) n += countBlocks(c);
  return n;
}

// sources are the readable documents that aren't hidden, active the index rows not marked deleted.
// The two block fields are totals over those same groups, so each pair can be compared directly.
struct DocumentCounts {
  int64_t sources = 0, active = 0, source_blocks = 0, indexed_blocks = 0;
};

DocumentCounts collectDocuments(indexHealthResponse& r) {
  DocumentCounts counts;
  // 1. The documents the store lists, read one by one.
  std::unordered_map<std::string, sourceDocIndexInfo> sources;
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    const std::string id = trimmed(s.ID);
    // Ids that are empty or not fit for a document are passed over without an issue.
    if (id.empty() || !filesys::IsSafeDocumentID(id)) continue;
    auto doc = filesys::ReadDocument(id);
    if (!doc) {
      // An unreadable document gets its own issue, named by its id, and stays out of both source
      // counts.
      addIndexIssue(r, "document-read-error-" + id, "error", "文档", "读取文档失败", 1,
                    {{id, s.Title, doc.error().message}});
      continue;
    }
    // Hidden documents don't belong in the index. As they are left out of sources, a live index
    // row for one is reported as extra below.
    if (filesys::IsHiddenDocumentProperties(doc->Properties)) continue;
    sourceDocIndexInfo info{index::stringProperty(doc->Properties, "title"),
                            index::stringProperty(doc->Properties, "updated"), countBlocks(*doc)};
    counts.source_blocks += info.Blocks;
    sources.insert_or_assign(id, std::move(info));
  }
  counts.sources = static_cast<int64_t>(sources.size());

  // 2. The indexed rows, with the number of block rows of each live one.
  const std::vector<index::DocumentIndexRecord> rows =
      listedOrIssue(r, index::ListIndexedDocuments(), "document-index-error", "文档", "文档索引读取失败：");
  // One query counts every live document's rows; only when it fails is each document
  // asked alone, so that the failing one is named.
  std::unordered_map<std::string, int64_t> block_rows;
  // Without rows there is nothing to count, so an empty success stands in for the query.
  auto counted = rows.empty() ? core::Result<std::vector<index::LiveIndexedDocument>>{}
                              : index::ListLiveIndexedDocuments(true);
  if (counted) {
    for (const auto& d : *counted) block_rows[d.ID] = d.Blocks;
  }
  std::unordered_map<std::string, const index::DocumentIndexRecord*> active;
  for (const index::DocumentIndexRecord& row : rows) {
    if (row.Deleted) continue;
    if (counted) {
      // Looked up by the id as the index gives it, whereas active is keyed by the trimmed id to
      // match sources. A row without a count adds nothing.
      auto it = block_rows.find(row.ID);
      if (it != block_rows.end()) counts.indexed_blocks += it->second;
    } else if (auto blocks = index::ListIndexedBlocks(row.ID)) {
      counts.indexed_blocks += static_cast<int64_t>(blocks->size());
    } else {
      addIndexIssue(r, "block-index-error-" + row.ID, "error", "块索引", "读取块索引失败", 1,
                    {{row.ID, row.Title, blocks.error().message}});
    }
    // The map points into rows, which therefore has to stay unchanged until the comparison is
    // done. Should two ids be equal once trimmed, the first row is kept.
    active.emplace(trimmed(row.ID), &row);
  }
  counts.active = static_cast<int64_t>(active.size());

  // 3. The comparison.
  Items missing, extra, stale;
  // From the source side a document is missing or possibly stale; the loop after this one goes
  // from the index side and finds the extra rows.
  for (const auto& [id, info] : sources) {
    auto it = active.find(id);
    if (it == active.end()) {
      missing.push_back({id, info.Title, "文件存在，但文档索引缺失"});
      continue;
    }
    const std::string indexed = trimmed(it->second->UpdatedAt);
    // A time absent on either side gives no verdict. Otherwise the two are compared as text, and
    // any difference counts.
    if (!info.Updated.empty() && !indexed.empty() && info.Updated != indexed) {
      stale.push_back({id, info.Title, "源文件更新时间 " + info.Updated + "，索引更新时间 " + indexed});
    }
  }
  for (const auto& [id, row] : active) {
    if (!sources.contains(id)) extra.push_back({id, row->Title, "文档索引存在，但源文件不存在或已隐藏"});
  }
  // Only missing documents are an error here and so set the whole report to error; extra and stale
  // rows are warnings.
  if (!missing.empty()) addIndexIssue(r, "missing-documents", "error", "文档", "有文档没有进入索引", std::move(missing));
  if (!extra.empty()) {
    addIndexIssue(r, "extra-documents", "warning", "文档", "索引里有源文件不存在的文档", std::move(extra));
  }
  if (!stale.empty()) {
    addIndexIssue(r, "stale-documents", "warning", "文档", "部分文档索引时间落后于源文件", std::move(stale));
  }
  // Compares totals over all documents, so the issue can't name one. Its single item has no id or
  // title, only both numbers, for instance 120 source blocks against 118 indexed.
  if (counts.source_blocks != counts.indexed_blocks) {
    addIndexIssue(r, "block-count-mismatch", "warning", "块索引", "块索引数量和源文件块数量不一致", 1,
                  {{"", "", "源文件 " + num(counts.source_blocks) + " 个块，索引 " + num(counts.indexed_blocks) + " 个块"}});
  }
  return counts;
}

// The flags set the status of the summary row, and imported_ids goes on to collectMindmaps.
struct ResourceCounts {
  int64_t imported = 0;
  bool missing = false, orphans = false;
  std::set<std::string> imported_ids;
};

ResourceCounts collectResources(indexHealthResponse& r) {
  ResourceCounts counts;
  const std::vector<index::Resource> resources =
      listedOrIssue(r, index::ListResources(), "resource-index-error", "资源", "资源索引读取失败：");
  std::set<std::string> known;
  Items missing, orphans;
  for (const index::Resource& res : resources) {
    const std::string kind = trimmed(res.Kind);
    // Other kinds are neither counted nor checked for a file, and mind maps that refer to them
    // don't find them among the imported ids.
    if (kind != "pdf" && kind != "ppt") continue;
    ++counts.imported;
    counts.imported_ids.insert(trimmed(res.ID));
    // Must have the form of ResourceFolderEntry::Key(), because the orphan pass compares the two
    // as text: kind pdf and file a.pdf give pdf/a.pdf.
    known.insert(kind + "/" + res.FileName);
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing. A check that fails counts as
    // a missing file, so one unreadable path doesn't end the report.
    if (!std::filesystem::exists(filesys::GetResourcePath(kind, res.FileName), ec) || ec) {
      missing.push_back({res.ID, res.Name, res.FileName.empty() ? kind : kind + "/" + res.FileName});
    }
  }
  // Runs only after all rows are in known; earlier, a file could be called an orphan before its
  // row was seen.
  for (const index::ResourceFolderEntry& e : index::listResourceFolderEntries()) {
    if (!known.contains(e.Key())) orphans.push_back({"", e.Name, e.Key()});
  }
  // Both flags are taken before the lists are moved into their issues, after which their contents
  // can't be relied on.
  counts.missing = !missing.empty();
  counts.orphans = !orphans.empty();
  if (counts.missing) {
    addIndexIssue(r, "missing-resource-files", "error", "资源", "资源索引指向的文件不存在", std::move(missing));
  }
  if (counts.orphans) {
    addIndexIssue(r, "orphan-resource-files", "warning", "资源", "资源目录里有未进入索引的文件", std::move(orphans));
  }
  return counts;
}

// A mind map whose PDF is gone but whose layer its PDF's saved state still holds.
bool isRecoverableArchivedPDFMindmap(const index::Mindmap& m) {
  const std::string resource = trimmed(m.ResourceID);
  // A map tied to no resource can't have lost one.
  if (resource.empty()) return true;
  auto [layers, found] = pdfannot::pdfMindmapLayerIDsForResource(resource);
  // Without a saved state for the resource there is nothing to recover the map from.
  if (!found) return false;
  // A saved state that names no layers excludes none, so the map counts as recoverable. Only a
  // non-empty set is searched for the map's layer key.
  if (layers.empty()) return true;
  return layers.contains(pdfannot::mindmapLayerKey(m.LayerID));
}

struct MindmapCounts {
  int64_t count = 0;
  bool orphans = false;
};

MindmapCounts collectMindmaps(indexHealthResponse& r, const std::set<std::string>& imported_ids) {
  MindmapCounts counts;
  const std::vector<index::Mindmap> all =
      listedOrIssue(r, index::ListAllMindmaps(), "mindmap-index-error", "思维导图", "PDF 导图索引读取失败：");
  // Maps the PDF state filters out are neither counted nor checked as orphans.
  const std::vector<index::Mindmap> filtered = pdfannot::filterMindmapsByPDFState(all);
  counts.count = static_cast<int64_t>(filtered.size());
  Items orphans;
  for (const index::Mindmap& m : filtered) {
    const std::string resource = trimmed(m.ResourceID);
    // Any one of these clears the map. The saved state is consulted last, so it is looked up only
    // for maps whose resource is not imported. The id is trimmed because those in imported_ids
    // are.
    if (resource.empty() || imported_ids.contains(resource) || isRecoverableArchivedPDFMindmap(m)) continue;
    orphans.push_back({m.ID, m.Name, "资源 " + resource + " 没有活动资源或可恢复的 PDF 状态"});
  }
  counts.orphans = !orphans.empty();
  if (counts.orphans) {
    addIndexIssue(r, "orphan-mindmaps", "warning", "思维导图", "存在没有活动 PDF 资源的导图索引记录", std::move(orphans));
  }
  return counts;
}

// pending adds up two things: one for each database whose rows aren't ready, and the number of
// dirty entities of each that is ready.
struct DatabaseCounts {
  int64_t databases = 0, pending = 0;
};

DatabaseCounts collectDatabases(indexHealthResponse& r) {
  DatabaseCounts counts;
  auto store = database::loadDatabaseStore();
  if (!store) {
    // Without the configuration there are no databases to go through, so both counts stay 0.
    addIndexIssue(r, "database-config-error", "error", "数据库", "数据库配置读取失败：" + store.error().message, 0);
    return counts;
  }
  counts.databases = static_cast<int64_t>(store->Databases.size());
  for (const database::databaseConfig& db : store->Databases) {
    auto ready = index::DatabaseRowsReady(db.ID);
    if (!ready) {
      // The failing database is named and the loop goes on, so the others are still checked.
      // Failing here is an error, while failing to list dirty entities is only a warning.
      addIndexIssue(r, "database-index-error-" + db.ID, "error", "数据库", "数据库索引读取失败", 1,
                    {{db.ID, db.Name, ready.error().message}});
      continue;
    }
    // With no ready rows the dirty entities aren't asked for. Two such databases and a ready one
    // with three dirty entities make 5 pending.
    if (!*ready) {
      ++counts.pending;
      continue;
    }
    auto dirty = index::ListDatabaseDirtyEntities(db.ID);
    if (!dirty) {
      addIndexIssue(r, "database-dirty-error-" + db.ID, "warning", "数据库", "数据库脏实体读取失败", 1,
                    {{db.ID, db.Name, dirty.error().message}});
      continue;
    }
    counts.pending += static_cast<int64_t>(dirty->size());
  }
  // One issue covers all databases; its count is 1 and the pending total stands in the item's
  // text.
  if (counts.pending > 0) {
    addIndexIssue(r, "dirty-database-pages", "warning", "数据库", "数据库快照有待刷新的页面", 1,
                  {{"", "", "待刷新页面 " + num(counts.pending) + " 个"}});
  }
  return counts;
}

}  // namespace

// The flag for a repair, the list of repairs, details and items appear only when set or non-empty.
// The summary and issues arrays are written even when empty, so a client can iterate over them
// without a test.
core::OrderedJson ToJSON(const indexHealthResponse& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = r.OK;
  j["status"] = r.Status;
  j["checkedAt"] = r.CheckedAt;
  j["repairable"] = r.Repairable;
  if (r.Repaired) j["repaired"] = true;
  if (!r.Repairs.empty()) j["repairs"] = r.Repairs;
  core::OrderedJson summary = core::OrderedJson::array();
  for (const indexHealthSummary& s : r.Summary) {
    core::OrderedJson e = core::OrderedJson::object();
    e["id"] = s.ID;
    e["label"] = s.Label;
    e["value"] = s.Value;
    if (!s.Detail.empty()) e["detail"] = s.Detail;
    e["status"] = s.Status;
    summary.push_back(std::move(e));
  }
  j["summary"] = std::move(summary);
  core::OrderedJson issues = core::OrderedJson::array();
  for (const indexHealthIssue& i : r.Issues) {
    core::OrderedJson e = core::OrderedJson::object();
    e["id"] = i.ID;
    e["severity"] = i.Severity;
    e["category"] = i.Category;
    e["message"] = i.Message;
    e["count"] = i.Count;
    if (!i.Items.empty()) {
      core::OrderedJson items = core::OrderedJson::array();
      for (const indexHealthIssueItem& item : i.Items) items.push_back(itemJSON(item));
      e["items"] = std::move(items);
    }
    issues.push_back(std::move(e));
  }
  j["issues"] = std::move(issues);
  return j;
}

void addIndexIssue(indexHealthResponse& r, std::string id, std::string severity, std::string category,
                   std::string message, int64_t count, std::vector<indexHealthIssueItem> items) {
  // Only the stored items are cut. The count stays as passed, so it can be larger than the number
  // of items and still tells the full extent.
  if (items.size() > kIndexIssueItemLimit) items.resize(kIndexIssueItemLimit);
  r.Issues.push_back({std::move(id), std::move(severity), std::move(category), std::move(message), count,
                      std::move(items)});
}

void addIndexIssue(indexHealthResponse& r, std::string id, std::string severity, std::string category,
                   std::string message, std::vector<indexHealthIssueItem> items) {
  // Taken before the list is moved and before the other overload shortens it, so it is the full
  // number found.
  const auto count = static_cast<int64_t>(items.size());
  addIndexIssue(r, std::move(id), std::move(severity), std::move(category), std::move(message), count,
                std::move(items));
}

indexHealthResponse buildIndexHealth() {
  indexHealthResponse r;
  r.CheckedAt = core::FormatRFC3339(core::Now());
  const DocumentCounts docs = collectDocuments(r);

  // The tag store's listing never fails (an unreadable file reads as no tags).
  int64_t explicit_tags = 0;
  // Tags with a blank name are left out of the explicit count.
  for (const filesys::Tag& t : filesys::ListTags()) {
    if (!core::TrimSpace(t.Name).empty()) ++explicit_tags;
  }
  const auto indexed_tags = static_cast<int64_t>(
      listedOrIssue(r, index::ListIndexedTagNames(), "tag-index-error", "标签", "标签索引读取失败：").size());

  const ResourceCounts resources = collectResources(r);

  const auto relations = static_cast<int64_t>(
      listedOrIssue(r, index::ListIndexedRelations(), "relation-index-error", "关系", "关系索引读取失败：").size());

  const MindmapCounts mindmaps = collectMindmaps(r, resources.imported_ids);
  const DatabaseCounts databases = collectDatabases(r);

  // The graph service answers every failure inside its graph, so the whole-workspace view
  // is counted as it comes.
  const graph::Response graph = graph::Service().Global();
  const auto nodes = static_cast<int64_t>(graph.Nodes.size());
  const auto edges = static_cast<int64_t>(graph.Edges.size());

  // Values come from the source side, with the index figure in the detail: 12 documents against 11
  // active rows give a warning. The relations, tags and graph rows are plain figures with a fixed
  // ok; a failed listing of relations or tags shows up among the issues instead.
  r.Summary = {
      {"documents", "文档", docs.sources, "索引 " + num(docs.active) + " 篇", docs.sources == docs.active ? "ok" : "warning"},
      {"blocks", "块", docs.source_blocks, "索引 " + num(docs.indexed_blocks) + " 个",
       docs.source_blocks == docs.indexed_blocks ? "ok" : "warning"},
      {"relations", "关系", relations, "引用、标签、卡片、导图关系", "ok"},
      {"tags", "标签", indexed_tags, "显式标签 " + num(explicit_tags) + " 个", "ok"},
      {"resources", "资源", resources.imported, "PDF / PPT 索引资源",
       resources.missing ? "error" : resources.orphans ? "warning" : "ok"},
      {"mindmaps", "导图", mindmaps.count, "PDF 与笔记导图", mindmaps.orphans ? "warning" : "ok"},
      {"databases", "数据库", databases.databases, "待刷新 " + num(databases.pending) + " 页",
       databases.pending > 0 ? "warning" : "ok"},
      {"graph", "图谱", nodes, num(edges) + " 条边", "ok"},
  };

  // Any issue, even a warning, marks the report as repairable.
  r.Repairable = !r.Issues.empty();
  bool any_error = false;
  for (const indexHealthIssue& i : r.Issues) any_error = any_error || i.Severity == "error";
  // A single error outweighs any number of warnings. Warnings change the status but not OK, and
  // with no issues both keep their initial values.
  if (any_error) {
    r.OK = false;
    r.Status = "error";
  } else if (r.Repairable) {
    r.Status = "warning";
  }
  return r;
}

}  // namespace tarnwick::api
