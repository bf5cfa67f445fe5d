// The rules that bring any field or view a client sends into canonical form: the 22 field
// types and their aliases, where a value comes from (origin) and is kept (storage), which
// fields are read-only and why, widths, status options, the built-in fields' presentation
// groups, view types, board grouping and a view's manual order. Normalising twice gives
// the same value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/records.h"

namespace tarnwick::database {

std::string normalizeDatabaseFieldType(std::string_view type);
std::string normalizeDatabaseFieldOrigin(std::string_view origin, std::string_view id, std::string_view type);
std::string normalizeDatabaseFieldStorage(std::string_view storage, std::string_view origin, std::string_view id);
// The default column width of a canonical type.
int64_t defaultDatabaseFieldWidth(std::string_view type);
std::string defaultStatusGroupForName(std::string_view name);
void normalizeDatabaseField(databaseFieldConfig& field);
// Group and hidden flag of a built-in field, then normalisation; used while the default
// database is built.
void applyDefaultDatabaseFieldPresentation(databaseFieldConfig& field);

std::string normalizeDatabaseViewType(std::string_view type);
// Normalises the view against the database's normalised fields; an empty type afterwards
// tells the caller to drop the view.
void normalizeDatabaseView(databaseViewConfig& view, const std::vector<databaseFieldConfig>& fields);
bool databaseFieldCanGroupBoard(const databaseFieldConfig& field);
std::string defaultDatabaseBoardGroupBy(const std::vector<databaseFieldConfig>& fields);

// Records the manual order of one view (blank: the default view) and stamps the view and
// the database; a view id no view has changes nothing.
databaseConfig updateViewManualOrder(std::string_view view_id, const std::vector<std::string>& order,
                                     databaseConfig database);

// "now" as the definitions store stamps it: local time, whole seconds, zone offset.
std::string databaseNow();

}  // namespace tarnwick::database
