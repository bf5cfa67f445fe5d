// A fresh data directory for history tests, with the history's settings, clock and flush
// timers under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/time_format.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/workspace_settings.h"
#include "fs_fixture.h"

namespace tarnwick::filesys::testing {

class HistoryTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    SetResourceHistoryClockForTest(nullptr);
  }
  void TearDown() override {
    StopPendingResourceHistoryFlushTimers();
    SetResourceHistoryClockForTest(nullptr);
    DataDirTest::TearDown();
  }

  // Saves the default settings changed by `change` (the save records its own snapshot).
  void SetHistory(const std::function<void(HistorySettings&)>& change) {
    WorkspaceSettings s = DefaultWorkspaceSettings();
    change(s.History);
    auto saved = SaveWorkspaceSettings(s);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // No throttle: every changed save stores an entry.
  void NoThrottle() {
    SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 0; });
  }

  // A clock the test moves by hand.
  void UseFakeClock(core::TimePoint start) {
    {
      std::lock_guard lock(clock_mu_);
      now_ = start;
    }
    SetResourceHistoryClockForTest([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }

  std::vector<ResourceHistoryEntry> Rows(std::string_view id) {
    auto rows = listResourceHistoryFromIndex(id);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<ResourceHistoryEntry>();
  }

  std::string Content(std::string_view id, int64_t revision) {
    auto r = ReadResourceRevision(id, revision);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->Content : std::string();
  }

  // Records a generic JSON resource ("demo" type: history/demo/<id>).
  std::optional<ResourceHistoryEntry> Record(std::string_view id, std::string_view json,
                                             std::string_view reason = "save",
                                             std::string_view type = "demo") {
    auto value = core::ParseJSON(json);
    EXPECT_TRUE(value) << json;
    auto r = RecordJSONResourcePatch(type, id, "", "", value ? *value : core::Json(), reason);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::nullopt;
  }

  static std::string Canonical(std::string_view json) {
    auto c = canonicalHistoryJSONFromBytes(json);
    EXPECT_TRUE(c) << json;
    return c ? *c : std::string();
  }

  SQLite::Database OpenDB() {
    return SQLite::Database((data() / "indexes" / "workspace.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }

 private:
  std::mutex clock_mu_;
  core::TimePoint now_;  // guarded by clock_mu_
};

}  // namespace tarnwick::filesys::testing
