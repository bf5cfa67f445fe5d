// The workspace index database: "indexes/workspace.db" in the data directory, one
// long-lived connection in WAL mode.
#pragma once

#include <memory>
#include <mutex>

#include <SQLiteCpp/Database.h>

#include "core/error.h"

namespace tarnwick::index {

// Opens and migrates the database (a no-op when it is open already).
core::Status InitIndex();
// Closes the database when it is open.
void CloseIndex();
bool IndexOpen();
// Removes the relations the retired note mind maps left behind.
core::Status ClearLegacyNoteMindmapRelations();

// The open connection and the lock that serialises its use; null when closed.
SQLite::Database* DB();
std::mutex& DBMutex();

}  // namespace tarnwick::index
