// The built-in database "notes-database": its 33 fields and 6 views, built fresh on each
// call (times are the moment of the call).
#pragma once

#include <string_view>
#include <vector>

#include "database/records.h"

namespace tarnwick::database {

inline constexpr std::string_view kDefaultDatabaseID = "notes-database";

// "notebook-1", then "imports" when a notebook record with that id exists.
std::vector<std::string> defaultDatabaseNotebookIDs();
// The default fields, each given its presentation group and normalised.
std::vector<databaseFieldConfig> defaultDatabaseFields();
std::vector<databaseViewConfig> defaultDatabaseViews();
databaseConfig defaultDatabaseConfig();
// True when the trimmed id is one of the default database's 33 field ids.
bool isDefaultDatabaseFieldID(std::string_view id);

}  // namespace tarnwick::database
