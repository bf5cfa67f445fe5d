// Clean-up of the temporaries AtomicWriteFile leaves when the process dies between
// creating one and renaming it over its target.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarnwick::core {

// True for a name AtomicWriteFile gives its temporaries and nothing else: a store file's
// name (ending ".json", ".json.gz" or ".journal"), ".tmp." and a decimal 32-bit number.
// A user's "notes.tmp.txt", "report.tmp.2024.pdf" or "scan.pdf.tmp.17" is not one.
bool IsAtomicWriteTempName(std::string_view name);

// Removes, anywhere under `root`, the regular files of that name not modified for at
// least `min_age` (a younger one may belong to a write still under way). Symbolic links
// are neither followed nor removed; unreadable folders are skipped. Returns how many
// files were removed.
std::size_t RemoveStaleAtomicWriteTemps(const std::filesystem::path& root,
                                        std::chrono::seconds min_age = std::chrono::minutes(10));

}  // namespace tarnwick::core
