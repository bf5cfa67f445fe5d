/*
 * Turns environment variables into feature switches and memory budgets. The named switches are
 * thin calls to one reader of "on" words, and three of them combine two variables, so one setting
 * can turn off more than the feature it names. Nothing is kept between calls, so a snapshot reads
 * the variables anew.
 */
#include "runtimeflags/flags.h"

#include <cstdint>
#include <cstdlib>

#include "core/unicode.h"

namespace tarnwick::runtimeflags {

// The whole value has to parse: "64" gives 67108864 bytes, while "64MB", an empty value and "-1"
// give the fallback. "0" is a real budget of zero, not a request for the fallback.
std::size_t MegabytesOr(const char* name, std::size_t fallback_bytes) {
  if (const char* raw = std::getenv(name)) {
    char* end = nullptr;
    const long long mb = std::strtoll(raw, &end, 10);
    // The largest count that still fits size_t after the shift by 20 bits. A number too long for
    // strtoll comes back as LLONG_MAX, which is above this limit and so takes the fallback.
    constexpr long long kMaxMegabytes = static_cast<long long>(SIZE_MAX >> 20);
    if (end != raw && *end == '\0' && mb >= 0 && mb <= kMaxMegabytes) {
      return static_cast<std::size_t>(mb) << 20;
    }
  }
  return fallback_bytes;
}

bool Bool(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return false;
  const std::string v = core::TrimLower(raw);
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

bool DisablePDF() { return Bool("DISABLE_PDF"); }
bool DisableIndex() { return Bool("DISABLE_INDEX"); }
bool DisableWatcher() { return Bool("DISABLE_WATCHER"); }
bool DisableHistory() { return Bool("DISABLE_HISTORY"); }
bool DisableMindmap() { return Bool("DISABLE_MINDMAP"); }
bool EnablePDFTextIndexPreload() { return Bool("ENABLE_PDF_TEXT_INDEX_PRELOAD"); }
bool PerfDiag() { return Bool("PERF_DIAG"); }

bool DisableStartupReindex() { return Bool("DISABLE_STARTUP_REINDEX") || DisableIndex(); }
bool DisableTreeRefCounts() { return Bool("DISABLE_TREE_REFCOUNTS") || DisableIndex(); }
bool DisablePDFTextIndex() {
  // The disabling variable wins when both are on.
  return Bool("DISABLE_PDF_TEXT_INDEX") || !Bool("ENABLE_PDF_TEXT_INDEX");
}

std::map<std::string, bool> Snapshot() {
  return {
      {"PERF_DIAG", PerfDiag()},
      {"DISABLE_PDF", DisablePDF()},
      {"DISABLE_INDEX", DisableIndex()},
      {"DISABLE_WATCHER", DisableWatcher()},
      {"DISABLE_HISTORY", DisableHistory()},
      {"DISABLE_MINDMAP", DisableMindmap()},
      {"ENABLE_PDF_TEXT_INDEX", Bool("ENABLE_PDF_TEXT_INDEX")},
      {"ENABLE_PDF_TEXT_INDEX_PRELOAD", EnablePDFTextIndexPreload()},
      {"DISABLE_PDF_TEXT_INDEX", DisablePDFTextIndex()},
      {"DISABLE_STARTUP_REINDEX", DisableStartupReindex()},
      {"DISABLE_TREE_REFCOUNTS", DisableTreeRefCounts()},
  };
}

}  // namespace tarnwick::runtimeflags
