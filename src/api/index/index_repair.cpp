/*
 * Carries out the index repair as one fixed run of steps and reports the outcome. Every step that
 * can fail returns at once with its error, so the lines collected so far are dropped and the
 * caller gets either an error or a complete report. The health report is built last, so it
 * describes the stores after the changes.
 */
#include <fmt/format.h>

#include "api/index/index_health.h"
#include "core/unicode.h"
#include "database/database_reindex.h"
#include "database/definitions_store.h"
#include "index/index_repair.h"
#include "index/maintenance_window.h"
#include "index/workspace_index.h"
#include "index/workspace_rebuild.h"

namespace tarnwick::api {

// For example, 1572864 bytes give "1.50 MB", and 5000 bytes round down to "0.00 MB".
std::string formatFreedMegabytes(int64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1024.0 / 1024.0);
}

core::Result<indexHealthResponse> repairIndex(const std::function<void(std::string_view)>& on_step) {
  auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  std::vector<std::string> lines;
  step("rebuild");
  // The long steps hold the write connection for a while at a time: saves made meanwhile
  // are held back and written after each, so a block edit never waits for them.
  if (auto st = index::RunWithSavesHeldBack(index::ReindexWorkspaceRelations); !st) return core::Fail(st.error());
  lines.push_back("已重建文档、标签、引用、卡片、PDF 标注和日历关系索引");

  step("retire");
  auto retired = index::markExtraIndexedDocumentsDeleted();
  if (!retired) return core::Fail(retired.error());
  // Unlike the rebuild, this step adds a line only when it retired something, so a missing line
  // means zero, not a skipped step.
  if (*retired > 0) lines.push_back("已清理源文件不存在或已隐藏的旧文档索引 " + std::to_string(*retired) + " 条");

  step("databases");
  auto store = database::loadDatabaseStore();
  if (!store) return core::Fail(store.error());
  for (const database::databaseConfig& db : store->Databases) {
    // An entry with a blank ID is passed over without a line or an error.
    if (core::TrimSpace(db.ID).empty()) continue;
    // Declared outside the lambda because only a status comes back from the held-back run; the
    // count leaves through the reference capture.
    std::size_t records = 0;
    auto st = index::RunWithSavesHeldBack([&]() -> core::Status {
      auto rebuilt = database::reindexDatabaseRecords(db);
      if (!rebuilt) return core::Fail(rebuilt.error());
      records = rebuilt->Records.size();
      return {};
    });
    if (!st) return core::Fail(st.error());
    // A database with a blank name is listed by its ID, so the line never shows empty brackets.
    std::string name(core::TrimSpace(db.Name));
    if (name.empty()) name = db.ID;
    lines.push_back("已重建数据库「" + name + "」索引，共 " + std::to_string(records) + " 条记录");
  }

  // Hashing reads every catalogued file; it holds no connection, so edits go on meanwhile.
  step("duplicates");
  auto removed = index::removeDuplicateOrphanResourceFiles();
  if (!removed) return core::Fail(removed.error());
  if (removed->Count > 0) {
    lines.push_back("已删除重复的孤儿导入资源文件 " + std::to_string(removed->Count) + " 个，释放 " +
                    formatFreedMegabytes(removed->Bytes));
  }

  step("compaction");
  if (auto st = index::OptimizeWorkspaceIndex(); !st) return core::Fail(st.error());
  lines.push_back("已压缩索引数据库 WAL");

  step("report");
  // Problems the repair could not cure still appear among the issues, even though the report is
  // marked as repaired.
  indexHealthResponse report = buildIndexHealth();
  report.Repaired = true;
  report.Repairs = std::move(lines);
  return report;
}

}  // namespace tarnwick::api
