// A database's records as CSV, JSON or Markdown text: the columns are field ids, labelled
// by the fields' names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "database/database_record.h"
#include "database/records.h"

namespace tarnwick::database {

struct databaseExport {
  std::string content;
  std::string mime;
  std::string extension;
};

// "csv", "json" or "markdown" (compared exactly); anything else fails with "unsupported
// export format". A JSON export that cannot be encoded fails instead of giving empty text.
core::Result<databaseExport> exportDatabaseRecords(const std::vector<databaseRecord>& records,
                                                   const std::vector<std::string>& columns, std::string_view format,
                                                   const databaseConfig& database);
// One value as CSV and Markdown write it.
std::string formatDatabaseExportValue(const core::Json& value);
// "|" as "\|", line feeds as "<br>".
std::string escapeMarkdownCell(std::string_view text);
// One CSV field with quotes where a reader needs them.
void appendCSVField(std::string& out, std::string_view field);

}  // namespace tarnwick::database
