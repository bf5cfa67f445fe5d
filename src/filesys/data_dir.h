// The data directory: one folder holding all of the user's data. It is resolved once at
// start-up, before any listener or worker runs, and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnwick::filesys {

// The folders InitDataDir creates under the data directory (after the directory itself),
// in this order.
inline constexpr std::array<std::string_view, 11> kBaseFolders = {
    "notebook-1", "assets", "resources", "notes", "resources/pdf", "resources/ppt",
    "pdf",        "storage", "history",  "indexes", "tags"};

// The data directory; empty until InitDataDir (or a test) sets it.
std::filesystem::path DataDir();
// Raised whenever the data directory is set: a path remembered under one generation is
// where DataDir() puts it while the generation stays the same. Read without a lock.
uint64_t DataDirGeneration();

// Keeps a data directory that is already set. Otherwise the first non-empty of:
// TARNWICK_DATA_DIR (through ResolveStorageNoteDirectory), the note directory of the
// storage-location file, and the relative "data". Then creates the data directory and
// the base folders (mode 0755), ignoring failures: later reads and writes report them.
void InitDataDir();

// Sets the data directory as is (tests and benchmarks; an empty path unsets it, so that
// InitDataDir resolves it again). Call it before any other thread uses the stores.
void SetDataDirForTest(const std::filesystem::path& dir);

}  // namespace tarnwick::filesys
