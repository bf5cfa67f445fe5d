// Feature switches: plain environment variables, read at every call (never cached), so
// a flag takes effect wherever the code asks for it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::runtimeflags {

// On when the variable, trimmed and lower-cased, is "1", "on", "yes", "true" or
// "enabled"; any other value or an absent variable is off.
bool Bool(std::string_view name);

// A memory budget given in whole megabytes: the variable's value times 1 MiB when it is
// a whole number of zero or more, else `fallback_bytes`.
std::size_t MegabytesOr(const char* name, std::size_t fallback_bytes);

bool DisablePDF();                 // DISABLE_PDF
bool DisableIndex();               // DISABLE_INDEX
bool DisableWatcher();             // DISABLE_WATCHER
bool DisableHistory();             // DISABLE_HISTORY
bool DisableMindmap();             // DISABLE_MINDMAP
bool EnablePDFTextIndexPreload();  // ENABLE_PDF_TEXT_INDEX_PRELOAD
bool PerfDiag();                   // PERF_DIAG

// DISABLE_STARTUP_REINDEX or DISABLE_INDEX.
bool DisableStartupReindex();
// DISABLE_TREE_REFCOUNTS or DISABLE_INDEX.
bool DisableTreeRefCounts();
// DISABLE_PDF_TEXT_INDEX, or ENABLE_PDF_TEXT_INDEX off (so on when neither is set).
bool DisablePDFTextIndex();

// Every known flag by name (eleven entries), derived ones with their derived values.
std::map<std::string, bool> Snapshot();

}  // namespace tarnwick::runtimeflags
