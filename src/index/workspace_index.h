// The workspace index database: "indexes/workspace.db" in the data directory, opened once
// at start-up and closed at shutdown. Opening applies the schema, installs the document
// store's index hooks (unless DISABLE_INDEX is on) and runs the start-up rebuild (unless
// DISABLE_STARTUP_REINDEX or DISABLE_INDEX is on). Every user reaches the one connection
// through connection.h.
#pragma once

#include <functional>

#include "core/error.h"
#include "index/connection.h"

namespace tarnwick::index {

// Opens and migrates the database, installs the hooks and rebuilds; a no-op (no second
// rebuild) when it is open already. A failed rebuild is returned with the database left
// open and the hooks installed.
core::Status InitIndex();
// The same, except that the start-up rebuild runs on a thread of its own, so that the
// process can serve requests meanwhile (CurrentIndexBuildStatus tells how far it is);
// `done` gets its result there. The hooks are installed first: saves made meanwhile
// index their documents as usual and the rebuild leaves their rows alone.
core::Status OpenIndexInBackground(std::function<void(const core::Status&)> done);
// Runs the steps registered with RunBeforeIndexCloses (each waits for the work of its own
// that still uses the database), stops a running start-up rebuild and waits for it,
// removes the hooks and closes the database when it is open.
void CloseIndex();
// Registers a step CloseIndex runs first, every time, before anything closes: the users
// of the connection that run threads of their own (the databases' background rebuilds)
// end them there. The step must not call CloseIndex or open the index.
void RunBeforeIndexCloses(std::function<void()> step);
bool IndexOpen();
// "PRAGMA optimize", "VACUUM", a refill of the block text index (VACUUM may renumber the
// rows it points at), then "PRAGMA wal_checkpoint(TRUNCATE)"; the first failure stops it.
// Saves made meanwhile do not wait for it (RunIndexMaintenance).
core::Status OptimizeWorkspaceIndex();
// Removes the relations the retired note mind maps left behind (the seven legacy types,
// where a note mind map or one of its cards is the source or target), in one
// transaction. Success without doing anything while the database is closed.
core::Status ClearLegacyNoteMindmapRelations();
core::Status deleteNoteMindmapRelationsTx(const IndexLease& lease);

}  // namespace tarnwick::index
