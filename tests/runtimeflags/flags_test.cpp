/*
 * Checks how runtime flags are read from environment variables: which spellings count as on, that
 * accessors follow their variable while the process runs, and which flags follow from others. A
 * separate test covers the megabyte setting and its fallback. The environment belongs to the whole
 * process, so the fixture clears the listed flags before a test and restores them afterwards, and
 * table rows must not leave values behind for the next row.
 */
#include "runtimeflags/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::runtimeflags {
namespace {

// The snapshot test expects exactly these keys, so a flag added to Snapshot() must be added here
// too. The fixture also clears and restores by this list.
const std::vector<std::string> kAllFlags = {
    "PERF_DIAG",       "DISABLE_PDF",          "DISABLE_INDEX",
    "DISABLE_WATCHER", "DISABLE_HISTORY",      "DISABLE_MINDMAP",
    "DISABLE_PDF_TEXT_INDEX", "ENABLE_PDF_TEXT_INDEX", "ENABLE_PDF_TEXT_INDEX_PRELOAD",
    "DISABLE_STARTUP_REINDEX", "DISABLE_TREE_REFCOUNTS",
};

// Starts every test with none of the flags set and puts the caller's values back after.
class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : kAllFlags) {
      const char* v = std::getenv(name.c_str());
      // Copies the text before unsetenv, which may invalidate the pointer. Unset is kept as
      // nullopt, distinct from an empty value, so TearDown can restore either state.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  static void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FlagsTest, ValuesThatTurnAFlagOn) {
  struct Case {
    std::string value;
    bool want;
  };
  // Case and surrounding white space are ignored, but the whole word must match: "  Yes  " is on,
  // while "y", "enable" and "yes please" are off.
  const std::vector<Case> cases = {
      {"1", true},      {"on", true},     {"yes", true},   {"true", true},
      {"enabled", true}, {"  Yes  ", true}, {"ENABLED", true}, {"\tTrue\n", true},
      {"0", false},     {"off", false},   {"y", false},    {"enable", false},
      {"", false},      {"2", false},     {"yes please", false},
  };
  for (const auto& c : cases) {
    Set("DISABLE_PDF", c.value);
    EXPECT_EQ(Bool("DISABLE_PDF"), c.want) << "[" << c.value << "]";
    EXPECT_EQ(DisablePDF(), c.want) << "[" << c.value << "]";
  }
  unsetenv("DISABLE_PDF");
  EXPECT_FALSE(Bool("DISABLE_PDF"));
}

TEST_F(FlagsTest, AccessorsReadTheirOwnVariableAtEveryCall) {
  struct Case {
    std::string name;
    bool (*accessor)();
  };
  // Flags that other variables can turn on are left to the snapshot test. DisablePDFTextIndex(),
  // for one, is true with nothing set and would fail the first check below.
  const std::vector<Case> cases = {
      {"DISABLE_PDF", DisablePDF},
      {"DISABLE_INDEX", DisableIndex},
      {"DISABLE_WATCHER", DisableWatcher},
      {"DISABLE_HISTORY", DisableHistory},
      {"DISABLE_MINDMAP", DisableMindmap},
      {"ENABLE_PDF_TEXT_INDEX_PRELOAD", EnablePDFTextIndexPreload},
      {"PERF_DIAG", PerfDiag},
  };
  // Calling the accessor before, during and after the setting catches a value cached at the first
  // call.
  for (const auto& c : cases) {
    EXPECT_FALSE(c.accessor()) << c.name;
    Set(c.name, "true");
    EXPECT_TRUE(c.accessor()) << c.name;
    // Only this flag reports on.
    for (const auto& other : cases) {
      if (other.name == c.name) continue;
      EXPECT_FALSE(other.accessor()) << c.name << " set, " << other.name;
    }
    unsetenv(c.name.c_str());
    EXPECT_FALSE(c.accessor()) << c.name;
  }
}

