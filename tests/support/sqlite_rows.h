// Rows of a query on a database file, read through a read-only connection of its own, as
// another process would see them. Columns as text, NULL as "<null>".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tarnwick::testing {

using SqlRow = std::vector<std::string>;

inline std::vector<SqlRow> QueryRows(const std::filesystem::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, sql);
  std::vector<SqlRow> out;
  while (q.executeStep()) {
    SqlRow r;
    for (int i = 0; i < q.getColumnCount(); ++i) {
      r.push_back(q.getColumn(i).isNull() ? std::string("<null>") : q.getColumn(i).getString());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarnwick::testing