TEST_F(FlagsTest, SnapshotAndDerivedFlags) {
  struct Case {
    std::string label;
    std::vector<std::string> set;
    std::vector<std::string> want_on;
  };
  // DISABLE_INDEX also turns on DISABLE_STARTUP_REINDEX and DISABLE_TREE_REFCOUNTS.
  // DISABLE_PDF_TEXT_INDEX is on unless ENABLE_PDF_TEXT_INDEX is set, and setting both leaves both
  // on, so disabling wins.
  const std::vector<Case> cases = {
      {"nothing set", {}, {"DISABLE_PDF_TEXT_INDEX"}},
      {"index off",
       {"DISABLE_INDEX"},
       {"DISABLE_INDEX", "DISABLE_STARTUP_REINDEX", "DISABLE_TREE_REFCOUNTS",
        "DISABLE_PDF_TEXT_INDEX"}},
      {"text index enabled", {"ENABLE_PDF_TEXT_INDEX"}, {"ENABLE_PDF_TEXT_INDEX"}},
      {"text index enabled and disabled",
       {"ENABLE_PDF_TEXT_INDEX", "DISABLE_PDF_TEXT_INDEX"},
       {"ENABLE_PDF_TEXT_INDEX", "DISABLE_PDF_TEXT_INDEX"}},
      {"derived ones alone",
       {"DISABLE_STARTUP_REINDEX", "DISABLE_TREE_REFCOUNTS", "ENABLE_PDF_TEXT_INDEX"},
       {"DISABLE_STARTUP_REINDEX", "DISABLE_TREE_REFCOUNTS", "ENABLE_PDF_TEXT_INDEX"}},
      {"all plain ones",
       {"PERF_DIAG", "DISABLE_PDF", "DISABLE_WATCHER", "DISABLE_HISTORY", "DISABLE_MINDMAP",
        "ENABLE_PDF_TEXT_INDEX", "ENABLE_PDF_TEXT_INDEX_PRELOAD"},
       {"PERF_DIAG", "DISABLE_PDF", "DISABLE_WATCHER", "DISABLE_HISTORY", "DISABLE_MINDMAP",
        "ENABLE_PDF_TEXT_INDEX", "ENABLE_PDF_TEXT_INDEX_PRELOAD"}},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not per row, so the previous row's flags must go first.
    for (const auto& name : kAllFlags) unsetenv(name.c_str());
    for (const auto& name : c.set) Set(name, "1");

    std::map<std::string, bool> want;
    for (const auto& name : kAllFlags) want[name] = false;
    for (const auto& name : c.want_on) want[name] = true;
    const auto snap = Snapshot();
    EXPECT_EQ(snap, want) << c.label;

    EXPECT_EQ(DisableStartupReindex(), want["DISABLE_STARTUP_REINDEX"]) << c.label;
    EXPECT_EQ(DisableTreeRefCounts(), want["DISABLE_TREE_REFCOUNTS"]) << c.label;
    EXPECT_EQ(DisablePDFTextIndex(), want["DISABLE_PDF_TEXT_INDEX"]) << c.label;
  }
}

TEST(MegabytesOrTest, OnlyAWholeNumberOfZeroOrMoreReplacesTheFallback) {
  constexpr const char* kName = "TARNWICK_TEST_BUDGET_MB";
  // Not a multiple of 1048576, so a result of 7 can only be the fallback, never a converted value.
  constexpr std::size_t kFallback = 7;
  struct Case {
    const char* value;
    std::size_t bytes;
  };
  // "12" gives 12 * 1048576 = 12582912 bytes, and "0" is a real value, not a missing one. The last
  // row is 2^44 megabytes, or 2^64 bytes, which a plain 64-bit shift would turn into 0.
  const Case cases[] = {
      {"12", std::size_t{12} << 20}, {"0", 0},         {"-1", kFallback},
      {"", kFallback},               {"12MB", kFallback}, {"1.5", kFallback},
      {"99999999999999999999", kFallback},  // past the integer range
      {"17592186044416", kFallback},        // fits a long long, not in bytes
  };
  unsetenv(kName);
  EXPECT_EQ(MegabytesOr(kName, kFallback), kFallback);
  for (const auto& c : cases) {
    setenv(kName, c.value, 1);
    EXPECT_EQ(MegabytesOr(kName, kFallback), c.bytes) << "value \"" << c.value << "\"";
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace tarnwick::runtimeflags
